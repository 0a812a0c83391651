#pragma once
// The request log of the HTTP front: one record per finished request on
// standard output, and a report on standard error for each lost connection.
// installRequestFilters puts it on the router together with the recovery
// (recovery.h).
//
// Records and reports are built whole and written with one write under one
// lock, so concurrent requests never interleave within a record or a report.
// Nothing waits on a timer: a record finished on a thread that runs an event
// loop goes out with the others finished in the same turn of that loop, in one
// write made before the loop next waits for the network; elsewhere at once.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "platform/http_message.h"

namespace quorvo {

// ---------------------------------------------------------------------------
// Pieces of a record (pure functions of their arguments)

// A latency in the largest unit that fits: "999ns" below one microsecond,
// "1.5µs" (up to three decimals, µ being U+00B5) below one millisecond,
// "12.345678ms" (up to six decimals) below one second, and above that hours,
// minutes and seconds with up to nine decimals: "1.234567891s", "1m2s",
// "1h2m3s", hours left out when zero and minutes too when both are zero.
// Trailing zero decimals are dropped; zero is "0s". A latency above one minute
// is cut to whole seconds first. A negative latency gets a leading "-".
[[nodiscard]] std::string formatLatency(std::chrono::nanoseconds latency);

// The client address a record shows. With trusted proxies configured at
// start-up (client_address.h), clientAddress(req). Without them: the leftmost
// entry of "X-Forwarded-For", read as a comma-separated list with blanks
// around each entry ignored, when every entry is a valid IPv4 or IPv6 address;
// else "X-Real-IP" read the same way; else the TCP peer's address
// (Request::peerAddress). The entry is given as written, without its blanks.
[[nodiscard]] std::string loggedClientAddress(const Request& req);

// Whether `text` is an IPv4 address in dotted decimal (no leading zeros) or an
// IPv6 address (without a zone).
[[nodiscard]] bool isIpAddress(std::string_view text);

// `text` in double quotes with backslash escapes for the quote, the backslash
// and every non-printable character: \a \b \f \n \r \t \v; \xNN (lower-case
// hex) for other bytes below 0x80 and for each byte that is not part of valid
// UTF-8; \uNNNN or \UNNNNNNNN for other non-printable code points. Printable
// means a letter, mark, number, punctuation or symbol of Unicode 15.0, or the
// ASCII blank; so U+00A0 and U+2028 are escaped while "é" and emoji stay.
[[nodiscard]] std::string quotePath(std::string_view text);

// The target a record shows, before quoting: the decoded path, and "?" with
// the raw query when the query is not empty. For GET /callback the values of
// the query members "code" and "state" (names compared after unescaping) are
// written as "*"; every other byte, member and separator stays as it was.
[[nodiscard]] std::string loggedTarget(const Request& req);

// The raw query with the secrets of GET /callback masked as loggedTarget does;
// other requests' queries unchanged.
[[nodiscard]] std::string maskedQuery(const Request& req);

// The record's date and time, "YYYY/MM/DD - HH:MM:SS", from the standard
// logger's "YYYY/MM/DD HH:MM:SS" (logTimestamp()); other text is returned as
// it is.
[[nodiscard]] std::string recordTimestamp(std::string_view loggerTimestamp);

// One whole record: the line
//   "[QRV] <time> |<sc> <status> <reset>| <latency> | <client> |<mc> <method> <reset> <target>\n"
// with the status right-aligned in 3 columns, the latency in 13, the client
// address in 15, the method left-aligned in 7 (columns count code points,
// longer texts are not cut), the target quoted; then one line per failure,
// "Error #01: <text>\n", numbered from 1 in at least two digits. Without
// colours the colour and reset codes are empty.
[[nodiscard]] std::string formatRecord(std::string_view timestamp, int status,
                                       std::chrono::nanoseconds latency, const Request& req,
                                       const std::vector<std::string>& failures, bool colors);

// The colour code of a status class and of a method, as a record writes them.
[[nodiscard]] std::string_view statusColor(int status);
[[nodiscard]] std::string_view methodColor(std::string_view method);

// ---------------------------------------------------------------------------
// Reports on standard error

// The report of a lost connection: two line feeds, red, the logger's date and
// time, a blank, the failure's text, a line feed, the request as it came in
// ("GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: *\r\n\r\n": the target with
// the /callback secrets masked, the headers in the order received with the
// values of "Authorization", "Cookie" and "Proxy-Authorization" written as
// "*"), the reset code and a line feed.
[[nodiscard]] std::string formatLostConnectionReport(std::string_view loggerTimestamp,
                                                     const Request& req, std::string_view failure);

// Whether a write failure is a lost connection: a broken pipe or a connection
// reset by peer.
[[nodiscard]] bool isLostConnection(std::string_view failure);

// ---------------------------------------------------------------------------
// The filters

// Whether records get colours: `fd` (standard output) is a terminal and the
// environment variable TERM is not "dumb". Asked once, at start-up.
[[nodiscard]] bool colorsWanted(int fd = 1);

// The request log: for each finished request, first a lost-connection report
// on `errFd` for each write failure that is a lost connection, then the record
// on `outFd` with the answer's own failures followed by the write failures.
// Failed writes are ignored.
[[nodiscard]] RequestObserver makeRequestLog(int outFd, int errFd, bool colors);

// Installs both filters on `router`: the request log writing to `outFd` (and
// its lost-connection reports to `errFd`), with colours as colorsWanted(outFd)
// decides now, and the recovery (recovery.h) reporting to `errFd`.
void installRequestFilters(Router& router, int outFd = 1, int errFd = 2);

}  // namespace quorvo
