#pragma once
// The identity cookie: the key that authenticates it, the cookie writer that
// every cookie of the service goes through, and the reading of the signed-in
// user from a request.
//
// The cookie user_id holds a GitHub user id and its code: the id's decimal
// digits, a full stop, and cookieMAC of those digits (so "42." and 64 hex
// digits for the id 42).

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http_message.h"
#include "platform/result.h"

namespace quorvo {

// The cookie key: the bytes of COOKIE_SECRET when it is set and not empty,
// exactly as given; otherwise 32 bytes from the secure random source, so that
// every start without it signs everybody out. Fails when the random source
// cannot deliver. The key is never logged, shown or stored.
[[nodiscard]] Result<std::string> initCookieKey();

// The code that authenticates an id: the 64 lower-case hex digits of
// HMAC-SHA256 under `key` over the bytes of `id` (its ASCII digits, nothing
// else).
[[nodiscard]] std::string cookieMAC(std::string_view key, std::string_view id);

// The cookie writer. Adds one header "Set-Cookie" to `answer`, next to any
// Set-Cookie headers it already holds:
//     name=VALUE; Path=/; Max-Age=N; HttpOnly
// where VALUE is `value` escaped as a query component (letters, digits and
// "-_.~" as they are, a space as "+", every other byte as "%XX") and N is
// `maxAge` in decimal. No Domain, Expires, Secure or SameSite attribute is
// written. `name` is written as given; callers pass fixed cookie names.
void writeCookie(Answer& answer, std::string_view name, std::string_view value, int maxAge);

// Signs the user `id` in: writes user_id with the value "<id>.<cookieMAC>"
// (the id in decimal, no sign or leading zeros) and Max-Age=3600. The id is a
// positive GitHub user id; for an id of 0 or below, which no cookie may carry,
// the clearing form is written instead.
void setUserCookie(Answer& answer, std::string_view key, int64_t id);

// Signs the user out: writes user_id with the empty value and Max-Age=0.
void clearUserCookie(Answer& answer);

// The value of the cookie `name` in the request, as read for any of the
// service's cookies:
//  1. every "Cookie" header (its name in any letter case) is walked in order
//     and cut at ";"; each piece is trimmed of spaces and tabs and cut at its
//     first "=" into name and value (a piece without "=" has the empty value);
//     the first piece named exactly `name` whose value, without one pair of
//     enclosing double quotes, holds only bytes 0x20 to 0x7E other than '"',
//     ';' and '\' is taken; pieces with other bytes are passed over;
//  2. that value is query-unescaped ("+" a space, "%XX" that byte).
// Gives the empty text when no piece is taken, and when the value taken holds
// a "%" not followed by two hex digits (no later piece is tried then).
[[nodiscard]] std::string readCookie(const Request& req, std::string_view name);

// The signed-in user: the id text of an authentic user_id cookie, or the
// empty text for anybody else. The value read by readCookie is split at its
// last full stop into id and code; the id must be 1 to 19 decimal digits, the
// first not 0, at most 9223372036854775807; the code must be exactly 64
// characters of 0-9 and a-f; and it must equal cookieMAC of the id under
// `key`, compared in constant time. Writes nothing and never fails: every
// fault simply gives the empty text.
[[nodiscard]] std::string currentUser(const Request& req, std::string_view key);

}  // namespace quorvo
