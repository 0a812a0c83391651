#include "platform/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace quorvo {

namespace json = boost::json;

namespace detail {
namespace {

// ---------------------------------------------------------------------------
// UTF-8

// The length of the valid UTF-8 sequence that begins at text[i], or 0 when the
// byte there begins none. Each such byte is replaced on its own (toValidUtf8,
// the writer's "\ufffd"), not each maximal ill-formed subpart.
std::size_t utf8SequenceAt(std::string_view text, std::size_t i) {
    const Utf8Char u = decodeUtf8(text, i);
    return u.valid ? u.length : 0;
}

// `text` with every byte that begins no valid UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = utf8SequenceAt(text, i);
        if (n == 0) break;
        i += n;
    }
    if (i == text.size()) return text;

    std::string out(text, 0, i);
    out.reserve(text.size() + 16);
    while (i < text.size()) {
        const std::size_t n = utf8SequenceAt(text, i);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Reading: lone surrogate escapes

// The value of the four hexadecimal digits at text[at], or -1.
int hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    int value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const int digit = hexDigitValue(text[k]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Boost.JSON refuses a \u escape of a UTF-16 surrogate that is not half of a
// pair, where lenient readers decode it as U+FFFD. Gives a copy of `body` in
// which every such escape inside a string is rewritten as \ufffd (the same
// length, so nothing else moves), or nothing when there is none. The scan
// follows JSON's string syntax; past the first syntax error its rewrites do not
// matter, since the parser stops there.
std::optional<std::string> replaceLoneSurrogateEscapes(std::string_view body) {
    std::optional<std::string> repaired;
    bool inString = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (!inString) {
            inString = c == '"';
            continue;
        }
        if (c == '"') {
            inString = false;
            continue;
        }
        if (c != '\\') continue;
        if (i + 1 >= body.size()) break;
        if (body[i + 1] != 'u') {  // a one-character escape such as \" or \\: skip it
            ++i;
            continue;
        }
        const int unit = hex4(body, i + 2);
        if (unit < 0) {  // malformed: the parser reports it
            ++i;
            continue;
        }
        bool lone = false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const bool escapeFollows =
                i + 7 < body.size() && body[i + 6] == '\\' && body[i + 7] == 'u';
            const int next = escapeFollows ? hex4(body, i + 8) : -1;
            if (next >= 0xDC00 && next <= 0xDFFF) {  // a proper pair
                i += 11;
                continue;
            }
            lone = true;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            lone = true;
        }
        if (lone) {
            if (!repaired) repaired.emplace(body);
            repaired->replace(i + 2, 4, "fffd");
        }
        i += 5;
    }
    return repaired;
}

// ---------------------------------------------------------------------------
// Reading: the top-level object

enum class JsonKind { Null, Bool, Integer, Unsigned, Double, Text, Object, Array };

// The value of one member of the top-level object. `text` holds the decoded
// string for Text and the number as written for Integer, Unsigned and Double;
// `integer` the value for Integer.
struct TopValue {
    JsonKind kind;
    std::string text;
    std::int64_t integer = 0;
};

// What every visitor shares: the reason it refused the input.
struct VisitorBase {
    std::optional<std::string> failure;

