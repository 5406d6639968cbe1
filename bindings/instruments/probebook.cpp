// zelvokit.instruments.probebook: the probe registry. Names a sensor probe from the identity
// string it reports, by the longest catalogue number (REF#) the string starts with, falling back
// to the sensor family by article number. Pure lookups: no traffic, no state, nothing of the
// package imported.
//
// The tables are plain dictionaries built once from the core's catalogue. Every lookup reads
// them through the object it is called on, so a subclass or an instance may bring tables of its
// own; the prefix and article rules themselves are the core's.
#include <pybind11/pybind11.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/probe_catalogue.hpp"
#include "zelvo/py/common.hpp"
#include "zelvo/py/declared.hpp"

namespace py = pybind11;
using namespace zelvo::py;
namespace core = zelvo::core;

namespace {

constexpr const char *kUnknownProbe = "Unknown probe or no connection";

py::str to_str(std::string_view s) { return py::str(s.data(), s.size()); }

// The UTF-8 bytes of a str, as the core compares them. A lone surrogate has no UTF-8 form: such
// text is encoded with surrogatepass into `scratch` (a deque, so earlier views stay valid),
// which still maps every character to its own byte sequence, so prefixes are kept.
std::string_view utf8_view(py::handle s, std::deque<std::string> &scratch) {
    Py_ssize_t n = 0;
    if (const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n)) return {p, static_cast<size_t>(n)};
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object b = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    if (!b) throw py::error_already_set();
    return scratch.emplace_back(PyBytes_AS_STRING(b.ptr()),
                                static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// A REF# read from a registry must be text: it is compared as a prefix and cut at a dash.
std::string_view ref_view(py::handle ref, std::deque<std::string> &scratch) {
    if (!PyUnicode_Check(ref.ptr()))
        raise_type_error("REF# must be str, not " + std::string(Py_TYPE(ref.ptr())->tp_name));
    return utf8_view(ref, scratch);
}

// The article number of `text` (a str) as a new str: the text before its first dash.
py::object article_str(py::handle text) {
    std::deque<std::string> scratch;
    std::string_view whole = ref_view(text, scratch);
    std::string_view article = core::article_of(whole);
    if (article.size() == whole.size()) return py::reinterpret_borrow<py::object>(text);
    PyObject *out = PyUnicode_DecodeUTF8(article.data(), static_cast<Py_ssize_t>(article.size()),
                                         "surrogatepass");
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// ---------------------------------------------------------------------------------------------
// The tables.

py::dict build_param_names() {
    py::dict out;
    for (const core::SensorFamily &f : core::kSensorFamilies) out[to_str(f.code)] = to_str(f.display);
    return out;
}

py::dict build_registry() {
    py::dict out;
    for (const core::ProbeEntry &e : core::kProbeCatalogue) {
        py::dict entry;
        entry["sensor"] = to_str(e.sensor);
        if (!e.detail_key.empty()) entry[to_str(e.detail_key)] = to_str(e.detail);
        entry["a_length_mm"] = py::int_(e.length_mm);
        out[to_str(e.ref)] = entry;
    }
    return out;
}

// Article number -> sensor code, in the order of each article's first REF#. One article naming
// two codes is refused with ValueError; this runs at import, so a broken registry fails it.
py::dict build_article_map(py::object registry) {
    py::dict out;
    for (py::handle item : call_out(registry.attr("items"))) {
        py::object ref = item[py::int_(0)];
        py::object entry = item[py::int_(1)];
        py::object article = article_str(ref);
        py::object sensor = entry[py::str("sensor")];
        PyObject *known = PyDict_GetItemWithError(out.ptr(), article.ptr());  // borrowed
        if (!known) {
            if (PyErr_Occurred()) throw py::error_already_set();
            out[article] = sensor;
            continue;
        }
        int differs = PyObject_RichCompareBool(known, sensor.ptr(), Py_NE);
        if (differs < 0) throw py::error_already_set();
        if (differs) {
            py::str msg = format_text("article {} maps to >1 sensor ({} and {})", article,
                                      py::handle(known), sensor);
            PyErr_SetObject(PyExc_ValueError, msg.ptr());
            throw py::error_already_set();
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The lookups.

void check_sensor_id(py::handle sensor_id) {
    if (!PyUnicode_CheckExact(sensor_id.ptr())) bad_arg_type("sensor_id", "str", sensor_id);
}

py::object lookup(py::object self, py::object sensor_id) {
    check_sensor_id(sensor_id);
    py::object registry = self.attr("POLILYTE_ARC");

    std::deque<std::string> scratch;
    std::vector<py::object> refs;
    std::vector<std::string_view> views;
    for (py::handle ref : registry) {
        views.push_back(ref_view(ref, scratch));
        refs.push_back(py::reinterpret_borrow<py::object>(ref));
    }
    size_t best = core::longest_prefix(views, utf8_view(sensor_id, scratch));

    py::dict out;
    if (best != std::string_view::npos) {
        py::object entry = registry[refs[best]];
        out["ref"] = refs[best];
        if (PyDict_Update(out.ptr(), entry.ptr()) != 0) throw py::error_already_set();
        return out;
    }
    py::object article = article_str(sensor_id);
    py::object code = call_out(self.attr("ARTICLE_TO_SENSOR").attr("get"), article);
    if (code.is_none()) return py::none();
    out["ref"] = article;
    out["sensor"] = code;
    out["by_article"] = true;
    return out;
}

py::object get_sensor_name(py::object self, py::object sensor_id) {
    check_sensor_id(sensor_id);
    py::object info = call_out(self.attr("lookup"), sensor_id);
    if (info.is_none() || !py::bool_(info)) return py::str("--");
    return info[py::str("sensor")];
}

py::object describe_probe(py::object self, py::object sensor_id) {
    check_sensor_id(sensor_id);
    py::object info = call_out(self.attr("lookup"), sensor_id);
    if (info.is_none()) return py::str(kUnknownProbe);

    py::list parts;
    for (py::handle item : call_out(info.attr("items"))) {
        py::object key = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        if (key.equal(py::str("ref")) || key.equal(py::str("by_article"))) continue;
        if (key.equal(py::str("sensor")))
            parts.append(py::object(self.attr("PARAM_NAMES")[value]));
        else if (key.equal(py::str("a_length_mm")))
            parts.append(format_text("{} mm long", value));
        else
            parts.append(format_text("{} {}", value, key));  // "PHI glass", "H2 cap"
    }
    return call_out(py::str(", ").attr("join"), parts);
}

}  // namespace

ZELVO_MODULE(probebook, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    m.doc() = "Probe registry: sensor probes named by catalogue number.";

    // Built in this order at import: the display texts, the registry, the article map (whose
    // consistency check fails the import on a broken registry), then the class.
    m.attr("PARAM_NAMES") = build_param_names();
    m.attr("POLILYTE_ARC") = build_registry();
    m.def("_build_article_map", &build_article_map, py::arg("registry"),
          ZELVO_DOC("_build_article_map(registry)",
                    "Map each article number (the REF# before its first dash) to its sensor code."));
    m.attr("ARTICLE_TO_SENSOR") = build_article_map(m.attr("POLILYTE_ARC"));

    // A plain class (base object, no constructor of its own, no state): callers subclass it or
    // give an instance tables of its own, as with any Python class. Its tables are the very
    // objects of the module, not copies, and are bound before its operations.
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "Probebook";
    ns["__doc__"] = "Looks up sensor probes by their catalogue-number (REF#) prefix.";
    for (const char *table : {"PARAM_NAMES", "POLILYTE_ARC", "ARTICLE_TO_SENSOR"}) ns[table] = m.attr(table);
    py::handle type_type(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object cls = type_type("Probebook", py::make_tuple(), ns);
    auto def = [&cls](const char *name, py::object (*fn)(py::object, py::object), const char *doc) {
        cls.attr(name) = py::cpp_function(fn, py::name(name), py::is_method(cls), py::arg("sensor_id"), doc);
    };
    // self is an ordinary parameter here, passed by position or by keyword like sensor_id.
    def("lookup", &lookup,
        ZELVO_DOC("lookup(self, sensor_id)",
                  "The probe's registry entry after its matched REF# under \"ref\", or its family by\n"
                  "article number, or None when the probe is not recognised.\n\n"
                  "Sends nothing and never waits. Raises TypeError when sensor_id is not\n"
                  "exactly a str."));
    def("get_sensor_name", &get_sensor_name,
        ZELVO_DOC("get_sensor_name(self, sensor_id)",
                  "The probe's sensor code (\"pH\", \"ORP\", ...), or \"--\". Sends nothing;\n"
                  "raises as lookup() does."));
    def("describe_probe", &describe_probe,
        ZELVO_DOC("describe_probe(self, sensor_id)",
                  "A readable description of the probe, or \"Unknown probe or no connection\".\n"
                  "Sends nothing; raises as lookup() does."));
    m.attr("Probebook") = cls;
    declare_operations(m);
}
