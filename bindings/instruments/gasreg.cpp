// zelvokit.instruments.gasreg: the two-channel mass-flow controller board. Its replies carry no
// completion and mostly no keyword, so it waits for them with a reply wait of its own.
#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "zelvo/driver_commands.hpp"
#include "zelvo/gasreg.hpp"
#include "zelvo/timeouts.hpp"
#include "zelvo/py/common.hpp"
#include "zelvo/py/driver.hpp"
#include "zelvo/py/instrument.hpp"

namespace py = pybind11;
namespace core = zelvo::core;
using namespace zelvo::py;

namespace {

// An empty C++ type that only gives the Python class its place under Instrument. The board's state
// lives in dynamic attributes that init_board sets.
struct Gasreg : Instrument {};

// The reply patterns, for text that is not all ASCII: there the interpreter's \s, \S, \d, \w
// and \b are wider than the core's, so the interpreter decides. Each is compiled as the module
// initialises.
py::object compiled(const Initialising &initialising, const char *pattern) {
    // re is imported through the initialisation context, and the compiled object is kept by
    // ZELVO_CACHED, so each pattern is compiled once per module.
    return call_out(import_module(initialising, "re").attr("compile"), pattern);
}
// The version code of the M201 line.
py::handle version_pattern() { return ZELVO_CACHED(compiled(initialising, R"(code:\s*(\d+))")); }
// The hexadecimal code of the M202 line.
py::handle status_pattern() {
    // Group 1 is the hexadecimal digits without the 0x. "STATUS: 0x1A" yields "1A", which
    // status_code parses in base 16 to 26.
    return ZELVO_CACHED(compiled(initialising, R"(STATUS:\s*0x([0-9A-Fa-f]+))"));
}
// The serial number of an M311 reply.
py::handle serial_pattern() { return ZELVO_CACHED(compiled(initialising, R"(SERIAL:\s*(\S+))")); }
// The gas number of an M300 G reply.
py::handle gas_pattern() { return ZELVO_CACHED(compiled(initialising, R"(\bG:\s*(\d+))")); }
// One field of an M300 reading.
py::handle field_pattern() {
    // Group 1 is the letter and group 2 the value. The value may hold dots and word characters, so
    // "X: 1.5" is captured as "1.5", and wire_number then refuses it as not an integer.
    return ZELVO_CACHED(compiled(initialising, R"(([XYZW]):\s*(-?[\w.]+))"));
}

// A reply as text: a str unchanged, anything else through str().
py::str text_form(py::handle reply) {
    // PyUnicode_Check also accepts str subclasses, which are returned as they are. A bytes reply
    // would become its repr text, such as b'...'.
    if (PyUnicode_Check(reply.ptr())) return py::reinterpret_borrow<py::str>(reply);
    return py::str(reply);
}

// Group 1 of the leftmost match of a reply pattern: the core's parser for ASCII text, the
// compiled pattern otherwise.
std::optional<py::str> search_group(const py::str &text, py::handle pattern,
                                    std::optional<std::string_view> (*ascii_rule)(
                                        std::string_view) noexcept) {
    // ascii_view only succeeds for all-ASCII text. The core rule's result points into that text,
    // so it is copied into a new str before the view goes away.
    if (auto view = ascii_view(text)) {
        if (auto found = ascii_rule(*view)) return py::str(found->data(), found->size());
        return std::nullopt;
    }
    py::object match = call_out(pattern.attr("search"), text);
    if (match.is_none()) return std::nullopt;
    return py::str(call_out(match.attr("group"), 1));
}

// int(digits, base) for digits a pattern matched (any script's decimal digits for base 10).
py::object parse_int(const py::str &digits, int base) {
    // PyLong_FromUnicodeObject applies int()'s own rules for the base, so "1A" in base 16 gives
    // 26. On failure the Python error is already set and is rethrown as it stands.
    PyObject *n = PyLong_FromUnicodeObject(digits.ptr(), base);
    if (!n) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

// The reply is shown by its repr, so control characters and stray whitespace stay visible in the
// message. cause is handed on to raise_exc with the new exception.
[[noreturn]] void raise_unexpected(py::handle self, const std::string &head,
                                   const py::str &reply, py::handle cause = py::handle()) {
    raise_exc(call_out(exc_class("ZelvoValueError"),
                       py::str(name_of(self) + ": unexpected " + head + ": " + repr_of(reply))),
              cause);
}

void init_board(py::object self, py::object number, py::object parent) {
    py::int_ position = to_int(number, "number");
    init_instrument_state(self);
    set_identity(self, py::str("Zelvo MFC"), py::int_(14), position, parent);
    py::setattr(self, "estimated_run_time", py::float_(0.0));
    // Per-object copies: changing one board's full scale changes neither the class's nor
    // another board's.
    // dict(FULL_SCALE) through the type itself: py::dict(obj) would share an existing dict.
    py::handle dict_type = reinterpret_cast<PyObject *>(&PyDict_Type);
    // The result is stored before any setpoint exists; full_scale() and set_full_scale only ever
    // touch this per-object dict.
    py::setattr(self, "_full_scale", dict_type(self.attr("FULL_SCALE")));
    py::dict setpoints;
    // NUM_CHANNELS is read through self. With the class value 2, _last_setpoint starts as {1: 0.0,
    // 2: 0.0}, keyed by Python ints like _full_scale.
    long long channels = to_long(self.attr("NUM_CHANNELS"), "NUM_CHANNELS");
    for (long long ch = 1; ch <= channels; ++ch) setpoints[py::int_(ch)] = 0.0;
    py::setattr(self, "_last_setpoint", setpoints);
}

py::int_ check_channel(py::object self, py::object channel) {
    py::int_ ch = to_int(channel, "channel");
    py::object channels = self.attr("NUM_CHANNELS");
    // The comparison is done on Python ints, so an integer of any size is compared exactly. With
    // two channels, 0 or 3 gives "channel must be 1-2 (got 3)." The converted int is returned for
    // callers to use.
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
        // A stopped link ends this pass with None. await_reply then tells a lost link apart from a
        // plain timeout.
        if (link_stopped(self.attr("my_group").attr("linkhub")))
            return py::none();
        // A pending fault is raised on every pass, even when a reply line is already waiting in a
        // queue.
        call_out(self.attr("_raise_if_notok"), what);
        // The queues are tried in tuple order, so a line in an earlier queue is always taken
        // before one in a later queue.
        for (py::handle q : flags) {
            if (std::optional<py::object> line = queue_take_nowait(q)) return text_form(*line);
        }
        // A NaN deadline counts as reached, like any deadline not strictly in the future.
        double remaining = deadline - monotonic_now();
        if (!(remaining > 0)) return py::none();
        // POLL_INTERVAL is read on each pass. The sleep is capped by what remains: with 0.03 s
        // left and a 0.05 s poll it sleeps 0.03 s, waking at the deadline.
        double poll = float_attr(self, "POLL_INTERVAL");
        sleep_released(remaining < poll ? remaining : poll);
    }
}

// Tells whether a reply line is the answer the wait is for; the wait drops any other line and
// goes on, within the same deadline.
using AnswerTest = bool (*)(const py::object &reply);

// The reply wait (_wait_for_reply), optionally for a line that passes `answers`. A leadership
// refusal is raised whatever the test says.
py::object await_reply(py::object self, py::object flags, py::object what, py::object timeout,
                       AnswerTest answers = nullptr) {
    // what must be an exact str, because it is used as the label in every message. A None timeout
    // becomes REPLY_TIMEOUT, 2.0 s on this class.
    str_exact(what, "what");
    py::str label = py::reinterpret_borrow<py::str>(what);
    if (timeout.is_none()) timeout = self.attr("REPLY_TIMEOUT");
    // A single queue is wrapped in a one-element tuple, so reply_loop always iterates a tuple.
    py::tuple queues = PyTuple_Check(flags.ptr()) ? py::reinterpret_borrow<py::tuple>(flags)
                                                  : py::make_tuple(flags);
    // The deadline is fixed once, before any line is dropped. If a dropped line arrives after 1.5
    // s of a 2 s timeout, the search goes on for only the remaining 0.5 s.
    double deadline = monotonic_now() + to_float(timeout, "timeout");

    py::cpp_function loop([self, queues, label, deadline]() {
        return reply_loop(self, queues, label, deadline);
    });
    for (;;) {
        // Each call runs reply_loop until it finds a line or gives up, so None means the link
        // stopped or the deadline passed.
        py::object reply = call_out(self.attr("_wait_with_interrupt_guard"), loop);
        if (reply.is_none()) break;
        py::object code = call_out(self.attr("_bad_code"), reply);
        // The leadership check runs on every line, before the answer test, so a refusal is raised
        // even when the test would have dropped that line.
        py::object fault = call_out(own_global("_leadership_fault"), reply, code);
        if (!fault.is_none())
            raise_error("ZelvoConnectionError", name_of(self) + ": rejected the " +
                                                    text_of(label) + " \u2014 " +
                                                    text_of(fault));
        // Without a test, the first line found is the answer.
        if (!answers || answers(reply)) return reply;
    }
    // A dead link is reported as lost. Any other None is reported as a timeout, quoting the
    // timeout object as given, for example "within 2.0s".
    if (link_died(self.attr("my_group").attr("linkhub")))
        raise_link_lost(py::str(name_of(self) +
                                ": serial connection was lost while waiting for the " +
                                text_of(label) + " reply."));
    raise_error("ZelvoTimeoutError",
                name_of(self) + ": no reply to the " + text_of(label) + " within " +
                    str_of(timeout) + "s (the serial connection may have been lost).");
}

py::object wait_for_reply(py::object self, py::object flags, py::object what,
                          py::object timeout) {
    // The Python-facing wait never uses an answer test; only board_info passes one.
    return await_reply(self, flags, what, timeout);
}

// A write is acknowledged with OK; BAD anywhere in the reply is a refusal, checked first, and
// anything else is no acknowledgement at all.
void send_write(py::object self, py::object gcode, py::object what) {
    // Both arguments are checked before the command is sent, so a type error never follows a
    // write.
    str_exact(gcode, "gcode");
    str_exact(what, "what");
    call_out(self.attr("send_command"), gcode);
    py::object reply = call_out(self.attr("_wait_for_reply"),
                                py::make_tuple(self.attr("flag_OK"), self.attr("flag_OTHER")), what,
                                py::arg("timeout") = self.attr("OK_TIMEOUT"));
    // reply comes from _wait_for_reply, which returns a str, so this is a substring test. BAD is
    // checked first, so a reply holding both BAD and OK counts as a refusal.
    if (reply.contains("BAD")) {
        py::object code = call_out(self.attr("_bad_code"), reply);
        // A falsy code, such as None or an empty string, leaves the message without the " with
        // error" part.
        std::string suffix = py::bool_(code) ? " with error " + text_of(code) : "";
        py::object exc = call_out(
            exc_class("ZelvoCommandRejectedError"),
            py::str(name_of(self) + ": firmware rejected the " + text_of(what) + suffix + "."),
            py::arg("code") = code, py::arg("reply") = call_out(reply.attr("strip")));
        raise_exc(exc);
    }
    if (!reply.contains("OK"))
        raise_error("ZelvoValueError", name_of(self) + ": unexpected reply to the " +
                                           text_of(what) + ": " +
                                           repr_of(call_out(reply.attr("strip"))));
}

void send_setpoint(py::object self, py::object channel, py::object value) {
    // The channel is converted to an int and then to its text, but it is not range-checked here.
    // Every caller in this file passes a channel from 1 to NUM_CHANNELS.
    std::string ch = str_of(to_int(channel, "channel"));
    double v = to_float(value, "value");
    call_out(self.attr("_send_write"), zelvo::core::setpoint_command(ch, v),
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
            // The write goes through the _send_setpoint attribute, so an override of it applies to
            // every channel.
            call_out(self.attr("_send_setpoint"), ch, 0.0);
            // This runs only after the write returned, so a failed channel keeps its recorded
            // setpoint.
            if (record) self.attr("_last_setpoint")[py::int_(ch)] = 0.0;
        } catch (py::error_already_set &e) {
            // An error that is_ordinary rejects is rethrown at once, and the later channels are
            // not written.
            if (!is_ordinary(e)) throw;
            if (!first) first.emplace(std::move(e));
        }
    }
    // Only the first failure is raised; failures on later channels are dropped.
    if (first) throw *first;
}