    bool fail(std::string text) {
        failure = std::move(text);
        return false;
    }
};

// Boost.JSON parser events, reduced to what the readers need: the kind of the
// top-level value, and each member of a top-level object that the visitor
// wants. Deeper values are checked for syntax only and never copied. A visitor
// has topLevel(kind), wants(name) and member(name, value), each returning
// false, with the failure recorded, to stop the parse.
template <class Visitor>
class TopLevelHandler {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    explicit TopLevelHandler(Visitor& visitor) : visitor_(visitor) {}

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code& ec) {
        if (depth_ == 0) topObject_ = true;
        const bool ok = value(JsonKind::Object, {}, 0, ec);
        ++depth_;
        return ok;
    }
    bool on_object_end(std::size_t, json::error_code&) {
        --depth_;
        return true;
    }
    bool on_array_begin(json::error_code& ec) {
        const bool ok = value(JsonKind::Array, {}, 0, ec);
        ++depth_;
        return ok;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        --depth_;
        return true;
    }

    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        if (atMembers()) keyParts_.append(part.data(), part.size());
        return true;
    }
    bool on_key(json::string_view part, std::size_t, json::error_code&) {
        if (!atMembers()) return true;
        keyParts_.append(part.data(), part.size());
        key_ = toValidUtf8(std::exchange(keyParts_, {}));
        wanted_ = visitor_.wants(key_);
        return true;
    }

    bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
        if (collecting()) text_.append(part.data(), part.size());
        return true;
    }
    bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
        std::string text;
        if (collecting()) {
            text_.append(part.data(), part.size());
            text = toValidUtf8(std::exchange(text_, {}));
        }
        return value(JsonKind::Text, std::move(text), 0, ec);
    }

    bool on_number_part(json::string_view part, json::error_code&) {
        if (collecting()) text_.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view part, json::error_code& ec) {
        return value(JsonKind::Integer, numberText(part), i, ec);
    }
    bool on_uint64(std::uint64_t, json::string_view part, json::error_code& ec) {
        return value(JsonKind::Unsigned, numberText(part), 0, ec);
    }
    bool on_double(double, json::string_view part, json::error_code& ec) {
        return value(JsonKind::Double, numberText(part), 0, ec);
    }

    bool on_bool(bool, json::error_code& ec) { return value(JsonKind::Bool, {}, 0, ec); }
    bool on_null(json::error_code& ec) { return value(JsonKind::Null, {}, 0, ec); }

    // Comments are not allowed by the options; these are never called.
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    // Inside the top-level object, where its members' names and values arrive.
    [[nodiscard]] bool atMembers() const { return depth_ == 1 && topObject_; }
    [[nodiscard]] bool collecting() const { return atMembers() && wanted_; }

    std::string numberText(json::string_view last) {
        if (!collecting()) return {};
        text_.append(last.data(), last.size());
        return std::exchange(text_, {});
    }

    bool value(JsonKind kind, std::string text, std::int64_t integer, json::error_code& ec) {
        bool ok = true;
        if (depth_ == 0) {
            ok = visitor_.topLevel(kind);
        } else if (collecting()) {
            ok = visitor_.member(key_, TopValue{kind, std::move(text), integer});
        }
        return ok || stop(ec);
    }

    static bool stop(json::error_code& ec) {
        ec = json::make_error_code(json::error::exception);
        return false;
    }

    Visitor& visitor_;
    std::size_t depth_ = 0;  // arrays and objects open around the current event
    bool topObject_ = false;
    bool wanted_ = false;   // the current member of the top-level object is wanted
    std::string key_;       // its name
    std::string keyParts_;  // a name still arriving
    std::string text_;      // a wanted string or number still arriving
};

// Runs the parser over `body` with `visitor`. With `wholeBody`, only white space
// may follow the value; otherwise what follows the first value is not read.
template <class Visitor>
Result<void> parseTopLevel(std::string_view body, Visitor& visitor, bool wholeBody) {
    if (body.size() > kMaxJsonBody) return Failure{"JSON body larger than 10 MiB"};
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return Failure{"empty JSON body"};
    }

    const std::optional<std::string> repaired = replaceLoneSurrogateEscapes(body);
    const std::string_view text = repaired ? std::string_view(*repaired) : body;

    json::parse_options options;
    options.max_depth = kMaxJsonDepth;
    options.allow_invalid_utf8 = true;  // bad bytes become U+FFFD in toValidUtf8
    json::basic_parser<TopLevelHandler<Visitor>> parser(options, visitor);
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (visitor.failure) return Failure{*visitor.failure};
    if (ec) return Failure{"invalid JSON: " + ec.message()};
    if (wholeBody && used != text.size()) return Failure{"invalid JSON: text after the value"};
    return {};
}

// ---------------------------------------------------------------------------
// Reading: the three visitors

class RecordVisitor : public VisitorBase {
public:
    explicit RecordVisitor(std::span<const JsonTextField> fields)
        : fields_(fields), values_(fields.size()) {}

    bool topLevel(JsonKind kind) {
        if (kind == JsonKind::Object || kind == JsonKind::Null) return true;
        return fail("JSON body is not an object");
    }

    bool wants(std::string_view name) {
        field_ = fields_.size();
        for (std::size_t i = 0; i < fields_.size() && field_ == fields_.size(); ++i) {
            if (fields_[i].name == name) field_ = i;
        }
        for (std::size_t i = 0; i < fields_.size() && field_ == fields_.size(); ++i) {
            if (equalsIgnoreCase(fields_[i].name, name)) field_ = i;
        }
        return field_ < fields_.size();
    }

    bool member(std::string_view, TopValue&& value) {
        if (value.kind == JsonKind::Null) return true;
        if (value.kind != JsonKind::Text) {
            return fail("JSON member \"" + std::string(fields_[field_].name) + "\" is not a text");
        }
        values_[field_] = std::move(value.text);
        return true;
    }

