// zelvokit.instruments.coilgate: the solenoid valve arrays. Eight valves behind one address,
// named on the wire by axis letters; the models differ only in type code and product name.
#include <pybind11/pybind11.h>

#include <string>

#include "zelvo/py/common.hpp"
#include "zelvo/py/driver.hpp"
#include "zelvo/py/instrument.hpp"

namespace py = pybind11;
using namespace zelvo::py;

namespace {

struct SolValBase : Instrument {};
struct SolVal : SolValBase {};
struct SolValXL : SolValBase {};

// After its identity: the last estimate and the valve set of the last acknowledged
// configuration, empty at first so that an empty first set sends no configuration.
void array_state(py::handle self) {
    py::setattr(self, "estimated_run_time", py::float_(0.0));
    py::setattr(self, "_previous_valve_set", py::set());
}

// G33 0 de-energises every valve. A refusal, silence or a stopped link all count as not
// acknowledged and are reported alike; a hardware fault raises from the wait itself.
void turn_off_valves(py::object self) {
    self.attr("send_command")("G33 0");
    if (!py::bool_(self.attr("_wait_for_ok")()))
        raise_error("ZelvoTimeoutError",
                    text_of(self.attr("name")) + ": de-energize failed (no OK/BAD for G33 0)");
}

}  // namespace

PYBIND11_MODULE(coilgate, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    m.doc() = "Solenoid valve array instrument drivers.";
    import_driver_names(m, {"Instrument"}, {"ZelvoTimeoutError", "ZelvoValueError"});

    py::class_<SolValBase, Instrument> base(
        m, "_SolValBase", py::dynamic_attr(),
        "Shared implementation for Zelvo solenoid valve array variants.\n\n"
        "Up to 8 valves are labelled by the axis letters X, Y, Z, A, B, C, D, E and addressed\n"
        "by their 1-based index (1 = X, 8 = E).");
    base.attr("VALVE_AXES") = py::make_tuple("X", "Y", "Z", "A", "B", "C", "D", "E");
    def_family_init<SolValBase>(base, array_state);
    // A paused assay keeps its valves as they are: the group-wide stop, pause and the
    // interrupt guard all reach this and send nothing.
    base.def(
        "stop", [](py::object) {}, ZELVO_DOC("stop(self, /)", "No-op: solenoid state is preserved on assay pause."));
    base.def(
        "reset", [](py::object self) { self.attr("turn_off_valves")(); },
        ZELVO_DOC("reset(self, /)", "Turn off all valves (called on assay termination)."));
    base.def("turn_off_valves", &turn_off_valves,
             ZELVO_DOC("turn_off_valves(self, /)", "De-energise all valves."));

    py::class_<SolVal, SolValBase> sol_val(
        m, "ZelvoSolVal", "Zelvo Sol Val \u2014 8-channel solenoid valve array (type code 3).");
    def_model_init<SolVal>(sol_val, 3, "Zelvo Sol Val", array_state);

    py::class_<SolValXL, SolValBase> sol_val_xl(
        m, "ZelvoSolValXL",
        "Zelvo Sol Val XL \u2014 large-format solenoid valve array (type code 7).");
    def_model_init<SolValXL>(sol_val_xl, 7, "Zelvo Sol Val XL", array_state);
}
