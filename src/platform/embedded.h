#pragma once
// Files compiled into the executable: the page templates and the static tree.
// The definitions come from a source that the build generates (quorvo_embed).

#include <span>
#include <string_view>

namespace quorvo {

struct EmbeddedFile {
    std::string_view path;   // relative to the source tree, e.g. "static/img/logo.svg"
    std::string_view bytes;  // the file's contents
};

// Every compiled-in file, in byte order of paths.
std::span<const EmbeddedFile> embeddedFiles();

}  // namespace quorvo
