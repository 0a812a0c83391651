#pragma once
// The two request filters of the HTTP front: the request log, which writes one
// record per finished request to standard output, and the recovery, which
// catches a failure that escapes a handler, reports it on standard error and
// answers 500 so that the service goes on serving.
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
#include "http_types.h"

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

// The report of a caught failure: "\n\n\x1b[31m", the logger's date and time,
// a blank, "[Recovery] <record time> panic recovered:\n<failure>\n<listing>",
// the reset code "\x1b[0m" and a line feed. `listing` holds one line per call.
[[nodiscard]] std::string formatRecoveryReport(std::string_view loggerTimestamp,
                                               std::string_view recordTimestamp,
                                               std::string_view failure, std::string_view listing);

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

// The recovery: runs the handler; a C++ exception that escapes it (any type)
// is reported on `errFd` with the failure's text (what() of a std::exception,
// "unknown failure of type <type>" otherwise) and a listing of the calls
// where it was thrown, innermost first, and answered with status 500, no
// headers and an empty body. A streamed answer is passed on with its stream
// guarded the same way: an exception inside it is reported, the piece being
// made is dropped and the stream ends with Piece::Failed, so the answer stays
// as sent and only its end is cut. Installs no signal handlers.
//
// To list where a failure was thrown, this unit defines the process's
// __cxa_throw: every throw first notes its calls (at most 64, in a fixed
// per-thread buffer, without allocating or locking), then goes on to the C++
// runtime's own __cxa_throw. A failure thrown where no note matches (another
// thread, a rethrown exception_ptr) is listed from where it is caught.
[[nodiscard]] HandlerWrapper makeRecovery(int errFd);

// Installs both filters on `router`: the request log writing to `outFd` (and
// its lost-connection reports to `errFd`), with colours as colorsWanted(outFd)
// decides now, and the recovery reporting to `errFd`.
void installRequestFilters(Router& router, int outFd = 1, int errFd = 2);

namespace detail {

// The call listing of the exception being handled: taken where it was thrown
// when that is known for this thread and this exception, else where it is
// being handled. `thrown` is the caught std::exception, or null for one of
// another type. Call only inside a catch block.
[[nodiscard]] std::string currentFailureListing(const std::exception* thrown);

// Forgets the throw site remembered for this thread.
void forgetThrowSite();

}  // namespace detail

}  // namespace quorvo
