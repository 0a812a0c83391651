#pragma once
// What a public instance may refuse when a link is made or renamed: who may shorten, what may be
// shortened, which names may be taken, and how often one client may do it. Every rule is off
// until its setting is given; with none given, every answer is the one the service gives without
// them.
//
//   QUORVO_SIGNIN_REQUIRED=1        shortening needs a signed-in user
//   QUORVO_URL_SCHEMES=http,https   a target must be an absolute URL with one of these schemes and
//                                   a host; names no request could reach are refused
//   QUORVO_MAX_URL_BYTES=N          the longest target (8192 when the schemes rule is on)
//   QUORVO_BLOCKED_HOSTS=FILE       targets on these hosts (and their subdomains) are refused, and
//                                   stored links to them are not followed
//   QUORVO_RATE_LIMIT=N/PERIOD      at most N creations and renames per client in any PERIOD

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.h"

namespace quorvo {

// The answers' error texts.
inline constexpr const char* kSignInToShorten = "Sign in to shorten links";
inline constexpr const char* kInvalidURL = "Invalid URL";
inline constexpr const char* kShortUrlReserved = "Short URL is reserved";
inline constexpr const char* kURLNotAllowed = "URL not allowed";
inline constexpr const char* kTooManyRequests = "Too many requests";

// The host of an absolute URL ("scheme://[userinfo@]host[:port]...", or "//host..." which a
// browser reads with the page's scheme), in lower case, without a trailing dot and, for an IPv6
// literal, without its brackets; std::nullopt for a URL without "//" after its scheme, and for an
// empty host.
[[nodiscard]] std::optional<std::string> urlHost(std::string_view url);

// N events in any window of PERIOD, e.g. "30/min", "5/10s", "1000/hour", "100/day".
struct RateLimit {
    std::size_t count = 0;
    std::chrono::milliseconds period{0};
};

// Reads "N/PERIOD": N a whole number from 1 to 100000, PERIOD an optional whole number and a unit
// (s, sec, second, m, min, minute, h, hour, d, day; plural forms too). Fails with a text naming
// what does not read.
[[nodiscard]] Result<RateLimit> parseRateLimit(std::string_view text);

// Counts events per client and refuses those beyond the limit in any window of its period. It
// keeps at most kMaxClients clients: when a new one comes and the memory is full, the client
// seen least recently is forgotten. Safe for concurrent use.
class RateLimiter {
public:
    static constexpr std::size_t kMaxClients = 4096;

    explicit RateLimiter(RateLimit limit, std::size_t maxClients = kMaxClients);

    // Records an event of `client` at `now`, or refuses it: then the seconds (at least 1) until
    // one would be allowed, and nothing is recorded.
    [[nodiscard]] std::optional<std::chrono::seconds> refuse(
        std::string_view client,
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    // The key under which an address is counted: an IPv4 address as it is (also when it comes
    // IPv4-mapped), an IPv6 address by its /64 network, anything else as it is.
    [[nodiscard]] static std::string clientKey(std::string_view address);

    [[nodiscard]] std::size_t clients();

private:
    struct Client {
        std::vector<std::chrono::steady_clock::time_point> events;  // a ring of the last ones
        std::size_t next = 0;
        std::uint64_t lastUse = 0;
    };
    void forgetOldest();

    const RateLimit limit_;
    const std::size_t maxClients_;
    std::mutex mutex_;
    std::unordered_map<std::string, Client> clients_;
    std::uint64_t clock_ = 0;
};

// A list of blocked host names read from a file, one a line (blank lines and lines beginning "#"
// are passed over, names compared without regard to letter case); a name blocks itself and every
// host below it ("example.com" blocks "www.example.com", not "badexample.com"). The file is read
// again when it changes (its modification time, size or inode), checked at most once a second; a
// file that cannot be read then keeps the list read before.
class BlockedHosts {
public:
    // Reads the file; fails when it cannot be read.
    [[nodiscard]] static Result<std::shared_ptr<BlockedHosts>> load(std::string path);

    [[nodiscard]] bool blocks(std::string_view host);

private:
    struct Stamp {
        long long mtimeNs = 0;
        long long size = -1;
        unsigned long long inode = 0;
        bool operator==(const Stamp&) const = default;
    };
    explicit BlockedHosts(std::string path) : path_(std::move(path)) {}
    [[nodiscard]] Result<void> reload();
    void refresh();

    const std::string path_;
    std::mutex mutex_;
    std::shared_ptr<const std::vector<std::string>> hosts_;  // sorted, lower case
    Stamp stamp_;
    std::chrono::steady_clock::time_point checked_;
};

struct LinkPolicy {
    bool signinRequired = false;
    std::vector<std::string> schemes;  // lower case; empty: any target
    std::size_t maxUrlBytes = 0;       // 0: no limit
    std::shared_ptr<BlockedHosts> blockedHosts;
    std::shared_ptr<RateLimiter> rateLimiter;

    // The policy the QUORVO_* settings above give. Fails with a text naming the setting that does
    // not read (or the blocked-hosts file that cannot be read).
    [[nodiscard]] static Result<LinkPolicy> fromEnvironment();

    // Each setting above read alone, with the failure fromEnvironment gives for it; it reads them
    // through these, in this order. `quorvo --check` calls each, to report every one that fails.
    [[nodiscard]] static Result<bool> signinRequiredSetting();
    [[nodiscard]] static Result<std::vector<std::string>> urlSchemesSetting();  // lower case
    [[nodiscard]] static Result<std::size_t> maxUrlBytesSetting();              // 0 when unset
    [[nodiscard]] static Result<std::shared_ptr<BlockedHosts>> blockedHostsSetting();  // or null
    [[nodiscard]] static Result<std::optional<RateLimit>> rateLimitSetting();

    // Whether a target may be stored: within the size limit, and, with schemes given, an absolute
    // URL with one of them (letter case aside), a host, and no space or control character.
    [[nodiscard]] bool acceptsURL(std::string_view url) const;
    // Whether a target's host is blocked (never without a blocked-hosts file).
    [[nodiscard]] bool blocksTarget(std::string_view url) const;
    // Whether a name may not be taken, by a new link or a rename: with schemes given, the names
    // that no request could reach (those of the service's own pages, names holding "/", and the
    // empty name).
    [[nodiscard]] bool reserves(std::string_view name) const;
    // Records a creation or rename by the client at this address, or refuses it with the seconds
    // until one would be allowed (never without a rate limit).
    [[nodiscard]] std::optional<std::chrono::seconds> refusesClient(std::string_view address) const;
};

}  // namespace quorvo
