/*
 * Decides which address counts as a request's client, believing forwarding headers only when the
 * TCP peer lies in a trusted range. At start-up the setting is split into entries, parsed to bytes
 * and kept in one process-wide optional, which the short overloads at the end hand to the full
 * ones. Setting and request texts go through the same address parser, so an IPv4 address and its
 * mapped IPv6 spelling compare alike.
 */
#include "client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/dotenv.h"

namespace quorvo {
namespace {

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The comma-separated entries of a text, blanks around each dropped, empty ones kept.
std::vector<std::string_view> splitEntries(std::string_view text) {
    // Empty text yields one empty entry and a trailing comma adds another; the address parser
    // refuses both.
    std::vector<std::string_view> entries;
    for (;;) {
        std::size_t comma = text.find(',');
        entries.push_back(trimBlanks(text.substr(0, comma)));
        if (comma == std::string_view::npos) return entries;
        text.remove_prefix(comma + 1);
    }
}

bool prefixMatches(const IpAddress& a, const IpAddress& b, int prefix) {
    // Whole bytes are compared first, then the leading bits of the next one. For prefix 12, whole
    // is 1, rest is 4 and the mask 0xf0, so second bytes 16 and 31 match while 32 does not. The
    // early return for rest 0 also keeps prefix 128 from reading a 17th byte.
    int whole = prefix / 8;
    if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, b.bytes.begin())) return false;
    int rest = prefix % 8;
    if (rest == 0) return true;
    auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// trustedProxies() hands out a pointer into this without a lock, so it must not change while
// requests are served.
std::optional<TrustedProxies> configured;

}  // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    char buffer[64];
    if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
    // inet_pton stops at the first NUL, so without this test an address followed by NUL and other
    // bytes would be accepted.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = '\0';

    IpAddress address;
    if (inet_pton(AF_INET, buffer, address.bytes.data()) == 1) {
        address.v4 = true;
        return address;
    }
    if (inet_pton(AF_INET6, buffer, address.bytes.data()) != 1) return std::nullopt;
    constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMapped), std::end(kMapped), address.bytes.begin())) {
        std::copy(address.bytes.begin() + 12, address.bytes.end(), address.bytes.begin());
        // Clears the old IPv6 tail, so that the defaulted == finds this equal to the same address
        // read from dotted decimal.
        std::fill(address.bytes.begin() + 4, address.bytes.end(), 0);
        address.v4 = true;
    }
    return address;
}

Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
    TrustedProxies proxies;
    for (std::string_view entry : splitEntries(list)) {
        auto refuse = [&] {
            return Failure{"\"" + std::string(entry) + "\" is not an address or CIDR range"};
        };
        std::size_t slash = entry.find('/');
        std::string_view text = entry.substr(0, slash);
        auto base = parseIpAddress(text);
        if (!base) return refuse();
        // An IPv4-mapped range is written in IPv6 bits and kept as the IPv4 range it covers.
        const bool mapped = base->v4 && text.find(':') != std::string_view::npos;
        const int bits = base->v4 && !mapped ? 32 : 128;
        int prefix = bits;
        if (slash != std::string_view::npos) {
            std::string_view digits = entry.substr(slash + 1);
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
            // from_chars would take a minus sign for an int; requiring digits alone keeps negative
            // prefixes out.
            bool decimal =
                !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
            if (!decimal || ec != std::errc() || end != digits.data() + digits.size() ||
                prefix > bits || (mapped && prefix < 96)) {
                return refuse();
            }
        }
        // The first 96 bits are the mapping itself: /104 becomes /8, and a mapped address without
        // a slash goes from 128 to 32.
        if (mapped) prefix -= 96;
        proxies.ranges_.push_back(Range{*base, prefix});
    }
    return proxies;
}

bool TrustedProxies::contains(std::string_view address) const {
    auto parsed = parseIpAddress(address);
    if (!parsed) return false;
    return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& range) {
        // The families must agree first, as IPv4 bytes could equal the leading bytes of an
        // unrelated IPv6 range.
        return range.base.v4 == parsed->v4 && prefixMatches(range.base, *parsed, range.prefix);
    });
}

bool fromTrustedProxy(const Request& req, const TrustedProxies* proxies) {
    return proxies && proxies->contains(req.peerAddress);
}

std::string clientAddress(const Request& req, const TrustedProxies* proxies) {
    // Past this line `proxies` is not null, which the walk below relies on.
    if (!fromTrustedProxy(req, proxies)) return req.peerAddress;

    // 1. The X-Forwarded-For chain, from the right.
    std::vector<std::string_view> chain;
    for (const auto& [name, value] : req.headers) {
        if (!equalsIgnoreCase(name, "X-Forwarded-For")) continue;
        for (std::string_view entry : splitEntries(value)) chain.push_back(entry);
    }
    // A present but empty X-Forwarded-For still gives one entry, so the peer is returned and
    // X-Real-IP is not consulted.
    if (!chain.empty()) {
        std::string_view client = req.peerAddress;
        // Each proxy appends on the right, so the walk goes from the nearest hop outwards. With
        // entries A, B, P and only P trusted, it stops at B and A is not looked at.
        for (auto entry = chain.rbegin(); entry != chain.rend(); ++entry) {
            if (!parseIpAddress(*entry)) break;
            client = *entry;
            if (!proxies->contains(*entry)) break;
        }
        return std::string(client);
    }

    // 2. X-Real-IP.
    std::string_view real = trimBlanks(req.header("X-Real-IP"));
    if (parseIpAddress(real)) return std::string(real);

    // 3. The peer.
    return req.peerAddress;
}

Result<void> configureTrustedProxies() {
    std::string list = envValue("QUORVO_TRUSTED_PROXIES");
    if (list.empty()) {
        configured.reset();
        return {};
    }
    auto proxies = TrustedProxies::parse(list);
    if (!proxies) return proxies.error().wrap("QUORVO_TRUSTED_PROXIES");
    configured = std::move(*proxies);
    return {};
}

const TrustedProxies* trustedProxies() { return configured ? &*configured : nullptr; }

std::string clientAddress(const Request& req) { return clientAddress(req, trustedProxies()); }

bool fromTrustedProxy(const Request& req) { return fromTrustedProxy(req, trustedProxies()); }

}  // namespace quorvo
