// zelvokit.instruments.gantry: the XY gantry, two axes addressed together.
#include <pybind11/pybind11.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "zelvo/py/common.hpp"
#include "zelvo/py/driver.hpp"
#include "zelvo/py/instrument.hpp"
#include "zelvo/py/stage.hpp"
#include "zelvo/stage.hpp"

namespace py = pybind11;
using namespace zelvo::py;

namespace {

// An empty C++ type that only gives the Python class its place under Instrument. Every piece of
// per-object state is a dynamic attribute that init_gantry sets.
struct Gantry : Instrument {};

// The number is converted before any state is set, so a bad number raises on an untouched object.
// all_axes is built by reading the two axis attributes back, so it holds the same letter objects.
// _prev_x and _prev_y start at (0, 0), and the first estimate measures from there.
void init_gantry(py::object self, py::object number, py::object parent) {
    py::int_ position = to_int(number, "number");
    init_instrument_state(self);
    set_identity(self, py::str("Zelvo Gantry"), py::int_(8), position, parent);
    py::setattr(self, "primary_axis", py::str("X"));
    py::setattr(self, "secondary_axis", py::str("Y"));
    py::list axes;
    axes.append(self.attr("primary_axis"));
    axes.append(self.attr("secondary_axis"));
    py::setattr(self, "all_axes", axes);
    py::setattr(self, "estimated_run_time", py::float_(0.0));
    py::setattr(self, "estimated_home_time", py::float_(0.0));
    py::setattr(self, "_prev_x", py::float_(0.0));
    py::setattr(self, "_prev_y", py::float_(0.0));
}

// These are the names of the attributes that hold the axis letters, primary first, not the letters
// themselves. axis_texts and the stage helpers look them up on self, so a changed primary_axis or
// secondary_axis changes what is sent.
constexpr std::initializer_list<const char *> kAxes = {"primary_axis", "secondary_axis"};

// A completed home puts the carriage at (0, 0), so the next estimate measures from there. A
// home not waited for leaves the last target: the carriage is still on its way.
py::object home(py::object self, py::object wait) {
    // wait is read once. It decides both whether home_stage blocks and whether the last target is
    // reset afterwards. If home_stage raises, the recorded target stays as it was.
    bool waited = truthy(wait);
    home_stage(self, kAxes, waited);
    if (waited) {
        py::setattr(self, "_prev_x", py::float_(0.0));
        py::setattr(self, "_prev_y", py::float_(0.0));
    }
    // This is reached only when home_stage returned, so a failure always arrives as an exception,
    // never as False.
    return py::bool_(true);
}

// The move goes to (x, y) clamped silently into the travel rectangle; the target is recorded
// only once the move is acknowledged (and, when waited, complete). A NaN coordinate is a
// caller's bug, refused before anything is sent rather than clamped into a real motion to 0.
void run(py::object self, py::object x_arg, py::object y_arg, py::object wait_arg) {
    // Both coordinates are converted before either NaN check, so a non-number y is reported even
    // when x is NaN.
    double x = to_float(x_arg, "x");
    double y = to_float(y_arg, "y");
    bool wait = truthy(wait_arg);
    if (std::isnan(x)) raise_error("ZelvoValueError", name_of(self) + ": target x position is NaN.");
    if (std::isnan(y)) raise_error("ZelvoValueError", name_of(self) + ": target y position is NaN.");
    // Each axis is clamped against its own class limit, read through self. With X_MAX 190 and
    // Y_MAX 240, run(250, -5) moves to (190, 0).
    double to_x = zelvo::core::clamp_to_travel(x, float_attr(self, "X_MAX"));
    double to_y = zelvo::core::clamp_to_travel(y, float_attr(self, "Y_MAX"));
    // axes[0] is the primary letter, so it is paired with x. axes[1] is paired with y.
    std::vector<std::string> axes = axis_texts(self, kAxes);
    move_stage(self, {{axes[0], to_x}, {axes[1], to_y}}, wait);
    // These lines run only after move_stage returned; a raised move leaves the previous target in
    // place. The clamped point is recorded, so after run(250, 0) the next estimate starts from x =
    // 190.
    py::setattr(self, "_prev_x", py::float_(to_x));
    py::setattr(self, "_prev_y", py::float_(to_y));
}

// Seconds for the straight path from the last target to (x, y), taken as given (not clamped).
py::object estimate_run_time(py::object self, py::object x_arg, py::object y_arg,
                             py::object wait) {
    // Unlike run, this neither checks for NaN nor clamps, so a NaN coordinate flows straight into
    // the estimate.
    double x = to_float(x_arg, "x");
    double y = to_float(y_arg, "y");
    truthy(wait);  // taken, and of no further use
    double speed = estimator_speed(self, "RUN_SPEED", "Speed of ", " set to 0.");
    // The path is the straight line between the points, divided by the speed. From (0, 0) to (120,
    // 160) it is 200 mm, which at 160 mm/s gives 1.25 s.
    py::float_ seconds(zelvo::core::gantry_run_time(float_attr(self, "_prev_x"),
                                                    float_attr(self, "_prev_y"), x, y, speed));
    // Only the estimate is stored; _prev_x and _prev_y are left alone, so repeated estimates all
    // measure from the last run target.
    py::setattr(self, "estimated_run_time", seconds);
    return seconds;
}

py::object estimate_home_time(py::object self, py::object wait) {
    truthy(wait);  // taken, and of no further use
    // The result depends only on the class travel limits and HOMING_SPEED, never on where the
    // carriage was last sent.
    double speed = estimator_speed(self, "HOMING_SPEED", "Homing speed of ", " is 0.");
    py::float_ seconds(zelvo::core::gantry_home_time(float_attr(self, "X_MAX"),
                                                     float_attr(self, "Y_MAX"), speed));
    py::setattr(self, "estimated_home_time", seconds);
    return seconds;
}

}  // namespace

