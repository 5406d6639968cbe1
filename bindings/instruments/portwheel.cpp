// zelvokit.instruments.portwheel: the rotary selector valves. One family base holds the
// behaviour; the models differ only in bore, type code and product name.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>

#include "zelvo/py/common.hpp"
#include "zelvo/py/driver.hpp"
#include "zelvo/py/instrument.hpp"
#include "zelvo/py/stage.hpp"
#include "zelvo/selector_valve.hpp"

namespace py = pybind11;
using namespace zelvo::py;

namespace {

struct PortwheelBase : Instrument {};
struct Portwheel032 : PortwheelBase {};
struct Portwheel052 : PortwheelBase {};
struct Portwheel096 : PortwheelBase {};

// After its identity: the motor axis, the last estimate and the tracked port (unknown).
void valve_state(py::handle self) {
    set_single_axis(self);
    py::setattr(self, "estimated_run_time", py::float_(0.0));
    py::setattr(self, "_current_port", py::none());
}

// ---------------------------------------------------------------------------------------------
// Arguments and constants.

[[noreturn]] void raise_value_error(const py::str &message) {
    raise_exc(call_out(exc_class("ZelvoValueError"), message));
}

long long num_ports(py::handle self) { return to_long(self.attr("NUM_PORTS"), "NUM_PORTS"); }
double port_increment(py::handle self) { return float_attr(self, "PORT_INCREMENT"); }

// The rotor speed for an estimate; a speed overridden to zero is refused rather than divided by.
double run_speed(py::handle self) {
    return estimator_speed(self, "RUN_SPEED_RPM", "Speed of ", " set to 0.");
}

// The port the estimates start from: the tracked one, or the middle port when it is unknown,
// so that an estimate never fails on stale tracking.
py::object known_port(py::handle self) {
    py::object port = self.attr("_current_port");
    if (!port.is_none()) return port;
    PyObject *middle = PyNumber_FloorDivide(self.attr("NUM_PORTS").ptr(), py::int_(2).ptr());
    if (!middle) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(middle);
}

// |a - b| of two port numbers as the float the estimate multiplies by. The difference is taken
// on the interpreter's integers: a target far outside the port range is still estimated.
double port_distance(py::handle a, py::handle b) {
    py::object diff = py::reinterpret_steal<py::object>(PyNumber_Subtract(a.ptr(), b.ptr()));
    if (!diff) throw py::error_already_set();
    py::object distance = py::reinterpret_steal<py::object>(PyNumber_Absolute(diff.ptr()));
    if (!distance) throw py::error_already_set();
    double d = PyFloat_AsDouble(distance.ptr());  // OverflowError beyond the double range
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// ---------------------------------------------------------------------------------------------
// Homing and port selection. The tracked port is cleared before anything is sent and known
// again only once a blocking move has completed: any failure in between leaves it unknown.
// The valve's commands have the stages' shapes on one axis (G10, G0, M300), so they go through
// the same helpers.

py::object home(py::object self, py::object wait) {
    bool blocking = truthy(wait);
    py::setattr(self, "_current_port", py::none());
    home_stage(self, {"primary_axis"}, blocking);
    if (blocking) py::setattr(self, "_current_port", py::int_(1));
    return py::bool_(true);
}

void select_port(py::object self, py::object port_number, py::object wait) {
    py::int_ port = to_int(port_number, "port_number");
    bool blocking = truthy(wait);
    long long ports = num_ports(self);
    std::optional<long long> p = small_int(port);
    if (!p || *p < 1 || *p > ports)
        raise_value_error(format_text("{} port number must be between 1 and {} (got {}).",
                                      self.attr("name"), self.attr("NUM_PORTS"), port));
    // Port 1 is the datum: it is always reached by homing, never by a move.
    if (*p == 1) {
        call_out(self.attr("home"), py::arg("wait") = py::bool_(blocking));
        return;
    }
    std::string axis = text_of(self.attr("primary_axis"));
    double fraction = zelvo::core::port_fraction(port_increment(self), *p);
    py::setattr(self, "_current_port", py::none());
    move_stage(self, {{axis, fraction}}, blocking);
    if (blocking) py::setattr(self, "_current_port", port);
}

// ---------------------------------------------------------------------------------------------
// Position reading.

// The number after the axis letter in a position line, as a double. The core reads ASCII text;
// other text goes through the module's template, whose \d and \s are wider beyond ASCII.
std::optional<double> rotor_position(py::handle axis, py::handle line) {
    if (is_ascii_str(axis) && is_ascii_str(line)) {
        std::string axis_chars = text_of(axis), line_chars = text_of(line);
        auto value = zelvo::core::axis_number(line_chars, axis_chars);
        if (!value) return std::nullopt;
        return zelvo::core::decimal_value(*value);
    }
    py::object re = own_global("re");
    py::object tmpl = own_global("_POS_VALUE_TEMPLATE");
    py::object match = call_out(
        re.attr("search"), call_out(tmpl.attr("format"), call_out(re.attr("escape"), axis)), line);
    if (match.is_none()) return std::nullopt;
    return py::float_(call_out(match.attr("group"), 1)).cast<double>();  // float(text)
}

// The interpreter's own error for a reading the arithmetic cannot turn into a step count:
// the same division, rounding and modulo on its numbers raise it. Reached only when the core
// finds neither a port nor a reading outside one rotation: a reading beyond the double range
// (an infinite quotient, OverflowError), or constants overridden on the object or a subclass
// to values no shipped valve has (PORT_INCREMENT 0 or NaN, NUM_PORTS 0), which give
// ZeroDivisionError or ValueError.
[[noreturn]] void raise_arithmetic_error(double rotation, double increment, py::handle ports) {
    py::object quotient = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(py::float_(rotation).ptr(), py::float_(increment).ptr()));
    if (!quotient) throw py::error_already_set();
    py::object steps = call_out(builtins_module().attr("round"), quotient);
    py::object rest = py::reinterpret_steal<py::object>(PyNumber_Remainder(steps.ptr(), ports.ptr()));
    if (!rest) throw py::error_already_set();
    py::pybind11_fail("portwheel: a reading that failed in the core passed in the interpreter");
}

py::int_ check_position(py::object self) {
    py::object line = query_stage_position(self, {"primary_axis"});
    std::optional<double> rotation = rotor_position(self.attr("primary_axis"), line);
    if (!rotation)
        raise_value_error(
            format_text("{}: malformed position reply: {!r}", self.attr("name"), line));
    double increment = port_increment(self);
    long long ports = num_ports(self);
    using Kind = zelvo::core::PortReading::Kind;
    zelvo::core::PortReading reading = zelvo::core::port_from_rotation(*rotation, increment, ports);
    if (reading.kind == Kind::outside)
        raise_value_error(format_text(
            "{}: position reply {!r} is outside one rotation \u2014 not a valid port reading.",
            self.attr("name"), line));
    if (reading.kind != Kind::port) raise_arithmetic_error(*rotation, increment, py::int_(ports));
    py::int_ port(reading.port);
    py::setattr(self, "_current_port", port);
    return port;
}

// ---------------------------------------------------------------------------------------------
// Time estimates: no traffic, only the stored estimate changes.

py::object estimate_run_time(py::object self, py::object port_number, py::object wait) {
    py::int_ port = to_int(port_number, "port_number");
    truthy(wait);  // accepted and ignored: the move takes as long either way
    double rpm = run_speed(self);
    double delta = port_distance(port, known_port(self));
    double seconds = zelvo::core::port_travel_seconds(delta, port_increment(self), rpm);
    py::setattr(self, "estimated_run_time", py::float_(seconds));
    return self.attr("estimated_run_time");
}

py::object estimate_home_time(py::object self, py::object wait) {
    truthy(wait);
    double rpm = run_speed(self);
    double delta = port_distance(known_port(self), py::int_(1));
    double floor = float_attr(self, "HOME_TIME_FLOOR_S");
    double seconds = zelvo::core::home_seconds(delta, port_increment(self), rpm, floor);
    py::setattr(self, "estimated_home_time", py::float_(seconds));
    return self.attr("estimated_home_time");
}

template <class T>
py::class_<T, PortwheelBase> model(py::module_ &m, const char *cls_name, int type_code,
                                   const char *product_name, double orifice, const char *doc) {
    py::class_<T, PortwheelBase> cls(m, cls_name, doc);
    cls.attr("ORIFICE") = orifice;
    def_model_init(cls, type_code, product_name, valve_state);
    return cls;
}

}  // namespace

