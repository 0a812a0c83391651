// Fuzzes the form decoders. The input is a byte of options, a byte giving the boundary's length
// (modulo 72, so that the empty and the over-long boundary come up), the boundary, and the body.
//   - decodeUrlEncoded of the body equals a model of the pair rules, and firstValue gives the
//     first value of every name; urlEncodedField, reading one name from the raw body, gives the
//     same value for every name there and nothing for a name that is not;
//   - the multipart reader gives the same result (fields, or the failure's text) for the whole
//     body, for the body in chunks split where the input's hash says, and byte by byte; between
//     chunks it holds no more than the current unfinished line or a few bytes more than the
//     boundary; no field's content holds a delimiter;
//   - the boundary, written as a quoted Content-Type parameter, reads back as itself;
//   - the limits (body size, field count, header block, boundary length, text bytes) hold
//     exactly at their edges, checked once at start-up.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/form.h"
#include "platform/url.h"

namespace {

using quorvo::FormFields;
using quorvo::fuzz::printable;

std::string describe(const FormFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields)
        out += "  " + printable(name) + " = " + printable(value) + "\n";
    return out;
}

std::string describe(const quorvo::Result<FormFields>& result) {
    return result ? describe(*result) : "failure " + printable(result.error().text) + "\n";
}

bool same(const quorvo::Result<FormFields>& a, const quorvo::Result<FormFields>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? *a == *b : a.error().text == b.error().text;
}

// ---------------------------------------------------------------------------
// Url-encoded model

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unescapeQuery(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] != '%') {
            out += text[i];
        } else if (i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
                   hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

FormFields modelUrlEncoded(std::string_view body) {
    FormFields fields;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view piece = body.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
        const size_t eq = piece.find('=');
        std::string key;
        std::string value;
        if (!unescapeQuery(piece.substr(0, eq), key)) continue;
        if (eq != std::string_view::npos && !unescapeQuery(piece.substr(eq + 1), value)) continue;
        fields.emplace_back(std::move(key), std::move(value));
    }
    return fields;
}

void checkUrlEncoded(std::string_view body) {
    const FormFields fields = quorvo::decodeUrlEncoded(body);
    const FormFields model = modelUrlEncoded(body);
    FUZZ_CHECK(fields == model, "body " + printable(body) + "\ndecoded:\n" + describe(fields) +
                                    "model:\n" + describe(model));
    for (size_t i = 0; i < fields.size(); ++i) {
        size_t first = 0;
        while (fields[first].first != fields[i].first) ++first;
        FUZZ_CHECK(quorvo::firstValue(fields, fields[i].first) == fields[first].second,
                   "firstValue of " + printable(fields[i].first) + " in\n" + describe(fields));
        const auto lazy = quorvo::urlEncodedField(body, fields[i].first);
        FUZZ_CHECK(lazy && *lazy == fields[first].second,
                   "urlEncodedField of " + printable(fields[i].first) + " in " + printable(body) +
                       " gave " + (lazy ? printable(*lazy) : std::string("nothing")) +
                       "; decoded:\n" + describe(fields));
    }
    // A name that no pair has gives the empty text.
    std::string absent = "\x01";
    while (std::any_of(fields.begin(), fields.end(),
                       [&](const auto& field) { return field.first == absent; })) {
        absent += '\x01';
    }
    FUZZ_CHECK(quorvo::firstValue(fields, absent).empty(), describe(fields));
    FUZZ_CHECK(!quorvo::urlEncodedField(body, absent),
               "urlEncodedField of an absent name in " + printable(body));
    // Names the body spells raw, escaped or not: every piece's key as written.
    for (size_t start = 0; start <= body.size();) {
        size_t end = std::min(body.find('&', start), body.size());
        const std::string_view key =
            body.substr(start, end - start).substr(0, body.substr(start, end - start).find('='));
        start = end + 1;
        const std::string name(key);
        const auto lazy = quorvo::urlEncodedField(body, name);
        const bool present = std::any_of(fields.begin(), fields.end(),
                                         [&](const auto& field) { return field.first == name; });
        FUZZ_CHECK(
            lazy.has_value() == present && (!lazy || *lazy == quorvo::firstValue(fields, name)),
            "urlEncodedField of " + printable(name) + " in " + printable(body));
    }
}

