/*
 * Pins down the .env syntax that parseDotEnv accepts and the way applyDotEnv carries a file into
 * the process environment. Parsing gives either the variables in order or one error text with a
 * line number, and most of its tests are tables of small files run through a shared helper.
 * Applying adds only names that are not yet present, and a file that fails for whatever reason
 * tested here changes nothing. The environment is shared by the whole process, so the tests that
 * expect changes to it use names of their own and remove them through EnvironmentCleanup.
 */
#include "platform/dotenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace quorvo {

// GoogleTest finds this function through the namespace of its argument, so it has to stand outside
// the unnamed namespace below. PrintToString escapes control bytes, which keeps failure messages
// readable.
void PrintTo(const DotEnvVariable& variable, std::ostream* os) {
    *os << "{" << ::testing::PrintToString(variable.name) << ", "
        << ::testing::PrintToString(variable.value) << "}";
}

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using Variables = std::vector<DotEnvVariable>;

// An empty optional means the variable is not defined, which differs from a variable defined with
// an empty value.
std::optional<std::string> valueOf(const Variables& variables, std::string_view name) {
    for (const auto& variable : variables) {
        if (variable.name == name) return variable.value;
    }
    return std::nullopt;
}

// A table row: a file, one variable it defines, and that variable's value.
struct ValueCase {
    // A row whose file holds a NUL needs the sv suffix, since a view made from a plain literal
    // ends at the first NUL.
    std::string_view file;
    std::string_view name;
    std::string_view want;
};

void expectValues(const std::vector<ValueCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.file)));
        auto variables = parseDotEnv(c.file);
        // A failed ASSERT returns from this helper only: the remaining rows are skipped, but the
        // calling test goes on.
        ASSERT_TRUE(variables) << variables.error().text;
        // The optional is compared with a string, so a missing variable fails even where the
        // wanted value is "".
        EXPECT_EQ(valueOf(*variables, c.name), std::string(c.want));
    }
}

// A table row: a file and the exact failure text.
struct FailureCase {
    std::string_view file;
    std::string_view want;
};

void expectFailures(const std::vector<FailureCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.file)));
        auto variables = parseDotEnv(c.file);
        ASSERT_FALSE(variables);
        // The whole text is compared, so a change of wording or of the reported line number breaks
        // these tables.
        EXPECT_EQ(variables.error().text, c.want);
    }
}

// ---------------------------------------------------------------- parseDotEnv

TEST(ParseDotEnv, ReadsTheDocumentedLines) {
    // One row for each main rule; the tests below take them up one at a time. In "A=${B}2" without
    // a B, the undefined reference becomes empty text and leaves "2".
    expectValues({
        {"export PORT=8080\n", "PORT", "8080"},
        {"PORT: 8080\n", "PORT", "8080"},
        {"A=x # note\n", "A", "x"},
        {"A=x#y\n", "A", "x#y"},
        {"A=a # b # c\n", "A", "a # b"},
        {"A='$B'\n", "A", "$B"},
        {"A=\"one\\ntwo\"\n", "A", "one\ntwo"},
        {"B=1\nA=${B}2\n", "A", "12"},
        {"A=${B}2\n", "A", "2"},
        {"A=1\nA=2\n", "A", "2"},
    });
}

TEST(ParseDotEnv, GivesVariablesInOrderOfFirstDefinitionWithTheLaterValue) {
    auto variables = parseDotEnv("B=1\nA=2\nB=3\n");
    ASSERT_TRUE(variables) << variables.error().text;
    // B was defined first and keeps its first place, though its value 3 comes from the last line.
    EXPECT_EQ(*variables, (Variables{{"B", "3"}, {"A", "2"}}));
}

TEST(ParseDotEnv, EmptyOrCommentOnlyTextDefinesNothing) {
    for (std::string_view file :
         {""sv, "\n\n"sv, "  \t\n"sv, "# only a comment"sv, "# one\n   # two\n\n"sv}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(file)));
        auto variables = parseDotEnv(file);
        ASSERT_TRUE(variables) << variables.error().text;
        EXPECT_TRUE(variables->empty());
    }
}

TEST(ParseDotEnv, SkipsComments) {
    auto variables = parseDotEnv("# heading\nA=1\n   # indented\n#B=2\n\tC=3 # trailing\n# end");
    ASSERT_TRUE(variables) << variables.error().text;
    EXPECT_EQ(*variables, (Variables{{"A", "1"}, {"C", "3"}}));
}

