// Fuzzes writeJsonObject with members made from the input (names, and texts or booleans):
//   - the output is exactly what the escaping rules give (an independent writer below);
//   - it holds no raw "<", ">", "&", control byte, U+2028 or U+2029;
//   - Boost.JSON parses it, strictly (valid UTF-8 only), as one object;
//   - read back with the strict reference reader, the members come in byte order of their
//     names, each name and text equal to the input's after the U+FFFD rule for invalid UTF-8.

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "json_model.h"
#include "platform/json.h"

namespace {

using quorvo::fuzz::JsonModel;
using quorvo::fuzz::JsonValue;
using quorvo::fuzz::printable;
using quorvo::fuzz::replaceInvalidUtf8;
using quorvo::fuzz::utf8SequenceLength;

void modelString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto unicodeEscape = [&](unsigned cp) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[cp >> shift & 15];
    };
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t n = utf8SequenceLength(text, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (n == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            unicodeEscape(text[i + 2] == '\xA8' ? 0x2028 : 0x2029);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == '\f') {
            out += "\\f";
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            unicodeEscape(c);
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

std::string modelObject(const quorvo::JsonMembers& members) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : members) {
        if (!first) out += ',';
        first = false;
        modelString(out, name);
        out += ':';
        if (const bool* b = std::get_if<bool>(&value)) {
            out += *b ? "true" : "false";
        } else {
            modelString(out, std::get<std::string>(value));
        }
    }
    return out + "}";
}

std::string describe(const quorvo::JsonMembers& members) {
    std::string out;
    for (const auto& [name, value] : members) {
        out += "  " + printable(name) + " = ";
        if (const bool* b = std::get_if<bool>(&value)) {
            out += *b ? "true\n" : "false\n";
        } else {
            out += printable(std::get<std::string>(value)) + "\n";
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    quorvo::JsonMembers members;
    while (provider.remaining_bytes() > 0 && members.size() < 64) {
        std::string name = provider.ConsumeRandomLengthString(64);
        const uint8_t kind = provider.ConsumeIntegral<uint8_t>();
        if (kind % 4 == 0) {
            members.emplace(std::move(name), (kind & 4) != 0);
        } else {
            members.emplace(std::move(name), provider.ConsumeRandomLengthString(256));
        }
    }

    const std::string out = quorvo::writeJsonObject(members);
    const std::string context =
        "members:\n" + describe(members) + "written " + printable(out) + "\n";

    // Exactly the escaping rules.
    const std::string expected = modelObject(members);
    FUZZ_CHECK(out == expected, context + "expected " + printable(expected));

    // Safe to embed in a page and in script.
    for (size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', context);
        FUZZ_CHECK(!(c == 0xE2 && i + 2 < out.size() && out[i + 1] == '\x80' &&
                     (out[i + 2] == '\xA8' || out[i + 2] == '\xA9')),
                   context + "raw line separator");
    }

    // Boost.JSON reads it as one object.
    boost::json::error_code ec;
    const boost::json::value parsed = boost::json::parse(out, ec);
    FUZZ_CHECK(!ec && parsed.is_object(), context + "Boost.JSON: " + ec.message());

    // The members come back, in order, after the U+FFFD rule.
    JsonValue back;
    const auto status = JsonModel(out, 4, false).readWhole(back);
    FUZZ_CHECK(status == JsonModel::Status::Ok && back.kind == JsonValue::Kind::Object, context);
    FUZZ_CHECK(back.members.size() == members.size(), context);
    size_t i = 0;
    for (const auto& [name, value] : members) {
        const auto& [backName, backValue] = back.members[i++];
        FUZZ_CHECK(backName == replaceInvalidUtf8(name), context + "name " + printable(backName));
        if (const bool* b = std::get_if<bool>(&value)) {
            FUZZ_CHECK(backValue.kind == JsonValue::Kind::Bool &&
                           backValue.text == (*b ? "true" : "false"),
                       context);
        } else {
            FUZZ_CHECK(backValue.kind == JsonValue::Kind::String &&
                           backValue.text == replaceInvalidUtf8(std::get<std::string>(value)),
                       context + "text " + printable(backValue.text));
        }
        FUZZ_CHECK(parsed.as_object().contains(backName), context + "Boost.JSON lost a name");
    }
    return 0;
}
