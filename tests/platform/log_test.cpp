/*
 * Checks that a log line is the timestamp, a space and the text, with a line feed added if
 * missing, and that logTimestamp() gives the form 2026/01/02 03:04:05.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace quorvo {
namespace {

TEST(LogLine, AddsALineFeedOnlyWhenMissing) {
    EXPECT_EQ(formatLogLine("2026/01/02 03:04:05", "hello"), "2026/01/02 03:04:05 hello\n");
    EXPECT_EQ(formatLogLine("2026/01/02 03:04:05", "hello\n"), "2026/01/02 03:04:05 hello\n");
    EXPECT_EQ(formatLogLine("2026/01/02 03:04:05", ""), "2026/01/02 03:04:05 \n");
}

TEST(LogLine, TimestampIsLocalDateAndTime) {
    EXPECT_TRUE(std::regex_match(logTimestamp(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")));
}

}  // namespace
}  // namespace quorvo