TEST(ParseDotEnv, CutsTheRightmostHashThatFollowsABlank) {
    // Only one comment is cut, at the last hash with a blank before it: "a #b #c" gives "a #b". A
    // hash that begins the value belongs to it even after blanks, so "A= #x" gives "#x". Inside
    // quotes a hash is ordinary text.
    expectValues({
        {"A=x\t#note\n", "A", "x"},
        {"A=x#y # z\n", "A", "x#y"},
        {"A=a #b #c\n", "A", "a #b"},
        {"A=#x\n", "A", "#x"},
        {"A= #x\n", "A", "#x"},
        {"A=# x\n", "A", "# x"},
        {"A=x #\n", "A", "x"},
        {"A='#x' # note\n", "A", "#x"},
        {"A=\"a # b\"\n", "A", "a # b"},
    });
}

TEST(ParseDotEnv, TrimsBlanksAroundNamesAndValuesButKeepsThemInsideNames) {
    // Vertical tab, form feed and the single bytes 0x85 and 0xA0 count as blanks here. The literal
    // is split after "\x85" because a hex escape takes in all hex digits that follow, and the A or
    // 1 would become part of it.
    expectValues({
        {"  A  =  1  \n", "A", "1"},
        {"A B=1\n", "A B", "1"},
        {"A\t=\t1\t\n", "A", "1"},
        {"\v\fA\v=\f1\v\n", "A", "1"},
        {"\x85"
         "A\xA0=\x85"
         "1\xA0\n",
         "A", "1"},
        {"A=\n", "A", ""},
        {"A=   \n", "A", ""},
        {"A=", "A", ""},
        {"A=1", "A", "1"},
    });
}

TEST(ParseDotEnv, KeepsUtf8CharactersWhoseLastByteLooksLikeABlank) {
    // "voilà" ends in 0xC3 0xA0 and the Cyrillic "Р" is 0xD0 0xA0: neither 0xA0 is a blank.
    expectValues({
        {"A=voil\xC3\xA0\n", "A", "voil\xC3\xA0"},
        {"A=\xD0\xA0#x\n", "A", "\xD0\xA0#x"},
        {"A=\xC3\x85 \n", "A", "\xC3\x85"},
        {"A=x\xC2\xA0#c\n", "A", "x\xC2\xA0#c"},
    });
}

TEST(ParseDotEnv, AcceptsLatin1LettersDigitsUnderscoreAndDotInNames) {
    // The high bytes are the ends of the Latin-1 letter ranges. The gaps at 0xD7 and 0xF7 are the
    // multiplication and division signs, which the syntax error table further down expects to be
    // refused.
    expectValues({
        {"a.b_C9=1\n", "a.b_C9", "1"},
        {"\xC0\xD6\xD8\xF6\xF8\xFF=1\n", "\xC0\xD6\xD8\xF6\xF8\xFF", "1"},
        {"\xAA\xB5\xBA=1\n", "\xAA\xB5\xBA", "1"},
        {"_=1\n", "_", "1"},
    });
}

TEST(ParseDotEnv, DropsTheExportWordOnlyBeforeAName) {
    // The word is dropped only when blanks and then a name follow it. In "export =1" a separator
    // comes next, so export is itself the name.
    expectValues({
        {"export A=1\n", "A", "1"},
        {"export\tA=1\n", "A", "1"},
        {"export   A B =1\n", "A B", "1"},
        {"exportA=1\n", "exportA", "1"},
        {"export=1\n", "export", "1"},
        {"export =1\n", "export", "1"},
        {"export: 1\n", "export", "1"},
    });
}

TEST(ParseDotEnv, AcceptsAColonAsSeparator) {
    // The first separator of either kind ends the name; later ones belong to the value, so "A:b=c"
    // gives "b=c".
    expectValues({
        {"A:1\n", "A", "1"},
        {"A: 1\n", "A", "1"},
        {"A :1\n", "A", "1"},
        {"A:'x:y'\n", "A", "x:y"},
        {"A=b:c\n", "A", "b:c"},
        {"A:b=c\n", "A", "b=c"},
    });
}

