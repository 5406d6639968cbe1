// zelvokit.instruments.rollerdrive: the peristaltic pumps. One family base holds the behaviour;
// the models differ in type code, product name, speed ceiling and (the T pump) roller count.
#include <pybind11/pybind11.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "zelvo/driver_commands.hpp"
#include "zelvo/peristaltic.hpp"
#include "zelvo/py/common.hpp"
#include "zelvo/py/driver.hpp"
#include "zelvo/py/instrument.hpp"
#include "zelvo/tubing.hpp"

namespace py = pybind11;
using namespace zelvo::py;

namespace {

// The one C++ part of every pump object. The models are plain subclasses without a C++ part of
// their own: an object of any model then holds the family base's part, so the family base's
// constructor serves each model, whichever class in the chain calls it.
struct RollerdriveBase : Instrument {};

// What every pump holds after its identity: the motor axis, the last estimate, the default
// calibration and the roller count of its head.
void pump_state(py::handle self) {
    set_single_axis(self);
    py::setattr(self, "estimated_run_time", py::float_(0.0));
    py::setattr(self, "calibration_speed", py::float_(zelvo::core::default_calibration_flow()));
    py::setattr(self, "_calibration_rpm", py::float_(self.attr("CALIBRATION_RPM")));
    py::setattr(self, "_last_flow_rate", py::float_(0.0));
    py::setattr(self, "rollers", self.attr("ROLLERS"));
}

py::dict tubing_presets() {
    py::dict table;
    for (const auto &p : zelvo::core::tubing_presets())
        table[py::make_tuple(p.inner_mm, p.outer_mm)] = p.flow;
    return table;
}

py::dict tubing_presets_by_rollers() {
    py::dict by_rollers;
    for (const auto &p : zelvo::core::head_tubing_presets()) {
        py::int_ rollers(p.rollers);
        if (!by_rollers.contains(rollers)) by_rollers[rollers] = py::dict();
        by_rollers[rollers][py::make_tuple(p.inner_mm, p.outer_mm)] = p.flow;
    }
    return by_rollers;
}

constexpr const char *kModelInitDoc =
    ZELVO_DOC("__init__(self, /, number: int = 0, parent=None) -> None",
              "Create the pump at 0-based position number in the group parent (None until a\n"
              "group takes it). Sends nothing.");

// A model class: a subclass of `base` made by the base's own metaclass, holding the model's
// class attributes, their declared types and its documentation string.
py::object model_class(py::module_ &m, py::handle base, const char *cls_name,
                       const std::string &doc, py::dict attrs, py::dict annotations) {
    attrs["__module__"] = m.attr("__name__");
    attrs["__qualname__"] = cls_name;
    attrs["__doc__"] = doc;
    attrs["__annotations__"] = annotations;
    py::handle meta = reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()));
    py::object cls = meta(cls_name, py::make_tuple(base), attrs);
    m.attr(cls_name) = cls;
    return cls;
}

// The model constructor (number=0, parent=None): converts number, then runs the next
// constructor of the class chain with four positional arguments: the position, the type code,
// the product name and the group. A type code or product name given as None is read through
// the object (INSTRUMENT_ID, DISPLAY_NAME), so that a subclass passes its own.
void def_pump_init(py::object cls, py::object type_code, py::object product_name) {
    py::object super = builtins_module().attr("super");
    auto init = [cls, super, type_code, product_name](py::object self, py::object number,
                                                     py::object parent) {
        py::int_ position = to_int(number, "number");
        py::object code = type_code.is_none() ? self.attr("INSTRUMENT_ID") : type_code;
        py::object name = product_name.is_none() ? self.attr("DISPLAY_NAME") : product_name;
        call_out(super(cls, self).attr("__init__"), position, code, name, parent);
    };
    def_init_method(cls, init, py::arg("number") = 0, py::arg("parent") = py::none(),
                    kModelInitDoc);
}

// ---------------------------------------------------------------------------------------------
// Calibration and speed.

