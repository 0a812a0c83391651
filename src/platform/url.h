#pragma once
// Percent-coding, query parsing, lexical path cleaning, and the redirect target as it is resolved
// against the request and written into the "Location" header. Every function here is a pure
// function of its bytes: no locale, no allocation limits, no state.

#include <optional>
#include <string>
#include <string_view>

#include "platform/http_message.h"

namespace quorvo {

// ---------------------------------------------------------------------------
// Percent-coding

// Escapes a query component (also a cookie value): ASCII letters, digits and "-" "_" "." "~" stay
// as they are, a space becomes "+", every other byte becomes "%" and two upper-case hex digits.
[[nodiscard]] std::string queryEscape(std::string_view text);

// The reverse of queryEscape: "+" is a space, "%" and two hex digits (either case) is that byte,
// every other byte stands for itself. Gives nothing when a "%" is not followed by two hex digits.
[[nodiscard]] std::optional<std::string> queryUnescape(std::string_view text);

// Escapes a decoded path for use in a URL: ASCII letters, digits and "-" "_" "." "~" "$" "&" "+"
// "," "/" ":" ";" "=" "@" stay as they are, every other byte becomes "%" and two upper-case hex
// digits.
[[nodiscard]] std::string pathEscape(std::string_view path);

// Percent-decodes a request path: "%" and two hex digits is that byte, "+" stays "+". Gives
// nothing when a "%" is not followed by two hex digits. A decoded "%2F" is a slash like any other.
[[nodiscard]] std::optional<std::string> pathUnescape(std::string_view text);

// ---------------------------------------------------------------------------
// Query strings

// Parses a query string ("a=1&b=2", without the "?") into its pairs, in order. Pieces are cut at
// "&"; empty pieces are skipped; a piece is cut at its first "=" into key and value, a piece
// without "=" being a key with the empty value; key and value are query-unescaped. A malformed
// piece is skipped and the others kept: one whose key or value does not unescape, and one that
// holds a ";" (a separator some other software splits at, so its meaning would be ambiguous).
[[nodiscard]] FormFields parseQuery(std::string_view rawQuery);

// The first value of `name` among `fields` (names compared byte for byte), or the empty text when
// no pair has that name. The view points into `fields`.
[[nodiscard]] std::string_view firstValue(const FormFields& fields, std::string_view name);

// ---------------------------------------------------------------------------
// Paths

// Cleans a slash-separated path lexically, by these rules applied until none applies: repeated
// slashes become one; a "." element is removed; a ".." element is removed together with the
// element before it that is not itself ".."; a ".." right after the root is removed. The result
// has no trailing slash unless it is "/". An empty path (or one that cleans away to nothing)
// becomes "."; a path that began with "/" still does, and a relative one keeps its leading ".."
// elements ("../a" stays "../a"). No file system is consulted.
[[nodiscard]] std::string cleanPath(std::string_view path);

// ---------------------------------------------------------------------------
// Redirect targets

// What parseUrlReference learned of a URL reference that parses.
struct UrlReferenceParts {
    bool hasScheme = false;
    bool hasHost = false;  // a non-empty host text (host and ":port" after any userinfo)
};

// Reads `text` as a URL reference, by these rules in order:
//  1. a byte below 0x20, or 0x7F, anywhere: does not parse;
//  2. a fragment runs from the first "#" to the end; a "%" in it must be followed by two hex
//     digits, else it does not parse; the rest is read without it;
//  3. a scheme is an ASCII letter followed by letters, digits, "+", "-" or "." up to a ":"; a ":"
//     as the very first character does not parse; any other character before the first ":" (or
//     no ":" at all) means there is no scheme, and the whole text is the rest;
//  4. a query runs from the first "?" of the rest; it is not examined further;
//  5. with a scheme, a rest that does not begin with "/" is opaque and parses;
//  6. without a scheme, when the rest does not begin with "/" and its first segment (the text
//     before the first "/") holds a ":", it does not parse;
//  7. a rest that begins with "//" (but not "///" unless there is a scheme) has an authority up to
//     the next "/": userinfo up to its last "@", made of ASCII letters, digits, "-._~", the
//     sub-delimiters "!$&'()*+,;=", ":" and valid %-escapes; then the host: either "[" and "]"
//     around letters, digits, "-._~", sub-delimiters, ":" and valid %-escapes, or a name of those
//     characters except ":" plus any byte of 0x80 or above; either followed by an optional ":" and
//     a port of digits only, which may be empty; anything else does not parse;
//  8. a "%" in the path (what is left) must be followed by two hex digits, else it does not parse.
// Gives nothing when the text does not parse.
[[nodiscard]] std::optional<UrlReferenceParts> parseUrlReference(std::string_view text);

// Resolves a redirect target against the decoded request path `requestPath` (the empty path
// counts as "/"). When the target parses (parseUrlReference) with neither scheme nor host:
// a target that does not begin with "/" is put behind the directory part of the request path
// (everything up to and including its last "/"); the part from the first "?" on is set aside; the
// rest is cleaned (cleanPath), keeping a trailing "/" when it had one; the part set aside is
// appended again. A target with a scheme or a host, or one that does not parse, is given back
// unchanged. Examples, against "/abc12345": "example.com/page" gives "/example.com/page", the empty
// target gives "/", "?q=1" gives "/?q=1", "https://example.com/x" and "%zz" stay as they are.
[[nodiscard]] std::string resolveRedirectTarget(std::string_view target,
                                                std::string_view requestPath);

// The "Location" header's value for a (resolved) target: every byte of 0x80 or above is written
// as "%" and two lower-case hex digits, and so is every byte below 0x20 and 0x7F (so 0x0A is
// "%0a"), which keeps CR, LF and NUL out of the header; every other byte is written as it is.
[[nodiscard]] std::string locationValue(std::string_view target);

// Escapes text for an HTML attribute in double quotes, as the redirect body's href: "&" "<" ">"
// '"' and "'" become "&amp;" "&lt;" "&gt;" "&#34;" and "&#39;"; every other byte stays.
[[nodiscard]] std::string htmlEscapeBasic(std::string_view text);

}  // namespace quorvo