TEST(ParseDotEnv, TreatsCarriageReturnLineFeedAsOneLineFeed) {
    // The pair is reduced inside quoted values too: B holds x, one line feed and y, with no
    // carriage return left.
    auto variables = parseDotEnv("A=1\r\nB=\"x\r\ny\"\r\n# c\r\nC='p\r\nq'\r\n");
    ASSERT_TRUE(variables) << variables.error().text;
    EXPECT_EQ(*variables, (Variables{{"A", "1"}, {"B", "x\ny"}, {"C", "p\nq"}}));
}

TEST(ParseDotEnv, EndsAnUnquotedValueAtALoneCarriageReturn) {
    // Without a line feed after it, the carriage return still ends the value, and B=2 is read as a
    // statement of its own.
    auto variables = parseDotEnv("A=1\rB=2\n");
    ASSERT_TRUE(variables) << variables.error().text;
    EXPECT_EQ(*variables, (Variables{{"A", "1"}, {"B", "2"}}));
}

TEST(ParseDotEnv, TakesSingleQuotedValuesLiterally) {
    // A backslash before a single quote keeps that quote from closing the value, yet the backslash
    // itself stays: 'it\'s' gives it\'s with all five characters. No other escape or reference is
    // interpreted.
    expectValues({
        {"A='a b '\n", "A", "a b "},
        {"A='it\\'s'\n", "A", "it\\'s"},
        {"A='a\\''\n", "A", "a\\'"},
        {"A='\\n\\t\\\\x'\n", "A", "\\n\\t\\\\x"},
        {"A='${B}'\n", "A", "${B}"},
        {"A=''\n", "A", ""},
        {"A='two\nlines'\n", "A", "two\nlines"},
        {"A='x\"y'\n", "A", "x\"y"},
    });
}

TEST(ParseDotEnv, UnescapesDoubleQuotedValues) {
    // Only \n and \r turn into control characters; before other characters the backslash is just
    // dropped, so \t gives the letter t. Escapes are read from left to right: two backslashes and
    // an n give one backslash and an n, not a line feed.
    expectValues({
        {"A=\"say \\\"hi\\\"\"\n", "A", "say \"hi\""},
        {"A=\"\\\"x\\\"\"\n", "A", "\"x\""},
        {"A=\"a\\nb\\rc\"\n", "A", "a\nb\rc"},
        {"A=\"\\t\\q\\'\"\n", "A", "tq'"},
        {"A=\"back\\\\slash\"\n", "A", "back\\slash"},
        {"A=\"\\\\n\"\n", "A", "\\n"},
        {"A=\"\"\n", "A", ""},
        {"A=\"  padded  \"\n", "A", "  padded  "},
        {"A=\"two\nlines\"\n", "A", "two\nlines"},
        {"A=\"x'y\"\n", "A", "x'y"},
    });
}

TEST(ParseDotEnv, ReadsTextAfterAClosingQuoteAsTheNextStatement) {
    // A closing quote ends the statement without a line end or even a blank, so 'y'D=3 defines D
    // as well.
    auto variables = parseDotEnv("A=\"x\" B=2\nC='y'D=3 # note\nE=\"z\" # comment\n");
    ASSERT_TRUE(variables) << variables.error().text;
    EXPECT_EQ(*variables, (Variables{{"A", "x"}, {"B", "2"}, {"C", "y"}, {"D", "3"}, {"E", "z"}}));
}

TEST(ParseDotEnv, ExpandsReferencesToEarlierStatements) {
    // An unbraced name runs as far as it can: $BC reads BC, not B followed by a C, which is why
    // ${B}C needs its braces. A reference sees the value as it stands at that point, so "A=${A}2"
    // after "A=1" gives 12, and a name defined only later gives empty text.
    expectValues({
        {"B=1\nA=$B\n", "A", "1"},
        {"B=1\nA=${B}\n", "A", "1"},
        {"B=1\nA=\"<$B>\"\n", "A", "<1>"},
        {"B=1\nA=\"<${B}>\"\n", "A", "<1>"},
        {"B=1\nBC=2\nA=$BC\n", "A", "2"},
        {"B=1\nA=${B}C\n", "A", "1C"},
        {"B=1\nA=$B}\n", "A", "1}"},
        {"B=1\nB=2\nA=$B\n", "A", "2"},
        {"A=1\nA=${A}2\n", "A", "12"},
        {"B_2=x\nA=$B_2\n", "A", "x"},
        {"A=$B\nB=1\n", "A", ""},
        {"B=\"$\"\nA=$B\n", "A", "$"},
    });
}