ZELVO_MODULE(portwheel, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    m.doc() = "Rotary selector valve instrument drivers.";
    import_driver_names(initialising, m, {"Instrument"}, {"ZelvoValueError"});
    m.attr("re") = import_module(initialising, "re");
    // The value of one axis in a position reply; the slot takes the escaped axis letter.
    m.attr("_POS_VALUE_TEMPLATE") = R"({}\s*([-+]?(?:\d+\.?\d*|\.\d+)))";

    py::class_<PortwheelBase, Instrument> base(
        m, "_PortwheelBase", py::dynamic_attr(),
        "Shared implementation for the Zelvo 12-port rotary selector valves.");
    shadow_inherited_operations(base);
    base.attr("_HAS_STOP_AND_RETIRE") = true;
    base.attr("NUM_PORTS") = 12;
    base.attr("PORT_INCREMENT") = 1.0 / 12.0;
    base.attr("RUN_SPEED_RPM") = 40;
    base.attr("ORIFICE") = py::none();
    base.attr("_HOME_REQUIRED_CODE") = "0x210";
    base.attr("_HOME_REQUIRED_NOUN") = "the valve";
    base.attr("HOME_TIME_FLOOR_S") = 6.0;
    annotate_class(base, {{"_HAS_STOP_AND_RETIRE", "bool"},
                          {"NUM_PORTS", "int"},
                          {"PORT_INCREMENT", "float"},
                          {"RUN_SPEED_RPM", "int"},
                          {"ORIFICE", "float | None"},
                          {"_HOME_REQUIRED_CODE", "str"},
                          {"_HOME_REQUIRED_NOUN", "str"},
                          {"HOME_TIME_FLOOR_S", "float"}});
    def_family_init(base, valve_state);
    base.def("home", &home, py::arg("wait") = true,
             ZELVO_DOC("home(self, /, wait=True)",
                       "Home the valve head to port 1 and recalibrate port positions.\n\n"
                       "Returns True. With wait (the default) blocks until the valve reports DONE,\n"
                       "up to DONE_TIMEOUT (120 s); otherwise returns once the command is\n"
                       "acknowledged (OK_TIMEOUT, 3 s). Raises ZelvoCommandRejectedError for a\n"
                       "refusal, ZelvoTimeoutError for a missing OK or DONE, ZelvoConnectionError\n"
                       "for a lost link, ZelvoHardwareError for a motor fault."));
    base.def("select_port", &select_port, py::arg("port_number"), py::arg("wait") = true,
             ZELVO_DOC("select_port(self, /, port_number, wait=True)",
                       "Rotate the valve head to the specified port.\n\n"
                       "port_number runs from 1 to NUM_PORTS; port 1 is a home. With wait (the\n"
                       "default) blocks until the valve reports DONE, up to DONE_TIMEOUT (120 s).\n"
                       "Raises ZelvoValueError for a port out of range, before anything is sent;\n"
                       "ZelvoPositionUnknownError when the valve has not been homed since\n"
                       "power-up; otherwise as home()."));
    // The head may halt between ports, so the tracked port is unknown once the valve has
    // acknowledged the stop.
    base.def(
        "stop",
        [](py::object self) {
            stop_axes(self, {"primary_axis"});
            py::setattr(self, "_current_port", py::none());
        },
        ZELVO_DOC("stop(self, /)",
                  "Stop the valve without resetting its position.\n\n"
                  "The tracked port becomes unknown. Waits for the acknowledgement\n"
                  "(OK_TIMEOUT, 3 s); raises ZelvoCommandRejectedError, ZelvoTimeoutError,\n"
                  "ZelvoConnectionError or ZelvoHardwareError when it is not acknowledged."));
    base.def(
        "reset", [](py::object self) { reset_axes(self, {"primary_axis"}); },
        ZELVO_DOC("reset(self, /)",
                  "Reset the stepper position counter.\n\n"
                  "Waits and raises as stop() does."));
    // Plainly acknowledged: unlike a stage's, the valve's resume keeps a refusal as it is.
    base.def(
        "resume", [](py::object self) { resume_axes(self, {"primary_axis"}); },
        ZELVO_DOC("resume(self, /)",
                  "Resume a previously paused move.\n\n"
                  "Waits and raises as stop() does."));
    base.def("check_position", &check_position,
             ZELVO_DOC("check_position(self, /)",
                       "Query the hardware for the current port number (1\u201312).\n\n"
                       "Waits up to DONE_TIMEOUT (120 s) for the position reply. Raises\n"
                       "ZelvoValueError for a reply that names no port, ZelvoTimeoutError on\n"
                       "silence, ZelvoConnectionError for a lost link, ZelvoHardwareError for a fault."));
    base.def("estimate_run_time", &estimate_run_time, py::arg("port_number") = 6,
             py::arg("wait") = true,
             ZELVO_DOC("estimate_run_time(self, /, port_number=6, wait=True)",
                       "Estimate the seconds select_port(port_number) takes from the tracked\n"
                       "port (the middle port when it is unknown); wait does not change it.\n"
                       "Sends nothing. Raises ZelvoValueError when RUN_SPEED_RPM is 0."));
    base.def("estimate_home_time", &estimate_home_time, py::arg("wait") = true,
             ZELVO_DOC("estimate_home_time(self, /, wait=True)",
                       "Estimate the seconds home() takes from the tracked port, never less than\n"
                       "HOME_TIME_FLOOR_S; wait does not change it. Sends nothing. Raises\n"
                       "ZelvoValueError when RUN_SPEED_RPM is 0."));

    // The 0.052 model is also known by its older name; the aliases are the same class objects.
    m.attr("ZelvoPortwheel") =
        model<Portwheel032>(m, "ZelvoPortwheel032", 2, "Zelvo Portwheel 0.032", 0.032,
                            "Zelvo Portwheel 0.032 \u2014 12-port rotary selector valve, 0.032 in "
                            "bore (type code 2; also ZelvoPortwheel).");
    m.attr("ZelvoPortwheelXL") =
        model<Portwheel052>(m, "ZelvoPortwheel052", 6, "Zelvo Portwheel 0.052", 0.052,
                            "Zelvo Portwheel 0.052 \u2014 12-port rotary selector valve, 0.052 in "
                            "bore (type code 6; also ZelvoPortwheelXL).");
    model<Portwheel096>(m, "ZelvoPortwheel096", 17, "Zelvo Portwheel 0.096", 0.096,
                        "Zelvo Portwheel 0.096 \u2014 12-port rotary selector valve, 0.096 in "
                        "bore (type code 17).");
    declare_operations(m);
}
