// zelvokit.instruments.liftrail: the vertical (Z) stage, one axis driven through a lead screw.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "zelvo/py/common.hpp"
#include "zelvo/py/driver.hpp"
#include "zelvo/py/instrument.hpp"
#include "zelvo/py/stage.hpp"
#include "zelvo/pytext.hpp"
#include "zelvo/stage.hpp"

namespace py = pybind11;
using namespace zelvo::py;

namespace {

// Carries no C++ state: with dynamic_attr, everything the methods read or write, such as _prev_z,
// Z_MAX and the estimates, lives in Python attributes on the instance.
struct Liftrail : Instrument {};

// 200 full steps a revolution, each in MICROSTEPPING parts, and 1.27 mm a revolution. Fixed
// when the class is made: a later change of MICROSTEPPING does not follow.
constexpr int kMicrostepping = 256;
// 200 × 256 = 51200 microsteps a revolution, over 1.27 mm, gives about 40314.96 microsteps a mm;
// so the count 512000 reads as 512000 / 40314.96 = 12.7 mm.
constexpr double kStepsPerMm = (200.0 * kMicrostepping) / 1.27;

// Converts number before any state is set, so a number that fails conversion leaves self
// untouched; the instance then gets type code 9 and zeroed estimates and last target.
void init_stage(py::object self, py::object number, py::object parent) {
    py::int_ position = to_int(number, "number");
    init_instrument_state(self);
    set_identity(self, py::str("Zelvo Liftrail"), py::int_(9), position, parent);
    set_single_axis(self);
    py::setattr(self, "estimated_run_time", py::float_(0.0));
    py::setattr(self, "estimated_home_time", py::float_(0.0));
    // _prev_z is the starting point for estimate_run_time: home() sets it to 0.0 and run() to the
    // clamped target.
    py::setattr(self, "_prev_z", py::float_(0.0));
}

// Serves as run()'s default speed and as the only speed that draws no warning, so the default
// never warns.
constexpr double kDefaultSpeed = 4.0;

// home_stage runs first, so a home that throws leaves _prev_z at the previous target; the return
// is always True once it succeeds.
py::object home(py::object self, py::object wait) {
    bool waited = truthy(wait);
    home_stage(self, {"primary_axis"}, waited);
    py::setattr(self, "_prev_z", py::float_(0.0));
    return py::bool_(true);
}

// The move goes to z clamped into [0, Z_MAX], each clamp with its warning. The firmware takes
// no speed: a speed other than the default only draws a warning.
void run(py::object self, py::object z_arg, py::object speed_arg, py::object wait_arg) {
    // All three arguments are converted before any check, so a bad speed or wait fails even for a
    // valid z.
    double z = to_float(z_arg, "z");
    double speed = to_float(speed_arg, "speed");
    bool wait = truthy(wait_arg);
    std::string name = name_of(self);
    if (!(speed == kDefaultSpeed))  // a NaN speed differs too
        warn_caller(name + ": the speed parameter is not supported by the firmware and will be "
                           "ignored.");
    // Rejected after the speed warning but before Z_MAX is read or anything is sent; a NaN z with
    // a non-default speed therefore warns and then raises.
    if (std::isnan(z)) raise_error("ZelvoValueError", name + ": target z position is NaN.");
    // Z_MAX is read through the instance, so an instance or subclass value overrides the class's
    // 45.0, and its own text goes into the above-range warning.
    py::object z_max_obj = self.attr("Z_MAX");
    // With Z_MAX 45, z = 50 gives target 45 with the above warning, z = -2 gives 0 with the below
    // warning, and z = 12.7 passes unchanged.
    zelvo::core::ZTarget target = zelvo::core::clamp_z(z, to_float(z_max_obj, "Z_MAX"));
    if (target.clamp == zelvo::core::ZClamp::above)
        warn_caller(zelvo::core::z_above_warning(name, z, str_of(z_max_obj)));
    else if (target.clamp == zelvo::core::ZClamp::below)
        warn_caller(zelvo::core::z_below_warning(name, z));
    std::string axis = axis_of(self);
    // The move names one axis with the clamped mm value; wait decides whether this returns on
    // acknowledgement or on completion.
    move_stage(self, {{axis, target.mm}}, wait);
    // Recorded only once the move is acknowledged (and, when waited, complete).
    py::setattr(self, "_prev_z", py::float_(target.mm));
}

// The microstep count of a position line as a Python int, or None. ASCII text goes through the
// core; anything else through the same pattern compiled by the interpreter, whose \s and \d
// also take non-ASCII spaces and digits.
py::object count_in(py::handle line) {
    // ASCII text takes the core parser; other text falls to the interpreter's re so that non-ASCII
    // spaces and digits still match.
    if (is_ascii_str(line)) {
        std::string text = text_of(line);
        std::optional<std::string_view> count = zelvo::core::position_count(text);
        if (!count) return py::none();
        // Passing the digits as a str lets Python parse them, so a count of any length becomes an
        // exact int, e.g. "-512000" gives -512000.
        return py::int_(py::str(std::string(*count)));
    }
    py::handle pattern =
        ZELVO_CACHED(call_out(import_module(initialising, "re").attr("compile"),
                              R"(POS[:\s]+(-?\d+))"));
    py::object match = call_out(pattern.attr("search"), line);
    if (match.is_none()) return py::none();
    // int() of the matched group also accepts the non-ASCII digits that \d let through.
    return py::int_(call_out(match.attr("group"), 1));
}

// Decimal places as round() takes them: beyond the range where a double changes, any count of
// places acts like the nearest end of that range.
int round_places(py::handle decimals) {
    py::int_ places = to_int(decimals, "decimals");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(places.ptr(), &overflow);
    // A -1 with no error set is a real value; only with an error set did the conversion fail.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Out-of-range ints never reach the cast: 10**30 gives 1000, -10**30 gives -1000.
    if (overflow != 0) return overflow > 0 ? 1000 : -1000;
    // In-range values are clamped the same way, e.g. 5 stays 5 and -5000 becomes -1000, so the int
    // cast cannot overflow.
    return static_cast<int>(std::clamp<long long>(v, -1000, 1000));
}

py::object check_position_mm(py::object self, py::object decimals) {
    std::optional<int> places;
    // Decimals are checked before the position query, so a bad decimals fails before any command
    // is sent.
    if (!decimals.is_none()) places = round_places(decimals);
    // Called through the attribute, so an override of check_position on the instance or a subclass
    // is the one used.
    py::object line = call_out(self.attr("check_position"));
    py::object count = count_in(line);
    if (count.is_none()) return py::none();
    // True division of the Python int by STEPS_PER_MM; 512000 gives 12.7.
    PyObject *quotient = PyNumber_TrueDivide(count.ptr(), self.attr("STEPS_PER_MM").ptr());
    if (!quotient) throw py::error_already_set();
    py::object mm = py::reinterpret_steal<py::object>(quotient);
    // With decimals None the quotient is returned as Python produced it, without round-tripping
    // through a C++ double.
    if (!places) return mm;
    return py::float_(zelvo::core::py_round(to_float(mm, "STEPS_PER_MM"), *places));
}

// Seconds for a move from the last target to z, taken as given (not clamped).
py::object estimate_run_time(py::object self, py::object z_arg, py::object /*wait*/) {
    double z = to_float(z_arg, "z");
    // The speed comes from RUN_SPEED on the instance; the two strings frame the message used when
    // that speed is 0.
    double speed = estimator_speed(self, "RUN_SPEED", "Speed of ", " set to 0.");
    // After run(50) with Z_MAX 45, _prev_z is 45, so the next estimate starts from 45, not 50.
    double from = float_attr(self, "_prev_z");
    py::float_ seconds(zelvo::core::stage_run_time(from, z, speed));
    // The result is both stored and returned; nothing is sent to the stage.
    py::setattr(self, "estimated_run_time", seconds);
    return seconds;
}

py::object estimate_home_time(py::object self, py::object /*wait*/) {
    double speed = estimator_speed(self, "HOMING_SPEED", "Homing speed of ", " is 0.");
    // Z_MAX is read from the instance; with the class values, 45 / 2 / 2.54 + 1 comes to about
    // 9.86 s.
    py::float_ seconds(zelvo::core::liftrail_home_time(float_attr(self, "Z_MAX"), speed));
    py::setattr(self, "estimated_home_time", seconds);
    return seconds;
}

}  // namespace