TEST(ParseDotEnv, LeavesADollarThatStartsNoReferenceAsWritten) {
    // A lower-case name starts no reference, even when such a variable is defined, as in the first
    // row. An opening brace without its closing one, or with nothing inside, also stays as
    // written.
    expectValues({
        {"b=1\nA=$b\n", "A", "$b"},
        {"A=$\n", "A", "$"},
        {"A=a$ b\n", "A", "a$ b"},
        {"B=1\nA=${B\n", "A", "${B"},
        {"A=${}\n", "A", "${}"},
        {"A=$(B)\n", "A", "$(B)"},
        {"A=\"$\"\n", "A", "$"},
    });
}

TEST(ParseDotEnv, KeepsAReferenceLiterallyAfterABackslash) {
    // The backslash is removed and the dollar loses its meaning. In \$$B only the first dollar is
    // protected, so the result is a dollar followed by the value 1. Of two backslashes before $B
    // one remains, and the reference still stays literal. In an unquoted value a backslash with no
    // dollar after it is kept.
    expectValues({
        {"B=1\nA=\\$B\n", "A", "$B"},
        {"B=1\nA=\\${B}\n", "A", "${B}"},
        {"B=1\nA=\"\\$B\"\n", "A", "$B"},
        {"B=1\nA=\"\\${B}\"\n", "A", "${B}"},
        {"B=1\nA=\\$$B\n", "A", "$1"},
        {"B=1\nA=\\\\$B\n", "A", "\\$B"},
        {"B=1\nA=a\\b\n", "A", "a\\b"},
    });
}

TEST(ParseDotEnv, NeverReadsTheProcessEnvironment) {
    ASSERT_EQ(::setenv("QUORVO_DOTENV_TEST_FROM_ENV", "outside", 1), 0);
    // A lookup in the environment would give "<outside>". The variable is unset before the checks,
    // because a failed ASSERT returns at once and would leave it behind for later tests.
    auto variables = parseDotEnv("A=<$QUORVO_DOTENV_TEST_FROM_ENV>\n");
    ::unsetenv("QUORVO_DOTENV_TEST_FROM_ENV");
    ASSERT_TRUE(variables) << variables.error().text;
    EXPECT_EQ(valueOf(*variables, "A"), "<>");
}

TEST(ParseDotEnv, LastStatementWithoutSeparatorOrLineEndDefinesNothing) {
    // The missing line end makes the difference: "FOO" at the very end is ignored, while "FOO"
    // followed by a line feed is an error, as a later test shows.
    for (std::string_view file :
         {"A=1\nFOO"sv, "A=1\nFOO  "sv, "A=1\nexport"sv, "A=1\nexport "sv, "A=1\nA B"sv}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(file)));
        auto variables = parseDotEnv(file);
        ASSERT_TRUE(variables) << variables.error().text;
        EXPECT_EQ(*variables, (Variables{{"A", "1"}}));
    }
}

TEST(ParseDotEnv, KeepsNulBytesInValues) {
    auto variables = parseDotEnv("A=x\0y\nB=\"p\0q\"\n"sv);
    ASSERT_TRUE(variables) << variables.error().text;
    EXPECT_EQ(*variables, (Variables{{"A", "x\0y"s}, {"B", "p\0q"s}}));
}

TEST(ParseDotEnv, UnclosedQuoteIsASyntaxError) {
    expectFailures({
        {"A=\"x\n", "line 1: unterminated quoted value"},
        {"A=\"x", "line 1: unterminated quoted value"},
        {"A='x\n", "line 1: unterminated quoted value"},
        {"A=1\n\nB='x\nC=2\n", "line 3: unterminated quoted value"},
        {"A=\"a\\\"\n", "line 1: unterminated quoted value"},
        {"A='a\\'\n", "line 1: unterminated quoted value"},
        {"A='x'\nB='y\n", "line 2: unterminated quoted value"},
    });
}

