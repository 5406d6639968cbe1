// The C++ side of the instrument base class, shared by devicecore and every driver module.
//
// Instrument state lives in the instance __dict__ as plain Python objects (queues, the group,
// numbers), so the C++ object itself is empty: it only gives pybind11 a type to register and
// to derive the driver classes from. Driver modules import zelvokit.devicecore before binding
// their classes, so the base type is known when they derive from it.
#pragma once

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <vector>


#include "zelvo/py/common.hpp"

namespace zelvo::py {

struct Instrument {
    virtual ~Instrument() = default;
};

// The base initialiser's work: the five single-slot flag queues and the bookkeeping
// attributes, in this order. Drivers run it first, before setting their identity.
inline void init_instrument_state(py::handle self) {
    py::handle Queue = queue_class();
    for (const char *flag : {"flag_DONE", "flag_OK", "flag_POSITION", "flag_OTHER", "flag_NOTOK"})
        py::setattr(self, flag, Queue(py::arg("maxsize") = 1));
    py::setattr(self, "_last_bad_reply", py::none());
    py::setattr(self, "my_group", py::none());
    py::setattr(self, "instrument_number", py::int_(0));
    py::setattr(self, "firmware_version", py::none());
}

// Construct the C++ object of T inside a new-style __init__ and return the instance. Bind it as
//   cls.def("__init__", [](py::detail::value_and_holder &v_h, ...) {
//       py::handle self = construct<T>(v_h); ... }, py::detail::is_new_style_constructor(), ...);
// which is the shape pybind11's own py::init expands to; spelling it out gives the body the
// instance, so it can fill __dict__ and check its arguments with the interpreter's messages.
template <class T>
py::handle construct(py::detail::value_and_holder &v_h) {
    v_h.value_ptr() = new T();
    return py::handle(reinterpret_cast<PyObject *>(v_h.inst));
}

// pybind11 runs a compiled constructor only on an object whose most-derived compiled class is
// the constructor's own: on any other object (Instrument.__init__(self) called from a driver's
// subclass, a family base's __init__ called on a model's object) its dispatch fails outside its
// error handling and aborts the interpreter. After a module has bound its classes, this wraps
// each compiled __init__ the module defines so that such a call raises the interpreter's
// TypeError instead; every other call goes to the constructor unchanged. The wrapper keeps the
// constructor's docstring and signature.
inline void guard_constructors(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();
    std::vector<PyTypeObject *> done;
    for (auto item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        if (!PyType_Check(item.second.ptr())) continue;
        auto *type = reinterpret_cast<PyTypeObject *>(item.second.ptr());
        py::detail::type_info *tinfo = py::detail::get_type_info(type);
        if (!tinfo || tinfo->type != type) continue;  // not a compiled class of its own
        if (!py::handle(item.second).attr("__module__").equal(m.attr("__name__")))
            continue;  // a class the module imported (Instrument in a driver module)
        if (std::find(done.begin(), done.end(), type) != done.end()) continue;  // an alias
        done.push_back(type);
        py::handle cls(item.second);
        py::object own = py::reinterpret_borrow<py::object>(type->tp_dict);
        if (!own.contains("__init__")) continue;
        py::object impl = own["__init__"];
        // Only a compiled constructor needs the guard; a Python-level __init__ (one declared
        // with its annotations) reaches the compiled one through the class chain it names.
        if (!PyInstanceMethod_Check(impl.ptr())) continue;
        std::string qualname = py::str(cls.attr("__qualname__"));
        // pybind11 treats any compiled function named __init__ as a constructor and dispatches
        // it the same failing way, so the check is a compiled function of another name behind
        // a small Python __init__ that carries the constructor's signature and docstring.
        py::cpp_function check(
            [impl, tinfo, qualname](py::handle self, py::args args, py::kwargs kwargs) {
                const auto &infos = py::detail::all_type_info(Py_TYPE(self.ptr()));
                if (std::find(infos.begin(), infos.end(), tinfo) == infos.end()) {
                    PyErr_Format(PyExc_TypeError,
                                 "%s.__init__() cannot initialise a '%s' object: call the "
                                 "__init__ of its own class (super().__init__(...))",
                                 qualname.c_str(), Py_TYPE(self.ptr())->tp_name);
                    throw py::error_already_set();
                }
                return impl(self, *args, **kwargs);
            },
            py::name("_checked_init"));
        py::dict ns;
        ns["_checked_init"] = check;
        py::exec("def __init__(self, *args, **kwargs):\n"
                 "    return _checked_init(self, *args, **kwargs)\n",
                 ns);
        py::object wrapper = ns["__init__"];
        wrapper.attr("__qualname__") = qualname + ".__init__";
        wrapper.attr("__module__") = m.attr("__name__");
        wrapper.attr("__doc__") = py::getattr(impl, "__doc__", py::none());
        wrapper.attr("__signature__") =
            py::module_::import("inspect").attr("signature")(impl);
        py::setattr(cls, "__init__", wrapper);
    }
}

}  // namespace zelvo::py
