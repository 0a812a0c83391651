#pragma once
// CSV as RFC 4180 writes it: fields separated by commas, records by CR LF, a field quoted when it
// holds a quote, a comma, CR or LF, with its quotes doubled. Bytes are kept as they are: no
// character set is assumed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quorvo {

// Appends one record (its fields and the CR LF after them) to `out`.
void appendCsvRecord(std::string& out, const std::vector<std::string_view>& fields);

// One record read, with the line it begins on (the first line is 1).
struct CsvRecord {
    std::size_t line = 0;
    std::vector<std::string> fields;
};

// Reads the records of a CSV text one by one. A record ends at CR LF or at LF (or the text's
// end); inside quotes both are part of the field.
class CsvReader {
public:
    explicit CsvReader(std::string_view text) : text_(text) {}

    // The next record, std::nullopt at the end of the text. A record that does not read (a quote
    // inside an unquoted field, text after a closing quote, a quote never closed) fails with what
    // is wrong; the reader then goes on at the next line.
    [[nodiscard]] std::optional<Result<CsvRecord>> next();
    // The line on which the record last given (or refused) began.
    [[nodiscard]] std::size_t lineStarted() const { return started_; }

private:
    void skipLine();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t started_ = 1;
};

}  // namespace quorvo
