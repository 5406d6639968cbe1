// zelvokit.devicecore: the instrument base class every driver derives from. It frames commands
// in the envelope and queues them for the link, waits on the instrument's flag queues for
// acknowledgements, completions, positions and data, turns faults and refusals into the
// package's errors, stops the instrument when a wait is interrupted, and offers the common
// queries and verbs.
//
// The wire grammar lives in the core (envelope, reply, leadership, queries, timeouts); this
// file holds the Python-facing behaviour. Every operation reaches the others through attribute
// lookup on the instance, so a driver's override, a Python subclass or an instance attribute
// takes effect wherever the base calls it.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zelvo/envelope.hpp"
#include "zelvo/leadership.hpp"
#include "zelvo/py/common.hpp"
#include "zelvo/py/declared.hpp"
#include "zelvo/py/instrument.hpp"
#include "zelvo/queries.hpp"
#include "zelvo/reply.hpp"
#include "zelvo/timeouts.hpp"
#include "zelvo/words.hpp"

namespace py = pybind11;
namespace core = zelvo::core;
using namespace zelvo::py;

namespace {

// ---------------------------------------------------------------------------------------------
// Compiled patterns. The core's grammar is exact for ASCII text; for text holding anything
// else, the interpreter's own pattern decides (its \b, \s, \d and case-folding are wider).
// Created once at import and kept for the life of the process.

struct Patterns {
    // Each field owns one reference from compile_pattern and stays nullptr until the module
    // initialiser compiles it. The initialiser fills all six before register_module_constants and
    // register_instrument read them, so no bound method can see an empty field.
    PyObject *ok = nullptr;          // module _OK_RE
    PyObject *bad = nullptr;         // module _BAD_RE
    PyObject *homed = nullptr;       // module _HOMED_RE
    PyObject *version = nullptr;     // Instrument._VERSION_RE as the class defines it
    PyObject *bad_code = nullptr;    // the refusal code after BAD
    PyObject *integer = nullptr;     // the type code of an M116 reply
};
// One instance for this extension module. is_leader compares the class's _VERSION_RE against
// `version` by identity to decide whether the core may answer for the class's own pattern.
Patterns patterns;

// Hands back a handle whose reference is released from its py::object, so nothing drops the
// compiled pattern. ignore_case passes re.IGNORECASE as the flags argument; only the homed pattern
// uses it.
py::handle compile_pattern(const Initialising &initialising, const char *pattern,
                           bool ignore_case = false) {
    py::module_ re = import_module(initialising, "re");
    py::object compiled = ignore_case ? call_out(re.attr("compile"), pattern, re.attr("IGNORECASE"))
                                      : call_out(re.attr("compile"), pattern);
    return compiled.release();  // deliberately never freed: outlives every caller
}

// ---------------------------------------------------------------------------------------------
// Text helpers.

// A queued line's text: an exact str unchanged, anything else through str().
py::str text_form(py::handle line) {
    // An exact str is borrowed as it is, so a plain reply line costs no call into Python and runs
    // no user __str__.
    if (PyUnicode_CheckExact(line.ptr())) return py::reinterpret_borrow<py::str>(line);
    return py::str(line);
}

// text.strip() with the interpreter's notion of white space.
py::str stripped(const py::str &text) {
    // ASCII text is stripped by the core with no Python call. Other text goes to str.strip, whose
    // white space also covers non-ASCII spaces. For example, "  OK\r\n" becomes "OK" either way.
    if (auto view = ascii_view(text)) return py::str(std::string(core::py_strip(*view)));
    return call_out(text.attr("strip"));
}

// A pattern's search() answered by the core for ASCII text and by the pattern otherwise.
bool search(PyObject *pattern, const py::str &text, bool (*ascii_rule)(std::string_view) noexcept) {
    // ascii_view answers only for ASCII text. For such text the core rule decides; any other text
    // is matched by the compiled pattern, and a non-None match object counts as found.
    if (auto view = ascii_view(text)) return ascii_rule(*view);
    return !call_out(py::handle(pattern).attr("search"), text).is_none();
}

// The pattern is \bBAD\b, a whole word: "BAD 0x210" is a refusal, "BADGE" is not. The same
// word-boundary rule holds for OK on the next line.
bool is_refusal_text(const py::str &text) { return search(patterns.bad, text, core::is_refusal); }
bool is_ack_text(const py::str &text) { return search(patterns.ok, text, core::is_acknowledgement); }

// A substring rule of the core on any text: UTF-8 keeps ASCII words intact.
bool text_has(const py::str &text, bool (*rule)(std::string_view) noexcept) {
    // ASCII text goes to the core rule as a view with no copy.
    if (auto view = ascii_view(text)) return rule(*view);
    // In UTF-8 every non-ASCII character becomes bytes of 0x80 or above. Those bytes never form an
    // ASCII word or break one, so a substring rule such as the completion word still finds only
    // what it would find in ASCII.
    return rule(utf8_bytes(text));
}

// ---------------------------------------------------------------------------------------------
// Attribute and error helpers.

// The instance's link, looked up afresh: the group may be attached or re-attached at any time.
py::object link_of(py::handle self) { return self.attr("my_group").attr("linkhub"); }

// Reads __name__ from the object's type, not from the instance, so an instance attribute called
// __name__ cannot change the name in messages. For a compiled class, python_class has reset this
// to the short name.
py::object class_name(py::handle self) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())))
        .attr("__name__");
}

// Builds the package exception named by `kind`, with the message as its only argument, and raises
// it.
[[noreturn]] void raise_message(const char *kind, const py::str &message) {
    raise_exc(call_out(exc_class(kind), message));
}

// code and reply go in as keywords, so the exception carries them as attributes.
// require_ok_or_home_required and abort read `.code` back from it.
[[noreturn]] void raise_rejected(const py::str &message, py::handle code, py::handle reply) {
    raise_exc(call_out(exc_class("ZelvoCommandRejectedError"), message, py::arg("code") = code,
                       py::arg("reply") = reply));
}

// " with error 0x210" for a non-empty code, nothing for a bare refusal.
py::str code_suffix(py::handle code) {
    // Only a non-empty str gives a suffix. None, "" and any non-str give "", so a bare "BAD"
    // refusal ends its message at the description.
    if (PyUnicode_Check(code.ptr()) && PyUnicode_GET_LENGTH(code.ptr()) > 0)
        return format_text(" with error {}", code);
    return py::str("");
}

// `what` arguments are exactly str: a subclass or None is refused before anything happens.
py::str what_arg(py::handle what) {
    // Checked before any queue is touched: in raise_if_notok this keeps a bad argument from
    // consuming a pending fault.
    if (!PyUnicode_CheckExact(what.ptr())) bad_arg_type("what", "str", what);
    return py::reinterpret_borrow<py::str>(what);
}

// ---------------------------------------------------------------------------------------------
// Module function: leadership refusals.

py::object leadership_fault(py::handle reply, py::handle code) {
    // Exact types only, so str subclasses are refused as well as non-strings.
    if (!PyUnicode_CheckExact(reply.ptr())) bad_arg_type("reply", "str", reply);
    if (!code.is_none() && !PyUnicode_CheckExact(code.ptr())) bad_arg_type("code", "str or None", code);
    // None reaches the core as an empty code, so the core falls back to matching the older phrases
    // in the reply text.
    std::string code_text = code.is_none() ? std::string() : utf8_bytes(code);
    std::optional<std::string> advice = core::leadership_fault(utf8_bytes(reply), code_text);
    // A refusal that is not about leadership gives None, and callers go on to their ordinary
    // handling.
    if (!advice) return py::none();
    return py::str(*advice);
}

