// Binding code the driver modules share: the module preamble (the base class and the error
// classes a driver module imports), the constructors' argument checks and identity, the motor
// axes, the verbs that send one command and require its acknowledgement, the declared types a
// class publishes, and the checks of the numbers a driver writes into a command.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo/driver_commands.hpp"
#include "zelvo/py/common.hpp"
#include "zelvo/py/declared.hpp"
#include "zelvo/py/instrument.hpp"

namespace zelvo::py {

// ---------------------------------------------------------------------------------------------
// Module preamble.

// Imports the instrument base module, which registers the C++ base type the driver classes
// derive from, and binds the names a driver module imports from it and from the error module
// into the module's namespace, as `from ..devicecore import Instrument` would.
inline void import_driver_names(const Initialising &initialising, py::module_ &m,
                                std::initializer_list<const char *> core_names,
                                std::initializer_list<const char *> error_names) {
    py::module_ core = import_module(initialising, "zelvokit.devicecore");
    for (const char *name : core_names) m.attr(name) = core.attr(name);
    for (const char *name : error_names) m.attr(name) = exc_class(name);
}

// Publishes declared types as the class's annotations, held as text.
inline void annotate_class(py::handle cls,
                           std::initializer_list<std::pair<const char *, const char *>> types) {
    py::dict annotations;
    for (const auto &[name, type] : types) annotations[name] = type;
    py::setattr(cls, "__annotations__", annotations);
}

// ---------------------------------------------------------------------------------------------
// Operations of a class made at run time.

// Binds `f` as the method `name` of `cls`, a class made at run time (a model subclass created
// through its base's metaclass), as class_::def binds one on a compiled class: with py::arg
// names and a ZELVO_DOC text signature, declared by the module's declare_operations.
template <class F, class... Extra>
void def_method(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    py::setattr(cls, name,
                py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls),
                                 py::sibling(py::none()), extra...));
}

// ---------------------------------------------------------------------------------------------
// Constructor arguments.

// A product name: exactly str. A str subclass is refused like any other type, with a note
// saying why, since it would otherwise look like a string to the caller.
inline py::str name_arg(py::handle o) {
    if (PyUnicode_CheckExact(o.ptr())) return py::reinterpret_borrow<py::str>(o);
    py::object exc =
        call_out(PyExc_TypeError, "Argument 'name' has incorrect type (expected str, got " +
                                      std::string(Py_TYPE(o.ptr())->tp_name) + ")");
    if (PyUnicode_Check(o.ptr())) add_note(exc, "subclasses of built-in types are not accepted");
    raise_exc(exc);
}

// A driver's identity, set in the order name, type code, position, group.
inline void set_identity(py::handle self, py::handle name, py::handle type_code,
                         py::handle number, py::handle parent) {
    py::setattr(self, "name", name);
    py::setattr(self, "instrument_id_number", type_code);
    py::setattr(self, "instrument_number", number);
    py::setattr(self, "my_group", parent);
}

// A family base's state after the identity; each family passes its own.
using FamilyState = void (*)(py::handle self);

// The family base constructor (number, instrument_id_number, name, parent): checks every
// argument before anything is set, runs the base initialiser, sets the identity and then the
// family's own state. Model constructors pass their type code and product name through the
// same checks.
inline void init_family_driver(py::handle self, py::handle number, py::handle type_code,
                               py::handle name, py::handle parent, FamilyState family_state) {
    py::int_ position = to_int(number, "number");
    py::int_ code = to_int(type_code, "instrument_id_number");
    py::str product = name_arg(name);
    init_instrument_state(self);
    set_identity(self, product, code, position, parent);
    family_state(self);
}

constexpr const char *kFamilyInitDoc =
    ZELVO_DOC("__init__(self, /, number, instrument_id_number, name, parent=None)",
              "Create the driver of a model given by its type code and product name, at\n"
              "0-based position number in the group parent. Sends nothing.");

// Binds the family base's own constructor (number, instrument_id_number, name, parent=None);
// `doc` is its ZELVO_DOC, where a family annotates the parameters.
template <class Cls>
void def_family_init(Cls &cls, FamilyState family_state, const char *doc = kFamilyInitDoc) {
    def_init(
        cls,
        [family_state](py::object self, py::object number, py::object type_code,
                       py::object name, py::object parent) {
            init_family_driver(self, number, type_code, name, parent, family_state);
        },
        py::arg("number"),
        py::arg("instrument_id_number"), py::arg("name"), py::arg("parent") = py::none(), doc);
}

constexpr const char *kModelInitDoc =
    ZELVO_DOC("__init__(self, /, number=0, parent=None)",
              "Create the driver of the instrument at 0-based position number in the group\n"
              "parent (None until a group takes it). Sends nothing.");

