/*
 * Tests CSV in both directions: appendCsvRecord writes records and CsvReader reads them back one
 * by one, with the line each begins on. Malformed text is given to the reader directly, as the
 * writer does not produce it.
 */
#include "csv.h"

#include <gtest/gtest.h>

namespace quorvo {
namespace {

using namespace std::string_literals;

TEST(AppendCsvRecord, QuotesOnlyTheFieldsThatNeedIt) {
    std::string out;
    // The s suffix keeps the zero byte, at which a plain literal would end. Neither that byte nor
    // one that is invalid in UTF-8 calls for quotes.
    appendCsvRecord(out, {"plain", "", "a,b", "say \"hi\"", "two\r\nlines", "lf\n", "\xff\0x"s});
    EXPECT_EQ(out, "plain,,\"a,b\",\"say \"\"hi\"\"\",\"two\r\nlines\",\"lf\n\",\xff\0x\r\n"s);
}

TEST(CsvReader, ReadsBackWhatIsWritten) {
    const std::vector<std::vector<std::string>> records = {
        {"id", "short_name", "url"},
        {"", "a,b", "say \"hi\""},
        {"two\r\nlines", "\xff\xfe", "cr\ronly"},
        {"x"},
    };
    std::string text;
    for (const auto& r : records) appendCsvRecord(text, {r.begin(), r.end()});
    CsvReader reader(text);
    std::vector<std::size_t> lines;
    for (const auto& want : records) {
        // Two layers: an empty result means the text is used up, while a result holding an error
        // is a record that was refused.
        auto got = reader.next();
        ASSERT_TRUE(got);
        ASSERT_TRUE(*got) << got->error().text;
        EXPECT_EQ((*got)->fields, want);
        lines.push_back((*got)->line);
    }
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(lines, (std::vector<std::size_t>{1, 2, 3, 5}));
}

TEST(CsvReader, TakesLineFeedsAndAMissingLastLineEnd) {
    CsvReader reader("a,b\n\"c\",d");
    auto first = reader.next();
    auto second = reader.next();
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ((*first)->fields, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ((*second)->fields, (std::vector<std::string>{"c", "d"}));
    EXPECT_FALSE(reader.next());
}

TEST(CsvReader, RefusesMalformedRecordsAndGoesOnAtTheNextLine) {
    struct Case {
        const char* text;
        const char* why;
    };
    const Case kCases[] = {
        {"a\"b,c\nok\n", "a quote inside an unquoted field"},
        {"\"a\"b,c\nok\n", "text after a closing quote"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        CsvReader reader(c.text);
        auto bad = reader.next();
        ASSERT_TRUE(bad);
        ASSERT_FALSE(*bad);
        EXPECT_EQ(bad->error().text, c.why);
        auto good = reader.next();
        ASSERT_TRUE(good && *good);
        EXPECT_EQ((*good)->fields, (std::vector<std::string>{"ok"}));
        EXPECT_EQ((*good)->line, 2u);
    }
    // The open quote takes in everything up to the end, the line "x" included, so no next line is
    // left to go on from.
    CsvReader open("\"never closed,\nx\n");
    auto bad = open.next();
    ASSERT_TRUE(bad && !*bad);
    EXPECT_EQ(bad->error().text, "a quoted field is never closed");
    EXPECT_FALSE(open.next());
}

}  // namespace
}  // namespace quorvo
