#include "platform/dotenv.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/text.h"

namespace quorvo {

std::string envValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}
namespace {

// ---------------------------------------------------------------- characters

bool isLatin1Letter(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
    return c >= 0xC0 && c != 0xD7 && c != 0xF7;
}

bool isNameByte(unsigned char c) {
    return isLatin1Letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

bool isReferenceNameByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isSeparator(char c) { return c == '=' || c == ':'; }

// The length of the well-formed UTF-8 character that starts at text[i], or 0.
std::size_t utf8Length(std::string_view text, std::size_t i) {
    const Utf8Char u = decodeUtf8(text, i);
    return u.valid ? u.length : 0;
}

// Whether text[i] is a continuation byte of a well-formed UTF-8 character. A lead byte is never a
// continuation byte, so looking back at most three bytes finds the one character that could hold i.
bool insideUtf8Character(std::string_view text, std::size_t i) {
    for (std::size_t back = 1; back <= 3 && back <= i; ++back) {
        if (utf8Length(text, i - back) > back) return true;
    }
    return false;
}

// "A=voilà" in UTF-8 ends in the byte 0xA0: as part of a character it is no blank, or trimming
// and the comment rule would cut characters in half.
bool isBlankAt(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
        case ' ':
        case '\t':
        case '\v':
        case '\f':
        case '\r':
            return true;
        case 0x85:
        case 0xA0:
            return !insideUtf8Character(text, i);
        default:
            return false;
    }
}

std::string describeByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7F && byte != '"') return std::string("\"") + c + "\"";
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", byte);
    return hex;
}

std::string withoutCrLf(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        text += bytes[i];
    }
    return text;
}

// ---------------------------------------------------------------- values

// Double-quoted text: \n and \r become control characters, and a backslash before anything but
// "$" is dropped (so "\\" is one backslash); "\$" stays for the expansion to see.
std::string unescapeDoubleQuoted(std::string_view inner) {
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (c != '\\' || i + 1 == inner.size() || inner[i + 1] == '$') {
            out += c;
            continue;
        }
        const char next = inner[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

// The variables of the text so far, in the order of their first definition.
class Definitions {
public:
    void define(std::string name, std::string value) {
        if (auto found = index_.find(name); found != index_.end()) {
            variables_[found->second].value = std::move(value);
            return;
        }
        index_.emplace(name, variables_.size());
        variables_.push_back(DotEnvVariable{std::move(name), std::move(value)});
    }

    std::string_view valueOf(std::string_view name) const {
        auto found = index_.find(std::string(name));
        return found == index_.end() ? std::string_view{} : variables_[found->second].value;
    }

    std::vector<DotEnvVariable> take() && { return std::move(variables_); }

private:
    std::vector<DotEnvVariable> variables_;
    std::unordered_map<std::string, std::size_t> index_;
};

// Walks a value's text and hands `piece` each part of its expansion in order: the text as written,
// with $NAME and ${NAME} replaced by what earlier statements defined; "\$" gives a literal "$".
// Walked once to measure the expansion and once to build it, so that nothing is built that the
// bounds would refuse.
template <class Piece>
void forEachExpandedPiece(std::string_view text, const Definitions& defined, Piece&& piece) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '$') {
            piece(std::string_view("$"));  // the name after it is copied as plain text later
            i += 2;
            continue;
        }
        if (c != '$') {
            std::size_t next = i + 1;
            while (next < text.size() && text[next] != '$' && text[next] != '\\') ++next;
            piece(text.substr(i, next - i));
            i = next;
            continue;
        }
        const bool braced = i + 1 < text.size() && text[i + 1] == '{';
        const std::size_t nameStart = i + (braced ? 2 : 1);
        std::size_t nameEnd = nameStart;
        while (nameEnd < text.size() && isReferenceNameByte(text[nameEnd])) ++nameEnd;
        const bool closed = !braced || (nameEnd < text.size() && text[nameEnd] == '}');
        if (nameEnd == nameStart || !closed) {
            piece(std::string_view("$"));  // not a reference: "$" stays as written
            ++i;
            continue;
        }
        piece(defined.valueOf(text.substr(nameStart, nameEnd - nameStart)));
        i = nameEnd + (braced ? 1 : 0);
    }
}

