#pragma once
// Template data: a boolean, a text, a list, or a record of named values.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvo {

// One value handed to a template. A record keeps its fields in the order given; when a name occurs
// twice, the first field of that name is the one templates see. A default Value is boolean false.
class Value {
public:
    enum class Kind { Boolean, Text, List, Record };
    using Field = std::pair<std::string, Value>;

    Value() = default;

    [[nodiscard]] static Value boolean(bool b);
    [[nodiscard]] static Value text(std::string t);
    [[nodiscard]] static Value list(std::vector<Value> elements);
    [[nodiscard]] static Value record(std::vector<Field> fields);

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(data_.index()); }

    // The content for the matching kind, or a null pointer for any other kind.
    [[nodiscard]] const bool* asBoolean() const { return std::get_if<0>(&data_); }
    [[nodiscard]] const std::string* asText() const { return std::get_if<1>(&data_); }
    [[nodiscard]] const std::vector<Value>* asList() const { return std::get_if<2>(&data_); }
    [[nodiscard]] const std::vector<Field>* asRecord() const { return std::get_if<3>(&data_); }

    // The first field named `name` of a record; a null pointer when there is none or when this
    // value is not a record.
    [[nodiscard]] const Value* field(std::string_view name) const;

    // What {{if}} makes of the value: true for boolean true, a non-empty text, a non-empty list
    // and every record.
    [[nodiscard]] bool truth() const;

    // "boolean", "text", "list" or "record", for messages.
    [[nodiscard]] static std::string_view kindName(Kind kind);

private:
    std::variant<bool, std::string, std::vector<Value>, std::vector<Field>> data_;
};

}  // namespace quorvo