// ---------------------------------------------------------------------------------------------
// Queries.

// Sends one command and returns the first reply line found in the two named flag queues, tried
// in that order, stripped.
py::object exchange(py::handle self, py::handle gcode, py::handle what, const char *first,
                    const char *second) {
    call_out(self.attr("send_command"), gcode);
    py::object reply = call_out(self.attr("_wait_for_reply"),
                                py::make_tuple(self.attr(first), self.attr(second)), what);
    return call_out(reply.attr("strip"));
}

py::object query(py::object self, py::object gcode, py::object what) {
    str_exact(gcode, "gcode");
    str_exact(what, "what");
    // Queries look in flag_OTHER before flag_OK. A refusal that is not a leadership one therefore
    // comes back as the reply text.
    return exchange(self, gcode, what, "flag_OTHER", "flag_OK");
}

py::str query_text(py::handle self, const std::string &gcode, const std::string &what) {
    // The query goes through the _query attribute, so an override of it applies. The result is
    // made a str for the pattern search.
    return text_form(call_out(self.attr("_query"), gcode, what));
}

// int(group, base) of the code a pattern finds in the reply of one of the board's own text
// queries (`method`); `command` names the exchange in the unexpected-reply message.
py::object code_in_reply(py::handle self, const char *method, const char *command,
                         py::handle pattern,
                         std::optional<std::string_view> (*ascii_rule)(std::string_view) noexcept,
                         int base) {
    // method is the name of one of the board's own text queries, called through self, such as
    // "status" for status_code.
    py::str reply = text_form(call_out(self.attr(method)));
    std::optional<py::str> digits = search_group(reply, pattern, ascii_rule);
    if (!digits) raise_unexpected(self, std::string(command) + " reply", reply);
    return parse_int(*digits, base);
}