// ---------------------------------------------------------------------------
// Multipart

uint64_t fnv1a(std::string_view bytes) {
    uint64_t h = 1469598103934665603ULL;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

// Bytes after the last line feed of `fed`, or all of them when there is none.
size_t unfinishedLine(std::string_view fed) {
    const size_t lf = fed.rfind('\n');
    return lf == std::string_view::npos ? fed.size() : fed.size() - lf - 1;
}

quorvo::Result<FormFields> readInChunks(std::string_view body, const std::string& boundary,
                                        uint64_t seed) {
    quorvo::MultipartReader reader(boundary);
    uint64_t state = seed | 1;
    size_t at = 0;
    while (at < body.size()) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Mostly short chunks, now and then a long one.
        const size_t limit = (state >> 60) == 0 ? body.size() : (state >> 56 & 15) + 1;
        const size_t take = std::min(body.size() - at, static_cast<size_t>(state % limit) + 1);
        reader.feed(body.substr(at, take));
        at += take;
        const size_t bound = std::max(boundary.size() + 6, unfinishedLine(body.substr(0, at)));
        FUZZ_CHECK(reader.bufferedBytes() <= bound,
                   "holds " + std::to_string(reader.bufferedBytes()) + " bytes after " +
                       std::to_string(at) + " of " + printable(body) + ", boundary " +
                       printable(boundary));
    }
    return reader.finish();
}

quorvo::Result<FormFields> readByteByByte(std::string_view body, const std::string& boundary) {
    quorvo::MultipartReader reader(boundary);
    for (char c : body) reader.feed(std::string_view(&c, 1));
    return reader.finish();
}

// A content holds no delimiter: the boundary after a line feed and "--" is always followed by
// something that makes it content (a byte other than space, tab, CR or LF, and not "--"), and
// never ends the content, which the delimiter's own line end follows in the body.
void checkNoDelimiterInside(const std::string& value, const std::string& boundary) {
    const std::string delimiter = "\n--" + boundary;
    for (size_t i = value.find(delimiter); i != std::string::npos;
         i = value.find(delimiter, i + 1)) {
        const size_t after = i + delimiter.size();
        const std::string context = "content " + printable(value) + " holds a delimiter of " +
                                    printable(boundary) + " at " + std::to_string(i);
        FUZZ_CHECK(after < value.size(), context);
        const char c = value[after];
        FUZZ_CHECK(c != ' ' && c != '\t' && c != '\r' && c != '\n', context);
        // "-" at the very end is fine: the delimiter's line end follows it in the body.
        if (c == '-' && after + 1 < value.size()) FUZZ_CHECK(value[after + 1] != '-', context);
    }
}

void checkMultipart(std::string_view body, const std::string& boundary, uint64_t seed) {
    const auto whole = quorvo::decodeMultipart(body, boundary);
    const auto chunked = readInChunks(body, boundary, seed);
    const std::string context =
        "boundary " + printable(boundary) + " body " + printable(body) + "\n";
    FUZZ_CHECK(same(whole, chunked),
               context + "whole:\n" + describe(whole) + "in chunks:\n" + describe(chunked));
    const auto bytes = readByteByByte(body, boundary);
    FUZZ_CHECK(same(whole, bytes),
               context + "whole:\n" + describe(whole) + "byte by byte:\n" + describe(bytes));
    if (whole) {
        FUZZ_CHECK(!boundary.empty() && boundary.size() <= quorvo::kMaxBoundaryLength, context);
        for (const auto& field : *whole) checkNoDelimiterInside(field.second, boundary);
    }

    // The boundary as a quoted parameter reads back as itself.
    std::string contentType = "Multipart/Form-Data ; BOUNDARY=\"";
    for (char c : boundary) {
        if (c == '"' || c == '\\') contentType += '\\';
        contentType += c;
    }
    contentType += "\"";
    FUZZ_CHECK(quorvo::mediaType(contentType) == "multipart/form-data", printable(contentType));
    const auto read = quorvo::mediaTypeParameter(contentType, "boundary");
    FUZZ_CHECK(read && *read == boundary, printable(contentType) + " gives " +
                                              (read ? printable(*read) : std::string("nothing")));
}

