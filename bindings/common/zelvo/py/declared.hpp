// Operations called the way Python methods are called.
//
// pybind11 binds an operation as a compiled function that checks its arguments itself: a wrong
// count or an unknown keyword gets its overload dump instead of the interpreter's TypeError,
// inspect shows `(self, /, ...)`, and the function's __qualname__ is that of pybind11's own
// record type. So every module ends its initialisation with declare_operations(m), which puts
// in place of each compiled function a Python function that declares the same parameters and
// passes them on: the interpreter checks the call as it checks any `def`, and the forwarder
// carries the operation's name, `Class.name` as its qualified name, its docstring and a plain
// `self`. The forwarder calls the compiled function through an entry object (thread_end.hpp), and
// so do the compiled properties once declared, so every entry into the package passes one.
//
// The parameters come from the text signature at the head of the operation's docstring
// (ZELVO_DOC), with the annotations it writes ("speed: float", "-> None"), published as text;
// their defaults are the very objects the binding holds for them, bound as the forwarder's
// __defaults__. The two must agree: a parameter shown under another name or in another place
// than the binding's py::arg, a default shown but not bound, bound but not shown, or shown
// with another value fails the module's import, as does an operation without a text
// signature, so a new operation cannot be left out or declared wrongly.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/declaration.hpp"
#include "zelvo/py/common.hpp"

namespace zelvo::py {

namespace declared_detail {

enum class Kind { positional, var_positional, keyword_only, var_keyword };

struct Param {
    std::string name;
    Kind kind;
    py::object default_value;  // null when the parameter is required
};

[[noreturn]] inline void refuse(const std::string &where, const std::string &why) {
    raise_type_error(where + ": " + why);
}

inline std::string text(py::handle o) { return py::str(o).cast<std::string>(); }

// What the forwarder of a compiled operation declares: the parameters, their annotations and
// the documentation that follows the text signature (None when there is none).
struct Declaration {
    std::vector<Param> params;
    py::dict annotations;  // parameter name or "return" -> annotation, held as text
    py::object doc;
};

// The shown parameters against the binding's argument records, name for name and in order
// (zelvo/declaration.hpp): the forwarder passes positional parameters on by position, so a
// swapped pair would otherwise reach the wrong arguments without an error.
inline void check_argument_names(const py::detail::function_record *record,
                                 const std::vector<Param> &params, const std::string &where) {
    using zelvo::core::ShownParam;
    std::vector<ShownParam> shown;
    for (const Param &p : params)
        shown.push_back({p.name, p.kind == Kind::var_positional  ? ShownParam::Kind::star
                                 : p.kind == Kind::var_keyword ? ShownParam::Kind::double_star
                                                                 : ShownParam::Kind::named});
    std::vector<std::string_view> names;
    for (const py::detail::argument_record &arg : record->args)
        names.emplace_back(arg.name ? arg.name : "");
    zelvo::core::BoundArgs bound{names,
                                 static_cast<size_t>(record->nargs - record->has_args -
                                                     record->has_kwargs),
                                 static_cast<bool>(record->is_method),
                                 static_cast<bool>(record->has_args), record->nargs_pos,
                                 static_cast<bool>(record->has_kwargs)};
    if (auto mismatch = zelvo::core::declaration_mismatch(shown, bound)) refuse(where, *mismatch);
}

// The declaration of a compiled operation, from the text signature at the head of the
// docstring its binding holds ("name(params)\n--\n\n" or "name(params) -> result\n--\n\n"):
// names, kinds and annotations (held as their text, "float | None") from the signature,
// defaults from the binding's own records, which must agree with it in names, order and
// defaults. The interpreter's own __text_signature__ cannot carry a result annotation, so the
// signature is read from the record.
inline Declaration compiled_params(py::handle func, const std::string &where) {
    const py::detail::function_record *record =
        py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(func.ptr()));
    if (!record) refuse(where, "not a function bound by pybind11");
    if (record->next) refuse(where, "overloaded; declare one signature");
    std::string_view raw = record->doc ? record->doc : "";
    std::string_view own_name = record->name ? record->name : "";
    size_t marker = raw.find("\n--\n\n");
    std::string_view head = raw.substr(0, marker);
    if (marker == std::string_view::npos || head.substr(0, own_name.size()) != own_name ||
        head.substr(own_name.size(), 1) != "(")
        refuse(where, "no text signature at the head of its docstring");
    std::string signature(head.substr(own_name.size()));
    py::handle ast = ZELVO_CACHED(import_module(initialising, "ast"));
    py::object definition =
        call_out(ast.attr("parse"), "def _" + signature + ": pass").attr("body")[py::int_(0)];
    py::object args = definition.attr("args");

