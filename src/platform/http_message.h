#pragma once
// The request a handler reads and the answer it returns: Quorvo's own small
// types, independent of the HTTP library underneath.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"  // equalsIgnoreCase, as header names compare

namespace quorvo {

// Header fields in the order received (or to be sent); names keep their spelling.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Form fields in body order; the first occurrence of a name is its value.
using FormFields = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;     // "GET", "POST", ... as received
    std::string target;     // the request target as received
    std::string path;       // the decoded path, used for matching
    std::string rawQuery;   // the query as received, without "?"
    bool hasQuery = false;  // the target held a "?"
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    Headers headers;
    std::string peerAddress;  // the TCP peer's IP address, without its port

    // The body as far as it was kept; bodyTruncated says that more arrived.
    std::string body;
    bool bodyTruncated = false;
    // The text fields of a multipart body, decoded as it streamed in (empty otherwise).
    FormFields form;
    // The body is a url-encoded form whose fields are read from `body` when asked for.
    bool formInBody = false;
    // The body was refused, unread, because holding it would take the process or its peer past
    // the memory budget; the answer is then the front's "busy" refusal.
    bool overBudget = false;
    // What the kept body and form hold of the memory budget, given back when the request goes.
    std::shared_ptr<const void> bodyCharge;

    // The name of the route that took the request ("GET /:shortURL", "POST /", "static",
    // "not found", ...), set by the dispatch; it lives as long as the route table.
    std::string_view route;

    std::string shortURL;  // the path parameter of /:shortURL
    std::string pathTail;  // the path after the prefix of a prefix route

    // The first value of a header, matched without regard to letter case;
    // the empty text when absent.
    [[nodiscard]] std::string_view header(std::string_view name) const;
};

struct Answer {
    int status = 200;
    Headers headers;
    std::string body;
    // Failures recorded while answering (a rendering failure); the request log
    // prints them after the request's record.
    std::vector<std::string> failures;

    void setHeader(std::string_view name, std::string_view value);
    void addHeader(std::string_view name, std::string_view value);
    [[nodiscard]] std::string_view header(std::string_view name) const;
};

}  // namespace quorvo
