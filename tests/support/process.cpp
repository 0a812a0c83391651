/*
 * Starts a program by fork and execve with a pipe on each of its output streams, and polls with
 * waitpid for its end. Output is gathered into two strings by non-blocking reads, which the
 * waiting loops repeat so that a full pipe does not stall the child. The exit status is stored
 * once, because a child can be reaped only once, and later calls rely on the stored value. Two
 * separate helpers find a loopback port and exchange raw bytes with a server on it.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace quorvo::test {

Process::Process(const ProcessOptions& options) {
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the original pipe descriptors out of the executed program; the copies
    // dup2 makes in the child lose that flag and stay open.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> envText;
    for (const auto& [name, value] : options.env) envText.push_back(name + "=" + value);
    std::vector<char*> argv{const_cast<char*>(options.program.c_str())};
    for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The pointers are taken only after envText is complete, since a growing vector may move its
    // strings and leave earlier pointers dangling.
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // 126 reports a failed chdir and 127 a failed execve. _exit ends the forked copy without
        // running the parent's exit handlers or flushing its buffers twice.
        if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) _exit(126);
        execve(options.program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    fcntl(outFd_, F_SETFL, O_NONBLOCK);
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
    kill();
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

void Process::drain() {
    char buffer[65536];
    for (auto [fd, text] : {std::pair{outFd_, &out_}, std::pair{errFd_, &err_}}) {
        for (;;) {
            // Both 0 (all writers closed) and -1 (nothing pending on the non-blocking descriptor)
            // end the loop for this stream.
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            text->append(buffer, static_cast<size_t>(n));
        }
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        drain();
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Picks up what the child wrote between the last drain in the loop and its end.
    drain();
    return status_;
}

void Process::kill() {
    // Without a child, pid_ is -1, which kill would take as every process it may signal; after
    // reaping, the number may belong to another process.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::milliseconds(5000));
    }
}

const std::string& Process::out() {
    drain();
    return out_;
}

const std::string& Process::err() {
    drain();
    return err_;
}

bool Process::waitForErr(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (err().find(text) != std::string::npos) return true;
        if (status_ || std::chrono::steady_clock::now() >= deadline) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Goes round once more so that text written just before the end is still found;
            // status_ then stops the search if it is not.
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one, which getsockname reads back.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

std::string rawExchange(int port, const std::string& request, std::chrono::milliseconds limit) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return received;
    }
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of
        // SIGPIPE, and what it already answered can still be read.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    for (;;) {
        // The remaining time is computed anew each round, so the limit covers the whole answer and
        // not each piece of it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return received;
}

}  // namespace quorvo::test
