#pragma once
// `quorvo --check`: the settings read as start-up reads them, the store opened and pinged, and
// what would go wrong reported, without serving.

#include <string>
#include <vector>

namespace quorvo {

struct Finding {
    enum class Level { Error, Warning };
    Level level;
    std::string text;
};

// Applies .env as start-up does (without replacing what the environment holds), then judges the
// settings with checkSettings. `dotEnvFound` tells whether .env was read.
[[nodiscard]] std::vector<Finding> checkConfiguration(bool& dotEnvFound);

// Judges the settings in the process environment, each read by the function start-up reads it
// with, so that a value start-up refuses is an error in the words start-up would stop with, and
// a value it takes passes:
//  - DB_PATH: unset, or a store that does not open and answer a ping: an error;
//  - QUORVO_LISTEN, QUORVO_TRUSTED_PROXIES, QUORVO_PUBLIC_URL, QUORVO_MEMORY_BUDGET,
//    QUORVO_SIGNIN_REQUIRED, QUORVO_URL_SCHEMES, QUORVO_MAX_URL_BYTES, QUORVO_BLOCKED_HOSTS (a
//    file that cannot be read too), QUORVO_RATE_LIMIT, QUORVO_API, QUORVO_DRAIN_SECONDS: each
//    value start-up would refuse is an error with start-up's text;
//  - PORT and QUORVO_METRICS_LISTEN that the listener would not read (a port that is no number
//    or service name, an address without a port): an error, "PORT: " or
//    "QUORVO_METRICS_LISTEN: " and the listener's text. Whether the port is free is not judged;
//  - QUORVO_CLICKS or QUORVO_EXPORT other than empty, 0 or 1 (which leaves it off): a warning;
//  - COOKIE_SECRET unset, or shorter than 32 bytes: a warning;
//  - GITHUB_CLIENT_ID, GITHUB_CLIENT_SECRET, GITHUB_REDIRECT_URL empty, and a
//    GITHUB_REDIRECT_URL that does not end in "/callback": a warning each;
//  - PORT empty: a warning.
[[nodiscard]] std::vector<Finding> checkSettings();

// The report: a note when no .env file was read, one line per finding ("error: ..." or
// "warning: ..."), then "ok: no errors or warnings" or the counts ("1 error, 2 warnings").
[[nodiscard]] std::string formatCheckReport(const std::vector<Finding>& findings, bool dotEnvFound);

// Runs the check and writes its report to standard output; the exit status: 1 when there is an
// error, else 0.
[[nodiscard]] int runCheck();

}  // namespace quorvo