// A calibration of zero ml/min (only a caller writing the attribute by hand can set one) makes
// the conversions divide by zero: the interpreter's own error, before any command carries an
// infinite or not-a-number value.
[[noreturn]] void float_division_by_zero() {
    PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
    throw py::error_already_set();
}

double checked(std::optional<double> value) {
    if (!value) float_division_by_zero();
    return *value;
}

zelvo::core::PumpCalibration calibration_of(py::handle self) {
    return {float_attr(self, "calibration_speed"), float_attr(self, "_calibration_rpm")};
}

// A flow rate, speed or RPM must be a finite number above zero: a NaN would slip past the speed
// ceiling and reach the motor as "nan", an infinity would make every later run a no-op.
bool not_positive(double x) { return !(x > 0); }

void require_positive(double x, const char *what) {
    require_finite(x, what);
    if (not_positive(x))
        raise_error("ZelvoValueError",
                    std::string(what) + " must be > 0 (got " + float_text(x) + ").");
}

// A calibration set here, by a tubing preset or by run's calibration argument: all of them come
// through this method, so a non-finite preset is refused as well.
void calibrate(py::object self, py::object flow_rate_arg, py::object rpm_arg) {
    double flow_rate = to_float(flow_rate_arg, "flow_rate");
    double rpm = to_float(rpm_arg, "rpm");
    require_positive(flow_rate, "calibrate() flow_rate");
    require_positive(rpm, "calibrate() rpm");
    py::setattr(self, "calibration_speed", py::float_(flow_rate));
    py::setattr(self, "_calibration_rpm", py::float_(rpm));
}

// The tubing as a tuple: a tuple itself, any other iterable as the tuple of its elements.
py::object tube_of(py::handle tube_id_od) {
    if (PyTuple_Check(tube_id_od.ptr())) return py::reinterpret_borrow<py::object>(tube_id_od);
    PyObject *t = PySequence_Tuple(tube_id_od.ptr());
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(t);
}

// table[key] as a mapping lookup, or nullopt for a missing key; an unhashable key raises.
std::optional<py::object> lookup(py::handle table, py::handle key) {
    PyObject *v = PyObject_GetItem(table.ptr(), key.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return std::nullopt;
    }
    throw py::error_already_set();
}

void calibrate_by_tubing(py::object self, py::object tube_id_od) {
    py::object tube = tube_of(tube_id_od);
    std::optional<py::object> preset = lookup(self.attr("TUBING_PRESETS"), tube);
    if (!preset)
        raise_error("ZelvoValueError",
                    name_of(self) + ": tubing (ID, OD) " + str_of(tube) +
                        " is not a standard size \u2014 use calibrate() with a custom "
                        "measurement.");
    call_out(self.attr("calibrate"), *preset, 60);
}

// The T pump's presets depend on the head: the roller count picks the table first.
void calibrate_by_tubing_for_head(py::object self, py::object tube_id_od, py::object rollers) {
    if (rollers.is_none()) rollers = self.attr("ROLLERS");
    std::string name = name_of(self);
    std::optional<py::object> table = lookup(self.attr("TUBING_PRESETS_BY_ROLLERS"), rollers);
    if (!table)
        raise_error("ZelvoValueError",
                    name + ": roller count must be 3 or 6 (got " + str_of(rollers) + ").");
    py::object tube = tube_of(tube_id_od);
    std::optional<py::object> preset = lookup(*table, tube);
    if (!preset)
        raise_error("ZelvoValueError",
                    name + ": tubing (ID, OD) " + str_of(tube) +
                        " is not a standard size for the " + str_of(rollers) +
                        "-roller head \u2014 use calibrate() with a custom measurement.");
    call_out(self.attr("calibrate"), *preset, 60);
}

py::float_ g2_speed_word(py::object self, py::object flow_rate_arg) {
    double flow_rate = to_float(flow_rate_arg, "flow_rate");
    return py::float_(checked(zelvo::core::pump_speed_word(
        flow_rate, calibration_of(self), float_attr(self, "REV_PER_SEC_TO_G2"))));
}

