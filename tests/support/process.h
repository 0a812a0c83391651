#pragma once
// Runs the built service (or any program) as a child process with a given
// environment and working directory, and collects its exit status and output.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvo::test {

struct ProcessOptions {
    std::string program;                     // path of the executable
    std::vector<std::string> args;           // arguments after the program name
    std::map<std::string, std::string> env;  // the whole environment
    std::string workDir;                     // working directory of the child
};

class Process {
public:
    explicit Process(const ProcessOptions& options);
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits for the child to end, up to `limit`; its exit status, or nothing on
    // time-out. A child ended by a signal gives 128 + the signal number.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void kill();

    // Everything the child wrote so far (drained without blocking).
    const std::string& out();
    const std::string& err();

    // Waits until standard error holds `text`, up to `limit`.
    bool waitForErr(const std::string& text, std::chrono::milliseconds limit);

    pid_t pid() const { return pid_; }

private:
    void drain();

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

// The service's start-up line names no port when PORT is empty; tests pick one.
int freePort();

// Sends `request` to 127.0.0.1:port and reads until the server closes or
// `limit` passes; the raw bytes received.
std::string rawExchange(int port, const std::string& request,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace quorvo::test
