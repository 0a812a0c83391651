// Fuzzes the JSON body readers against the strict reference reader of json_model.h:
//   - readJsonRecord into the fields "id" and "new_name" accepts exactly the bodies whose first
//     value is a JSON object (or null) within the depth limit and without a known member of the
//     wrong kind, gives the model's texts (last occurrence, letter case of names ignored), and
//     leaves its fields untouched when it fails;
//   - readUserId and readJsonObjectTexts accept and give what the model says of the whole body;
//   - nesting far beyond the limit fails cleanly (checked once at start-up with a deep body).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json_model.h"
#include "platform/json.h"

namespace {

using quorvo::fuzz::JsonModel;
using quorvo::fuzz::JsonValue;
using quorvo::fuzz::printable;
using Kind = JsonValue::Kind;

constexpr std::string_view kUntouched = "\x01untouched";

// Folds A to Z and compares other bytes exactly. The equal sizes checked first make indexing b by
// a's length valid.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// readJsonRecord

struct RecordModel {
    // When this is false, id and newName may still hold values met before the refusal, so they
    // count only for an accepted body.
    bool accepted = false;
    bool unsure = false;
    std::optional<std::string> id;
    std::optional<std::string> newName;
};

// Works out what readJsonRecord should do with the body. The end position is dropped on purpose:
// bytes after the first value do not affect the verdict.
RecordModel modelRecord(std::string_view body) {
    RecordModel model;
    JsonValue value;
    size_t end = 0;
    const auto status = JsonModel(body, quorvo::kMaxJsonDepth, true).readFirst(value, end);
    model.unsure = status == JsonModel::Status::Unsure;
    if (status != JsonModel::Status::Ok && !model.unsure) return model;
    // A bare null is accepted and sets no field, so the caller's texts must stay as they were.
    if (value.kind == Kind::Null) {
        model.accepted = true;
        return model;
    }
    if (value.kind != Kind::Object) return model;
    for (const auto& [name, member] : value.members) {
        std::optional<std::string>* field = nullptr;
        if (equalsIgnoringAsciiCase(name, "id")) field = &model.id;
        if (equalsIgnoringAsciiCase(name, "new_name")) field = &model.newName;
        // Null leaves an earlier occurrence standing: {"id":"a","ID":null} keeps "a", while
        // {"id":"a","ID":"b"} ends with "b". Unknown names may hold values of every kind.
        if (!field || member.kind == Kind::Null) continue;
        // One known member of the wrong kind refuses the body even if a later duplicate is a
        // string, as in {"id":1,"id":"a"}.
        if (member.kind != Kind::String) return model;
        *field = member.text;
    }
    model.accepted = true;
    return model;
}

void checkRecord(std::string_view body) {
    std::string id(kUntouched);
    std::string newName(kUntouched);
    const quorvo::JsonTextField fields[] = {{"id", &id}, {"new_name", &newName}};
    const auto read = quorvo::readJsonRecord(body, fields);
    const RecordModel model = modelRecord(body);
    // The reader has already run by now, so a crash on such a body is still found; just the
    // comparison is skipped.
    if (model.unsure) return;

    const std::string context = "body " + printable(body) +
                                "\nread: " + (read ? "accepted" : "refused: " + read.error().text) +
                                "\nmodel: " + (model.accepted ? "accepted" : "refused") + "\n";
    // Has to come first: once it holds, reader and model agree, and the checks below can go by
    // read alone.
    FUZZ_CHECK(read.has_value() == model.accepted, context);
    if (!read) {
        FUZZ_CHECK(id == kUntouched && newName == kUntouched, context + "fields were written");
        return;
    }
    // A field the model left empty is compared with the preset text, which catches a reader that
    // clears or overwrites a field the body does not name.
    FUZZ_CHECK(
        id == model.id.value_or(std::string(kUntouched)),
        context + "id " + printable(id) + ", model " + printable(model.id.value_or("(none)")));
    FUZZ_CHECK(newName == model.newName.value_or(std::string(kUntouched)),
               context + "new_name " + printable(newName) + ", model " +
                   printable(model.newName.value_or("(none)")));
}

// ---------------------------------------------------------------------------
// The whole-body readers

std::optional<std::int64_t> modelUserId(const JsonValue& object) {
    const JsonValue* id = nullptr;
    for (const auto& [name, member] : object.members) {
        // The name must match exactly here, unlike in modelRecord, and the last occurrence
        // replaces earlier ones whatever its kind: {"id":5,"id":"x"} has no user id.
        if (name == "id") id = &member;
    }
    if (!id || id->kind != Kind::Number) return std::nullopt;
    const std::string& t = id->text;
    // Accepts plain positive integers; -1, 1.0 and 1e3 contain other characters. Forms such as 007
    // never arrive, because the grammar has already refused them.
    if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos ||
        t == "0") {
        return std::nullopt;
    }
    // With equal lengths, text order is number order: 9223372036854775808 is refused as one above
    // the 64-bit maximum, and stoll below cannot overflow.
    if (t.size() == 19 && t > "9223372036854775807") return std::nullopt;
    return std::stoll(t);
}

