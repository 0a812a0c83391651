#include "platform/form.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "platform/url.h"

namespace quorvo {

namespace {

// Chunks are read in slices of at most this many bytes, so that a large chunk is never copied
// whole into the reader's buffer.
constexpr size_t kSliceBytes = 64 * 1024;

using Parameters = std::vector<std::pair<std::string, std::string>>;

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The parameters after a media type or disposition type (the text after its first ";"), names in
// lower case, in order. Nothing when the list is malformed.
std::optional<Parameters> parseParameters(std::string_view text) {
    Parameters params;
    size_t i = 0;
    const size_t n = text.size();
    auto skipSpace = [&] {
        while (i < n && isSpaceOrTab(text[i])) ++i;
    };
    auto token = [&] {
        size_t start = i;
        while (i < n && isTokenChar(text[i])) ++i;
        return text.substr(start, i - start);
    };
    while (true) {
        skipSpace();
        if (i == n) return params;
        if (text[i] == ';') {
            ++i;
            continue;
        }
        std::string_view name = token();
        if (name.empty()) return std::nullopt;
        skipSpace();
        if (i == n || text[i] != '=') return std::nullopt;
        ++i;
        skipSpace();
        std::string value;
        if (i < n && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                char c = text[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (i == n) return std::nullopt;
                    c = text[i++];
                }
                value += c;
            }
            if (!closed) return std::nullopt;
        } else {
            std::string_view bare = token();
            if (bare.empty()) return std::nullopt;
            value.assign(bare);
        }
        params.emplace_back(asciiLower(name), std::move(value));
        skipSpace();
        if (i == n) return params;
        if (text[i] != ';') return std::nullopt;
        ++i;
    }
}

// The value of the parameter `lowerName`; nothing when it is absent or named twice. `twice` tells
// the two apart.
std::optional<std::string> findParameter(const Parameters& params, std::string_view lowerName,
                                         bool& twice) {
    std::optional<std::string> found;
    twice = false;
    for (const auto& [name, value] : params) {
        if (name != lowerName) continue;
        if (found) {
            twice = true;
            return std::nullopt;
        }
        found = value;
    }
    return found;
}

std::string_view afterFirstSemicolon(std::string_view text) {
    size_t semicolon = text.find(';');
    return semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Url-encoded bodies and Content-Type

FormFields decodeUrlEncoded(std::string_view body) {
    if (body.size() > kMaxUrlEncodedBody) return {};
    return parseQuery(body);
}

namespace {

// Whether the query-escaped `escaped` unescapes to exactly `name`, without making the unescaped
// text. A malformed escape gives false: such a key belongs to a pair that is skipped.
bool unescapesTo(std::string_view escaped, std::string_view name) {
    size_t j = 0;
    for (size_t i = 0; i < escaped.size(); ++i, ++j) {
        char c = escaped[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            if (i + 2 >= escaped.size()) return false;
            int high = hexDigitValue(escaped[i + 1]);
            int low = hexDigitValue(escaped[i + 2]);
            if (high < 0 || low < 0) return false;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (j == name.size() || name[j] != c) return false;
    }
    return j == name.size();
}

}  // namespace

std::optional<std::string> urlEncodedField(std::string_view body, std::string_view name) {
    if (body.size() > kMaxUrlEncodedBody) return std::nullopt;
    while (!body.empty()) {
        size_t amp = body.find('&');
        std::string_view piece = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (piece.empty() || piece.find(';') != std::string_view::npos) continue;

        size_t eq = piece.find('=');
        if (!unescapesTo(piece.substr(0, eq), name)) continue;
        auto value =
            queryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        if (value) return value;
    }
    return std::nullopt;
}

std::string mediaType(std::string_view contentType) {
    return asciiLower(trimBlanks(contentType.substr(0, contentType.find(';'))));
}

std::optional<std::string> mediaTypeParameter(std::string_view contentType, std::string_view name) {
    auto params = parseParameters(afterFirstSemicolon(contentType));
    if (!params) return std::nullopt;
    bool twice = false;
    return findParameter(*params, asciiLower(name), twice);
}

// ---------------------------------------------------------------------------
// MultipartReader

MultipartReader::MultipartReader(std::string boundary) {
    if (boundary.empty()) {
        fail("multipart boundary is empty");
        return;
    }
    if (boundary.size() > kMaxBoundaryLength) {
        fail("multipart boundary is longer than 70 characters");
        return;
    }
    delimiter_ = "\n--" + boundary;
    // The first delimiter may open the body without a line end before it.
    buffer_ = "\n";
}

void MultipartReader::feed(std::string_view chunk) {
    while (!chunk.empty() && state_ != State::Done && state_ != State::Failed) {
        size_t take = std::min(chunk.size(), kSliceBytes);
        buffer_.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        run();
    }
}

Result<FormFields> MultipartReader::finish() {
    if (state_ == State::Failed) return Failure{failure_};
    if (state_ != State::Done) return Failure{"multipart body ends before its last boundary"};
    return std::move(fields_);
}

void MultipartReader::fail(std::string text) {
    state_ = State::Failed;
    failure_ = std::move(text);
    std::string().swap(buffer_);
    FormFields().swap(fields_);
}

// Consumes as much of buffer_ as the state allows, then drops what was consumed. A scan gives
// the new position; a scan that neither moves nor changes the state waits for more bytes.
void MultipartReader::run() {
    size_t pos = 0;
    while (true) {
        State before = state_;
        size_t next = pos;
        switch (state_) {
            case State::Preamble:
                next = scanPreamble(pos);
                break;
            case State::DelimiterLine:
                next = scanDelimiterLine(pos);
                break;
            case State::Headers:
                next = scanHeaders(pos);
                break;
            case State::Content:
                next = scanContent(pos);
                break;
            case State::Done:
                std::string().swap(buffer_);
                return;
            case State::Failed:
                return;
        }
        if (state_ == State::Failed) return;
        if (state_ == before && next == pos) break;
        pos = next;
    }
    buffer_.erase(0, pos);
    if (state_ == State::Headers) scanFrom_ -= pos;
}

// The first delimiter in buffer_ from `from` on that is one, or is one unless the bytes still to
// come say otherwise.
MultipartReader::Found MultipartReader::findDelimiter(size_t from) const {
    const size_t m = delimiter_.size();
    for (size_t i = buffer_.find(delimiter_, from); i != std::string::npos;
         i = buffer_.find(delimiter_, i + 1)) {
        size_t after = i + m;
        if (after == buffer_.size()) return {i, Delimiter::NeedMore};
        char c = buffer_[after];
        if (c == '-') {
            if (after + 1 == buffer_.size()) return {i, Delimiter::NeedMore};
            if (buffer_[after + 1] == '-') return {i, Delimiter::Last};
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            return {i, Delimiter::Part};
        }
        // The boundary is only the start of a longer line: not a delimiter.
    }
    return {std::string::npos, Delimiter::None};
}

size_t MultipartReader::scanPreamble(size_t pos) {
    Found found = findDelimiter(pos);
    switch (found.kind) {
        case Delimiter::None: {
            // Only the last bytes can still begin a delimiter.
            size_t keep = delimiter_.size() - 1;
            return buffer_.size() > pos + keep ? buffer_.size() - keep : pos;
        }
        case Delimiter::NeedMore:
            return found.at;
        case Delimiter::Part:
            state_ = State::DelimiterLine;
            return found.at + delimiter_.size();
        case Delimiter::Last:
            state_ = State::Done;
            return buffer_.size();
    }
    return pos;
}

// After the boundary of an ordinary delimiter: spaces and tabs, then a line end.
size_t MultipartReader::scanDelimiterLine(size_t pos) {
    while (pos < buffer_.size()) {
        char c = buffer_[pos];
        if (isSpaceOrTab(c)) {
            ++pos;
        } else if (c == '\n') {
            startHeaders();
            return pos + 1;
        } else if (c == '\r') {
            if (pos + 1 == buffer_.size()) return pos;
            if (buffer_[pos + 1] != '\n') break;
            startHeaders();
            return pos + 2;
        } else {
            break;
        }
    }
    if (pos < buffer_.size()) fail("malformed multipart delimiter line");
    return pos;
}

void MultipartReader::startHeaders() {
    state_ = State::Headers;
    scanFrom_ = 0;
    headerBytes_ = 0;
    sawHeader_ = false;
    inDisposition_ = false;
    disposition_.reset();
}

size_t MultipartReader::scanHeaders(size_t pos) {
    scanFrom_ = std::max(scanFrom_, pos);
    size_t lf = buffer_.find('\n', scanFrom_);
    if (lf == std::string::npos) {
        if (headerBytes_ + (buffer_.size() - pos) > kMaxPartHeaderBytes)
            fail("multipart part header block is larger than 16384 bytes");
        scanFrom_ = buffer_.size();
        return pos;
    }
    headerBytes_ += lf + 1 - pos;
    if (headerBytes_ > kMaxPartHeaderBytes) {
        fail("multipart part header block is larger than 16384 bytes");
        return pos;
    }
    std::string_view line(buffer_.data() + pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
        startContent();
        // The LF stays: a delimiter may begin with it when the content is empty.
        return lf;
    }
    headerLine(line);
    scanFrom_ = lf + 1;
    return lf + 1;
}

void MultipartReader::headerLine(std::string_view line) {
    if (isSpaceOrTab(line.front())) {
        if (!sawHeader_) {
            fail("malformed multipart part header line");
        } else if (inDisposition_) {
            disposition_->append(" ").append(trimBlanks(line));
        }
        return;
    }
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); })) {
        fail("malformed multipart part header line");
        return;
    }
    sawHeader_ = true;
    inDisposition_ = false;
    if (!disposition_ && equalsIgnoreCase(name, "content-disposition")) {
        disposition_ = std::string(trimBlanks(line.substr(colon + 1)));
        inDisposition_ = true;
    }
}

