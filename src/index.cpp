// The service's entry point: the command-line arguments, then start-up and serving until the
// process is killed.

#include <malloc.h>

#include <csignal>
#include <string_view>
#include <vector>

#include "app.h"
#include "check.h"
#include "drain.h"
#include "import.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/server.h"
#include "platform/sqlite.h"
#include "settings.h"

namespace {

// `quorvo --version`: this program's version, then the libraries' it runs with.
std::string versionText() {
    std::string out = "quorvo " QUORVO_VERSION "\n";
    out.append("SQLite ").append(quorvo::sqliteLibraryVersion()).append("\n");
    out.append("Boost ").append(quorvo::boostVersion()).append("\n");
    out.append(quorvo::openSslVersion()).append("\n");
    return out;
}

int serve() {
    using namespace quorvo;
    raiseOpenFileLimit();
    releaseLargeBlocksWhenFreed();
    // The blocking pool grows to dozens of threads under load; without a bound each would get an
    // allocator arena of its own, which keeps what the large pages made on it freed.
    mallopt(M_ARENA_MAX, 4);

    auto app = initialize();
    if (!app) {
        logLine("Failed to initialize app: " + app.error().text);
        return 1;
    }
    if (auto created = (*app)->createTable(); !created) {
        logLine("Failed to create table: " + created.error().text);
        return 1;
    }
    if (auto created = (*app)->createApiTables(); !created) {
        logLine("Failed to create table: " + created.error().text);
        return 1;
    }
    // A graceful stop stores the click counts taken since the last flush.
    onDrain([counted = app->get()] {
        if (auto flushed = counted->flushClicks(); !flushed) {
            logLine("Failed to store click counts: " + flushed.error().text);
        }
    });
    (*app)->SetupRoutes();
    if (auto ran = (*app)->Run(); !ran) {
        logLine("Failed to run app: " + ran.error().text);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvo;
    // A closed standard output or a vanished client must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    if (argc == 1) return serve();
    const std::string_view argument = argv[1];
    if (argc == 2 && argument == "--version") {
        writeAll(1, versionText());
        return 0;
    }
    if (argc == 2 && argument == "--help") {
        writeAll(1, helpText());
        return 0;
    }
    if (argc == 2 && argument == "--check") return runCheck();
    if (argument == "import") {
        std::vector<std::string_view> args(argv + 2, argv + argc);
        return runImport(args);
    }
    writeAll(2, std::string(kUsage) + "\n");
    return 2;
}
