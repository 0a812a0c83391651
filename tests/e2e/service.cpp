/*
 * Launches the program named by QUORVO_BINARY as a Process that the Service object owns, polls its
 * port until some reply arrives, and strips the timestamps from its log so that tests can compare
 * the text exactly.
 */
#include "e2e/service.h"

#include <regex>
#include <sstream>
#include <thread>

namespace quorvo::test {

Service::Service(const TempDir& dir, std::map<std::string, std::string> env,
                 std::vector<std::string> args) {
    ProcessOptions options;
    options.program = QUORVO_BINARY;
    options.args = std::move(args);
    options.env = std::move(env);
    options.workDir = dir.path().string();
    process_ = std::make_unique<Process>(options);
}

bool Service::waitUntilServing(int port, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // A wait of zero only asks whether the child has ended, so a failed start returns at once
        // instead of using up the limit.
        if (process_->wait(std::chrono::milliseconds(0))) return false;
        std::string answer =
            rawExchange(port, "GET /__probe__/x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                        std::chrono::milliseconds(1000));
        if (!answer.empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string withoutTimestamps(const std::string& log) {
    static const std::regex kStamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    std::istringstream lines(log);
    std::string line, out;
    while (std::getline(lines, line)) {
        std::smatch m;
        // The pattern is anchored at the line's start, so the match length, 20 characters, is also
        // where the message begins.
        if (std::regex_search(line, m, kStamp))
            out += line.substr(m.length()) + "\n";
        else
            out += "!" + line + "\n";
    }
    return out;
}

}  // namespace quorvo::test