py::object device_name(py::object self) {
    return call_out(self.attr("_query"), "M200", "device name query");
}

// The board answers M201 with two lines, the number of controllers it detected and then the
// version line. Whichever the wait finds first, only the version line (the one holding the
// firmware code) answers the query, or a refusal, which is handed back like data: the count
// line is dropped, and a board that sends nothing else runs into the reply timeout.
bool is_board_info_answer(const py::object &reply) {
    py::str text = text_form(reply);
    return search_group(text, version_pattern(), core::version_code) || text.contains("BAD");
}

py::object board_info(py::object self) {
    py::str what("board info query");
    call_out(self.attr("send_command"), "M201");
    // A None timeout means REPLY_TIMEOUT. flag_OTHER is tried before flag_OK, as in _query.
    return call_out(await_reply(self, py::make_tuple(self.attr("flag_OTHER"), self.attr("flag_OK")),
                                what, py::none(), is_board_info_answer)
                        .attr("strip"));
}

py::object firmware_code(py::object self) {
    return code_in_reply(self, "board_info", "M201", version_pattern(), core::version_code, 10);
}

// The status line lands in flag_OK when it holds the word OK and in flag_OTHER otherwise, so the
// acknowledgement queue is tried first.
py::object status(py::object self) {
    return exchange(self, py::str("M202"), py::str("status query"), "flag_OK", "flag_OTHER");
}

py::object status_code(py::object self) {
    return code_in_reply(self, "status", "M202", status_pattern(), core::status_digits, 16);
}

py::bool_ is_ok(py::object self) {
    // A status line of "STATUS: 0x0 OK" gives code 0, so this is True. Any other code gives False.
    return py::bool_(call_out(self.attr("status_code")).equal(py::int_(0)));
}

py::object serial_number(py::object self, py::object channel) {
    py::int_ ch = to_int(channel, "channel");
    // The channel is checked before the query is sent, so a bad channel sends nothing.
    call_out(self.attr("_check_channel"), ch);
    std::string c = str_of(ch);
    py::str reply = query_text(self, core::serial_query_command(c),
                               "serial number query on channel " + c);
    std::optional<py::str> serial = search_group(reply, serial_pattern(), core::serial_field);
    if (!serial) raise_unexpected(self, "M311 reply for channel " + c, reply);
    return *serial;
}

// ---------------------------------------------------------------------------------------------
// Readings and full scale.

// The value of one reading field in engineering units: int(text) / divisor. A missing field or
// one that is no integer raises the unexpected-reply error, with the failed lookup or
// conversion as its cause.
py::object wire_number(py::handle self, const std::string &channel, const py::str &reply,
                       const char *letter, const std::optional<py::str> &field, double divisor) {
    // `built` stands for the lookup or int() error the interpreter would have raised here.
    auto unexpected = [&](py::handle built) {
        // The unexpected-reply error always names channel and reply. Only its cause differs by
        // case.
        raise_unexpected(self, "M300 reply for channel " + channel, reply,
                         as_raised(py::reinterpret_borrow<py::object>(built)));
    };
    // A missing field gets a KeyError naming its letter as the cause, the error a dict lookup
    // would raise.
    if (!field) unexpected(call_out(PyExc_KeyError, letter));
    // This error is built ahead of time because both the ASCII path and the other-script path can
    // use it.
    py::object not_integer =
        call_out(PyExc_ValueError, "invalid literal for int() with base 10: " + repr_of(*field));
    if (auto view = ascii_view(*field)) {
        // scaled_wire_value returns an ok, too_large or other status. For example, "1500" with
        // divisor 1000 gives 1.5.
        core::WireValue v = core::scaled_wire_value(*view, divisor);
        if (v.status == core::WireValue::Status::ok) return py::float_(v.value);
        if (v.status == core::WireValue::Status::too_large)
            unexpected(call_out(PyExc_OverflowError, "int too large to convert to float"));
        unexpected(not_integer);
    }
    // Digits of another script: int() reads them; the rule is still a sign and digits only.
    py::str body = call_out(field->attr("startswith"), "-").cast<bool>()
                       ? py::str(call_out(field->attr("__getitem__"), py::slice(1, {}, {})))
                       : *field;
    // An empty body, such as a field that is just "-", is not decimal and is refused too.
    if (!truthy(call_out(body.attr("isdecimal")))) unexpected(not_integer);
    // The whole field, sign included, is parsed, so "-" plus other-script digits gives a negative
    // integer.
    py::object whole = parse_int(*field, 10);
    // Dividing an int too large for a float raises OverflowError. That error becomes the cause of
    // the unexpected-reply error, unless is_ordinary rejects it.
    PyObject *scaled = PyNumber_TrueDivide(whole.ptr(), py::float_(divisor).ptr());
    if (!scaled) {
        py::error_already_set e;
        if (!is_ordinary(e)) throw e;
        raise_unexpected(self, "M300 reply for channel " + channel, reply, value_with_tb(e));
    }
    return py::reinterpret_steal<py::object>(scaled);
}

