#pragma once
// The template parser: template text to a tree of text, printed fields, {{if}} and {{range}}.
//
// The syntax, with the delimiters {{ and }}:
//   {{.name}}  {{.a.b}}  {{.}}           print a field of the current value (or the value itself)
//   {{if .name}} ... {{else if .other}} ... {{else}} ... {{end}}
//   {{range .name}} ... {{else}} ... {{end}}   the body once per list element; {{else}} when empty
//   {{/* a comment */}}
// Blanks inside an action are free. "{{- " trims the white space before the action and " -}}"
// the white space after it, as in {{- .name -}}. Nothing else is an action: there are no
// pipelines, functions, variables or nested template calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quorvo::detail {

// How a printed value is escaped. The context pass decides it; a print still Undecided is never
// rendered.
enum class Escaper : std::uint8_t {
    Undecided,
    Html,            // HTML text and quoted attribute values
    JsStringInHtml,  // a quoted JavaScript string inside an event-handler attribute
    UrlPathSegment,  // inside a quoted URL-valued attribute, after the "/" of a path of this site
};

// A field reference: "." (no names: the current value) or ".a.b" (names "a", "b").
struct FieldPath {
    std::vector<std::string> names;
    std::string spelling;  // as written, for messages
};

struct Node {
    enum class Kind : std::uint8_t { Text, Print, If, Range };

    Kind kind = Kind::Text;
    int line = 0;                          // the line of the action, or of the text's first byte
    std::string text;                      // Text
    FieldPath field;                       // Print, If, Range
    Escaper escaper = Escaper::Undecided;  // Print
    std::vector<Node> body;                // If: the branch taken when true; Range: the loop body
    std::vector<Node> alternative;         // the {{else}} part, possibly empty
};

struct Template {
    std::string name;
    std::vector<Node> nodes;
};

// Parses `text` into the tree of the template called `name`. Every print comes out Undecided.
// Fails with "template: NAME:LINE: " and what was wrong and expected, for instance
//   "template: t:3: unexpected {{end}}"
//   "template: t:9: unexpected end of template: expected {{end}} for the {{if}} on line 4"
//   "template: t:2: unclosed action: expected }}"
//   "template: t:5: unexpected \"len\" in action: expected .name, if, range, else or end"
// Blocks nest at most 100 deep.
[[nodiscard]] Result<Template> parseTemplate(std::string_view name, std::string_view text);

// "template: NAME:LINE: MESSAGE", the form of every failure that points into a template.
[[nodiscard]] Failure templateFailure(std::string_view name, int line, std::string_view message);

}  // namespace quorvo::detail