TEST(ParseDotEnv, BadCharacterBeforeTheSeparatorIsASyntaxError) {
    expectFailures({
        {"A-B=1\n", "line 1: unexpected character \"-\" in variable name"},
        {"A=1\nB=2\n$C=3\n", "line 3: unexpected character \"$\" in variable name"},
        {"A=1\r\nB=2\r\n$C=3\r\n", "line 3: unexpected character \"$\" in variable name"},
        {"A#=1\n", "line 1: unexpected character \"#\" in variable name"},
        {"\"A\"=1\n", "line 1: unexpected character 0x22 in variable name"},
        {"A\x01=1\n", "line 1: unexpected character 0x01 in variable name"},
        {"A\0=1\n"sv, "line 1: unexpected character 0x00 in variable name"},
        {"\xD7=1\n", "line 1: unexpected character 0xD7 in variable name"},
        {"\xF7=1\n", "line 1: unexpected character 0xF7 in variable name"},
        {"\xC3\xA9=1\n", "line 1: unexpected character 0xA9 in variable name"},
        {"\xD0\xA0=1\n", "line 1: unexpected character 0xA0 in variable name"},
        {"A=\"x\" j-k=1\n", "line 1: unexpected character \"-\" in variable name"},
        {"A=1\nFOO#", "line 2: unexpected character \"#\" in variable name"},
        {"A='x\ny'\nC-D=1\n", "line 3: unexpected character \"-\" in variable name"},
        {"export #A=1\n", "line 1: unexpected character \"#\" in variable name"},
    });
}

TEST(ParseDotEnv, LineEndBeforeTheSeparatorIsASyntaxError) {
    // Without a line end the same unfinished name would be ignored, if it were the last statement.
    // The word junk fails because text after a closing quote starts a new statement.
    expectFailures({
        {"FOO\n", "line 1: unexpected line end in variable name"},
        {"A=1\n\nFOO\nB=2\n", "line 3: unexpected line end in variable name"},
        {"A=\"x\" junk\n", "line 1: unexpected line end in variable name"},
        {"export\nA=1\n", "line 1: unexpected line end in variable name"},
        {"A B\r\n", "line 1: unexpected line end in variable name"},
    });
}

TEST(ParseDotEnv, SeparatorWithoutANameIsASyntaxError) {
    // In the last row the closing quote has ended the first statement, so the second equals sign
    // has no name before it.
    expectFailures({
        {"=1\n", "line 1: missing variable name"},
        {"A=1\n  : 2\n", "line 2: missing variable name"},
        {"A=\"x\"=y\n", "line 1: missing variable name"},
    });
}

// A file whose first line gives A `seed` and whose next `lines` lines each make A four times as
// long: A=$A$A$A$A.
std::string quadrupling(std::string_view seed, int lines) {
    std::string file = "A=" + std::string(seed) + "\n";
    for (int i = 0; i < lines; ++i) file += "A=$A$A$A$A\n";
    return file;
}

// A table row for files too large to print in a trace: a label, the file, the failure text.
struct BoundCase {
    const char* label;
    // The row owns its file text, unlike the view in ValueCase, because these files are put
    // together at run time.
    std::string file;
    std::string want;
};

void expectBoundFailures(const std::vector<BoundCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto variables = parseDotEnv(c.file);
        ASSERT_FALSE(variables);
        EXPECT_EQ(variables.error().text, c.want);
    }
}

TEST(ParseDotEnv, RefusesAValueThatReferencesWouldGrowPastOneMiB) {
    // Two halves make exactly 1 MiB, 1048576 bytes, so the single dot added in the rows below goes
    // one byte over.
    const std::string half(std::size_t{512} << 10, 'x');
    const std::string two(std::size_t{2} << 20, 'y');
    // Four bytes, four times over at each line: 1 MiB at line 10, 4 MiB at line 11.
    expectBoundFailures({
        {"64 MiB from 139 bytes", quadrupling("xxxx", 12),
         "line 11: value longer than 1 MiB after expansion"},
        {"4 GiB from 172 bytes", quadrupling("xxxx", 15),
         "line 11: value longer than 1 MiB after expansion"},
        {"one byte past 1 MiB", "A=" + half + "\nB=$A$A.\n",
         "line 2: value longer than 1 MiB after expansion"},
        {"in double quotes, braced", "A='" + half + "'\nB=\"${A}${A}.\"\n",
         "line 2: value longer than 1 MiB after expansion"},
        {"a long value referenced", "A=" + two + "\n\nB=$A\n",
         "line 3: value longer than 1 MiB after expansion"},
    });

    // Exactly 1 MiB is still a value.
    auto doubled = parseDotEnv("A=" + half + "\nB=$A$A\n");
    // This is the accepted side of the bound: the same two references as in the refused rows,
    // without the extra dot.
    ASSERT_TRUE(doubled) << doubled.error().text;
    EXPECT_EQ(valueOf(*doubled, "B"), half + half);
    // Four bytes quadrupled nine times are 4 to the power of 10, again exactly 1048576.
    auto grown = parseDotEnv(quadrupling("xxxx", 9));
    ASSERT_TRUE(grown) << grown.error().text;
    EXPECT_EQ(valueOf(*grown, "A"), std::string(std::size_t{1} << 20, 'x'));
}

