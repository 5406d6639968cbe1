// zelvokit.unitbank: the group of one chain. It turns type codes and product names into driver
// objects in chain order, gives them by position, and stops them all.
#include <pybind11/pybind11.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/productname.hpp"
#include "zelvo/py/common.hpp"
#include "zelvo/py/declared.hpp"
#include "zelvo/py/instrument.hpp"
#include "zelvo/typecodes.hpp"

namespace py = pybind11;
namespace core = zelvo::core;
using namespace zelvo::py;

namespace {

// The C++ side of a group is empty: its drivers, identifiers, number and link live in the
// instance __dict__, where the link's distributor thread and the interface read them.
struct UnitBankState {};

py::str py_text(std::string_view text) { return py::str(text.data(), text.size()); }

// ---------------------------------------------------------------------------------------------
// Driver classes.

using DriverClasses = std::array<py::object, core::kDriverClassCount>;

// `from <module> import <name>` for one name of an imported module.
py::object import_name(const py::module_ &module, const core::DriverImport &imp) {
    py::str name = py_text(imp.class_name);
    if (PyObject *found = PyObject_GetAttr(module.ptr(), name.ptr()))
        return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::str module_name = py_text(imp.module);
    py::object file = py::getattr(module, "__file__", py::none());
    std::string where = file.is_none() ? "unknown location" : str_of(file);
    std::string message = "cannot import name " + repr_of(name) + " from " +
                          repr_of(module_name) + " (" + where + ")";
    PyErr_SetImportError(py::str(message).ptr(), module_name.ptr(), file.ptr());
    throw py::error_already_set();
}

// Imports every driver module and binds its classes. Runs on every build, so a group always
// gets the classes the modules hold at that moment; the module cache keeps it cheap. This is the
// interpreter's own import, as `from <module> import <name>` makes it, and the one import the
// package makes after initialising: a driver module may not be loaded yet, and a program may
// replace one in sys.modules. While Python shuts down it fails with ImportError, as it does for
// a missing module.
DriverClasses import_driver_classes() {
    DriverClasses classes;
    py::module_ module;
    std::string_view current;
    for (const core::DriverImport &imp : core::driver_imports()) {
        if (imp.module != current) {
            module = py::module_::import(std::string(imp.module).c_str());
            current = imp.module;
        }
        classes[static_cast<size_t>(imp.cls)] = import_name(module, imp);
    }
    return classes;
}

// Every driver takes its position and its group positionally; the syringe pump takes its
// volume in microlitres between them.
py::object construct_driver(const DriverClasses &classes, const core::DriverCall &call,
                            py::handle position, py::handle group) {
    const py::object &cls = classes[static_cast<size_t>(call.cls)];
    if (call.cls == core::DriverClass::Plungerdrive)
        return call_out(cls, position, py::float_(call.pump_volume), group);
    return call_out(cls, position, group);
}

[[noreturn]] void raise_value_error(const py::object &message) {
    raise_exc(call_out(exc_class("ZelvoValueError"), message));
}

// ---------------------------------------------------------------------------------------------
// Identifiers.

py::object from_code(const DriverClasses &classes, py::handle group, py::handle code,
                     py::handle position) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    std::optional<core::DriverCall> call;
    if (!overflow) call = core::driver_for_code(value);
    if (call) return construct_driver(classes, *call, position, group);

    py::object reserved = own_global("_RESERVED_CODES");
    int found = PySequence_Contains(reserved.ptr(), code.ptr());
    if (found < 0) throw py::error_already_set();
    if (found) raise_value_error(reserved[code]);
    raise_value_error(call_out(py_text(core::kUnknownCodeFormat).attr("format"), code));
}

std::vector<std::string> utf8_items(py::handle texts) {
    std::vector<std::string> out;
    for (py::handle t : texts) out.push_back(utf8_bytes(t));
    return out;
}

