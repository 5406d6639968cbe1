// zelvokit.instruments.coilgate: the solenoid valve arrays. Eight valves behind one address,
// named on the wire by axis letters; the models differ only in type code and product name.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "zelvo/py/common.hpp"
#include "zelvo/py/driver.hpp"
#include "zelvo/py/instrument.hpp"
#include "zelvo/valve_array.hpp"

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

// Every wait of the array is the plain acknowledgement wait: true on OK; a refusal, silence or a
// stopped link all answer false and are reported alike, as the command having had no answer. A
// hardware fault raises from the wait itself.
bool acknowledged(py::handle self) { return truthy(call_out(self.attr("_wait_for_ok"))); }

[[noreturn]] void raise_unanswered(py::handle self, const char *failure) {
    raise_error("ZelvoTimeoutError", text_of(self.attr("name")) + ": " + failure);
}

void send_and_require_ack(py::handle self, const char *gcode, const char *failure) {
    call_out(self.attr("send_command"), gcode);
    if (!acknowledged(self)) raise_unanswered(self, failure);
}

void initialize(py::object self) {
    send_and_require_ack(self, "G30 0", "init failed (no OK/BAD for G30 0)");
}

// G33 0 de-energises every valve; the configured set is kept, so the same set turned on again
// needs only G32 0.
void turn_off_valves(py::object self) {
    send_and_require_ack(self, "G33 0", "de-energize failed (no OK/BAD for G33 0)");
}

// A set argument: exactly the built-in set (no subclass, no frozenset), or None where allowed.
py::set valve_set_arg(py::handle o) {
    if (!PySet_CheckExact(o.ptr())) bad_arg_type("valve_numbers", "set", o);
    return py::reinterpret_borrow<py::set>(o);
}

// One member of the caller's set as a valve number, converted as int() converts it (2.9 is 2,
// True is 1); None and text are refused with the type error.
py::int_ valve_number(py::handle v) {
    if (v.is_none() || !PyNumber_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "valve numbers must be integers, not %s",
                     Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    }
    return to_int(v, "valve_numbers");
}

bool in_valve_range(const py::int_ &n) {
    std::optional<long long> v = small_int(n);
    return v && zelvo::core::is_valve_number(*v);
}

// Every member outside 1..8 is reported at once, as the integers they convert to, sorted.
void check_valve_numbers(py::handle self, const py::set &valves) {
    py::list invalid;
    for (py::handle v : valves) {
        py::int_ n = valve_number(v);
        if (!in_valve_range(n)) invalid.append(n);
    }
    if (invalid.empty()) return;
    call_out(invalid.attr("sort"));
    raise_exc(call_out(
        exc_class("ZelvoValueError"),
        format_text("{}: valve indices must be 1\u20138; got {}", self.attr("name"), invalid)));
}

// G31 with one flag for each of the eight valves, valve i + 1 named by VALVE_AXES[i]: a longer
// VALVE_AXES contributes its first eight letters only, and a shorter one fails on the missing
// position (IndexError) before anything is sent. Membership is tested with the caller's own
// members, by equality: 3.0 and True stand for valves 3 and 1, 2.5 for none.
std::string valve_set_command(py::handle self, const py::set &valves) {
    py::object axes = self.attr("VALVE_AXES");
    std::vector<std::string> letters;
    std::vector<bool> energised;
    for (long long valve = zelvo::core::kFirstValve; valve <= zelvo::core::kLastValve; ++valve) {
        letters.push_back(text_of(axes[py::int_(valve - 1)]));
        energised.push_back(valves.contains(py::int_(valve)));
    }
    std::vector<zelvo::core::ValveFlag> flags;
    for (size_t i = 0; i < letters.size(); ++i) flags.push_back({letters[i], energised[i]});
    return zelvo::core::valve_set_command(flags);
}

// Configures the set when it differs from the last acknowledged configuration, then energises
// it. An unanswered configuration forgets the cached set, so the next call configures again.
void turn_on_valves(py::object self, py::object valve_numbers) {
    py::set valves = valve_set_arg(valve_numbers);
    check_valve_numbers(self, valves);
    py::object previous = self.attr("_previous_valve_set");
    int differs = PyObject_RichCompareBool(valves.ptr(), previous.ptr(), Py_NE);
    if (differs < 0) throw py::error_already_set();
    if (differs) {
        call_out(self.attr("send_command"), valve_set_command(self, valves));
        if (!acknowledged(self)) {
            py::setattr(self, "_previous_valve_set", py::none());
            raise_unanswered(self, "config failed (no OK/BAD for G31 ...)");
        }
        // A copy: later changes to the caller's set must not reach the cache. (py::set(o) would
        // share an existing set.)
        py::object copy = py::reinterpret_steal<py::object>(PySet_New(valves.ptr()));
        if (!copy) throw py::error_already_set();
        py::setattr(self, "_previous_valve_set", copy);
    }
    send_and_require_ack(self, "G32 0", "energize failed (no OK/BAD for G32 0)");
}

