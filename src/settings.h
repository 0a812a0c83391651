#pragma once
// Every setting the service reads from its environment (or .env), with a line saying what it is:
// the one list that `quorvo --help` prints. A new setting is one more line of kSettings.

#include <span>
#include <string>
#include <string_view>

namespace quorvo {

struct SettingHelp {
    std::string_view name;
    std::string_view meaning;
};

inline constexpr SettingHelp kSettings[] = {
    {"DB_PATH", "required: the SQLite database file, an SQLite file: URI, or a postgres:// URL"},
    {"PORT", "the TCP port to serve on; empty lets the system choose"},
    {"GITHUB_CLIENT_ID", "the client id of the GitHub OAuth application"},
    {"GITHUB_CLIENT_SECRET", "the client secret of the GitHub OAuth application"},
    {"GITHUB_REDIRECT_URL", "the absolute URL of this service's /callback, as registered"},
    {"COOKIE_SECRET", "the sign-in cookie's key, at least 32 bytes; unset: random at each start"},
    {"QUORVO_LISTEN", "the one IPv4 or IPv6 address to listen on; unset: every address"},
    {"QUORVO_TRUSTED_PROXIES",
     "addresses and CIDR ranges, comma-separated, whose X-Forwarded-For is believed"},
    {"QUORVO_PUBLIC_URL",
     "the origin complete short links are built from, e.g. https://go.example.org"},
    {"QUORVO_MEMORY_BUDGET",
     "memory held for request bodies and answers, in MiB (default 256, at least 64)"},
    {"QUORVO_SIGNIN_REQUIRED", "1: shortening needs a signed-in user (401 otherwise)"},
    {"QUORVO_URL_SCHEMES",
     "e.g. http,https: targets must be absolute URLs with these schemes; unreachable names "
     "reserved"},
    {"QUORVO_MAX_URL_BYTES", "the longest target URL in bytes (8192 with QUORVO_URL_SCHEMES)"},
    {"QUORVO_BLOCKED_HOSTS", "a file of blocked host names (and their subdomains), one a line"},
    {"QUORVO_RATE_LIMIT", "e.g. 30/min: link creations and renames per client in any window"},
    {"QUORVO_API", "1: API keys on /dashboard/keys and the API under /api/v1/; unset: neither"},
    {"QUORVO_API_CORS_ORIGINS",
     "origins, comma-separated, or *: pages there may call /api/v1/ (needs QUORVO_API=1)"},
    {"QUORVO_METRICS_LISTEN",
     "an address and port, e.g. 127.0.0.1:9464, where GET /metrics is served; unset: none"},
    {"QUORVO_DRAIN_SECONDS",
     "0 to 3600: the seconds SIGTERM gives requests in flight; unset: SIGTERM ends at once"},
    {"QUORVO_CLICKS", "1: redirects counted per link and day, shown on /dashboard/stats"},
    {"QUORVO_EXPORT", "1: signed-in users download their links as CSV at /dashboard/export.csv"},
    {"QUORVO_PG_LOOKUP_MEMORY", "1: PostgreSQL lookups remembered, kept current by notifications"},
    {"QUORVO_PG_LISTEN_URL", "where that memory listens: straight to PostgreSQL (default DB_PATH)"},
};

// The text of `quorvo --help`: a usage line, then one line per setting.
[[nodiscard]] std::string helpText();

// The usage line, as written to standard error for an unknown argument.
inline constexpr std::string_view kUsage =
    "usage: quorvo [--version | --help | --check | import FILE.csv [--user ID]]";

}  // namespace quorvo
