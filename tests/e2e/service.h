#pragma once
// Starts the built service as a child process in a temporary working
// directory, and talks to it over loopback.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quorvo::test {

class Service {
public:
    // Starts the binary with exactly `env` as its environment, in `dir`, with `args`.
    Service(const TempDir& dir, std::map<std::string, std::string> env,
            std::vector<std::string> args = {});

    // Waits until the service answers on `port`; false if it ended or did not
    // answer within the limit.
    bool waitUntilServing(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

    Process& process() { return *process_; }

private:
    std::unique_ptr<Process> process_;
};

// The lines of standard error with their leading "YYYY/MM/DD HH:MM:SS "
// removed; a line without that prefix is kept whole, marked "!".
std::string withoutTimestamps(const std::string& log);

}  // namespace quorvo::test