TEST(ParseDotEnv, KeepsALongValueAsWrittenWhenItsReferencesAddNothing) {
    // The 1 MiB bound is for values that references make longer. A value of 2 MiB written out in
    // the file passes, also in the third form, where $NONE is undefined and adds no text.
    const std::string two(std::size_t{2} << 20, 'y');
    for (const std::string& file :
         {"A=" + two + "\n", "A='" + two + "'\n", "A=\"" + two + "$NONE\"\n"}) {
        // Three characters are enough to tell the unquoted, single-quoted and double-quoted forms
        // apart without printing 2 MiB.
        SCOPED_TRACE(file.substr(0, 3));
        auto variables = parseDotEnv(file);
        ASSERT_TRUE(variables) << variables.error().text;
        EXPECT_EQ(valueOf(*variables, "A"), two);
    }
}

TEST(ParseDotEnv, RefusesValuesThatAddUpToMoreThanSixteenMiB) {
    const std::string mib(std::size_t{1} << 20, 'z');
    // Sixteen values of 1 MiB each, every statement counted, the replaced ones too.
    std::string sixteen = "A=" + mib + "\n";
    // Each line defines A anew with 1 MiB, so the total reaches 16 MiB although just one such
    // value remains in the result.
    for (int i = 0; i < 15; ++i) sixteen += "A=$A\n";
    // Empty values add nothing to the total and are still accepted once it is full.
    auto full = parseDotEnv(sixteen + "B=\nC=''\n");
    ASSERT_TRUE(full) << full.error().text;
    EXPECT_EQ(*full, (Variables{{"A", mib}, {"B", ""}, {"C", ""}}));

    expectBoundFailures({
        {"a reference", sixteen + "B=$A\n", "line 17: values longer than 16 MiB in all"},
        {"one more byte", sixteen + "B=x\n", "line 17: values longer than 16 MiB in all"},
        {"in single quotes", sixteen + "\n\nB='x'\n", "line 19: values longer than 16 MiB in all"},
        {"in double quotes", sixteen + "B=\"x\"\n", "line 17: values longer than 16 MiB in all"},
    });
}

// ---------------------------------------------------------------- applyDotEnv

// Removes the named variables from the process environment when the test ends.
class EnvironmentCleanup {
public:
    explicit EnvironmentCleanup(std::vector<std::string> names) : names_(std::move(names)) {
        // The names are also cleared at the start, so that a value inherited from outside cannot
        // change the result.
        for (const auto& name : names_) ::unsetenv(name.c_str());
    }
    // The destructor also runs when a failed ASSERT leaves the test early, so nothing leaks into
    // the next test.
    ~EnvironmentCleanup() {
        for (const auto& name : names_) ::unsetenv(name.c_str());
    }
    // A copy would unset the names as soon as it was destroyed, while the test might still be
    // using them.
    EnvironmentCleanup(const EnvironmentCleanup&) = delete;
    EnvironmentCleanup& operator=(const EnvironmentCleanup&) = delete;

private:
    std::vector<std::string> names_;
};

