#pragma once
// The standard logger, and whole-buffer writes to a file descriptor.

#include <ctime>
#include <string>
#include <string_view>

namespace quorvo {

// Writes all of `bytes` to `fd`, resuming after short writes and EINTR.
// A closed or broken stream is ignored: the caller is never told.
void writeAll(int fd, std::string_view bytes);

// Writes all of `bytes` to `fd` under the one lock that every log line,
// request record and report of the process shares, so that none of them
// interleave with another, whatever their size.
void writeSerialized(int fd, std::string_view bytes);

// The local date and time as "YYYY/MM/DD HH:MM:SS": now, or at the second `at`.
std::string logTimestamp();
std::string logTimestamp(std::time_t at);

// Writes one line to standard error: the local date and time, a blank, the
// message and a line feed unless the message already ends in one. Lines are
// built whole and written under one lock, so concurrent lines never interleave.
void logLine(std::string_view message);

// Formats `message` as logLine would, without writing it (for tests).
std::string formatLogLine(std::string_view timestamp, std::string_view message);

}  // namespace quorvo
