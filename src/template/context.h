#pragma once
// The context pass: follows the state of the HTML (and, inside event-handler attributes, of the
// JavaScript) through a parsed template, decides the escaping of every printed value, and refuses
// a template that prints a value anywhere no escaping is known to be safe.

#include "platform/result.h"
#include "template/parser.h"

namespace quorvo::detail {

// Sets the escaper of every print in `tmpl`:
//   - Html in HTML text (also inside <textarea> and <title>) and in quoted attribute values;
//   - JsStringInHtml in a single- or double-quoted JavaScript string inside a quoted event-handler
//     attribute (on...).
// The state is followed through both branches of an {{if}}, which must end in the same state, and
// through a {{range}} body, which must end in the state it begins with; an attribute name that a
// branch ends with is remembered only to tell what a following "=" belongs to, and a following
// "=" is refused when branches disagree about it.
//
// Fails with "template: NAME:LINE: " and the reason when a value is printed inside a tag or
// attribute name, as an unquoted attribute value, inside a URL-valued attribute (href, src,
// action, formaction, ...) anywhere but past the first segment of a path of this site (quoted,
// and beginning "/x", where x is neither "/" nor "\"; the value is then printed as one
// percent-escaped path segment), a style or srcdoc attribute, a <script>, <style> or other raw-text
// element, an HTML comment, or inside an event handler anywhere but in a quoted JavaScript
// string; when branches end in different states; when an action splits a tag, attribute or
// JavaScript name, or a character reference inside an event handler; on constructs whose extent
// the pass cannot tell (a "<!--" inside <script>, inline <math>, an inline <svg> holding anything
// but the drawing elements svg g rect line polyline polygon path circle ellipse text tspan title
// desc, or another <svg>, JavaScript template
// literals, a "/" after branches that disagree on whether it divides or starts a regular
// expression, character references in event handlers other than numeric ones and a few named
// ones such as &amp; &quot; &#39;); and when the template does not end in HTML text.
[[nodiscard]] Result<void> decideEscaping(Template& tmpl);

}  // namespace quorvo::detail