    Declaration out;
    std::string_view body = raw.substr(marker + 5);
    out.doc = body.empty() ? py::object(py::none()) : py::object(py::str(body.data(), body.size()));
    auto annotate = [&](const std::string &name, py::handle node) {
        if (!node.is_none()) out.annotations[name.c_str()] = call_out(ast.attr("unparse"), node);
    };

    auto bound_default = [&](const std::string &name, py::handle shown) -> py::object {
        for (const py::detail::argument_record &arg : record->args) {
            if (!arg.name || name != arg.name || !arg.value) continue;
            py::object value = py::reinterpret_borrow<py::object>(arg.value);
            std::string shown_text = text(call_out(ast.attr("unparse"), shown));
            if (py::repr(value).cast<std::string>() != shown_text)
                refuse(where, "shows " + name + "=" + shown_text + " but binds " +
                                  py::repr(value).cast<std::string>());
            return value;
        }
        refuse(where, "shows a default for " + name + " that is not bound");
    };

    std::vector<Param> &params = out.params;
    py::list positional = py::list(args.attr("posonlyargs"));
    for (py::handle arg : args.attr("args")) positional.append(arg);
    py::list defaults(args.attr("defaults"));
    size_t first_default = positional.size() - defaults.size();
    for (size_t i = 0; i < positional.size(); ++i) {
        Param p{text(positional[i].attr("arg")), Kind::positional, {}};
        if (i >= first_default) p.default_value = bound_default(p.name, defaults[i - first_default]);
        annotate(p.name, positional[i].attr("annotation"));
        params.push_back(std::move(p));
    }
    if (!args.attr("vararg").is_none()) {
        params.push_back({text(args.attr("vararg").attr("arg")), Kind::var_positional, {}});
        annotate(params.back().name, args.attr("vararg").attr("annotation"));
    }
    py::list keyword_only(args.attr("kwonlyargs")), keyword_defaults(args.attr("kw_defaults"));
    for (size_t i = 0; i < keyword_only.size(); ++i) {
        Param p{text(keyword_only[i].attr("arg")), Kind::keyword_only, {}};
        if (!keyword_defaults[i].is_none())
            p.default_value = bound_default(p.name, keyword_defaults[i]);
        annotate(p.name, keyword_only[i].attr("annotation"));
        params.push_back(std::move(p));
    }
    if (!args.attr("kwarg").is_none()) {
        params.push_back({text(args.attr("kwarg").attr("arg")), Kind::var_keyword, {}});
        annotate(params.back().name, args.attr("kwarg").attr("annotation"));
    }
    annotate("return", definition.attr("returns"));  // last, as the interpreter orders them