// At the end of a part's header block: decides whether the part is a text field.
void MultipartReader::startContent() {
    state_ = State::Content;
    leadingLineEnd_ = true;
    keeping_ = false;
    if (!disposition_) return;

    std::string_view disposition = *disposition_;
    auto params = parseParameters(afterFirstSemicolon(disposition));
    bool nameTwice = false;
    std::optional<std::string> name;
    if (params) name = findParameter(*params, "name", nameTwice);
    if (!params || nameTwice) {
        fail("malformed multipart Content-Disposition");
        return;
    }
    std::string type = mediaType(disposition);
    bool isFile = std::any_of(params->begin(), params->end(), [](const auto& param) {
        return param.first == "filename" || param.first.starts_with("filename*");
    });
    if (type != "form-data" || !name || isFile) return;

    if (fields_.size() == kMaxMultipartFields) {
        fail("multipart form has more than 10000 text fields");
        return;
    }
    textBytes_ += name->size();
    if (textBytes_ > kMaxMultipartText) {
        fail("multipart text fields exceed 44040192 bytes");
        return;
    }
    fields_.emplace_back(std::move(*name), std::string());
    keeping_ = true;
}

void MultipartReader::keepText(size_t from, size_t to) {
    if (to <= from) return;
    leadingLineEnd_ = false;
    if (!keeping_) return;
    textBytes_ += to - from;
    if (textBytes_ > kMaxMultipartText) {
        fail("multipart text fields exceed 44040192 bytes");
        return;
    }
    fields_.back().second.append(buffer_, from, to - from);
}

