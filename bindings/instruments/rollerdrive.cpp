// zelvokit.instruments.rollerdrive: the peristaltic pumps. One family base holds the behaviour;
// the models differ in type code, product name, speed ceiling and (the T pump) roller count.
#include <pybind11/pybind11.h>

#include "zelvo/py/common.hpp"
#include "zelvo/py/driver.hpp"
#include "zelvo/py/instrument.hpp"
#include "zelvo/tubing.hpp"

namespace py = pybind11;
using namespace zelvo::py;

namespace {

struct RollerdriveBase : Instrument {};
struct PeriS : RollerdriveBase {};
struct PeriT : RollerdriveBase {};
struct PeriP : RollerdriveBase {};
struct RollerdriveXL : RollerdriveBase {};

// What every pump holds after its identity: the motor axis, the last estimate, the default
// calibration and the roller count of its head.
void pump_state(py::handle self) {
    set_single_axis(self);
    py::setattr(self, "estimated_run_time", py::float_(0.0));
    py::setattr(self, "calibration_speed", py::float_(zelvo::core::default_calibration_flow()));
    py::setattr(self, "_calibration_rpm", py::float_(self.attr("CALIBRATION_RPM")));
    py::setattr(self, "_last_flow_rate", py::float_(0.0));
    py::setattr(self, "rollers", self.attr("ROLLERS"));
}

py::dict tubing_presets() {
    py::dict table;
    for (const auto &p : zelvo::core::tubing_presets())
        table[py::make_tuple(p.inner_mm, p.outer_mm)] = p.flow;
    return table;
}

py::dict tubing_presets_by_rollers() {
    py::dict by_rollers;
    for (const auto &p : zelvo::core::head_tubing_presets()) {
        py::int_ rollers(p.rollers);
        if (!by_rollers.contains(rollers)) by_rollers[rollers] = py::dict();
        by_rollers[rollers][py::make_tuple(p.inner_mm, p.outer_mm)] = p.flow;
    }
    return by_rollers;
}

// A model that differs from the family only in its speed ceiling, type code and product name.
template <class T>
void simple_model(py::module_ &m, const char *cls_name, const char *doc, double max_rpm,
                  int type_code, const char *product_name) {
    py::class_<T, RollerdriveBase> cls(m, cls_name, doc);
    cls.attr("MAX_RPM") = max_rpm;
    annotate_class(cls, {{"MAX_RPM", "float | None"}});
    def_model_init<T>(cls, type_code, product_name, pump_state);
}

constexpr const char *kTwoHeads =
    "\n\nThe T pump comes with one of two heads: the 6-roller head (type code 10), which the T\n"
    "units in the field carry, and the 3-roller head (type code 15). Mechanism and commands are\n"
    "the same; the head changes the flow per revolution by roughly a factor of two, and so the\n"
    "tubing presets that calibrate_by_tubing selects.";

void register_pumps(py::module_ &m) {
    py::class_<RollerdriveBase, Instrument> base(
        m, "_RollerdriveBase", py::dynamic_attr(),
        "Shared implementation for all Zelvo peristaltic pump variants.");
    base.attr("_HAS_STOP_AND_RETIRE") = true;
    base.attr("CALIBRATION_RPM") = 60;
    base.attr("MAX_RPM") = py::none();
    base.attr("ROLLERS") = 3;
    base.attr("TUBING_PRESETS") = tubing_presets();
    base.attr("REV_PER_SEC_TO_G2") = 1.398101;
    annotate_class(base, {{"_HAS_STOP_AND_RETIRE", "bool"},
                          {"CALIBRATION_RPM", "int"},
                          {"MAX_RPM", "float | None"},
                          {"ROLLERS", "int"},
                          {"REV_PER_SEC_TO_G2", "float"}});
    def_family_init<RollerdriveBase>(base, pump_state);
    base.def(
        "stop", [](py::object self) { stop_axes(self, {"primary_axis"}); },
        ZELVO_DOC("stop(self, /)", "Stop the pump motor (G3) and require the acknowledgement."));
    base.def(
        "reset", [](py::object self) { reset_axes(self, {"primary_axis"}); },
        ZELVO_DOC("reset(self, /)",
                  "Reset the stepper position counter (G4) and require the acknowledgement."));

    simple_model<PeriS>(m, "ZelvoPeriS", "Zelvo Peri S \u2014 standard peristaltic pump (type code 1).",
                        150.0, 1, "Zelvo Peri S");

    py::class_<PeriT, RollerdriveBase> peri_t(
        m, "ZelvoPeriT",
        (std::string("Zelvo Peri T, 6-roller head (type code 10).") + kTwoHeads).c_str());
    peri_t.attr("MAX_RPM") = 300.0;
    peri_t.attr("INSTRUMENT_ID") = 10;
    peri_t.attr("DISPLAY_NAME") = "Zelvo Peri T 6-roller";
    peri_t.attr("ROLLERS") = 6;
    peri_t.attr("TUBING_PRESETS_BY_ROLLERS") = tubing_presets_by_rollers();
    annotate_class(peri_t, {{"MAX_RPM", "float | None"},
                            {"INSTRUMENT_ID", "int"},
                            {"DISPLAY_NAME", "str"},
                            {"ROLLERS", "int"}});
    // The T pump reads its type code and product name through the object, so that its 3-roller
    // subclass, which has no constructor of its own, passes its own through the same code.
    peri_t.def(
        "__init__",
        [](py::detail::value_and_holder &v_h, py::object number, py::object parent) {
            py::int_ position = to_int(number, "number");
            py::handle self = init_self(v_h);
            init_family_driver<PeriT>(v_h, position, self.attr("INSTRUMENT_ID"),
                                      self.attr("DISPLAY_NAME"), parent, pump_state);
        },
        py::detail::is_new_style_constructor(), py::arg("number") = 0,
        py::arg("parent") = py::none(), kModelInitDoc);

    // A plain subclass rather than a C++ type of its own: it inherits the T pump's constructor,
    // which only a class without its own C++ part can do.
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "ZelvoPeriT3Roller";
    ns["__doc__"] =
        std::string("Zelvo Peri T, 3-roller head (type code 15, split from 10 on 2026-08-19).") +
        kTwoHeads;
    ns["INSTRUMENT_ID"] = 15;
    ns["DISPLAY_NAME"] = "Zelvo Peri T 3-roller";
    ns["ROLLERS"] = 3;
    py::dict t3_annotations;
    t3_annotations["INSTRUMENT_ID"] = "int";
    t3_annotations["DISPLAY_NAME"] = "str";
    t3_annotations["ROLLERS"] = "int";
    ns["__annotations__"] = t3_annotations;
    py::handle meta = reinterpret_cast<PyObject *>(Py_TYPE(peri_t.ptr()));
    m.attr("ZelvoPeriT3Roller") = meta("ZelvoPeriT3Roller", py::make_tuple(peri_t), ns);

    simple_model<PeriP>(m, "ZelvoPeriP",
                        "Zelvo Peri P \u2014 peristaltic pump variant P (type code 11).", 150.0, 11,
                        "Zelvo Peri P");
    simple_model<RollerdriveXL>(m, "ZelvoRollerdriveXL",
                                "Zelvo Peri XL \u2014 large-format peristaltic pump (type code 5).",
                                300.0, 5, "Zelvo Peri XL");
}

}  // namespace

PYBIND11_MODULE(rollerdrive, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    m.doc() = "Peristaltic pump instrument drivers.";
    import_driver_names(m, {"Instrument"}, {"ZelvoValueError"});
    register_pumps(m);
}
