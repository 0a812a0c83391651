/*
 * Builds the --help text from the usage line, a fixed list of arguments and the kSettings table.
 */
#include "settings.h"

#include <algorithm>

namespace quorvo {

std::string helpText() {
    std::size_t width = 0;
    for (const auto& setting : kSettings) width = std::max(width, setting.name.size());

    std::string out(kUsage);
    out +=
        "\n\n"
        "  (no argument)  serve, with the settings below\n"
        "  --version      the version, and the versions of the libraries it runs with\n"
        "  --help         this text\n"
        "  --check        read the settings and open the store as start-up does, report, exit\n"
        "\n"
        "Settings (environment, or a .env file in the working directory):\n";
    for (const auto& setting : kSettings) {
        out.append("  ").append(setting.name);
        // Pads each name to the longest plus two blanks, so the meanings line up: with a longest
        // name of 23, DB_PATH (7) gets 18. The width is a maximum, so the subtraction cannot wrap.
        out.append(width + 2 - setting.name.size(), ' ');
        out.append(setting.meaning).append("\n");
    }
    return out;
}

}  // namespace quorvo
