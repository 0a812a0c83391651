#pragma once
// The origin ("https://go.example.org") that complete short links are built from, where the
// service writes one itself rather than answering a path: QUORVO_PUBLIC_URL when set, else what
// the request says about the address it was sent to.

#include <string>
#include <string_view>

#include "client_address.h"
#include "http_types.h"
#include "platform/result.h"

namespace quorvo {

// Reads a public URL: "http" or "https" (any letter case), "://", a host (a name, an IPv4
// address or an IPv6 address in brackets) with an optional ":" and port (1 to 65535), and at most
// a "/" after it: no user, query or fragment. Gives its origin: the scheme in lower case, "://"
// and the host and port as written, without the "/". Fails with `"ftp://x" is not an http or
// https URL`, `"https://x/a" has a path` and `"https://" has no host` (and likewise for a bad
// port, a user, a query or a fragment).
[[nodiscard]] Result<std::string> parsePublicUrl(std::string_view text);

// The origin for a request: `configured` when it is not empty; else "https://" when the request
// came from a trusted proxy (fromTrustedProxy) whose first X-Forwarded-Proto entry is "https"
// (any letter case), "http://" otherwise, followed by the request's Host as sent. The empty text
// when the Host is missing or is no host with an optional port.
[[nodiscard]] std::string publicOrigin(const Request& req, std::string_view configured,
                                       const TrustedProxies* proxies);

// Reads QUORVO_PUBLIC_URL (unset or empty: no public URL); fails with "QUORVO_PUBLIC_URL: " and
// the parse failure. Call before serving.
[[nodiscard]] Result<void> configurePublicOrigin();

// publicOrigin with the settings configured at start-up.
[[nodiscard]] std::string publicOrigin(const Request& req);

}  // namespace quorvo