void guard_max_rpm(py::object self, py::object flow_rate_arg) {
    double flow_rate = to_float(flow_rate_arg, "flow_rate");
    py::object max_rpm = self.attr("MAX_RPM");
    if (max_rpm.is_none()) return;
    zelvo::core::PumpCalibration cal = calibration_of(self);
    if (cal.flow == 0.0) return;
    double speed = *zelvo::core::pump_motor_rpm(flow_rate, cal);
    if (speed > to_float(max_rpm, "MAX_RPM"))
        raise_error("ZelvoValueError",
                    "Flow rate " + float_text(flow_rate) + " ml/min drives " +
                        name_of(self) + " to " +
                        zelvo::core::py_format_fixed(speed, 1) + " RPM, above its maximum of " +
                        str_of(max_rpm) + " RPM.");
}

// "G2 X<word>" for the word the object computes for this flow rate, written as "{}" writes what
// _g2_speed_word returns: the family's float as 0.6991, an override's integer 1 as 1. The flow
// rate is above zero, so a float word must be finite and not zero: a huge flow or a tiny
// calibration overflows it, a tiny flow or calibration RPM rounds it to 0.0, a speed at which
// a run never ends. The refusal names the operation and its flow argument
// ("run() speed word for flow_rate 5e-324 must not round to zero (got 0.0).").
std::string speed_command_for(py::object self, double flow_rate, const char *operation,
                              const char *argument) {
    py::object word = call_out(self.attr("_g2_speed_word"), flow_rate);
    if (PyFloat_Check(word.ptr()))
        require_moving_rate(PyFloat_AS_DOUBLE(word.ptr()),
                            std::string(operation) + " speed word for " + argument + " " +
                                float_text(flow_rate));
    return zelvo::core::pump_speed_command(axis_of(self), text_of(format_text("{}", word)));
}

void set_speed(py::object self, py::object speed_arg) {
    double speed = to_float(speed_arg, "speed");
    require_positive(speed, "set_speed() speed");
    call_out(self.attr("_guard_max_rpm"), speed);
    py::setattr(self, "_last_flow_rate", py::float_(speed));
    send_and_require_ok(self, speed_command_for(self, speed, "set_speed()", "speed"));
}

// ---------------------------------------------------------------------------------------------
// Runs, verbs and the run-time estimate.

// The signed revolutions for a volume, which must be finite: a huge volume or a tiny
// calibration overflows them. Revolutions that round to zero are sent as they are (a volume
// that small moves nothing and the move ends at once). `operation` names the caller's
// operation in the refusal.
double revolutions_for(py::handle self, double volume, const char *operation) {
    double revolutions = checked(zelvo::core::pump_revolutions(volume, calibration_of(self)));
    require_finite(revolutions,
                   std::string(operation) + " revolutions for volume " + float_text(volume));
    return revolutions;
}

// The G0 move by the given revolutions, then its acknowledgement, then (when waiting) the
// completion within the time the estimate allows; an estimate of None gives DONE_TIMEOUT.
void send_move(py::object self, double revolutions, bool wait, py::object estimate) {
    send_and_require_ok(self, zelvo::core::pump_move_command(axis_of(self), revolutions, wait));
    if (wait)
        call_out(self.attr("_wait_for_done"),
                 py::arg("timeout") = call_out(self.attr("done_timeout_for"), estimate));
}

bool reverses(py::handle direction) {
    py::object text = PyUnicode_Check(direction.ptr())
                          ? py::reinterpret_borrow<py::object>(direction)
                          : py::object(py::str(direction));
    return zelvo::core::is_reverse_direction(text_of(call_out(text.attr("lower"))));
}

