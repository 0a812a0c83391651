#pragma once
// The static mount: the compiled-in directory "static" served as the URL space
// below "/static", with directory listings and byte ranges.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/embedded.h"
#include "platform/http_message.h"

namespace quorvo {

// The compiled-in files below one root directory, as a tree of directories and
// files that can be looked up by relative name and listed. Built once at
// start-up and only read afterwards, so it may be shared between threads.
//
// The tree refers to the files' bytes without copying them: the files given
// must outlive it (the compiled-in files live as long as the program).
class StaticTree {
public:
    // One entry of a directory: its name within the directory and whether it is
    // itself a directory.
    struct Entry {
        std::string name;
        bool isDirectory = false;
    };

    // Takes the files whose paths begin with `root` + "/" (e.g. root "static");
    // directories are implied by the paths. A path whose part below the root is
    // not a clean relative name (an empty, "." or ".." element) is left out, as
    // is a file whose name is also the name of a directory. The root directory
    // exists even when no file lies below it. Of two files with the same path,
    // the first is kept.
    StaticTree(std::span<const EmbeddedFile> files, std::string_view root);

    // The bytes of the file at `name`, relative to the root ("img/logo.svg");
    // nothing when no file has that name.
    [[nodiscard]] std::optional<std::string_view> findFile(std::string_view name) const;

    // The entries of the directory at `name`, relative to the root ("" is the
    // root itself, "img" a directory below it), in byte order of their names;
    // null when no directory has that name.
    [[nodiscard]] const std::vector<Entry>* findDirectory(std::string_view name) const;

private:
    std::map<std::string, std::string_view, std::less<>> files_;
    std::map<std::string, std::vector<Entry>, std::less<>> directories_;
};

// The most byte ranges one request may ask for; a Range header with more is
// ignored and the whole file served.
inline constexpr size_t kMaxByteRanges = 100;

// Answers a GET or HEAD whose decoded path (req.path) begins with "/static/":
//   - a name below the mount that is not clean (an empty, "." or ".." element,
//     a trailing "/") or that names nothing: 404 with an empty body and no
//     content type;
//   - a directory other than the mount's own, asked for without the trailing
//     "/": 301 to the relative target of its last element with "/" appended,
//     the query kept;
//   - "/static/": the mount directory's "index.html" when it holds one,
//     otherwise its listing as an HTML page (200);
//   - a file: 200 with its bytes, its content type by extension,
//     "Accept-Ranges" and "Content-Length", and no validators. A Range header
//     of byte ranges gives 206 with one range or a multipart/byteranges body
//     with several, and 416 when none is satisfiable. The Range header is
//     ignored (whole file, 200) when it is malformed, names another unit, asks
//     for more than kMaxByteRanges ranges, asks for ranges that together exceed
//     the file's size, or comes with If-Range (which can never match, since the
//     files carry no validator).
// The answer holds its body for HEAD too; the server drops it and keeps the
// headers, so HEAD and GET give the same status and headers.
[[nodiscard]] Answer serveStatic(const StaticTree& tree, const Request& req);

}  // namespace quorvo
