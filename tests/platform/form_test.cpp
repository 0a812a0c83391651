/*
 * Checks how submitted form bodies turn into ordered name and value pairs, in url-encoded and in
 * multipart form, and how the boundary is taken out of a Content-Type. Url-encoded bodies are read
 * whole, and a broken pair is dropped while the rest still counts. Multipart bodies go through a
 * MultipartReader: it is built with a boundary, fed chunks in body order, and finish() then gives
 * the fields or an error text. The multipart tests build their bodies from shared helpers and
 * often feed them in several chunk sizes, because the result must not depend on where the input is
 * cut. Size limits are tested at the exact limit and one step past it.
 */
#include "platform/form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url.h"

namespace quorvo {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// The printer of GoogleTest adds quotes and escapes control characters, so tabs and trailing
// spaces in a failing case can be seen in its trace.
std::string shown(std::string_view text) { return ::testing::PrintToString(std::string(text)); }

// ---------------------------------------------------------------------------
// Url-encoded bodies

TEST(DecodeUrlEncoded, ReadsPairsAsQueryStringsDo) {
    FormFields fields =
        decodeUrlEncoded("url=https%3A%2F%2Fexample.com%2F%3Fa%3D1&custom_name=my+link");
    EXPECT_EQ(fields,
              (FormFields{{"url", "https://example.com/?a=1"}, {"custom_name", "my link"}}));

    // "%zz" is no valid escape, so the first pair is dropped as a whole and the later "url"
    // becomes the first value. A bad value is neither kept raw nor turned into an empty string.
    fields = decodeUrlEncoded("url=%zz&url=second&custom_name=");
    EXPECT_EQ(firstValue(fields, "url"), "second");
    EXPECT_EQ(firstValue(fields, "custom_name"), "");

    EXPECT_EQ(firstValue(decodeUrlEncoded("url=a&url=b"), "url"), "a");
    EXPECT_TRUE(decodeUrlEncoded("").empty());
}

TEST(DecodeUrlEncoded, BodyOfExactly10MiBHasFieldsAndOneByteMoreHasNone) {
    std::string body = "url=x&pad=";
    // The filler goes into the value of "pad", so the body stays well formed and its length is the
    // one thing that differs between the two checks.
    body.resize(kMaxUrlEncodedBody, 'a');
    // Ties the constant to a literal 10 MiB, so that changing the limit fails here instead of
    // silently moving the test along with it.
    ASSERT_EQ(body.size(), 10u * 1024 * 1024);
    EXPECT_EQ(firstValue(decodeUrlEncoded(body), "url"), "x");

    body += 'a';
    // A body over the limit gives no fields at all, even though "url=x" stands at its very start.
    // The caller sees the same result as for an empty body.
    EXPECT_TRUE(decodeUrlEncoded(body).empty());
}

// urlEncodedField looks up one name, while decodeUrlEncoded with firstValue reads the whole body.
// Both run over the same cases so that the two ways of reading cannot drift apart.
TEST(UrlEncodedField, GivesTheFirstValueThatDecodingTheWholeBodyGives) {
    struct Case {
        const char* body;
        const char* name;
        // nullopt means that no usable pair has the name, while "" means that a pair was found
        // with an empty value. "url" and "url=" both give "".
        std::optional<std::string> want;
    };
    // Splitting comes before unescaping, and keys are compared after it. In "%75%72%6C=%41%2b+"
    // the key becomes "url"; in the value %41 is "A", the escaped %2b stays a plus sign and the
    // bare "+" turns into a space, giving "A+ ". The last case needs the s suffix, because a plain
    // C string would end at its zero byte.
    const Case cases[] = {
        {"url=https%3A%2F%2Fexample.com%2F%3Fa%3D1&custom_name=my+link", "url",
         "https://example.com/?a=1"},
        {"url=https%3A%2F%2Fexample.com%2F%3Fa%3D1&custom_name=my+link", "custom_name", "my link"},
        {"url=a&url=b", "url", "a"},              // the first value wins
        {"url=%zz&url=second", "url", "second"},  // a bad value skips its pair
        {"u%zzrl=x&url=y", "url", "y"},           // so does a bad key
        {"url=%4", "url", std::nullopt},          // an escape cut short
        {"url=a;b&url=c", "url", "c"},            // a pair holding ";" is skipped
        {"url;x=a&url=c", "url", "c"},
        {"a=1;url=2", "url", std::nullopt},
        {"%75%72%6C=%41%2b+", "url", "A+ "},  // escaped keys and values
        {"%75%72%6c=lower", "url", "lower"},
        {"ur%6C=x", "url", "x"},
        {"url+=x&url=y", "url", "y"},  // "+" is a space in keys too
        {"my+name=x", "my name", "x"},
        {"url", "url", ""},  // no "=": the empty value
        {"url=&url=b", "url", ""},
        {"url==x", "url", "=x"},    // cut at the first "="
        {"&&url=x&&", "url", "x"},  // empty pieces are skipped
        {"=x", "", "x"},
        {"a&a&a&a", "url", std::nullopt},
        {"urlx=1&xurl=2&ur=3", "url", std::nullopt},  // a key must match whole
        {"", "url", std::nullopt},
        {"url=%00%ff", "url", "\x00\xff"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.body) + " / " + c.name);
        EXPECT_EQ(urlEncodedField(c.body, c.name), c.want);
        FormFields all = decodeUrlEncoded(c.body);
        // firstValue gives "" for a missing name as well as for an empty value, so presence has to
        // be looked up in the decoded fields themselves.
        bool present = std::any_of(all.begin(), all.end(),
                                   [&](const auto& field) { return field.first == c.name; });
        EXPECT_EQ(present, c.want.has_value());
        EXPECT_EQ(firstValue(all, c.name), c.want.value_or(""));
    }
}