// Binds a model's constructor (number=0, parent=None), which passes its type code and product
// name to the family base's constructor.
template <class Cls>
void def_model_init(Cls &cls, int type_code, const char *product_name,
                    FamilyState family_state) {
    def_init(
        cls,
        [=](py::object self, py::object number, py::object parent) {
            py::int_ position = to_int(number, "number");
            init_family_driver(self, position, py::int_(type_code), py::str(product_name),
                               parent, family_state);
        },
        py::arg("number") = 0,
        py::arg("parent") = py::none(), kModelInitDoc);
}

// ---------------------------------------------------------------------------------------------
// Operation arguments.

// A converted integer argument as a C++ integer, or nullopt when it lies beyond long long: a
// range check of port or valve numbers then refuses it as out of range, as the interpreter's
// own comparison would, instead of failing on the conversion.
inline std::optional<long long> small_int(const py::int_ &v) {
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return std::nullopt;
    return r;
}

// A number argument that must be finite: a NaN compares false with every bound and an infinity
// gets past a missing ceiling, so either would reach a command ("Xinf", "Xnan") or a stored
// calibration. Refused with ZelvoValueError "<what> must be a finite number (got <value>).",
// before anything is stored or sent; `what` names the argument as the operation's own messages
// do ("run() volume", "Zelvo Piston 1 mL: speed").
//
// The same holds for a number a driver computes from finite arguments before writing it into a
// command: a product or quotient can overflow (a volume of 1e308 turns into infinite
// revolutions), so each computed number is passed through here too, `what` naming the
// quantity and the argument it came from ("run() revolutions for volume 1e+308").
inline void require_finite(double value, const std::string &what) {
    if (!std::isfinite(value))
        raise_error("ZelvoValueError",
                    what + " must be a finite number (got " + float_text(value) + ").");
}

// A computed rate that must move something (a speed word for a flow the caller asked to be
// above zero): besides being finite, it must not be written as zero, which the instrument
// would take as a speed at which the run never ends. A tiny flow or calibration rounds to
// exactly 0.0, the only value whose text reads as zero. Refused with ZelvoValueError
// "<what> must not round to zero (got 0.0)." A quantity that may legitimately be zero (a
// position, revolutions of a tiny volume) takes require_finite alone.
inline void require_moving_rate(double value, const std::string &what) {
    require_finite(value, what);
    if (value == 0.0)
        raise_error("ZelvoValueError",
                    what + " must not round to zero (got " + float_text(value) + ").");
}

// ---------------------------------------------------------------------------------------------
// Motor axes.

// primary_axis "X" and all_axes a new list holding the value just stored.
inline void set_single_axis(py::handle self) {
    py::setattr(self, "primary_axis", py::str("X"));
    py::list axes;
    axes.append(self.attr("primary_axis"));
    py::setattr(self, "all_axes", axes);
}

// The text of each named axis attribute, read now, as "{}" would write it into a command.
inline std::vector<std::string> axis_texts(py::handle self,
                                           std::initializer_list<const char *> attrs) {
    std::vector<std::string> out;
    for (const char *attr : attrs) out.push_back(text_of(self.attr(attr)));
    return out;
}

inline std::vector<std::string_view> views_of(const std::vector<std::string> &texts) {
    return {texts.begin(), texts.end()};
}

// The text of the instance's name and of its primary axis, read now.
inline std::string name_of(py::handle self) { return text_of(self.attr("name")); }
inline std::string axis_of(py::handle self) { return text_of(self.attr("primary_axis")); }

// ---------------------------------------------------------------------------------------------
// Verbs.

// Sends one command and requires its acknowledgement, both through the instance so that a
// subclass's override takes part.
inline void send_and_require_ok(py::handle self, const std::string &gcode) {
    call_out(self.attr("send_command"), gcode);
    call_out(self.attr("_require_ok"));
}

// The stop and reset commands of a motor on the named axis attributes (G3 X0, G4 X; G3 X Y0,
// G4 X Y on two axes), each required to be acknowledged.
inline void stop_axes(py::handle self, std::initializer_list<const char *> attrs) {
    std::vector<std::string> axes = axis_texts(self, attrs);
    send_and_require_ok(self, zelvo::core::stop_command(views_of(axes)));
}

inline void reset_axes(py::handle self, std::initializer_list<const char *> attrs) {
    std::vector<std::string> axes = axis_texts(self, attrs);
    send_and_require_ok(self, zelvo::core::reset_command(views_of(axes)));
}

// The resume command (G5 X0; G5 X Y0 on two axes), required to be acknowledged.
inline void resume_axes(py::handle self, std::initializer_list<const char *> attrs) {
    std::vector<std::string> axes = axis_texts(self, attrs);
    send_and_require_ok(self, zelvo::core::resume_command(views_of(axes)));
}

}  // namespace zelvo::py
