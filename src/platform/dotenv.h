#pragma once
// The optional .env file: its parser, and the start-up step that fills the process environment
// from it without replacing anything already there.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quorvo {

// The value of an environment variable as text; unset reads as the empty text.
[[nodiscard]] std::string envValue(const char* name);

// The bounds of a .env file. References can make a value grow fast (twelve lines of A=$A$A$A$A
// make 64 MiB out of four bytes), so every value is measured before it is built.
inline constexpr std::size_t kMaxExpandedValue = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::size_t kMaxValuesInAll = std::size_t{16} << 20;   // 16 MiB
inline constexpr std::size_t kMaxDotEnvFile = std::size_t{64} << 20;    // 64 MiB

// One variable that a .env file defines.
struct DotEnvVariable {
    std::string name;
    std::string value;

    friend bool operator==(const DotEnvVariable&, const DotEnvVariable&) = default;
};

// Parses the whole text of a .env file and gives the variables it defines, in the order of their
// first definition; when a name is defined again, the later value replaces the earlier one in
// place. A pure function of the bytes: it reads neither files nor the process environment.
//
// The syntax, line by line, where a blank is a space, tab, vertical tab, form feed, carriage return
// or a lone byte 0x85 or 0xA0 (one that is not part of a well-formed UTF-8 character), and a line
// end is a line feed (a carriage-return line-feed pair counts as one):
//   - blanks and empty lines are skipped; a statement starting with "#" is a comment to line end;
//   - a statement is [export <blanks>] NAME ("=" | ":") [blanks] VALUE;
//   - NAME is letters (judged byte by byte as Latin-1), digits, "_" and "."; blanks around it are
//     dropped, blanks inside it are kept; a final statement that reaches the end of the text
//     before any separator or line end defines nothing;
//   - a VALUE in single quotes is taken literally up to the next single quote not preceded by a
//     backslash, across line ends if need be;
//   - a VALUE in double quotes runs likewise to its closing double quote; \n and \r become a line
//     feed and a carriage return, a backslash before any other character except "$" is dropped,
//     and then variables are expanded;
//   - any other VALUE runs to the next line feed or carriage return, loses the rightmost "#" that
//     follows a blank together with everything after it, loses its outer blanks, and then has its
//     variables expanded;
//   - expansion replaces $NAME or ${NAME}, NAME being capital letters, digits and "_", by the value
//     an earlier statement of the same text gave NAME, or by nothing; a backslash before the "$"
//     keeps the reference literally (the backslash is dropped); any other "$" stays;
//   - after a closing quote, reading goes on with the next statement on the same line.
//
// Bounds, checked before a value is built: a value that its references make longer than
// kMaxExpandedValue, and longer than it is written, fails with "line N: value longer than 1 MiB
// after expansion"; values whose lengths, every statement's counted, the replaced ones too, add up
// to more than kMaxValuesInAll fail with "line N: values longer than 16 MiB in all". N is the line
// where that value begins.
//
// Fails, with the 1-based line where the fault lies, as in "line 3: unexpected character "-" in
// variable name", "line 2: unexpected line end in variable name", "line 1: missing variable name"
// (a separator with no name before it), "line 1: unterminated quoted value" (the line of the
// opening quote) or one of the two bounds above. A value may hold any byte, NUL included.
[[nodiscard]] Result<std::vector<DotEnvVariable>> parseDotEnv(std::string_view bytes);

// Reads the file at `path` and parses it whole. Only when reading and parsing both succeed does it
// add to the process environment, as setenv(name, value, 0) would but in one step, each variable
// that is not present there yet, in the file's order; a variable that is present, even with the
// empty value, keeps its value. Gives true
// then. Gives false, applying nothing, when the file is missing or unreadable, does not parse, or
// defines a value holding a NUL byte (the environment cannot hold one, and a value cut short there
// would be a different setting). A file longer than kMaxDotEnvFile counts as unreadable: reading
// stops there, so that an endless file (a device) ends nothing but the read. The caller logs
// "No .env file found" on false.
[[nodiscard]] bool applyDotEnv(const std::string& path);

}  // namespace quorvo
