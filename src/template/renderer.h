#pragma once
// Rendering: a parsed, escaping-decided template and its data to output text, and the two
// escapers it writes values with.

#include <string>
#include <string_view>

#include "platform/result.h"
#include "template/parser.h"
#include "template/value.h"

namespace quorvo::detail {

// Appends `text` for HTML text or a quoted attribute value: & < > " ' + become "&amp;" "&lt;"
// "&gt;" "&#34;" "&#39;" "&#43;", NUL becomes U+FFFD, and every other character is written
// unchanged. Bytes that are not well-formed UTF-8 become U+FFFD, one for each maximal ill-formed
// subpart, so the page is always valid UTF-8.
void appendHtmlEscaped(std::string& out, std::string_view text);

// Appends `text` as the inside of a quoted JavaScript string: \ as \\, ' " & + < > and the
// backquote as \u0027 \u0022 \u0026 \u002b \u003c \u003e \u0060, / as \/, tab, line feed, form
// feed and carriage return as \t \n \f \r, every other character below U+0020 as \u00XX (lower
// case hex), U+2028 and U+2029 as \u2028 and \u2029, and every other character unchanged;
// ill-formed UTF-8 as for appendHtmlEscaped. The result holds none of the characters that
// appendHtmlEscaped replaces, so inside an HTML attribute it needs no second step.
void appendJsStringEscaped(std::string& out, std::string_view text);

// Appends `text` as one segment of a URL path: every byte but ASCII letters, digits and "-._~"
// as "%" and two upper-case hex digits, so that nothing of it ends the segment, the path or the
// attribute value it is in.
void appendPathSegmentEscaped(std::string& out, std::string_view text);

// Renders `tmpl` with `data` as the current value, appending to `out`. A field is looked up in
// the current value: the data, or inside a {{range}} the current element. A boolean prints as
// "true" or "false", a text as its escaped self. A {{range}} over a stream renders its body for
// each element as the stream makes it (its {{else}} when it makes none). Fails, with what was
// appended so far left in `out`, as "template: NAME:LINE: " and the reason: a field the value
// does not hold, a field of something that is not a record, printing a list, record or stream, a
// {{range}} over anything but a list or stream, or a print whose escaping was never decided; and
// with a stream's own failure, unchanged, when making its elements fails.
[[nodiscard]] Result<void> renderTemplate(const Template& tmpl, const Value& data,
                                          std::string& out);

}  // namespace quorvo::detail