void run(py::object self, py::object flow_rate_arg, py::object volume_arg, py::object wait_arg,
         py::object direction, py::object calibration) {
    double flow_rate = to_float(flow_rate_arg, "flow_rate");
    double volume = to_float(volume_arg, "volume");
    bool wait = truthy(wait_arg);
    require_finite(flow_rate, "run() flow_rate");
    if (not_positive(flow_rate))
        raise_error("ZelvoValueError",
                    "run() flow_rate must be > 0 (got " + float_text(flow_rate) +
                        ") \u2014 reverse with direction=\"ccw\" or a negative volume.");
    require_finite(volume, "run() volume");
    if (volume == 0) raise_error("ZelvoValueError", "run() volume must be non-zero.");
    bool empty_text =
        PyUnicode_Check(calibration.ptr()) && PyUnicode_GET_LENGTH(calibration.ptr()) == 0;
    if (!calibration.is_none() && !empty_text) {
        PyObject *c = PyNumber_Float(calibration.ptr());
        if (!c) throw py::error_already_set();
        call_out(self.attr("calibrate"), py::reinterpret_steal<py::object>(c));
    }
    if (reverses(direction)) volume = -std::fabs(volume);
    call_out(self.attr("_guard_max_rpm"), flow_rate);
    py::setattr(self, "_last_flow_rate", py::float_(flow_rate));
    py::object estimate = call_out(self.attr("estimate_run_time"), flow_rate, std::fabs(volume));
    // Everything is computed before the first command: an error leaves the instrument alone.
    std::string speed = speed_command_for(self, flow_rate, "run()", "flow_rate");
    double revolutions = revolutions_for(self, volume, "run()");
    reset_axes(self, {"primary_axis"});  // the position counter starts from zero
    send_and_require_ok(self, speed);
    send_move(self, revolutions, wait, estimate);
}

// A move at whatever speed the instrument last received.
void run_as_is(py::object self, py::object volume_arg, py::object wait_arg) {
    double volume = to_float(volume_arg, "volume");
    bool wait = truthy(wait_arg);
    require_finite(volume, "run_as_is() volume");
    if (volume == 0) raise_error("ZelvoValueError", "run_as_is() volume must be non-zero.");
    py::object estimate = py::none();
    double last_flow_rate = float_attr(self, "_last_flow_rate");
    if (last_flow_rate > 0)
        estimate = call_out(self.attr("estimate_run_time"), last_flow_rate, std::fabs(volume));
    send_move(self, revolutions_for(self, volume, "run_as_is()"), wait, estimate);
}

// The roller count as int() reads it (3.9 -> 3, "6" -> 6, True -> 1); what int() refuses as a
// wrong type or value is the caller's error, kept as the context.
py::int_ roller_count(py::handle rollers) {
    if (PyLong_CheckExact(rollers.ptr())) return py::reinterpret_borrow<py::int_>(rollers);
    PyObject *l = PyNumber_Long(rollers.ptr());
    if (l) return py::reinterpret_steal<py::int_>(l);
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
        throw py::error_already_set();
    py::error_already_set conversion;
    HandlingScope handling(conversion);
    raise_error("ZelvoValueError",
                "set_rollers() rollers must be a positive integer (got " + repr_of(rollers) + ").");
}

void set_rollers(py::object self, py::object rollers) {
    py::int_ count = roller_count(rollers);
    if (PyObject_RichCompareBool(count.ptr(), py::int_(0).ptr(), Py_LE) == 1)
        raise_error("ZelvoValueError",
                    "set_rollers() rollers must be > 0 (got " + str_of(count) + ").");
    py::setattr(self, "rollers", count);
    send_and_require_ok(self, zelvo::core::pump_rollers_command(axis_of(self), str_of(count)));
}

py::object check_position(py::object self) {
    call_out(self.attr("send_command"), zelvo::core::position_query(axis_of(self)));
    return call_out(self.attr("_wait_for_position"));
}

