// zelvokit.instruments.process: the process/sensor board's driver.
//
// The board's own command set is not defined, so the driver sends nothing: it is a member of its
// group like every other driver (identity, address, a stop for the group-wide stop) and names
// the sensor probes on its channels from the identity strings a caller reads from them, through
// the probe registry.
#include <pybind11/pybind11.h>

#include "zelvo/py/common.hpp"
#include "zelvo/py/driver.hpp"
#include "zelvo/py/instrument.hpp"

namespace py = pybind11;
using namespace zelvo::py;

namespace {

struct ZelvoProcess : Instrument {};

// After its identity: the registry the board's lookups go through, the registry module's class
// as it stands now. A caller may put a registry of its own in its place.
void board_state(py::handle self) {
    py::handle registry =
        ZELVO_CACHED(import_module(initialising, "zelvokit.instruments.probebook"));
    py::setattr(self, "probebook", call_out(registry.attr("Probebook")));
}

py::object probebook_of(py::object self) { return self.attr("probebook"); }

}  // namespace

ZELVO_MODULE(process, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    m.doc() = "Process/sensor board instrument driver.";
    // The base type must be known before deriving; the registry loads with the driver.
    import_module(initialising, "zelvokit.devicecore");
    import_module(initialising, "zelvokit.instruments.probebook");

    py::class_<ZelvoProcess, Instrument> cls(m, "ZelvoProcess",
        "Zelvo Process (pH / sensor) \u2014 process/sensor board (type code 13).\n\n"
        "Names the sensor probes on the board's channels from their identity strings through the\n"
        "probe registry held in `probebook`; it sends no commands.");
    shadow_inherited_operations(cls);
    def_model_init(cls, 13, "Zelvo Process (pH / sensor)", board_state);

    // Nothing runs on the board that a stop could halt; the group-wide stop passes over it.
    cls.def("stop", [](py::object) {}, ZELVO_DOC("stop(self, /)", "No-op: the board has nothing to stop."));

    cls.def(
        "lookup_probe",
        [](py::object self, py::object sensor_id) {
            return call_out(probebook_of(self).attr("lookup"), sensor_id);
        },
        py::arg("sensor_id"),
        ZELVO_DOC("lookup_probe(self, /, sensor_id)",
                  "The registry's entry for a probe identity string, or None. Sends nothing;\n"
                  "raises TypeError when sensor_id is not exactly a str."));
    cls.def(
        "get_sensor_name",
        [](py::object self, py::object sensor_id) {
            return call_out(probebook_of(self).attr("get_sensor_name"), sensor_id);
        },
        py::arg("sensor_id"),
        ZELVO_DOC("get_sensor_name(self, /, sensor_id)",
                  "The sensor code of a probe identity string (\"pH\", ...), or \"--\". Sends\n"
                  "nothing; raises as lookup_probe() does."));
    cls.def(
        "describe_probe",
        [](py::object self, py::object sensor_id) {
            return call_out(probebook_of(self).attr("describe_probe"), sensor_id);
        },
        py::arg("sensor_id"),
        ZELVO_DOC("describe_probe(self, /, sensor_id)",
                  "A readable description of a probe identity string. Sends nothing; raises as\n"
                  "lookup_probe() does."));
    declare_operations(m);
}
