// zelvokit.instruments.portwheel: the rotary selector valves. One family base holds the
// behaviour; the models differ only in bore, type code and product name.
#include <pybind11/pybind11.h>

#include "zelvo/py/common.hpp"
#include "zelvo/py/driver.hpp"
#include "zelvo/py/instrument.hpp"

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

template <class T>
py::class_<T, PortwheelBase> model(py::module_ &m, const char *cls_name, int type_code,
                                   const char *product_name, double orifice) {
    py::class_<T, PortwheelBase> cls(m, cls_name);
    cls.attr("ORIFICE") = orifice;
    def_model_init<T>(cls, type_code, product_name, valve_state);
    return cls;
}

}  // namespace

PYBIND11_MODULE(portwheel, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    m.doc() = "Rotary selector valve instrument drivers.";
    import_driver_names(m, {"Instrument"}, {"ZelvoValueError"});

    py::class_<PortwheelBase, Instrument> base(
        m, "_PortwheelBase", py::dynamic_attr(),
        "Shared implementation for the Zelvo 12-port rotary selector valves.");
    base.attr("_HAS_STOP_AND_RETIRE") = true;
    base.attr("NUM_PORTS") = 12;
    base.attr("PORT_INCREMENT") = 1.0 / 12.0;
    base.attr("RUN_SPEED_RPM") = 40;
    base.attr("ORIFICE") = py::none();
    base.attr("_HOME_REQUIRED_CODE") = "0x210";
    base.attr("_HOME_REQUIRED_NOUN") = "the valve";
    base.attr("HOME_TIME_FLOOR_S") = 6.0;
    def_family_init<PortwheelBase>(base, valve_state);
    // The head may halt between ports, so the tracked port is unknown once the valve has
    // acknowledged the stop.
    base.def(
        "stop",
        [](py::object self) {
            stop_axes(self, {"primary_axis"});
            py::setattr(self, "_current_port", py::none());
        },
        ZELVO_DOC("stop(self, /)", "Stop the valve without resetting its position."));
    base.def(
        "reset", [](py::object self) { reset_axes(self, {"primary_axis"}); },
        ZELVO_DOC("reset(self, /)", "Reset the stepper position counter."));

    // The 0.052 model is also known by its older name; the aliases are the same class objects.
    m.attr("ZelvoPortwheel") =
        model<Portwheel032>(m, "ZelvoPortwheel032", 2, "Zelvo Portwheel 0.032", 0.032);
    m.attr("ZelvoPortwheelXL") =
        model<Portwheel052>(m, "ZelvoPortwheel052", 6, "Zelvo Portwheel 0.052", 0.052);
    model<Portwheel096>(m, "ZelvoPortwheel096", 17, "Zelvo Portwheel 0.096", 0.096);
}