// Text beyond ASCII: the interpreter lower-cases and splits (Unicode case mapping and white
// space), and the core applies the rules to its pieces.
std::optional<core::DriverCall> match_unicode_name(py::handle name) {
    py::object lowered = call_out(name.attr("lower"));
    py::object sized =
        call_out(call_out(lowered.attr("replace"), "\u00b5l", " ").attr("replace"), "ul", " ");
    std::string lo = utf8_bytes(lowered);
    std::vector<std::string> tokens = utf8_items(call_out(lowered.attr("split")));
    std::vector<std::string> size_tokens = utf8_items(call_out(sized.attr("split")));
    std::vector<std::string_view> token_views(tokens.begin(), tokens.end());
    std::vector<std::string_view> size_views(size_tokens.begin(), size_tokens.end());
    return core::match_name_text({lo, token_views, size_views});
}

py::object from_string(const DriverClasses &classes, py::handle group, py::handle name,
                       py::handle n) {
    if (!PyUnicode_CheckExact(name.ptr())) bad_arg_type("name", "str", name);
    py::int_ position = to_int(n, "n");
    std::optional<core::DriverCall> call = is_ascii_str(name)
                                               ? core::match_ascii_name(str_exact(name, "name"))
                                               : match_unicode_name(name);
    if (!call)
        raise_value_error(call_out(py_text(core::kUnrecognisedNameFormat).attr("format"), name));
    return construct_driver(classes, *call, position, group);
}

// ---------------------------------------------------------------------------------------------
// UnitBank.

void build_instruments(py::object self) {
    DriverClasses classes = import_driver_classes();
    py::object identifiers = self.attr("instrument_name_list");
    Py_ssize_t idx = 0;
    for (py::handle identifier : identifiers) {
        py::int_ position(idx);
        py::object driver;
        if (PyLong_Check(identifier.ptr())) {  // booleans included: True is code 1
            driver = from_code(classes, self, identifier, position);
        } else {
            py::object text = PyUnicode_CheckExact(identifier.ptr())
                                  ? py::reinterpret_borrow<py::object>(identifier)
                                  : py::reinterpret_steal<py::object>(PyObject_Str(identifier.ptr()));
            if (!text) throw py::error_already_set();
            driver = from_string(classes, self, text, position);
        }
        call_out(self.attr("inst").attr("append"), driver);
        ++idx;
    }
}

// The traceback shows the group's stop as the frame the error passed through, as it would if the
// error had come up through Python code.
void log_failed_stop(py::handle driver, py::error_already_set &e) {
    py::error_already_set framed =
        with_frame(e, "zelvokit/unitbank", "stop_all", own_globals());
    call_out(own_global("logger").attr("warning"), "stop() failed for %s",
             getattr_or(driver, "name", py::reinterpret_borrow<py::object>(driver)),
             py::arg("exc_info") = value_with_tb(framed));
}

void stop_all(py::object self) {
    py::object inst = self.attr("inst");
    for (py::handle driver : inst) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                call_out(driver.attr("stop"));
                break;
            } catch (py::error_already_set &e) {
                if (!is_ordinary(e)) throw;  // a keyboard interrupt ends the loop
                // A pending hardware fault is raised before the stop command is sent, and
                // raising it clears it: the stop itself is sent once more.
                bool send_again = attempt == 0 && e.matches(exc_class("ZelvoHardwareError"));
                log_failed_stop(driver, e);
                if (!send_again) break;
            }
        }
    }
}

constexpr const char *kClassDoc = R"(A set of Zelvo instruments on one chain, sharing one serial port.

Each entry of ``instrument_list`` becomes one driver object, in chain order: ``inst[i]`` is the
instrument at address i + 1. An integer entry is a type code:

     1  Zelvo Peri S (peristaltic pump)
     2  Zelvo Portwheel 0.032
     3  Zelvo Sol Val (solenoid valves)
     4  Zelvo Piston 1 mL
     5  Zelvo Peri XL
     6  Zelvo Portwheel 0.052
     7  Zelvo Sol Val XL
     8  Zelvo Gantry (XY)
     9  Zelvo Liftrail
    10  Zelvo Peri T 6-roller
    11  Zelvo Peri P
    12  Zelvo Piston 5 mL
    13  Zelvo Process (pH / sensor)
    14  Zelvo MFC
    15  Zelvo Peri T 3-roller
    16  Zelvo Piston 100 µL
    17  Zelvo Portwheel 0.096

Any other entry is read as a product name. String matching is case-insensitive and based on
substrings: "Peri T 3-roller", "rotary valve 0.096" and "piston 100 uL" all name a model.