ZELVO_MODULE(gantry, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    m.doc() = "XY gantry instrument driver.";
    // This has to come before the class_ declaration, because pybind11 needs Instrument already
    // registered to name it as the base.
    import_driver_names(initialising, m, {"Instrument"}, {"ZelvoValueError"});

    // py::dynamic_attr lets init_gantry and the methods set attributes that the C++ type does not
    // declare.
    py::class_<Gantry, Instrument> cls(
        m, "ZelvoGantry", py::dynamic_attr(),
        "Zelvo Gantry \u2014 H-bot XY stage (type code 8); absolute positions in mm from the\n"
        "home position, travel 0 to X_MAX by 0 to Y_MAX.");
    shadow_inherited_operations(cls);
    cls.attr("_HAS_STOP_AND_RETIRE") = true;
    cls.attr("_HOME_REQUIRED_CODE") = "0x210";
    cls.attr("_HOME_REQUIRED_NOUN") = "the gantry";
    // The methods read these values through self, so an instance or subclass attribute overrides
    // them. The docstrings below quote 190, 240, 160 and 40, so keep them in step with these
    // values.
    cls.attr("X_MAX") = 190.0;
    cls.attr("Y_MAX") = 240.0;
    cls.attr("RUN_SPEED") = 160.0;
    cls.attr("HOMING_SPEED") = 40.0;
    annotate_class(cls, {{"_HAS_STOP_AND_RETIRE", "bool"},
                         {"_HOME_REQUIRED_CODE", "str"},
                         {"_HOME_REQUIRED_NOUN", "str"},
                         {"X_MAX", "float"},
                         {"Y_MAX", "float"},
                         {"RUN_SPEED", "float"},
                         {"HOMING_SPEED", "float"}});

    def_init(cls, &init_gantry, py::arg("number") = 0, py::arg("parent") = py::none(), kModelInitDoc);
    // home waits by default, while run below does not.
    cls.def("home", &home, py::arg("wait") = true,
            ZELVO_DOC("home(self, /, wait=True)",
                      "Home both axes to (0, 0) (G10); return True.\n\n"
                      "With wait (the default) blocks until the gantry reports DONE, up to\n"
                      "DONE_TIMEOUT (120 s), and the last target becomes (0, 0); otherwise returns\n"
                      "once the command is acknowledged (OK_TIMEOUT, 3 s). Raises\n"
                      "ZelvoCommandRejectedError for a refusal, ZelvoTimeoutError for a missing OK\n"
                      "or DONE, ZelvoConnectionError for a lost link, ZelvoHardwareError for a\n"
                      "motor fault."));
    cls.def("run", &run, py::arg("x"), py::arg("y"), py::arg("wait") = false,
            ZELVO_DOC("run(self, /, x, y, wait=False)",
                      "Move to the absolute point (x, y) in mm, clamped silently to [0, X_MAX] by\n"
                      "[0, Y_MAX] (190 by 240 mm).\n\n"
                      "Does not wait for the move by default: it returns once the move is\n"
                      "acknowledged (OK_TIMEOUT, 3 s). With wait=True it blocks until the gantry\n"
                      "reports DONE, up to DONE_TIMEOUT (120 s). Raises ZelvoValueError for a NaN\n"
                      "coordinate, before anything is sent; ZelvoPositionUnknownError when the\n"
                      "gantry has not been homed since power-up; otherwise as home()."));
    // G3 X Y0, G5 X Y0 and G4 X Y: both axes in one command, the letters read when it is built.
    cls.def(
        "stop", [](py::object self) { stop_axes(self, kAxes); },
        ZELVO_DOC("stop(self, /)",
                  "Halt both axes (G3) and keep the position. Waits for the acknowledgement\n"
                  "(OK_TIMEOUT, 3 s); raises ZelvoCommandRejectedError, ZelvoTimeoutError,\n"
                  "ZelvoConnectionError or ZelvoHardwareError when it is not acknowledged."));
    // Like stop and reset, this sends one command naming both axes, not one command per axis.
    cls.def(
        "resume", [](py::object self) { resume_stage(self, kAxes); },
        ZELVO_DOC("resume(self, /)",
                  "Continue a stopped move on both axes (G5). Waits and raises as stop() does,\n"
                  "and ZelvoPositionUnknownError when the gantry has not been homed since\n"
                  "power-up."));
    cls.def(
        "reset", [](py::object self) { reset_axes(self, kAxes); },
        ZELVO_DOC("reset(self, /)",
                  "Zero both axes' step counters at the current position (G4). Waits and\n"
                  "raises as stop() does."));
    // The reply line is returned as the gantry sent it and is not parsed.
    cls.def(
        "check_position", [](py::object self) { return query_stage_position(self, kAxes); },
        ZELVO_DOC("check_position(self, /)",
                  "Ask for the position (M300) and return the position line as the gantry sent\n"
                  "it. Waits up to DONE_TIMEOUT (120 s) for it; raises ZelvoTimeoutError on\n"
                  "silence, ZelvoConnectionError for a lost link, ZelvoHardwareError for a fault."));
    // wait is accepted only so the call has the same shape as run; it has no effect on the
    // estimate.
    cls.def("estimate_run_time", &estimate_run_time, py::arg("x"), py::arg("y"),
            py::arg("wait") = false,
            ZELVO_DOC("estimate_run_time(self, /, x, y, wait=False)",
                      "Seconds for the straight move from the last target to (x, y) (mm, not\n"
                      "clamped) at RUN_SPEED (160 mm/s); stored in estimated_run_time; wait does\n"
                      "not change it. Sends nothing. Raises ZelvoValueError when RUN_SPEED is 0."));
    cls.def("estimate_home_time", &estimate_home_time, py::arg("wait") = true,
            ZELVO_DOC("estimate_home_time(self, /, wait=True)",
                      "Seconds for homing both axes over half their travel at HOMING_SPEED\n"
                      "(40 mm/s), plus two; stored in estimated_home_time; wait does not change\n"
                      "it. Sends nothing. Raises ZelvoValueError when HOMING_SPEED is 0."));
    declare_operations(m);
}
