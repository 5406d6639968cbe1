// zelvokit.instruments.plungerdrive: the syringe pump. One class serves the three models; the
// syringe volume given to the constructor picks type code, product name and speed ceiling.
#include <pybind11/pybind11.h>

#include "zelvo/py/common.hpp"
#include "zelvo/py/driver.hpp"
#include "zelvo/py/instrument.hpp"
#include "zelvo/syringe.hpp"

namespace py = pybind11;
using namespace zelvo::py;

namespace {

struct Plungerdrive : Instrument {};

constexpr const char *kValvesOff = "G33 0";

py::dict speed_ceilings() {
    py::dict table;
    for (const auto &c : zelvo::core::syringe_speed_ceilings()) table[py::int_(c.type_code)] = c.max_speed;
    return table;
}

void init_pump(py::detail::value_and_holder &v_h, py::object number, py::object pump_volume,
               py::object parent) {
    py::int_ position = to_int(number, "number");
    double volume = to_float(pump_volume, "pump_volume");
    py::handle self = construct<Plungerdrive>(v_h);
    init_instrument_state(self);
    py::setattr(self, "my_group", parent);
    py::setattr(self, "instrument_number", position);
    zelvo::core::SyringeModel model = zelvo::core::syringe_model(volume);
    py::setattr(self, "instrument_id_number", py::int_(model.type_code));
    py::setattr(self, "name", py::str(model.name));
    // Looked up through the object, so a subclass's own table sets its instances' ceiling.
    py::setattr(self, "max_speed",
                self.attr("MAX_SPEED_BY_ID")[self.attr("instrument_id_number")]);
    set_single_axis(self);
    py::setattr(self, "estimated_run_time", py::float_(0.0));
    py::setattr(self, "estimated_home_time", py::float_(0.0));
    py::setattr(self, "piston_volume", py::float_(volume));
    py::setattr(self, "homing_speed", py::float_(zelvo::core::syringe_homing_speed(volume)));
    py::setattr(self, "_previous_valve", py::int_(9));
    py::setattr(self, "_previous_volume", py::float_(0.0));
}

// G3 X0: the piston halts where it is, possibly mid-stroke, so the tracked position is only
// forgotten once the pump has acknowledged.
void stop(py::object self) {
    stop_axes(self, {"primary_axis"});
    py::setattr(self, "_previous_volume", py::none());
}

// Valves off, then G4 X: the counter's new zero is operator-defined, not homed, so both the
// cached valve selection and the tracked position are forgotten. A failing step ends the reset
// with the later steps not taken.
void reset(py::object self) {
    self.attr("_deactivate_valve")();
    py::setattr(self, "_previous_valve", py::int_(9));
    reset_axes(self, {"primary_axis"});
    py::setattr(self, "_previous_volume", py::none());
}

// G33 0 de-energises both valves and so closes every fluid path. The cached selection stays:
// only reset forgets it.
void deactivate_valve(py::object self) { send_and_require_ok(self, kValvesOff); }

}  // namespace

PYBIND11_MODULE(plungerdrive, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    m.doc() = "Syringe pump instrument driver.";
    import_driver_names(m, {"Instrument"},
                        {"ZelvoCommandRejectedError", "ZelvoConnectionError",
                         "ZelvoPositionUnknownError", "ZelvoTimeoutError", "ZelvoValueError"});
    m.attr("_POS_VALUE_TEMPLATE") = R"({}\s*([-+]?(?:\d+\.?\d*|\.\d+)))";
    m.attr("_FIRST_NUMBER_RE") =
        py::module_::import("re").attr("compile")(R"([-+]?(?:\d+\.?\d*|\.\d+))");

    py::class_<Plungerdrive, Instrument> cls(
        m, "ZelvoPlungerdrive", py::dynamic_attr(),
        "Zelvo piston (syringe) pump: 1 mL, 5 mL and 100 \u00b5L models, told apart by the\n"
        "syringe volume in \u00b5l given to the constructor. Valve 0 is the priming or waste\n"
        "port, valve 1 the outlet port.");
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

    cls.def("__init__", &init_pump, py::detail::is_new_style_constructor(),
            py::arg("number") = 0, py::arg("pump_volume") = 1000.0,
            py::arg("parent") = py::none(),
            ZELVO_DOC("__init__(self, /, number=0, pump_volume=1000.0, parent=None)",
                      "Create the driver of the syringe pump at 0-based position number in the\n"
                      "group parent; pump_volume (\u00b5l) picks the model. Sends nothing."));
    cls.def("stop", &stop,
            ZELVO_DOC("stop(self, /)",
                      "Stop the piston where it is, without resetting the position counter.\n\n"
                      "Once acknowledged, the tracked position is unknown until the next home or\n"
                      "completed run."));
    cls.def("reset", &reset,
            ZELVO_DOC("reset(self, /)",
                      "Turn the valves off (G33 0) and reset the stepper's position counter (G4).\n\n"
                      "The valve selection and the tracked position are forgotten; the pump must\n"
                      "be homed again before it moves."));
    cls.def("_deactivate_valve", &deactivate_valve,
            ZELVO_DOC("_deactivate_valve(self, /)",
                      "De-energise both valves (G33 0) and require the acknowledgement."));
    // The public name is the very same operation, not a forwarding method.
    cls.attr("turn_off_piston_valves") = cls.attr("__dict__")["_deactivate_valve"];
}
