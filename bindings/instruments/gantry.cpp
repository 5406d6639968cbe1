// zelvokit.instruments.gantry: the XY gantry, two axes addressed together.
#include <pybind11/pybind11.h>

#include "zelvo/py/common.hpp"
#include "zelvo/py/driver.hpp"
#include "zelvo/py/instrument.hpp"

namespace py = pybind11;
using namespace zelvo::py;

namespace {

struct Gantry : Instrument {};

void init_gantry(py::detail::value_and_holder &v_h, py::object number, py::object parent) {
    py::int_ position = to_int(number, "number");
    py::handle self = construct<Gantry>(v_h);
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

}  // namespace

PYBIND11_MODULE(gantry, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    m.doc() = "XY gantry instrument driver.";
    import_driver_names(m, {"Instrument"}, {"ZelvoValueError"});

    py::class_<Gantry, Instrument> cls(
        m, "ZelvoGantry", py::dynamic_attr(),
        "Zelvo Gantry \u2014 H-bot XY stage (type code 8); absolute positions in mm from the\n"
        "home position, travel 0 to X_MAX by 0 to Y_MAX.");
    cls.attr("_HAS_STOP_AND_RETIRE") = true;
    cls.attr("_HOME_REQUIRED_CODE") = "0x210";
    cls.attr("_HOME_REQUIRED_NOUN") = "the gantry";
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

    cls.def("__init__", &init_gantry, py::detail::is_new_style_constructor(),
            py::arg("number") = 0, py::arg("parent") = py::none(), kModelInitDoc);
    // G3 X Y0 and G4 X Y: both axes in one command, the letters read when it is built.
    cls.def(
        "stop", [](py::object self) { stop_axes(self, {"primary_axis", "secondary_axis"}); },
        ZELVO_DOC("stop(self, /)", "Halt both axes and keep the position."));
    cls.def(
        "reset", [](py::object self) { reset_axes(self, {"primary_axis", "secondary_axis"}); },
        ZELVO_DOC("reset(self, /)", "Zero both axes' step counters at the current position."));
}
