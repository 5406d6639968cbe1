// zelvokit.instruments.liftrail: the vertical (Z) stage, one axis driven through a lead screw.
#include <pybind11/pybind11.h>

#include "zelvo/py/common.hpp"
#include "zelvo/py/driver.hpp"
#include "zelvo/py/instrument.hpp"

namespace py = pybind11;
using namespace zelvo::py;

namespace {

struct Liftrail : Instrument {};

// 200 full steps a revolution, each in MICROSTEPPING parts, and 1.27 mm a revolution. Fixed
// when the class is made: a later change of MICROSTEPPING does not follow.
constexpr int kMicrostepping = 256;
constexpr double kStepsPerMm = (200.0 * kMicrostepping) / 1.27;

void init_stage(py::detail::value_and_holder &v_h, py::object number, py::object parent) {
    py::int_ position = to_int(number, "number");
    py::handle self = construct<Liftrail>(v_h);
    init_instrument_state(self);
    set_identity(self, py::str("Zelvo Liftrail"), py::int_(9), position, parent);
    set_single_axis(self);
    py::setattr(self, "estimated_run_time", py::float_(0.0));
    py::setattr(self, "estimated_home_time", py::float_(0.0));
    py::setattr(self, "_prev_z", py::float_(0.0));
}

}  // namespace

PYBIND11_MODULE(liftrail, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    m.doc() = "Z-axis linear stage instrument driver.";
    import_driver_names(m, {"Instrument"}, {"ZelvoValueError"});

    py::class_<Liftrail, Instrument> cls(
        m, "ZelvoLiftrail", py::dynamic_attr(),
        "Zelvo Liftrail \u2014 vertical (Z) linear stage (type code 9); positions in mm from\n"
        "the zero reference that homing establishes, travel 0 to Z_MAX.");
    cls.attr("_HAS_STOP_AND_RETIRE") = true;
    cls.attr("_HOME_REQUIRED_CODE") = "0x210";
    cls.attr("_HOME_REQUIRED_NOUN") = "the stage";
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

    cls.def("__init__", &init_stage, py::detail::is_new_style_constructor(),
            py::arg("number") = 0, py::arg("parent") = py::none(), kModelInitDoc);
    cls.def(
        "stop", [](py::object self) { stop_axes(self, {"primary_axis"}); },
        ZELVO_DOC("stop(self, /)", "Halt the move and keep the position."));
    cls.def(
        "reset", [](py::object self) { reset_axes(self, {"primary_axis"}); },
        ZELVO_DOC("reset(self, /)", "Zero the firmware's step counter at the current position."));
}
