/*
 * Looks up headers for requests and answers with one shared linear scan, and changes an answer's
 * list by replacing or appending.
 */
#include "platform/http_message.h"

namespace quorvo {

namespace {
// The result points into `headers`, so changing that list can leave it dangling.
std::string_view findHeader(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (equalsIgnoreCase(n, name)) return v;
    return {};
}
}  // namespace

std::string_view Request::header(std::string_view name) const { return findHeader(headers, name); }

std::string_view Answer::header(std::string_view name) const { return findHeader(headers, name); }

void Answer::setHeader(std::string_view name, std::string_view value) {
    for (auto it = headers.begin(); it != headers.end();) {
        if (equalsIgnoreCase(it->first, name))
            it = headers.erase(it);
        else
            ++it;
    }
    // The new header goes last, not where an old one stood.
    addHeader(name, value);
}

void Answer::addHeader(std::string_view name, std::string_view value) {
    headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace quorvo