    for (const py::detail::argument_record &arg : record->args) {
        if (!arg.name || !arg.value) continue;
        bool shown = std::any_of(params.begin(), params.end(), [&](const Param &p) {
            return p.name == arg.name && p.default_value;
        });
        if (!shown) refuse(where, std::string("binds a default for ") + arg.name + " that is not shown");
    }
    check_argument_names(record, params, where);
    return out;
}

// A forwarder to `impl` declaring `params`, every positional one positional-or-keyword, with
// their annotations.
inline py::object declare(py::object impl, const std::vector<Param> &params,
                          const std::string &module, const std::string &name,
                          const std::string &qualname, py::object doc, py::dict annotations) {
    std::string head, call;
    bool starred = false;
    py::list defaults;
    py::dict keyword_defaults;
    for (const Param &p : params) {
        if (!head.empty()) {
            head += ", ";
            call += ", ";
        }
        switch (p.kind) {
        case Kind::positional:
            head += p.name;
            call += p.name;
            if (p.default_value) defaults.append(p.default_value);
            break;
        case Kind::var_positional:
            head += "*" + p.name;
            call += "*" + p.name;
            starred = true;
            break;
        case Kind::keyword_only:
            if (!starred) head += "*, ";
            starred = true;
            head += p.name;
            call += p.name + "=" + p.name;
            if (p.default_value) keyword_defaults[p.name.c_str()] = p.default_value;
            break;
        case Kind::var_keyword:
            head += "**" + p.name;
            call += "**" + p.name;
            break;
        }
    }
    py::object f = forwarder(std::move(impl), module.c_str(), name, qualname, head, call,
                             std::move(annotations), std::move(doc));
    if (!defaults.empty()) f.attr("__defaults__") = py::tuple(defaults);
    if (!keyword_defaults.empty()) f.attr("__kwdefaults__") = keyword_defaults;
    return f;
}

// A function bound by pybind11: its __self__ is pybind11's record of it. (The __new__ a
// compiled class may carry is the interpreter's own and is left alone.)
inline bool is_compiled(py::handle f) {
    if (!f || !PyCFunction_Check(f.ptr())) return false;
    PyObject *self = PyCFunction_GET_SELF(f.ptr());
    return self && py::detail::function_record_ptr_from_PyObject(self);
}

// The name of the stand-ins shadow_inherited_operations puts in a new class.
constexpr const char *kInheritedStandIn = "_zelvo_inherited_operation";

inline bool is_stand_in(py::handle attr) {
    return is_compiled(attr) && text(attr.attr("__name__")) == kInheritedStandIn;
}


// The declared replacement of a compiled function, or a null object for anything else (a
// Python function declares its own parameters). It keeps the function's own name; `scope` is the
// qualified name of its class, empty for a module function.
inline py::object declared(py::handle f, const std::string &module, const std::string &scope) {
    if (!is_compiled(f)) return py::object();
    py::object func = py::reinterpret_borrow<py::object>(f);
    std::string name = text(func.attr("__name__"));
    std::string qualname = scope.empty() ? name : scope + "." + name;
    Declaration d = compiled_params(f, module + "." + qualname);
    return declare(func, d.params, module, name, qualname, d.doc, d.annotations);
}

#if PY_VERSION_HEX < 0x030B0000
// Python 3.10's inspect.signature(cls) stops at a built-in __new__ in the class's own namespace
// (python_class gives every compiled class one) and finds no signature, where 3.11 and later go
// on to __init__. On 3.10 such a class therefore holds a __signature__ that gives, for the class
// itself, its __init__'s parameters after self, annotations included; for a subclass and for
// instances it gives None, and inspect goes on as it always does (a subclass's own __new__ or
// __init__, else the inherited __init__).
inline py::handle constructor_signature_type() {
    return ZELVO_CACHED([&] {
        py::dict ns;
        ns["__builtins__"] = builtins_module();
        run_source(R"(
import inspect

class ConstructorSignature:
    __slots__ = ()

    def __get__(self, instance, owner):
        if instance is not None or owner.__dict__.get("__signature__") is not self:
            return None
        signature = inspect.signature(owner.__init__)
        return signature.replace(parameters=list(signature.parameters.values())[1:])
)",
                   "zelvokit/declared", ns);
        return py::object(ns["ConstructorSignature"]);
    }());
}

inline void publish_constructor_signature(py::handle cls) {
    py::dict own(cls.attr("__dict__"));
    if (!own.contains("__new__") || !own.contains("__init__") || own.contains("__signature__"))
        return;
    if (!PyFunction_Check(py::object(own["__init__"]).ptr())) return;
    py::setattr(cls, "__signature__", call_out(constructor_signature_type()));
}
#endif

// A compiled property with its getter, setter and deleter called through entry objects, as
// operations are (thread_end.hpp); a null object for any other attribute. The property keeps its type
// and its docstring.
inline py::object entered_property(py::handle attr) {
    if (!PyObject_TypeCheck(attr.ptr(), &PyProperty_Type)) return py::object();
    bool compiled = false;
    py::list parts;
    for (const char *name : {"fget", "fset", "fdel"}) {
        py::object part = attr.attr(name);
        if (is_compiled(part)) {
            compiled = true;
            part = thread_end::entry(part);
        }
        parts.append(part);
    }
    if (!compiled) return py::object();
    return call_out(py::type::of(attr), parts[0], parts[1], parts[2], attr.attr("__doc__"));
}

