// zelvokit.discovery: the caller's way in. ZelvoInterface scans the machine's serial ports for
// instrument chains, reads each chain's roll call, binds groups of drivers to the chains' ports
// with a link each, and stops and closes everything in order; connect() builds one and refuses
// to hand back an interface without a chain.
//
// pyserial is reached through the module global `serial` at each use (serial.Serial,
// serial.tools.list_ports.comports), and LinkHub through the module global of that name, so a
// caller or a test can substitute either. The roll-call grammar lives in the core
// (zelvo/rollcall.hpp); text that only the interpreter can judge goes to the compiled patterns
// and int() here.
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/py/common.hpp"
#include "zelvo/py/declared.hpp"
#include "zelvo/lines.hpp"
#include "zelvo/py/instrument.hpp"
#include "zelvo/rollcall.hpp"

namespace py = pybind11;
using namespace py::literals;
using namespace zelvo::py;
namespace core = zelvo::core;

namespace {

// State lives in the instance __dict__, except the one thing the roll-call pass hands to
// _rollcall(port) beside its declared argument: the start of that port's answer that the scan
// already read (see RollcallPrefix).
struct Interface {
    py::object rollcall_prefix;
};

constexpr double kScanPollInterval = 0.05;      // both phases of a probe
// The longest single wait of a pooled scan for its probes. The interpreter acts on a signal
// when the waiting thread comes back to it, and a signal that lands just as a wait begins
// (after the interpreter last looked, before the thread blocks) does not cut that wait short:
// an unbounded wait would hold such a Ctrl-C back until the last probe ended.
constexpr double kPoolWaitSlice = 0.05;
constexpr double kRollcallPollInterval = 0.01;  // a roll call with nothing waiting

const char *const kHostSlotPattern = R"((?:^|\s)I0(?:\s|$))";
const char *const kNotChainHeadPattern = R"((?:^|\s)I\d{1,3}\s+BAD\s+0x10[CD]\b)";
const char *const kNotChainHeadHint =
    "USB is not on the head of the instrument chain \u2014 move the cable to the first "
    "instrument and reconnect";

// ---------------------------------------------------------------------------------------------
// Small helpers.

// The module's logger, looked up at each use as a module global would be, so a replacement
// stored in the module takes effect.
py::object logger() { return own_global("logger"); }

// An error raised under a C++ body has no Python frame to show: add one named after the
// operation, in the module's namespace, so a logged traceback says where it was.
py::error_already_set with_frame(py::error_already_set &e, const char *function) {
    return zelvo::py::with_frame(e, "zelvokit/discovery", function, own_globals());
}

bool is_open(py::handle port) { return truthy(port.attr("is_open")); }

// getattr(obj, name, None): only a missing attribute gives None; any other error, an interrupt
// above all, propagates.
py::object attr_or_none(py::handle obj, const char *name) {
    return getattr_or(obj, name, py::none());
}

// A pause on the interpreter's own sleep, looked up through the module's `time` at each use: it
// releases the GIL and lets an interrupt through. Nothing to wait for when the length is zero,
// negative or not a number.
void pause(double seconds) {
    if (!(seconds > 0)) return;
    static_cast<void>(call_out(own_global("time").attr("sleep"), seconds));
}

std::string bytes_of(py::handle data) {
    py::object b = py::reinterpret_borrow<py::object>(data);
    if (!PyBytes_Check(data.ptr())) {
        PyObject *converted = PyBytes_FromObject(data.ptr());
        if (!converted) throw py::error_already_set();
        b = py::reinterpret_steal<py::object>(converted);
    }
    char *buf = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &buf, &n) < 0) throw py::error_already_set();
    return std::string(buf, static_cast<size_t>(n));
}

py::object serial_module() { return own_global("serial"); }

// ---------------------------------------------------------------------------------------------
// Construction and the caller's selection.

py::object normalize_vendor_ids(py::object vendor_ids) {
    if (vendor_ids.is_none()) return py::none();
    if (PyLong_Check(vendor_ids.ptr())) {
        py::set one;
        one.add(vendor_ids);
        return one;
    }
    PyObject *s = PySet_New(vendor_ids.ptr());
    if (s) return py::reinterpret_steal<py::object>(s);
    py::error_already_set e;
    if (!e.matches(PyExc_TypeError)) throw e;
    HandlingScope scope(e);   // `raise ... from None` inside `except TypeError:`
    raise_exc(call_out(exc_class("ZelvoValueError"),
                       format_text("vendor_ids must be an int or an iterable of ints, got {!r}",
                                   vendor_ids)),
              py::none());
}

py::object normalize_selection(py::object single, py::object multiple, py::object what) {
    std::vector<py::object> raw;
    bool any = false;
    for (py::handle value : {single, multiple}) {
        if (value.is_none()) continue;
        any = true;
        if (PyUnicode_Check(value.ptr())) {
            raw.push_back(py::reinterpret_borrow<py::object>(value));
            continue;
        }
        try {
            for (py::handle item : value) raw.push_back(py::reinterpret_borrow<py::object>(item));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError)) throw;
            HandlingScope scope(e);   // raised while handling: the type error is its context
            raise_error("ZelvoValueError",
                        format_text("{} must be a string or an iterable of strings (got {!r}).",
                                    what, value)
                            .cast<std::string>());
        }
    }
    if (!any) return py::none();
    py::set selectors;
    for (const py::object &item : raw) {
        py::object text = PyUnicode_Check(item.ptr()) ? item : py::str(item);
        py::object stripped = call_out(text.attr("strip"));
        if (truthy(stripped)) selectors.add(stripped);
    }
    if (py::len(selectors) == 0)
        raise_error("ZelvoValueError",
                    format_text("{} was given but names no device \u2014 pass None to scan every "
                                "port, or a device that exists.",
                                what)
                        .cast<std::string>());
    return selectors;
}

