#pragma once
// Form bodies: application/x-www-form-urlencoded decoded whole, multipart/form-data read
// incrementally as it streams in, and the Content-Type pieces that choose between them. Every
// decoder is a pure function of the bytes it is given.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_message.h"
#include "platform/result.h"

namespace quorvo {

// The largest url-encoded body that is decoded (10 MiB).
inline constexpr size_t kMaxUrlEncodedBody = 10 * 1024 * 1024;
// The memory allowance for multipart bodies (32 MiB).
inline constexpr size_t kMultipartMemory = 32 * 1024 * 1024;
// The most bytes that the text fields of one multipart body may hold together, names and values
// counted (42 MiB).
inline constexpr size_t kMaxMultipartText = kMultipartMemory + kMaxUrlEncodedBody;
// The most text fields one multipart body may hold. Each field costs bookkeeping beyond its bytes,
// so a body of many tiny fields is bounded by count as well.
inline constexpr size_t kMaxMultipartFields = 10000;
// The largest header block of one multipart part, its line ends counted (16 KiB).
inline constexpr size_t kMaxPartHeaderBytes = 16 * 1024;
// The longest multipart boundary (a boundary has 1 to 70 characters).
inline constexpr size_t kMaxBoundaryLength = 70;

// Decodes an application/x-www-form-urlencoded body into its pairs in body order, by the rules of
// parseQuery (a malformed pair is skipped, the others kept; the first value of a name is read with
// firstValue). A body longer than kMaxUrlEncodedBody gives no fields at all.
[[nodiscard]] FormFields decodeUrlEncoded(std::string_view body);

// The first value of `name` among the pairs of a url-encoded body, the same as firstValue of
// decodeUrlEncoded, read without decoding any other pair: the body is scanned piece by piece, each
// key compared with `name` as it unescapes, and only the value found is decoded. Nothing when no
// pair has that name, and for a body longer than kMaxUrlEncodedBody.
[[nodiscard]] std::optional<std::string> urlEncodedField(std::string_view body,
                                                         std::string_view name);

// The media type of a Content-Type value: the text before the first ";", without surrounding
// spaces and tabs, in lower case ("multipart/form-data" for "Multipart/Form-Data; boundary=x").
// The empty text for an empty value.
[[nodiscard]] std::string mediaType(std::string_view contentType);

// One parameter of a Content-Type value, its name matched without regard to letter case; the value
// is a token or a quoted string, which is unquoted (a backslash escapes the character after it).
// Parameters are separated by ";", with optional spaces and tabs around ";" and "="; empty
// parameters (";;", a trailing ";") are passed over. Gives nothing when the parameter is absent,
// and also when the parameter list is malformed anywhere (a name that is not a token, a missing
// "=", an empty unquoted value, an unterminated quoted string, text after a value) or names this
// parameter twice, since then no reading of it is certain.
[[nodiscard]] std::optional<std::string> mediaTypeParameter(std::string_view contentType,
                                                            std::string_view name);

// An incremental multipart/form-data reader, fed the body chunk by chunk as it arrives, in any
// chunking (down to one byte at a time) and in time linear in the body's length. It keeps only
// text fields and never holds more of a body than a part's header block or a few bytes more than
// the boundary, whatever the size of the parts.
//
// The body: a preamble, ignored; delimiter lines; a part after each delimiter line but the last;
// an epilogue after the last, ignored. A delimiter is a line end, "--" and the boundary; at the
// very start of the body it needs no line end before it. After the boundary, "--" makes it the
// last delimiter; a space, tab, CR or LF makes it an ordinary one, whose line must then hold only
// spaces and tabs before its line end, and a part follows. Anything else after the boundary (a
// letter, a lone "-") means the line is no delimiter but content (or preamble), and so is the
// boundary anywhere but right after a line end and "--". Line ends are CR LF or a lone LF,
// everywhere: a CR right before the LF of a delimiter belongs to the delimiter, not to the part's
// content.
//
// A part: header lines, an empty line, then content up to the next delimiter. A header line is a
// name of token characters, ":", and a value; a line beginning with a space or tab continues the
// previous header's value. When the content is empty, the delimiter may follow the empty line
// directly. A part whose "Content-Disposition" is "form-data" with a "name" parameter and no
// "filename" (or "filename*") parameter is a text field: that name and the content, raw (a
// Content-Transfer-Encoding is not applied). Parts with a filename (files, also with an empty
// filename) are skipped as they stream by, and so are parts without a Content-Disposition, of
// another disposition, or without a name. Only the first Content-Disposition header counts.
//
// The whole form fails, giving no fields at all, when: the boundary is empty or longer than
// kMaxBoundaryLength; the text fields' names and values together exceed kMaxMultipartText bytes;
// there are more than kMaxMultipartFields text fields; a header block exceeds kMaxPartHeaderBytes;
// a header line is malformed or a Content-Disposition does not parse (by the parameter rules of
// mediaTypeParameter); a delimiter line holds anything but spaces and tabs after the boundary; or
// the body ends before its last delimiter. A failed reader drops what it held and ignores further
// chunks.
class MultipartReader {
public:
    // `boundary` is the Content-Type's boundary parameter, unquoted.
    explicit MultipartReader(std::string boundary);