py::dict read_channel(py::object self, py::object channel, py::object wait) {
    py::int_ ch = to_int(channel, "channel");
    truthy(wait);  // accepted for a uniform call shape: a reading always blocks
    // The channel is checked before the reading is requested.
    call_out(self.attr("_check_channel"), ch);
    std::string c = str_of(ch);
    py::str reply = query_text(self, core::reading_command(c), "reading on channel " + c);

    std::array<std::optional<py::str>, 4> fields;  // X, Y, Z, W
    if (auto view = ascii_view(reply)) {
        core::ReadingFields f = core::reading_fields(*view);
        size_t i = 0;
        // The values are taken in the order x, y, z, w, so their indexes match the letter order
        // XYZW in fields.
        for (const auto &value : {f.x, f.y, f.z, f.w}) {
            if (value) fields[i] = py::str(value->data(), value->size());
            ++i;
        }
    } else {
        // When a letter appears more than once, the later match overwrites the earlier one.
        for (py::handle match : call_out(field_pattern().attr("finditer"), reply)) {
            std::string letter = text_of(call_out(match.attr("group"), 1));
            // The pattern only captures X, Y, Z or W as group 1, so find always lands on an index
            // from 0 to 3.
            fields[std::string_view("XYZW").find(letter[0])] =
                py::str(call_out(match.attr("group"), 2));
        }
    }
    // Flow and setpoint are in thousandths and temperature in hundredths: "Y: 2315" gives 23.15
    // degrees Celsius. Flow is checked first, so a reply lacking several fields names X.
    py::object flow = wire_number(self, c, reply, "X", fields[0], 1000.0);
    py::object temperature = wire_number(self, c, reply, "Y", fields[1], 100.0);
    py::object setpoint = wire_number(self, c, reply, "Z", fields[2], 1000.0);

    py::dict reading;
    reading["channel"] = ch;
    reading["flow"] = flow;
    reading["setpoint"] = setpoint;
    reading["temperature"] = temperature;
    reading["units"] = self.attr("UNITS");
    // Full scale is the board's recorded value for the channel, not something read from the
    // controller.
    reading["full_scale"] = call_out(self.attr("full_scale"), ch);
    // The W field is optional; when it is absent the error entry is an empty string.
    reading["error"] = fields[3] ? *fields[3] : py::str("");
    return reading;
}

py::object reading_value(py::object self, py::object channel, const char *key) {
    py::int_ ch = to_int(channel, "channel");
    // Each call takes a whole new reading through read_channel, with its default wait, and returns
    // one entry. Reading flow and then setpoint sends two queries.
    return call_out(self.attr("read_channel"), ch)[key];
}

py::object channel_full_scale(py::object self, py::object channel) {
    py::int_ ch = to_int(channel, "channel");
    call_out(self.attr("_check_channel"), ch);
    // The value comes from this board's own copy, so set_full_scale on another board has no effect
    // here.
    return self.attr("_full_scale")[ch];
}

void set_full_scale(py::object self, py::object channel, py::object value) {
    py::int_ ch = to_int(channel, "channel");
    double v = to_float(value, "value");
    call_out(self.attr("_check_channel"), ch);
    // The negated test also refuses NaN, since every comparison with NaN is false.
    if (!(v > 0))
        raise_error("ZelvoValueError",
                    name_of(self) + ": full scale must be positive (got " + float_text(v) + ").");
    // An infinite full scale would let any setpoint through the range check.
    if (std::isinf(v))
        raise_error("ZelvoValueError",
                    name_of(self) + ": full scale must be finite (got " + float_text(v) + ").");
    // Only this board's dict changes; the class FULL_SCALE stays as it is.
    self.attr("_full_scale")[ch] = py::float_(v);
}

py::object last_setpoint(py::object self, py::object channel) {
    py::int_ ch = to_int(channel, "channel");
    call_out(self.attr("_check_channel"), ch);
    return self.attr("_last_setpoint")[ch];
}

// ---------------------------------------------------------------------------------------------
// Gas selection.

// Subscript digits stand for the ordinary ones, so a label such as CO₂ passes straight through.
py::handle subscript_digits() {
    // str.maketrans builds a table that maps each subscript digit to its ASCII digit. The table is
    // cached once per module.
    return ZELVO_CACHED(
        call_out(py::str("").attr("maketrans"),
                 py::str("\u2080\u2081\u2082\u2083\u2084\u2085\u2086\u2087\u2088\u2089"),
                 py::str("0123456789")));
}

