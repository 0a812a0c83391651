/*
 * Builds the scheme-and-host prefix of links the service writes itself. parsePublicUrl checks a
 * setting and reduces it to that prefix, and configurePublicOrigin keeps the outcome in one
 * process-wide string. For each request publicOrigin prefers that string and otherwise assembles
 * the prefix from the Host and forwarding headers. Both routes put the host through isAuthority,
 * so a configured and a received host meet the same rules.
 */
#include "public_origin.h"

#include <algorithm>
#include <charconv>

#include "platform/dotenv.h"
#include "platform/text.h"

namespace quorvo {
namespace {

// Empty means no public URL is set. It is read without a lock for each request, which is why it
// has to be filled before serving starts.
std::string configuredOrigin;

bool isNameByte(char c) { return isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Whether `text` is a host with an optional port: a name or IPv4 address, or an IPv6 address in
// brackets, then nothing or ":" and a port of 1 to 65535.
bool isAuthority(std::string_view text) {
    std::string_view host = text;
    std::string_view port;
    if (text.starts_with('[')) {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        host = text.substr(1, close - 1);
        auto address = parseIpAddress(host);
        if (!address || host.find(':') == std::string_view::npos) return false;
        std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            port = after.substr(1);
            // A bare ":" must fail here, since an empty port further down means that no port was
            // given.
            if (port.empty()) return false;
        }
    } else {
        std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = text.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), isNameByte)) return false;
    }
    if (port.empty()) return true;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number has to use up the whole text: "80a" stops early, "65536" is out of range, and a
    // number too large for unsigned sets ec.
    return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535 &&
           isAsciiDigit(port[0]);
}

}  // namespace

Result<std::string> parsePublicUrl(std::string_view text) {
    auto refuse = [&](std::string_view why) {
        return Failure{"\"" + std::string(text) + "\" " + std::string(why)};
    };
    std::size_t separator = text.find("://");
    // Without a separator this takes the whole text; the test below then returns before `separator
    // + 3` is computed.
    std::string scheme = asciiLower(text.substr(0, separator));
    if (separator == std::string_view::npos || (scheme != "http" && scheme != "https")) {
        return refuse("is not an http or https URL");
    }
    std::string_view rest = text.substr(separator + 3);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view after = end == std::string_view::npos ? "" : rest.substr(end);
    if (authority.empty()) return refuse("has no host");
    if (authority.find('@') != std::string_view::npos) return refuse("has a user");
    if (!isAuthority(authority)) return refuse("has no valid host and port");
    if (after.starts_with('/')) after.remove_prefix(1);
    if (after.starts_with('?')) return refuse("has a query");
    if (after.starts_with('#')) return refuse("has a fragment");
    if (!after.empty()) return refuse("has a path");
    return scheme + "://" + std::string(authority);
}

std::string publicOrigin(const Request& req, std::string_view configured,
                         const TrustedProxies* proxies) {
    if (!configured.empty()) return std::string(configured);
    std::string_view host = req.header("Host");
    if (!isAuthority(host)) return {};
    std::string_view proto = req.header("X-Forwarded-Proto");
    // A chain of proxies may send "https, http"; the part before the first comma counts.
    proto = proto.substr(0, proto.find(','));
    while (!proto.empty() && (proto.front() == ' ' || proto.front() == '\t'))
        proto.remove_prefix(1);
    while (!proto.empty() && (proto.back() == ' ' || proto.back() == '\t')) proto.remove_suffix(1);
    bool https = fromTrustedProxy(req, proxies) && equalsIgnoreCase(proto, "https");
    return (https ? "https://" : "http://") + std::string(host);
}

Result<void> configurePublicOrigin() {
    std::string text = envValue("QUORVO_PUBLIC_URL");
    if (text.empty()) {
        configuredOrigin.clear();
        return {};
    }
    auto origin = parsePublicUrl(text);
    if (!origin) return origin.error().wrap("QUORVO_PUBLIC_URL");
    // Reached only after a successful parse, so a failed call leaves the earlier origin in place.
    configuredOrigin = std::move(*origin);
    return {};
}

std::string publicOrigin(const Request& req) {
    return publicOrigin(req, configuredOrigin, trustedProxies());
}

}  // namespace quorvo
