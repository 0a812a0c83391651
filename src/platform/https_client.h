#pragma once
// The HTTPS client: one request, one answer, over libcurl and OpenSSL. The
// server's certificate chain and host name are always verified, against the
// system's CA store or a CA file that the caller names; there is no way to
// switch verification off. Redirects are not followed and no proxy is used.

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>

#include "platform/http_message.h"
#include "platform/result.h"

namespace quorvo {

struct HttpsRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;             // an https:// URL
    // Sent in this order. Besides these the request carries only Host and,
    // for POST, Content-Length: libcurl's own Accept and Expect headers are
    // removed, and it sends no User-Agent unless one is listed here.
    Headers headers;
    std::string body;  // sent for POST, also when empty
};

struct HttpsOptions {
    // Trusted CA certificates in PEM form; empty: the system's CA store.
    std::string caFile;
    // For the TCP connection and the TLS handshake together.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    // For the whole exchange, from the start of connecting to the body's end.
    std::chrono::milliseconds totalTimeout{std::chrono::seconds(30)};
    // The most body bytes kept; once more arrive, the transfer is ended there.
    std::size_t maxBody = std::numeric_limits<std::size_t>::max();
};

struct HttpsResponse {
    int status = 0;
    // The value of the answer's first Content-Type header; empty without one.
    std::string contentType;
    std::string body;
    // More than maxBody bytes arrived: `body` holds the first maxBody of them
    // and the rest was never read.
    bool bodyTruncated = false;
    // Not empty when the answer's head arrived but its body did not come
    // whole (the connection broke, the time ran out): what went wrong. `body`
    // then holds what did arrive.
    std::string bodyFailure;
};

// Sends `request` and reads the answer. Gives the answer as soon as its head
// (status line and headers) has arrived whole, even when its body then fails
// (see HttpsResponse::bodyFailure). Fails when no answer head arrives: the URL
// is not https, the host cannot be reached, the TLS handshake or verification
// fails, a time limit runs out first, or the server breaks the protocol; also,
// before anything is sent, for a method other than GET and POST and for a
// header whose name is not a token or whose value holds a control character
// other than tab (a CR or LF would start a header of its own). Failure texts
// name the host but never a header value or the body.
[[nodiscard]] Result<HttpsResponse> httpsSend(const HttpsRequest& request,
                                              const HttpsOptions& options);

}  // namespace quorvo