// ---------------------------------------------------------------------------------------------
// The command road: fault check, drain, clearing, envelope.

constexpr const char *kClearedFlags[] = {"flag_OK", "flag_DONE", "flag_POSITION", "flag_OTHER"};

// kClearedFlags leaves out flag_NOTOK. A pending fault survives every send and is raised by the
// next check.
void clear_flags(py::object self) {
    for (const char *flag : kClearedFlags) queue_clear(self.attr(flag));
}

// timeout is converted before the link is looked up, so a non-numeric argument raises even when
// there is nothing to drain.
void await_read_queue_drain(py::object self, py::object timeout) {
    double seconds = to_float(timeout, "timeout");
    // A link without the attribute is taken as having nothing to route, and the call returns at
    // once.
    py::object incoming = getattr_or(link_of(self), "zelvo_read_queue", py::none());
    if (incoming.is_none()) return;
    // The deadline is set only once a queue exists. With the default 0.1 s, a busy queue costs
    // about a hundred 1 ms sleeps at most.
    double deadline = monotonic_now() + seconds;
    // Emptiness first: an empty incoming queue returns without sleeping.
    while (!queue_is_empty(incoming) && monotonic_now() < deadline)
        sleep_released(0.001);  // the distributor needs the GIL to route
}

// "<I{} {}>".format(address, gcode), the address and G-code in their "{}" text form.
py::str envelope(py::handle address, py::handle gcode) {
    // The address text is built from the value of instrument_number + 1, so it follows whatever
    // number the driver set.
    std::string address_text;
    int overflow = 0;
    // PyLong_AsLongLongAndOverflow reports an out-of-range int through `overflow` rather than
    // raising. Anything not exactly int reads 0 here, and that value is never used.
    long long number = PyLong_CheckExact(address.ptr())
                           ? PyLong_AsLongLongAndOverflow(address.ptr(), &overflow)
                           : 0;
    // The fast path covers only an exact int that fits. bool is a subclass of int and goes through
    // format(), so True gives "True". An int of 2**70 overflows and is formatted in full by
    // format().
    if (PyLong_CheckExact(address.ptr()) && !overflow) {
        address_text = std::to_string(number);
    } else {
        // PyObject_Format with no spec is format(address, ""), the same text "{}".format() would
        // produce.
        py::object formatted = py::reinterpret_steal<py::object>(PyObject_Format(address.ptr(), nullptr));
        if (!formatted) throw py::error_already_set();
        address_text = utf8_bytes(formatted);
    }
    // The G-code gets the same treatment: an exact str is used as it is, and anything else is
    // formatted.
    py::object text = PyUnicode_CheckExact(gcode.ptr())
                          ? py::reinterpret_borrow<py::object>(gcode)
                          : py::reinterpret_steal<py::object>(PyObject_Format(gcode.ptr(), nullptr));
    if (!text) throw py::error_already_set();
    Py_ssize_t n = 0;
    // The UTF-8 view lets the core frame the text without another Python call.
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!utf8) {  // a lone surrogate: let the interpreter build the text it would build
        PyErr_Clear();
        return format_text("<I{} {}>", address, text);
    }
    // Worked example: instrument_number 0 and "G0 X10" frame to "<I1 G0 X10>".
    return py::str(core::frame_envelope(address_text, std::string_view(utf8, static_cast<size_t>(n))));
}

// Each step is looked up on the instance, so an override of any one of them takes effect here. The
// order matters. The fault check comes first so nothing is sent after a fault. The drain comes
// before the clear, so stale replies already on their way are routed and then emptied. The clear
// comes before queueing, so the next wait reads only answers to these commands.
void send_command(py::object self, py::args gcodes) {
    call_out(self.attr("_raise_if_notok"), "a previous operation");
    call_out(self.attr("_await_read_queue_drain"));
    call_out(self.attr("_clear_flags"));
    for (py::handle gcode : gcodes) {
        // Read for each G-code, so an instrument_number changed between calls is honoured.
        // PyNumber_Add accepts any number type that supports + 1.
        py::object number = self.attr("instrument_number");
        py::object address = py::reinterpret_steal<py::object>(PyNumber_Add(number.ptr(), py::int_(1).ptr()));
        if (!address) throw py::error_already_set();
        // The envelope is built before the finalization test, so a G-code that cannot be formatted
        // still raises.
        py::str framed = envelope(address, gcode);
        // Once the interpreter finalizes nothing sends any more, and the link's queues are left
        // alone (instrument.hpp): the command goes nowhere, as on any dead link.
        if (thread_end::finalizing()) continue;
        // A false return means the queue's lock stayed taken for the bound. Envelopes put before
        // this one stay queued, and later ones in gcodes are not attempted.
        if (!queue_put(link_of(self).attr("zelvo_write_queue"), framed))
            raise_message("ZelvoConnectionError",
                          format_text("{}: the serial link's command queue stayed locked for {}s; "
                                      "{!r} was not sent.",
                                      self.attr("name"), float_text(kQueueLockBound), framed));
    }
}

// ---------------------------------------------------------------------------------------------
// Hardware faults. A fault is sticky: only a report takes it out of flag_NOTOK.

void raise_if_notok(py::object self, py::object what) {
    // Only validates. The description raised below is the original `what` object.
    what_arg(what);
    // A non-blocking take: the fault is consumed by this call, and the raise below is its only
    // report.
    std::optional<py::object> entry = queue_take_nowait(self.attr("flag_NOTOK"));
    if (!entry) return;
    // The queued entry may be any object. text_form and stripped turn it into clean text for the
    // message's repr.
    py::str text = stripped(text_form(*entry));
    raise_message(
        "ZelvoHardwareError",
        format_text("{}: hardware fault during {} \u2014 stepper/TMC5160 reported NOTOK ({!r}).",
                    self.attr("name"), what, text));
}

// Tests emptiness without taking, so reading the property leaves the fault for check_fault or the
// next operation.
bool has_fault(py::object self) {
    return !queue_is_empty(self.attr("flag_NOTOK"));
}

// Goes through the instance attribute, so an overridden _raise_if_notok is honoured here as it is
// in send_command.
void check_fault(py::object self) {
    call_out(self.attr("_raise_if_notok"), "a previous operation");
}

// ---------------------------------------------------------------------------------------------
// The poll loop every guarded wait runs: stop event, pending fault, the wait's own check,
// deadline, then one read of its flag queue of at most POLL_INTERVAL. `on_line` answers the
// loop's result for a line, or nullopt to drop it and go on; `ended` is what the loop answers
// when the link stopped or the deadline passed.

