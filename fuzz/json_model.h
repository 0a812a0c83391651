/*
 * Checks a JSON text by recursive descent and builds a tree of owned strings, which can outlive
 * the text. A read starts in readFirst or readWhole. readValue then picks a reader by the next
 * byte, and readObject and readArray call it again one level deeper. The readers share a position
 * and a status: the first real failure stays in the status and makes the callers unwind. The tree
 * is complete when the status is Ok or Unsure; after a failure it may be partly filled. The UTF-8
 * helpers at the top serve the string reader.
 */
#pragma once
// A small, strict JSON reader written from the grammar alone, as the reference the JSON fuzz
// targets compare Quorvo's readers and writer with. It reads one value into a tree that keeps
// members in order, duplicates included, and decodes strings the way the service does: every
// byte that is not part of valid UTF-8, and every lone UTF-16 surrogate escape, becomes U+FFFD
// (or, in strict mode, makes the text invalid).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvo::fuzz {

// Declared ahead because the two types contain each other: JsonValue holds a vector of members,
// which may name an incomplete type, while JsonMember holds a JsonValue by value and so has to be
// defined second.
struct JsonMember;

// kind tells which of the other fields count. Null leaves them all empty, and an empty array or
// object differs from it in kind alone.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    // A number stays as its source text, so 1.0 and 1e0 remain different and no precision is lost
    // before a comparison.
    std::string text;  // a string's decoded bytes, a number as written, "true" or "false"
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;  // in order, duplicates kept
};

struct JsonMember {
    std::string name;
    JsonValue value;
};

