// The C++ side of the instrument base class, shared by devicecore and every driver module.
//
// Instrument state lives in the instance __dict__ as plain Python objects (queues, the group,
// numbers), so the C++ object itself is empty: it only gives pybind11 a type to register and
// to derive the driver classes from. Driver modules import zelvokit.devicecore before binding
// their classes, so the base type is known when they derive from it.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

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
        py::setattr(self, flag, call_out(Queue, py::arg("maxsize") = 1));
    py::setattr(self, "_last_bad_reply", py::none());
    py::setattr(self, "my_group", py::none());
    py::setattr(self, "instrument_number", py::int_(0));
    py::setattr(self, "firmware_version", py::none());
}

// ---------------------------------------------------------------------------------------------
// A link's state, as its instruments' waits and its own operations read it.
//
// A link is dead once its workers can never run again. A lost port or a failed worker says so
// through the link's events (thread_died, then thread_stop_event), and so do the events a child
// made by fork() is given (linkhub). Once the interpreter finalizes, every link is dead, whatever
// its events say: its workers are daemon threads, and the interpreter has ended them. Nothing of
// the link is touched then, its events and queues included, nor its instruments' flag queues (the
// queue helpers in common.hpp touch no queue then): a thread ended inside one of their methods
// may hold its lock for good, as a parent's thread may in a fork child. So the package reads a
// link's state through these, never from its events alone.

// Whether the link's workers have stopped, in order or not: every wait ends on it.
inline bool link_stopped(py::handle link) {
    return thread_end::finalizing() || event_is_set(link.attr("thread_stop_event"));
}

// Whether the link is dead rather than stopped in order: a wait that ended then raises the
// connection error, not the time-out.
inline bool link_died(py::handle link) {
    return thread_end::finalizing() || event_is_set(link.attr("thread_died"));
}

// The connection error of a wait that ended on a dead link. While the interpreter finalizes,
// its cause says why: the serial connection itself was not lost.
[[noreturn]] inline void raise_link_lost(const py::str &message) {
    py::object error = call_out(exc_class("ZelvoConnectionError"), message);
    if (!thread_end::finalizing()) raise_exc(error);
    raise_exc(error, call_out(exc_class("ZelvoConnectionError"),
                              "Python is shutting down: the interpreter has ended the link's "
                              "worker threads, and nothing reaches the instruments any more."));
}

// ---------------------------------------------------------------------------------------------
// Compiled classes that construct, re-initialise and subclass as Python classes do.
//
// pybind11 builds an object's C++ part in a constructor bound as __init__: a second __init__
// call is then silently ignored, a subclass whose __init__ does not call the base's first is
// refused by the metaclass ("__init__() must be called when overriding __init__"), and a base
// constructor called on an object of a compiled subclass aborts the interpreter. Here the C++
// part is built in __new__ instead, so every object leaves __new__ complete and __init__ is an
// ordinary method that only fills the instance __dict__: running it again re-initialises, and a
// subclass may call a base's __init__ late, from any subclass, or never.

// The object pybind11 would allocate for `type`, with the C++ part of T constructed and the
// instance registered, as its own constructor leaves it.
//
// T's type record is the one its module registered last. A class left from a failed
// initialisation of the module (common.hpp, Attempt) has none of its own any more: before the
// module is imported again there is no record of T at all, and after it the record is the new
// class's, which `type` does not derive from. Either way the creation is refused.
template <class T>
py::object new_object(PyTypeObject *type) {
    py::detail::type_info *tinfo = py::detail::get_type_info(typeid(T));
    if (!tinfo || !PyType_IsSubtype(type, tinfo->type)) refuse_left_class(type);
    py::object self = py::reinterpret_steal<py::object>(py::detail::make_new_instance(type));
    if (!self) throw py::error_already_set();
    auto *inst = reinterpret_cast<py::detail::instance *>(self.ptr());
    py::detail::value_and_holder v_h = inst->get_value_and_holder(tinfo, false);
    if (v_h.inst == nullptr) {
        // A compiled class between T and `type` was bound without python_class: the object
        // holds that class's part, not T's.
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
        throw py::error_already_set();
    }
    v_h.value_ptr() = new T();
    tinfo->init_instance(inst, nullptr);
    return self;
}

template <class T>
PyObject *new_object_slot(PyTypeObject *type, PyObject *, PyObject *) {
    return slot_call([type] { return new_object<T>(type).release().ptr(); });
}

// Makes `cls` construct its C++ part when an object is created, and gives its type the short
// name, as a class statement does: the interpreter's own messages ("'Instrument' object has no
// attribute ...") name a class by it, while repr and pickling read __module__ and __qualname__,
// which stay.
//
// The construction is the type's allocation slot, with the __new__ the interpreter gives every
// type that has a slot of its own (the same built-in as object.__new__, bound to the type):
// Python subclasses inherit the slot, and a subclass's own __new__ reaches it through
// super().__new__(cls).
template <class Cls>
void python_class(Cls &cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    type->tp_new = &new_object_slot<typename Cls::type>;
    // Looked up as an attribute: from 3.12 on a static type's tp_dict is not its namespace.
    py::object object_new =
        py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)).attr("__new__");
    PyMethodDef *wrapper_def = reinterpret_cast<PyCFunctionObject *>(object_new.ptr())->m_ml;
    py::object wrapper =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(wrapper_def, cls.ptr(), nullptr));
    if (!wrapper) throw py::error_already_set();
    py::setattr(cls, "__new__", wrapper);
    // pybind11 names a compiled type by its dotted path; assigning __name__ resets it.
    py::setattr(cls, "__name__", cls.attr("__name__"));
}

// Binds `f` (the instance first, then the declared arguments) as the __init__ of `cls`, an
// ordinary method. Serves a class made at run time as well (a model subclass created through
// its base's metaclass), which inherits its base's construction.
//
// pybind11 takes every compiled function named __init__ for a constructor; the function is
// created as one (so pybind11 accepts it under that name) and then marked as the ordinary
// method it is.
template <class F, class... Extra>
void def_init_method(py::handle cls, F &&f, const Extra &...extra) {
    py::cpp_function init(std::forward<F>(f), py::name("__init__"), py::is_method(cls),
                          py::sibling(py::none()), py::detail::is_new_style_constructor(),
                          extra...);
    py::handle function = py::detail::get_function(init);
    py::detail::function_record *rec =
        py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()));
    rec->is_constructor = false;
    rec->is_new_style_constructor = false;
    py::setattr(cls, "__init__", init);
}

// The same for a compiled class, which also builds its C++ part in __new__ (python_class).
template <class Cls, class F, class... Extra>
void def_init(Cls &cls, F &&f, const Extra &...extra) {
    python_class(cls);
    def_init_method(cls, std::forward<F>(f), extra...);
}

}  // namespace zelvo::py