py::object gas_number(py::object self, py::object gas) {
    std::string name = name_of(self);
    py::object number;
    if (PyUnicode_Check(gas.ptr())) {
        // The name is stripped and its subscript digits are translated. " co₂" becomes "co2"
        // before it is folded.
        py::object key =
            call_out(call_out(gas.attr("strip")).attr("translate"), subscript_digits());
        py::object folded = call_out(key.attr("lower"));
        py::object gases = self.attr("GASES");
        for (py::handle entry : call_out(gases.attr("items"))) {
            py::tuple item = py::reinterpret_borrow<py::tuple>(entry);
            // The lookup goes through GASES and compares lowercase forms, so "co2" matches "CO2"
            // and returns 2. A name found here returns at once, without the GAS_NAMES check below.
            if (call_out(item[0].attr("lower")).equal(folded)) return item[1];
        }
        // What is neither a known name nor a non-empty decimal string is refused, listing the
        // GASES names.
        if (!truthy(key) || !truthy(call_out(key.attr("isdecimal")))) {
            std::string options;
            for (py::handle n : gases) {
                if (!options.empty()) options += ", ";
                options += text_of(n);
            }
            raise_error("ZelvoValueError", name + ": unknown gas " + repr_of(gas) +
                                               "; options: " + options + ".");
        }
        // A digit string becomes its number, such as "3" giving 3, and then faces the same range
        // check as an integer.
        number = parse_int(text_form(key), 10);
    } else if (PyBool_Check(gas.ptr()) || !(PyLong_Check(gas.ptr()) || PyFloat_Check(gas.ptr()))) {
        raise_error("ZelvoValueError",
                    name + ": gas must be a name or a gas number (got " + repr_of(gas) + ").");
    } else if (PyFloat_Check(gas.ptr())) {
        double d = PyFloat_AsDouble(gas.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        // Only finite whole floats get through: 3.0 becomes 3, while 3.5 or inf is refused.
        if (!std::isfinite(d) || d != std::trunc(d))
            raise_error("ZelvoValueError",
                        name + ": gas number must be an integer (got " + repr_of(gas) + ").");
        number = py::reinterpret_steal<py::object>(PyLong_FromDouble(d));
        if (!number) throw py::error_already_set();
    } else {
        number = to_int(gas, "gas");
    }
    py::object names = self.attr("GAS_NAMES");
    // The range is the set of keys in GAS_NAMES. With the class table, 9 is refused with "must be
    // 0-8", the upper bound being the largest key.
    if (!names.contains(number)) {
        std::string options;
        for (py::handle entry : call_out(names.attr("items"))) {
            py::tuple item = py::reinterpret_borrow<py::tuple>(entry);
            if (!options.empty()) options += ", ";
            options += text_of(item[0]);
            options += '=';
            options += text_of(item[1]);
        }
        py::object largest = call_out(builtins_module().attr("max"), names);
        raise_error("ZelvoValueError", name + ": gas number must be 0-" + text_of(largest) +
                                           " (got " + repr_of(gas) + "); options: " + options +
                                           ".");
    }
    return number;
}

void set_gas(py::object self, py::object channel, py::object gas) {
    // _check_channel returns the converted int, which becomes the channel text. The gas is
    // resolved before anything is sent.
    py::object ch = call_out(self.attr("_check_channel"), to_int(channel, "channel"));
    py::object number = call_out(self.attr("_gas_number"), gas);
    std::string c = str_of(ch);
    call_out(self.attr("_send_write"), core::gas_select_command(c, str_of(number)),
             "gas selection on channel " + c);
}

py::object read_gas_number(py::object self, py::object channel) {
    py::int_ ch = to_int(channel, "channel");
    call_out(self.attr("_check_channel"), ch);
    std::string c = str_of(ch);
    py::str raw = query_text(self, core::gas_query_command(c), "gas query on channel " + c);
    std::optional<py::str> digits = search_group(raw, gas_pattern(), core::gas_digits);
    if (!digits) raise_unexpected(self, "M300 G reply for channel " + c, raw);
    return parse_int(*digits, 10);
}

// An unfamiliar gas number is shown as its digits rather than refused.
py::object read_gas(py::object self, py::object channel) {
    py::int_ ch = to_int(channel, "channel");
    py::object number = call_out(self.attr("read_gas_number"), ch);
    py::object names = self.attr("GAS_NAMES");
    // A number missing from GAS_NAMES comes back as its digits, so 12 gives "12".
    if (names.contains(number)) return names[number];
    return py::str(number);
}

// ---------------------------------------------------------------------------------------------
// Setpoints and settling.

// The settling wait's arguments, None standing for the class defaults: the band (|tolerance|
// of the channel's full scale, tolerance read by float()) and the time allowed, as seconds and
// as the object the timeout message shows.
struct SettleLimits {
    double band;
    double seconds;
    py::object timeout;
};

SettleLimits settle_limits(py::handle self, const py::int_ &ch, py::object tolerance,
                           py::object timeout) {
    if (tolerance.is_none()) tolerance = self.attr("SETTLE_TOLERANCE");
    if (timeout.is_none()) timeout = self.attr("SETTLE_TIMEOUT");
    // PyNumber_Float applies float(), so both a number and a numeric string such as "0.05" are
    // accepted.
    py::object tol = py::reinterpret_steal<py::object>(PyNumber_Float(tolerance.ptr()));
    if (!tol) throw py::error_already_set();
    // The band is the absolute tolerance times the recorded full scale. With tolerance 0.02 and
    // full scale 5.0, it is 0.1.
    double band = std::fabs(tol.cast<double>()) *
                  to_float(call_out(self.attr("full_scale"), ch), "full_scale");
    double seconds = to_float(timeout, "timeout");
    // The timeout object is kept as given so the timeout message can quote it.
    return {band, seconds, timeout};
}

void set_setpoint(py::object self, py::object channel, py::object value, py::object wait,
                  py::object tolerance, py::object timeout) {
    py::int_ ch = to_int(channel, "channel");
    double v = to_float(value, "value");
    bool block = truthy(wait);
    call_out(self.attr("_check_channel"), ch);
    std::string c = str_of(ch);
    if (std::isnan(v))
        raise_error("ZelvoValueError", name_of(self) + ": setpoint for channel " + c + " is NaN.");
    py::object limit = call_out(self.attr("full_scale"), ch);
    // The value must lie in [0, full scale]. On channel 1, with full scale 1.0, a value of 1.2 is
    // refused before anything is sent.
    if (!core::setpoint_in_range(v, to_float(limit, "full_scale")))
        raise_error("ZelvoValueError",
                    name_of(self) + ": channel " + c + " setpoint " + float_text(v) +
                        " is outside [0, " + str_of(limit) + "] " + text_of(self.attr("UNITS")) +
                        " (each channel has its own full scale).");
    // The settling wait's arguments are checked before the gas flow changes: an argument error
    // must never come after the write.
    if (block) settle_limits(self, ch, tolerance, timeout);
    // The write goes out first, and the value is recorded only once the write returns. A refused
    // or silent write therefore leaves the old recorded setpoint.
    call_out(self.attr("_send_setpoint"), ch, v);
    self.attr("_last_setpoint")[ch] = py::float_(v);
    // The raw tolerance and timeout are passed on, and None is resolved to the class defaults
    // again inside.
    if (block) call_out(self.attr("_wait_until_settled"), ch, v, tolerance, timeout);
}

// Sleeps `seconds` with the GIL released, in slices of at most POLL_INTERVAL so that Ctrl-C
// gets through promptly and no slice is ever NaN or endless.
void pause_for(py::handle self, double seconds) {
    double until = monotonic_now() + seconds;
    // The clock is read again after each slice, so an oversleep never stretches the total.
    // poll_read_timeout caps each slice at POLL_INTERVAL.
    for (double now = monotonic_now(); !core::deadline_reached(until, now); now = monotonic_now())
        sleep_released(core::poll_read_timeout(until - now,
                                               float_attr(self, "POLL_INTERVAL")));
}

void wait_until_settled(py::object self, py::object channel, py::object target,
                        py::object tolerance, py::object timeout) {
    py::int_ ch = to_int(channel, "channel");
    double goal = to_float(target, "target");
    // The limits are worked out before the deadline is fixed, so the time taken by the full_scale
    // call is not counted against the wait.
    SettleLimits limits = settle_limits(self, ch, tolerance, timeout);
    double band = limits.band;
    double deadline = monotonic_now() + limits.seconds;

    // Readings until the flow lies within the band: the first at once, and the deadline looked
    // at only after a reading outside it, so a flow already in band always settles.
    py::cpp_function loop(
        [self, ch, goal, band, deadline]() -> bool {
            for (;;) {
                // A stopped link makes the loop return false, which is reported as a settling
                // timeout.
                if (link_stopped(self.attr("my_group").attr("linkhub")))
                    return false;
                // The flow is read through read_flow, so each poll sends a full reading query.
                double flow = to_float(call_out(self.attr("read_flow"), ch), "flow");
                if (core::within_band(flow, goal, band)) return true;
                double now = monotonic_now();
                if (core::deadline_reached(deadline, now)) return false;
                // settle_pause works out the pause from SETTLE_POLL and the time left, so the
                // pause never runs past the deadline by design.
                pause_for(self, core::settle_pause(float_attr(self, "SETTLE_POLL"),
                                                   deadline - now));
            }
        },
        py::name("_loop"));
    // A True result means the flow settled. False, whether from the deadline or a stopped link,
    // goes on to the timeout error.
    if (truthy(call_out(self.attr("_wait_with_interrupt_guard"), loop))) return;
    raise_error("ZelvoTimeoutError",
                name_of(self) + ": channel " + str_of(ch) + " flow did not settle within " +
                    float_text(band) + " of " + float_text(goal) + " " +
                    text_of(self.attr("UNITS")) + " after " + str_of(limits.timeout) + "s.");
}

void zero_all(py::object self) {
    long long channels = to_long(self.attr("NUM_CHANNELS"), "NUM_CHANNELS");
    // Each channel goes through set_setpoint without wait, so each value is range-checked and
    // recorded. The first failure ends the loop.
    for (long long ch = 1; ch <= channels; ++ch) call_out(self.attr("set_setpoint"), ch, 0.0);
}

void resume(py::object self) {
    long long channels = to_long(self.attr("NUM_CHANNELS"), "NUM_CHANNELS");
    for (long long ch = 1; ch <= channels; ++ch) {
        py::int_ c(ch);
        // The recorded value is written exactly as it is stored. Nothing is recorded again, and
        // the first failure ends the loop.
        call_out(self.attr("_send_setpoint"), c, self.attr("_last_setpoint")[c]);
    }
}

// A setpoint change is a register write, not a timed motion: a nominal figure, settling not
// included.
py::float_ estimate_run_time(py::object self) {
    // The same nominal 0.1 s is returned every time and stored, whatever the channel or value.
    py::float_ estimate(0.1);
    py::setattr(self, "estimated_run_time", estimate);
    return estimate;
}

}  // namespace