// Every operation in the class's own namespace: methods, static methods and dunder methods, and
// every compiled property, which passes an entry object as they do. Constants are left as they
// are, and so is pybind11's own conduit method. An alias (one function under two names) stays
// one function, named after the original.
inline void declare_class(py::handle cls, const std::string &module) {
    std::string scope = text(cls.attr("__qualname__"));
    py::handle staticmethod_type(reinterpret_cast<PyObject *>(&PyStaticMethod_Type));
    py::dict done;  // original function -> its declared replacement, as bound in the class
    auto replace = [&](py::handle func, bool is_static) -> py::object {
        if (!is_compiled(func)) return py::object();
        if (done.contains(func)) return done[func];
        py::object f = declared(func, module, scope);
        if (f && is_static) f = staticmethod_type(f);
        if (f) done[func] = f;
        return f;
    };
    py::list items(call_out(cls.attr("__dict__").attr("items")));
    for (py::handle item : items) {
        std::string name = text(item[py::int_(0)]);
        if (name.rfind("_pybind11", 0) == 0) continue;
        py::object attr = item[py::int_(1)];
        py::object f;
        if (is_stand_in(attr)) {
            py::delattr(cls, name.c_str());
        } else if (PyInstanceMethod_Check(attr.ptr())) {
            f = replace(PyInstanceMethod_GET_FUNCTION(attr.ptr()), false);
        } else if (py::isinstance(attr, staticmethod_type)) {
            f = replace(attr.attr("__func__"), true);
        } else if (py::object entered = entered_property(attr)) {
            f = entered;
        } else {
            f = replace(attr, false);
        }
        if (f) py::setattr(cls, name.c_str(), f);
    }
#if PY_VERSION_HEX < 0x030B0000
    publish_constructor_signature(cls);
#endif
}

}  // namespace declared_detail

// pybind11 binds a public method over an inherited attribute only when that attribute is a
// compiled function; an operation a base class's module has already declared is a Python
// function, and binding a method of the same name would fail. Called on a class just created
// over a base from another module, this gives the class a compiled stand-in for each public
// operation it inherits; declare_operations removes the stand-ins the class did not replace,
// so the inherited operations show through again.
inline void shadow_inherited_operations(py::handle cls) {
    using namespace declared_detail;
    py::cpp_function stand_in([](py::args, py::kwargs) {}, py::name(kInheritedStandIn));
    py::dict own(cls.attr("__dict__"));
    py::list mro(cls.attr("__mro__"));
    for (size_t i = 1; i < mro.size(); ++i) {
        for (auto item : py::dict(mro[i].attr("__dict__"))) {
            std::string name = text(item.first);
            if (name.empty() || name[0] == '_' || !PyFunction_Check(item.second.ptr())) continue;
            if (!own.contains(item.first)) py::setattr(cls, item.first, stand_in);
        }
    }
}

// Declares every operation of the module: its own functions and the operations of each class
// it defines (classes it imported are declared by their own module). Run it last, once every
// class and function is bound; running it again changes nothing.
inline void declare_operations(py::module_ &m) {
    using namespace declared_detail;
    std::string module = text(m.attr("__name__"));
    py::list items(call_out(m.attr("__dict__").attr("items")));
    std::vector<PyObject *> classes;
    for (py::handle item : items) {
        py::object value = item[py::int_(1)];
        py::object owner = getattr_or(value, "__module__", py::none());
        if (owner.is_none() || text(owner) != module) continue;
        std::string name = text(item[py::int_(0)]);
        if (PyType_Check(value.ptr())) {
            if (std::find(classes.begin(), classes.end(), value.ptr()) != classes.end()) continue;
            classes.push_back(value.ptr());
            declare_class(value, module);
        } else if (py::object f = declared(value, module, "")) {
            m.attr(name.c_str()) = f;
        }
    }
}

}  // namespace zelvo::py
