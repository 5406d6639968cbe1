// zelvokit.instruments.gasreg: the two-channel mass-flow controller board. Its replies carry no
// completion and mostly no keyword, so it waits for them with a reply wait of its own.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "zelvo/driver_commands.hpp"
#include "zelvo/py/common.hpp"
#include "zelvo/py/driver.hpp"
#include "zelvo/py/instrument.hpp"

namespace py = pybind11;
using namespace zelvo::py;

namespace {

struct Gasreg : Instrument {};

py::handle gasreg_module() { return ZELVO_CACHED(py::module_::import("zelvokit.instruments.gasreg")); }

std::string name_of(py::handle self) { return text_of(self.attr("name")); }

void init_board(py::detail::value_and_holder &v_h, py::object number, py::object parent) {
    py::int_ position = to_int(number, "number");
    py::handle self = construct<Gasreg>(v_h);
    init_instrument_state(self);
    set_identity(self, py::str("Zelvo MFC"), py::int_(14), position, parent);
    py::setattr(self, "estimated_run_time", py::float_(0.0));
    // Per-object copies: changing one board's full scale changes neither the class's nor
    // another board's.
    // dict(FULL_SCALE) through the type itself: py::dict(obj) would share an existing dict.
    py::handle dict_type = reinterpret_cast<PyObject *>(&PyDict_Type);
    py::setattr(self, "_full_scale", dict_type(self.attr("FULL_SCALE")));
    py::dict setpoints;
    long long channels = to_long(self.attr("NUM_CHANNELS"), "NUM_CHANNELS");
    for (long long ch = 1; ch <= channels; ++ch) setpoints[py::int_(ch)] = 0.0;
    py::setattr(self, "_last_setpoint", setpoints);
}

py::int_ check_channel(py::object self, py::object channel) {
    py::int_ ch = to_int(channel, "channel");
    py::object channels = self.attr("NUM_CHANNELS");
    if (py::int_(1) <= ch && ch <= channels) return ch;
    raise_error("ZelvoValueError", name_of(self) + ": channel must be 1-" + text_of(channels) +
                                       " (got " + repr_of(ch) + ").");
}

// One pass after another until a line turns up in one of the queues, in their order, or the
// link stops, or the deadline passes; a pending fault raises on every pass. Returns the line,
// or None when there was none.
py::object reply_loop(py::handle self, const py::tuple &flags, const py::str &what,
                      double deadline) {
    while (true) {
        if (event_is_set(self.attr("my_group").attr("linkhub").attr("thread_stop_event")))
            return py::none();
        self.attr("_raise_if_notok")(what);
        for (py::handle q : flags) {
            if (std::optional<py::object> line = queue_take_nowait(q)) {
                if (PyUnicode_Check(line->ptr())) return *line;
                return py::str(*line);
            }
        }
        // A NaN deadline counts as reached, like any deadline not strictly in the future.
        double remaining = deadline - monotonic_now();
        if (!(remaining > 0)) return py::none();
        double poll = to_float(self.attr("POLL_INTERVAL"), "POLL_INTERVAL");
        sleep_released(remaining < poll ? remaining : poll);
    }
}

py::object wait_for_reply(py::object self, py::object flags, py::object what,
                          py::object timeout) {
    str_exact(what, "what");
    py::str label = py::reinterpret_borrow<py::str>(what);
    if (timeout.is_none()) timeout = self.attr("REPLY_TIMEOUT");
    py::tuple queues = PyTuple_Check(flags.ptr()) ? py::reinterpret_borrow<py::tuple>(flags)
                                                  : py::make_tuple(flags);
    double deadline = monotonic_now() + to_float(timeout, "timeout");

    py::cpp_function loop([self, queues, label, deadline]() {
        return reply_loop(self, queues, label, deadline);
    });
    py::object reply = self.attr("_wait_with_interrupt_guard")(loop);

    if (!reply.is_none()) {
        py::object code = self.attr("_bad_code")(reply);
        py::object fault = gasreg_module().attr("_leadership_fault")(reply, code);
        if (!fault.is_none())
            raise_error("ZelvoConnectionError", name_of(self) + ": rejected the " +
                                                    text_of(label) + " \u2014 " +
                                                    text_of(fault));
        return reply;
    }
    if (event_is_set(self.attr("my_group").attr("linkhub").attr("thread_died")))
        raise_error("ZelvoConnectionError", name_of(self) +
                                                ": serial connection was lost while waiting "
                                                "for the " +
                                                text_of(label) + " reply.");
    raise_error("ZelvoTimeoutError",
                name_of(self) + ": no reply to the " + text_of(label) + " within " +
                    str_of(timeout) + "s (the serial connection may have been lost).");
}

// A write is acknowledged with OK; BAD anywhere in the reply is a refusal, checked first, and
// anything else is no acknowledgement at all.
void send_write(py::object self, py::object gcode, py::object what) {
    str_exact(gcode, "gcode");
    str_exact(what, "what");
    self.attr("send_command")(gcode);
    py::object reply = self.attr("_wait_for_reply")(
        py::make_tuple(self.attr("flag_OK"), self.attr("flag_OTHER")), what,
        py::arg("timeout") = self.attr("OK_TIMEOUT"));
    if (reply.contains("BAD")) {
        py::object code = self.attr("_bad_code")(reply);
        std::string suffix = py::bool_(code) ? " with error " + text_of(code) : "";
        py::object exc = exc_class("ZelvoCommandRejectedError")(
            py::str(name_of(self) + ": firmware rejected the " + text_of(what) + suffix + "."),
            py::arg("code") = code, py::arg("reply") = reply.attr("strip")());
        raise_exc(exc);
    }
    if (!reply.contains("OK"))
        raise_error("ZelvoValueError", name_of(self) + ": unexpected reply to the " +
                                           text_of(what) + ": " +
                                           repr_of(reply.attr("strip")()));
}

void send_setpoint(py::object self, py::object channel, py::object value) {
    std::string ch = str_of(to_int(channel, "channel"));
    double v = to_float(value, "value");
    self.attr("_send_write")(zelvo::core::setpoint_command(ch, v),
                             "setpoint on channel " + ch);
}

// Writes 0.0 to every channel in ascending order. A failed channel does not keep the later ones
// from being written, so that gas never keeps flowing on one channel because another failed;
// the first failure is raised once every channel has been tried. `record` also clears each
// channel's recorded setpoint once its write is acknowledged.
void zero_every_channel(py::object self, bool record) {
    std::optional<py::error_already_set> first;
    long long channels = to_long(self.attr("NUM_CHANNELS"), "NUM_CHANNELS");
    for (long long ch = 1; ch <= channels; ++ch) {
        try {
            self.attr("_send_setpoint")(ch, 0.0);
            if (record) self.attr("_last_setpoint")[py::int_(ch)] = 0.0;
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            if (!first) first.emplace(std::move(e));
        }
    }
    if (first) throw *first;
}

}  // namespace

