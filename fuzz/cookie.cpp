// Fuzzes the reading of the identity cookie. The input is a byte of options and then the values
// of one or several Cookie headers, one per line. Under a fixed key:
//   - currentUser gives the empty text or a canonical positive id (1 to 19 digits, no leading
//     zero, at most INT64_MAX) whose code stands in the input (percent-escapes decoded);
//   - currentUser and readCookie agree with a model of the reading rule written from the
//     header's description;
//   - with a valid piece for the id 7 appended after the input (to the last header, or as a new
//     Cookie header), the user is 7 exactly when no earlier user_id piece is acceptable, and
//     otherwise the user is what the input alone gave.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "identity.h"

namespace {

using quorvo::Request;
using quorvo::fuzz::printable;

constexpr std::string_view kKey = "fuzz-cookie-key";
constexpr std::string_view kMaxId = "9223372036854775807";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isCookieHeader(std::string_view name) {
    constexpr std::string_view kCookie = "cookie";
    if (name.size() != kCookie.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (lower(name[i]) != kCookie[i]) return false;
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---------------------------------------------------------------------------
// The model of the reading rule

struct Taken {
    std::string raw;  // the piece's value, enclosing quotes removed
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Step 1: the first piece named user_id whose value is acceptable.
std::optional<Taken> modelFind(const Request& req) {
    for (const auto& [name, line] : req.headers) {
        if (!isCookieHeader(name)) continue;
        size_t start = 0;
        while (start <= line.size()) {
            size_t end = line.find(';', start);
            if (end == std::string::npos) end = line.size();
            const std::string_view piece = trim(std::string_view(line).substr(start, end - start));
            start = end + 1;
            const size_t eq = piece.find('=');
            const std::string_view pieceName = piece.substr(0, eq);
            if (pieceName != "user_id") continue;
            std::string_view value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            bool acceptable = true;
            for (char c : value) {
                const auto b = static_cast<unsigned char>(c);
                if (b < 0x20 || b > 0x7E || c == '"' || c == ';' || c == '\\') acceptable = false;
            }
            if (acceptable) return Taken{std::string(value)};
        }
    }
    return std::nullopt;
}

// Step 2: "+" a space, "%XX" that byte; a bad escape empties the value.
std::string modelUnescape(std::string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
            out += ' ';
        } else if (raw[i] == '%') {
            if (i + 2 >= raw.size() || hexDigit(raw[i + 1]) < 0 || hexDigit(raw[i + 2]) < 0) {
                return {};
            }
            out += static_cast<char>(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

bool isCanonicalId(std::string_view id) {
    if (id.empty() || id.size() > kMaxId.size() || id.front() == '0') return false;
    for (char c : id) {
        if (c < '0' || c > '9') return false;
    }
    return id.size() < kMaxId.size() || id <= kMaxId;
}

// Steps 3 to 7.
std::string modelUser(const std::string& value) {
    const size_t stop = value.rfind('.');
    if (stop == std::string::npos) return {};
    const std::string id = value.substr(0, stop);
    const std::string code = value.substr(stop + 1);
    if (!isCanonicalId(id)) return {};
    if (code.size() != 64) return {};
    for (char c : code) {
        if (hexDigit(c) < 0 || (c >= 'A' && c <= 'F')) return {};
    }
    return code == quorvo::cookieMAC(kKey, id) ? id : std::string();
}

// The input with every valid percent-escape decoded, the others left as they are.
std::string decodeEscapes(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
            hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string describe(const Request& req) {
    std::string out;
    for (const auto& [name, value] : req.headers)
        out += "  " + name + ": " + printable(value) + "\n";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned options = data[0];
    const std::string_view lines(reinterpret_cast<const char*>(data) + 1, size - 1);

    // One header per line; the header names vary in letter case, and with option 0x08 every
    // third header is one the reader must not look at.
    static constexpr const char* kNames[] = {"Cookie", "cookie", "COOKIE", "CooKie"};
    Request req;
    size_t start = 0;
    for (unsigned n = 0; start <= lines.size(); ++n) {
        size_t end = lines.find('\n', start);
        if (end == std::string_view::npos) end = lines.size();
        std::string name = kNames[(options >> 1 & 3) ^ (n & 3)];
        if ((options & 0x08) && n % 3 == 2) name = "X-Cookie";
        req.headers.emplace_back(name, std::string(lines.substr(start, end - start)));
        start = end + 1;
    }

    const std::string user = quorvo::currentUser(req, kKey);
    const auto taken = modelFind(req);
    const std::string value = taken ? modelUnescape(taken->raw) : std::string();
    const std::string context = "headers:\n" + describe(req);

    // The reading agrees with the model.
    FUZZ_CHECK(quorvo::readCookie(req, "user_id") == value,
               context + "readCookie " + printable(quorvo::readCookie(req, "user_id")) +
                   ", model " + printable(value));
    FUZZ_CHECK(user == modelUser(value), context + "currentUser " + printable(user) + ", model " +
                                             printable(modelUser(value)));

    // Empty, or a canonical id whose code the input holds.
    if (!user.empty()) {
        FUZZ_CHECK(isCanonicalId(user), context + "user " + printable(user));
        FUZZ_CHECK(decodeEscapes(lines).find(quorvo::cookieMAC(kKey, user)) != std::string::npos,
                   context + "user " + printable(user) + " without its code in the input");
    }

    // A valid piece for 7 after the input counts only when no earlier piece is acceptable.
    const std::string piece = "user_id=7." + quorvo::cookieMAC(kKey, "7");
    Request more = req;
    if ((options & 1) && isCookieHeader(more.headers.back().first)) {
        more.headers.back().second += "; " + piece;
    } else {
        more.headers.emplace_back("Cookie", piece);
    }
    const std::string expected = taken ? user : std::string("7");
    const std::string got = quorvo::currentUser(more, kKey);
    FUZZ_CHECK(got == expected, "headers:\n" + describe(more) + "currentUser " + printable(got) +
                                    ", expected " + printable(expected));
    return 0;
}
