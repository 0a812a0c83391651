/*
 * Checks how the address of a client is worked out when requests may come through proxies.
 * parseIpAddress reads single addresses, TrustedProxies::parse builds the list of trusted ranges
 * from them, and clientAddress uses that list to decide whether the forwarding headers of a
 * request count. The tests go in the same order, since each step relies on the one before: an IPv4
 * address written in IPv6 form, for instance, must match an IPv4 range and so make its headers
 * count.
 */
#include "client_address.h"

#include <gtest/gtest.h>

namespace quorvo {
namespace {

// Headers keep their given order, which matters where two X-Forwarded-For fields form one chain.
// By default there are none, as for a direct request.
Request fromPeer(std::string peer, Headers headers = {}) {
    Request req;
    req.method = "GET";
    req.target = req.path = "/";
    req.peerAddress = std::move(peer);
    req.headers = std::move(headers);
    return req;
}

TEST(ParseIpAddress, ReadsIPv4MappedAddressesAsIPv4) {
    auto mapped = parseIpAddress("::ffff:192.0.2.1");
    auto plain = parseIpAddress("192.0.2.1");
    ASSERT_TRUE(mapped && plain);
    EXPECT_TRUE(mapped->v4);
    EXPECT_EQ(*mapped, *plain);
    EXPECT_FALSE(parseIpAddress("::1")->v4);
    // Only a bare address is read: no space, zone, brackets or short form. The proxy list below
    // does allow spaces around its entries.
    for (const char* text : {"", " 1.2.3.4", "1.2.3", "256.0.0.1", "fe80::1%eth0", "[::1]", "x"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseIpAddress(text));
    }
}

TEST(TrustedProxies, RefusesWhatIsNoAddressOrRange) {
    struct Case {
        const char* list;
        const char* failure;
    };
    // The failure quotes the entry at fault, not the whole list, so a trailing comma is reported
    // as the empty entry "". The IPv4 part of a mapped address begins after 96 bits, so a prefix
    // of 95 would reach beyond IPv4 and is refused.
    constexpr Case kCases[] = {
        {"", "\"\" is not an address or CIDR range"},
        {"10.0.0.1,", "\"\" is not an address or CIDR range"},
        {"10.0.0.0/33", "\"10.0.0.0/33\" is not an address or CIDR range"},
        {"fd00::/129", "\"fd00::/129\" is not an address or CIDR range"},
        {"10.0.0.0/", "\"10.0.0.0/\" is not an address or CIDR range"},
        {"10.0.0.0/+8", "\"10.0.0.0/+8\" is not an address or CIDR range"},
        {"10.0.0.0/8x", "\"10.0.0.0/8x\" is not an address or CIDR range"},
        {"proxy.internal", "\"proxy.internal\" is not an address or CIDR range"},
        {"::ffff:10.0.0.0/95", "\"::ffff:10.0.0.0/95\" is not an address or CIDR range"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.list);
        auto parsed = TrustedProxies::parse(c.list);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().text, c.failure);
    }
}

TEST(TrustedProxies, MatchesAddressesInsideTheirRanges) {
    auto proxies = TrustedProxies::parse(
        " 10.0.0.0/8 , 192.0.2.1, fd00::/8, ::ffff:172.16.0.0/108,"
        "198.51.100.77/24");
    ASSERT_TRUE(proxies) << proxies.error().text;
    struct Case {
        const char* address;
        bool trusted;
    };
    constexpr Case kCases[] = {
        {"10.1.2.3", true},
        {"11.0.0.1", false},
        {"192.0.2.1", true},
        {"192.0.2.2", false},
        {"fd12::1", true},
        {"fe00::1", false},
        {"::ffff:10.9.9.9", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"198.51.100.1", true},
        {"::a00:1", false},
        {"not an address", false},
        {"", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(proxies->contains(c.address), c.trusted);
    }
}

TEST(ClientAddress, BelievesForwardingHeadersOnlyFromTrustedPeers) {
    auto proxies = TrustedProxies::parse("10.0.0.0/8,fd00::/8");
    ASSERT_TRUE(proxies);
    struct Case {
        const char* what;
        const char* peer;
        Headers headers;
        // Expected without surrounding spaces, even where the header has them.
        const char* client;
    };
    const Case kCases[] = {
        {"untrusted peer, its header ignored",
         "203.0.113.1",
         {{"X-Forwarded-For", "198.51.100.1"}},
         "203.0.113.1"},
        {"untrusted peer, X-Real-IP ignored",
         "203.0.113.1",
         {{"X-Real-IP", "198.51.100.1"}},
         "203.0.113.1"},
        {"trusted peer without headers", "10.0.0.1", {}, "10.0.0.1"},
        {"trusted peer, one entry",
         "10.0.0.1",
         {{"X-Forwarded-For", "198.51.100.1"}},
         "198.51.100.1"},
        {"chain with a spoofed entry left of the client",
         "10.0.0.1",
         {{"X-Forwarded-For", "6.6.6.6, 198.51.100.1"}},
         "198.51.100.1"},
        {"chain through trusted proxies",
         "10.0.0.1",
         {{"X-Forwarded-For", "6.6.6.6, 198.51.100.1, 10.0.0.7 ,10.0.0.8"}},
         "198.51.100.1"},
        {"chain of trusted proxies only: the leftmost",
         "10.0.0.1",
         {{"X-Forwarded-For", "10.0.0.9, 10.0.0.8"}},
         "10.0.0.9"},
        {"two header fields make one chain",
         "10.0.0.1",
         {{"X-Forwarded-For", "198.51.100.1"}, {"x-forwarded-for", "10.0.0.2"}},
         "198.51.100.1"},
        {"garbage ends the walk at the last trusted hop",
         "10.0.0.1",
         {{"X-Forwarded-For", "198.51.100.1, garbage, 10.0.0.5"}},
         "10.0.0.5"},
        {"garbage as the rightmost entry: the peer",
         "10.0.0.1",
         {{"X-Forwarded-For", "198.51.100.1, 198.51.100.2:80"}},
         "10.0.0.1"},
        {"X-Real-IP without X-Forwarded-For",
         "10.0.0.1",
         {{"X-Real-IP", " 198.51.100.3 "}},
         "198.51.100.3"},
        {"X-Forwarded-For before X-Real-IP",
         "10.0.0.1",
         {{"X-Real-IP", "198.51.100.3"}, {"X-Forwarded-For", "198.51.100.1"}},
         "198.51.100.1"},
        {"X-Real-IP that is no address", "10.0.0.1", {{"X-Real-IP", "unknown"}}, "10.0.0.1"},
        {"IPv4-mapped peer in an IPv4 range",
         "::ffff:10.0.0.1",
         {{"X-Forwarded-For", "198.51.100.1"}},
         "198.51.100.1"},
        {"IPv6 trusted peer, IPv6 client",
         "fd00::1",
         {{"X-Forwarded-For", "2001:db8::1"}},
         "2001:db8::1"},
        {"IPv6 peer outside the ranges",
         "2001:db8::2",
         {{"X-Forwarded-For", "198.51.100.1"}},
         "2001:db8::2"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // The list is passed by pointer, because null stands for having no trusted proxies, as in
        // the next test.
        EXPECT_EQ(clientAddress(fromPeer(c.peer, c.headers), &*proxies), c.client);
    }
}

TEST(ClientAddress, WithoutTrustedProxiesIsAlwaysThePeer) {
    // Both headers are present, so reading either of them would change the answer.
    Request req = fromPeer("203.0.113.1",
                           {{"X-Forwarded-For", "198.51.100.1"}, {"X-Real-IP", "198.51.100.2"}});
    EXPECT_EQ(clientAddress(req, nullptr), "203.0.113.1");
    EXPECT_FALSE(fromTrustedProxy(req, nullptr));
}

}  // namespace
}  // namespace quorvo
