// The service's entry point: start-up, then serving until the process is killed.

#include <malloc.h>

#include <csignal>

#include "app.h"
#include "platform/log.h"
#include "platform/server.h"

int main() {
    using namespace quorvo;
    // A closed standard output or a vanished client must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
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
    (*app)->SetupRoutes();
    if (auto ran = (*app)->Run(); !ran) {
        logLine("Failed to run app: " + ran.error().text);
        return 1;
    }
    return 0;
}