// ---------------------------------------------------------------------------
// The limits at their edges

std::string textPart(std::string_view boundary, std::string_view name, std::string_view content) {
    return "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" +
           std::string(name) + "\"\r\n\r\n" + std::string(content) + "\r\n";
}

void checkLimits() {
    // Url-encoded bodies: the largest is decoded, one byte more gives nothing.
    std::string body(quorvo::kMaxUrlEncodedBody, 'a');
    body[0] = 'k';
    body[1] = '=';
    FUZZ_CHECK(quorvo::decodeUrlEncoded(body).size() == 1, "10 MiB url-encoded body");
    body += 'a';
    FUZZ_CHECK(quorvo::decodeUrlEncoded(body).empty(), "url-encoded body over 10 MiB");

    // Boundaries: 70 characters are accepted, 71 are not.
    const std::string b70(quorvo::kMaxBoundaryLength, 'b');
    auto ok = quorvo::decodeMultipart(textPart(b70, "a", "1") + "--" + b70 + "--", b70);
    FUZZ_CHECK(ok && ok->size() == 1, describe(ok));
    const std::string b71 = b70 + "b";
    auto refused = quorvo::decodeMultipart(textPart(b71, "a", "1") + "--" + b71 + "--", b71);
    FUZZ_CHECK(!refused, describe(refused));

    // Text fields: 10000 are accepted, 10001 are not.
    std::string many;
    for (size_t i = 0; i < quorvo::kMaxMultipartFields; ++i) many += textPart("x", "f", "");
    ok = quorvo::decodeMultipart(many + "--x--", "x");
    FUZZ_CHECK(ok && ok->size() == quorvo::kMaxMultipartFields, "10000 fields");
    refused = quorvo::decodeMultipart(many + textPart("x", "f", "") + "--x--", "x");
    FUZZ_CHECK(!refused && refused.error().text == "multipart form has more than 10000 text fields",
               describe(refused));

    // Header blocks: 16384 bytes with their line ends are accepted, one more is not.
    const std::string head = "Content-Disposition: form-data; name=a\r\nX-Pad: ";
    const size_t pad = quorvo::kMaxPartHeaderBytes - head.size() - 4;  // its CR LF, the empty line
    const auto blockPart = [&](size_t n) {
        return "--x\r\n" + head + std::string(n, 'p') + "\r\n\r\nv\r\n--x--";
    };
    ok = quorvo::decodeMultipart(blockPart(pad), "x");
    FUZZ_CHECK(ok && ok->size() == 1, "header block of 16384 bytes: " + describe(ok));
    refused = quorvo::decodeMultipart(blockPart(pad + 1), "x");
    FUZZ_CHECK(!refused, "header block of 16385 bytes: " + describe(refused));

    // Text bytes: names and values together up to 42 MiB.
    const std::string big(quorvo::kMaxMultipartText - 1, 'v');
    ok = quorvo::decodeMultipart(textPart("x", "n", big) + "--x--", "x");
    FUZZ_CHECK(ok && ok->size() == 1 && (*ok)[0].second.size() == big.size(), "42 MiB of text");
    refused = quorvo::decodeMultipart(textPart("x", "nn", big) + "--x--", "x");
    FUZZ_CHECK(!refused, "more than 42 MiB of text: " + describe(refused).substr(0, 200));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    checkLimits();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t length = std::min<size_t>(data[1] % 72, size - 2);
    const std::string boundary(input.substr(2, length));
    const std::string_view body = input.substr(2 + length);

    checkUrlEncoded(body);
    checkMultipart(body, boundary, fnv1a(input) ^ data[0]);
    return 0;
}
