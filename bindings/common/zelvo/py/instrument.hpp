// The C++ side of the instrument base class, shared by devicecore and every driver module.
//
// Instrument state lives in the instance __dict__ as plain Python objects (queues, the group,
// numbers), so the C++ object itself is empty: it only gives pybind11 a type to register and
// to derive the driver classes from. Driver modules import zelvokit.devicecore before binding
// their classes, so the base type is known when they derive from it.
#pragma once

#include <pybind11/pybind11.h>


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

}  // namespace zelvo::py