std::optional<std::string> environmentValue(const char* name) {
    const char* value = ::getenv(name);
    // The text is copied because a later setenv or unsetenv may invalidate the pointer from
    // getenv. An unset variable gives nullopt, one that is set but empty gives "".
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(ApplyDotEnv, AddsOnlyVariablesThatAreNotPresent) {
    EnvironmentCleanup cleanup(
        {"QUORVO_DOTENV_T1_NEW", "QUORVO_DOTENV_T1_SET", "QUORVO_DOTENV_T1_EMPTY"});
    ASSERT_EQ(::setenv("QUORVO_DOTENV_T1_SET", "from environment", 1), 0);
    // A variable that is set to empty text still counts as present, so the file must not fill it
    // in.
    ASSERT_EQ(::setenv("QUORVO_DOTENV_T1_EMPTY", "", 1), 0);
    test::TempDir dir;
    dir.write(".env",
              "QUORVO_DOTENV_T1_NEW=from file # note\n"
              "export QUORVO_DOTENV_T1_SET=from file\n"
              "QUORVO_DOTENV_T1_EMPTY: from file\n");

    EXPECT_TRUE(applyDotEnv(dir.file(".env")));

    EXPECT_EQ(environmentValue("QUORVO_DOTENV_T1_NEW"), "from file");
    EXPECT_EQ(environmentValue("QUORVO_DOTENV_T1_SET"), "from environment");
    EXPECT_EQ(environmentValue("QUORVO_DOTENV_T1_EMPTY"), "");
}

TEST(ApplyDotEnv, AppliesTheLastDefinitionAndEmptyValues) {
    EnvironmentCleanup cleanup({"QUORVO_DOTENV_T2_TWICE", "QUORVO_DOTENV_T2_EMPTY"});
    test::TempDir dir;
    dir.write(".env",
              "QUORVO_DOTENV_T2_TWICE=1\nQUORVO_DOTENV_T2_EMPTY=\nQUORVO_DOTENV_T2_TWICE=2\n");

    EXPECT_TRUE(applyDotEnv(dir.file(".env")));

    // The name occurs twice in the file; had the first definition been applied, it would have
    // blocked the second and left 1.
    EXPECT_EQ(environmentValue("QUORVO_DOTENV_T2_TWICE"), "2");
    EXPECT_EQ(environmentValue("QUORVO_DOTENV_T2_EMPTY"), "");
}

// The entries of the process environment whose names begin with `prefix`, in the order held.
std::vector<std::string> environmentEntries(std::string_view prefix) {
    std::vector<std::string> entries;
    // environ is an array of "NAME=value" strings that ends with a null pointer. The entries are
    // copied, so the result stays valid when the environment changes afterwards.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string_view(*entry).starts_with(prefix)) entries.emplace_back(*entry);
    }
    return entries;
}

TEST(ApplyDotEnv, ManyVariablesLandAfterTheEnvironmentInTheFilesOrderAndStayChangeable) {
    constexpr int kCount = 5000;
    const std::string prefix = "QUORVO_DOTENV_T9_";
    std::vector<std::string> names;
    for (int i = 0; i < kCount; ++i) names.push_back(prefix + std::to_string(i));
    // LATER is not in the file, which uses just the first kCount names; it is listed so that the
    // cleanup removes it.
    names.push_back(prefix + "LATER");
    EnvironmentCleanup cleanup(names);
    // Entry 7 exists before the file is applied, so it has to keep both its value and its earlier
    // place.
    ASSERT_EQ(::setenv((prefix + "7").c_str(), "outside", 1), 0);
    std::string file;
    for (int i = 0; i < kCount; ++i) file += names[i] + "=v" + std::to_string(i) + "\n";
    test::TempDir dir;
    dir.write(".env", file);

    EXPECT_TRUE(applyDotEnv(dir.file(".env")));

    // As setenv(name, value, 0) for each in turn: the one already there first, as it was.
    std::vector<std::string> want{prefix + "7=outside"};
    for (int i = 0; i < kCount; ++i) {
        if (i != 7) want.push_back(names[i] + "=v" + std::to_string(i));
    }
    // This compares order as well as content: 5000 entries, the old one first and then the 4999
    // added ones.
    EXPECT_EQ(environmentEntries(prefix), want);

    // setenv, unsetenv and getenv go on working on what was added.
    ASSERT_EQ(::setenv(names[0].c_str(), "replaced", 1), 0);
    ASSERT_EQ(::unsetenv(names[1].c_str()), 0);
    // With 0 as its last argument setenv leaves an existing variable alone, so "added" also shows
    // that LATER was absent until now.
    ASSERT_EQ(::setenv((prefix + "LATER").c_str(), "added", 0), 0);
    EXPECT_EQ(environmentValue(names[0].c_str()), "replaced");
    EXPECT_EQ(environmentValue(names[1].c_str()), std::nullopt);
    EXPECT_EQ(environmentValue(names[2].c_str()), "v2");
    EXPECT_EQ(environmentValue((prefix + "LATER").c_str()), "added");
}