template <class PerPass, class OnLine>
py::object run_guarded_poll(py::object self, const char *flag, py::str what, double deadline,
                            py::object ended, PerPass per_pass, OnLine on_line) {
    // The loop is wrapped as a Python callable so that _wait_with_interrupt_guard, looked up on
    // the instance and possibly overridden, can run it. The lambda captures self, the flag name,
    // the hooks and the deadline by value.
    py::cpp_function loop(
        [=]() -> py::object {
            for (;;) {
                // Checked on every pass, so a stopped or dead link ends the wait within one read
                // timeout instead of at the deadline.
                if (link_stopped(link_of(self))) return ended;
                // A fault that arrives mid-wait is raised at once, named with this wait's
                // description.
                call_out(self.attr("_raise_if_notok"), what);
                // The hook runs before the deadline test. wait_for_done uses it to raise a late
                // refusal even on the final pass.
                per_pass();
                double now = monotonic_now();
                // The fault and the hook are checked before this test, so a fault pending at the
                // deadline still raises rather than timing out.
                if (core::deadline_reached(deadline, now)) return ended;
                // POLL_INTERVAL is re-read on every pass, so a change on the instance or its class
                // applies to a wait already running.
                double read = core::poll_read_timeout(deadline - now, float_attr(self, "POLL_INTERVAL"));
                std::optional<py::object> line = queue_take(self.attr(flag), read);
                // A read that timed out empty goes back round to the link, fault and deadline
                // checks.
                if (!line) continue;
                // on_line answers nullopt for lines the wait does not want. Those lines are
                // consumed and dropped.
                if (std::optional<py::object> result = on_line(*line)) return *result;
            }
        },
        py::name("_loop"));
    // Whatever the loop returns, whether its answer or `ended`, passes back through the guard
    // unchanged.
    return call_out(self.attr("_wait_with_interrupt_guard"), loop);
}

// ---------------------------------------------------------------------------------------------
// The interrupt guard: a keyboard interrupt during a wait stops the instrument first.

// stop() for the guard, run while the interrupt is being handled: an ordinary error is
// dropped; anything else (a second interrupt, a request to exit) replaces the interrupt, which
// is its context. Returns whether the stop failed with the hardware error, that is whether a
// pending fault was consumed instead of a stop command being sent.
bool guard_stop(py::handle self, const py::error_already_set &interrupt) {
    // While the scope lives, the keyboard interrupt is the exception being handled, so anything
    // stop() raises takes it as its context.
    HandlingScope handling(interrupt);
    try {
        // stop() is looked up on the instance, so each driver's own stop runs.
        call_out(self.attr("stop"));
        return false;
    } catch (py::error_already_set &failure) {
        // A second interrupt or a request to exit is rethrown and replaces the first interrupt.
        if (!is_ordinary(failure)) throw;
        // Only the hardware error reports true: stop() consumed the pending fault instead of
        // sending its command. Every other ordinary error is dropped.
        return failure.matches(exc_class("ZelvoHardwareError"));
    }
}

