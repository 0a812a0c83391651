// The service's entry point: start-up, then serving until the process is killed.

#include <csignal>
#include <string_view>
#include <vector>

#include "app.h"
#include "import.h"
#include "platform/log.h"
#include "platform/server.h"

int main(int argc, char** argv) {
    using namespace quorvo;
    if (argc >= 2 && std::string_view(argv[1]) == "import") {
        std::vector<std::string_view> args(argv + 2, argv + argc);
        return runImport(args);
    }
    // A closed standard output or a vanished client must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();

    auto app = initialize();
    if (!app) {
        logLine("Failed to initialize app: " + app.error().text);
        return 1;
    }
    if (auto created = (*app)->createTable(); !created) {
        logLine("Failed to create table: " + created.error().text);
        return 1;
    }
    (*app)->SetupRoutes();
    if (auto ran = (*app)->Run(); !ran) {
        logLine("Failed to run app: " + ran.error().text);
        return 1;
    }
    return 0;
}