py::float_ estimate_run_time(py::object self, py::object flow_rate_arg, py::object volume_arg,
                             py::object wait_arg) {
    double flow_rate = to_float(flow_rate_arg, "flow_rate");
    double volume = to_float(volume_arg, "volume");
    truthy(wait_arg);  // taken for its truth value like every wait flag; it changes nothing
    require_finite(flow_rate, "estimate_run_time() flow_rate");
    if (not_positive(flow_rate))
        raise_error("ZelvoValueError", "Flow rate of " + name_of(self) + " set to " +
                                           float_text(flow_rate) +
                                           ". Please supply a positive, non-zero flow rate.");
    require_finite(volume, "estimate_run_time() volume");
    py::float_ seconds(zelvo::core::pump_run_seconds(flow_rate, volume));
    py::setattr(self, "estimated_run_time", seconds);
    return seconds;
}

// A model that differs from the family only in its speed ceiling, type code and product name.
void simple_model(py::module_ &m, py::handle base, const char *cls_name, const char *doc,
                  double max_rpm, int type_code, const char *product_name) {
    py::dict attrs;
    attrs["MAX_RPM"] = max_rpm;
    py::dict annotations;
    annotations["MAX_RPM"] = "float | None";
    py::object cls = model_class(m, base, cls_name, doc, attrs, annotations);
    def_pump_init(cls, py::int_(type_code), py::str(product_name));
}

constexpr const char *kTwoHeads =
    "\n\nThe T pump comes with one of two heads: the 6-roller head (type code 10), which the T\n"
    "units in the field carry, and the 3-roller head (type code 15). Mechanism and commands are\n"
    "the same; the head changes the flow per revolution by roughly a factor of two, and so the\n"
    "tubing presets that calibrate_by_tubing selects.";