TEST(UrlEncodedField, BodyOfExactly10MiBIsReadAndOneByteMoreIsNot) {
    std::string body = "pad=";
    // Leaves room for the 6 bytes of "&url=x", which puts the wanted pair at the very end. The
    // lookup has to read up to the last allowed byte to find it.
    body.resize(kMaxUrlEncodedBody - 6, 'a');
    body += "&url=x";
    ASSERT_EQ(body.size(), 10u * 1024 * 1024);
    EXPECT_EQ(urlEncodedField(body, "url"), "x");

    // The extra byte extends the last value to "xy". The expected nullopt shows that the body is
    // refused as a whole, not cut to the limit, which would still give "x".
    body += 'y';
    EXPECT_EQ(urlEncodedField(body, "url"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Content-Type

TEST(MediaType, GivesTheTypeWithoutParametersInLowerCase) {
    struct Case {
        std::string_view contentType;
        std::string_view want;
    };
    // The type is what stands before the first ";", with spaces and tabs trimmed from both ends
    // and letters lowered: "  text/plain \t;charset=utf-8" gives "text/plain". An empty header
    // gives an empty type.
    constexpr Case kCases[] = {
        {"", ""},
        {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded"},
        {"Multipart/Form-Data; boundary=x", "multipart/form-data"},
        {"  text/plain \t;charset=utf-8", "text/plain"},
        {"application/json;", "application/json"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(shown(c.contentType));
        EXPECT_EQ(mediaType(c.contentType), c.want);
    }
}

TEST(MediaTypeParameter, ReadsTokensAndQuotedStringsOrNothing) {
    struct Case {
        std::string_view contentType;
        std::string_view name;
        std::optional<std::string> want;
    };
    // The whole parameter list has to parse, not just the wanted entry: "b@d=1" or a lone "x"
    // elsewhere makes the lookup give nothing although boundary=abc is there. A name given twice
    // also gives nothing, since neither value can be preferred. A quoted empty value counts as "",
    // but a bare "boundary=" does not. Empty pieces between semicolons are allowed.
    const Case kCases[] = {
        {"multipart/form-data; boundary=----WebKitFormBoundaryX3b", "boundary",
         "----WebKitFormBoundaryX3b"},
        {"multipart/form-data;boundary=abc", "boundary", "abc"},
        {"multipart/form-data; BOUNDARY=abc", "boundary", "abc"},
        {"multipart/form-data; boundary=abc", "Boundary", "abc"},
        {"multipart/form-data; boundary = abc ; charset=utf-8", "boundary", "abc"},
        {"multipart/form-data; charset=utf-8; boundary=\"a b:c\"", "boundary", "a b:c"},
        {R"(multipart/form-data; boundary="a\"b\\c")", "boundary", R"(a"b\c)"},
        {"multipart/form-data; boundary=\"\"", "boundary", ""},
        {"multipart/form-data; boundary=abc;", "boundary", "abc"},
        {"multipart/form-data;; boundary=abc", "boundary", "abc"},
        {"multipart/form-data", "boundary", std::nullopt},
        {"multipart/form-data; charset=utf-8", "boundary", std::nullopt},
        {"multipart/form-data; boundary=", "boundary", std::nullopt},
        {"multipart/form-data; boundary", "boundary", std::nullopt},
        {"multipart/form-data; boundary=\"abc", "boundary", std::nullopt},
        {"multipart/form-data; boundary=a b", "boundary", std::nullopt},
        {"multipart/form-data; boundary=a; boundary=b", "boundary", std::nullopt},
        {"multipart/form-data; boundary=abc; x", "boundary", std::nullopt},
        {"multipart/form-data; b@d=1; boundary=abc", "boundary", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(shown(c.contentType) + " " + shown(c.name));
        EXPECT_EQ(mediaTypeParameter(c.contentType, c.name), c.want);
    }
}

// ---------------------------------------------------------------------------
// Multipart bodies

constexpr std::string_view kBoundary = "----WebKitFormBoundaryx7Qe";

// One text part of a body, with its leading delimiter.
std::string textPart(std::string_view name, std::string_view value) {
    // The line end after the value belongs to the next delimiter, not to the content, so parts can
    // simply be joined and must be followed by another part or by closing(). The name goes in
    // unescaped, so a quote or backslash in it would change the header.
    return "--"s.append(kBoundary)
        .append("\r\nContent-Disposition: form-data; name=\"")
        .append(name)
        .append("\"\r\n\r\n")
        .append(value)
        .append("\r\n");
}

// The two dashes after the boundary mark the end of the form. Without them finish() reports a body
// that ends before its last boundary.
std::string closing() { return "--"s.append(kBoundary).append("--\r\n"); }

// Feeds `body` in pieces of `size` bytes.
Result<FormFields> readInChunks(std::string_view body, size_t size) {
    MultipartReader reader{std::string(kBoundary)};
    // substr shortens the last piece to what is left. `size` must not be zero, or the loop would
    // not advance; an empty body leads straight to finish() without a single feed.
    for (size_t i = 0; i < body.size(); i += size) reader.feed(body.substr(i, size));
    return reader.finish();
}

TEST(MultipartReader, ReadsTextFieldsInBodyOrder) {
    std::string body =
        textPart("url", "https://example.com/a?b=1") + textPart("custom_name", "") + closing();
    auto fields = decodeMultipart(body, std::string(kBoundary));
    ASSERT_TRUE(fields) << fields.error().text;
    EXPECT_EQ(*fields, (FormFields{{"url", "https://example.com/a?b=1"}, {"custom_name", ""}}));
}

TEST(MultipartReader, KeepsEveryOccurrenceSoTheFirstValueWins) {
    std::string body = textPart("url", "first") + textPart("url", "second") + closing();
    auto fields = decodeMultipart(body, std::string(kBoundary));
    ASSERT_TRUE(fields) << fields.error().text;
    // Both pairs stay in the list. Letting the first one win is left to firstValue, so the reader
    // must neither merge nor overwrite repeated names.
    EXPECT_EQ(fields->size(), 2u);
    EXPECT_EQ(firstValue(*fields, "url"), "first");
}

TEST(MultipartReader, KeepsContentBytesExactly) {
    // Mixes bytes that a line-based reader could alter: leading spaces, a lone LF, a lone CR, an
    // empty line, a line starting with "--" and a zero byte. The s suffix keeps what follows the
    // zero byte.
    const std::string value = "  two\r\nlines\nand\r a CR\r\n\r\n--not-the-boundary\0end"s;
    // The second value is a single CR, so the body holds CR CR LF before the closing delimiter.
    // Just the last CR LF may be taken off as part of the delimiter.
    std::string body = textPart("url", value) + textPart("custom_name", "\r") + closing();
    auto fields = decodeMultipart(body, std::string(kBoundary));
    ASSERT_TRUE(fields) << fields.error().text;
    EXPECT_EQ(*fields, (FormFields{{"url", value}, {"custom_name", "\r"}}));
}

TEST(MultipartReader, ReadsWhatBrowsersAndOtherClientsSend) {
    struct Case {
        const char* label;
        std::string body;
        FormFields want;
    };
    const std::string b(kBoundary);
    // A delimiter is a line start, "--" and the boundary, followed by "--", padding or a line end.
    // So "--" + b + "X" and "--" + b + "-y" remain content. The line end before a delimiter is
    // dropped from the value, and the empty line that ends a header block can serve as that line
    // end, which gives an empty value. Parts without a form-data name and parts with a filename
    // are read past without adding a field.
    const Case kCases[] = {
        {"preamble and epilogue ignored",
         "This is the preamble.\r\n--" + b + "\r\n" +
             "Content-Disposition: form-data; name=\"url\"\r\n\r\nx\r\n--" + b +
             "--\r\nThis is the epilogue.\r\n--" + b + "\r\nnot read",
         {{"url", "x"}}},
        {"LF line ends",
         "--" + b + "\nContent-Disposition: form-data; name=\"url\"\n\nx\n--" + b + "\n" +
             "Content-Disposition: form-data; name=\"custom_name\"\n\ny\n--" + b + "--",
         {{"url", "x"}, {"custom_name", "y"}}},
        {"padding after the boundary",
         "--" + b + " \t\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\nx\r\n--" + b + "--",
         {{"url", "x"}}},
        {"more headers, names in any case, unquoted name",
         "--" + b + "\r\nX-Other: 1\r\ncontent-DISPOSITION:Form-Data;name=url\r\n" +
             "Content-Type: text/plain; charset=utf-8\r\n\r\nx\r\n--" + b + "--",
         {{"url", "x"}}},
        {"folded Content-Disposition",
         "--" + b + "\r\nContent-Disposition: form-data;\r\n\tname=\"url\"\r\n\r\nx\r\n--" + b +
             "--",
         {{"url", "x"}}},
        {"only the first Content-Disposition counts",
         "--" + b + "\r\nContent-Disposition: form-data; name=\"url\"\r\n" +
             "Content-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--" + b + "--",
         {{"url", "x"}}},
        {"empty content right after the header block",
         "--" + b + "\r\nContent-Disposition: form-data; name=\"custom_name\"\r\n\r\n--" + b +
             "\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\nx\r\n--" + b + "--",
         {{"custom_name", ""}, {"url", "x"}}},
        {"a name that is not ASCII, and quoted characters",
         "--" + b + "\r\nContent-Disposition: form-data; name=\"é \\\"q\\\"\"\r\n\r\nx\r\n--" + b +
             "--",
         {{"é \"q\"", "x"}}},
        {"parts without a name or another disposition skipped",
         "--" + b + "\r\nContent-Disposition: form-data\r\n\r\na\r\n--" + b +
             "\r\nContent-Disposition: attachment; name=\"url\"\r\n\r\nb\r\n--" + b +
             "\r\n\r\nc\r\n--" + b + "\r\nContent-Type: text/plain\r\n\r\nd\r\n--" + b +
             "\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\ne\r\n--" + b + "--",
         {{"url", "e"}}},
        {"file parts skipped, an empty filename too",
         "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n" +
             "Content-Type: text/plain\r\n\r\nfile bytes\r\n--" + b +
             "\r\nContent-Disposition: form-data; name=\"g\"; filename=\"\"\r\n\r\n\r\n--" + b +
             "\r\nContent-Disposition: form-data; name=\"h\"; filename*=UTF-8''%C3%A9\r\n\r\n" +
             "z\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\nx\r\n--" + b +
             "--",
         {{"url", "x"}}},
        {"quoted-printable taken raw",
         "--" + b + "\r\nContent-Disposition: form-data; name=\"url\"\r\n" +
             "Content-Transfer-Encoding: quoted-printable\r\n\r\na=3Db\r\n--" + b + "--",
         {{"url", "a=3Db"}}},
        {"boundary inside content but not after a line end and \"--\"",
         "--" + b + "\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\nx" + b + " --" + b +
             " \r\n-" + b + "\r\n" + b + "\r\n--" + b + "--",
         {{"url", "x" + b + " --" + b + " \r\n-" + b + "\r\n" + b}}},
        {"boundary after a line end and \"--\" that goes on",
         "--" + b + "\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\nx\r\n--" + b +
             "X\r\n--" + b + "-y\r\n--" + b + "--",
         {{"url", "x\r\n--" + b + "X\r\n--" + b + "-y"}}},
        {"a longer boundary in the preamble is no delimiter",
         "--" + b + "X\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\n" +
             "x\r\n--" + b + "--",
         {{"url", "x"}}},
        {"only a closing delimiter", "--" + b + "--\r\n", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        auto fields = decodeMultipart(c.body, b);
        // The case has to stop here on failure, because the next line reads the fields, which
        // exist only in a successful result.
        ASSERT_TRUE(fields) << fields.error().text;
        EXPECT_EQ(*fields, c.want);
    }
}

TEST(MultipartReader, FedOneByteAtATimeReadsAsFedWhole) {
    const std::string b(kBoundary);
    // Packs the awkward spots into one body: a boundary followed by "X" inside a value, a file
    // part with stray CRs and a boundary followed by a single "-", a value made of line ends, an
    // empty value right after its headers, a padded delimiter before a part with no headers, and
    // text after the closing delimiter.
    std::string body = "preamble\r\n" + textPart("url", "https://example.com/x\r\n--" + b + "X") +
                       "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"; " +
                       "filename=\"a\"\r\n\r\n\r\n\r\r\n--" + b + "-\r\n" +
                       textPart("custom_name", "\r\r\n\n") + "--" + b +
                       "\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n--" + b +
                       "  \r\n\r\n\r\n--" + b + "--epilogue";
    auto whole = decodeMultipart(body, b);
    ASSERT_TRUE(whole) << whole.error().text;
    // The file part "f" and the part without headers leave no field, while "e" stays with its
    // empty value.
    EXPECT_EQ(*whole, (FormFields{{"url", "https://example.com/x\r\n--" + b + "X"},
                                  {"custom_name", "\r\r\n\n"},
                                  {"e", ""}}));
    // Small and odd sizes make the cuts fall at shifting places within the delimiters, line ends
    // and header lines, so the state kept between feeds is put to use.
    for (size_t size : {1, 2, 3, 5, 7, 64, 1000}) {
        SCOPED_TRACE(size);
        auto chunked = readInChunks(body, size);
        ASSERT_TRUE(chunked) << chunked.error().text;
        EXPECT_EQ(*chunked, *whole);
    }
}

TEST(MultipartReader, EveryCutOfTheBodyIntoTwoChunksReadsTheSame) {
    const std::string b(kBoundary);
    // "x\r\n-" ends like the start of a delimiter, and "y\r" puts a CR before the real line end.
    // When the input stops there, the reader has to hold such bytes back until the next chunk
    // shows whether they are content.
    std::string body = textPart("url", "x\r\n-") + textPart("custom_name", "y\r") + closing();
    const FormFields want = {{"url", "x\r\n-"}, {"custom_name", "y\r"}};
    // Runs up to and including body.size(), so the first and the last round feed one empty chunk,
    // which must change nothing.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
        SCOPED_TRACE(cut);
        MultipartReader reader(b);
        reader.feed(std::string_view(body).substr(0, cut));
        reader.feed(std::string_view(body).substr(cut));
        auto fields = reader.finish();
        ASSERT_TRUE(fields) << fields.error().text;
        EXPECT_EQ(*fields, want);
    }
}

TEST(MultipartReader, SkipsA100MiBFilePartWithoutHoldingIt) {
    const std::string b(kBoundary);
    MultipartReader reader(b);
    reader.feed(textPart("url", "before"));
    reader.feed("--" + b +
                "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"big.bin\"\r\n" +
                "Content-Type: application/octet-stream\r\n\r\n");
    // File content with line ends and near-delimiters, in chunks of 1 MiB.
    std::string chunk(1024 * 1024, 'z');
    for (size_t i = 0; i + 200 < chunk.size(); i += 4096) {
        // Replaces as many bytes as it inserts, 2 + 2 + 26 + 1 = 31, so the chunk stays at exactly
        // 1 MiB. The bound of 200 in the loop keeps the replaced range inside the chunk.
        chunk.replace(i, 2 + 2 + b.size() + 1, "\r\n--" + b + "X");
    }
    for (int i = 0; i < 100; ++i) {
        reader.feed(chunk);
        // The most that may wait between feeds is one possible delimiter: a line end, two dashes
        // and the boundary, here 30 bytes. It is checked after each chunk, so memory that grows
        // with the file would show up early.
        ASSERT_LE(reader.bufferedBytes(), 2 + 2 + b.size());
    }
    // Ends the file content with the line end that the next delimiter needs. Without it, the "--"
    // of the following part would stand in mid-line and count as file bytes.
    reader.feed("\r\n");
    reader.feed(textPart("custom_name", "after"));
    reader.feed(closing());
    auto fields = reader.finish();
    ASSERT_TRUE(fields) << fields.error().text;
    EXPECT_EQ(*fields, (FormFields{{"url", "before"}, {"custom_name", "after"}}));
    // Nothing of the file is kept: the fields hold only their own few bytes.
    for (const auto& [name, value] : *fields) EXPECT_LT(value.capacity(), 4096u) << name;
}

TEST(MultipartReader, TextUpToTheLimitIsKeptAndOneByteMoreFails) {
    const std::string b(kBoundary);
    // Names and values together: "url" (3) + "a" (1) + the big value.
    std::string big(kMaxMultipartText - 4, 'v');
    // Stops right after the header block of "a", so whatever is fed next is the content of that
    // field.
    std::string head =
        textPart("url", "") + "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
    {
        MultipartReader reader(b);
        reader.feed(head);
        // Feeds the value in pieces of 1 MiB, so the limit has to hold for the running total and
        // not just for one chunk.
        for (size_t i = 0; i < big.size(); i += 1 << 20)
            reader.feed(std::string_view(big).substr(i, 1 << 20));
        reader.feed("\r\n" + closing());
        auto fields = reader.finish();
        ASSERT_TRUE(fields) << fields.error().text;
        ASSERT_EQ(fields->size(), 2u);
        EXPECT_EQ((*fields)[1].second.size(), big.size());
    }
    {
        MultipartReader reader(b);
        reader.feed(head);
        reader.feed(big);
        // One more "v" brings the total to 3 + 1 + 44040188 + 1 = 44040193 bytes, one past the
        // limit. The form is closed properly, so the size is the sole reason to fail.
        reader.feed("v\r\n" + closing());
        auto fields = reader.finish();
        ASSERT_FALSE(fields);
        EXPECT_EQ(fields.error().text, "multipart text fields exceed 44040192 bytes");
    }
}

TEST(MultipartReader, FilesDoNotCountTowardsTheTextLimit) {
    const std::string b(kBoundary);
    MultipartReader reader(b);
    reader.feed("--" + b +
                "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n");
    std::string chunk(1 << 20, 'f');
    // Because of the "<=", the loop sends 43 chunks of 1 MiB, one more than the 42 MiB allowed for
    // text. The same bytes in a text field would fail.
    for (size_t sent = 0; sent <= kMaxMultipartText; sent += chunk.size()) reader.feed(chunk);
    reader.feed("\r\n" + textPart("url", "x") + closing());
    auto fields = reader.finish();
    ASSERT_TRUE(fields) << fields.error().text;
    EXPECT_EQ(*fields, (FormFields{{"url", "x"}}));
}

TEST(MultipartReader, TooManyTextFieldsFail) {
    std::string body;
    // Short names and empty values keep the text near 10000 bytes, far below the size limit, so
    // the number of fields alone decides. Repeated names count separately.
    for (size_t i = 0; i < kMaxMultipartFields; ++i) body += textPart("a", "");
    auto atLimit = decodeMultipart(body + closing(), std::string(kBoundary));
    ASSERT_TRUE(atLimit) << atLimit.error().text;
    EXPECT_EQ(atLimit->size(), kMaxMultipartFields);

    auto beyond = decodeMultipart(body + textPart("a", "") + closing(), std::string(kBoundary));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().text, "multipart form has more than 10000 text fields");
}

TEST(MultipartReader, HeaderBlockBeyond16KiBFails) {
    const std::string b(kBoundary);
    // Builds a form whose header block has exactly `blockBytes` bytes, counting line ends and the
    // closing empty line but not the delimiter line. For 16384 the filler value gets 16384 - 44 -
    // 2 - 10 - 2 = 16326 characters. The sizes are unsigned, so `blockBytes` must be at least 58.
    auto bodyWithHeaderBlock = [&](size_t blockBytes) {
        std::string disposition = "Content-Disposition: form-data; name=\"url\"\r\n";
        std::string filler = "X-Filler: ";
        // The block: filler line, disposition line, empty line.
        size_t fillerValue = blockBytes - disposition.size() - 2 - filler.size() - 2;
        return "--" + b + "\r\n" + filler + std::string(fillerValue, 'h') + "\r\n" + disposition +
               "\r\nx\r\n" + closing();
    };
    auto atLimit = decodeMultipart(bodyWithHeaderBlock(kMaxPartHeaderBytes), b);
    ASSERT_TRUE(atLimit) << atLimit.error().text;
    EXPECT_EQ(*atLimit, (FormFields{{"url", "x"}}));

    // The same error has to come whether the block arrives byte by byte or complete in one chunk,
    // where its end is already in view.
    for (size_t size : {size_t{1}, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        auto beyond = readInChunks(bodyWithHeaderBlock(kMaxPartHeaderBytes + 1), size);
        ASSERT_FALSE(beyond);
        EXPECT_EQ(beyond.error().text, "multipart part header block is larger than 16384 bytes");
    }

    // A header line that never ends fails as soon as it passes the limit.
    MultipartReader reader(b);
    reader.feed("--" + b + "\r\nX-Endless: ");
    std::string chunk(4096, 'h');
    // "X-Endless: " has 11 bytes, so the fourth chunk passes the limit with 11 + 4 * 4096 = 16395.
    // The remaining feeds must leave the error as it is.
    for (int i = 0; i < 1000; ++i) reader.feed(chunk);
    auto endless = reader.finish();
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().text, "multipart part header block is larger than 16384 bytes");
}

TEST(MultipartReader, UnfinishedOrMalformedBodiesFail) {
    const std::string b(kBoundary);
    const std::string complete = textPart("url", "x") + closing();
    struct Case {
        const char* label;
        std::string body;
        std::string_view failure;
    };
    // Syntax errors are reported as such; the other cases fail in finish() because no closing
    // delimiter was seen. Padding after a boundary settles that the line is a delimiter, so "--" +
    // b + " x" is an error, while an "X" directly after the boundary would just be content. The
    // "ends in the content" case cuts the complete form right after its value "x".
    const Case kCases[] = {
        {"empty body", "", "multipart body ends before its last boundary"},
        {"no delimiter at all", "url=x", "multipart body ends before its last boundary"},
        {"no closing delimiter", textPart("url", "x"),
         "multipart body ends before its last boundary"},
        {"closing delimiter cut short", textPart("url", "x") + "--" + b + "-",
         "multipart body ends before its last boundary"},
        {"ends in the content", complete.substr(0, complete.find("x\r\n") + 1),
         "multipart body ends before its last boundary"},
        {"ends in the header block", "--" + b + "\r\nContent-Disposition: form-data; name=",
         "multipart body ends before its last boundary"},
        {"ends after the delimiter line", "--" + b + "\r\n",
         "multipart body ends before its last boundary"},
        {"text after the boundary's padding", "--" + b + " x\r\n\r\n\r\n--" + b + "--",
         "malformed multipart delimiter line"},
        {"CR without LF after the boundary", "--" + b + "\rx\r\n\r\n--" + b + "--",
         "malformed multipart delimiter line"},
        {"header line without a colon",
         "--" + b + "\r\nContent-Disposition\r\n\r\nx\r\n--" + b + "--",
         "malformed multipart part header line"},
        {"header name with a space",
         "--" + b + "\r\nContent Disposition: form-data; name=url" + "\r\n\r\nx\r\n--" + b + "--",
         "malformed multipart part header line"},
        {"continuation line first", "--" + b + "\r\n name=url\r\n\r\nx\r\n--" + b + "--",
         "malformed multipart part header line"},
        {"unterminated quote in the disposition",
         "--" + b + "\r\nContent-Disposition: form-data; name=\"url\r\n\r\nx\r\n--" + b + "--",
         "malformed multipart Content-Disposition"},
        {"name given twice",
         "--" + b + "\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\nx\r\n--" + b + "--",
         "malformed multipart Content-Disposition"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        // One byte at a time and, since these bodies are far shorter than 1 MiB, all at once. The
        // error text must be the same both ways.
        for (size_t size : {size_t{1}, size_t{1} << 20}) {
            SCOPED_TRACE(size);
            auto fields = readInChunks(c.body, size);
            ASSERT_FALSE(fields);
            EXPECT_EQ(fields.error().text, c.failure);
        }
    }
}

TEST(MultipartReader, BoundaryMustHaveOneTo70Characters) {
    // "----" would be the closing delimiter of an empty boundary, so the body itself gives no
    // reason to fail and the error has to come from the boundary check.
    auto empty = decodeMultipart("----\r\n", "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text, "multipart boundary is empty");

    std::string longest(70, 'b');
    auto at70 = decodeMultipart("--" + longest + "\r\nContent-Disposition: form-data; name=a\r\n" +
                                    "\r\nx\r\n--" + longest + "--",
                                longest);
    ASSERT_TRUE(at70) << at70.error().text;
    EXPECT_EQ(*at70, (FormFields{{"a", "x"}}));

    std::string tooLong(71, 'b');
    // The body is a proper closing delimiter for this boundary and would read as an empty form if
    // the length were allowed.
    auto at71 = decodeMultipart("--" + tooLong + "--", tooLong);
    ASSERT_FALSE(at71);
    EXPECT_EQ(at71.error().text, "multipart boundary is longer than 70 characters");
}

TEST(MultipartReader, FailedReaderIgnoresFurtherChunks) {
    const std::string b(kBoundary);
    MultipartReader reader(b);
    reader.feed("--" + b + "\r\nbroken header\r\n\r\n");
    // These bytes are a complete form on their own. finish() must still report the first error, so
    // a failed reader cannot recover, and a new form needs a new reader.
    reader.feed(textPart("url", "x") + closing());
    auto fields = reader.finish();
    ASSERT_FALSE(fields);
    EXPECT_EQ(fields.error().text, "malformed multipart part header line");
}

}  // namespace
}  // namespace quorvo