void init_interface(py::object self, py::object scan_all_ports,
                    py::object vendor_ids, py::object port, py::object ports,
                    py::object usb_serial, py::object max_scan_workers,
                    py::object settle_delay, py::object announce_timeout,
                    py::object probe_timeout, py::object rollcall_timeout,
                    py::object rollcall_retry_interval, py::object serial_io_timeout) {
    // Conversions first, in argument order: a wrong type fails before anything is set.
    bool scan_all = truthy(scan_all_ports);
    struct Override {
        const char *attr;
        py::object value;
    };
    Override overrides[] = {
        {"MAX_SCAN_WORKERS", max_scan_workers.is_none()
                                 ? py::object()
                                 : py::object(to_int(max_scan_workers, "max_scan_workers"))},
        {"SETTLE_DELAY", settle_delay},
        {"ANNOUNCE_TIMEOUT", announce_timeout},
        {"PROBE_TIMEOUT", probe_timeout},
        {"ROLLCALL_TIMEOUT", rollcall_timeout},
        {"ROLLCALL_RETRY_INTERVAL", rollcall_retry_interval},
        {"SERIAL_IO_TIMEOUT", serial_io_timeout},
    };
    const char *float_args[] = {nullptr,         "settle_delay",     "announce_timeout",
                                "probe_timeout", "rollcall_timeout", "rollcall_retry_interval",
                                "serial_io_timeout"};
    for (size_t i = 1; i < std::size(overrides); ++i)
        if (!overrides[i].value.is_none())
            overrides[i].value = py::float_(to_float(overrides[i].value, float_args[i]));

    self.attr("scan_all_ports") = py::bool_(scan_all);
    self.attr("vendor_ids") = call_out(self.attr("_normalize_vendor_ids"), vendor_ids);
    self.attr("select_ports") =
        call_out(self.attr("_normalize_selection"), port, ports, "port/ports");
    self.attr("select_serials") =
        call_out(self.attr("_normalize_selection"), py::none(), usb_serial, "usb_serial");
    for (const Override &o : overrides)
        if (o.value && !o.value.is_none()) self.attr(o.attr) = o.value;
    for (const char *name : {"zelvo_ports", "zelvo_serials", "_rollcall_cache", "groups",
                             "instruments_list", "rollcall_failures"})
        self.attr(name) = py::list();
    self.attr("_last_rollcall_readout") = py::str("");

    try {
        call_out(self.attr("_find_zelvo_ports"));
        call_out(self.attr("_get_instruments_list"));
    } catch (py::error_already_set &e) {
        {
            HandlingScope scope(e);
            call_out(self.attr("_close_ports"));
        }
        throw;
    } catch (...) {
        call_out(self.attr("_close_ports"));
        throw;
    }
}

bool selection_active(py::object self) {
    return !self.attr("select_ports").is_none() || !self.attr("select_serials").is_none();
}

// Whether a selected path names the listed device through a symbolic link (a stable
// /dev/serial/by-id/... name, say): both sides resolved to the file they lead to. A selector
// that cannot be resolved names nothing this way. Windows port names are not files, and
// resolving one would open the device, so there the given text alone counts.
bool selected_through_link(py::handle paths, py::handle device) {
#ifdef _WIN32
    static_cast<void>(paths);
    static_cast<void>(device);
    return false;
#else
    py::handle realpath = ZELVO_CACHED(import_module(initialising, "os.path").attr("realpath"));
    auto resolved = [&](py::handle path) -> py::object {
        try {
            return realpath(path);
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            return py::none();
        }
    };
    py::object target = resolved(device);
    if (target.is_none()) return false;
    for (py::handle path : paths)
        if (target.equal(resolved(path))) return true;
    return false;
#endif
}

bool matches_selection(py::object self, py::object port_info) {
    py::object paths = self.attr("select_ports");
    if (truthy(paths)) {
        py::object device = port_info.attr("device");
        if (paths.contains(device) || selected_through_link(paths, device)) return true;
    }
    py::object serials = self.attr("select_serials");
    if (!truthy(serials)) return false;
    py::object number = attr_or_none(port_info, "serial_number");
    if (!truthy(number)) return false;
    number = call_out(number.attr("strip"));
    if (!truthy(number)) return false;
    py::object wanted = call_out(number.attr("lower"));
    for (py::handle s : serials)
        if (call_out(s.attr("lower")).equal(wanted)) return true;
    return false;
}