// Errors other than a keyboard interrupt pass through untouched, without a stop.
py::object wait_with_interrupt_guard(py::object self, py::object loop_fn) {
    try {
        // loop_fn is called with no arguments. The guard returns its result as it is.
        return loop_fn();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        // A pending fault makes stop() report it instead of stopping; one more stop() then
        // reaches the instrument, so an interrupted motion is not left running.
        if (guard_stop(self, e)) guard_stop(self, e);
        // A bare rethrow, so the caller sees the same KeyboardInterrupt object.
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Acknowledgement wait and refusals.

py::object wait_for_ok(py::object self, py::object extra_timeout, py::object what) {
    // what is validated before the timeout is converted, so a bad `what` raises first.
    py::str description = what_arg(what);
    double extra = to_float(extra_timeout, "extra_timeout");
    // For example, OK_TIMEOUT 3.0 with extra_timeout 0.5 waits up to 3.5 s from this moment.
    double deadline = monotonic_now() + float_attr(self, "OK_TIMEOUT") + extra;
    // Reset before waiting, so a refusal kept from an earlier wait is not reported for this one.
    // require_ok reads None here as silence.
    self.attr("_last_bad_reply") = py::none();
    // Silence, the deadline and a stopped link all answer False. require_ok tells these cases
    // apart afterwards.
    return run_guarded_poll(
        self, "flag_OK", description, deadline, py::bool_(false), [] {},
        [self](py::handle line) -> std::optional<py::object> {
            // Lines that are neither OK nor BAD fall through to nullopt and are dropped.
            py::str text = text_form(line);
            // A line holding both words is a refusal.
            if (is_refusal_text(text)) {
                // The stripped text is what require_ok passes to _bad_code and attaches to the
                // exception as `reply`.
                self.attr("_last_bad_reply") = stripped(text);
                return py::bool_(false);
            }
            if (is_ack_text(text)) return py::bool_(true);
            return std::nullopt;
        });
}

// The arguments are validated and converted here as well, so the override-able _wait_for_ok
// receives a clean str and float.
void require_ok(py::object self, py::object what, py::object extra_timeout) {
    py::str description = what_arg(what);
    double extra = to_float(extra_timeout, "extra_timeout");
    py::object answer = call_out(self.attr("_wait_for_ok"), py::arg("extra_timeout") = extra,
                                 py::arg("what") = description);
    // truthy() lets an overridden _wait_for_ok answer with any object that has a truth value.
    if (truthy(answer)) return;
    // A lost link wins over a refusal that arrived just before it.
    if (link_died(link_of(self)))
        raise_link_lost(format_text("{}: serial connection was lost while waiting for OK ({}).",
                                    self.attr("name"), description));
    // The checks run in order: a dead link, then silence, then a leadership refusal, and only then
    // an ordinary rejection.
    py::object bad = self.attr("_last_bad_reply");
    // For example, with OK_TIMEOUT 3.0 and extra 0.5 the message reads "no reply to command within
    // 3.5s.".
    if (bad.is_none())
        raise_message("ZelvoTimeoutError",
                      format_text("{}: no reply to {} within {}s.", self.attr("name"), description,
                                  float_text(float_attr(self, "OK_TIMEOUT") + extra)));
    // Through the instance so a subclass's _bad_code applies. The result may be None for a refusal
    // without a code.
    py::object code = call_out(self.attr("_bad_code"), bad);
    // A refusal from a follower of the chain is raised as a connection error carrying the core's
    // advice instead of the code.
    py::object fault = leadership_fault(bad, code);
    if (!fault.is_none())
        raise_message("ZelvoConnectionError", format_text("{}: {}", self.attr("name"), fault));
    // For example, code "0x210" gives "<name>: firmware rejected command with error 0x210."; a
    // bare BAD gives "...rejected command.".
    raise_rejected(format_text("{}: firmware rejected {}{}.", self.attr("name"), description,
                               code_suffix(code)),
                   code, bad);
}

// Same validation as require_ok, done before any wait starts.
void require_ok_or_home_required(py::object self, py::object what, py::object extra_timeout) {
    py::str description = what_arg(what);
    double extra = to_float(extra_timeout, "extra_timeout");
    try {
        call_out(self.attr("_require_ok"), py::arg("what") = description,
                 py::arg("extra_timeout") = extra);
    } catch (py::error_already_set &e) {
        // Only rejections are considered; timeouts, connection and hardware errors pass through
        // unchanged.
        if (!e.matches(exc_class("ZelvoCommandRejectedError"))) throw;
        HandlingScope handling(e);
        // A class whose _HOME_REQUIRED_CODE is None has no interlock, and its rejections stay
        // rejections.
        py::object hook = self.attr("_HOME_REQUIRED_CODE");
        py::object code = e.value().attr("code");
        // not_equal is Python's !=, so a code of None (a bare BAD) differs from any set hook and
        // is rethrown.
        if (hook.is_none() || code.not_equal(hook)) throw;
        py::object noun = self.attr("_HOME_REQUIRED_NOUN");
        // An empty or None noun falls back to the instrument's name in "home {} before moving".
        if (!truthy(noun)) noun = self.attr("name");
        // value_with_tb(e) becomes the cause, so the original rejection, with its code and reply,
        // stays reachable from the new error.
        raise_exc(
            call_out(exc_class("ZelvoPositionUnknownError"),
                     format_text(
                         "{}: position is not established \u2014 home {} before moving (firmware "
                         "refused the move with {}).",
                         self.attr("name"), noun, code)),
            value_with_tb(e));
    }
}

// Exact str only. A static method, so self.attr("_bad_code") calls it with the reply alone.
py::object bad_code(py::object reply) {
    if (!PyUnicode_CheckExact(reply.ptr())) bad_arg_type("reply", "str", reply);
    // ASCII replies are answered by the core, with no regular expression run.
    if (auto view = ascii_view(reply)) {
        std::optional<std::string> code = core::refusal_code(*view);
        if (!code) return py::none();
        return py::str(*code);
    }
    py::object match = call_out(py::handle(patterns.bad_code).attr("search"), reply);
    if (match.is_none()) return py::none();
    // Group 1 is "0x" and its hex digits. Lowering it gives "BAD 0X1A" the code "0x1a", the form
    // the hooks compare against.
    return call_out(call_out(match.attr("group"), 1).attr("lower"));
}

// ---------------------------------------------------------------------------------------------
// Completion, position and data waits. They give up at the deadline or when the link stops,
// and then tell a lost link (thread_died) from silence.

double wait_timeout(py::object self, py::object timeout) {
    // None means the class or instance DONE_TIMEOUT, read at call time.
    if (timeout.is_none()) return float_attr(self, "DONE_TIMEOUT");
    return to_float(timeout, "timeout");
}

// Called after a wait ended without an answer. Whether the link died decides which of the two
// prepared messages is raised.
[[noreturn]] void give_up(py::handle self, const py::str &lost, const py::str &silent) {
    // raise_link_lost adds a finalization cause when the interpreter is shutting down.
    if (link_died(link_of(self))) raise_link_lost(lost);
    raise_message("ZelvoTimeoutError", silent);
}

void raise_if_late_bad(py::object self) {
    // Runs on every pass of the DONE wait. One line is taken per pass without waiting, so a
    // refusal that arrives while the motion runs is seen within about one poll interval.
    std::optional<py::object> line = queue_take_nowait(self.attr("flag_OK"));
    if (!line) return;
    py::str text = text_form(*line);
    // A non-refusal line has already been taken off flag_OK here, so it is consumed.
    if (!is_refusal_text(text)) return;  // a late OK is dropped
    py::object code = call_out(self.attr("_bad_code"), text);
    // The reply attached is the stripped text, the same form require_ok attaches.
    raise_rejected(format_text("{}: firmware refused the operation while it was running{}.",
                               self.attr("name"), code_suffix(code)),
                   code, stripped(text));
}

void wait_for_done(py::object self, py::object timeout) {
    // seconds is kept for the timeout message, which then names the wait actually used.
    double seconds = wait_timeout(self, timeout);
    double deadline = monotonic_now() + seconds;
    // ended is False. A DONE line answers True, and any other line in flag_DONE is dropped.
    py::object done = run_guarded_poll(
        self, "flag_DONE", py::str("motion"), deadline, py::bool_(false),
        [self] { call_out(self.attr("_raise_if_late_bad")); },
        [](py::handle line) -> std::optional<py::object> {
            if (text_has(text_form(line), core::is_completion)) return py::bool_(true);
            return std::nullopt;
        });
    // truthy() also accepts whatever an overridden interrupt guard returns.
    if (truthy(done)) return;
    py::object name = self.attr("name");
    give_up(
        self,
        format_text("{}: serial connection was lost while waiting for DONE (operation may still be "
                    "running).",
                    name),
        format_text("{}: no DONE within {}s (operation may still be running, or the serial "
                    "connection was lost).",
                    name, float_text(seconds)));
}

py::object wait_for_position(py::object self, py::object timeout) {
    double seconds = wait_timeout(self, timeout);
    double deadline = monotonic_now() + seconds;
    // ended is None, because the answer is the line itself.
    py::object position = run_guarded_poll(
        self, "flag_POSITION", py::str("position query"), deadline, py::none(), [] {},
        [](py::handle line) -> std::optional<py::object> {
            py::str text = text_form(line);
            // The line is returned as text_form gave it, unstripped.
            if (text_has(text, core::is_position_report)) return text;
            return std::nullopt;
        });
    // A position line that was empty text would still be returned, since only None counts as no
    // answer.
    if (!position.is_none()) return position;
    py::object name = self.attr("name");
    give_up(
        self,
        format_text("{}: serial connection was lost while waiting for a position reply.", name),
        format_text("{}: no position reply within {}s (the serial connection may have been lost).",
                    name, float_text(seconds)));
}

// The gcode must be an exact str, which rules out a sequence of G-codes. send_command gets exactly
// one.
py::object query_other(py::object self, py::object gcode, py::object what, py::object timeout) {
    if (!PyUnicode_CheckExact(gcode.ptr())) bad_arg_type("gcode", "str", gcode);
    py::str description = what_arg(what);
    double seconds = to_float(timeout, "timeout");
    // send_command empties flag_OTHER first, so the first line read afterwards answers this query.
    call_out(self.attr("send_command"), gcode);
    // The deadline starts after the send, so its drain does not eat into the reply's time.
    double deadline = monotonic_now() + seconds;
    py::object reply = run_guarded_poll(
        self, "flag_OTHER", description, deadline, py::none(), [] {},
        [](py::handle line) -> std::optional<py::object> { return text_form(line); });
    // None is the loop's `ended` value, so a stopped link or the deadline leads to give_up.
    if (!reply.is_none()) return reply;
    py::object name = self.attr("name");
    give_up(
        self,
        format_text("{}: serial connection was lost while waiting for the {}.", name, description),
        format_text("{}: no reply to the {} within {}s.", name, description, float_text(seconds)));
}

// ---------------------------------------------------------------------------------------------
// Completion timeout sized from an estimate; never below DONE_TIMEOUT.

py::object done_timeout_for(py::object self, py::object estimate) {
    // The attribute object itself is returned on the fallback paths, not a float converted from
    // it.
    py::object flat = self.attr("DONE_TIMEOUT");
    // PyNumber_Float accepts str and bytes text, so "90" is taken as 90.0.
    PyObject *converted = PyNumber_Float(estimate.ptr());  // float(estimate), text included
    if (!converted) {
        // A None, an object that is not a number, or text that is not a number gives the flat
        // timeout. Other errors, such as MemoryError, propagate.
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return flat;  // no usable estimate
        }
        throw py::error_already_set();
    }
    double value = PyFloat_AS_DOUBLE(converted);
    Py_DECREF(converted);
    // Worked example with the defaults: estimate 100 gives 100 * 1.25 + 30 = 155 s, above
    // DONE_TIMEOUT 120. Estimate 50 gives 92.5, so the docstring's max keeps 120.
    core::SizedTimeout sized =
        core::size_done_timeout(value, to_float(flat, "DONE_TIMEOUT"),
                                float_attr(self, "DONE_TIMEOUT_MARGIN"),
                                float_attr(self, "DONE_TIMEOUT_HEADROOM"));
    // The core marks the estimates it declines. A declined estimate returns the attribute as it
    // is.
    if (!sized.sized) return flat;
    return py::float_(sized.value);
}

// ---------------------------------------------------------------------------------------------
// Queries: identity (M116), homed state (M304), leadership and firmware version (M115).

// The axes a command names: all_axes when the instance has a non-empty one, else the primary
// axis, else X.
py::list axis_list(py::handle self) {
    // A falsy all_axes, whether missing, None or empty, falls back to a single axis.
    py::object axes = getattr_or(self, "all_axes", py::none());
    if (truthy(axes)) {
        // Copied into a new list so callers can join and iterate it whatever sequence all_axes is.
        // A str "XY" becomes ["X", "Y"].
        PyObject *copy = PySequence_List(axes.ptr());
        if (!copy) throw py::error_already_set();
        return py::reinterpret_steal<py::list>(copy);
    }
    py::list single;
    // primary_axis when the instance has one, otherwise "X", as a one-item list.
    single.append(getattr_or(self, "primary_axis", py::str("X")));
    return single;
}

py::str axes_command(const char *verb, const py::list &axes) {
    // For example, ["X", "Y"] with "M304" gives "M304 X Y". join needs every axis to be a str.
    return format_text("{} {}", verb, call_out(py::str(" ").attr("join"), axes));
}

py::object identify(py::object self, py::object timeout) {
    double seconds = to_float(timeout, "timeout");
    // Goes through _query_other on the instance, with its fault, link and interrupt handling.
    py::object raw = call_out(self.attr("_query_other"), "M116", "identity query (M116)", seconds);
    // ascii_view gives a view only for ASCII text. Non-ASCII replies go to the compiled pattern,
    // whose \d also matches non-ASCII digits that int() accepts.
    if (auto view = ascii_view(raw)) {
        if (std::optional<std::string_view> digits = core::first_integer(*view)) {
            std::string text(*digits);
            // The core's digits are parsed in base 10. PyLong_FromString allows any size, so a
            // long digit run does not overflow.
            PyObject *number = PyLong_FromString(text.c_str(), nullptr, 10);
            if (!number) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(number);
        }
    } else {
        py::object match = call_out(py::handle(patterns.integer).attr("search"), raw);
        // group() with no argument is the whole match, so a leading "-" from the pattern is kept.
        if (!match.is_none()) return py::int_(call_out(match.attr("group")));
    }
    // The message quotes the reply as text_form, stripped, shows it.
    raise_message("ZelvoValueError", format_text("{}: unexpected M116 reply: {!r}",
                                                 self.attr("name"), stripped(text_form(raw))));
}

// The homed flag of every axis letter the reply reports, upper case, a later field winning.
py::dict homed_states(const py::object &raw) {
    // Keys are single upper-case letters. A later field for the same axis overwrites an earlier
    // one.
    py::dict states;
    if (auto view = ascii_view(raw)) {
        // Example: "X HOMED:1 Y HOMED:0" gives {'X': True, 'Y': False}.
        for (const core::HomedFlag &flag : core::homed_flags(*view))
            states[py::str(std::string(1, flag.axis))] = py::bool_(flag.homed);
        return states;
    }
    // The pattern is case-insensitive, so "x homed:1" matches too. group(1) is upper-cased to keep
    // keys in one case, and only the text "1" counts as homed.
    for (py::handle match : call_out(py::handle(patterns.homed).attr("finditer"), raw))
        states[call_out(call_out(match.attr("group"), 1).attr("upper"))] =
            py::bool_(py::str("1").equal(call_out(match.attr("group"), 2)));
    return states;
}

py::dict homed_axes(py::object self, py::object timeout) {
    double seconds = to_float(timeout, "timeout");
    // Refused before anything is sent: without a home-required code the class has no interlock to
    // query.
    if (self.attr("_HOME_REQUIRED_CODE").is_none())
        raise_message("ZelvoNotSupportedError",
                      format_text("{} has no position-truth interlock (no datum to home).",
                                  class_name(self)));
    py::list axes = axis_list(self);
    py::object raw = call_out(self.attr("_query_other"), axes_command("M304", axes),
                              "homed-state query (M304)", seconds);
    py::dict states = homed_states(raw);
    // A reply with no recognisable field raises rather than reporting every axis as not homed.
    if (states.empty())
        raise_message("ZelvoValueError", format_text("{}: unexpected M304 reply: {!r}",
                                                     self.attr("name"), stripped(text_form(raw))));
    py::dict result;
    for (py::handle axis : axes) {
        // The lookup is upper-case, but the result keeps each axis as axis_list gave it, so ['x']
        // answers {'x': ...}.
        py::object key = call_out(axis.attr("upper"));
        // An axis the reply does not mention reads False.
        result[axis] = states.contains(key) ? py::object(states[key]) : py::bool_(false);
    }
    return result;
}

bool is_homed(py::object self, py::object timeout) {
    double seconds = to_float(timeout, "timeout");
    // Through the instance attribute, so an overridden homed_axes decides. The loop stops at the
    // first falsy value.
    py::object axes = call_out(self.attr("homed_axes"), py::arg("timeout") = seconds);
    for (py::handle homed : call_out(axes.attr("values")))
        if (!truthy(homed)) return false;
    return true;
}

bool is_leader(py::object self, py::object timeout) {
    double seconds = to_float(timeout, "timeout");
    py::object reply;
    try {
        // Each of these package errors answers False: silence and a lost link mean the port does
        // not reach a leader.
        reply = call_out(self.attr("_query_other"), "M115", "leader probe (M115)", seconds);
    } catch (py::error_already_set &e) {
        if (e.matches(exc_class("ZelvoTimeoutError")) || e.matches(exc_class("ZelvoConnectionError")) ||
            e.matches(exc_class("ZelvoError")))
            return false;
        throw;
    }
    // A leadership refusal in the data line also answers False, before the version test.
    if (!leadership_fault(reply, py::none()).is_none()) return false;
    py::object pattern = self.attr("_VERSION_RE");
    // The core answers for the class's own pattern on ASCII text; an override or other text
    // goes to the pattern itself.
    if (pattern.ptr() == patterns.version)
        if (auto view = ascii_view(reply)) return core::has_version(*view);
    return !call_out(pattern.attr("search"), reply).is_none();
}

py::object get_firmware_version(py::object self, py::object timeout) {
    double seconds = to_float(timeout, "timeout");
    py::object reply = py::none();
    try {
        // Uses raw queue reads in place of the guarded poll, so no fault is raised and no stop is
        // sent on an interrupt.
        py::object other = self.attr("flag_OTHER");
        queue_clear(other);
        call_out(self.attr("send_command"), "M115");
        double deadline = monotonic_now() + seconds;
        // Best effort: no fault check, no thread_died test, no interrupt guard, and a full poll
        // interval on every pass.
        while (monotonic_now() < deadline) {
            if (link_stopped(link_of(self))) break;
            // usable_poll_interval adjusts POLL_INTERVAL for a read, and unlike the guarded poll
            // the read is not shortened near the deadline, so the wait may overrun timeout by up
            // to one read.
            double read = core::usable_poll_interval(float_attr(self, "POLL_INTERVAL"));
            if (std::optional<py::object> line = queue_take(other, read)) {
                reply = text_form(*line);
                break;
            }
        }
    } catch (py::error_already_set &e) {
        // Ordinary errors from sending or reading are swallowed, and the cached version is
        // returned. An interrupt or a request to exit still propagates.
        if (!is_ordinary(e)) throw;
        reply = py::none();
    }
    // An empty reply keeps the cached version, as silence does.
    if (!reply.is_none() && PyUnicode_GET_LENGTH(reply.ptr()) > 0)
        self.attr("firmware_version") = stripped(reply);
    // Read back from the instance, so the caller gets None until a first non-empty answer has been
    // cached.
    return self.attr("firmware_version");
}

// ---------------------------------------------------------------------------------------------
// Verbs the drivers supply.

[[noreturn]] void not_implemented(py::handle self, const char *verb) {
    // The message names the object's type, so a driver that lacks the verb is named in it.
    raise_message("ZelvoNotSupportedError",
                  format_text("{} does not implement {}()", class_name(self), verb));
}

// Looked up on the instance, so each driver's own stop() provides the pause.
void pause_move(py::object self) { call_out(self.attr("stop")); }

void abort_move(py::object self) {
    // Instruments without the stop-and-retire command go straight to stop() then reset().
    if (!truthy(self.attr("_HAS_STOP_AND_RETIRE"))) {
        call_out(self.attr("stop"));
        call_out(self.attr("reset"));
        return;
    }
    // One G6 names every axis of the instrument, for example "G6 X Y".
    call_out(self.attr("send_command"), axes_command("G6", axis_list(self)));
    try {
        // An OK means the move is retired with the datum kept, so reset() is not called.
        call_out(self.attr("_require_ok"), "stop-and-retire (G6)");
        return;
    } catch (py::error_already_set &e) {
        // Only firmware that does not know G6 falls back: after any other refusal, G4 would
        // zero the datum of an axis whose halt may have failed.
        if (!e.matches(exc_class("ZelvoCommandRejectedError"))) throw;
        // The code is compared with Python's !=, against the class's _UNKNOWN_GCODE, "0x101" by
        // default.
        if (e.value().attr("code").not_equal(self.attr("_UNKNOWN_GCODE"))) throw;
    }
    // This fallback runs only after G6 was refused as unknown, and there stop() halts the motion
    // before reset().
    call_out(self.attr("stop"));
    call_out(self.attr("reset"));
}

// ---------------------------------------------------------------------------------------------
// Registration.

void register_module_constants(py::module_ &m) {
    // These module attributes are the compiled objects themselves, shared with the bound methods,
    // not copies.
    m.attr("_HOMED_RE") = py::handle(patterns.homed);
    py::dict codes;
    // Each core table entry becomes a str code mapped to its reason text.
    for (const core::LeadershipCode &entry : core::kLeadershipCodes)
        codes[py::str(std::string(entry.code))] = py::str(std::string(entry.reason));
    m.attr("_LEADERSHIP_CODES") = codes;
    // The older firmware's phrases are exposed as a tuple of str, in the core's order.
    py::tuple prose(core::kLeadershipProse.size());
    for (size_t i = 0; i < core::kLeadershipProse.size(); ++i)
        prose[i] = py::str(std::string(core::kLeadershipProse[i]));
    m.attr("_LEADERSHIP_PROSE") = prose;
    m.attr("_OK_RE") = py::handle(patterns.ok);
    m.def("_leadership_fault", &leadership_fault, py::arg("reply"), py::arg("code") = py::none(),
          ZELVO_DOC("_leadership_fault(reply, code=None)",
                    "Return the operator advice for a leadership refusal, or None.\n\n"
                    "A refusal code 0x10a to 0x10d (any letter case) or, failing that, one of the\n"
                    "older firmware's phrases in reply means the USB cable is on a follower of the\n"
                    "chain: the text says so and tells the operator to re-cable to the leader."));
    m.attr("_BAD_RE") = py::handle(patterns.bad);
}

void register_instrument(py::module_ &m) {
    // dynamic_attr gives instances a __dict__, which holds all instrument state, since the C++
    // object carries none.
    py::class_<Instrument> cls(m, "Instrument", py::dynamic_attr(),
        "Base class of all instruments of the family: thread-safe flag queues for serial\n"
        "responses and the common operations every instrument uses (send a command, wait for\n"
        "OK, DONE or POS).\n\n"
        "Calls on one instrument come from one thread at a time; different instruments of a\n"
        "chain may be driven from different threads. An instrument's replies arrive in\n"
        "single-slot queues that its waits share, so two threads calling one instrument at\n"
        "once take each other's replies without an error.");
    // The new type already holds an __init__ slot wrapper; without it the __init__ defined
    // below takes its place after the constants, as in the class body. Until then the base
    // type's initialiser (which refuses to construct) stands in.
    if (PyObject_DelAttrString(cls.ptr(), "__init__") != 0) throw py::error_already_set();
    // Class-level defaults. Every wait reads them through the instance at call time, so a subclass
    // or an instance attribute overrides them.
    cls.attr("OK_TIMEOUT") = 3.0;
    cls.attr("DONE_TIMEOUT") = 120.0;
    cls.attr("DONE_TIMEOUT_MARGIN") = 1.25;
    cls.attr("DONE_TIMEOUT_HEADROOM") = 30.0;
    // Each guarded poll re-reads this on every pass.
    cls.attr("POLL_INTERVAL") = 0.01;
    // None means no home-required interlock: homed_axes is refused and no refusal is turned into
    // an unknown position.
    cls.attr("_HOME_REQUIRED_CODE") = py::none();
    cls.attr("_HOME_REQUIRED_NOUN") = py::none();

    // Declared as __init__(self): the interpreter refuses any argument before this runs.
    def_init(cls, [](py::object self) { init_instrument_state(self); },
        ZELVO_DOC("__init__(self, /)",
                  "Create the five single-slot flag queues and the bookkeeping attributes.\n\n"
                  "Drivers call it first, with no arguments, and then set name,\n"
                  "instrument_id_number, instrument_number and my_group."));

    // Each method below is bound on the class and reached through the instance, so the base's own
    // calls follow overrides.
    cls.def("_clear_flags", &clear_flags,
        ZELVO_DOC("_clear_flags(self, /)",
                  "Empty flag_OK, flag_DONE, flag_POSITION and flag_OTHER, never flag_NOTOK.\n\n"
                  "A late reply to an earlier command must not be taken for the reply to the next\n"
                  "one; a hardware fault is sticky and stays until it is reported. A queue whose\n"
                  "lock stays taken for a second (an interrupt left it so) is left as it is."));
    cls.def("_await_read_queue_drain", &await_read_queue_drain, py::arg("timeout") = 0.1,
        ZELVO_DOC("_await_read_queue_drain(self, /, timeout=0.1)",
                  "Give the link up to timeout seconds to route the reply lines already waiting.\n\n"
                  "Takes nothing from the link's incoming queue; returns at once when it is empty\n"
                  "or when the group has no link."));
    cls.def("send_command", &send_command,
        ZELVO_DOC("send_command(self, /, *gcodes)",
                  "Queue one envelope \"<I{address} {gcode}>\" per G-code and return at once.\n\n"
                  "A pending hardware fault is raised first; then the replies already on their way\n"
                  "are given time to arrive and four flag queues are emptied, so that what the\n"
                  "following wait reads answers these commands.\n\n"
                  "Waits up to 0.1 s for that; does not wait for any reply. Raises\n"
                  "ZelvoHardwareError for a pending fault (nothing is sent then), and\n"
                  "ZelvoConnectionError when the link's command queue stays locked for a second\n"
                  "(an interrupt left its lock taken; the envelopes before it were queued)."));

    // The default timeout is 2.0 s, counted from after the send.
    cls.def("_query_other", &query_other, py::arg("gcode"), py::arg("what"), py::arg("timeout") = 2.0,
        ZELVO_DOC("_query_other(self, /, gcode, what, timeout=2.0)",
                  "Send gcode and return the first data line that arrives in flag_OTHER, as queued.\n\n"
                  "what names the query in the messages: ZelvoTimeoutError after timeout seconds of\n"
                  "silence, ZelvoConnectionError for a lost link, ZelvoHardwareError for a fault."));

    cls.def("identify", &identify, py::arg("timeout") = 2.0,
        ZELVO_DOC("identify(self, /, timeout=2.0)",
                  "Return the type code the instrument reports for itself (M116).\n\n"
                  "Waits up to timeout seconds for the answer. Raises ZelvoTimeoutError on\n"
                  "silence, ZelvoValueError when the answer holds no number,\n"
                  "ZelvoConnectionError for a lost link, ZelvoHardwareError for a fault."));
    cls.def("homed_axes", &homed_axes, py::arg("timeout") = 2.0,
        ZELVO_DOC("homed_axes(self, /, timeout=2.0)",
                  "Return {axis: homed} for the instrument's axes (M304).\n\n"
                  "True means a home has succeeded on that axis since the instrument booted; opening\n"
                  "the USB port reboots it. This is the position-truth interlock, not the live state\n"
                  "of the home switch.\n\n"
                  "Waits up to timeout seconds for the answer; raises as identify() does, and\n"
                  "ZelvoNotSupportedError on an instrument without a home (no datum)."));
    cls.def("is_homed", &is_homed, py::arg("timeout") = 2.0,
        ZELVO_DOC("is_homed(self, /, timeout=2.0)",
                  "True when every axis is homed (M304). Waits up to timeout seconds; raises\n"
                  "as homed_axes() does."));
    // Must be the same object as patterns.version: is_leader compares identities to choose the
    // core path.
    cls.attr("_VERSION_RE") = py::handle(patterns.version);
    cls.def("is_leader", &is_leader, py::arg("timeout") = 2.0,
        ZELVO_DOC("is_leader(self, /, timeout=2.0)",
                  "True when the USB port is on the leader of the chain (M115).\n\n"
                  "A leader answers with its version line; a follower refuses or stays silent,\n"
                  "which answers False. Waits up to timeout seconds; any error of the package\n"
                  "(silence, a lost link, a fault) also answers False."));
    cls.def("get_firmware_version", &get_firmware_version, py::arg("timeout") = 2.0,
        ZELVO_DOC("get_firmware_version(self, /, timeout=2.0)",
                  "Return the firmware's version line (M115), stripped, or the last one seen.\n\n"
                  "Best effort: never raises an ordinary error and returns the cached\n"
                  "firmware_version (None until the first answer) when no reply comes within\n"
                  "timeout seconds."));

    // A property, so it is read as has_fault without a call.
    cls.def_property_readonly("has_fault", &has_fault,
        "True while a hardware fault waits in flag_NOTOK; reading it never consumes it.");
    cls.def("check_fault", &check_fault,
        ZELVO_DOC("check_fault(self, /)",
                  "Raise ZelvoHardwareError for a fault that arrived after a non-blocking\n"
                  "operation returned; return None when there is none. Never waits; the fault\n"
                  "is consumed by raising it."));
    cls.def("_raise_if_notok", &raise_if_notok, py::arg("what") = "command",
        ZELVO_DOC("_raise_if_notok(self, /, what='command')",
                  "Take a pending fault from flag_NOTOK and raise ZelvoHardwareError naming what;\n"
                  "return None when there is none. Never blocks."));
    cls.def("_wait_with_interrupt_guard", &wait_with_interrupt_guard, py::arg("loop_fn"),
        ZELVO_DOC("_wait_with_interrupt_guard(self, /, loop_fn)",
                  "Return loop_fn(); on a keyboard interrupt stop the instrument first.\n\n"
                  "The stop is best-effort: an ordinary error from stop() is dropped (after one\n"
                  "more stop() when it was a pending hardware fault) and the same interrupt is\n"
                  "raised again."));

    cls.def("done_timeout_for", &done_timeout_for, py::arg("estimate") = py::none(),
        ZELVO_DOC("done_timeout_for(self, /, estimate=None)",
                  "Completion timeout for an operation expected to last estimate seconds.\n\n"
                  "max(DONE_TIMEOUT, estimate * DONE_TIMEOUT_MARGIN + DONE_TIMEOUT_HEADROOM), and\n"
                  "DONE_TIMEOUT when the estimate is missing, not a number, zero or negative.\n"
                  "Seconds; sends nothing."));
    cls.def("_wait_for_done", &wait_for_done, py::arg("timeout") = py::none(),
        ZELVO_DOC("_wait_for_done(self, /, timeout=None)",
                  "Wait for DONE in flag_DONE, up to timeout seconds (None: DONE_TIMEOUT).\n\n"
                  "A refusal that arrives while the operation runs raises ZelvoCommandRejectedError\n"
                  "at once; silence raises ZelvoTimeoutError, a lost link ZelvoConnectionError."));
    cls.def("_raise_if_late_bad", &raise_if_late_bad,
        ZELVO_DOC("_raise_if_late_bad(self, /)",
                  "Take a line from flag_OK without waiting; raise ZelvoCommandRejectedError when\n"
                  "it is a refusal, drop it otherwise."));

    cls.def("_require_ok_or_home_required", &require_ok_or_home_required,
        py::arg("what") = "command", py::arg("extra_timeout") = 0.0,
        ZELVO_DOC("_require_ok_or_home_required(self, /, what='command', extra_timeout=0.0)",
                  "As _require_ok, but a refusal with the home-required code becomes\n"
                  "ZelvoPositionUnknownError, caused by the refusal."));
    cls.def("_wait_for_ok", &wait_for_ok, py::arg("extra_timeout") = 0.0, py::arg("what") = "command",
        ZELVO_DOC("_wait_for_ok(self, /, extra_timeout=0.0, what='command')",
                  "Wait up to OK_TIMEOUT + extra_timeout seconds for OK or BAD in flag_OK.\n\n"
                  "True on OK; False on BAD (kept in _last_bad_reply), at the deadline or when\n"
                  "the link stops. A pending hardware fault raises ZelvoHardwareError."));
    cls.def("_require_ok", &require_ok, py::arg("what") = "command", py::arg("extra_timeout") = 0.0,
        ZELVO_DOC("_require_ok(self, /, what='command', extra_timeout=0.0)",
                  "Return None on OK; otherwise raise why not: the connection error for a lost\n"
                  "link or a leadership refusal, ZelvoCommandRejectedError for any other refusal,\n"
                  "ZelvoTimeoutError for silence."));
    // Static, so it can be called on the class or an instance with the reply alone.
    cls.def_static("_bad_code", &bad_code, py::arg("reply"),
        ZELVO_DOC("_bad_code(reply)",
                  "The refusal code after BAD in reply (\"0x\" and hex digits, lower case), or None."));

    // The base versions of stop, resume, reset and check_position raise ZelvoNotSupportedError.
    // The interrupt guard treats that error as ordinary and drops it, so a wait on an instrument
    // without stop() still re-raises the interrupt.
    cls.def("stop", [](py::object self) { not_implemented(self, "stop"); },
        ZELVO_DOC("stop(self, /)",
                  "Stop the instrument without resetting its position.\n\n"
                  "On stepper-motor instruments stop sends the stop command G3 and resume the\n"
                  "resume command G5; solenoid valve arrays make both do nothing, so that their\n"
                  "valve states stay as they are. At the firmware level stop is a pause: a bare G3\n"
                  "leaves the in-flight target in place, so that resume's G5 can continue the move.\n\n"
                  "Waits for the acknowledgement (OK_TIMEOUT, 3 s). The base class raises\n"
                  "ZelvoNotSupportedError; each driver supplies its own."));

    cls.def("resume", [](py::object self) { not_implemented(self, "resume"); },
        ZELVO_DOC("resume(self, /)",
                  "Resume a previously stopped operation.\n\n"
                  "Waits for the acknowledgement (OK_TIMEOUT, 3 s). The base class raises\n"
                  "ZelvoNotSupportedError."));
    cls.def("reset", [](py::object self) { not_implemented(self, "reset"); },
        ZELVO_DOC("reset(self, /)",
                  "Reset the instrument to a known state (e.g. zero the stepper counter).\n\n"
                  "Waits for the acknowledgement (OK_TIMEOUT, 3 s). The base class raises\n"
                  "ZelvoNotSupportedError."));
    cls.def("pause", &pause_move,
        ZELVO_DOC("pause(self, /)",
                  "Pause the instrument's current move, remembering where it left off.\n\n"
                  "It is the instrument's stop(): a later resume() continues the move. Waits and\n"
                  "raises as stop() does."));
    // The refusal code compared in abort to decide whether G6 is unknown to the firmware.
    cls.attr("_UNKNOWN_GCODE") = "0x101";
    // False by default, so abort() runs stop() and reset() unless a driver sets it true.
    cls.attr("_HAS_STOP_AND_RETIRE") = false;
    cls.def("abort", &abort_move,
        ZELVO_DOC("abort(self, /)",
                  "Stop the instrument and discard its outstanding move (unlike pause).\n\n"
                  "Where the firmware has the stop-and-retire command, G6 on every axis halts the\n"
                  "motor and retires the move while the datum stays, so no homing is needed; the\n"
                  "OK means the motor is halted. Otherwise, and for firmware that refuses G6 as an\n"
                  "unknown G number (0x101), stop() and then reset().\n\n"
                  "Waits for each acknowledgement (OK_TIMEOUT, 3 s). Raises\n"
                  "ZelvoCommandRejectedError for any other refusal, ZelvoTimeoutError on silence,\n"
                  "ZelvoConnectionError for a lost link, ZelvoHardwareError for a fault."));
    cls.def("check_position", [](py::object self) { not_implemented(self, "check_position"); },
        ZELVO_DOC("check_position(self, /)",
                  "Query and return the current instrument position.\n\n"
                  "Waits for the position reply (DONE_TIMEOUT, 120 s). The base class raises\n"
                  "ZelvoNotSupportedError."));
    cls.def("_wait_for_position", &wait_for_position, py::arg("timeout") = py::none(),
        ZELVO_DOC("_wait_for_position(self, /, timeout=None)",
                  "Wait for a position line (POS and $$$) in flag_POSITION and return it as queued.\n\n"
                  "Other lines are dropped; None as timeout means DONE_TIMEOUT."));

    py::dict annotations;
    // Calling str.__or__ with None gives the same object as the expression `str | None`.
    py::object optional_text =
        call_out(builtins_module().attr("str").attr("__or__"), py::none());
    for (const char *name : {"OK_TIMEOUT", "DONE_TIMEOUT", "DONE_TIMEOUT_MARGIN",
                             "DONE_TIMEOUT_HEADROOM", "POLL_INTERVAL"})
        annotations[name] = py::type::of(py::float_(0.0));
    annotations["_HOME_REQUIRED_CODE"] = optional_text;
    annotations["_HOME_REQUIRED_NOUN"] = optional_text;
    annotations["_HAS_STOP_AND_RETIRE"] = py::type::of(py::bool_(false));
    // Set as a plain dict on the class, so tools see the constants' types as they would for a
    // class body.
    cls.attr("__annotations__") = annotations;
}

}  // namespace

