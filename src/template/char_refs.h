#pragma once
// Character references inside event-handler attributes, which the browser decodes before it
// reads the JavaScript. Only references whose meaning is certain here are accepted: numeric
// ones, those that name ASCII punctuation or blanks, and the few legacy ones without ";".

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace quorvo::detail {

// The characters one "&" stands for, one or two, and how many bytes of the text it takes.
struct Decoded {
    char32_t cps[2];
    int count;
    std::size_t length;  // bytes of the text consumed
};

// Why the reference at hand cannot be read here, as the message of a template failure.
struct ReferenceFault {
    std::string message;
};

// Reads what the browser makes of the "&" at text[i] inside an attribute value: a numeric
// reference (without digits, just the "&"), a named one from the table, a legacy one without
// ";" (not before "="), or else the "&" itself. Faults when the text ends inside the reference
// (an action splits it) and on a named reference with ";" that the table does not hold.
[[nodiscard]] std::variant<Decoded, ReferenceFault> readReference(std::string_view text,
                                                                  std::size_t i);

}  // namespace quorvo::detail