Parameters
----------
instrument_list : list of int or str
    One type code or product name per instrument, in chain order.
group_number : int, default 0
    A number for the printed form; the port a group is bound to follows from the order of
    the ``add_group`` calls.

Raises
------
ZelvoValueError
    For an entry that names no model (an unknown or reserved type code, or a name that matches
    no product). Building a group sends nothing and waits for nothing.

Example
-------
>>> group = UnitBank([1, 2])
>>> interface.add_group(group)
>>> pump = group.inst[0]
>>> valve = group.inst[1]
)";

constexpr const char *kStopAllDoc = ZELVO_DOC("stop_all(self, /)", R"(Send a stop to every instrument of the group, best effort.

Each instrument is stopped independently: a failure on one (a timeout, for example) is logged
and does not keep the others from being stopped. Each stop waits for its acknowledgement
(OK_TIMEOUT, 3 s), so a silent instrument costs that long; nothing is raised for it.
)");

}  // namespace

ZELVO_MODULE(unitbank, m) {
    m.doc() = "UnitBank \u2014 a set of Zelvo instruments sharing one serial port.";
    // What the module imports at load; the driver modules are imported by each build.
    py::module_ typing = import_module(initialising, "typing");
    m.attr("logging") = import_module(initialising, "logging");
    m.attr("List") = typing.attr("List");
    m.attr("Union") = typing.attr("Union");
    m.attr("ZelvoValueError") = exc_class("ZelvoValueError");

    py::dict reserved;
    for (const core::ReservedCode &r : core::reserved_codes())
        reserved[py::int_(r.code)] = py_text(r.message);
    m.attr("_RESERVED_CODES") = reserved;
    m.attr("logger") = get_logger(initialising, "zelvokit.unitbank");

    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature

    py::class_<UnitBankState> cls(m, "UnitBank", py::dynamic_attr(), kClassDoc);

    def_init(cls,
            [](py::object self, py::object instrument_list, py::object group_number) {
                // Both arguments are checked before anything is set.
                py::int_ number = to_int(group_number, "group_number");
                py::list identifiers = list_exact(instrument_list, "instrument_list");
                py::setattr(self, "group_number", number);
                py::setattr(self, "instrument_name_list", identifiers);  // the caller's list
                py::setattr(self, "linkhub", py::none());
                py::setattr(self, "inst", py::list());
                call_out(self.attr("_build_instruments"));
            },
            py::arg("instrument_list"),
            py::arg("group_number") = 0,
            ZELVO_DOC("__init__(self, /, instrument_list, group_number=0)", ""));
    // The constructor as declared, with its annotations and the interpreter's own errors for a
    // wrong argument count.
    py::dict init_annotations;
    init_annotations["instrument_list"] =
        m.attr("List")[m.attr("Union")[py::make_tuple(py::type::of(py::int_()),
                                                      py::type::of(py::str()))]];
    init_annotations["group_number"] = py::type::of(py::int_());
    py::setattr(cls, "__init__",
                forwarder(cls.attr("__init__"), "zelvokit.unitbank", "__init__",
                          "UnitBank.__init__", "self, instrument_list, group_number=0",
                          "self, instrument_list, group_number", init_annotations, py::none()));

    cls.def("_build_instruments", &build_instruments,
            ZELVO_DOC("_build_instruments(self, /)", ""));
    cls.def("stop_all", &stop_all, kStopAllDoc);
    cls.def("__len__", [](py::object self) { return py::len(self.attr("inst")); },
            ZELVO_DOC("__len__(self, /)", ""));
    cls.def("__getitem__",
            [](py::object self, py::object index) -> py::object {
                py::int_ i = to_int(index, "index");
                return self.attr("inst")[i];
            },
            py::arg("index"), ZELVO_DOC("__getitem__(self, /, index)", ""));
    cls.def("__repr__", [](py::object self) {
        py::list names;
        for (py::handle driver : self.attr("inst")) names.append(driver.attr("name"));
        return call_out(py::str("UnitBank(group={}, instruments={})").attr("format"),
                        self.attr("group_number"), names);
    }, ZELVO_DOC("__repr__(self, /)", ""));
    declare_operations(m);
}