size_t MultipartReader::scanContent(size_t pos) {
    const size_t m = delimiter_.size();
    // The first content byte: the header block's LF before it is no content.
    const size_t from = pos + (leadingLineEnd_ ? 1 : 0);
    Found found = findDelimiter(pos);
    // Where the content ends before a delimiter at `at`: a CR before its LF belongs to it.
    auto contentEnd = [&](size_t at) {
        return (at > from && buffer_[at - 1] == '\r') ? at - 1 : at;
    };
    switch (found.kind) {
        case Delimiter::None: {
            // A delimiter yet to come begins after these bytes, and its CR, if any, is the last
            // of them: all before it is content.
            size_t safe = buffer_.size() > m ? buffer_.size() - m : 0;
            if (safe <= from) return pos;
            keepText(from, safe);
            return safe;
        }
        case Delimiter::NeedMore: {
            size_t end = contentEnd(found.at);
            if (end <= from) return pos;
            keepText(from, end);
            return end;
        }
        case Delimiter::Part:
            keepText(from, contentEnd(found.at));
            if (state_ == State::Failed) return pos;
            state_ = State::DelimiterLine;
            return found.at + m;
        case Delimiter::Last:
            keepText(from, contentEnd(found.at));
            if (state_ == State::Failed) return pos;
            state_ = State::Done;
            return buffer_.size();
    }
    return pos;
}

Result<FormFields> decodeMultipart(std::string_view body, std::string boundary) {
    MultipartReader reader(std::move(boundary));
    reader.feed(body);
    return reader.finish();
}

}  // namespace quorvo
