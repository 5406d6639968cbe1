#include "zelvo/declaration.hpp"

#include <vector>

namespace zelvo::core {

namespace {

std::string joined(const std::vector<std::string> &names) {
    std::string out = "(";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out + ")";
}

}  // namespace

std::optional<std::string> declaration_mismatch(std::span<const ShownParam> shown,
                                                const BoundArgs &bound) {
    // Each side as a list of names with "*" and "**" in the places of py::args and py::kwargs
    // (the binding leaves those unnamed); the shown side is reported with its own names.
    std::vector<std::string> shown_text, shown_key;
    for (const ShownParam &p : shown) {
        std::string name(p.name);
        switch (p.kind) {
        case ShownParam::Kind::named:
            shown_text.push_back(name);
            shown_key.push_back(name);
            break;
        case ShownParam::Kind::star:
            shown_text.push_back("*" + name);
            shown_key.push_back("*");
            break;
        case ShownParam::Kind::double_star:
            shown_text.push_back("**" + name);
            shown_key.push_back("**");
            break;
        }
    }
    if (bound.names.empty() && bound.count > (bound.is_method ? 1u : 0u))
        return "binds " + std::to_string(bound.count) +
               " arguments without names; give each a py::arg";
    std::vector<std::string> bound_key;
    for (std::size_t i = 0; i < bound.count; ++i) {
        if (bound.has_args && i == bound.args_pos) bound_key.push_back("*");
        // Unnamed, this can only be a method's self: the shown name is taken for it.
        if (bound.names.empty()) bound_key.push_back(shown_key.empty() ? "self" : shown_key[0]);
        else bound_key.push_back(i < bound.names.size() ? std::string(bound.names[i]) : "?");
    }
    if (bound.has_args && bound.args_pos >= bound.count) bound_key.push_back("*");
    if (bound.has_kwargs) bound_key.push_back("**");
    if (bound_key == shown_key) return std::nullopt;
    return "shows " + joined(shown_text) + " but binds " + joined(bound_key);
}

}  // namespace zelvo::core
