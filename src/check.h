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

// Applies .env as start-up does (without replacing what the environment holds), then judges:
//  - DB_PATH: unset, or a store that does not open and answer a ping: an error;
//  - QUORVO_LISTEN, QUORVO_TRUSTED_PROXIES, QUORVO_PUBLIC_URL that start-up would refuse: errors;
//  - COOKIE_SECRET unset, or shorter than 32 bytes: a warning;
//  - GITHUB_CLIENT_ID, GITHUB_CLIENT_SECRET, GITHUB_REDIRECT_URL empty, and a
//    GITHUB_REDIRECT_URL that does not end in "/callback": a warning each;
//  - PORT empty: a warning.
// `dotEnvFound` tells whether .env was read.
[[nodiscard]] std::vector<Finding> checkConfiguration(bool& dotEnvFound);

// The report: a note when no .env file was read, one line per finding ("error: ..." or
// "warning: ..."), then "ok: no errors or warnings" or the counts ("1 error, 2 warnings").
[[nodiscard]] std::string formatCheckReport(const std::vector<Finding>& findings, bool dotEnvFound);

// Runs the check and writes its report to standard output; the exit status: 1 when there is an
// error, else 0.
[[nodiscard]] int runCheck();

}  // namespace quorvo
