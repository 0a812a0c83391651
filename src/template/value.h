#pragma once
// Template data: a boolean, a text, a list, a record of named values, or a stream.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace quorvo {

// One value handed to a template. A record keeps its fields in the order given; when a name occurs
// twice, the first field of that name is the one templates see. A default Value is boolean false.
class Value {
public:
    enum class Kind { Boolean, Text, List, Record, Stream };
    using Field = std::pair<std::string, Value>;
    // A stream's elements, made one at a time while a {{range}} reads them: Elements calls the
    // Element it is given with each element in order, each valid only during that call, stops at
    // the first failure that gives and gives it back, and fails itself when making the elements
    // fails. A stream is read once per range over it, and is made for pages whose lists are too
    // large to hold twice (the rows of a listing rendered as they are read).
    using Element = std::function<Result<void>(const Value&)>;
    using Elements = std::function<Result<void>(const Element&)>;

    Value() = default;

    [[nodiscard]] static Value boolean(bool b);
    [[nodiscard]] static Value text(std::string t);
    [[nodiscard]] static Value list(std::vector<Value> elements);
    [[nodiscard]] static Value record(std::vector<Field> fields);
    [[nodiscard]] static Value stream(Elements elements);

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(data_.index()); }

    // The content for the matching kind, or a null pointer for any other kind.
    [[nodiscard]] const bool* asBoolean() const { return std::get_if<0>(&data_); }
    [[nodiscard]] const std::string* asText() const { return std::get_if<1>(&data_); }
    [[nodiscard]] const std::vector<Value>* asList() const { return std::get_if<2>(&data_); }
    [[nodiscard]] const std::vector<Field>* asRecord() const { return std::get_if<3>(&data_); }
    [[nodiscard]] const Elements* asStream() const { return std::get_if<4>(&data_); }
    // The same for a text and a record, to change them in place: a stream's element remade for
    // each of its rows keeps the memory of its texts.
    [[nodiscard]] std::string* asText() { return std::get_if<1>(&data_); }
    [[nodiscard]] std::vector<Field>* asRecord() { return std::get_if<3>(&data_); }

    // The first field named `name` of a record; a null pointer when there is none or when this
    // value is not a record.
    [[nodiscard]] const Value* field(std::string_view name) const;

    // What {{if}} makes of the value: true for boolean true, a non-empty text, a non-empty list,
    // every record and every stream (whose elements are not made to tell).
    [[nodiscard]] bool truth() const;

    // "boolean", "text", "list", "record" or "stream", for messages.
    [[nodiscard]] static std::string_view kindName(Kind kind);

private:
    std::variant<bool, std::string, std::vector<Value>, std::vector<Field>, Elements> data_;
};

}  // namespace quorvo