// "fmt" % value, as the interpreter formats it.
py::object percent_format(const char *fmt, py::handle value) {
    PyObject *r = PyNumber_Remainder(py::str(fmt).ptr(), value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::str describe_ports(py::object port_infos) {
    if (!truthy(port_infos)) return py::str("  (no serial ports are visible at all)");
    py::list lines;
    for (py::handle info : port_infos) {
        py::object number = attr_or_none(info, "serial_number");
        py::object vid = attr_or_none(info, "vid");
        lines.append(format_text("  {}  serial={}  vid={}", info.attr("device"),
                                 truthy(number) ? number : py::str("unknown"),
                                 vid.is_none() ? py::str("none") : percent_format("0x%04x", vid)));
    }
    return call_out(py::str("\n").attr("join"), lines);
}

// ---------------------------------------------------------------------------------------------
// The scan.

bool is_scan_candidate(py::object self, py::object port_info) {
    if (truthy(call_out(self.attr("_selection_active"))))
        return truthy(call_out(self.attr("_matches_selection"), port_info));
    if (truthy(self.attr("scan_all_ports"))) return true;
    py::object vid = attr_or_none(port_info, "vid");
    if (vid.is_none()) {
        call_out(logger().attr("debug"),
                 "Skipping %s: no USB vendor id (pass scan_all_ports=True to probe it).",
                 port_info.attr("device"));
        return false;
    }
    py::object allowed = self.attr("vendor_ids");
    if (!allowed.is_none() && !allowed.contains(vid)) {
        call_out(logger().attr("debug"), "Skipping %s: vid 0x%04x not in vendor_ids allowlist.",
                 port_info.attr("device"), vid);
        return false;
    }
    return true;
}

// Reads every byte the port has waiting, one at a time, keeping the ASCII ones.
void drain(py::handle port, std::string &text) {
    while (truthy(call_out(port.attr("inWaiting"))))
        core::append_ascii(text, bytes_of(call_out(port.attr("read"))));
}

// Drains the port into `text` every scan poll interval until `heard(text)` or until `limit`
// seconds have passed since the first read; answers whether it was heard.
bool listen_for(py::handle port, std::string &text, bool (*heard)(std::string_view),
                double limit) {
    for (double t0 = monotonic_now(); monotonic_now() - t0 < limit;) {
        drain(port, text);
        if (heard(text)) return true;
        pause(kScanPollInterval);
    }
    return false;
}

py::object probe_port(py::object self, py::object port_info) {
    py::object device = port_info.attr("device");
    py::object port = py::none();
    try {
        py::object io_timeout = self.attr("SERIAL_IO_TIMEOUT");
        py::dict options("timeout"_a = io_timeout, "write_timeout"_a = io_timeout);
#ifndef _WIN32
        // One holder per board: a port that another interface (in this process or another)
        // holds refuses to open, so the scan passes it by as busy instead of splitting its
        // replies with the holder's link. Windows ports are exclusive already.
        options["exclusive"] = true;
#endif
        port = call_out(serial_module().attr("Serial"), device, self.attr("BAUDRATE"), **options);
        pause(float_attr(self, "SETTLE_DELAY"));
        if (!is_open(port)) {
            call_out(port.attr("close"));
            return py::none();
        }
        try {
            call_out(port.attr("reset_input_buffer"));
            call_out(port.attr("reset_output_buffer"));
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
        }

        // Announce: a banner with the brand word, before anything is written.
        std::string readout;
        bool detected =
            listen_for(port, readout, core::mentions_brand, float_attr(self, "ANNOUNCE_TIMEOUT"));

        // Probe: the roll call, once; whatever answered is kept for the roll-call pass.
        py::object cached = py::none();
        if (!detected) {
            call_out(port.attr("write"),
                     py::bytes(core::kRollcallProbe.data(), core::kRollcallProbe.size()));
            std::string probe;
            detected =
                listen_for(port, probe, core::probe_answered, float_attr(self, "PROBE_TIMEOUT"));
            if (detected) cached = py::str(probe);
        }
        if (detected) return py::make_tuple(device, port, cached);
        call_out(port.attr("close"));
        return py::none();
    } catch (py::error_already_set &e) {
        {
            HandlingScope scope(e);
            if (!port.is_none() && is_open(port)) call_out(port.attr("close"));
        }
        if (is_ordinary(e)) return py::none();
        throw;
    }
}

// What the probes of one pooled scan hand back. Each pool task stores its own result here, so a
// probe is accounted for even when an interrupt lost its future (an interrupt can arrive inside
// submit() after the task has started). Once the scan has recorded what it has, it abandons the
// rest: a task that has not started yet never opens its port, and one still running closes
// its port when it ends. Tasks and the scan only touch this with the GIL held and without a
// Python call between the test and the store, so no lock is needed.
struct PooledScan {
    std::vector<py::object> results;
    bool abandoned = false;
};

void close_port_of(const py::object &result) {
    try {
        py::object port = result[py::int_(1)];
        if (is_open(port)) call_out(port.attr("close"));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
}

py::object pooled_probe(const std::shared_ptr<PooledScan> &scan, size_t index,
                        const py::object &probe, const py::object &port_info) {
    if (scan->abandoned) return py::none();
    py::object result = probe(port_info);
    if (scan->abandoned) {
        if (!result.is_none()) close_port_of(result);
        return py::none();
    }
    scan->results[index] = result;
    return result;
}

// Records the detected ports in candidate order, also after an error or an interrupt.
void record_scan(py::object self, std::vector<py::object> &results, PooledScan *pooled) {
    if (pooled) {
        pooled->abandoned = true;
        for (size_t i = 0; i < results.size(); ++i)
            if (results[i].is_none()) results[i] = pooled->results[i];
    }
    py::object ports = self.attr("zelvo_ports"), serials = self.attr("zelvo_serials"),
               cache = self.attr("_rollcall_cache");
    for (const py::object &r : results) {
        if (r.is_none()) continue;
        py::object device = r[py::int_(0)], port = r[py::int_(1)], cached = r[py::int_(2)];
        call_out(ports.attr("append"), device);
        call_out(serials.attr("append"), port);
        call_out(cache.attr("append"), cached);
    }
}

// Stores each probe's result as its future completes, waiting in slices of kPoolWaitSlice.
void collect_results(const py::dict &future_to_index, std::vector<py::object> &results) {
    py::handle timed_out =
        ZELVO_CACHED(import_module(initialising, "concurrent.futures").attr("TimeoutError"));
    py::set pending;
    for (auto item : future_to_index) pending.add(item.first);
    while (py::len(pending) > 0) {
        py::object completed =
            call_out(own_global("as_completed"), pending, "timeout"_a = kPoolWaitSlice);
        for (;;) {
            std::optional<py::object> future;
            try {
                future = next_item(completed);
            } catch (py::error_already_set &e) {
                if (!e.matches(timed_out)) throw;
                break;  // the slice is over; wait again for what is still pending
            }
            if (!future) break;
            call_out(pending.attr("discard"), *future);
            results[future_to_index[*future].cast<size_t>()] = call_out(future->attr("result"));
        }
    }
}

// Shuts the pool down and waits for its workers to end, in slices of kPoolWaitSlice. A
// substitute pool without the workers' set waits in its own shutdown.
void shutdown_pool(py::handle pool) {
    py::object workers = getattr_or(pool, "_threads", py::none());
    if (workers.is_none()) {
        call_out(pool.attr("shutdown"), "wait"_a = true);
        return;
    }
    call_out(pool.attr("shutdown"), "wait"_a = false);
    for (py::handle worker : py::list(workers))
        while (truthy(call_out(worker.attr("is_alive"))))
            call_out(worker.attr("join"), kPoolWaitSlice);
}

// Whether `e`, raised by a pool's submit(), is the refusal of Python's exit: the thread pools of
// concurrent.futures take no more work once the exit has begun, before the program's non-daemon
// threads are joined and its exit functions and finalizers run. Their module decides it by its
// own `_shutdown` flag, read here; any other error of submit() is the caller's, as before.
bool refused_at_exit(const py::error_already_set &e) {
    if (!e.matches(PyExc_RuntimeError)) return false;
    py::handle pools = ZELVO_CACHED(import_module(initialising, "concurrent.futures.thread"));
    return truthy(getattr_or(pools, "_shutdown", py::bool_(false)));
}

void probe_on_pool(py::object self, const std::vector<py::object> &candidates,
                   py::object workers, std::vector<py::object> &results,
                   const std::shared_ptr<PooledScan> &scan) {
    py::object pool = call_out(own_global("ThreadPoolExecutor"), "max_workers"_a = workers,
                               "thread_name_prefix"_a = "zelvo-scan");
    try {
        py::object probe = self.attr("_probe_port");
        py::dict future_to_index;
        size_t submitted = 0;
        for (; submitted < candidates.size(); ++submitted) {
            size_t i = submitted;
            py::cpp_function task([scan, i, probe, info = candidates[i]]() {
                return pooled_probe(scan, i, probe, info);
            });
            py::object future;
            try {
                future = call_out(pool.attr("submit"), task);
            } catch (py::error_already_set &e) {
                if (!refused_at_exit(e)) throw;
                break;
            }
            future_to_index[future] = py::int_(i);
        }
        // A scan from an exit function, a finalizer or a thread still running at exit: the
        // candidates the pool did not take are probed here, one after the other, as with one
        // worker.
        for (size_t i = submitted; i < candidates.size(); ++i)
            pooled_probe(scan, i, probe, candidates[i]);
        collect_results(future_to_index, results);
    } catch (py::error_already_set &e) {
        {
            HandlingScope scope(e);
            shutdown_pool(pool);
        }
        throw;
    } catch (...) {
        shutdown_pool(pool);
        throw;
    }
    shutdown_pool(pool);
}

void find_zelvo_ports(py::object self) {
    for (const char *name : {"zelvo_ports", "zelvo_serials", "_rollcall_cache"})
        self.attr(name) = py::list();
    py::object comports = serial_module().attr("tools").attr("list_ports").attr("comports");
    py::list visible(comports());
    std::vector<py::object> candidates;
    for (py::handle info : visible)
        if (truthy(call_out(self.attr("_is_scan_candidate"), info)))
            candidates.push_back(py::reinterpret_borrow<py::object>(info));

    if (candidates.empty()) {
        if (!truthy(call_out(self.attr("_selection_active")))) return;
        py::set requested;
        for (const char *name : {"select_ports", "select_serials"}) {
            py::object sel = self.attr(name);
            if (truthy(sel))
                for (py::handle s : sel) requested.add(s);
        }
        py::list names;
        for (py::handle s : call_out(builtins_module().attr("sorted"), requested))
            names.append(py::repr(s));
        raise_error("ZelvoConnectionError",
                    format_text("None of the requested Zelvo devices are present: {}.\n"
                                "Ports currently visible:\n{}",
                                call_out(py::str(", ").attr("join"), names),
                                call_out(self.attr("_describe_ports"), visible))
                        .cast<std::string>());
    }

    py::object n = py::int_(candidates.size());
    py::object workers =
        call_out(builtins_module().attr("max"), 1,
                 call_out(builtins_module().attr("min"), n, self.attr("MAX_SCAN_WORKERS")));
    std::vector<py::object> results(candidates.size(), py::none());
    std::shared_ptr<PooledScan> pooled;
    if (!workers.equal(py::int_(1)))
        pooled = std::make_shared<PooledScan>(PooledScan{results, false});
    try {
        if (!pooled) {
            for (size_t i = 0; i < candidates.size(); ++i)
                results[i] = call_out(self.attr("_probe_port"), candidates[i]);
        } else {
            probe_on_pool(self, candidates, workers, results, pooled);
        }
    } catch (py::error_already_set &e) {
        {
            HandlingScope scope(e);
            record_scan(self, results, pooled.get());
        }
        throw;
    } catch (...) {
        record_scan(self, results, pooled.get());
        throw;
    }
    record_scan(self, results, pooled.get());
}

// ---------------------------------------------------------------------------------------------
// The roll call.

// The interpreter's own reading, for text the core cannot judge on ASCII rules alone.
py::object parse_rollcall_interpreted(py::object readout) {
    py::object text = readout[py::slice(
        py::int_(0), py::int_(call_out(readout.attr("rfind"), "\n").cast<py::ssize_t>() + 1),
        py::none())];
    py::object host_slot = own_global("_HOST_SLOT_RE");
    for (py::handle raw_line : call_out(text.attr("splitlines"))) {
        py::object line = call_out(raw_line.attr("replace"), ",", " ");
        if (call_out(host_slot.attr("search"), line).is_none()) continue;
        py::list tokens = call_out(line.attr("split"));
        py::ssize_t start = -1;
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(tokens.size()); ++i)
            if (py::object(tokens[i]).equal(py::str("I0"))) {
                start = i;
                break;
            }
        if (start < 0) continue;
        py::list codes;
        for (py::ssize_t i = start + 1; i < static_cast<py::ssize_t>(tokens.size()); ++i) {
            PyObject *v = PyLong_FromUnicodeObject(tokens[i].ptr(), 10);
            if (!v) {
                py::error_already_set e;
                if (!e.matches(PyExc_ValueError)) throw e;
                continue;
            }
            py::object value = py::reinterpret_steal<py::object>(v);
            if (!value.equal(py::int_(core::kProbeSentinel))) codes.append(value);
        }
        if (codes.size() > 0) return codes;
    }
    return py::none();
}

py::object parse_rollcall(py::object readout) {
    if (!PyUnicode_Check(readout.ptr()))
        bad_arg_type("readout", "str", readout);
    if (PyUnicode_IS_ASCII(readout.ptr())) {
        core::RollcallParse r = core::parse_rollcall(text_of(readout));
        if (r.status == core::RollcallStatus::no_list) return py::none();
        if (r.status == core::RollcallStatus::codes) {
            py::list codes;
            for (long long v : r.codes) codes.append(py::int_(v));
            return codes;
        }
    }
    return parse_rollcall_interpreted(readout);
}

py::object rollcall_failure_reason(py::object readout) {
    if (!truthy(readout)) return py::str("no reply to the roll-call probe");
    bool refused =
        is_ascii_str(readout)
            ? core::is_not_chain_head(text_of(readout))
            : !call_out(own_global("_NOT_CHAIN_HEAD_RE").attr("search"), readout).is_none();
    if (refused) return own_global("_NOT_CHAIN_HEAD_HINT");
    return py::str("roll-call did not yield a valid type list");
}

// While alive, _rollcall on `self` continues the text `cached` that the scan's probe already
// read from the port (the probe may stop in the middle of the answer line), so an answer split
// between the two is parsed whole. _rollcall keeps its declared one argument, so an override
// that takes only the port still works; called on its own it reads only its own exchange.
class RollcallPrefix {
  public:
    RollcallPrefix(py::handle self, py::object cached) {
        if (py::isinstance<Interface>(self)) {
            iface_ = &self.cast<Interface &>();
            iface_->rollcall_prefix = std::move(cached);
        }
    }
    ~RollcallPrefix() {
        if (iface_) iface_->rollcall_prefix = py::object();
    }
    RollcallPrefix(const RollcallPrefix &) = delete;
    RollcallPrefix &operator=(const RollcallPrefix &) = delete;

  private:
    Interface *iface_ = nullptr;
};

py::object rollcall_prefix_of(py::handle self) {
    if (!py::isinstance<Interface>(self)) return py::none();
    py::object prefix = self.cast<Interface &>().rollcall_prefix;
    return prefix ? prefix : py::none();
}

// One roll call on an open port; see RollcallPrefix for the text it may continue.
py::object rollcall(py::object self, py::object port) {
    try {
        py::object cached = rollcall_prefix_of(self);
        std::string readout;
        const double timeout = float_attr(self, "ROLLCALL_TIMEOUT");
        const double retry = float_attr(self, "ROLLCALL_RETRY_INTERVAL");
        const double deadline = monotonic_now() + timeout;
        double last_send = -std::numeric_limits<double>::infinity();   // the first cycle sends
        py::object parse = self.attr("_parse_rollcall");
        bool prefixed = PyUnicode_Check(cached.ptr()) && truthy(cached);
        auto stream = [&] {
            py::str fresh(readout);
            return prefixed ? py::object(cached + fresh) : py::object(fresh);
        };
        for (double now; (now = monotonic_now()) < deadline;) {
            // A board that was just reset may drop the probe while it boots: send it again
            // until something arrives, and never once anything has.
            if (readout.empty() && now - last_send >= retry) {
                call_out(port.attr("write"),
                         py::bytes(core::kRollcallProbe.data(), core::kRollcallProbe.size()));
                last_send = now;
            }
            py::object waiting = call_out(port.attr("inWaiting"));
            bool got = truthy(waiting);
            if (got) core::append_ascii(readout, bytes_of(call_out(port.attr("read"), waiting)));
            if (readout.find("DONE") != std::string::npos) break;
            if (core::is_not_chain_head(readout)) break;
            if (got) {
                py::object text = stream();
                if (text.contains("\n") && !parse(text).is_none()) break;
            }
            if (!got) pause(kRollcallPollInterval);
        }
        self.attr("_last_rollcall_readout") = py::str(readout);
        return parse(stream());
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        call_out(logger().attr("debug"), "Roll-call failed for a port; treating as no reply.",
                 "exc_info"_a = value_with_tb(with_frame(e, "_rollcall")));
        self.attr("_last_rollcall_readout") = py::str("");
        return py::none();
    }
}

void get_instruments_list(py::object self) {
    py::list kept_ports, kept_serials, kept_cache, type_lists;
    py::object ports = self.attr("zelvo_ports");
    py::object cache = self.attr("_rollcall_cache");
    py::list serials(self.attr("zelvo_serials"));
    for (size_t idx = 0; idx < serials.size(); ++idx) {
        py::object port = serials[idx];
        py::object cached = idx < py::len(cache) ? py::object(cache[py::int_(idx)]) : py::none();
        bool has_cached = PyUnicode_Check(cached.ptr()) && truthy(cached);
        py::object types = py::none();
        self.attr("_last_rollcall_readout") = py::str("");
        if (is_open(port)) {
            if (has_cached) types = call_out(self.attr("_parse_rollcall"), cached);
            if (types.is_none()) {
                RollcallPrefix prefix(self, has_cached ? cached : py::none());
                types = call_out(self.attr("_rollcall"), port);
            }
        }
        if (types.is_none()) {
            py::object dev = idx < py::len(ports) ? py::object(ports[py::int_(idx)]) : port;
            py::object reason = call_out(self.attr("_rollcall_failure_reason"),
                                         has_cached ? cached : self.attr("_last_rollcall_readout"));
            call_out(self.attr("rollcall_failures").attr("append"),
                     format_text("{}: {}", dev, reason));
            call_out(logger().attr("warning"), "Dropping detected port %s: %s.", dev, reason);
            try {
                if (is_open(port)) call_out(port.attr("close"));
            } catch (py::error_already_set &e) {
                if (!is_ordinary(e)) throw;
            }
            continue;
        }
        kept_ports.append(ports[py::int_(idx)]);
        kept_serials.append(port);
        kept_cache.append(cached);
        type_lists.append(types);
    }
    self.attr("zelvo_ports") = kept_ports;
    self.attr("zelvo_serials") = kept_serials;
    self.attr("_rollcall_cache") = kept_cache;
    self.attr("instruments_list") = type_lists;
}

// ---------------------------------------------------------------------------------------------
// Groups, shutdown, connect.

void add_group(py::object self, py::object group) {
    py::object groups = self.attr("groups");
    size_t index = py::len(groups);
    py::object instruments = self.attr("instruments_list");
    if (index >= py::len(instruments))
        raise_error("ZelvoConnectionError",
                    "No more Zelvo ports available for group " + std::to_string(index) + ".");
    // After close() the roll calls are still listed but their ports are gone.
    py::object serials = self.attr("zelvo_serials");
    if (index >= py::len(serials))
        raise_error("ZelvoConnectionError",
                    "Cannot add group " + std::to_string(index) +
                        ": this ZelvoInterface has been closed \u2014 connect again to use its "
                        "ports.");
    py::object hardware = instruments[py::int_(index)];
    size_t position = 0;
    for (py::handle driver : group.attr("inst")) {
        if (position >= py::len(hardware))
            raise_error("ZelvoInstrumentMismatchError",
                        "Group defines more instruments than detected at the port.");
        py::object software = driver.attr("instrument_id_number");
        py::object detected = hardware[py::int_(position)];
        if (software.not_equal(detected))
            raise_error(
                "ZelvoInstrumentMismatchError",
                format_text("Instrument at position {} is type {} in software but type {} on "
                            "hardware.  Check connections and group definition.",
                            position + 1, software, detected)
                    .cast<std::string>());
        ++position;
    }
    call_out(groups.attr("append"), group);
    group.attr("linkhub") = call_out(own_global("LinkHub"), serials[py::int_(index)], group);
}

void stop_all(py::object self) {
    for (py::handle group : self.attr("groups")) call_out(group.attr("stop_all"));
}

void close_ports(py::object self) {
    for (py::handle port : self.attr("zelvo_serials")) {
        try {
            if (is_open(port)) call_out(port.attr("close"));
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
        }
    }
    self.attr("zelvo_serials") = py::list();
}

void close(py::object self) {
    for (py::handle group : self.attr("groups")) {
        py::object link = group.attr("linkhub");
        if (!link.is_none()) call_out(link.attr("stop"));
    }
    call_out(self.attr("_close_ports"));
}

py::object connect(py::object scan_all_ports, py::kwargs scan_kwargs) {
    py::object iface = call_out(own_global("ZelvoInterface"),
                                "scan_all_ports"_a = truthy(scan_all_ports), **scan_kwargs);
    if (truthy(iface.attr("zelvo_serials"))) return iface;
    py::object failures = iface.attr("rollcall_failures");
    if (truthy(failures))
        raise_error("ZelvoConnectionError",
                    (py::str("Found Zelvo hardware but no port completed its roll call:\n  ") +
                     call_out(py::str("\n  ").attr("join"), failures))
                        .cast<std::string>());
    raise_error("ZelvoConnectionError",
                "No Zelvo devices found. Check USB connections and driver installation.");
}

// ---------------------------------------------------------------------------------------------
// Registration.

const char *const kClassDoc = R"(Top-level handle on the instrument chains attached to this machine.

Constructing one scans the serial ports, keeps the ports on which a chain answers and
reads each chain's roll call (the type codes of its instruments in chain order). Then
attach one group per kept port, in port order, and work the instruments:

    iface = zelvokit.connect(usb_serial="A1B2C3")   # or port="/dev/cu.usbmodem1101"
    group = zelvokit.UnitBank([1, 2])               # a peristaltic pump, a selector valve
    iface.add_group(group)
    pump, valve = group.inst
    valve.home()
    pump.run(flow_rate=5.0, volume=1.0)
    valve.select_port(3)
    iface.close()

The interface is also a context manager: leaving a ``with connect() as iface:`` block
closes it. Without a selection every USB serial port with a vendor id is opened and
probed, which disturbs other programs using such ports: pass ``usb_serial`` (it survives
replugging) or ``port`` to touch only your boards.)";

// safe_session: a context manager made from a generator, as contextlib.contextmanager makes
// one, so it is the interpreter's own in every respect: each call gives a single-use session (a
// second entry fails as contextlib's does and never runs a second session), and it serves as a
// decorator too. The generator yields the interface; an exception leaving the block, whatever
// its kind, stops every instrument and then goes on unchanged, with its traceback. An error
// while stopping replaces it, with it as its context.
void register_safe_session(py::module_ &m, py::object cls) {
    const char *source = "def safe_session(self):\n"
                         "    try:\n"
                         "        yield self\n"
                         "    except BaseException:\n"
                         "        self.stop_all()\n"
                         "        raise\n";
    py::dict ns;
    ns["__builtins__"] = builtins_module();
    ns["__name__"] = m.attr("__name__");
    run_source(source, "zelvokit/discovery", ns);
    py::object generator = ns["safe_session"];
    generator.attr("__qualname__") = "ZelvoInterface.safe_session";
    generator.attr("__doc__") =
        "Context manager: an exception leaving the block stops every instrument first\n"
        "(stop_all()), then goes on unchanged. Use it around work that starts pumps: leaving\n"
        "a `with connect()` block only closes the link, and a pump that is running keeps\n"
        "running. Single use, like any generator-made context manager; also a decorator.";
    py::setattr(cls, "safe_session", call_out(m.attr("contextmanager"), generator));
}

void register_interface(const Initialising &initialising, py::module_ &m) {
    py::class_<Interface> cls(m, "ZelvoInterface", py::dynamic_attr(), kClassDoc);
    cls.attr("BAUDRATE") = 115200;
    cls.attr("SETTLE_DELAY") = 0.4;
    cls.attr("ANNOUNCE_TIMEOUT") = 1.5;
    cls.attr("PROBE_TIMEOUT") = 3.0;
    cls.attr("ROLLCALL_TIMEOUT") = 12.0;
    cls.attr("ROLLCALL_RETRY_INTERVAL") = 5.0;
    cls.attr("SERIAL_IO_TIMEOUT") = 0.5;
    cls.attr("MAX_SCAN_WORKERS") = 8;

    py::object none = py::none();
    def_init(cls, &init_interface, "scan_all_ports"_a = false, "vendor_ids"_a = none, "port"_a = none,
            "ports"_a = none, "usb_serial"_a = none, "max_scan_workers"_a = none,
            "settle_delay"_a = none, "announce_timeout"_a = none, "probe_timeout"_a = none,
            "rollcall_timeout"_a = none, "rollcall_retry_interval"_a = none,
            "serial_io_timeout"_a = none);
    cls.def_static("_normalize_vendor_ids", &normalize_vendor_ids, "vendor_ids"_a,
                   ZELVO_DOC("_normalize_vendor_ids(vendor_ids)",
                             "None, or the set of allowed USB vendor ids."));
    cls.def("_find_zelvo_ports", &find_zelvo_ports,
            ZELVO_DOC("_find_zelvo_ports(self, /)",
                      "Scan the serial ports; record the detected ones in enumeration order."));
    cls.def_static("_normalize_selection", &normalize_selection, "single"_a, "multiple"_a,
                   "what"_a,
                   ZELVO_DOC("_normalize_selection(single, multiple, what)",
                             "None, or the non-empty set of selectors given."));
    cls.def("_selection_active", &selection_active, ZELVO_DOC("_selection_active(self, /)", ""));
    cls.def("_matches_selection", &matches_selection, "port_info"_a,
            ZELVO_DOC("_matches_selection(self, /, port_info)",
                      "Whether the port is selected by its device path (as given, or as the file\n"
                      "a selected symbolic link leads to) or its USB serial number."));
    cls.def_static("_describe_ports", &describe_ports, "port_infos"_a,
                   ZELVO_DOC("_describe_ports(port_infos)",
                             "One line per port: device, serial number and vendor id."));
    cls.def("_is_scan_candidate", &is_scan_candidate, "port_info"_a,
            ZELVO_DOC("_is_scan_candidate(self, /, port_info)",
                      "Whether to open and probe the port."));
    cls.def("_probe_port", &probe_port, "port_info"_a,
            ZELVO_DOC("_probe_port(self, /, port_info)",
                      "Open and probe one port. Returns None, or (device, serial_port, "
                      "cached_rollcall)\nwith the port left open; cached_rollcall is the text "
                      "read after the probe, or\nNone when the board announced itself. On POSIX "
                      "the port is opened for exclusive\nuse, so a board another interface holds "
                      "is busy and gives None."));
    cls.def("_get_instruments_list", &get_instruments_list,
            ZELVO_DOC("_get_instruments_list(self, /)",
                      "Roll call of every detected port; drop the ports without a usable one."));
    cls.def_static("_rollcall_failure_reason", &rollcall_failure_reason, "readout"_a,
                   ZELVO_DOC("_rollcall_failure_reason(readout)", ""));
    cls.def("_rollcall", &rollcall, "port"_a,
            ZELVO_DOC("_rollcall(self, /, port)",
                      "One roll-call exchange; returns the type codes or None."));
    cls.def_static("_parse_rollcall", &parse_rollcall, "readout"_a,
                   ZELVO_DOC("_parse_rollcall(readout)",
                             "The type codes of the first complete answer line, or None."));
    cls.def("add_group", &add_group, "group"_a,
            ZELVO_DOC("add_group(self, /, group)",
                      "Bind the next port to `group` after checking it against that port's "
                      "roll call,\nand start the group's link (group.linkhub). Groups take the "
                      "kept ports in order.\n\nSends nothing and returns at once. Raises "
                      "ZelvoInstrumentMismatchError when a\ndriver's type code differs from the "
                      "roll call or the group is longer than the chain\n(nothing is bound then), "
                      "ZelvoConnectionError when no port is left or the\ninterface is closed."));
    cls.def("stop_all", &stop_all,
            ZELVO_DOC("stop_all(self, /)",
                      "Stop every instrument of every group (also emergency_stop).\n\n"
                      "Each instrument's stop() waits for its acknowledgement (OK_TIMEOUT, 3 s);\n"
                      "a failure is logged and skipped, so one silent instrument does not keep\n"
                      "the others running. Raises nothing for such failures."));
    cls.attr("emergency_stop") = cls.attr("__dict__")["stop_all"];
    register_safe_session(m, cls);
    cls.def("close", &close,
            ZELVO_DOC("close(self, /)",
                      "Stop every group's link, then close every port; also on leaving a with "
                      "block.\n\nIt sends no stop to the instruments: a pump that is running "
                      "keeps running (see\nsafe_session). Waits for the link threads to end "
                      "(see LinkHub.stop); harmless when\nrepeated."));
    cls.def("_close_ports", &close_ports, ZELVO_DOC("_close_ports(self, /)", ""));
    cls.def("__enter__", [](py::object self) { return self; }, ZELVO_DOC("__enter__(self, /)", ""));
    cls.def(
        "__exit__", [](py::object self, py::args) { call_out(self.attr("close")); },
        ZELVO_DOC("__exit__(self, /, *args)", ""));
    cls.def_property_readonly(
        "ports",
        [](py::object self) {
            // py::list(x) would hand back the same list object: take a copy.
            PyObject *copy = PySequence_List(self.attr("zelvo_ports").ptr());
            if (!copy) throw py::error_already_set();
            return py::reinterpret_steal<py::list>(copy);
        },
        "Device paths of the kept ports (a copy).");

    py::object optional = import_module(initialising, "typing").attr("Optional");
    py::object opt_float = optional[py::type::of(py::float_())];
    py::dict annotations("scan_all_ports"_a = py::type::of(py::bool_()),
                         "max_scan_workers"_a = optional[py::type::of(py::int_())],
                         "settle_delay"_a = opt_float, "announce_timeout"_a = opt_float,
                         "probe_timeout"_a = opt_float, "rollcall_timeout"_a = opt_float,
                         "rollcall_retry_interval"_a = opt_float,
                         "serial_io_timeout"_a = opt_float, "return"_a = py::none());
    const char *timing = "max_scan_workers=None, settle_delay=None, announce_timeout=None, "
                         "probe_timeout=None, rollcall_timeout=None, "
                         "rollcall_retry_interval=None, serial_io_timeout=None";
    py::setattr(cls, "__init__",
                forwarder(cls.attr("__init__"), "zelvokit.discovery", "__init__",
                          "ZelvoInterface.__init__",
                          std::string("self, scan_all_ports=False, *, vendor_ids=None, "
                                      "port=None, ports=None, usb_serial=None, ") + timing,
                          "self, scan_all_ports, vendor_ids, port, ports, usb_serial, "
                          "max_scan_workers, settle_delay, announce_timeout, probe_timeout, "
                          "rollcall_timeout, rollcall_retry_interval, serial_io_timeout",
                          annotations,
                          py::str("Scan the serial ports and read the roll call of every chain found.\n\n"
                          "scan_all_ports: also probe ports without a USB vendor id.\n"
                          "vendor_ids: allowlist of USB vendor ids (an int or an iterable).\n"
                          "port, ports: device paths to open, and no others.\n"
                          "usb_serial: USB serial numbers to open, and no others.\n"
                          "The other keywords override the class's timing constants of the "
                          "same name in upper case; None keeps the class value.\n\n"
                          "Blocks for the scan and the roll calls: a port that does not answer "
                          "costs about\nSETTLE_DELAY + ANNOUNCE_TIMEOUT + PROBE_TIMEOUT "
                          "(4.9 s by default), up to MAX_SCAN_WORKERS\nports at once, and a roll "
                          "call up to ROLLCALL_TIMEOUT (12 s). Raises ZelvoValueError\nfor a bad "
                          "selection or vendor_ids, ZelvoConnectionError when a selection matches "
                          "no\nlisted port; ports on POSIX are opened for exclusive use, so a "
                          "board another\ninterface holds is skipped as busy.")));
}

}  // namespace