ZELVO_MODULE(gasreg, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    m.doc() = "Mass-flow controller board instrument driver.";
    // _leadership_fault is imported here because await_reply reaches it through own_global.
    import_driver_names(initialising, m, {"Instrument", "_leadership_fault"},
                        {"ZelvoCommandRejectedError", "ZelvoConnectionError",
                         "ZelvoTimeoutError", "ZelvoValueError"});

    py::class_<Gasreg, Instrument> cls(
        m, "ZelvoGasreg", py::dynamic_attr(),
        "Zelvo MFC \u2014 two-channel mass-flow controller board (type code 14). Channels 1\n"
        "and 2 sit behind the board's one address; flows are in the channel's engineering\n"
        "units (UNITS).");
    shadow_inherited_operations(cls);
    // Per-channel tables such as FULL_SCALE must hold a key for every channel from 1 to
    // NUM_CHANNELS, since the lookups index them by channel.
    cls.attr("NUM_CHANNELS") = 2;
    py::dict full_scale;
    full_scale[py::int_(1)] = 1.0;
    full_scale[py::int_(2)] = 5.0;
    cls.attr("FULL_SCALE") = full_scale;
    cls.attr("UNITS_CODE") = 2;
    cls.attr("UNITS") = "SLPM";
    py::dict gases, gas_names;
    // The list position is the gas number. GASES and GAS_NAMES are built from the same list, so
    // each maps back onto the other.
    const char *kGases[] = {"Air", "Ar", "CO2", "N2", "O2", "N2O", "H2", "He", "CH4"};
    // The 9 in these loops is the length of kGases, so both tables cover numbers 0 to 8.
    for (int i = 0; i < 9; ++i) gases[kGases[i]] = i;
    for (int i = 0; i < 9; ++i) gas_names[py::int_(i)] = kGases[i];
    cls.attr("GASES") = gases;
    cls.attr("GAS_NAMES") = gas_names;
    // The docstrings below quote 2 s, 15 s and 0.2 s, so keep them in step with these values.
    cls.attr("REPLY_TIMEOUT") = 2.0;
    cls.attr("SETTLE_TOLERANCE") = 0.02;
    cls.attr("SETTLE_TIMEOUT") = 15.0;
    cls.attr("SETTLE_POLL") = 0.2;
    annotate_class(cls, {{"NUM_CHANNELS", "int"},
                         {"FULL_SCALE", "dict"},
                         {"UNITS_CODE", "int"},
                         {"UNITS", "str"},
                         {"GASES", "dict"},
                         {"GAS_NAMES", "dict"},
                         {"REPLY_TIMEOUT", "float"},
                         {"SETTLE_TOLERANCE", "float"},
                         {"SETTLE_TIMEOUT", "float"},
                         {"SETTLE_POLL", "float"}});

    def_init(cls, &init_board, py::arg("number") = 0, py::arg("parent") = py::none(), kModelInitDoc);
    cls.def("_check_channel", &check_channel, py::arg("channel"),
            ZELVO_DOC("_check_channel(self, /, channel)",
                      "The channel as an integer, when it lies in 1 to NUM_CHANNELS; otherwise\n"
                      "ZelvoValueError."));

    // Reply waits and command primitives.
    cls.def("_wait_for_reply", &wait_for_reply, py::arg("flags"), py::arg("what") = "query",
            py::arg("timeout") = py::none(),
            ZELVO_DOC("_wait_for_reply(self, /, flags, what='query', timeout=None)",
                      "Wait for one reply line in any of flags (a flag queue or a tuple of them,\n"
                      "tried in order) and return it unstripped.\n\n"
                      "timeout None means REPLY_TIMEOUT. A leadership refusal raises the\n"
                      "connection error; no reply raises the timeout error, or the connection\n"
                      "error when the link died."));
    cls.def("_query", &query, py::arg("gcode"), py::arg("what"),
            ZELVO_DOC("_query(self, /, gcode, what)",
                      "Send a query and return its reply (flag_OTHER first, then flag_OK)\n"
                      "stripped. A refusal other than a leadership one comes back as the reply.\n"
                      "Waits and raises as _wait_for_reply() does."));
    cls.def("_send_setpoint", &send_setpoint, py::arg("channel"), py::arg("value"),
            ZELVO_DOC("_send_setpoint(self, /, channel, value)",
                      "Write one channel's setpoint (G0 C{channel} X{value}) and require OK.\n"
                      "The recorded setpoint is not touched. Waits and raises as _send_write()\n"
                      "does."));
    cls.def("_send_write", &send_write, py::arg("gcode"), py::arg("what"),
            ZELVO_DOC("_send_write(self, /, gcode, what)",
                      "Send a write command and require OK within OK_TIMEOUT (3 s).\n\n"
                      "Raises ZelvoCommandRejectedError for a refusal (BAD), ZelvoValueError for\n"
                      "any other reply without OK; otherwise as _wait_for_reply()."));

    // Identity and status.
    cls.def("device_name", &device_name,
            ZELVO_DOC("device_name(self, /)",
                      "The board's device name (M200); a refusal comes back as the text.\n\n"
                      "Waits up to REPLY_TIMEOUT (2 s) for the reply. Raises ZelvoTimeoutError on\n"
                      "silence, ZelvoConnectionError for a lost link or a leadership refusal,\n"
                      "ZelvoHardwareError for a fault."));
    cls.def("board_info", &board_info,
            ZELVO_DOC("board_info(self, /)",
                      "The board's firmware-version line (M201): of its two lines, the one\n"
                      "holding the firmware code; a refusal comes back as the text.\n\n"
                      "Waits up to REPLY_TIMEOUT (2 s) for that line, dropping the other; raises\n"
                      "as device_name() does."));
    cls.def("firmware_code", &firmware_code,
            ZELVO_DOC("firmware_code(self, /)",
                      "The firmware version code of board_info() as an integer. Waits and raises\n"
                      "as board_info() does, and ZelvoValueError when the line holds no code."));
    cls.def("status", &status,
            ZELVO_DOC("status(self, /)",
                      "The board's status line (M202), such as 'STATUS: 0x0 OK'; a refusal comes\n"
                      "back as the text. Waits and raises as device_name() does; a status that\n"
                      "reports NOTOK raises ZelvoHardwareError."));
    cls.def("status_code", &status_code,
            ZELVO_DOC("status_code(self, /)",
                      "The hexadecimal code of status() as an integer; 0 means healthy. Waits and\n"
                      "raises as status() does, and ZelvoValueError when the line holds no\n"
                      "'STATUS: 0x' code."));
    cls.def("is_ok", &is_ok,
            ZELVO_DOC("is_ok(self, /)",
                      "True when status_code() is 0. Waits and raises as status_code() does."));
    cls.def("serial_number", &serial_number, py::arg("channel") = 1,
            ZELVO_DOC("serial_number(self, /, channel=1)",
                      "The serial number of the controller on the channel (M311).\n\n"
                      "Waits and raises as device_name() does, and ZelvoValueError for a channel\n"
                      "outside 1 to NUM_CHANNELS (before anything is sent) or a reply without\n"
                      "'SERIAL:'."));

    // Readings and full scale.
    cls.def("read_channel", &read_channel, py::arg("channel") = 1, py::arg("wait") = true,
            ZELVO_DOC("read_channel(self, /, channel=1, wait=True)",
                      "One reading of the channel (M300): a dict of channel, flow, setpoint\n"
                      "(UNITS), temperature (degrees Celsius), units, full_scale and error.\n"
                      "Always blocks; wait is accepted and ignored.\n\n"
                      "Waits up to REPLY_TIMEOUT (2 s) for the reply. Raises ZelvoValueError for a\n"
                      "channel outside 1 to NUM_CHANNELS (before anything is sent) and for a reply\n"
                      "without integer flow, temperature and setpoint fields (a refusal included);\n"
                      "ZelvoTimeoutError on silence, ZelvoConnectionError for a lost link or a\n"
                      "leadership refusal, ZelvoHardwareError for a fault."));
    cls.def(
        "read_flow", [](py::object self, py::object ch) { return reading_value(self, ch, "flow"); },
        py::arg("channel") = 1,
        ZELVO_DOC("read_flow(self, /, channel=1)",
                  "The live flow of a new reading, in UNITS. Waits and raises as read_channel()\n"
                  "does."));
    cls.def(
        "read_setpoint",
        [](py::object self, py::object ch) { return reading_value(self, ch, "setpoint"); },
        py::arg("channel") = 1,
        ZELVO_DOC("read_setpoint(self, /, channel=1)",
                  "The setpoint the board holds, from a new reading, in UNITS. Waits and\n"
                  "raises as read_channel() does."));
    cls.def(
        "read_temperature",
        [](py::object self, py::object ch) { return reading_value(self, ch, "temperature"); },
        py::arg("channel") = 1,
        ZELVO_DOC("read_temperature(self, /, channel=1)",
                  "The gas temperature of a new reading, in degrees Celsius. Waits and raises\n"
                  "as read_channel() does."));
    cls.def("full_scale", &channel_full_scale, py::arg("channel") = 1,
            ZELVO_DOC("full_scale(self, /, channel=1)",
                      "The channel's recorded full scale in UNITS. Sends nothing. Raises\n"
                      "ZelvoValueError for a channel outside 1 to NUM_CHANNELS."));
    cls.def("set_full_scale", &set_full_scale, py::arg("channel"), py::arg("value"),
            ZELVO_DOC("set_full_scale(self, /, channel, value)",
                      "Record the channel's full scale in UNITS for this board only. Sends\n"
                      "nothing. Raises ZelvoValueError for a channel outside 1 to NUM_CHANNELS or\n"
                      "a value that is not positive and finite."));
    cls.def("last_setpoint", &last_setpoint, py::arg("channel") = 1,
            ZELVO_DOC("last_setpoint(self, /, channel=1)",
                      "The setpoint this driver last commanded on the channel, in UNITS. Sends\n"
                      "nothing. Raises ZelvoValueError for a channel outside 1 to NUM_CHANNELS."));

    // Gas selection.
    cls.def("_gas_number", &gas_number, py::arg("gas"),
            ZELVO_DOC("_gas_number(self, /, gas)",
                      "The gas number of a short name (case-insensitive, subscript digits\n"
                      "allowed), a digit string or an integral number; ZelvoValueError for\n"
                      "anything outside GAS_NAMES."));
    cls.def("set_gas", &set_gas, py::arg("channel"), py::arg("gas"),
            ZELVO_DOC("set_gas(self, /, channel, gas)",
                      "Select the channel's calibration gas (G10), by name or number 0 to 8\n"
                      "(GASES, GAS_NAMES).\n\n"
                      "Waits for the acknowledgement (OK_TIMEOUT, 3 s). Raises ZelvoValueError for\n"
                      "a channel outside 1 to NUM_CHANNELS or an unknown gas, before anything is\n"
                      "sent, and for a reply without OK; ZelvoCommandRejectedError for a refusal,\n"
                      "ZelvoTimeoutError on silence, ZelvoConnectionError for a lost link or a\n"
                      "leadership refusal, ZelvoHardwareError for a fault."));
    cls.def("read_gas_number", &read_gas_number, py::arg("channel") = 1,
            ZELVO_DOC("read_gas_number(self, /, channel=1)",
                      "The gas number the channel's controller reports (M300 G).\n\n"
                      "Waits and raises as device_name() does, and ZelvoValueError for a channel\n"
                      "outside 1 to NUM_CHANNELS (before anything is sent) or a reply without a\n"
                      "gas number (a refusal included)."));
    cls.def("read_gas", &read_gas, py::arg("channel") = 1,
            ZELVO_DOC("read_gas(self, /, channel=1)",
                      "The short name of the channel's gas, or the number's digits when\n"
                      "GAS_NAMES has no name for it. Waits and raises as read_gas_number() does."));

    // Setpoints, settling and verbs.
    cls.def("set_setpoint", &set_setpoint, py::arg("channel"), py::arg("value"),
            py::arg("wait") = false, py::arg("tolerance") = py::none(),
            py::arg("timeout") = py::none(),
            ZELVO_DOC("set_setpoint(self, /, channel, value, wait=False, tolerance=None, "
                      "timeout=None)",
                      "Write and record the channel's flow setpoint in UNITS, within 0 and the\n"
                      "channel's full scale. With wait, block until the flow lies within\n"
                      "tolerance (a fraction of full scale, SETTLE_TOLERANCE by default) of it,\n"
                      "for at most timeout seconds (SETTLE_TIMEOUT, 15 s, by default), reading\n"
                      "it every SETTLE_POLL (0.2 s). Without wait, returns once the write is\n"
                      "acknowledged (OK_TIMEOUT, 3 s).\n\n"
                      "Raises ZelvoValueError for a channel outside 1 to NUM_CHANNELS or a value\n"
                      "that is NaN or out of range, before anything is sent, and for a reply\n"
                      "without OK; ZelvoCommandRejectedError for a refusal, ZelvoTimeoutError on\n"
                      "silence or when the flow does not settle in time, ZelvoConnectionError for\n"
                      "a lost link or a leadership refusal, ZelvoHardwareError for a fault; while\n"
                      "settling, also the errors of read_channel()."));
    cls.def("_wait_until_settled", &wait_until_settled, py::arg("channel"), py::arg("target"),
            py::arg("tolerance") = py::none(), py::arg("timeout") = py::none(),
            ZELVO_DOC("_wait_until_settled(self, /, channel, target, tolerance=None, "
                      "timeout=None)",
                      "Poll the channel's flow every SETTLE_POLL seconds until it lies within\n"
                      "the band around target; ZelvoTimeoutError when it does not in time, and\n"
                      "the errors of read_channel()."));
    cls.def("zero_all", &zero_all,
            ZELVO_DOC("zero_all(self, /)",
                      "Set and record a zero setpoint on every channel in turn, each write\n"
                      "acknowledged (OK_TIMEOUT, 3 s). Raises as set_setpoint() does; a failure\n"
                      "ends it there, so later channels keep their setpoints."));
    cls.def(
        "stop", [](py::object self) { zero_every_channel(self, false); },
        ZELVO_DOC("stop(self, /)",
                  "Shut off the gas: write 0.0 to every channel, keeping the recorded\n"
                  "setpoints for resume(). Every channel is written even when an earlier one\n"
                  "fails; the first failure is raised afterwards.\n\n"
                  "Waits for each acknowledgement (OK_TIMEOUT, 3 s). Raises\n"
                  "ZelvoCommandRejectedError for a refusal, ZelvoValueError for a reply without\n"
                  "OK, ZelvoTimeoutError on silence, ZelvoConnectionError for a lost link or a\n"
                  "leadership refusal, ZelvoHardwareError for a fault."));
    cls.def("resume", &resume,
            ZELVO_DOC("resume(self, /)",
                      "Write every channel's recorded setpoint again, after stop(). Waits and\n"
                      "raises as stop() does, but a failure ends it there."));
    cls.def(
        "reset", [](py::object self) { zero_every_channel(self, true); },
        ZELVO_DOC("reset(self, /)",
                  "Write 0.0 to every channel and record 0.0 as the setpoint of each channel\n"
                  "whose write was acknowledged. Every channel is written even when an earlier\n"
                  "one fails; the first failure is raised afterwards. Waits and raises as stop()\n"
                  "does."));
    cls.def("estimate_run_time", &estimate_run_time,
            ZELVO_DOC("estimate_run_time(self, /)",
                      "The nominal duration of a setpoint change, 0.1 s, settling not included;\n"
                      "also stored in estimated_run_time. Sends nothing."));

    // ZelvoMFC names the same class object, so either name constructs the same type.
    m.attr("ZelvoMFC") = cls;
    declare_operations(m);
}
