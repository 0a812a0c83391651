#pragma once
// JSON for the service: the writer of JSON object answers (sorted members,
// HTML-safe escapes), and the readers of JSON bodies: request bodies into
// records of text fields, GitHub's user answer, and the OAuth token answer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.h"

namespace quorvo {

// ---------------------------------------------------------------------------
// Writing

// Members of a JSON object answer: texts or booleans. The map keeps the names
// in byte order, which is the order in which they are written.
using JsonMembers = std::map<std::string, std::variant<std::string, bool>, std::less<>>;

// One JSON object with the members in byte order of their names, no white
// space and no line end. Booleans are written as true and false, texts (names
// too) as appendJsonString writes them.
[[nodiscard]] std::string writeJsonObject(const JsonMembers& members);

// Appends `text` to `out` as a JSON string, quotes included:
// - the quote and the backslash get a backslash before them;
// - line feed, carriage return, tab, backspace and form feed are written as
//   \n \r \t \b \f;
// - every other byte below 0x20, and "<", ">" and "&", are written as \u and
//   four lower-case hexadecimal digits ("<" as \u003c), so that the answer is
//   safe to embed in an HTML page; so are U+2028 and U+2029, which end a line
//   in JavaScript source;
// - every byte that does not belong to a valid UTF-8 sequence (a stray
//   continuation byte, a lead byte whose sequence is cut short, an overlong
//   form, a UTF-16 surrogate encoded in UTF-8, anything above U+10FFFF) is
//   written as \ufffd, one for each such byte;
// - everything else, valid multi-byte characters and DEL (0x7F) included,
//   passes unchanged.
void appendJsonString(std::string& out, std::string_view text);

// ---------------------------------------------------------------------------
// Reading

// Bodies larger than this are refused by every reader below.
inline constexpr std::size_t kMaxJsonBody = 10 * 1024 * 1024;  // 10 MiB
// The deepest nesting of arrays and objects the readers accept; the top-level
// object counts as one level. Deeper input fails (it never exhausts the stack).
inline constexpr std::size_t kMaxJsonDepth = 512;

// A text member of a record: its JSON name and where its value goes.
struct JsonTextField {
    std::string_view name;
    std::string* value;
};

// Reads the body's first JSON value into text fields, whatever the body's
// content type:
// - only the first complete value is read; what follows it is not looked at,
//   so `{"id":"a"} xyz` reads as {"id":"a"};
// - an object fills the fields by member name; a name matches a field when the
//   two are equal with ASCII letters compared without regard to case ("ID" and
//   "Id" fill "id"); members without a field are ignored, whatever they hold;
//   when several members match one field, the last of them counts, whatever
//   its letter case; a member whose value is null changes nothing;
// - the single value null is accepted and fills nothing;
// - decoded texts keep every character as sent: \u0000 gives a NUL byte, and
//   each byte of invalid UTF-8, as each lone UTF-16 surrogate escape, becomes
//   U+FFFD, so that such texts are accepted rather than refused.
// Fails for: an empty body or one of white space alone; text that is not JSON
// or that ends inside the value; a top-level array, string, number or
// boolean; a member with a field whose value is a number, boolean, object or
// array; a body larger than kMaxJsonBody; nesting deeper than kMaxJsonDepth.
// The fields are written only when the read succeeds; a failed read leaves
// them all as they were.
[[nodiscard]] Result<void> readJsonRecord(std::string_view body,
                                          std::span<const JsonTextField> fields);

// Reads GitHub's user answer: the body must be exactly one JSON object (white
// space around it allowed, nothing else after it) whose member "id" (that
// exact name; when it occurs more than once, the last occurrence counts) is a
// number written as an integer, without fraction or exponent, from 1 to
// 9223372036854775807. Gives that id. Fails for anything else: an id of 0, a
// negative one, 12.5, 1e3, "123", null, an object or array, an id too large,
// an absent id, a body that is not one object, or one of the general limits of
// readJsonRecord (size, depth). Other members are ignored.
[[nodiscard]] Result<std::int64_t> readUserId(std::string_view body);

// Reads the OAuth token answer: the body must be exactly one JSON object
// (white space around it allowed). Gives its members by their exact names:
// strings as their decoded texts (invalid UTF-8 as U+FFFD, as above), numbers
// as their JSON text as written (expires_in 3600 gives "3600", 1.5e3 gives
// "1.5e3"). Members holding a boolean, null, an object or an array are left
// out. When a name occurs more than once, the last occurrence counts (a last
// one that is left out removes the name). Fails when the body is not one JSON
// object, or for the general limits of readJsonRecord (size, depth).
[[nodiscard]] Result<std::map<std::string, std::string, std::less<>>> readJsonObjectTexts(
    std::string_view body);

}  // namespace quorvo