// ---------------------------------------------------------------- statements

class Parser {
public:
    explicit Parser(std::string_view bytes) : text_(withoutCrLf(bytes)) {}

    Result<std::vector<DotEnvVariable>> run() && {
        for (;;) {
            // 1. Skip blanks, empty lines and comments.
            skipToStatement();
            if (atEnd()) break;

            // 2. The optional "export" word and the name, up to the separator.
            skipExport();
            const std::size_t nameStart = pos_;
            for (; !atEnd() && !isSeparator(text_[pos_]); ++pos_) {
                if (text_[pos_] == '\n') {
                    return failAt(pos_, "unexpected line end in variable name");
                }
                if (!isBlank(pos_) && !isNameByte(static_cast<unsigned char>(text_[pos_]))) {
                    return failAt(pos_, "unexpected character " + describeByte(text_[pos_]) +
                                            " in variable name");
                }
            }
            if (atEnd()) break;  // a last statement without separator or line end defines nothing
            std::size_t nameEnd = pos_;
            while (nameEnd > nameStart && isBlank(nameEnd - 1)) --nameEnd;
            if (nameEnd == nameStart) return failAt(pos_, "missing variable name");
            std::string name = text_.substr(nameStart, nameEnd - nameStart);

            // 3. The separator and the blanks after it, then the value.
            ++pos_;
            while (!atEnd() && isBlank(pos_)) ++pos_;
            auto value = readValue();
            if (!value) return value.error();
            defined_.define(std::move(name), std::move(*value));
        }
        return std::move(defined_).take();
    }

private:
    bool atEnd() const { return pos_ == text_.size(); }
    bool isBlank(std::size_t i) const { return isBlankAt(text_, i); }

    Failure failAt(std::size_t where, const std::string& what) const {
        const auto lines =
            std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(where), '\n');
        return Failure{"line " + std::to_string(lines + 1) + ": " + what};
    }

    void skipToStatement() {
        while (!atEnd()) {
            if (text_[pos_] == '\n' || isBlank(pos_)) {
                ++pos_;
            } else if (text_[pos_] == '#') {
                const std::size_t lineEnd = text_.find('\n', pos_);
                pos_ = lineEnd == std::string::npos ? text_.size() : lineEnd;
            } else {
                return;
            }
        }
    }

    // "export" and the blanks after it are dropped when a name follows; "export=1" and
    // "export =1" define the variable "export".
    void skipExport() {
        constexpr std::string_view kExport = "export";
        if (std::string_view(text_).substr(pos_, kExport.size()) != kExport) return;
        std::size_t after = pos_ + kExport.size();
        if (after == text_.size() || !isBlank(after)) return;
        while (after < text_.size() && isBlank(after)) ++after;
        if (after < text_.size() && isSeparator(text_[after])) return;
        pos_ = after;
    }

    Result<std::string> readValue() {
        if (!atEnd() && (text_[pos_] == '\'' || text_[pos_] == '"')) return readQuoted();
        return readUnquoted();
    }

    Result<std::string> readQuoted() {
        const std::size_t open = pos_;
        const char quote = text_[open];
        for (std::size_t i = open + 1; i < text_.size(); ++i) {
            if (text_[i] != quote || text_[i - 1] == '\\') continue;
            const std::string_view inner = std::string_view(text_).substr(open + 1, i - open - 1);
            pos_ = i + 1;
            if (quote == '\'') {
                if (auto counted = count(inner.size(), open); !counted) return counted.error();
                return std::string(inner);
            }
            return expand(unescapeDoubleQuoted(inner), open);
        }
        return failAt(open, "unterminated quoted value");
    }

    Result<std::string> readUnquoted() {
        const std::size_t start = pos_;
        std::size_t end = std::min(text_.find_first_of("\r\n", start), text_.size());
        pos_ = end;
        // The rightmost "#" that follows a blank starts a comment; one at the very start stays.
        for (std::size_t i = end; i > start + 1; --i) {
            if (text_[i - 1] == '#' && isBlank(i - 2)) {
                end = i - 1;
                break;
            }
        }
        std::size_t first = start;
        while (first < end && isBlank(first)) ++first;
        while (end > first && isBlank(end - 1)) --end;
        return expand(std::string_view(text_).substr(first, end - first), start);
    }

    // The expansion of a value's text, measured first: a value that its references would make
    // longer than kMaxExpandedValue (and longer than it is written) fails, and so does one that
    // would take the file's values past kMaxValuesInAll; `where` is the value's first byte.
    Result<std::string> expand(std::string_view text, std::size_t where) {
        std::size_t length = 0;
        forEachExpandedPiece(text, defined_,
                             [&](std::string_view piece) { length += piece.size(); });
        if (length > kMaxExpandedValue && length > text.size()) {
            return failAt(where, "value longer than 1 MiB after expansion");
        }
        if (auto counted = count(length, where); !counted) return counted.error();
        std::string out;
        out.reserve(length);
        forEachExpandedPiece(text, defined_, [&](std::string_view piece) { out.append(piece); });
        return out;
    }

    // Adds a value's length to the file's values so far.
    Result<void> count(std::size_t length, std::size_t where) {
        valuesInAll_ += length;
        if (valuesInAll_ > kMaxValuesInAll) {
            return failAt(where, "values longer than 16 MiB in all");
        }
        return {};
    }

    std::string text_;
    std::size_t pos_ = 0;
    std::size_t valuesInAll_ = 0;  // the lengths of every value read so far, replaced ones too
    Definitions defined_;
};

