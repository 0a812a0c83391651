/*
 * Checks a JSON writer and three readers of differing strictness. The writer sorts members, adds
 * no white space, escapes characters that matter in HTML and replaces invalid UTF-8.
 * readJsonRecord is the lenient reader: it fills strings owned by the caller, ignores letter case
 * in names and stops after the first value. readUserId and readJsonObjectTexts respect letter case
 * and accept nothing but white space after the object. All three share the limits on nesting and
 * body size. Most tests are tables of inputs and wanted results, with SCOPED_TRACE naming the row
 * that failed.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvo {
namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// Writing

TEST(WriteJsonObject, WritesMembersInByteOrderOfNames) {
    // The members are passed as success, error and come out as error, success, so the output does
    // not depend on the order in which a caller lists them.
    EXPECT_EQ(writeJsonObject({{"success", false}, {"error", "database is locked"}}),
              R"({"error":"database is locked","success":false})");
    EXPECT_EQ(writeJsonObject({{"success", true}, {"id", "42"}}), R"({"id":"42","success":true})");
    EXPECT_EQ(writeJsonObject({{"success", true}, {"shortURL", "ab"}, {"id", "1"}}),
              R"({"id":"1","shortURL":"ab","success":true})");
    // Byte order, not alphabetical order: upper-case letters come first.
    EXPECT_EQ(writeJsonObject({{"b", true}, {"a", true}, {"Z", true}}),
              R"({"Z":true,"a":true,"b":true})");
}

TEST(WriteJsonObject, WritesTextsAndBooleansWithoutWhiteSpace) {
    EXPECT_EQ(writeJsonObject({}), "{}");
    EXPECT_EQ(writeJsonObject({{"success", true}}), R"({"success":true})");
    EXPECT_EQ(writeJsonObject({{"success", false}}), R"({"success":false})");
    EXPECT_EQ(writeJsonObject({{"error", "Invalid request payload"}}),
              R"({"error":"Invalid request payload"})");
    EXPECT_EQ(writeJsonObject({{"id", ""}}), R"({"id":""})");
}

TEST(WriteJsonObject, EscapesNamesLikeTexts) {
    // Names need the same escaping as values, since a quote in a name would otherwise end it
    // early.
    EXPECT_EQ(writeJsonObject({{"<a\"", "&"}}), R"({"\u003ca\"":"\u0026"})");
}

TEST(AppendJsonString, EscapesEachClassOfCharacter) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const Case kCases[] = {
        {"plain text", R"("plain text")"},
        {"", R"("")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {"\0"sv, R"("\u0000")"},
        {"\x01\x07\x0b\x0e\x1b\x1f", R"("\u0001\u0007\u000b\u000e\u001b\u001f")"},
        {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
        {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
        {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // U+2027, U+202A
        {"\x7F", "\"\x7F\""},
        {"/ ' ` ~ %", R"("/ ' ` ~ %")"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // Needs to be new for each row, because appendJsonString adds to the string and does not
        // clear it.
        std::string out;
        appendJsonString(out, c.text);
        EXPECT_EQ(out, c.want);
    }
}

TEST(AppendJsonString, PassesValidMultiByteCharactersUnchanged) {
    constexpr std::string_view kCases[] = {
        "\xC3\xA9",          // U+00E9
        "\xDF\xBF",          // U+07FF
        "\xE0\xA0\x80",      // U+0800
        "\xE2\x82\xAC",      // U+20AC
        "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
        "\xEE\x80\x80",      // U+E000, just above them
        "\xEF\xBF\xBD",      // U+FFFD itself
        "\xF0\x90\x80\x80",  // U+10000
        "\xF0\x9F\x98\x80",  // U+1F600
        "\xF4\x8F\xBF\xBF",  // U+10FFFF
    };
    for (const auto text : kCases) {
        SCOPED_TRACE(text);
        std::string out;
        appendJsonString(out, text);
        EXPECT_EQ(out, "\"" + std::string(text) + "\"");
    }
}

TEST(AppendJsonString, WritesEachByteOfInvalidUtf8AsOneReplacementCharacter) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    // The count goes by bytes, not by broken sequences: E2 82 lacks its third byte and gives two
    // replacements, F4 90 80 80 gives four. Nothing after a bad byte is swallowed, so in C3
    // followed by "a" the letter survives. Some literals are split because "a" and "b" are hex
    // digits and would otherwise be read as part of the \x escape before them.
    const Case kCases[] = {
        {"\x80", R"("\ufffd")"},  // lone continuation
        {"a\xBF"
         "b",
         R"("a\ufffdb")"},        // lone continuation
        {"\xC3", R"("\ufffd")"},  // cut short at the end
        {"\xC3"
         "a",
         R"("\ufffda")"},                                       // cut short before ASCII
        {"\xE2\x82", R"("\ufffd\ufffd")"},                      // 3-byte cut short
        {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},            // 4-byte cut short
        {"\xC0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
        {"\xC1\xBF", R"("\ufffd\ufffd")"},                      // overlong
        {"\xE0\x80\x80", R"("\ufffd\ufffd\ufffd")"},            // overlong
        {"\xF0\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
        {"\xED\xBF\xBF", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+DFFF
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // U+110000
        {"\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // no such lead byte
        {"\xFE\xFF", R"("\ufffd\ufffd")"},
        {"ok\xFF\xC3\xA9", "\"ok\\ufffd\xC3\xA9\""},  // the valid character after it survives
    };
    for (const auto& c : kCases) {
        // Traces the wanted output and not the input, which holds raw invalid bytes.
        SCOPED_TRACE(c.want);
        std::string out;
        appendJsonString(out, c.text);
        EXPECT_EQ(out, c.want);
    }
}

TEST(AppendJsonString, AppendsToWhatIsThere) {
    std::string out = "x:";
    appendJsonString(out, "<");
    EXPECT_EQ(out, R"(x:"\u003c")");
}

// ---------------------------------------------------------------------------
// Reading into a record

struct Record {
    std::string ID;
    std::string NewName;
};

// Starts from an empty Record, so a member that the body lacks comes back as an empty text. The
// table ties JSON names to the strings to fill; its pointers refer to the local record, which must
// live until readJsonRecord has returned. On failure the error is handed on and the record
// dropped.
Result<Record> readRecord(std::string_view body) {
    Record record;
    const JsonTextField fields[] = {{"id", &record.ID}, {"new_name", &record.NewName}};
    if (auto read = readJsonRecord(body, fields); !read) return read.error();
    return record;
}

TEST(ReadJsonRecord, FillsFieldsByNameWithoutRegardToLetterCase) {
    struct Case {
        std::string_view body;
        std::string_view id;
        std::string_view newName;
    };
    // An empty wanted text covers a member that is missing, null or itself empty. A top-level null
    // counts as an object without members. The whole name has to match apart from case, so "ids",
    // "idx", "_id" and "new name" fill nothing. 1e400 is beyond the range of a double but does no
    // harm in an ignored member.
    const Case kCases[] = {
        {R"({"id":"x"})", "x", ""},
        {R"({"ID":"x"})", "x", ""},
        {R"({"Id":"x","new_name":"n"})", "x", "n"},
        {R"({"New_Name":"n"})", "", "n"},
        {R"({"iD":"x","NEW_NAME":"n"})", "x", "n"},
        {R"({"new_name":"n","id":"x"})", "x", "n"},
        {" \t\r\n{ \"id\" : \"x\" }\n", "x", ""},
        {"null", "", ""},
        {"  null  ", "", ""},
        {"{}", "", ""},
        {R"({"id":null})", "", ""},
        {R"({"id":null,"new_name":null})", "", ""},
        {R"({"id":""})", "", ""},
        {R"({"id":"  /%20 "})", "  /%20 ", ""},
        // The later of two members counts, whatever its case; a later null changes nothing.
        {R"({"id":"a","id":"b"})", "b", ""},
        {R"({"id":"a","ID":"b"})", "b", ""},
        {R"({"ID":"a","id":"b"})", "b", ""},
        {R"({"id":"a","id":null})", "a", ""},
        // Other members are ignored, whatever they hold, nested "id" members too.
        {R"({"other":[1,2,{}]})", "", ""},
        {R"({"other":{"id":5},"id":"x"})", "x", ""},
        {R"({"id":"x","other":{"id":"y","new_name":"z"}})", "x", ""},
        {R"({"ids":1,"i":true,"new name":null,"x":1e400,"y":-0.5e-3})", "", ""},
        {R"({"idx":"no","_id":"no"})", "", ""},
        // What follows the first complete value is not read.
        {R"({"id":"a"} {"id":"b"})", "a", ""},
        {R"({"id":"a"} xyz)", "a", ""},
        {R"({"id":"a"}})", "a", ""},
        {"null garbage", "", ""},
        {"nullx", "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        auto record = readRecord(c.body);
        ASSERT_TRUE(record) << record.error().text;
        EXPECT_EQ(record->ID, c.id);
        EXPECT_EQ(record->NewName, c.newName);
    }
}

TEST(ReadJsonRecord, DecodesTextsAsSent) {
    struct Case {
        std::string_view body;
        std::string_view id;
    };
    const Case kCases[] = {
        {R"({"id":"\u0000"})", "\0"sv},
        {R"({"id":"a\"b\\c\/d\n\r\t\b\f"})", "a\"b\\c/d\n\r\t\b\f"},
        {R"({"id":"\u00e9\u20AC\ud83d\ude00"})", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"{\"id\":\"\xC3\xA9\xF0\x9F\x98\x80\"}", "\xC3\xA9\xF0\x9F\x98\x80"},
        {R"({"id":"<b>&amp;"})", "<b>&amp;"},
        // An escaped backslash followed by "u" is not an escape.
        {R"({"id":"\\ud800"})", "\\ud800"},
        // Each byte of invalid UTF-8 becomes U+FFFD.
        {"{\"id\":\"a\xFF"
         "b\"}",
         "a\xEF\xBF\xBD"
         "b"},
        {"{\"id\":\"\xED\xA0\x80\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"{\"id\":\"\xE2\x82\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"{\"ID\xFF\":\"x\"}", ""},
        // A surrogate escape that is not half of a pair becomes U+FFFD.
        {R"({"id":"\ud800"})", "\xEF\xBF\xBD"},
        {R"({"id":"\uDC00x"})", "\xEF\xBF\xBDx"},
        {R"({"id":"\ud800\u0041"})",
         "\xEF\xBF\xBD"
         "A"},
        {R"({"id":"\ud800\ud800\udc00"})", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {R"({"id":"\udbff\udfff"})", "\xF4\x8F\xBF\xBF"},
        {R"({"\ud800":"x","id":"y"})", "y"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        auto record = readRecord(c.body);
        ASSERT_TRUE(record) << record.error().text;
        EXPECT_EQ(record->ID, c.id);
    }
}

TEST(ReadJsonRecord, RefusesWhatIsNotAnObjectOfTexts) {
    // Since text after the first complete value is ignored, each row has to fail before or inside
    // that value. A known member of the wrong type fails the read even when an earlier duplicate
    // was good, as in the row with "a" and then 1. A byte order mark does not count as white
    // space, and a raw line feed inside a text is refused.
    constexpr std::string_view kCases[] = {
        // Empty, white space alone.
        "",
        " ",
        "\n\t\r ",
        // Other top-level values.
        "[]",
        R"(["x"])",
        R"([{"id":"x"}])",
        R"("str")",
        "5",
        "-1.5",
        "true",
        "false",
        // A known member of the wrong type.
        R"({"id":1})",
        R"({"id":1.5})",
        R"({"id":true})",
        R"({"id":false})",
        R"({"id":{}})",
        R"({"id":[]})",
        R"({"id":["x"]})",
        R"({"new_name":5})",
        R"({"ID":0})",
        R"({"id":"a","id":1})",
        // Not JSON, or cut short.
        R"({"id":"a")",
        R"({"id":"a",)",
        R"({"id":)",
        R"({"id":"a)",
        "{",
        "nul",
        "tru",
        R"({id:"a"})",
        R"({'id':'a'})",
        R"({"id":"a",})",
        R"([1,])",
        "// c\n{}",
        R"({"id":"a"/* c */})",
        "{\"id\":\"a\nb\"}",
        R"({"id":"\x"})",
        R"({"id":"\u12"})",
        "\xEF\xBB\xBF{}",
        "<html>",
        "id=x",
    };
    for (const auto body : kCases) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(readRecord(body));
    }
}

