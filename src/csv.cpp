/*
 * Writes and reads CSV records, quoting fields where needed. The reader keeps one position and one
 * line count across calls to next(), which takes a record field by field and leaves both at the
 * start of the following line, after a failure too.
 */
#include "csv.h"

namespace quorvo {

void appendCsvRecord(std::string& out, const std::vector<std::string_view>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        std::string_view field = fields[i];
        // An empty field needs no quotes and is written as nothing between its commas.
        if (field.find_first_of("\",\r\n") == std::string_view::npos) {
            out.append(field);
            continue;
        }
        out += '"';
        for (char c : field) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    out += "\r\n";
}

void CsvReader::skipLine() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    if (pos_ < text_.size()) {
        ++pos_;
        ++line_;
    }
}

std::optional<Result<CsvRecord>> CsvReader::next() {
    if (pos_ >= text_.size()) return std::nullopt;
    CsvRecord record;
    record.line = started_ = line_;
    // Skipping starts where reading stopped, not at the record's start, so an unclosed quote,
    // which has consumed the whole text, leaves no further records.
    auto fail = [&](std::string why) -> std::optional<Result<CsvRecord>> {
        skipLine();
        return Result<CsvRecord>(Failure{std::move(why)});
    };
    std::string field;
    while (true) {
        // One field: quoted, or plain up to the next comma or line end.
        if (pos_ < text_.size() && text_[pos_] == '"') {
            ++pos_;
            while (true) {
                if (pos_ >= text_.size()) return fail("a quoted field is never closed");
                const char c = text_[pos_++];
                if (c == '\n') ++line_;
                if (c != '"') {
                    field += c;
                } else if (pos_ < text_.size() && text_[pos_] == '"') {
                    field += '"';
                    ++pos_;
                } else {
                    break;
                }
            }
            const bool ends = pos_ >= text_.size() || text_[pos_] == ',' || text_[pos_] == '\n' ||
                              text_.substr(pos_, 2) == "\r\n";
            if (!ends) return fail("text after a closing quote");
        } else {
            // A CR not followed by LF is an ordinary byte of a plain field.
            while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\n' &&
                   text_.substr(pos_, 2) != "\r\n") {
                if (text_[pos_] == '"') return fail("a quote inside an unquoted field");
                field += text_[pos_++];
            }
        }
        record.fields.push_back(std::move(field));
        field.clear();
        // What ends the field: a comma, or the record.
        if (pos_ < text_.size() && text_[pos_] == ',') {
            // Another field is due even when nothing follows, so a trailing comma gives a last
            // empty field.
            ++pos_;
            continue;
        }
        if (pos_ < text_.size()) {
            pos_ += text_[pos_] == '\r' ? 2 : 1;
            ++line_;
        }
        return Result<CsvRecord>(std::move(record));
    }
}

}  // namespace quorvo
