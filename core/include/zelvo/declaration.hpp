// Whether the parameter list an operation shows (the text signature at the head of its
// docstring) is the argument list its binding takes. The forwarder that declares a compiled
// operation passes positional parameters on by position, so a shown list with two names swapped
// would hand each value to the other argument without any error: every name must be the
// binding's own, in its place. Pure: the binding layer fills both lists from the parsed
// signature and from pybind11's argument records.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvo::core {

struct ShownParam {
    enum class Kind { named, star, double_star };  // a, *args, **kwargs
    std::string_view name;
    Kind kind;
};

// What the binding takes: its argument names in order (empty when it named none), the number
// of named arguments the callable takes, and where it takes py::args and py::kwargs.
struct BoundArgs {
    std::span<const std::string_view> names;  // self first for a method
    std::size_t count;                        // arguments besides py::args and py::kwargs
    bool is_method;
    bool has_args;
    std::size_t args_pos;  // the place of py::args among all the arguments
    bool has_kwargs;
};

// nullopt when the shown list matches the bound one: the same names in the same order, *args
// where the binding takes py::args and **kwargs where it takes py::kwargs. Otherwise the
// refusal's text, "shows (self, volume, flow_rate) but binds (self, flow_rate, volume)". A
// binding that names none of its arguments can only stand for self alone (or nothing).
std::optional<std::string> declaration_mismatch(std::span<const ShownParam> shown,
                                                const BoundArgs &bound);

}  // namespace zelvo::core