ZELVO_MODULE(discovery, m) {
    m.doc() = "Discovery of instrument chains on serial ports, and the top-level interface.";
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature
    // What the module imports, bound by name and looked up at each use, so a caller or a test
    // can substitute any of them.
    py::module_ futures = import_module(initialising, "concurrent.futures");
    m.attr("ThreadPoolExecutor") = futures.attr("ThreadPoolExecutor");
    m.attr("as_completed") = futures.attr("as_completed");
    for (const char *name : {"logging", "re", "time"})
        m.attr(name) = import_module(initialising, name);
    m.attr("contextmanager") = import_module(initialising, "contextlib").attr("contextmanager");
    m.attr("Optional") = import_module(initialising, "typing").attr("Optional");
    import_module(initialising, "serial.tools.list_ports");
    m.attr("serial") = import_module(initialising, "serial");
    m.attr("LinkHub") = import_module(initialising, "zelvokit.linkhub").attr("LinkHub");
    for (const char *name :
         {"ZelvoConnectionError", "ZelvoInstrumentMismatchError", "ZelvoValueError"})
        m.attr(name) = exc_class(name);
    m.attr("logger") = get_logger(initialising, "zelvokit.discovery");

    py::module_ re = import_module(initialising, "re");
    m.attr("_HOST_SLOT_RE") = call_out(re.attr("compile"), kHostSlotPattern);
    m.attr("_NOT_CHAIN_HEAD_RE") =
        call_out(re.attr("compile"), kNotChainHeadPattern, re.attr("IGNORECASE"));
    m.attr("_NOT_CHAIN_HEAD_HINT") = py::str(kNotChainHeadHint);

    register_interface(initialising, m);

    py::object impl = py::cpp_function(&connect, py::name("connect"), "scan_all_ports"_a = false);
    m.attr("connect") = forwarder(
        impl, "zelvokit.discovery", "connect", "connect", "scan_all_ports=False, **scan_kwargs",
        "scan_all_ports, **scan_kwargs",
        py::dict("scan_all_ports"_a = py::type::of(py::bool_()),
                 "return"_a = m.attr("ZelvoInterface")),
        py::str("Build a ZelvoInterface and return it when at least one chain answered its roll call.\n\n"
        "scan_all_ports and every further keyword go to the ZelvoInterface constructor\n"
        "(vendor_ids, port, ports, usb_serial and the timing overrides); it blocks for the\n"
        "scan and raises what the constructor raises. Raises ZelvoConnectionError when no\n"
        "chain is usable: none found (or each is held by another interface), or none\n"
        "completed its roll call."));
    declare_operations(m);
}