// The length of the valid UTF-8 sequence at text[i], or 0 when none begins there.
inline size_t utf8SequenceLength(std::string_view text, size_t i) {
    // Past the end this gives 0x100, a value outside every range tested below, so a sequence cut
    // short by the end of the text counts as invalid without separate length checks.
    auto byte = [&](size_t k) -> unsigned {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100U;
    };
    auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    const unsigned b0 = byte(0);
    if (b0 < 0x80) return 1;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII;
    // a stray continuation byte, 0x80 to 0xBF, also falls through to 0.
    if (in(b0, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
    if (in(b0, 0xE0, 0xEF)) {
        // The second byte carries the special limits: after 0xE0 it starts at 0xA0 to exclude
        // overlong forms, and after 0xED it ends at 0x9F to exclude the surrogates U+D800 to
        // U+DFFF.
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
        return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in(b0, 0xF0, 0xF4)) {
        // After 0xF0 a second byte below 0x90 would be an overlong form, and after 0xF4 one above
        // 0x8F would pass U+10FFFF, the last code point.
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// `text` with each byte that begins no valid UTF-8 sequence replaced by U+FFFD.
inline std::string replaceInvalidUtf8(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8SequenceLength(text, i);
        if (n == 0) {
            // One replacement is written per byte, not per broken sequence: E2 82 at the end of
            // the text gives two U+FFFD, since 82 is then tried by itself and begins nothing.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

inline bool isValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8SequenceLength(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Appends the UTF-8 form of cp, without checking it: the caller keeps it at or below 0x10FFFF and
// outside the surrogates. For example, 0xFFFD takes the three-byte branch and becomes EF BF BD,
// the same bytes replaceInvalidUtf8 writes.
inline void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Holds the state of one read. The text is a view, so its bytes must stay alive while the model
// reads, and since no method sets the status back to Ok, each text needs a fresh model.
class JsonModel {
public:
    enum class Status { Ok, Invalid, TooDeep, Unsure };

    // `lenient`: invalid UTF-8 and lone surrogate escapes become U+FFFD; otherwise they make the
    // text invalid. Unsure is for an exponent so large that a reader may refuse it for its size.
    JsonModel(std::string_view text, size_t maxDepth, bool lenient)
        : text_(text), maxDepth_(maxDepth), lenient_(lenient) {}

    // Reads the first value after any white space; `end` is where it ends.
    Status readFirst(JsonValue& out, size_t& end) {
        // What follows the value is not looked at: "null x" gives Ok with end at 4, and "01" gives
        // the number 0 with end at 1.
        pos_ = 0;
        skipSpace();
        readValue(out, 0);
        end = pos_;
        return status_;
    }

    // Reads a whole text: one value, white space around it, nothing else.
    Status readWhole(JsonValue& out) {
        size_t end = 0;
        // An Unsure result returns here too, before the rest of the text is examined, so Unsure
        // says nothing about trailing bytes.
        if (readFirst(out, end) != Status::Ok) return status_;
        skipSpace();
        if (pos_ != text_.size()) fail(Status::Invalid);
        return status_;
    }

private:
    // Unsure is no failure: reading goes on after a huge exponent, so that a later syntax error
    // can still turn the result into Invalid.
    bool failed() const { return status_ != Status::Ok && status_ != Status::Unsure; }
    void fail(Status s) {
        // The first failure wins. The Invalid that a caller may report while unwinding cannot hide
        // an earlier TooDeep.
        if (!failed()) status_ = s;
    }
    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skipSpace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++pos_;
        }
    }

    bool literal(std::string_view word) {
        // substr stops at the end of the text, so a cut word such as "tru" compares unequal
        // instead of being read past the end.
        if (text_.substr(pos_, word.size()) != word) {
            fail(Status::Invalid);
            return false;
        }
        pos_ += word.size();
        return true;
    }

    // depth is the number of arrays and objects around this value. The kind is set before the
    // content is checked, so it means nothing once the read has failed.
    void readValue(JsonValue& out, size_t depth) {
        if (failed()) return;
        if (atEnd()) return fail(Status::Invalid);
        switch (peek()) {
            case '{':
                return readObject(out, depth);
            case '[':
                return readArray(out, depth);
            case '"':
                out.kind = JsonValue::Kind::String;
                return readString(out.text);
            case 't':
                out.kind = JsonValue::Kind::Bool;
                out.text = "true";
                literal("true");
                return;
            case 'f':
                out.kind = JsonValue::Kind::Bool;
                out.text = "false";
                literal("false");
                return;
            case 'n':
                out.kind = JsonValue::Kind::Null;
                literal("null");
                return;
            default:
                // Every other byte lands here, including ones that begin no JSON value; readNumber
                // refuses those because it finds no digit.
                out.kind = JsonValue::Kind::Number;
                return readNumber(out.text);
        }
    }

    void readObject(JsonValue& out, size_t depth) {
        // Tested before the brace is consumed or anything recurses, which also bounds this
        // reader's own stack. With a limit of 1, "[]" passes at depth 0 and "[[]]" is TooDeep at
        // depth 1.
        if (depth == maxDepth_) return fail(Status::TooDeep);
        out.kind = JsonValue::Kind::Object;
        ++pos_;
        skipSpace();
        if (!atEnd() && peek() == '}') {
            ++pos_;
            return;
        }
        while (!failed()) {
            skipSpace();
            // Each pass must begin with a name, so the comma in {"a":1,} leads to Invalid here:
            // the closing brace is accepted right after the opening one or after a member.
            if (atEnd() || peek() != '"') return fail(Status::Invalid);
            std::string key;
            // A failure in the name needs no test of its own: the status sticks, and readValue
            // returns at once when it sees it.
            readString(key);
            skipSpace();
            if (atEnd() || peek() != ':') return fail(Status::Invalid);
            ++pos_;
            skipSpace();
            JsonValue value;
            readValue(value, depth + 1);
            if (failed()) return;
            out.members.push_back(JsonMember{std::move(key), std::move(value)});
            skipSpace();
            if (atEnd()) return fail(Status::Invalid);
            if (peek() == '}') {
                ++pos_;
                return;
            }
            if (peek() != ',') return fail(Status::Invalid);
            ++pos_;
        }
    }

    void readArray(JsonValue& out, size_t depth) {
        if (depth == maxDepth_) return fail(Status::TooDeep);
        out.kind = JsonValue::Kind::Array;
        ++pos_;
        skipSpace();
        if (!atEnd() && peek() == ']') {
            ++pos_;
            return;
        }
        while (!failed()) {
            skipSpace();
            JsonValue value;
            // For a trailing comma, as in [1,], this call meets the bracket, goes on to readNumber
            // and fails there.
            readValue(value, depth + 1);
            if (failed()) return;
            out.items.push_back(std::move(value));
            skipSpace();
            if (atEnd()) return fail(Status::Invalid);
            if (peek() == ']') {
                ++pos_;
                return;
            }
            if (peek() != ',') return fail(Status::Invalid);
            ++pos_;
        }
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // The code unit of "\uXXXX" at pos_, or -1.
    int unitAt(size_t at) const {
        // The length test comes first so that the six bytes can be indexed; readString relies on
        // this when it probes past an escape for a second one.
        if (at + 6 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') return -1;
        int unit = 0;
        for (size_t k = at + 2; k < at + 6; ++k) {
            const int d = hexDigit(text_[k]);
            if (d < 0) return -1;
            unit = unit * 16 + d;
        }
        return unit;
    }

    void readString(std::string& out) {
        ++pos_;  // the opening quote
        // Collects the bytes with escapes decoded but UTF-8 not yet checked. Escapes append whole
        // sequences, so they can never complete a broken sequence begun by raw bytes.
        std::string raw;
        while (true) {
            if (atEnd()) return fail(Status::Invalid);
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                break;
            }
            if (c < 0x20) return fail(Status::Invalid);
            if (c != '\\') {
                raw += static_cast<char>(c);
                ++pos_;
                continue;
            }
            if (pos_ + 1 >= text_.size()) return fail(Status::Invalid);
            const char e = text_[pos_ + 1];
            switch (e) {
                case '"':
                    raw += '"';
                    break;
                case '\\':
                    raw += '\\';
                    break;
                case '/':
                    raw += '/';
                    break;
                case 'b':
                    raw += '\b';
                    break;
                case 'f':
                    raw += '\f';
                    break;
                case 'n':
                    raw += '\n';
                    break;
                case 'r':
                    raw += '\r';
                    break;
                case 't':
                    raw += '\t';
                    break;
                case 'u': {
                    const int unit = unitAt(pos_);
                    if (unit < 0) return fail(Status::Invalid);
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        const int low = unitAt(pos_ + 6);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            appendUtf8(raw, 0x10000 +
                                                ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                                                (static_cast<uint32_t>(low) - 0xDC00));
                            pos_ += 12;
                            continue;
                        }
                    }
                    // Reached by a low surrogate alone or a high one without its partner. Just
                    // this escape is consumed, so whatever follows is read afresh by the next
                    // pass.
                    if (unit >= 0xD800 && unit <= 0xDFFF) {
                        if (!lenient_) return fail(Status::Invalid);
                        appendUtf8(raw, 0xFFFD);
                    } else {
                        appendUtf8(raw, static_cast<uint32_t>(unit));
                    }
                    pos_ += 6;
                    continue;
                }
                default:
                    return fail(Status::Invalid);
            }
            pos_ += 2;
        }
        // out is written here and nowhere earlier, so a string that fails leaves it as it was.
        if (lenient_) {
            out = replaceInvalidUtf8(raw);
        } else if (isValidUtf8(raw)) {
            out = std::move(raw);
        } else {
            fail(Status::Invalid);
        }
    }

    bool digits() {
        const size_t start = pos_;
        while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
        return pos_ > start;
    }

    void readNumber(std::string& out) {
        const size_t start = pos_;
        if (!atEnd() && peek() == '-') ++pos_;
        if (atEnd()) return fail(Status::Invalid);
        // A leading zero ends the integer part. The 1 of "01" is left for the caller, which
        // refuses it inside an array or object and in readWhole.
        if (peek() == '0') {
            ++pos_;
        } else if (!digits()) {
            return fail(Status::Invalid);
        }
        if (!atEnd() && peek() == '.') {
            ++pos_;
            if (!digits()) return fail(Status::Invalid);
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
            const size_t expStart = pos_;
            if (!digits()) return fail(Status::Invalid);
            // Readers keep the exponent in a 32-bit integer together with the digits' count.
            uint64_t exponent = 0;
            // Stopping at 2^40 keeps the sum far from overflowing 64 bits however many digits
            // follow. The sign is ignored, so 1e-9999999999 is Unsure as well.
            for (size_t i = expStart; i < pos_ && exponent < (1ULL << 40); ++i) {
                exponent = exponent * 10 + static_cast<uint64_t>(text_[i] - '0');
            }
            if (exponent > 2147483647ULL - 1000000ULL) status_ = Status::Unsure;
        }
        out.assign(text_.substr(start, pos_ - start));
    }

    std::string_view text_;
    size_t maxDepth_;
    bool lenient_;
    size_t pos_ = 0;
    Status status_ = Status::Ok;
};

}  // namespace quorvo::fuzz
