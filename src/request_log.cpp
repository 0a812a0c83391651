/*
 * Writes one line per finished request, plus a longer report when the client's connection was
 * lost. The observer made by makeRequestLog takes this thread's cached timestamps, sends
 * lost-connection reports out at once, then formats the record and hands it to writeRecord.
 * Records gather in a per-thread buffer that is flushed before the event loop waits, so building
 * and buffering them needs no lock. Text from the request target is masked and quoted on its way
 * into the record.
 */
#include "request_log.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "client_address.h"
#include "platform/log.h"
#include "platform/server.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "platform/url.h"
#include "recovery.h"

namespace quorvo {

namespace {

constexpr std::string_view kTag = "[QRV] ";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";

// ---------------------------------------------------------------------------
// Columns

// The width of a text in columns: one per code point, one per byte that is
// not valid UTF-8.
size_t columns(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {  // ASCII: one byte, one column
            ++i;
            continue;
        }
        Utf8Char u = decodeUtf8(text, i);
        // A bad byte advances by one, so the loop always moves on and decoding can pick up again
        // at the next byte.
        i += u.valid ? u.length : 1;
    }
    return count;
}

// Pads on the left. Text wider than the column is kept whole and pushes the later columns to the
// right.
void appendRight(std::string& out, std::string_view text, size_t width) {
    size_t used = columns(text);
    if (used < width) out.append(width - used, ' ');
    out.append(text);
}

void appendLeft(std::string& out, std::string_view text, size_t width) {
    out.append(text);
    size_t used = columns(text);
    if (used < width) out.append(width - used, ' ');
}
void appendHex(std::string& out, std::string_view prefix, uint32_t value, int digits) {
    constexpr char kHex[] = "0123456789abcdef";
    out.append(prefix);
    // Takes four bits at a time from the top: 0x85 with 4 digits uses shifts 12, 8, 4 and 0 and
    // gives "0085".
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// ---------------------------------------------------------------------------
// Latency

// `value / unit` with up to `digits` (at most 19) decimals, trailing zeros dropped.
void appendDecimal(std::string& out, uint64_t value, uint64_t unit, int digits) {
    char whole[24];
    auto [end, ec] = std::to_chars(whole, whole + sizeof whole, value / unit);
    out.append(whole, end);
    uint64_t rest = value % unit;
    if (rest == 0) return;
    char decimals[20];
    // Filling from the right puts in the leading zeros that the remainder lacks as a number.
    for (int k = digits - 1; k >= 0; --k, rest /= 10)
        decimals[k] = static_cast<char>('0' + rest % 10);
    int kept = digits;
    while (kept > 0 && decimals[kept - 1] == '0') --kept;
    out += '.';
    out.append(decimals, static_cast<size_t>(kept));
}

// ---------------------------------------------------------------------------
// Client address

// The leftmost entry of a comma-separated address list, when every entry is
// an IP address; the empty text otherwise.
std::string_view leftmostAddress(std::string_view list) {
    if (list.empty()) return {};
    std::string_view leftmost;
    bool first = true;
    for (;;) {
        size_t comma = list.find(',');
        std::string_view entry = trimBlanks(list.substr(0, comma));
        // One bad entry rejects the whole list, and so does a trailing comma, which leaves an
        // empty last entry.
        if (!isIpAddress(entry)) return {};
        if (first) leftmost = entry;
        first = false;
        if (comma == std::string_view::npos) return leftmost;
        list.remove_prefix(comma + 1);
    }
}

// ---------------------------------------------------------------------------
// Masking

bool isSecretMember(std::string_view name) {
    // The name is compared after decoding, so "c%6Fde" is masked like "code". A name that does not
    // unescape matches neither.
    auto decoded = queryUnescape(name);
    return decoded && (*decoded == "code" || *decoded == "state");
}

// A query with the value of each "code" and "state" member written as "*".
std::string maskCallbackQuery(std::string_view query) {
    // Works on the raw text so that everything but the masked values is logged as sent:
    // "code=abc&x=1&state=" becomes "code=*&x=1&state=*".
    std::string out;
    out.reserve(query.size());
    for (;;) {
        size_t amp = query.find('&');
        std::string_view member = query.substr(0, amp);
        size_t eq = member.find('=');
        // A member without "=" has no value to hide and is copied as it is.
        if (eq != std::string_view::npos && isSecretMember(member.substr(0, eq))) {
            out.append(member.substr(0, eq + 1)).append("*");
        } else {
            out.append(member);
        }
        if (amp == std::string_view::npos) return out;
        out += '&';
        query.remove_prefix(amp + 1);
    }
}

bool isCallback(const Request& req) { return req.method == "GET" && req.path == "/callback"; }

bool isMaskedHeader(std::string_view name) {
    return equalsIgnoreCase(name, "Authorization") || equalsIgnoreCase(name, "Cookie") ||
           equalsIgnoreCase(name, "Proxy-Authorization");
}

// `version` is ten times the major number plus the minor one, so 20 gives "HTTP/2.0".
std::string protocolName(unsigned version) {
    if (version == 10) return "HTTP/1.0";
    if (version == 11) return "HTTP/1.1";
    return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

bool containsIgnoreCase(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (size_t i = 0; i + part.size() <= text.size(); ++i) {
        if (equalsIgnoreCase(text.substr(i, part.size()), part)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Writing

// Every record and report goes out in one resumed write, under the lock that
// the standard logger shares.
void writeLocked(int fd, std::string_view bytes) { writeSerialized(fd, bytes); }

// The records finished on this thread in the current turn of its event loop, for one file:
// written together, in the order they finished, with one write once the turn's ready work is
// done and before the loop waits for the network again. So a record is out no later than it
// was when each had a write of its own, up to the rest of that turn, and no timer holds it back.
struct PendingRecords {
    // A buffer that grew beyond this in a busy turn is given back after the flush, so that one
    // burst does not hold its memory for the life of the thread.
    static constexpr size_t kKeptCapacity = 64 * 1024;

    // Means something only while `bytes` is not empty; writeRecord sets it with the first record
    // of a batch.
    int fd = -1;
    std::string bytes;

    void flush() {
        // The hook may run after writeRecord has already flushed for a change of file, and then
        // there is nothing left to write.
        if (bytes.empty()) return;
        writeLocked(fd, bytes);
        bytes.clear();
        if (bytes.capacity() > kKeptCapacity) bytes.shrink_to_fit();
    }
    // Writes out what is still waiting when the thread ends.
    ~PendingRecords() { flush(); }
};

thread_local PendingRecords pendingRecords;

void flushPendingRecords() { pendingRecords.flush(); }

// The logger's date and time and the record's, remade on each thread at most once a second.
struct Timestamps {
    // No current time equals -1, so the first call on a thread fills both texts.
    std::time_t second = -1;
    std::string logger;
    std::string record;
};

// The reference points to this thread's own copy, and a later call on the same thread may change
// the text behind it.
const Timestamps& timestampsNow() {
    thread_local Timestamps stamps;
    const std::time_t now = std::time(nullptr);
    if (now != stamps.second) {
        stamps.logger = logTimestamp(now);
        // Derived from the logger's text rather than from the clock, so both forms show the same
        // second.
        stamps.record = recordTimestamp(stamps.logger);
        stamps.second = now;
    }
    return stamps;
}

// Writes a record with the others of this loop turn, or at once on a thread that runs no loop.
void writeRecord(int fd, const std::string& record) {
    // A batch belongs to one file. Records for another file force the waiting ones out first,
    // which also keeps the order on this thread.
    if (!pendingRecords.bytes.empty() && pendingRecords.fd != fd) pendingRecords.flush();
    if (pendingRecords.bytes.empty()) {
        // The hook is asked for only when a batch starts, since one flush covers all records added
        // after it. A refusal means nobody would flush later, so the record is written directly.
        if (!runBeforeLoopWaits(&flushPendingRecords)) {
            writeLocked(fd, record);
            return;
        }
        pendingRecords.fd = fd;
    }
    pendingRecords.bytes += record;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pieces of a record

std::string formatLatency(std::chrono::nanoseconds latency) {
    constexpr int64_t kMinute = 60'000'000'000;
    constexpr uint64_t kSecond = 1'000'000'000;
    int64_t n = latency.count();
    // Above one minute the fraction is dropped: 61.5 seconds gives "1m1s". Shorter times keep
    // theirs, so 59.5 seconds stays "59.5s".
    if (n > kMinute) n -= n % static_cast<int64_t>(kSecond);
    if (n == 0) return "0s";

    std::string out;
    uint64_t u = static_cast<uint64_t>(n);
    if (n < 0) {
        out += '-';
        // Negating as unsigned is defined even for the smallest int64_t, whose positive
        // counterpart does not fit the signed type.
        u = 0 - u;
    }
    if (u < 1'000) {
        out.append(std::to_string(u)).append("ns");
    } else if (u < 1'000'000) {
        appendDecimal(out, u, 1'000, 3);
        // The micro sign takes two bytes in UTF-8 but one column, which is why padding counts code
        // points and not bytes.
        out.append("\u00b5s");
    } else if (u < kSecond) {
        appendDecimal(out, u, 1'000'000, 6);
        out.append("ms");
    } else {
        // For 3723 seconds this gives 1 hour, 2 minutes and a remainder of 3, so "1h2m3s". Minutes
        // are written whenever hours are, so 3605 seconds reads "1h0m5s".
        uint64_t seconds = u / kSecond;
        uint64_t hours = seconds / 3600;
        uint64_t minutes = seconds / 60 % 60;
        if (hours > 0) out.append(std::to_string(hours)).append("h");
        if (hours > 0 || minutes > 0) out.append(std::to_string(minutes)).append("m");
        appendDecimal(out, u % (60 * kSecond), kSecond, 9);
        out.append("s");
    }
    return out;
}

bool isIpAddress(std::string_view text) {
    // The longest IPv6 text, with an IPv4 tail, is 45 characters.
    char buffer[64];
    // The size must stay below the buffer's to leave room for the terminating zero that inet_pton
    // needs.
    if (text.empty() || text.size() >= sizeof buffer) return false;
    // inet_pton stops at the first zero byte, so an address followed by one and more text would
    // otherwise pass.
    if (text.find('\0') != std::string_view::npos) return false;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = '\0';
    unsigned char address[16];
    return inet_pton(AF_INET, buffer, address) == 1 || inet_pton(AF_INET6, buffer, address) == 1;
}

std::string loggedClientAddress(const Request& req) {
    // With trusted proxies configured, clientAddress alone decides and the header search below is
    // not used.
    if (trustedProxies()) return clientAddress(req);
    for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
        std::string_view address = leftmostAddress(req.header(name));
        if (!address.empty()) return std::string(address);
    }
    return req.peerAddress;
}

std::string quotePath(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size();) {
        // Printable ASCII but the quote and the backslash goes as it is, a run at a time.
        size_t plain = i;
        // Bytes of 0x80 and above end the run whether char is signed or not: they are negative in
        // one case and above 0x7f in the other.
        while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7f &&
               text[plain] != '"' && text[plain] != '\\')
            ++plain;
        if (plain > i) {
            out.append(text.substr(i, plain - i));
            i = plain;
            continue;
        }
        auto [cp, length, valid] = decodeUtf8(text, i);
        if (!valid) {
            // Only this one byte is escaped before decoding starts again, so valid text right
            // behind a broken sequence stays readable.
            appendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (isPrintable(cp)) {
            out.append(text.substr(i, length));
        } else {
            switch (cp) {
                case '\a':
                    out.append("\\a");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                case '\v':
                    out.append("\\v");
                    break;
                default:
                    // Control characters without a short form land here. The escape byte becomes
                    // "\x1b" as visible text, so a path cannot send colour codes to the terminal.
                    if (cp < 0x80) {
                        appendHex(out, "\\x", cp, 2);
                    } else if (cp < 0x10000) {
                        appendHex(out, "\\u", cp, 4);
                    } else {
                        appendHex(out, "\\U", cp, 8);
                    }
            }
        }
        i += length;
    }
    out += '"';
    return out;
}

std::string maskedQuery(const Request& req) {
    return isCallback(req) ? maskCallbackQuery(req.rawQuery) : req.rawQuery;
}

std::string loggedTarget(const Request& req) {
    // Without a query no "?" is written.
    if (req.rawQuery.empty()) return req.path;
    return req.path + "?" + maskedQuery(req);
}

std::string recordTimestamp(std::string_view loggerTimestamp) {
    size_t blank = loggerTimestamp.find(' ');
    // Only the first blank is replaced, so "A B" becomes "A - B"; a text without a blank comes
    // back unchanged.
    if (blank == std::string_view::npos) return std::string(loggerTimestamp);
    std::string out(loggerTimestamp.substr(0, blank));
    out.append(" - ").append(loggerTimestamp.substr(blank + 1));
    return out;
}

std::string_view statusColor(int status) {
    if (status >= 200 && status < 300) return "\x1b[97;42m";
    if ((status >= 100 && status < 200) || (status >= 300 && status < 400)) return "\x1b[90;47m";
    if (status >= 400 && status < 500) return "\x1b[90;43m";
    // Takes 500 and above, and also any number below 100, so an odd status stands out like a
    // server error.
    return "\x1b[97;41m";
}

std::string_view methodColor(std::string_view method) {
    if (method == "GET") return "\x1b[97;44m";
    if (method == "POST") return "\x1b[97;46m";
    if (method == "PUT") return "\x1b[90;43m";
    if (method == "DELETE") return "\x1b[97;41m";
    if (method == "PATCH") return "\x1b[97;42m";
    if (method == "HEAD") return "\x1b[97;45m";
    if (method == "OPTIONS") return "\x1b[90;47m";
    // An unlisted method gets the reset code, which leaves its column uncoloured.
    return kReset;
}

std::string formatRecord(std::string_view timestamp, int status, std::chrono::nanoseconds latency,
                         const Request& req, const std::vector<std::string>& failures,
                         bool colors) {
    // An empty text when colours are off lets the same appends below serve both forms.
    std::string_view reset = colors ? kReset : std::string_view();
    // Quoting turns line feeds in the target into "\n", so the target cannot split the record into
    // two lines.
    std::string target = quotePath(loggedTarget(req));

    using namespace std::string_view_literals;  // no strlen for each piece
    std::string out;
    out.reserve(96 + target.size());
    out.append(kTag).append(timestamp).append(" |"sv);
    if (colors) out.append(statusColor(status));
    out += ' ';
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
    appendRight(out, std::string_view(digits, static_cast<size_t>(end - digits)), 3);
    out.append(" "sv).append(reset).append("| "sv);
    appendRight(out, formatLatency(latency), 13);
    out.append(" | "sv);
    // 15 columns hold the longest dotted IPv4 address; a longer IPv6 address widens the line.
    appendRight(out, loggedClientAddress(req), 15);
    out.append(" |"sv);
    if (colors) out.append(methodColor(req.method));
    out += ' ';
    // Seven columns fit "OPTIONS", the longest of the methods that have a colour.
    appendLeft(out, req.method, 7);
    out.append(" "sv).append(reset).append(" "sv).append(target).append("\n"sv);

    for (size_t k = 0; k < failures.size(); ++k) {
        std::string number = std::to_string(k + 1);
        // Numbers start at 1 and have at least two digits: "Error #01", later "Error #10".
        if (number.size() < 2) number.insert(0, "0");
        out.append("Error #").append(number).append(": ").append(failures[k]).append("\n");
    }
    return out;
}

// ---------------------------------------------------------------------------
// Reports

std::string formatLostConnectionReport(std::string_view loggerTimestamp, const Request& req,
                                       std::string_view failure) {
    // Starts from the target as received instead of the path and query, so the callback's query
    // has to be masked here again.
    std::string target = req.target;
    if (isCallback(req)) {
        if (size_t mark = target.find('?'); mark != std::string::npos)
            target = target.substr(0, mark + 1) + maskCallbackQuery(target.substr(mark + 1));
    }

    std::string out;
    out.append("\n\n").append(kRed).append(loggerTimestamp).append(" ").append(failure);
    out.append("\n").append(req.method).append(" ").append(target).append(" ");
    out.append(protocolName(req.version)).append("\r\n");
    for (const auto& [name, value] : req.headers) {
        // The header name stays visible while its whole value is replaced.
        out.append(name).append(": ").append(isMaskedHeader(name) ? "*" : value).append("\r\n");
    }
    out.append("\r\n").append(kReset).append("\n");
    return out;
}

bool isLostConnection(std::string_view failure) {
    // The failure arrives as text, so it is recognised by the usual system messages for EPIPE and
    // ECONNRESET, in any letter case.
    return containsIgnoreCase(failure, "broken pipe") ||
           containsIgnoreCase(failure, "connection reset by peer");
}

// ---------------------------------------------------------------------------
// The filters

bool colorsWanted(int fd) {
    const char* term = std::getenv("TERM");
    // TERM may be unset, which does not turn colours off on a terminal.
    return isatty(fd) == 1 && !(term && std::string_view(term) == "dumb");
}

RequestObserver makeRequestLog(int outFd, int errFd, bool colors) {
    return [outFd, errFd, colors](const Request& req, const Answer& answer,
                                  std::chrono::nanoseconds elapsed,
                                  const std::vector<std::string>& writeFailures) {
        // The report and the record share these stamps, so both show the same time for one
        // request.
        const Timestamps& now = timestampsNow();
        for (const auto& failure : writeFailures) {
            if (isLostConnection(failure))
                writeLocked(errFd, formatLostConnectionReport(now.logger, req, failure));
        }

        // Points at the answer's own list in the usual case and so avoids a copy. `joined` is
        // declared at this level because the pointer may refer to it until the record is
        // formatted.
        const std::vector<std::string>* failures = &answer.failures;
        std::vector<std::string> joined;
        if (!writeFailures.empty()) {
            joined = answer.failures;
            joined.insert(joined.end(), writeFailures.begin(), writeFailures.end());
            failures = &joined;
        }
        writeRecord(outFd,
                    formatRecord(now.record, answer.status, elapsed, req, *failures, colors));
    };
}

void installRequestFilters(Router& router, int outFd, int errFd) {
    // Colours are settled once, from the record file alone. Reports on `errFd` carry their red and
    // reset codes regardless.
    router.setObserver(makeRequestLog(outFd, errFd, colorsWanted(outFd)));
    router.setWrapper(makeRecovery(errFd));
}

}  // namespace quorvo