// ---------------------------------------------------------------- the file

std::optional<std::string> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            if (bytes.size() + static_cast<std::size_t>(got) > kMaxDotEnvFile) {
                ::close(fd);
                return std::nullopt;  // endless, like a device, or far past what values may hold
            }
            bytes.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;  // a directory, or a failing device
        }
    }
    ::close(fd);
    return bytes;
}

// ---------------------------------------------------------------- the environment

// The names the process environment holds (the part of each entry before its "="; an entry
// without one names nothing, as getenv and setenv see it).
std::unordered_set<std::string_view> environmentNames() {
    std::unordered_set<std::string_view> names;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (const std::size_t eq = text.find('='); eq != std::string_view::npos) {
            names.insert(text.substr(0, eq));
        }
    }
    return names;
}

// Entries added to the environment: their bytes ("NAME=value" and a NUL each) and the array that
// `environ` was set to. Never freed: the environment must outlive every reader, the destructors of
// statics too. Setenv and unsetenv work on such an array as on any other.
struct AddedEntries {
    std::string bytes;
    std::vector<char*> array;
};

// Appends the variables to the process environment in one step, as setenv(name, value, 0) for each
// would, for variables whose names it does not hold yet. setenv itself searches the whole
// environment for each name and grows the array by one entry at a time, which takes seconds for
// tens of thousands of variables.
void appendToEnvironment(const std::vector<DotEnvVariable>& variables) {
    static auto* const kept = new std::deque<AddedEntries>();
    const auto present = environmentNames();
    std::string bytes;
    std::vector<std::size_t> starts;
    for (const auto& variable : variables) {
        if (present.contains(variable.name)) continue;
        starts.push_back(bytes.size());
        bytes.append(variable.name).append("=").append(variable.value).push_back('\0');
    }
    if (starts.empty()) return;
    AddedEntries& added = kept->emplace_back();
    added.bytes = std::move(bytes);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        added.array.push_back(*entry);
    }
    for (std::size_t start : starts) added.array.push_back(added.bytes.data() + start);
    added.array.push_back(nullptr);
    environ = added.array.data();
}

}  // namespace

Result<std::vector<DotEnvVariable>> parseDotEnv(std::string_view bytes) {
    return Parser(bytes).run();
}

bool applyDotEnv(const std::string& path) {
    auto bytes = readWholeFile(path);
    if (!bytes) return false;
    auto variables = parseDotEnv(*bytes);
    if (!variables) return false;
    // Checked before anything is set, so that the file applies whole or not at all.
    for (const auto& variable : *variables) {
        if (variable.value.find('\0') != std::string::npos) return false;
    }
    appendToEnvironment(*variables);
    return true;
}

}  // namespace quorvo
