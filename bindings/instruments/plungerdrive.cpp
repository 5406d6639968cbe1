// zelvokit.instruments.plungerdrive: the syringe pump. One class serves the three models; the
// syringe volume given to the constructor picks type code, product name and speed ceiling.
//
// The pump moves its piston to absolute volumes (G7) through one of two valves and keeps its
// own record of where the piston was last sent (_previous_volume), so that aspirate and
// dispense can turn a volume into an absolute target without asking the pump. Commands,
// argument rules, estimates and reply scanning live in the core (zelvo/syringe.hpp); this file
// holds the order of the steps and the state they keep.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

#include "zelvo/driver_commands.hpp"
#include "zelvo/py/common.hpp"
#include "zelvo/py/driver.hpp"
#include "zelvo/py/instrument.hpp"
#include "zelvo/selector_valve.hpp"
#include "zelvo/syringe.hpp"

namespace py = pybind11;
namespace core = zelvo::core;
using namespace zelvo::py;

namespace {

struct Plungerdrive : Instrument {};

constexpr const char *kValvesOn = "G32 0";
constexpr const char *kValvesOff = "G33 0";
constexpr const char *kValveStateQuery = "M302";
constexpr const char *kUnknownValve = "_previous_valve";
constexpr const char *kTracker = "_previous_volume";

// The module's patterns: the axis value is searched with the escaped axis letter in the slot.
constexpr const char *kPosValueTemplate = R"({}\s*([-+]?(?:\d+\.?\d*|\.\d+)))";
constexpr const char *kFirstNumber = R"([-+]?(?:\d+\.?\d*|\.\d+))";

// _FIRST_NUMBER_RE as compiled at import; kept for the life of the process.
PyObject *first_number_re = nullptr;

// ---------------------------------------------------------------------------------------------
// Helpers.

void forget_valve(py::handle self) { py::setattr(self, kUnknownValve, py::int_(9)); }

// float() of a number's text as a reply holds it ("+3." gives 3.0).
py::object float_of_text(py::handle text) {
    PyObject *value = PyFloat_FromString(text.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// ---------------------------------------------------------------------------------------------
// Construction.

py::dict speed_ceilings() {
    py::dict table;
    for (const auto &c : core::syringe_speed_ceilings()) table[py::int_(c.type_code)] = c.max_speed;
    return table;
}

void init_pump(py::object self, py::object number, py::object pump_volume, py::object parent) {
    py::int_ position = to_int(number, "number");
    double volume = to_float(pump_volume, "pump_volume");
    init_instrument_state(self);
    py::setattr(self, "my_group", parent);
    py::setattr(self, "instrument_number", position);
    core::SyringeModel model = core::syringe_model(volume);
    py::setattr(self, "instrument_id_number", py::int_(model.type_code));
    py::setattr(self, "name", py::str(model.name));
    // Looked up through the object, so a subclass's own table sets its instances' ceiling.
    py::setattr(self, "max_speed",
                self.attr("MAX_SPEED_BY_ID")[self.attr("instrument_id_number")]);
    set_single_axis(self);
    py::setattr(self, "estimated_run_time", py::float_(0.0));
    py::setattr(self, "estimated_home_time", py::float_(0.0));
    py::setattr(self, "piston_volume", py::float_(volume));
    py::setattr(self, "homing_speed", py::float_(core::syringe_homing_speed(volume)));
    py::setattr(self, kUnknownValve, py::int_(9));
    py::setattr(self, kTracker, py::float_(0.0));
}

// ---------------------------------------------------------------------------------------------
// Moves and position tracking.

// G11 drives the piston to 0.0. The tracker takes that destination once the pump has
// acknowledged a home that does not wait (as a run that does not wait records its target), or
// once a waiting home has completed. From the moment the command is handed to send_command, a
// failure (refusal, silence, lost link, fault, a completion that never came, an interrupt) may
// leave the piston anywhere between where it was and home: the position becomes unknown.
bool home(py::object self, py::object wait) {
    bool blocking = truthy(wait);
    forget_valve(self);  // the next run sends its valve selection again
    std::string command = core::home_command(axis_of(self), blocking);
    try {
        call_out(self.attr("send_command"), command);
        call_out(self.attr("_require_ok"));
        // The plain completion timeout (DONE_TIMEOUT): the homing estimate does not size it.
        if (blocking) call_out(self.attr("_wait_for_done"));
    } catch (...) {
        py::setattr(self, kTracker, py::none());
        throw;
    }
    py::setattr(self, kTracker, py::float_(0.0));
    return true;
}

// A refusal of the valve path (a valve not selected or not energised): worth one reselect.
bool is_valve_path_refusal(py::handle self, const py::error_already_set &e) {
    if (!e.matches(exc_class("ZelvoCommandRejectedError"))) return false;
    int found = PySequence_Contains(self.attr("_VALVE_PATH_CODES").ptr(),
                                    e.value().attr("code").ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

void run(py::object self, py::object speed_arg, py::object target_arg, py::object valve,
         py::object wait_arg) {
    double speed = to_float(speed_arg, "speed");
    double target = to_float(target_arg, "target_volume");
    bool wait = truthy(wait_arg);
    // The speed, then its ceiling, then the stroke: each bound is read only once the earlier
    // tests have passed, so a refused speed never depends on max_speed or piston_volume.
    require_finite(speed, name_of(self) + ": speed");
    if (auto refusal = core::speed_refusal(name_of(self), speed))
        raise_error("ZelvoValueError", *refusal);
    if (auto refusal = core::ceiling_refusal(name_of(self), speed, float_attr(self, "max_speed")))
        raise_error("ZelvoValueError", *refusal);
    require_finite(target, name_of(self) + ": target volume");
    if (auto refusal =
            core::stroke_refusal(name_of(self), target, float_attr(self, "piston_volume")))
        raise_error("ZelvoValueError", *refusal);
    py::float_ speed_obj(speed), target_obj(target);
    py::bool_ wait_obj(wait);
    // Leaves the estimate in estimated_run_time, which sizes the completion wait.
    call_out(self.attr("estimate_run_time"), speed_obj, target_obj, valve, wait_obj);
    call_out(self.attr("_select_valve"), valve);
    call_out(self.attr("_activate_valve"));
    // Set by _send_move just before it requests the stroke, and shared with the retry: once a
    // stroke was requested, a failure no longer leaves the piston where it was.
    py::list move_commanded;
    move_commanded.append(py::bool_(false));
    try {
        try {
            call_out(self.attr("_send_move"), speed_obj, target_obj, wait_obj, move_commanded);
        } catch (py::error_already_set &first) {
            if (!is_valve_path_refusal(self, first)) throw;
            // One retry with the valve path set up afresh, never a second one, while the
            // refusal is being handled: whatever the retry raises has it as its context.
            HandlingScope handling(first);
            forget_valve(self);
            call_out(self.attr("_select_valve"), valve);
            call_out(self.attr("_activate_valve"));
            call_out(self.attr("_send_move"), speed_obj, target_obj, wait_obj, move_commanded);
        }
    } catch (...) {
        if (truthy(py::object(move_commanded[0]))) py::setattr(self, kTracker, py::none());
        throw;
    }
    // Also when the call does not wait: the tracker holds the destination while the piston moves.
    py::setattr(self, kTracker, target_obj);
}

void send_move(py::object self, py::object speed_arg, py::object target_arg, py::object wait_arg,
               py::object move_commanded) {
    double speed = to_float(speed_arg, "speed");
    double target = to_float(target_arg, "target_volume");
    bool wait = truthy(wait_arg);
    send_and_require_ok(self, core::speed_command(axis_of(self), speed));
    if (!move_commanded.is_none()) move_commanded[py::int_(0)] = py::bool_(true);
    call_out(self.attr("send_command"), core::stroke_command(axis_of(self), target, wait));
    call_out(self.attr("_require_ok_or_home_required"));
    if (wait) {
        py::object estimate = getattr_or(self, "estimated_run_time", py::none());
        call_out(self.attr("_wait_for_done"),
                 py::arg("timeout") = call_out(self.attr("done_timeout_for"), estimate));
    }
}

void relative_move(py::object self, core::Stroke stroke, py::object speed_arg,
                   py::object volume_arg, py::object valve, py::object wait_arg) {
    double speed = to_float(speed_arg, "speed");
    double volume = to_float(volume_arg, "volume");
    bool wait = truthy(wait_arg);
    bool in = stroke == core::Stroke::aspirate;
    require_finite(volume, name_of(self) + (in ? ": aspirate volume" : ": dispense volume"));
    if (auto refusal = core::relative_volume_refusal(name_of(self), stroke, volume))
        raise_error("ZelvoValueError", *refusal);
    call_out(self.attr("_require_known_position"));
    double position = float_attr(self, kTracker);
    double target = core::stroke_target(stroke, position, volume);
    // Only aspirating reads the stroke length; dispensing stops at 0.
    std::optional<std::string> refusal =
        in ? core::capacity_refusal(volume, target, float_attr(self, "piston_volume"))
           : core::below_home_refusal(volume, target, position);
    if (refusal) raise_error("ZelvoValueError", *refusal);
    // The speed is tested by run.
    call_out(self.attr("run"), py::float_(speed), py::float_(target), valve, py::bool_(wait));
}

void aspirate(py::object self, py::object speed, py::object volume, py::object valve,
              py::object wait) {
    relative_move(self, core::Stroke::aspirate, speed, volume, valve, wait);
}

void dispense(py::object self, py::object speed, py::object volume, py::object valve,
              py::object wait) {
    relative_move(self, core::Stroke::dispense, speed, volume, valve, wait);
}

void require_known_position(py::object self) {
    if (self.attr(kTracker).is_none())
        raise_error("ZelvoPositionUnknownError", core::unknown_position_message(name_of(self)));
}

py::object current_position(py::object self) {
    py::object tracked = self.attr(kTracker);
    if (tracked.is_none() || PyFloat_Check(tracked.ptr())) return tracked;
    return py::float_(tracked);
}

// ---------------------------------------------------------------------------------------------
// Verbs and position queries.

// G3 X0: the piston halts where it is, possibly mid-stroke, so the tracked position is only
// forgotten once the pump has acknowledged.
void stop(py::object self) {
    stop_axes(self, {"primary_axis"});
    py::setattr(self, kTracker, py::none());
}

// G5 X0 continues a paused move; a pump that has not been homed refuses it with 0x210.
void resume(py::object self) {
    call_out(self.attr("send_command"), core::resume_command(axis_of(self)));
    call_out(self.attr("_require_ok_or_home_required"));
}

// The base class's abort: G6 halts the piston wherever it is (firmware without G6: stop, then
// reset). Once it returns the pump has acknowledged a halt, possibly mid-stroke, so the tracked
// position is forgotten as stop() forgets it; a failed abort leaves it as it was.
void abort(py::handle cls, py::object self) {
    call_out(call_out(builtins_module().attr("super"), cls, self).attr("abort"));
    py::setattr(self, kTracker, py::none());
}

// Valves off, then G4 X: the counter's new zero is operator-defined, not homed, so both the
// cached valve selection and the tracked position are forgotten. A failing step ends the reset
// with the later steps not taken.
void reset(py::object self) {
    call_out(self.attr("_deactivate_valve"));
    forget_valve(self);
    reset_axes(self, {"primary_axis"});
    py::setattr(self, kTracker, py::none());
}

py::object check_position(py::object self) {
    call_out(self.attr("send_command"), core::position_query(axis_of(self)));
    return call_out(self.attr("_wait_for_position"));
}

// Sends a query answered by a position-type line and returns that line, or nullopt when no
// line came in time or the link was lost or stopped. Every other error propagates: a pending
// hardware fault, an interrupt, a missing link.
std::optional<py::object> position_reply(py::handle self, const std::string &gcode,
                                         double timeout) {
    try {
        call_out(self.attr("send_command"), gcode);
        return call_out(self.attr("_wait_for_position"), py::arg("timeout") = timeout);
    } catch (py::error_already_set &e) {
        if (e.matches(exc_class("ZelvoTimeoutError")) || e.matches(exc_class("ZelvoConnectionError")))
            return std::nullopt;
        throw;
    }
}

// The live position in microlitres, as the pump reports it on its axis; the tracker is left
// alone (it holds the last commanded target, not the piston's whereabouts mid-move).
py::object check_position_ul(py::object self, py::object timeout) {
    double seconds = to_float(timeout, "timeout");
    std::optional<py::object> raw =
        position_reply(self, core::position_query(axis_of(self)), seconds);
    if (!raw) return py::none();
    py::object axis = self.attr("primary_axis");
    std::optional<std::string_view> axis_text = ascii_view(axis), reply_text = ascii_view(*raw);
    if (axis_text && reply_text) {
        std::optional<std::string_view> number = core::axis_number(*reply_text, *axis_text);
        if (!number) return py::none();
        return float_of_text(py::str(std::string(*number)));
    }
    py::object re = own_global("re");
    py::object pattern = format_text(kPosValueTemplate, call_out(re.attr("escape"), axis));
    py::object match = call_out(re.attr("search"), pattern, *raw);
    if (match.is_none()) return py::none();
    return float_of_text(call_out(match.attr("group"), 1));
}

// ---------------------------------------------------------------------------------------------
// Valve path.

// int(valve) as the interpreter converts it; what it cannot convert (a type or value error)
// and every integer other than 1 select the priming valve 0. Other errors (an infinite float)
// propagate.
int requested_valve(py::handle valve) {
    PyObject *converted = PyNumber_Long(valve.ptr());
    if (!converted) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();
        return 0;
    }
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(converted, &overflow);
    Py_DECREF(converted);
    return overflow ? 0 : core::syringe_valve(value);
}

// The selection is sent only when it changes, and recorded only once acknowledged; a failed
// acknowledgement leaves it unknown, so the next selection is sent whatever it is.
void select_valve(py::object self, py::object valve) {
    int chosen = requested_valve(valve);
    py::int_ selected(chosen);
    if (selected.equal(self.attr(kUnknownValve))) return;
    call_out(self.attr("send_command"), core::valve_select_command(chosen));
    try {
        call_out(self.attr("_require_ok"));
    } catch (...) {
        forget_valve(self);
        throw;
    }
    py::setattr(self, kUnknownValve, selected);
}

void activate_valve(py::object self) { send_and_require_ok(self, kValvesOn); }

// G33 0 de-energises both valves and so closes every fluid path. The cached selection stays:
// only reset forgets it.
void deactivate_valve(py::object self) { send_and_require_ok(self, kValvesOff); }

// The pump's valve-state report: the first number's text as the reply holds it, or the whole
// reply when it holds none; not interpreted further.
py::object check_valve_states(py::object self, py::object timeout) {
    double seconds = to_float(timeout, "timeout");
    std::optional<py::object> raw = position_reply(self, kValveStateQuery, seconds);
    if (!raw) return py::none();
    if (std::optional<std::string_view> text = ascii_view(*raw)) {
        std::optional<std::string_view> number = core::first_number(*text);
        if (!number) return *raw;
        return py::str(std::string(*number));
    }
    py::object match = call_out(py::handle(first_number_re).attr("search"), *raw);
    if (match.is_none()) return *raw;
    return call_out(match.attr("group"));
}

// ---------------------------------------------------------------------------------------------
// Time estimates: computed from the arguments and the tracker alone, nothing sent.

py::object known_or_midpoint_volume(py::object self) {
    py::object tracked = self.attr(kTracker);
    if (!tracked.is_none()) return tracked;
    return py::float_(core::stroke_midpoint(float_attr(self, "piston_volume")));
}

double reference_volume(py::handle self) {
    return to_float(call_out(self.attr("_known_or_midpoint_volume")),
                    "_known_or_midpoint_volume()");
}

py::object estimate_run_time(py::object self, py::object speed_arg, py::object target_arg,
                             py::object /*valve*/, py::object wait_arg) {
    double speed = to_float(speed_arg, "speed");
    double target = to_float(target_arg, "target_volume");
    truthy(wait_arg);  // accepted like the move's own flag; no estimate depends on it
    require_finite(speed, name_of(self) + ": speed");
    if (speed == 0.0) raise_error("ZelvoValueError", core::zero_speed_message(name_of(self)));
    require_finite(target, name_of(self) + ": target volume");
    py::float_ estimate(core::move_estimate(reference_volume(self), target, speed));
    py::setattr(self, "estimated_run_time", estimate);
    return estimate;
}

py::object estimate_relative_time(py::object self, core::Stroke stroke, py::object speed_arg,
                                  py::object volume_arg, py::object wait_arg) {
    double speed = to_float(speed_arg, "speed");
    double volume = to_float(volume_arg, "volume");
    truthy(wait_arg);
    require_finite(volume, name_of(self) + ": volume");  // the speed is tested by the estimate
    double target = core::stroke_target(stroke, reference_volume(self), volume);
    return call_out(self.attr("estimate_run_time"), py::float_(speed), py::float_(target));
}

py::object estimate_home_time(py::object self, py::object wait_arg) {
    truthy(wait_arg);
    double homing_speed = float_attr(self, "homing_speed");
    if (homing_speed == 0.0)
        raise_error("ZelvoValueError", core::zero_homing_speed_message(name_of(self)));
    py::float_ estimate(core::home_estimate(float_attr(self, "piston_volume"), homing_speed));
    py::setattr(self, "estimated_home_time", estimate);
    return estimate;
}

// ---------------------------------------------------------------------------------------------
// Registration, in the order the class defines its operations.

void register_pump(py::module_ &m) {
    py::class_<Plungerdrive, Instrument> cls(
        m, "ZelvoPlungerdrive", py::dynamic_attr(),
        "Zelvo piston (syringe) pump: 1 mL, 5 mL and 100 \u00b5L models, told apart by the\n"
        "syringe volume in \u00b5l given to the constructor. Valve 0 is the priming or waste\n"
        "port, valve 1 the outlet port.");
    shadow_inherited_operations(cls);
    cls.attr("_HAS_STOP_AND_RETIRE") = true;
    cls.attr("_HOME_REQUIRED_CODE") = "0x210";
    cls.attr("_HOME_REQUIRED_NOUN") = "the pump";
    cls.attr("_VALVE_PATH_CODES") = py::make_tuple("0x301", "0x302");
    cls.attr("MAX_SPEED_BY_ID") = speed_ceilings();
    annotate_class(cls, {{"_HAS_STOP_AND_RETIRE", "bool"},
                         {"_HOME_REQUIRED_CODE", "str"},
                         {"_HOME_REQUIRED_NOUN", "str"},
                         {"_VALVE_PATH_CODES", "tuple"},
                         {"MAX_SPEED_BY_ID", "dict"}});

    def_init(cls, &init_pump, py::arg("number") = 0, py::arg("pump_volume") = 1000.0,
            py::arg("parent") = py::none(),
            ZELVO_DOC("__init__(self, /, number=0, pump_volume=1000.0, parent=None)",
                      "Create the driver of the syringe pump at 0-based position number in the\n"
                      "group parent; pump_volume (\u00b5l) picks the model. Sends nothing."));

    cls.def("home", &home, py::arg("wait") = true,
            ZELVO_DOC("home(self, /, wait=True)",
                      "Home the piston (G11); return True.\n\n"
                      "The tracked position becomes 0.0 once the homing has completed or, when\n"
                      "not waiting, once the pump has acknowledged; any failure after the command\n"
                      "was sent makes it unknown. The next run sends its valve selection again.\n\n"
                      "With wait (the default) blocks until the pump reports DONE, up to\n"
                      "DONE_TIMEOUT (120 s); otherwise returns once the command is acknowledged\n"
                      "(OK_TIMEOUT, 3 s). Raises ZelvoCommandRejectedError for a refusal,\n"
                      "ZelvoTimeoutError for a missing OK or DONE, ZelvoConnectionError for a lost\n"
                      "link, ZelvoHardwareError for a motor fault."));
    cls.def("run", &run, py::arg("speed"), py::arg("target_volume"), py::arg("valve") = 0,
            py::arg("wait") = false,
            ZELVO_DOC("run(self, /, speed, target_volume, valve=0, wait=False)",
                      "Move the piston to the absolute target_volume (\u00b5l) at speed (\u00b5l/min)\n"
                      "through valve (0 priming/waste, 1 outlet).\n\n"
                      "A valve-path refusal of the move (0x301, 0x302) is answered by selecting the\n"
                      "valve again and retrying once. On success the tracked position is the\n"
                      "target, also before a non-blocking move has ended; once a stroke was\n"
                      "requested, a failure makes it unknown.\n\n"
                      "Sends the valve selection (G31, only when it changes), the valve on (G32),\n"
                      "the speed (G2) and the stroke (G7), each acknowledged (OK_TIMEOUT, 3 s).\n"
                      "Does not wait for the stroke by default; with wait=True it blocks until the\n"
                      "pump reports DONE, for up to done_timeout_for(the run-time estimate), at\n"
                      "least 120 s. Raises ZelvoValueError, before anything is sent, for a speed\n"
                      "that is not positive and finite or above max_speed (4000, 40000 or 200000\n"
                      "\u00b5l/min for the 100 \u00b5L, 1 mL and 5 mL models) and for a target outside\n"
                      "[0, piston_volume]; ZelvoPositionUnknownError when the pump has not been\n"
                      "homed since power-up; ZelvoCommandRejectedError for a refusal,\n"
                      "ZelvoTimeoutError for a missing OK or DONE, ZelvoConnectionError for a lost\n"
                      "link, ZelvoHardwareError for a motor fault."));
    cls.def("_send_move", &send_move, py::arg("speed"), py::arg("target_volume"), py::arg("wait"),
            py::arg("move_commanded") = py::none(),
            ZELVO_DOC("_send_move(self, /, speed, target_volume, wait, move_commanded=None)",
                      "Write the speed register (G2), then the stroke (G7), each acknowledged;\n"
                      "when waiting, wait for the completion within a timeout sized from\n"
                      "estimated_run_time. move_commanded[0] becomes True just before the stroke.\n"
                      "Raises as run() does once its arguments have been checked."));
    cls.def("aspirate", &aspirate, py::arg("speed"), py::arg("volume"), py::arg("valve") = 0,
            py::arg("wait") = false,
            ZELVO_DOC("aspirate(self, /, speed, volume, valve=0, wait=False)",
                      "Draw volume (\u00b5l) in at speed (\u00b5l/min), relative to the tracked position.\n\n"
                      "Waits as run() does (only with wait=True). Raises, before anything is sent,\n"
                      "ZelvoValueError for a volume that is negative or not finite or that would\n"
                      "pass piston_volume, and ZelvoPositionUnknownError while the tracked position\n"
                      "is unknown; otherwise as run()."));
    cls.def("dispense", &dispense, py::arg("speed"), py::arg("volume"), py::arg("valve") = 1,
            py::arg("wait") = false,
            ZELVO_DOC("dispense(self, /, speed, volume, valve=1, wait=False)",
                      "Push volume (\u00b5l) out at speed (\u00b5l/min), relative to the tracked position.\n\n"
                      "Waits as run() does (only with wait=True). Raises, before anything is sent,\n"
                      "ZelvoValueError for a volume that is negative or not finite or that would go\n"
                      "below 0, and ZelvoPositionUnknownError while the tracked position is\n"
                      "unknown; otherwise as run()."));
    cls.def("_require_known_position", &require_known_position,
            ZELVO_DOC("_require_known_position(self, /)",
                      "Raise ZelvoPositionUnknownError while the tracked position is unknown."));

    cls.def("stop", &stop,
            ZELVO_DOC("stop(self, /)",
                      "Stop the piston where it is (G3), without resetting the position counter.\n\n"
                      "Once acknowledged, the tracked position is unknown until the next home or\n"
                      "completed run. Waits for the acknowledgement (OK_TIMEOUT, 3 s); raises\n"
                      "ZelvoCommandRejectedError, ZelvoTimeoutError, ZelvoConnectionError or\n"
                      "ZelvoHardwareError when it is not acknowledged."));
    cls.def("resume", &resume,
            ZELVO_DOC("resume(self, /)",
                      "Resume a paused move (G5); a pump not homed since power-up refuses it,\n"
                      "raised as ZelvoPositionUnknownError. Otherwise waits and raises as stop()\n"
                      "does."));
    cls.def("reset", &reset,
            ZELVO_DOC("reset(self, /)",
                      "Turn the valves off (G33 0) and reset the stepper's position counter (G4).\n\n"
                      "The valve selection and the tracked position are forgotten; the pump must\n"
                      "be homed again before it moves. Each command waits and raises as stop()\n"
                      "does; a failure ends the reset there."));
    cls.def_property_readonly("current_position", &current_position,
                              "The tracked piston position in \u00b5l, or None when it is unknown.");
    cls.def(
        "abort", [cls_obj = py::object(cls)](py::object self) { abort(cls_obj, self); },
        ZELVO_DOC("abort(self, /)",
                  "Halt the piston where it is (G6; stop and reset on firmware without G6).\n\n"
                  "Once acknowledged, the tracked position is unknown until the next home or\n"
                  "completed run. Waits for each acknowledgement (OK_TIMEOUT, 3 s); raises\n"
                  "ZelvoCommandRejectedError, ZelvoTimeoutError, ZelvoConnectionError or\n"
                  "ZelvoHardwareError as stop() does."));
    cls.def("check_position", &check_position,
            ZELVO_DOC("check_position(self, /)",
                      "Query the position (M300) and return the reply line unparsed.\n\n"
                      "Waits up to DONE_TIMEOUT (120 s) for it; raises ZelvoTimeoutError on\n"
                      "silence, ZelvoConnectionError for a lost link, ZelvoHardwareError for a fault."));
    cls.def("check_position_ul", &check_position_ul, py::arg("timeout") = 1.0,
            ZELVO_DOC("check_position_ul(self, /, timeout=1.0)",
                      "Query the live piston position (M300) and return it in \u00b5l.\n\n"
                      "None when no reply comes within timeout seconds, the link is lost or the\n"
                      "reply holds no number for the axis. The tracked position is not changed.\n"
                      "Raises ZelvoHardwareError for a fault, pending or reported meanwhile."));
    cls.def("check_valve_states", &check_valve_states, py::arg("timeout") = 1.0,
            ZELVO_DOC("check_valve_states(self, /, timeout=1.0)",
                      "Query the valve state (M302) and return the reply's first number as text\n"
                      "(the whole reply when it holds none); None when no reply comes within\n"
                      "timeout seconds or the link is lost. Raises ZelvoHardwareError for a fault,\n"
                      "pending or reported meanwhile."));

    cls.def("_select_valve", &select_valve, py::arg("valve"),
            ZELVO_DOC("_select_valve(self, /, valve)",
                      "Select valve 1 (outlet) or 0 (priming/waste) without energising it (G31).\n\n"
                      "Anything that is not recognisably 1 selects valve 0. Nothing is sent when\n"
                      "the valve is already selected.\n\n"
                      "Waits for the acknowledgement (OK_TIMEOUT, 3 s); raises\n"
                      "ZelvoCommandRejectedError, ZelvoTimeoutError, ZelvoConnectionError or\n"
                      "ZelvoHardwareError when it is not acknowledged, and the selection is then\n"
                      "unknown, so that the next one is sent whatever it is."));
    cls.def("_activate_valve", &activate_valve,
            ZELVO_DOC("_activate_valve(self, /)",
                      "Energise the selected valve (G32 0). Waits for the acknowledgement\n"
                      "(OK_TIMEOUT, 3 s); raises ZelvoCommandRejectedError, ZelvoTimeoutError,\n"
                      "ZelvoConnectionError or ZelvoHardwareError when it is not acknowledged."));
    cls.def("_deactivate_valve", &deactivate_valve,
            ZELVO_DOC("_deactivate_valve(self, /)",
                      "De-energise both valves (G33 0). Waits for the acknowledgement\n"
                      "(OK_TIMEOUT, 3 s); raises ZelvoCommandRejectedError, ZelvoTimeoutError,\n"
                      "ZelvoConnectionError or ZelvoHardwareError when it is not acknowledged."));
    // The public names are the very same operations, not forwarding methods.
    py::object methods = cls.attr("__dict__");
    cls.attr("select_piston_valves") = methods["_select_valve"];
    cls.attr("turn_on_piston_valves") = methods["_activate_valve"];
    cls.attr("turn_off_piston_valves") = methods["_deactivate_valve"];

    cls.def("_known_or_midpoint_volume", &known_or_midpoint_volume,
            ZELVO_DOC("_known_or_midpoint_volume(self, /)",
                      "The tracked position, or the middle of the stroke while it is unknown."));
    cls.def(
        "estimate_aspirate_time",
        [](py::object self, py::object speed, py::object volume, py::object wait) {
            return estimate_relative_time(self, core::Stroke::aspirate, speed, volume, wait);
        },
        py::arg("speed"), py::arg("volume"), py::arg("wait") = false,
        ZELVO_DOC("estimate_aspirate_time(self, /, speed, volume, wait=False)",
                  "Seconds to draw volume (\u00b5l) in at speed (\u00b5l/min) from the tracked\n"
                  "position (mid-stroke while unknown); stored in estimated_run_time. Sends\n"
                  "nothing. Raises as estimate_run_time() does, and ZelvoValueError for a volume\n"
                  "that is not finite."));
    cls.def(
        "estimate_dispense_time",
        [](py::object self, py::object speed, py::object volume, py::object wait) {
            return estimate_relative_time(self, core::Stroke::dispense, speed, volume, wait);
        },
        py::arg("speed"), py::arg("volume"), py::arg("wait") = false,
        ZELVO_DOC("estimate_dispense_time(self, /, speed, volume, wait=False)",
                  "Seconds to push volume (\u00b5l) out at speed (\u00b5l/min) from the tracked\n"
                  "position (mid-stroke while unknown); stored in estimated_run_time. Sends\n"
                  "nothing. Raises as estimate_run_time() does, and ZelvoValueError for a volume\n"
                  "that is not finite."));
    cls.def("estimate_run_time", &estimate_run_time, py::arg("speed"), py::arg("target_volume"),
            py::arg("valve") = 0, py::arg("wait") = false,
            ZELVO_DOC("estimate_run_time(self, /, speed, target_volume, valve=0, wait=False)",
                      "Seconds to move from the tracked position (mid-stroke while unknown) to\n"
                      "target_volume (\u00b5l) at speed (\u00b5l/min); stored in estimated_run_time.\n"
                      "Sends nothing. Raises ZelvoValueError for a zero speed or a speed or target\n"
                      "that is not finite."));
    cls.def("estimate_home_time", &estimate_home_time, py::arg("wait") = true,
            ZELVO_DOC("estimate_home_time(self, /, wait=True)",
                      "Seconds to home from mid-stroke at homing_speed (\u00b5l/min); stored in\n"
                      "estimated_home_time. Sends nothing. Raises ZelvoValueError when\n"
                      "homing_speed is 0."));
}

}  // namespace

ZELVO_MODULE(plungerdrive, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    m.doc() = "Syringe pump instrument driver.";
    import_driver_names(initialising, m, {"Instrument"},
                        {"ZelvoCommandRejectedError", "ZelvoConnectionError",
                         "ZelvoPositionUnknownError", "ZelvoTimeoutError", "ZelvoValueError"});
    py::module_ re = import_module(initialising, "re");
    m.attr("re") = re;
    m.attr("_POS_VALUE_TEMPLATE") = kPosValueTemplate;
    py::object compiled = call_out(re.attr("compile"), kFirstNumber);
    m.attr("_FIRST_NUMBER_RE") = compiled;
    first_number_re = compiled.release().ptr();  // deliberately never freed: outlives every caller
    register_pump(m);
    declare_operations(m);
}
