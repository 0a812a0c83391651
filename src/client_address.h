#pragma once
// Who the client of a request is: the TCP peer, or, when the peer is one of the proxies the
// operator trusts (QUORVO_TRUSTED_PROXIES), the address that proxy forwarded. Everything that
// needs a client address (the request log when proxies are trusted, any per-client limit) asks
// clientAddress().

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_types.h"
#include "platform/result.h"

namespace quorvo {

// An IP address as its bytes. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is read as the IPv4
// address it maps, so that it matches IPv4 ranges.
struct IpAddress {
    std::array<unsigned char, 16> bytes{};  // an IPv4 address in the first 4
    bool v4 = false;

    bool operator==(const IpAddress&) const = default;
};

// Reads an IPv4 address in dotted decimal or an IPv6 address (without a zone); nothing for any
// other text, blanks included.
[[nodiscard]] std::optional<IpAddress> parseIpAddress(std::string_view text);

// The set of proxies whose forwarding headers are believed: addresses and CIDR ranges.
class TrustedProxies {
public:
    // Reads a comma-separated list of addresses ("10.0.0.1", "::1") and CIDR ranges
    // ("10.0.0.0/8", "fd00::/8"), blanks around each entry ignored. A range's address may have
    // bits set past its prefix; they are ignored. Fails on an empty list or entry, on an entry
    // that is no address, and on a prefix longer than the address: `"10.0.0.0/33" is not an
    // address or CIDR range`.
    [[nodiscard]] static Result<TrustedProxies> parse(std::string_view list);

    // Whether the address text lies in one of the ranges; false for a text that is no address.
    [[nodiscard]] bool contains(std::string_view address) const;

private:
    struct Range {
        IpAddress base;
        int prefix;  // bits that must match
    };
    std::vector<Range> ranges_;
};

// The client of a request. Without trusted proxies: the TCP peer (Request::peerAddress). With
// them, when the peer is not one of them: the peer. When it is:
//  1. the entries of every X-Forwarded-For field, in order, each with the blanks around it
//     dropped, are walked from the right: the first entry that is not a trusted proxy is the
//     client; an entry that is no address ends the walk, and the last trusted address walked (the
//     peer, when it was the rightmost entry) is the client; when every entry is trusted, the
//     leftmost one is;
//  2. without X-Forwarded-For, X-Real-IP when it holds one address;
//  3. else the peer.
// Entries are given as written.
[[nodiscard]] std::string clientAddress(const Request& req, const TrustedProxies* proxies);

// Whether the request's TCP peer is one of the trusted proxies (false without any).
[[nodiscard]] bool fromTrustedProxy(const Request& req, const TrustedProxies* proxies);

// ---------------------------------------------------------------------------
// The process's setting, read once at start-up

// Reads QUORVO_TRUSTED_PROXIES; unset or empty trusts no proxy. Fails with
// "QUORVO_TRUSTED_PROXIES: " and the parse failure. Call before serving.
[[nodiscard]] Result<void> configureTrustedProxies();

// The proxies configured at start-up, or null when none are.
[[nodiscard]] const TrustedProxies* trustedProxies();

// clientAddress and fromTrustedProxy with the proxies configured at start-up.
[[nodiscard]] std::string clientAddress(const Request& req);
[[nodiscard]] bool fromTrustedProxy(const Request& req);

}  // namespace quorvo
