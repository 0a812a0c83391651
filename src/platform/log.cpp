/*
 * Builds timestamped log lines and writes whole buffers to a file descriptor. logLine formats the
 * complete line before handing it to writeSerialized, so the process-wide lock is held for the
 * write alone. writeAll takes no lock itself.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace quorvo {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // closed or broken stream: nothing sensible to do
        }
        // After a short write only the unwritten tail stays: if 40 of 100 bytes went out, the next
        // turn offers the last 60.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

std::string logTimestamp() { return logTimestamp(std::time(nullptr)); }

std::string logTimestamp(std::time_t at) {
    std::tm local{};
    localtime_r(&at, &local);
    char text[32];
    size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return std::string(text, n);
}

std::string formatLogLine(std::string_view timestamp, std::string_view message) {
    std::string line;
    line.reserve(timestamp.size() + message.size() + 2);
    line.append(timestamp).append(" ").append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
}

void writeSerialized(int fd, std::string_view bytes) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    writeAll(fd, bytes);
}

void logLine(std::string_view message) {
    writeSerialized(2, formatLogLine(logTimestamp(), message));
}

}  // namespace quorvo