void register_pumps(py::module_ &m) {
    py::class_<RollerdriveBase, Instrument> base(
        m, "_RollerdriveBase", py::dynamic_attr(),
        "Shared implementation for all Zelvo peristaltic pump variants.");
    shadow_inherited_operations(base);
    base.attr("_HAS_STOP_AND_RETIRE") = true;
    base.attr("CALIBRATION_RPM") = 60;
    base.attr("MAX_RPM") = py::none();
    base.attr("ROLLERS") = 3;
    base.attr("TUBING_PRESETS") = tubing_presets();
    base.attr("REV_PER_SEC_TO_G2") = 1.398101;
    annotate_class(base, {{"_HAS_STOP_AND_RETIRE", "bool"},
                          {"CALIBRATION_RPM", "int"},
                          {"MAX_RPM", "float | None"},
                          {"ROLLERS", "int"},
                          {"REV_PER_SEC_TO_G2", "float"}});
    def_family_init(
        base, pump_state,
        ZELVO_DOC("__init__(self, /, number: int, instrument_id_number: int, name: str, "
                  "parent=None) -> None",
                  "Create a pump of the model with this type code and product name at 0-based\n"
                  "position number in the group parent. Sends nothing."));
    base.def("calibrate", &calibrate, py::arg("flow_rate"), py::arg("rpm") = 60.0,
             ZELVO_DOC("calibrate(self, /, flow_rate: float, rpm: float = 60.0) -> None",
                       "Calibrate from a measured flow rate (ml/min) at a motor speed (RPM).\n\n"
                       "Sends nothing; the calibration applies to every later conversion. Raises\n"
                       "ZelvoValueError for a flow rate or speed that is not positive and finite."));
    base.def("calibrate_by_tubing", &calibrate_by_tubing, py::arg("tube_ID_OD"),
             ZELVO_DOC("calibrate_by_tubing(self, /, tube_ID_OD) -> None",
                       "Calibrate from a standard tubing size (inner, outer diameter in mm), taken as\n"
                       "a tuple or any other iterable, from TUBING_PRESETS. Nothing is sent. Raises\n"
                       "ZelvoValueError for a size the table does not hold."));
    base.def("_g2_speed_word", &g2_speed_word, py::arg("flow_rate"),
             ZELVO_DOC("_g2_speed_word(self, /, flow_rate: float) -> float",
                       "The G2 speed word for a flow rate in ml/min: motor revolutions per second\n"
                       "times REV_PER_SEC_TO_G2, rounded to 4 decimal places."));
    base.def("_guard_max_rpm", &guard_max_rpm, py::arg("flow_rate"),
             ZELVO_DOC("_guard_max_rpm(self, /, flow_rate: float) -> None",
                       "Refuse a flow rate that would drive the motor above MAX_RPM."));
    base.def("set_speed", &set_speed, py::arg("speed"),
             ZELVO_DOC("set_speed(self, /, speed: float) -> None",
                       "Write the speed register (G2) for a flow rate in ml/min without moving.\n\n"
                       "Waits for the acknowledgement (OK_TIMEOUT, 3 s). Raises ZelvoValueError, before\n"
                       "anything is sent, for a flow above the model's MAX_RPM or one whose speed word\n"
                       "would not be finite or would round to zero; a refusal, silence, a lost link or\n"
                       "a fault as the classes of zelvokit.exceptions."));
    base.def("run", &run, py::arg("flow_rate"), py::arg("volume"), py::arg("wait") = false,
             py::arg("direction") = "cw", py::arg("calibration") = py::none(),
             ZELVO_DOC("run(self, /, flow_rate: float, volume: float, wait: bool = False, "
                       "direction='cw', calibration=None) -> None",
                       "Pump volume ml at flow_rate ml/min: reset the counter (G4), set the speed (G2)\n"
                       "and move (G0). A negative volume or the direction \"ccw\" runs in reverse;\n"
                       "calibration, when given, is a flow in ml/min at 60 RPM applied first.\n\n"
                       "Does not wait for the run by default: it returns once the move is acknowledged\n"
                       "and the pump keeps running. With wait=True it blocks until the pump reports\n"
                       "DONE, for up to done_timeout_for(the run-time estimate), at least 120 s.\n"
                       "Raises ZelvoValueError, before anything is sent, for a flow rate that is not\n"
                       "positive, a zero volume, a flow above MAX_RPM, or numbers whose speed word or\n"
                       "revolutions would not be finite or whose speed word would round to zero;\n"
                       "ZelvoCommandRejectedError for a refusal, ZelvoTimeoutError for a missing OK\n"
                       "(3 s) or DONE, ZelvoConnectionError for a lost link, ZelvoHardwareError for a\n"
                       "motor fault."));
    base.def("run_as_is", &run_as_is, py::arg("volume"), py::arg("wait") = false,
             ZELVO_DOC("run_as_is(self, /, volume: float, wait: bool = False) -> None",
                       "Pump volume ml (negative: in reverse) at the speed the pump last received.\n\n"
                       "Waits as run() does (only with wait=True) and raises as run() does."));
    base.def("stop", [](py::object self) { stop_axes(self, {"primary_axis"}); },
             ZELVO_DOC("stop(self, /) -> None",
                       "Stop the pump motor (G3) and require the acknowledgement (OK_TIMEOUT, 3 s).\n"
                       "Raises ZelvoCommandRejectedError, ZelvoTimeoutError, ZelvoConnectionError or\n"
                       "ZelvoHardwareError when the stop is not acknowledged."));
    base.def("resume", [](py::object self) { resume_axes(self, {"primary_axis"}); },
             ZELVO_DOC("resume(self, /) -> None",
                       "Resume a stopped run (G5) and require the acknowledgement (OK_TIMEOUT, 3 s);\n"
                       "raises as stop() does."));
    base.def("reset", [](py::object self) { reset_axes(self, {"primary_axis"}); },
             ZELVO_DOC("reset(self, /) -> None",
                       "Reset the stepper position counter (G4) and require the acknowledgement\n"
                       "(OK_TIMEOUT, 3 s); raises as stop() does."));
    base.def("set_rollers", &set_rollers, py::arg("rollers"),
             ZELVO_DOC("set_rollers(self, /, rollers) -> None",
                       "Tell the pump the roller count of its head (M710). The count changes no\n"
                       "conversion: the calibration carries the flow per revolution. Waits for the\n"
                       "acknowledgement (OK_TIMEOUT, 3 s); raises ZelvoValueError for a count that is\n"
                       "not a positive integer, else as stop() does."));
    base.def("check_position", &check_position,
             ZELVO_DOC("check_position(self, /) -> str",
                       "Ask for the position report (M300) and return the reply line as it came.\n"
                       "Waits up to DONE_TIMEOUT (120 s) for it; raises ZelvoTimeoutError on silence,\n"
                       "ZelvoConnectionError for a lost link, ZelvoHardwareError for a fault."));
    base.def("estimate_run_time", &estimate_run_time, py::arg("flow_rate"), py::arg("volume"),
             py::arg("wait") = false,
             ZELVO_DOC("estimate_run_time(self, /, flow_rate: float, volume: float, "
                       "wait: bool = False) -> float",
                       "Seconds that volume ml takes at flow_rate ml/min; stored in\n"
                       "estimated_run_time. Nothing is sent. Raises ZelvoValueError for a zero flow."));

    simple_model(m, base, "ZelvoPeriS",
                 "Zelvo Peri S \u2014 standard peristaltic pump (type code 1).", 150.0, 1,
                 "Zelvo Peri S");

    py::dict t_attrs;
    t_attrs["MAX_RPM"] = 300.0;
    t_attrs["INSTRUMENT_ID"] = 10;
    t_attrs["DISPLAY_NAME"] = "Zelvo Peri T 6-roller";
    t_attrs["ROLLERS"] = 6;
    t_attrs["TUBING_PRESETS_BY_ROLLERS"] = tubing_presets_by_rollers();
    py::dict t_annotations;
    t_annotations["MAX_RPM"] = "float | None";
    t_annotations["INSTRUMENT_ID"] = "int";
    t_annotations["DISPLAY_NAME"] = "str";
    t_annotations["ROLLERS"] = "int";
    py::object peri_t =
        model_class(m, base, "ZelvoPeriT",
                    std::string("Zelvo Peri T, 6-roller head (type code 10).") + kTwoHeads,
                    t_attrs, t_annotations);
    // The T pump reads its type code and product name through the object, so that its 3-roller
    // subclass, which has no constructor of its own, passes its own through the same code.
    def_pump_init(peri_t, py::none(), py::none());
    def_method(peri_t, "calibrate_by_tubing", &calibrate_by_tubing_for_head, py::arg("tube_ID_OD"),
               py::arg("rollers") = py::none(),
               ZELVO_DOC("calibrate_by_tubing(self, /, tube_ID_OD, rollers=None) -> None",
                         "Calibrate from a standard tubing size for the head with this many rollers\n"
                         "(None: the class's ROLLERS), from that head's table. Sends nothing. Raises\n"
                         "ZelvoValueError for a roller count other than 3 or 6 or a size the table\n"
                         "does not hold."));

    py::dict t3_attrs;
    t3_attrs["INSTRUMENT_ID"] = 15;
    t3_attrs["DISPLAY_NAME"] = "Zelvo Peri T 3-roller";
    t3_attrs["ROLLERS"] = 3;
    py::dict t3_annotations;
    t3_annotations["INSTRUMENT_ID"] = "int";
    t3_annotations["DISPLAY_NAME"] = "str";
    t3_annotations["ROLLERS"] = "int";
    model_class(m, peri_t, "ZelvoPeriT3Roller",
                std::string("Zelvo Peri T, 3-roller head (type code 15, split from 10 on "
                            "2026-08-19).") +
                    kTwoHeads,
                t3_attrs, t3_annotations);

    simple_model(m, base, "ZelvoPeriP",
                 "Zelvo Peri P \u2014 peristaltic pump variant P (type code 11).", 150.0, 11,
                 "Zelvo Peri P");
    simple_model(m, base, "ZelvoRollerdriveXL",
                 "Zelvo Peri XL \u2014 large-format peristaltic pump (type code 5).", 300.0, 5,
                 "Zelvo Peri XL");
}

}  // namespace

ZELVO_MODULE(rollerdrive, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    m.doc() = "Peristaltic pump instrument drivers.";
    import_driver_names(initialising, m, {"Instrument"}, {"ZelvoValueError"});
    register_pumps(m);
    declare_operations(m);
}
