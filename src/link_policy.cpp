/*
 * Turns the QUORVO_* settings into a LinkPolicy and answers its questions about targets, names and
 * clients. fromEnvironment runs the setting readers in turn and stops at the first failure; the
 * host list and the limiter sit behind shared pointers, so copies of a policy share them. urlHost
 * supplies the host for both acceptsURL and blocksTarget, in the lower case the blocked list is
 * stored in. RateLimiter and BlockedHosts change while in use, each under its own mutex.
 */
#include "link_policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/dotenv.h"
#include "platform/text.h"

namespace quorvo {

namespace {

// Blanks around a setting's entries; a carriage return too, for files written with CR LF.
constexpr std::string_view kLineBlanks = " \t\r";

bool isSchemeChar(char c, bool first) {
    if (first) return isAsciiAlpha(c);
    return isAsciiAlnum(c) || c == '+' || c == '-' || c == '.';
}

// The scheme of an absolute URL, as written; empty when there is none.
std::string_view schemeOf(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    for (std::size_t i = 0; i < colon; ++i) {
        if (!isSchemeChar(url[i], i == 0)) return {};
    }
    return url.substr(0, colon);
}

// For an unsigned value from_chars takes no sign or leading blank and reports overflow; comparing
// end with the end of the text also refuses leftovers, as in "30x".
std::optional<std::size_t> wholeNumber(std::string_view text) {
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::chrono::milliseconds> periodUnit(std::string_view unit) {
    using namespace std::chrono;
    for (auto [names, length] : {std::pair{"s sec secs second seconds", milliseconds(seconds(1))},
                                 std::pair{"m min mins minute minutes", milliseconds(minutes(1))},
                                 std::pair{"h hour hours", milliseconds(hours(1))},
                                 std::pair{"d day days", milliseconds(hours(24))}}) {
        std::istringstream words(names);
        for (std::string word; words >> word;) {
            if (word == unit) return length;
        }
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// URLs

std::optional<std::string> urlHost(std::string_view url) {
    std::string_view scheme = schemeOf(url);
    // A target beginning "//" names a host too: browsers take the scheme of the page.
    std::string_view rest = scheme.empty() ? url : url.substr(scheme.size() + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    // Colons inside the brackets belong to the address, so the port cut below must not see them:
    // "[::1]:80" gives "::1".
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
        while (host.ends_with('.')) host.remove_suffix(1);
    }
    if (host.empty()) return std::nullopt;
    return asciiLower(host);
}

// ---------------------------------------------------------------------------------------------
// The rate limit

Result<RateLimit> parseRateLimit(std::string_view text) {
    const std::size_t slash = text.find('/');
    auto invalid = [&text] {
        return Failure{"invalid rate limit \"" + std::string(text) +
                       "\": want N/PERIOD, for example 30/min"};
    };
    if (slash == std::string_view::npos) return invalid();
    auto count = wholeNumber(text.substr(0, slash));
    // A count of zero must not get through: RateLimiter::refuse would take its empty ring for a
    // full one and read a slot that does not exist.
    if (!count || *count < 1 || *count > 100000) return invalid();
    std::string_view period = text.substr(slash + 1);
    // "5/10s" splits into the digits "10" and the unit "s", a period of 10000 ms; "30/min" has no
    // digits and keeps times at 1.
    std::size_t digits = 0;
    while (digits < period.size() && isAsciiDigit(period[digits])) ++digits;
    std::size_t times = 1;
    if (digits > 0) {
        auto n = wholeNumber(period.substr(0, digits));
        if (!n || *n < 1 || *n > 1000000) return invalid();
        times = *n;
    }
    auto unit = periodUnit(asciiLower(period.substr(digits)));
    if (!unit) return invalid();
    return RateLimit{*count, *unit * static_cast<long>(times)};
}

RateLimiter::RateLimiter(RateLimit limit, std::size_t maxClients)
    : limit_(limit), maxClients_(std::max<std::size_t>(maxClients, 1)) {}

// Keeps a ring of allowed times per client and compares `now` with the oldest. With 3 per 10 s and
// events at 0, 4 and 8 s, one at 9 s is refused for 1 s; one at 10 s is allowed and overwrites the
// 0 s slot, which makes 4 s the oldest, so one at 11 s has 3 s to wait.
std::optional<std::chrono::seconds> RateLimiter::refuse(std::string_view client,
                                                        std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(std::string(client));
    if (it == clients_.end()) {
        // Room is made before the insertion, so the new client cannot be the one dropped.
        if (clients_.size() >= maxClients_) forgetOldest();
        it = clients_.emplace(std::string(client), Client{}).first;
    }
    Client& c = it->second;
    // The counter goes up on each call, refused ones included, so no two clients tie and one that
    // keeps being refused still counts as recently seen.
    c.lastUse = ++clock_;
    // The ring holds the last `count` events; the oldest of them is at `next` once it is full.
    if (c.events.size() == limit_.count) {
        const auto oldest = c.events[c.next];
        if (now - oldest < limit_.period) {
            const auto wait = limit_.period - (now - oldest);
            return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
        }
        c.events[c.next] = now;
        c.next = (c.next + 1) % limit_.count;
        return std::nullopt;
    }
    // While the ring fills, events are appended and `next` stays 0, which is the oldest slot once
    // it is full.
    c.events.push_back(now);
    return std::nullopt;
}

// Runs with mutex_ held by refuse. It scans every client, a cost met when a new client finds the
// map full.
void RateLimiter::forgetOldest() {
    auto oldest = std::min_element(
        clients_.begin(), clients_.end(),
        [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
    if (oldest != clients_.end()) clients_.erase(oldest);
}

std::size_t RateLimiter::clients() {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

// "2001:DB8::1" gives 2001 and DB8 on the left and 1 on the right; five zero groups go between
// them, and the first four groups make the key "2001:db8:0:0::/64".
std::string RateLimiter::clientKey(std::string_view address) {
    if (address.starts_with("::ffff:") && address.find('.') != std::string_view::npos) {
        return std::string(address.substr(7));
    }
    if (address.find(':') == std::string_view::npos) return std::string(address);
    // An IPv6 address: its first four groups, written out, name its /64.
    std::string_view head = address;
    std::vector<std::string_view> left, right;
    const std::size_t gap = head.find("::");
    auto split = [](std::string_view part, std::vector<std::string_view>& out) {
        while (!part.empty()) {
            const std::size_t colon = part.find(':');
            out.push_back(part.substr(0, colon));
            if (colon == std::string_view::npos) break;
            part.remove_prefix(colon + 1);
        }
    };
    if (gap == std::string_view::npos) {
        split(head, left);
    } else {
        split(head.substr(0, gap), left);
        split(head.substr(gap + 2), right);
    }
    std::vector<std::string> groups;
    for (auto g : left) groups.push_back(asciiLower(g));
    if (gap != std::string_view::npos) {
        const std::size_t missing =
            left.size() + right.size() < 8 ? 8 - left.size() - right.size() : 0;
        for (std::size_t i = 0; i < missing; ++i) groups.push_back("0");
    }
    for (auto g : right) groups.push_back(asciiLower(g));
    std::string key;
    for (std::size_t i = 0; i < 4 && i < groups.size(); ++i) {
        // Leading zeros go but the last digit stays, so "0db8" and "db8", or "0000" and "0", give
        // the same key.
        std::string_view g = groups[i];
        while (g.size() > 1 && g.front() == '0') g.remove_prefix(1);
        key.append(g).append(":");
    }
    return key + ":/64";
}

// ---------------------------------------------------------------------------------------------
// Blocked hosts

Result<std::shared_ptr<BlockedHosts>> BlockedHosts::load(std::string path) {
    // The constructor is private, so make_shared cannot call it. reload needs no lock here, as no
    // other thread has the object yet.
    std::shared_ptr<BlockedHosts> blocked(new BlockedHosts(std::move(path)));
    if (auto read = blocked->reload(); !read) return read.error();
    blocked->checked_ = std::chrono::steady_clock::now();
    return blocked;
}

// Builds the new list aside and stores it and its stamp at the end, so a failure leaves both as
// they were. Once the object is shared, the caller must hold mutex_.
Result<void> BlockedHosts::reload() {
    struct stat info {};
    // The stamp is taken before the reading: if the file changes meanwhile, the stored stamp is
    // the older one and a later refresh reads the file again.
    if (::stat(path_.c_str(), &info) != 0) {
        return Failure{"cannot read blocked hosts file " + path_};
    }
    std::ifstream file(path_, std::ios::binary);
    if (!file) return Failure{"cannot read blocked hosts file " + path_};
    auto hosts = std::make_shared<std::vector<std::string>>();
    for (std::string line; std::getline(file, line);) {
        std::string_view name = trimBlanks(line, kLineBlanks);
        if (name.empty() || name.starts_with('#')) continue;
        while (name.ends_with('.')) name.remove_suffix(1);
        if (!name.empty()) hosts->push_back(asciiLower(name));
    }
    // getline ends the loop on a read error just as at the end of the file; without this test a
    // half-read list would replace the whole one.
    if (file.bad()) return Failure{"cannot read blocked hosts file " + path_};
    std::sort(hosts->begin(), hosts->end());
    hosts_ = std::move(hosts);
    stamp_ =
        Stamp{static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec,
              static_cast<long long>(info.st_size), static_cast<unsigned long long>(info.st_ino)};
    return {};
}

// Needs mutex_ held. When reload fails, stamp_ keeps its old value, so the next check finds the
// difference again and retries.
void BlockedHosts::refresh() {
    const auto now = std::chrono::steady_clock::now();
    if (now - checked_ < std::chrono::seconds(1)) return;
    checked_ = now;
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0) return;
    const Stamp seen{
        static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec,
        static_cast<long long>(info.st_size), static_cast<unsigned long long>(info.st_ino)};
    if (seen == stamp_) return;
    (void)reload();  // a file that cannot be read now keeps the list read before
}

bool BlockedHosts::blocks(std::string_view host) {
    std::shared_ptr<const std::vector<std::string>> hosts;
    {
        std::lock_guard lock(mutex_);
        refresh();
        // The copied pointer keeps this list alive after the unlock. The search can then run
        // without the lock, because reload replaces the vector and does not edit it.
        hosts = hosts_;
    }
    // The host itself, then each domain above it: "a.b.example.com", "b.example.com", ...
    for (std::string_view name = host; !name.empty();) {
        if (std::binary_search(hosts->begin(), hosts->end(), name)) return true;
        const std::size_t dot = name.find('.');
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The policy

Result<bool> LinkPolicy::signinRequiredSetting() {
    const std::string signin = envValue("QUORVO_SIGNIN_REQUIRED");
    if (signin == "1" || signin == "true") return true;
    if (signin.empty() || signin == "0" || signin == "false") return false;
    return Failure{"invalid QUORVO_SIGNIN_REQUIRED \"" + signin + "\": want 1 or 0"};
}

Result<std::vector<std::string>> LinkPolicy::urlSchemesSetting() {
    const std::string schemes = envValue("QUORVO_URL_SCHEMES");
    std::vector<std::string> lowered;
    // An empty value gives an empty list, which leaves the rule off. "http," passes, as nothing is
    // left after the comma, while "http,,https" fails on its empty entry.
    for (std::string_view rest = schemes; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        std::string_view scheme = trimBlanks(rest.substr(0, comma), kLineBlanks);
        // The added colon lets schemeOf test the entry: "http" comes back whole, "ht tp" comes
        // back empty. The view returned points into a temporary string that lasts until this
        // condition ends, so it must not be stored.
        if (schemeOf(std::string(scheme) + ":") != scheme || scheme.empty()) {
            return Failure{"invalid QUORVO_URL_SCHEMES \"" + schemes +
                           "\": want schemes such as http,https"};
        }
        lowered.push_back(asciiLower(scheme));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return lowered;
}

Result<std::size_t> LinkPolicy::maxUrlBytesSetting() {
    const std::string maxBytes = envValue("QUORVO_MAX_URL_BYTES");
    if (maxBytes.empty()) return std::size_t{0};
    auto n = wholeNumber(maxBytes);
    if (!n || *n < 1) return Failure{"invalid QUORVO_MAX_URL_BYTES \"" + maxBytes + "\""};
    return *n;
}

Result<std::shared_ptr<BlockedHosts>> LinkPolicy::blockedHostsSetting() {
    const std::string file = envValue("QUORVO_BLOCKED_HOSTS");
    if (file.empty()) return std::shared_ptr<BlockedHosts>();
    return BlockedHosts::load(file);
}

Result<std::optional<RateLimit>> LinkPolicy::rateLimitSetting() {
    const std::string rate = envValue("QUORVO_RATE_LIMIT");
    if (rate.empty()) return std::optional<RateLimit>();
    auto limit = parseRateLimit(rate);
    if (!limit) return limit.error().wrap("invalid QUORVO_RATE_LIMIT");
    return std::optional<RateLimit>(*limit);
}

Result<LinkPolicy> LinkPolicy::fromEnvironment() {
    LinkPolicy policy;
    auto signin = signinRequiredSetting();
    if (!signin) return signin.error();
    policy.signinRequired = *signin;

    auto schemes = urlSchemesSetting();
    if (!schemes) return schemes.error();
    policy.schemes = std::move(*schemes);

    auto maxBytes = maxUrlBytesSetting();
    if (!maxBytes) return maxBytes.error();
    policy.maxUrlBytes = *maxBytes;
    // A written size is at least 1, so 0 here means the setting was not given and a chosen limit
    // is not overwritten.
    if (policy.maxUrlBytes == 0 && !policy.schemes.empty()) policy.maxUrlBytes = 8192;

    auto blocked = blockedHostsSetting();
    if (!blocked) return blocked.error();
    policy.blockedHosts = std::move(*blocked);

    auto limit = rateLimitSetting();
    if (!limit) return limit.error();
    // The first * opens the Result, the second the optional. RateLimiter holds a mutex and cannot
    // be copied, hence the shared pointer.
    if (*limit) policy.rateLimiter = std::make_shared<RateLimiter>(**limit);
    return policy;
}

bool LinkPolicy::acceptsURL(std::string_view url) const {
    if (maxUrlBytes > 0 && url.size() > maxUrlBytes) return false;
    if (schemes.empty()) return true;
    // Read as unsigned, so that UTF-8 bytes above 0x7f do not turn negative and get refused as
    // control characters.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    // "//example.com" has a host but an empty scheme, which urlSchemesSetting does not let into
    // the list, so it is refused here.
    const std::string scheme = asciiLower(schemeOf(url));
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return false;
    return urlHost(url).has_value();
}

bool LinkPolicy::blocksTarget(std::string_view url) const {
    if (!blockedHosts) return false;
    auto host = urlHost(url);
    return host && blockedHosts->blocks(*host);
}

bool LinkPolicy::reserves(std::string_view name) const {
    if (schemes.empty()) return false;
    // Letter case counts: "login" is reserved, "Login" is not. Paths below a page, such as
    // "dashboard/stats", are caught by the slash test.
    static constexpr std::string_view kOwnPages[] = {"login", "callback", "logout", "dashboard"};
    return name.empty() || name.find('/') != std::string_view::npos ||
           std::find(std::begin(kOwnPages), std::end(kOwnPages), name) != std::end(kOwnPages);
}

std::optional<std::chrono::seconds> LinkPolicy::refusesClient(std::string_view address) const {
    // Each allowed call uses up one event, so call this once per creation or rename. It can be
    // const because the counts live behind the pointer.
    if (!rateLimiter) return std::nullopt;
    return rateLimiter->refuse(RateLimiter::clientKey(address));
}

}  // namespace quorvo
