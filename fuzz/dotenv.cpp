// Fuzzes parseDotEnv. For every input:
//   - the result is a syntax error of the documented form, or variables whose names follow the
//     name rule, each name once;
//   - the same bytes parse to the same result twice;
//   - no value holds the marker that this process put into its own environment unless the input
//     holds it too: expansion reads only the text's own earlier statements;
//   - no value is longer than 1 MiB unless the input is, and the values add up to at most
//     16 MiB: references cannot make a few bytes into gigabytes;
//   - the variables, written out again as a .env text, parse back to themselves.

#include "platform/dotenv.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"

namespace {

using quorvo::DotEnvVariable;
using quorvo::fuzz::printable;

// Set in this process's environment under names an input is likely to reference; a parser that
// consulted the environment would copy it into a value.
constexpr std::string_view kMarker = "QvEnvMarker7f3e";

bool isLatin1Letter(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

bool isNameByte(unsigned char c) {
    return isLatin1Letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// A byte that counts as a blank somewhere; whether 0x85 and 0xA0 do depends on their neighbours.
bool mayBeBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0xA0;
}

std::string describe(const quorvo::Result<std::vector<DotEnvVariable>>& parsed) {
    if (!parsed) return "error " + printable(parsed.error().text);
    std::string out;
    for (const auto& v : *parsed)
        out += "  " + printable(v.name) + " = " + printable(v.value) + "\n";
    return out;
}

bool sameResult(const quorvo::Result<std::vector<DotEnvVariable>>& a,
                const quorvo::Result<std::vector<DotEnvVariable>>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? *a == *b : a.error().text == b.error().text;
}

// "line N: " and one of the six messages, N within the text's lines.
void checkSyntaxError(std::string_view text, std::string_view input) {
    const std::string context = "error " + printable(text) + " for " + printable(input);
    FUZZ_CHECK(text.starts_with("line "), context);
    size_t i = 5;
    size_t line = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && line < 1000000000) {
        line = line * 10 + static_cast<size_t>(text[i] - '0');
        ++i;
    }
    FUZZ_CHECK(i > 5 && text[5] != '0', context);
    size_t lines = 1;
    for (char c : input) lines += c == '\n' ? 1 : 0;
    FUZZ_CHECK(line <= lines, context);
    const std::string_view what = text.substr(i);
    const bool known =
        what == ": unexpected line end in variable name" || what == ": missing variable name" ||
        what == ": unterminated quoted value" ||
        what == ": value longer than 1 MiB after expansion" ||
        what == ": values longer than 16 MiB in all" ||
        (what.starts_with(": unexpected character ") && what.ends_with(" in variable name"));
    FUZZ_CHECK(known, context);
}

void checkName(const std::string& name, std::string_view input) {
    const std::string context = "name " + printable(name) + " from " + printable(input);
    FUZZ_CHECK(!name.empty(), context);
    FUZZ_CHECK(isNameByte(static_cast<unsigned char>(name.front())), context);
    FUZZ_CHECK(isNameByte(static_cast<unsigned char>(name.back())), context);
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(isNameByte(byte) || mayBeBlank(byte), context);
    }
}

// The variables as a .env text that defines exactly them, or nothing when a value has no
// written form (a value ending in a backslash can be neither quoted nor, with a line end or
// outer blanks, left bare).
bool writeDotEnv(const std::vector<DotEnvVariable>& vars, std::string& out) {
    for (const auto& v : vars) {
        // "export " in front, so that a name that itself begins with "export" and a blank
        // keeps it.
        out += "export " + v.name + "=";
        const std::string& value = v.value;
        bool bare = value.empty() || (value.front() != '\'' && value.front() != '"' &&
                                      value.front() != ' ' && value.back() != ' ');
        for (char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte >= 0x7F || c == '#' || c == '$') bare = false;
        }
        if (bare) {
            out += value + "\n";
            continue;
        }
        if (!value.empty() && value.back() == '\\') return false;
        out += '"';
        for (char c : value) {
            switch (c) {
                case '\\':
                    out += "\\\\";
                    break;
                case '"':
                    out += "\\\"";
                    break;
                case '$':
                    out += "\\$";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default:
                    out += c;
                    break;
            }
        }
        out += "\"\n";
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string marker(kMarker);
    for (const char* name : {"A", "B", "C", "X", "Y", "Z", "_", "AB", "HOME", "USER", "PATH_X",
                             "QUORVO_FUZZ_MARKER"}) {
        ::setenv(name, marker.c_str(), 1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parsed = quorvo::parseDotEnv(input);

    // The same bytes, the same result.
    const auto again = quorvo::parseDotEnv(std::string(input));
    FUZZ_CHECK(sameResult(parsed, again),
               "first:\n" + describe(parsed) + "second:\n" + describe(again));

    if (!parsed) {
        checkSyntaxError(parsed.error().text, input);
        return 0;
    }

    std::set<std::string> names;
    const bool inputHasMarker = input.find(kMarker) != std::string_view::npos;
    size_t valuesInAll = 0;
    for (const auto& v : *parsed) {
        valuesInAll += v.value.size();
        FUZZ_CHECK(v.value.size() <= std::max(quorvo::kMaxExpandedValue, input.size()),
                   printable(v.name) + " grew to " + std::to_string(v.value.size()) +
                       " bytes from " + printable(input));
        checkName(v.name, input);
        FUZZ_CHECK(names.insert(v.name).second, "defined twice: " + printable(v.name));
        FUZZ_CHECK(
            inputHasMarker || v.value.find(kMarker) == std::string::npos,
            "the environment leaked into " + printable(v.name) + " from " + printable(input));
    }

    FUZZ_CHECK(valuesInAll <= quorvo::kMaxValuesInAll,
               "values of " + std::to_string(valuesInAll) + " bytes from " + printable(input));

    // Written out again, the variables read back as themselves.
    std::string written;
    if (writeDotEnv(*parsed, written)) {
        const auto reread = quorvo::parseDotEnv(written);
        FUZZ_CHECK(reread && *reread == *parsed,
                   "from " + printable(input) + ":\n" + describe(parsed) + "written " +
                       printable(written) + " reads\n" + describe(reread));
    }
    return 0;
}