TEST(ApplyDotEnv, MalformedFileAppliesNothing) {
    EnvironmentCleanup cleanup({"QUORVO_DOTENV_T3_GOOD", "QUORVO_DOTENV_T3_AFTER"});
    // The bad statement stands between two good ones. The one before it must not be applied
    // either, so the environment may change only after the whole file has been accepted.
    for (std::string_view bad : {"QUORVO-BAD=1\n"sv, "QUORVO_DOTENV_T3_BAD=\"x\n"sv}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
        test::TempDir dir;
        dir.write(".env",
                  "QUORVO_DOTENV_T3_GOOD=1\n" + std::string(bad) + "QUORVO_DOTENV_T3_AFTER=2\n");

        EXPECT_FALSE(applyDotEnv(dir.file(".env")));

        EXPECT_EQ(environmentValue("QUORVO_DOTENV_T3_GOOD"), std::nullopt);
        EXPECT_EQ(environmentValue("QUORVO_DOTENV_T3_AFTER"), std::nullopt);
    }
}

TEST(ApplyDotEnv, FileBeyondTheBoundsAppliesNothing) {
    // A is listed because the files from quadrupling define it, and it would remain set if one of
    // them were applied by mistake.
    EnvironmentCleanup cleanup({"QUORVO_DOTENV_T5_GOOD", "A"});
    // The first two files are tiny and fail through expansion; the third fails by size, as its
    // value alone has kMaxDotEnvFile bytes before the name and quotes are added.
    for (const std::string& bad : {quadrupling("xxxx", 12), quadrupling("xxxx", 15),
                                   "A='" + std::string(kMaxDotEnvFile, 'q') + "'\n"}) {
        SCOPED_TRACE(bad.size());
        test::TempDir dir;
        dir.write(".env", "QUORVO_DOTENV_T5_GOOD=1\n" + bad);

        EXPECT_FALSE(applyDotEnv(dir.file(".env")));

        EXPECT_EQ(environmentValue("QUORVO_DOTENV_T5_GOOD"), std::nullopt);
        EXPECT_EQ(environmentValue("A"), std::nullopt);
    }
}

// /dev/zero never reports an end, so reading has to stop at a bound; a reader waiting for the end
// of the file would never return.
TEST(ApplyDotEnv, AnEndlessFileIsUnreadable) { EXPECT_FALSE(applyDotEnv("/dev/zero")); }

TEST(ApplyDotEnv, MissingOrUnreadableFileAppliesNothing) {
    test::TempDir dir;
    // The directory is there but nothing has been written to it, so the file is missing.
    EXPECT_FALSE(applyDotEnv(dir.file(".env")));
    EXPECT_FALSE(applyDotEnv(dir.path().string()));  // a directory cannot be read as a file
}

TEST(ApplyDotEnv, ValueWithANulByteAppliesNothing) {
    EnvironmentCleanup cleanup({"QUORVO_DOTENV_T4_GOOD", "QUORVO_DOTENV_T4_NUL"});
    test::TempDir dir;
    // parseDotEnv accepts the NUL, but an environment entry is a C string and would be cut to
    // "secret". The file is refused as a whole instead, including the good line before it.
    dir.write(".env", "QUORVO_DOTENV_T4_GOOD=1\nQUORVO_DOTENV_T4_NUL=\"secret\0tail\"\n"sv);

    EXPECT_FALSE(applyDotEnv(dir.file(".env")));

    EXPECT_EQ(environmentValue("QUORVO_DOTENV_T4_GOOD"), std::nullopt);
    EXPECT_EQ(environmentValue("QUORVO_DOTENV_T4_NUL"), std::nullopt);
}

TEST(ApplyDotEnv, EmptyFileAppliesNothingAndSucceeds) {
    test::TempDir dir;
    // An existing file without content is a success, in contrast to the missing file above.
    dir.write(".env", "");
    EXPECT_TRUE(applyDotEnv(dir.file(".env")));
}

}  // namespace
}  // namespace quorvo
