#pragma once
// The page templates: a set of templates known by name, parsed and checked once, rendered with
// contextual auto-escaping.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "template/parser.h"
#include "template/value.h"

namespace quorvo {

class TemplateSet {
public:
    // An empty set, in which every render fails as for an unknown name.
    TemplateSet() = default;

    // Parses every (name, text) pair into one set in which each template is known by its name,
    // and decides how each printed value is escaped from where it stands in the page (HTML text
    // and quoted attribute values; quoted JavaScript strings inside event-handler attributes).
    // Fails with the first failure, for instance "template: dashboard.html:12: unexpected
    // {{end}}", or "template: index.html:7: cannot print a value inside a tag name" for a value
    // printed where no escaping is known to be safe (see template/context.h), or
    // "template: index.html: defined twice" when a name comes again.
    [[nodiscard]] static Result<TemplateSet> parse(
        std::span<const std::pair<std::string, std::string>> files);

    // Renders the template `name` with `data` (normally a record), appending to `out`. Fails with
    // "template: no template named \"x\"" for a name not in the set, and as "template: NAME:LINE:
    // ..." for a field the data does not hold or a value of the wrong kind; what was appended
    // before the failure stays in `out`. Safe to call from many threads at once.
    [[nodiscard]] Result<void> render(std::string_view name, const Value& data,
                                      std::string& out) const;

private:
    std::vector<detail::Template> templates_;
};

}  // namespace quorvo