ZELVO_MODULE(devicecore, m) {
    // The options object applies only while it lives, which is for the rest of this initialiser.
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature

    m.doc() = "The instrument core: Instrument, the base class of every driver.\n\n"
              "An Instrument frames commands in the envelope \"<I{address} {gcode}>\", puts them\n"
              "on its group's link, and waits on its five single-slot flag queues for the replies\n"
              "the link routes to it: acknowledgement or refusal (OK_TIMEOUT, 3 s), completion\n"
              "(DONE_TIMEOUT, 120 s, or a timeout sized from the operation's estimate), position and\n"
              "data replies. Every wait runs on the caller's thread, polls every POLL_INTERVAL\n"
              "(0.01 s) and stops the instrument before a keyboard interrupt goes on. Refusals,\n"
              "faults, silence and a lost link are raised as the classes of zelvokit.exceptions.";
    // The package's exception classes are re-exported on this module, so callers can catch them
    // from it.
    for (const char *kind : {"ZelvoCommandRejectedError", "ZelvoConnectionError",
                             "ZelvoHardwareError", "ZelvoNotSupportedError",
                             "ZelvoPositionUnknownError", "ZelvoError", "ZelvoTimeoutError",
                             "ZelvoValueError"})
        m.attr(kind) = exc_class(kind);

    // The patterns are compiled before the registrations below, which store and read them.
    patterns.homed = compile_pattern(initialising, R"(([A-Z])\s*HOMED:\s*([01]))", true).ptr();
    patterns.ok = compile_pattern(initialising, R"(\bOK\b)").ptr();
    patterns.bad = compile_pattern(initialising, R"(\bBAD\b)").ptr();
    // This object is later set as Instrument._VERSION_RE, the identity is_leader checks for.
    patterns.version = compile_pattern(initialising, R"(\bv\d+\.\d+\.\d+)").ptr();
    // Only the code after BAD is captured. Letter case is lowered later in bad_code.
    patterns.bad_code = compile_pattern(initialising, R"(BAD\s+(0[xX][0-9a-fA-F]+))").ptr();
    patterns.integer = compile_pattern(initialising, R"(-?\d+)").ptr();

    register_module_constants(m);
    register_instrument(m);
    // Runs last, once Instrument and all its methods are bound on the module.
    declare_operations(m);
}
