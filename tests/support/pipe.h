#pragma once
// A pipe whose writing end stands in for standard output or standard error in a test.

#include <unistd.h>

#include <stdexcept>
#include <string>

namespace quorvo::test {

// Both ends of a pipe.
class Pipe {
public:
    Pipe() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        read_ = fds[0];
        write_ = fds[1];
    }
    ~Pipe() {
        closeWriter();
        ::close(read_);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int fd() const { return write_; }
    void closeWriter() {
        if (write_ >= 0) ::close(write_);
        write_ = -1;
    }
    // Everything written until the writing end is closed.
    std::string readAll() {
        std::string out;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(read_, buffer, sizeof buffer);
            if (n <= 0) return out;
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    // Closes the writing end and reads what was written (at most the pipe's
    // capacity may be pending, as nobody reads meanwhile).
    std::string drain() {
        closeWriter();
        return readAll();
    }

private:
    int read_ = -1;
    int write_ = -1;
};

}  // namespace quorvo::test