PYBIND11_MODULE(gasreg, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    m.doc() = "Mass-flow controller board instrument driver.";
    import_driver_names(m, {"Instrument", "_leadership_fault"},
                        {"ZelvoCommandRejectedError", "ZelvoConnectionError",
                         "ZelvoTimeoutError", "ZelvoValueError"});

    py::class_<Gasreg, Instrument> cls(
        m, "ZelvoGasreg", py::dynamic_attr(),
        "Zelvo MFC \u2014 two-channel mass-flow controller board (type code 14). Channels 1\n"
        "and 2 sit behind the board's one address; flows are in the channel's engineering\n"
        "units (UNITS).");
    cls.attr("NUM_CHANNELS") = 2;
    py::dict full_scale;
    full_scale[py::int_(1)] = 1.0;
    full_scale[py::int_(2)] = 5.0;
    cls.attr("FULL_SCALE") = full_scale;
    cls.attr("UNITS_CODE") = 2;
    cls.attr("UNITS") = "SLPM";
    py::dict gases, gas_names;
    const char *kGases[] = {"Air", "Ar", "CO2", "N2", "O2", "N2O", "H2", "He", "CH4"};
    for (int i = 0; i < 9; ++i) gases[kGases[i]] = i;
    for (int i = 0; i < 9; ++i) gas_names[py::int_(i)] = kGases[i];
    cls.attr("GASES") = gases;
    cls.attr("GAS_NAMES") = gas_names;
    cls.attr("REPLY_TIMEOUT") = 2.0;
    cls.attr("SETTLE_TOLERANCE") = 0.02;
    cls.attr("SETTLE_TIMEOUT") = 15.0;
    cls.attr("SETTLE_POLL") = 0.2;

    cls.def("__init__", &init_board, py::detail::is_new_style_constructor(),
            py::arg("number") = 0, py::arg("parent") = py::none(), kModelInitDoc);
    cls.def("_check_channel", &check_channel, py::arg("channel"),
            ZELVO_DOC("_check_channel(self, /, channel)",
                      "The channel as an integer, when it lies in 1 to NUM_CHANNELS; otherwise\n"
                      "ZelvoValueError."));
    cls.def("_wait_for_reply", &wait_for_reply, py::arg("flags"), py::arg("what") = "query",
            py::arg("timeout") = py::none(),
            ZELVO_DOC("_wait_for_reply(self, /, flags, what='query', timeout=None)",
                      "Wait for one reply line in any of flags (a flag queue or a tuple of them,\n"
                      "tried in order) and return it unstripped.\n\n"
                      "timeout None means REPLY_TIMEOUT. A leadership refusal raises the\n"
                      "connection error; no reply raises the timeout error, or the connection\n"
                      "error when the link died."));
    cls.def("_send_write", &send_write, py::arg("gcode"), py::arg("what"),
            ZELVO_DOC("_send_write(self, /, gcode, what)",
                      "Send a write command and require OK within OK_TIMEOUT; BAD is a refusal,\n"
                      "any other reply an unexpected one."));
    cls.def("_send_setpoint", &send_setpoint, py::arg("channel"), py::arg("value"),
            ZELVO_DOC("_send_setpoint(self, /, channel, value)",
                      "Write one channel's setpoint (G0 C{channel} X{value}) and require OK.\n"
                      "The recorded setpoint is not touched."));
    cls.def(
        "stop", [](py::object self) { zero_every_channel(self, false); },
        ZELVO_DOC("stop(self, /)",
                  "Shut off the gas: write 0.0 to every channel, keeping the recorded\n"
                  "setpoints for resume(). Every channel is written even when an earlier one\n"
                  "fails; the first failure is raised afterwards."));
    cls.def(
        "reset", [](py::object self) { zero_every_channel(self, true); },
        ZELVO_DOC("reset(self, /)",
                  "Write 0.0 to every channel and record 0.0 as the setpoint of each channel\n"
                  "whose write was acknowledged. Every channel is written even when an earlier\n"
                  "one fails; the first failure is raised afterwards."));

    m.attr("ZelvoMFC") = cls;
}