// Imports the shared driver names first, then exposes re and warnings as module attributes and
// builds the class on them.
ZELVO_MODULE(liftrail, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    m.doc() = "Z-axis linear stage instrument driver.";
    import_driver_names(initialising, m, {"Instrument"}, {"ZelvoValueError"});
    m.attr("re") = import_module(initialising, "re");
    m.attr("warnings") = import_module(initialising, "warnings");

    py::class_<Liftrail, Instrument> cls(
        m, "ZelvoLiftrail", py::dynamic_attr(),
        "Zelvo Liftrail \u2014 vertical (Z) linear stage (type code 9); positions in mm from\n"
        "the zero reference that homing establishes, travel 0 to Z_MAX.");
    shadow_inherited_operations(cls);
    cls.attr("_HAS_STOP_AND_RETIRE") = true;
    cls.attr("_HOME_REQUIRED_CODE") = "0x210";
    cls.attr("_HOME_REQUIRED_NOUN") = "the stage";
    // Class attributes are defaults that the methods read through self, so an instance value of
    // Z_MAX, RUN_SPEED, HOMING_SPEED or STEPS_PER_MM takes effect on the next call.
    cls.attr("Z_MAX") = 45.0;
    cls.attr("RUN_SPEED") = 6.35;
    cls.attr("HOMING_SPEED") = 2.54;
    cls.attr("MICROSTEPPING") = kMicrostepping;
    cls.attr("STEPS_PER_MM") = kStepsPerMm;
    annotate_class(cls, {{"_HAS_STOP_AND_RETIRE", "bool"},
                         {"_HOME_REQUIRED_CODE", "str"},
                         {"_HOME_REQUIRED_NOUN", "str"},
                         {"Z_MAX", "float"},
                         {"RUN_SPEED", "float"},
                         {"HOMING_SPEED", "float"},
                         {"MICROSTEPPING", "int"},
                         {"STEPS_PER_MM", "float"}});

    // number defaults to 0 and parent to None.
    def_init(cls, &init_stage, py::arg("number") = 0, py::arg("parent") = py::none(), kModelInitDoc);
    cls.def("home", &home, py::arg("wait") = true,
            ZELVO_DOC("home(self, /, wait=True)",
                      "Home the axis to its zero reference (G10); return True. The last target\n"
                      "becomes 0.0 mm.\n\n"
                      "With wait (the default) blocks until the stage reports DONE, up to\n"
                      "DONE_TIMEOUT (120 s); otherwise returns once the command is acknowledged\n"
                      "(OK_TIMEOUT, 3 s). Raises ZelvoCommandRejectedError for a refusal,\n"
                      "ZelvoTimeoutError for a missing OK or DONE, ZelvoConnectionError for a lost\n"
                      "link, ZelvoHardwareError for a motor fault."));
    // The speed default is the same constant run() compares against, so the signature and the
    // warning rule stay in step.
    cls.def("run", &run, py::arg("z"), py::arg("speed") = kDefaultSpeed, py::arg("wait") = false,
            ZELVO_DOC("run(self, /, z, speed=4.0, wait=False)",
                      "Move to the absolute position z in mm, clamped to [0, Z_MAX] (45 mm) with a\n"
                      "UserWarning. The firmware takes no speed: any speed but 4.0 only draws a\n"
                      "UserWarning.\n\n"
                      "Does not wait for the move by default: it returns once the move is\n"
                      "acknowledged (OK_TIMEOUT, 3 s). With wait=True it blocks until the stage\n"
                      "reports DONE, up to DONE_TIMEOUT (120 s). Raises ZelvoValueError for a NaN\n"
                      "z, before anything is sent; ZelvoPositionUnknownError when the stage has not\n"
                      "been homed since power-up; otherwise as home()."));
    // Like home(), these operations pass the fixed key primary_axis, while run() passes the axis
    // name it reads from the instance.
    cls.def(
        "stop", [](py::object self) { stop_axes(self, {"primary_axis"}); },
        ZELVO_DOC("stop(self, /)",
                  "Halt the move (G3) and keep the position. Waits for the acknowledgement\n"
                  "(OK_TIMEOUT, 3 s); raises ZelvoCommandRejectedError, ZelvoTimeoutError,\n"
                  "ZelvoConnectionError or ZelvoHardwareError when it is not acknowledged."));
    cls.def(
        "resume", [](py::object self) { resume_stage(self, {"primary_axis"}); },
        ZELVO_DOC("resume(self, /)",
                  "Continue a stopped move (G5). Waits and raises as stop() does, and\n"
                  "ZelvoPositionUnknownError when the stage has not been homed since power-up."));
    cls.def(
        "reset", [](py::object self) { reset_axes(self, {"primary_axis"}); },
        ZELVO_DOC("reset(self, /)",
                  "Zero the firmware's step counter at the current position (G4). Waits and\n"
                  "raises as stop() does."));
    cls.def(
        "check_position",
        [](py::object self) { return query_stage_position(self, {"primary_axis"}); },
        ZELVO_DOC("check_position(self, /)",
                  "Ask for the position (M300) and return the position line as the stage sent\n"
                  "it, e.g. 'POS: 512000 X12.700 $$$'.\n\n"
                  "Waits up to DONE_TIMEOUT (120 s) for it; raises ZelvoTimeoutError on silence,\n"
                  "ZelvoConnectionError for a lost link, ZelvoHardwareError for a fault."));
    // decimals defaults to 3; None skips rounding.
    cls.def("check_position_mm", &check_position_mm, py::arg("decimals") = 3,
            ZELVO_DOC("check_position_mm(self, /, decimals=3)",
                      "Position in mm from the microstep count of a fresh position line, rounded to\n"
                      "decimals places (unrounded for None); None when the line holds no count.\n\n"
                      "Waits and raises as check_position() does."));
    // wait is accepted for call compatibility and ignored by the estimate.
    cls.def("estimate_run_time", &estimate_run_time, py::arg("z"), py::arg("wait") = false,
            ZELVO_DOC("estimate_run_time(self, /, z, wait=False)",
                      "Seconds for a move from the last target to z (mm, not clamped) at RUN_SPEED\n"
                      "(6.35 mm/s); stored in estimated_run_time; wait does not change it. Sends\n"
                      "nothing. Raises ZelvoValueError when RUN_SPEED is 0."));
    cls.def("estimate_home_time", &estimate_home_time, py::arg("wait") = true,
            ZELVO_DOC("estimate_home_time(self, /, wait=True)",
                      "Seconds for a homing run over half the travel at HOMING_SPEED (2.54 mm/s),\n"
                      "plus one; stored in estimated_home_time; wait does not change it. Sends\n"
                      "nothing. Raises ZelvoValueError when HOMING_SPEED is 0."));
    // Runs after the class is built, as the last step of module setup.
    declare_operations(m);
}