// Unlike the record check, this judges the whole body: {} followed by x is refused, and so is a
// bare null, because both readers need an object.
void checkWholeBodyReaders(std::string_view body) {
    JsonValue value;
    const auto status = JsonModel(body, quorvo::kMaxJsonDepth, true).readWhole(value);
    if (status == JsonModel::Status::Unsure) return;
    const bool object = status == JsonModel::Status::Ok && value.kind == Kind::Object;

    const auto userId = quorvo::readUserId(body);
    const auto expectedId = object ? modelUserId(value) : std::nullopt;
    // The presence flags are compared first, so when userId holds a value, expectedId does too and
    // may be dereferenced.
    FUZZ_CHECK(userId.has_value() == expectedId.has_value() && (!userId || *userId == *expectedId),
               "body " + printable(body) + "\nreadUserId " +
                   (userId ? std::to_string(*userId) : "refused: " + userId.error().text) +
                   "\nmodel " + (expectedId ? std::to_string(*expectedId) : "refused"));

    const auto texts = quorvo::readJsonObjectTexts(body);
    FUZZ_CHECK(texts.has_value() == object,
               "body " + printable(body) + "\nreadJsonObjectTexts " +
                   (texts ? "accepted" : "refused: " + texts.error().text));
    if (!texts) return;
    std::map<std::string, std::string, std::less<>> expected;
    for (const auto& [name, member] : value.members) {
        if (member.kind == Kind::String || member.kind == Kind::Number) {
            expected.insert_or_assign(name, member.text);
        } else {
            // A later member of another kind removes the earlier text: {"a":"x","a":true} leaves
            // no entry for a, where modelRecord would let a null pass without effect.
            expected.erase(name);
        }
    }
    std::string got;
    for (const auto& [k, v] : *texts) got += "  " + printable(k) + " = " + printable(v) + "\n";
    std::string want;
    for (const auto& [k, v] : expected) want += "  " + printable(k) + " = " + printable(v) + "\n";
    FUZZ_CHECK(*texts == expected,
               "body " + printable(body) + "\nread:\n" + got + "model:\n" + want);
}

}  // namespace

// Runs once before the inputs, so a broken limit aborts the run at the start. These bodies are far
// longer or deeper than inputs are likely to become.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The depth limit at its edge, and far beyond it: a failure, never a spent stack.
    std::string id;
    const quorvo::JsonTextField fields[] = {{"id", &id}};
    auto nested = [](size_t levels) {
        // The object is one level and the arrays are the others, so levels must be at least 2: for
        // 3 this gives {"x":[[]]}.
        return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    FUZZ_CHECK(quorvo::readJsonRecord(nested(quorvo::kMaxJsonDepth), fields).has_value(),
               "512 levels refused");
    // The name x is no known field, so the kind of its value cannot be the reason for refusing;
    // the extra level is.
    FUZZ_CHECK(!quorvo::readJsonRecord(nested(quorvo::kMaxJsonDepth + 1), fields).has_value(),
               "513 levels accepted");
    // The brackets are never closed, so every reader has to refuse this text; what matters is that
    // it returns at all.
    const std::string deep = "{\"id\":" + std::string(4 * 1024 * 1024, '[');
    FUZZ_CHECK(!quorvo::readJsonRecord(deep, fields), "4 Mi levels accepted");
    FUZZ_CHECK(!quorvo::readUserId(deep) && !quorvo::readJsonObjectTexts(deep), "deep whole body");
    // The size limit.
    std::string big = "{\"id\":\"" + std::string(quorvo::kMaxJsonBody - 9, 'v') + "\"}";
    // The 9 bytes subtracted are the 7 of {"id":" and the 2 of "}, which brings the body to
    // exactly the limit.
    FUZZ_CHECK(big.size() == quorvo::kMaxJsonBody && quorvo::readJsonRecord(big, fields),
               "10 MiB body refused");
    // Position 7 is just inside the opening quote, so the body stays valid JSON and is one byte
    // too long.
    big.insert(7, "v");
    FUZZ_CHECK(!quorvo::readJsonRecord(big, fields), "body over 10 MiB accepted");
    return 0;
}

// Both checks see the same bytes, each with its own model. A broken property aborts the process,
// so the second check runs after the first has held.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    checkRecord(body);
    checkWholeBodyReaders(body);
    return 0;
}