TEST(ReadJsonRecord, FailedReadLeavesFieldsAsTheyWere) {
    std::string id = "keep";
    std::string newName = "keep too";
    const JsonTextField fields[] = {{"id", &id}, {"new_name", &newName}};
    // The last member is the wrong one, so two good values have been read by the time the error
    // shows. They must be held back and stored only when the whole object is accepted; storing
    // them on the way would overwrite "keep".
    EXPECT_FALSE(readJsonRecord(R"({"id":"a","new_name":"b","id":1})", fields));
    EXPECT_EQ(id, "keep");
    EXPECT_EQ(newName, "keep too");

    // A null leaves the field with its old text and does not clear it. A caller that reuses
    // strings therefore sees earlier contents after a successful read.
    ASSERT_TRUE(readJsonRecord(R"({"new_name":"b","id":null})", fields));
    EXPECT_EQ(id, "keep");
    EXPECT_EQ(newName, "b");
}

// Gives arrays inside one another: nested(3) is [[[]]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadJsonRecord, RefusesNestingBeyondTheLimitWithoutExhaustingTheStack) {
    // The outer object is a level of its own, so kMaxJsonDepth - 1 arrays inside it just reach the
    // limit and kMaxJsonDepth arrays go one past it.
    EXPECT_TRUE(readRecord(R"({"other":)" + nested(kMaxJsonDepth - 1) + "}"));
    EXPECT_FALSE(readRecord(R"({"other":)" + nested(kMaxJsonDepth) + "}"));
    // A reader that recursed once per level with no bound could run out of stack at this depth and
    // bring down the whole test program, so the refusal has to come while descending.
    EXPECT_FALSE(readRecord(R"({"other":)" + nested(100'000) + "}"));
    EXPECT_FALSE(readRecord(R"({"other":)" + std::string(100'000, '{')));
    EXPECT_FALSE(readRecord(nested(100'000)));
}

TEST(ReadJsonRecord, RefusesBodiesLargerThanTenMebibytes) {
    const std::string head = R"({"id":"x","pad":")";
    const std::string tail = R"("})";
    // The head has 17 bytes and the tail 2, so 10,485,741 letters of padding bring the body to
    // exactly kMaxJsonBody, which is still accepted.
    std::string body = head + std::string(kMaxJsonBody - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(body.size(), 10'485'760u);
    auto record = readRecord(body);
    ASSERT_TRUE(record) << record.error().text;
    EXPECT_EQ(record->ID, "x");

    // The extra byte goes inside the padding text, so the body stays valid JSON and its size is
    // the only reason left to refuse it.
    body.insert(head.size(), "a");
    EXPECT_FALSE(readRecord(body));
}

// ---------------------------------------------------------------------------
// The user answer

TEST(ReadUserId, GivesThePositiveIntegerId) {
    struct Case {
        std::string_view body;
        std::int64_t want;
    };
    // Only the last "id" at the top level is judged: a text or null before it does no harm, and
    // the one inside "plan" is not looked at. 9223372036854775807 is the largest std::int64_t.
    // Invalid UTF-8 or a lone surrogate in another member does not spoil the read.
    const Case kCases[] = {
        {R"({"id":1})", 1},
        {R"({"id":583231})", 583231},
        {R"({"id":9223372036854775807})", 9223372036854775807},
        {R"({"login":"octocat","id":42,"plan":{"id":7},"site_admin":false})", 42},
        {" \n{ \"id\" : 3 }\r\n\t", 3},
        {R"({"id":5,"id":6})", 6},
        {R"({"id":"x","id":6})", 6},
        {R"({"id":null,"id":6})", 6},
        {"{\"name\":\"\xFF\",\"id\":8}", 8},
        {R"({"name":"\ud800","id":9})", 9},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        auto id = readUserId(c.body);
        ASSERT_TRUE(id) << id.error().text;
        EXPECT_EQ(*id, c.want);
    }
}

TEST(ReadUserId, RefusesAnythingElse) {
    // The number has to be written in plain digits, so 10.0 and 1e3 are refused although their
    // values are whole. 9223372036854775808 is one more than std::int64_t holds and must not wrap
    // to a negative number. A null after a good "id" makes the read fail here, where
    // readJsonRecord would keep the earlier value. Names must match in case too.
    constexpr std::string_view kCases[] = {
        R"({"id":0})",
        R"({"id":-1})",
        R"({"id":-0})",
        R"({"id":12.5})",
        R"({"id":10.0})",
        R"({"id":1e3})",
        R"({"id":1E3})",
        R"({"id":"123"})",
        R"({"id":null})",
        R"({"id":[]})",
        R"({"id":[1]})",
        R"({"id":{}})",
        R"({"id":true})",
        R"({"id":9223372036854775808})",
        R"({"id":18446744073709551616})",
        R"({"id":6,"id":"x"})",
        R"({"id":6,"id":null})",
        R"({"ID":5})",
        R"({"Id":5})",
        R"({"plan":{"id":5}})",
        R"({})",
        R"({"other":1})",
        "null",
        "[]",
        R"([{"id":1}])",
        R"("x")",
        "5",
        "",
        "  ",
        R"({"id":1} {"id":2})",
        R"({"id":1}x)",
        R"({"id":1)",
        R"({"id":01})",
        R"({"id":+1})",
    };
    for (const auto body : kCases) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(readUserId(body));
    }
}

// ---------------------------------------------------------------------------
// The token answer

using Texts = std::map<std::string, std::string, std::less<>>;

TEST(ReadJsonObjectTexts, GivesStringsAndNumbersAsTexts) {
    struct Case {
        std::string_view body;
        Texts want;
    };
    // Numbers keep their spelling: 1.5e3 does not become 1500, and 18446744073709551615 and 1e400
    // pass without going through a numeric type that could round or overflow them. Booleans,
    // nulls, objects and arrays are left out of the map. The last duplicate decides even then, so
    // "x" followed by true removes the entry, while true followed by "x" gives "x".
    const Case kCases[] = {
        {R"({"access_token":"gho_abc","token_type":"bearer","scope":"user:email"})",
         {{"access_token", "gho_abc"}, {"scope", "user:email"}, {"token_type", "bearer"}}},
        {R"({"access_token":"a","expires_in":3600,"refresh_token":"r"})",
         {{"access_token", "a"}, {"expires_in", "3600"}, {"refresh_token", "r"}}},
        {R"({"expires_in":1.5e3,"n":-7,"big":18446744073709551615,"huge":1e400})",
         {{"big", "18446744073709551615"},
          {"expires_in", "1.5e3"},
          {"huge", "1e400"},
          {"n", "-7"}}},
        {R"({"error":"bad_verification_code","error_description":"a\u0026b"})",
         {{"error", "bad_verification_code"}, {"error_description", "a&b"}}},
        {R"({"a":true,"b":null,"c":{},"d":[1],"e":false})", {}},
        {R"({"outer":{"access_token":"x"}})", {}},
        {R"({"a":"x","a":"y"})", {{"a", "y"}}},
        {R"({"a":"x","a":true})", {}},
        {R"({"a":true,"a":"x"})", {{"a", "x"}}},
        {R"({"Access_Token":"x"})", {{"Access_Token", "x"}}},
        {"{\"a\":\"\xFF\"}", {{"a", "\xEF\xBF\xBD"}}},
        {"  {}  \n", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        auto texts = readJsonObjectTexts(c.body);
        ASSERT_TRUE(texts) << texts.error().text;
        EXPECT_EQ(*texts, c.want);
    }
}

TEST(ReadJsonObjectTexts, RefusesWhatIsNotOneObject) {
    // Stricter than readJsonRecord, which takes a top-level null and ignores trailing text. A
    // form-encoded body is refused as well, so a caller can tell it apart from an object without
    // texts, which succeeds with an empty map.
    constexpr std::string_view kCases[] = {
        "",
        "  ",
        "null",
        "[]",
        R"("x")",
        "5",
        "{",
        R"({"a":"b")",
        "{} x",
        "{}{}",
        "access_token=x&token_type=bearer",
        "<html></html>",
    };
    for (const auto body : kCases) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(readJsonObjectTexts(body));
    }
}

TEST(JsonReaders, AllRefuseDeepNestingAndOversizedBodies) {
    const std::string deep = R"({"x":)" + nested(100'000) + "}";
    EXPECT_FALSE(readUserId(deep));
    EXPECT_FALSE(readJsonObjectTexts(deep));

    // The padding alone is as long as the limit, so the members around it push the body over.
    // Otherwise it is valid and has a good "id", which leaves size as the reason for both
    // refusals.
    const std::string big = R"({"id":1,"x":")" + std::string(kMaxJsonBody, 'a') + R"("})";
    EXPECT_FALSE(readUserId(big));
    EXPECT_FALSE(readJsonObjectTexts(big));
}

}  // namespace
}  // namespace quorvo