    // Reads the next chunk of the body. Cheap once the reader has failed or seen the last
    // delimiter.
    void feed(std::string_view chunk);

    // After the last chunk: the text fields in body order, or the failure, with a text such as
    // "multipart body ends before its last boundary".
    [[nodiscard]] Result<FormFields> finish();

    // How many bytes of the body the reader holds unconsumed between chunks: never more than a
    // part's header block or a few bytes more than the boundary.
    [[nodiscard]] size_t bufferedBytes() const { return buffer_.size(); }

    // How many bytes the reader holds in all: the unconsumed bytes and the text fields kept so far.
    // Never more than the bytes it was fed.
    [[nodiscard]] size_t heldBytes() const {
        return state_ == State::Failed ? 0 : buffer_.size() + textBytes_;
    }

private:
    enum class State { Preamble, DelimiterLine, Headers, Content, Done, Failed };
    enum class Delimiter { None, NeedMore, Part, Last };
    struct Found {
        size_t at;  // where the delimiter's LF lies in buffer_
        Delimiter kind;
    };

    void run();
    [[nodiscard]] size_t scanPreamble(size_t pos);
    [[nodiscard]] size_t scanDelimiterLine(size_t pos);
    [[nodiscard]] size_t scanHeaders(size_t pos);
    [[nodiscard]] size_t scanContent(size_t pos);
    [[nodiscard]] Found findDelimiter(size_t from) const;
    void startHeaders();
    void headerLine(std::string_view line);
    void startContent();
    void keepText(size_t from, size_t to);
    void fail(std::string text);

    std::string delimiter_;  // LF, "--" and the boundary
    State state_ = State::Preamble;
    std::string failure_;
    // Bytes received but not consumed yet: a header line, or a few bytes more than the delimiter,
    // besides the slice of a chunk being read.
    std::string buffer_;

    // The current part's header block.
    size_t scanFrom_ = 0;  // where the search for the next LF goes on in buffer_
    size_t headerBytes_ = 0;
    bool sawHeader_ = false;
    bool inDisposition_ = false;  // the last header line was the Content-Disposition
    std::optional<std::string> disposition_;

    // The current part's content.
    bool keeping_ = false;         // a text field: its content goes to fields_.back()
    bool leadingLineEnd_ = false;  // the byte at the scan position is the header block's last LF

    size_t textBytes_ = 0;
    FormFields fields_;
};

// Reads a whole multipart/form-data body with MultipartReader in one go.
[[nodiscard]] Result<FormFields> decodeMultipart(std::string_view body, std::string boundary);

}  // namespace quorvo