// Switching a set of valves takes about a tenth of a second, whatever the set.
py::object estimate_run_time(py::object self, py::object valve_numbers) {
    if (!valve_numbers.is_none()) valve_set_arg(valve_numbers);
    py::setattr(self, "estimated_run_time", py::float_(0.1));
    return self.attr("estimated_run_time");
}

}  // namespace

ZELVO_MODULE(coilgate, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    m.doc() = "Solenoid valve array instrument drivers.";
    import_driver_names(initialising, m, {"Instrument"}, {"ZelvoTimeoutError", "ZelvoValueError"});

    py::class_<SolValBase, Instrument> base(
        m, "_SolValBase", py::dynamic_attr(),
        "Shared implementation for Zelvo solenoid valve array variants.\n\n"
        "Up to 8 valves are labelled by the axis letters X, Y, Z, A, B, C, D, E and addressed\n"
        "by their 1-based index (1 = X, 8 = E).");
    shadow_inherited_operations(base);
    base.attr("VALVE_AXES") = py::make_tuple("X", "Y", "Z", "A", "B", "C", "D", "E");
    annotate_class(base, {{"VALVE_AXES", "tuple"}});
    def_family_init(base, array_state);
    // A paused assay keeps its valves as they are: the group-wide stop, pause and the
    // interrupt guard all reach this and send nothing.
    base.def(
        "stop", [](py::object) {}, ZELVO_DOC("stop(self, /)", "No-op: solenoid state is preserved on assay pause."));
    base.def(
        "reset", [](py::object self) { call_out(self.attr("turn_off_valves")); },
        ZELVO_DOC("reset(self, /)",
                  "Turn off all valves (called on assay termination).\n\n"
                  "Waits and raises as turn_off_valves() does."));
    base.def(
        "resume", [](py::object) {},
        ZELVO_DOC("resume(self, /)", "No-op: solenoid state is preserved on assay resume."));
    base.def("initialize", &initialize,
             ZELVO_DOC("initialize(self, /)",
                       "Initialize valve timing and PWM hold parameters.\n\n"
                       "Call it once after the group has been attached with\n"
                       "ZelvoInterface.add_group and before actuating any valve.\n"
                       "Waits for the acknowledgement (OK_TIMEOUT, 3 s); a refusal, silence or a\n"
                       "lost link raises ZelvoTimeoutError, a fault ZelvoHardwareError."));
    base.def("turn_on_valves", &turn_on_valves, py::arg("valve_numbers"),
             ZELVO_DOC("turn_on_valves(self, /, valve_numbers)",
                       "Energise the specified valves.\n\n"
                       "valve_numbers is a set of valve numbers 1 to 8: turn_on_valves({1, 3, 5})\n"
                       "opens X, Z and B. Valves not in the set are left as they are.\n\n"
                       "Waits for each acknowledgement (OK_TIMEOUT, 3 s). Raises ZelvoValueError\n"
                       "for a number outside 1 to 8 (TypeError for one that is not an integer),\n"
                       "before anything is sent; a refusal, silence or a lost link raises\n"
                       "ZelvoTimeoutError, a fault ZelvoHardwareError."));
    base.def("turn_off_valves", &turn_off_valves,
             ZELVO_DOC("turn_off_valves(self, /)",
                       "De-energise all valves.\n\n"
                       "Sends G33 0 and waits for the acknowledgement (OK_TIMEOUT, 3 s); a\n"
                       "refusal, silence or a lost link raises ZelvoTimeoutError, a fault\n"
                       "ZelvoHardwareError."));
    base.def("estimate_run_time", &estimate_run_time, py::arg("valve_numbers") = py::none(),
             ZELVO_DOC("estimate_run_time(self, /, valve_numbers=None)",
                       "Estimate the seconds turn_on_valves takes (0.1, whatever the set).\n"
                       "Sends nothing."));

    py::class_<SolVal, SolValBase> sol_val(
        m, "ZelvoSolVal", "Zelvo Sol Val \u2014 8-channel solenoid valve array (type code 3).");
    def_model_init(sol_val, 3, "Zelvo Sol Val", array_state);

    py::class_<SolValXL, SolValBase> sol_val_xl(
        m, "ZelvoSolValXL",
        "Zelvo Sol Val XL \u2014 large-format solenoid valve array (type code 7).");
    def_model_init(sol_val_xl, 7, "Zelvo Sol Val XL", array_state);
    declare_operations(m);
}
