// zelvokit.devicecore: the instrument base class every driver derives from.
#include <pybind11/pybind11.h>

#include "zelvo/py/common.hpp"
#include "zelvo/py/instrument.hpp"

namespace py = pybind11;
using namespace zelvo::py;

PYBIND11_MODULE(devicecore, m) {
    m.doc() = py::none();
    py::module_::import("zelvokit.exceptions");

    py::class_<Instrument> cls(m, "Instrument", py::dynamic_attr(),
        "Base class of all instruments of the family: thread-safe flag queues for serial\n"
        "responses and the common operations every instrument uses (send a command, wait for\n"
        "OK, DONE or POS).");
    cls.attr("OK_TIMEOUT") = 3.0;
    cls.attr("DONE_TIMEOUT") = 120.0;
    cls.attr("DONE_TIMEOUT_MARGIN") = 1.25;
    cls.attr("DONE_TIMEOUT_HEADROOM") = 30.0;
    cls.attr("POLL_INTERVAL") = 0.01;
    cls.attr("_HOME_REQUIRED_CODE") = py::none();
    cls.attr("_HOME_REQUIRED_NOUN") = py::none();

    cls.def("__init__", [](py::detail::value_and_holder &v_h) {
        init_instrument_state(construct<Instrument>(v_h));
    }, py::detail::is_new_style_constructor());
}
