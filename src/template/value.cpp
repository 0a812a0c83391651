/*
 * Makes and reads the variant behind a Value. The factories emplace by index and kind() casts that
 * same index to Kind, so the order of the variant's alternatives, the order of the enumerators and
 * the numbers used here must stay in step.
 */
#include "template/value.h"

namespace quorvo {

Value Value::boolean(bool b) {
    Value v;
    v.data_.emplace<0>(b);
    return v;
}

Value Value::text(std::string t) {
    Value v;
    v.data_.emplace<1>(std::move(t));
    return v;
}

Value Value::list(std::vector<Value> elements) {
    Value v;
    v.data_.emplace<2>(std::move(elements));
    return v;
}

Value Value::record(std::vector<Field> fields) {
    Value v;
    v.data_.emplace<3>(std::move(fields));
    return v;
}

Value Value::stream(Elements elements) {
    Value v;
    v.data_.emplace<4>(std::move(elements));
    return v;
}

// The pointer leads into this value's own fields, so it is good only until the record is changed
// or destroyed.
const Value* Value::field(std::string_view name) const {
    const auto* fields = asRecord();
    if (fields == nullptr) return nullptr;
    for (const auto& [fieldName, value] : *fields) {
        if (fieldName == name) return &value;
    }
    return nullptr;
}

bool Value::truth() const {
    switch (kind()) {
        case Kind::Boolean:
            return *asBoolean();
        case Kind::Text:
            return !asText()->empty();
        case Kind::List:
            return !asList()->empty();
        case Kind::Record:
        case Kind::Stream:
            return true;
    }
    // Reached only when kind() matches no enumerator, as for a variant left valueless by an
    // exception.
    return false;
}

std::string_view Value::kindName(Kind kind) {
    switch (kind) {
        case Kind::Boolean:
            return "boolean";
        case Kind::Text:
            return "text";
        case Kind::List:
            return "list";
        case Kind::Record:
            return "record";
        case Kind::Stream:
            return "stream";
    }
    return "value";
}

}  // namespace quorvo
