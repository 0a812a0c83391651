/*
 * Parses each text and decides its escaping before storing it, so render, which finds a template
 * by comparing names one after another, only meets templates that passed both steps.
 */
#include "template/template_set.h"

#include "template/context.h"
#include "template/renderer.h"

namespace quorvo {

Result<TemplateSet> TemplateSet::parse(std::span<const std::pair<std::string, std::string>> files) {
    TemplateSet set;
    set.templates_.reserve(files.size());
    for (const auto& [name, text] : files) {
        for (const auto& known : set.templates_) {
            if (known.name == name) return Failure{"template: " + name + ": defined twice"};
        }
        auto tmpl = detail::parseTemplate(name, text);
        if (!tmpl) return tmpl.error();
        // Works on the parsed template itself, so it has to come before the move below; the
        // renderer fails on a print whose escaping was never decided.
        if (auto decided = detail::decideEscaping(*tmpl); !decided) return decided.error();
        set.templates_.push_back(std::move(*tmpl));
    }
    return set;
}

Result<void> TemplateSet::render(std::string_view name, const Value& data, std::string& out) const {
    for (const auto& tmpl : templates_) {
        if (tmpl.name == name) return detail::renderTemplate(tmpl, data, out);
    }
    std::string text = "template: no template named \"";
    text.append(name).append("\"");
    return Failure{std::move(text)};
}

}  // namespace quorvo