    void store() {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (values_[i]) *fields_[i].value = std::move(*values_[i]);
        }
    }

private:
    std::span<const JsonTextField> fields_;
    std::vector<std::optional<std::string>> values_;
    std::size_t field_ = 0;  // the field of the current member
};

class UserIdVisitor : public VisitorBase {
public:
    bool topLevel(JsonKind kind) {
        return kind == JsonKind::Object || fail("user answer is not a JSON object");
    }
    static bool wants(std::string_view name) { return name == "id"; }
    bool member(std::string_view, TopValue&& value) {
        // The parser gives Integer only for numbers without fraction or exponent
        // that fit a signed 64-bit integer.
        id = value.kind == JsonKind::Integer && value.integer >= 1 ? value.integer : 0;
        return true;
    }

    std::int64_t id = 0;  // the last "id", or 0 when it is absent or not a positive integer
};

class TextsVisitor : public VisitorBase {
public:
    bool topLevel(JsonKind kind) {
        return kind == JsonKind::Object || fail("JSON body is not an object");
    }
    static bool wants(std::string_view) { return true; }
    bool member(std::string_view name, TopValue&& value) {
        switch (value.kind) {
            case JsonKind::Text:
            case JsonKind::Integer:
            case JsonKind::Unsigned:
            case JsonKind::Double:
                texts.insert_or_assign(std::string(name), std::move(value.text));
                break;
            default:
                if (auto it = texts.find(name); it != texts.end()) texts.erase(it);
                break;
        }
        return true;
    }

    std::map<std::string, std::string, std::less<>> texts;
};

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------
// Writing

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t copied = 0;  // text before this is already in out
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        char control[] = "\\u0000";
        std::string_view escape;
        if (c < 0x80) {
            switch (c) {
                case '"':
                    escape = "\\\"";
                    break;
                case '\\':
                    escape = "\\\\";
                    break;
                case '\n':
                    escape = "\\n";
                    break;
                case '\r':
                    escape = "\\r";
                    break;
                case '\t':
                    escape = "\\t";
                    break;
                case '\b':
                    escape = "\\b";
                    break;
                case '\f':
                    escape = "\\f";
                    break;
                case '<':
                    escape = "\\u003c";
                    break;
                case '>':
                    escape = "\\u003e";
                    break;
                case '&':
                    escape = "\\u0026";
                    break;
                default:
                    if (c < 0x20) {
                        control[4] = kHex[c >> 4];
                        control[5] = kHex[c & 0xF];
                        escape = std::string_view(control, 6);
                    }
                    break;
            }
        } else {
            length = detail::utf8SequenceAt(text, i);
            if (length == 0) {
                escape = "\\ufffd";
                length = 1;
            } else if (length == 3 && c == 0xE2 &&
                       static_cast<unsigned char>(text[i + 1]) == 0x80) {
                const auto last = static_cast<unsigned char>(text[i + 2]);
                if (last == 0xA8) escape = "\\u2028";
                if (last == 0xA9) escape = "\\u2029";
            }
        }
        if (!escape.empty()) {
            out.append(text.substr(copied, i - copied));
            out.append(escape);
            copied = i + length;
        }
        i += length;
    }
    out.append(text.substr(copied));
    out.push_back('"');
}

std::string writeJsonObject(const JsonMembers& members) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : members) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, name);
        out.push_back(':');
        if (const auto* text = std::get_if<std::string>(&value)) {
            appendJsonString(out, *text);
        } else {
            out.append(std::get<bool>(value) ? "true" : "false");
        }
    }
    out.push_back('}');
    return out;
}

// ---------------------------------------------------------------------------
// Reading

Result<void> readJsonRecord(std::string_view body, std::span<const JsonTextField> fields) {
    detail::RecordVisitor visitor(fields);
    if (auto parsed = detail::parseTopLevel(body, visitor, false); !parsed) return parsed;
    visitor.store();
    return {};
}

Result<std::int64_t> readUserId(std::string_view body) {
    detail::UserIdVisitor visitor;
    if (auto parsed = detail::parseTopLevel(body, visitor, true); !parsed) return parsed.error();
    if (visitor.id < 1) return Failure{"user answer has no positive integer \"id\""};
    return visitor.id;
}

Result<std::map<std::string, std::string, std::less<>>> readJsonObjectTexts(std::string_view body) {
    detail::TextsVisitor visitor;
    if (auto parsed = detail::parseTopLevel(body, visitor, true); !parsed) return parsed.error();
    return std::move(visitor.texts);
}

}  // namespace quorvo
