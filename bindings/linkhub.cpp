// zelvokit.linkhub: the serial link of one chain. A LinkHub runs two workers on a pool of its
// own: the write/read thread moves queued commands to the port and cuts the bytes that arrive
// into reply lines; the distributor routes each line by its address prefix and keywords to one
// flag queue of one instrument of the group. Failures of either worker are recorded on the
// link (thread_error, thread_died, then thread_stop_event) and logged, never raised elsewhere.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <frameobject.h>

// Where poll() exists the write/read thread waits for a command and for the port's bytes at
// once (with select() where poll() refuses the port); elsewhere it keeps the timed wait for a
// command alone.
#if !defined(_WIN32) && __has_include(<poll.h>)
#define ZELVO_LINK_POLL 1
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#if __has_include(<sys/select.h>)
#define ZELVO_LINK_SELECT 1
#include <sys/select.h>
#endif
#endif

#include "zelvo/lines.hpp"
#include "zelvo/py/common.hpp"
#include "zelvo/py/declared.hpp"
#include "zelvo/py/instrument.hpp"
#include "zelvo/routing.hpp"

namespace py = pybind11;
using namespace zelvo::py;
namespace core = zelvo::core;

namespace {

struct LinkHub {};

// Longest wait for a command or a line per pass, and the idle sleep while the port is missing
// or closed: it bounds how long a worker needs to notice the stop event.
constexpr double kPassTimeout = 0.01;
constexpr int kPassTimeoutMs = static_cast<int>(kPassTimeout * 1000);
// While a line stays half received, the port is left out of the wait for a while so its bytes
// gather: 1 ms after the first partial read, doubling on each further one up to this bound. A
// reply split in two costs about a millisecond; a port that delivers one byte at a time costs
// about as many passes as the timed wait did, not one per byte.
constexpr int kMaxHoldMs = 8;

py::handle serial_exception() {
    return ZELVO_CACHED(import_module(initialising, "serial").attr("SerialException"));
}

// The module's logger, looked up at each use as a module global would be.
py::object logger() { return own_global("logger"); }

// A serial failure (a write time-out included) or an operating-system error: the port is gone.
bool is_port_failure(const py::error_already_set &e) {
    return e.matches(serial_exception()) || e.matches(PyExc_OSError);
}

py::object steal_or_throw(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// An error raised under a C++ body has no Python frame to show: add one named after the
// operation, in the module's namespace, so a logged traceback says where it was.
py::error_already_set with_frame(py::error_already_set &e, const char *function) {
    return zelvo::py::with_frame(e, "zelvokit/linkhub", function, own_globals());
}

// ---------------------------------------------------------------------------------------------
// Guard, link-loss handler, health and stop.

// Runs one worker body; any exception it raises becomes the link's failure state, in the order
// error, died, log, stop, so a caller that sees the stop event and then `thread_died` finds the
// error already recorded.
void run_guarded(py::object self, py::object target, py::args target_args) {
    try {
        call_out(target, *target_args);
    } catch (py::error_already_set &e) {
        py::object exc = value_with_tb(e);
        self.attr("thread_error") = exc;
        call_out(self.attr("thread_died").attr("set"));
        py::object name = py::getattr(target, "__name__", target);
        call_out(logger().attr("error"),
                 "Zelvo serial background thread %s crashed; serial communication has stopped.",
                 name, py::arg("exc_info") = exc);
        call_out(self.attr("thread_stop_event").attr("set"));
    }
}

// False also once the interpreter finalizes: its workers are ended then (instrument.hpp).
bool is_alive(py::object self) { return !link_stopped(self) && !link_died(self); }

// The first port failure is fatal and reported once; later ones change nothing. Runs only on
// the write/read thread, so the test of thread_died and setting it need no lock.
void mark_connection_lost(py::object self, py::object exc, py::object what) {
    if (!PyExceptionInstance_Check(exc.ptr())) bad_arg_type("exc", "BaseException", exc);
    if (!PyUnicode_CheckExact(what.ptr())) bad_arg_type("what", "str", what);
    if (event_is_set(self.attr("thread_died"))) return;
    self.attr("thread_error") = exc;
    call_out(self.attr("thread_died").attr("set"));
    py::object log = logger();
    call_out(log.attr("error"),
             "Zelvo connection lost \u2014 the instrument was turned off or unplugged.");
    call_out(log.attr("debug"), "Zelvo serial %s failure that triggered connection-lost:", what,
             py::arg("exc_info") = exc);
    call_out(self.attr("thread_stop_event").attr("set"));
}

// Once the interpreter finalizes there is nothing to stop or wait for: the interpreter has ended
// the workers, and the link is left as it stands (instrument.hpp); the system closes the port.
void link_stop(py::object self) {
    if (thread_end::finalizing()) return;
    call_out(self.attr("thread_stop_event").attr("set"));
    call_out(self.attr("executor").attr("shutdown"), py::arg("wait") = true);
}

// ---------------------------------------------------------------------------------------------
// Waking the write/read thread.
//
// The outgoing queue is a queue.Queue whose put() also writes one byte to a non-blocking pipe
// the queue owns. The write/read thread waits on that pipe together with the port's descriptor,
// so it wakes as soon as a command is queued or the port has bytes, and never later than one
// pass. The item goes on the queue before the byte goes into the pipe, and the thread looks at
// the queue before it waits and empties the pipe only after a wake: a put that the look missed
// always leaves a byte for the wait to see. The wait is poll(); where poll() refuses the port's
// descriptor (macOS does not poll tty devices) it is select() on the same two descriptors, as
// long as both are below FD_SETSIZE. Without poll() or without a pipe the thread keeps the timed
// wait for a command; a port whose descriptor neither can watch is read once a pass, as with
// that wait, while a queued command still ends the wait at once.

constexpr const char *kWakeAttr = "_zelvo_wake";

// How the write/read thread watches the port's descriptor: with the wake pipe in poll(), or in
// select(), or not at all (the port is then read once a pass).
enum class PortWait { poll, select, none };

#ifdef ZELVO_LINK_POLL
constexpr const char *kWakeCapsule = "zelvokit.linkhub.wake";

// The pipe of one outgoing queue. The link's write/read thread closes it as it ends, so a
// stopped link holds no descriptor however long it stays referenced; the queue lives on and
// takes puts, which then wake nobody. The lock keeps a put from writing into a descriptor
// number that close() has just given back to the system. The reading end is used only by the
// write/read thread, which is also the one that closes it.
struct WakePipe {
    std::mutex lock;
    int read_fd;
    int write_fd;

    WakePipe(int r, int w) : read_fd(r), write_fd(w) {}

    void signal() {
        std::lock_guard<std::mutex> hold(lock);
        if (write_fd < 0) return;
        char byte = 0;
        // A full pipe already holds a wake; nothing else can go wrong that a reader would miss.
        [[maybe_unused]] ssize_t n = ::write(write_fd, &byte, 1);
    }

    void close() {
        std::lock_guard<std::mutex> hold(lock);
        close_fds();
    }

    // close() unless the lock is taken; in a child made by fork(), a thread of the parent that
    // held it is not there to let it go.
    void try_close() {
        std::unique_lock<std::mutex> hold(lock, std::try_to_lock);
        if (hold.owns_lock()) close_fds();
    }

  private:
    void close_fds() {
        for (int *fd : {&read_fd, &write_fd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
};

#if !defined(__linux__)
bool set_fd_flags(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    int fd_flags = ::fcntl(fd, F_GETFD);
    return fl >= 0 && fd_flags >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
           ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) == 0;
}
#endif

// Both ends non-blocking and close-on-exec; None when the process has no descriptor to spare,
// and the queue then wakes nobody (its reader keeps the timed wait).
py::object make_wake_pipe() {
    int fds[2];
#if defined(__linux__)
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return py::none();
#else
    if (::pipe(fds) != 0) return py::none();
    if (!set_fd_flags(fds[0]) || !set_fd_flags(fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return py::none();
    }
#endif
    auto *pipe = new WakePipe(fds[0], fds[1]);
    PyObject *capsule = PyCapsule_New(pipe, kWakeCapsule, [](PyObject *cap) {
        auto *p = static_cast<WakePipe *>(PyCapsule_GetPointer(cap, kWakeCapsule));
        p->close();
        delete p;
    });
    if (!capsule) {
        pipe->close();
        delete pipe;
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(capsule);
}

// The capsule holding a queue's wake pipe, or a null object when it has none (any other queue,
// or no pipe). Whoever waits on the pipe keeps the capsule, so the descriptors stay open even if
// the queue goes away meanwhile.
py::object wake_capsule(py::handle q) {
    py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(q.ptr(), nullptr));
    if (!dict) {
        PyErr_Clear();
        return py::object();
    }
    PyObject *cap = PyDict_GetItemString(dict.ptr(), kWakeAttr);  // borrowed
    if (!cap || !PyCapsule_IsValid(cap, kWakeCapsule)) return py::object();
    return py::reinterpret_borrow<py::object>(cap);
}

WakePipe *wake_pipe(py::handle capsule) {
    return static_cast<WakePipe *>(PyCapsule_GetPointer(capsule.ptr(), kWakeCapsule));
}

void signal_wake(py::handle q) {
    if (py::object capsule = wake_capsule(q)) wake_pipe(capsule)->signal();
}

void drain_wake(const WakePipe &p) {
    char buf[256];
    while (::read(p.read_fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
    }
}

// The capsule of the pipe a link's write/read thread is about to wait on (that of its outgoing
// queue), or a null object. Raises nothing: a link without the attribute fails on its first
// pass, with the interpreter's own error.
py::object link_wake_capsule(py::handle link) {
    py::object q = py::reinterpret_steal<py::object>(
        PyObject_GetAttrString(link.ptr(), "zelvo_write_queue"));
    if (!q) {
        PyErr_Clear();
        return py::object();
    }
    return wake_capsule(q);
}

void close_wake(py::handle capsule) {
    if (capsule) wake_pipe(capsule)->close();
}

// In a child made by fork(): closes the child's copies of a queue's pipe descriptors, so that
// the queue wakes nobody from then on; the parent's descriptors are its own and stay open. The
// lock is only tried: a thread of the parent that held it at the fork is not in the child to
// let it go, and the copies then stay open (that thread also holds the capsule, which the child
// therefore never frees: its close() never waits for the lock either).
void close_wake_copies_in_child(py::handle q) {
    if (py::object capsule = wake_capsule(q)) wake_pipe(capsule)->try_close();
}
#else
py::object make_wake_pipe() { return py::none(); }
void signal_wake(py::handle) {}
py::object link_wake_capsule(py::handle) { return py::object(); }
void close_wake(py::handle) {}
void close_wake_copies_in_child(py::handle) {}
#endif

// A put that does not wait is made under a bounded hold of the queue's lock (see queue_put_held),
// so a caller interrupted here never leaves the lock to strand the write/read thread. The
// package's own puts (queue_put) have found the lock free just before; a full bounded queue, a
// put that may wait and a stranded lock go through queue.Queue.put as any queue's would.
void waking_queue_put(py::handle self, py::handle item, py::handle block, py::handle timeout) {
    if (!(truthy(block) && timeout.is_none() && queue_put_held(self, item) == HeldPut::put))
        call_out(queue_class().attr("put"), self, item, block, timeout);
    signal_wake(self);
}

// queue.Queue with put() waking the write/read thread through the queue's wake pipe, when it
// has one; every other method is the base class's.
py::handle waking_queue_class() {
    return ZELVO_CACHED([] {
        py::object cls = call_out(
            builtins_module().attr("type"), "_WakingQueue", py::make_tuple(queue_class()),
            py::dict(py::arg("__module__") = "zelvokit.linkhub",
                     py::arg("__doc__") = "A queue.Queue whose put() also wakes the link's "
                                          "write/read thread."));
        py::options options;
        options.disable_function_signatures();
        std::string doc = ZELVO_DOC("put(self, /, item, block=True, timeout=None)", "") +
                          queue_class().attr("put").attr("__doc__").cast<std::string>();
        cls.attr("put") = py::cpp_function(
            &waking_queue_put, py::name("put"), py::is_method(cls), py::arg("item"),
            py::arg("block") = true, py::arg("timeout") = py::none(), doc.c_str());
        // The class is not in the module's namespace, so the module's pass does not reach it:
        // its put() is declared here, and a wrong call reads as for queue.Queue.put.
        declared_detail::declare_class(cls, "zelvokit.linkhub");
        return cls;
    }());
}

// A new outgoing queue: unbounded, with its own wake pipe (held in the queue's dict, so it is
// closed when the queue goes away).
py::object new_write_queue() {
    py::object q = call_out(waking_queue_class());
    py::setattr(q, kWakeAttr, make_wake_pipe());
    return q;
}

#ifdef ZELVO_LINK_POLL
// The port's descriptor to wait on, or -1: a port object without fileno() (loop://, socket://
// and other URL handlers), or whose fileno() fails with an ordinary error, is waited for by the
// pass timeout alone. Such a failure says nothing about the link, so it is not a lost port.
int port_descriptor(py::handle port) {
    try {
        py::object fd = call_out(port.attr("fileno"));
        if (!PyLong_Check(fd.ptr())) return -1;
        long n = PyLong_AsLong(fd.ptr());
        if (n == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return -1;
        }
        return n >= 0 && n <= INT_MAX ? static_cast<int>(n) : -1;
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return -1;
    }
}

// What one wait saw.
struct Wakes {
    int ready = 0;         // as poll() answers: below 0 the wait failed, 0 it timed out
    bool pipe = false;     // a command was queued
    bool port = false;     // the port's descriptor is readable (bytes, or hung up)
    bool refused = false;  // the port's descriptor cannot be watched this way
};

// poll() on the wake pipe and the port's descriptor (-1: the pipe alone), with the GIL
// released. Interrupted by a signal, it reports a wake with nothing ready.
Wakes poll_released(int pipe_fd, int port_fd, int timeout_ms) {
    pollfd fds[2] = {};
    fds[0].fd = pipe_fd;
    fds[1].fd = port_fd;  // poll() skips a negative descriptor
    fds[0].events = fds[1].events = POLLIN;
    int error = 0;
    Wakes w;
    w.ready = without_gil([&fds, timeout_ms, &error] {
        int r = ::poll(fds, 2, timeout_ms);
        error = errno;
        return r;
    });
    if (w.ready < 0) {
        if (error == EINTR) w.ready = 0;
        return w;
    }
    w.pipe = fds[0].revents != 0;
    w.refused = (fds[1].revents & POLLNVAL) != 0;
    w.port = fds[1].revents != 0 && !w.refused;
    return w;
}

#ifdef ZELVO_LINK_SELECT
bool fits_select(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

// select() on the same two descriptors, both below FD_SETSIZE, with the GIL released. A
// descriptor select() calls bad is reported as refused, for the caller to tell a port closed
// under the wait from one select() cannot watch.
Wakes select_released(int pipe_fd, int port_fd, int timeout_ms) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(pipe_fd, &readable);
    FD_SET(port_fd, &readable);
    timeval timeout{};
    timeout.tv_sec = timeout_ms / 1000;
    timeout.tv_usec = (timeout_ms % 1000) * 1000;
    int error = 0;
    Wakes w;
    w.ready = without_gil([&readable, &timeout, &error, nfds = std::max(pipe_fd, port_fd) + 1] {
        int r = ::select(nfds, &readable, nullptr, nullptr, &timeout);
        error = errno;
        return r;
    });
    if (w.ready < 0) {
        if (error == EINTR || error == EBADF) w.ready = 0;
        w.refused = error == EBADF;
        return w;
    }
    w.pipe = FD_ISSET(pipe_fd, &readable);
    w.port = FD_ISSET(port_fd, &readable);
    return w;
}
#endif
#endif

// What the write/read thread knows of its port's descriptor between passes.
struct PortWatch {
    PortWait how = PortWait::poll;
    bool quiet = false;  // it woke the wait but the read gave nothing: left out until text comes
    bool woke = false;   // this pass's wait ended on it
    int hold_ms = 0;     // how long the next wait leaves it out while a line is half received

    // After each read: a descriptor that wakes the wait without giving text (hung up) is left
    // out of the wait, which then paces the passes as the timed wait does, until a read brings
    // text again; a line still half received holds the port back longer each time.
    void after_read(bool got_text, bool line_pending) {
        if (got_text)
            quiet = false;
        else if (woke)
            quiet = true;
        if (!line_pending)
            hold_ms = 0;
        else if (got_text)
            hold_ms = std::min(hold_ms == 0 ? 1 : 2 * hold_ms, kMaxHoldMs);
    }

    // The descriptor of an open port was refused: poll() gives way to select(), and select()
    // to reading the port once a pass.
    void refused() {
#ifdef ZELVO_LINK_SELECT
        how = how == PortWait::poll ? PortWait::select : PortWait::none;
#else
        how = PortWait::none;
#endif
    }

#ifdef ZELVO_LINK_POLL
    Wakes wait(int pipe_fd, int port_fd, int timeout_ms) const {
#ifdef ZELVO_LINK_SELECT
        if (how == PortWait::select && port_fd >= 0) {
            if (fits_select(pipe_fd) && fits_select(port_fd))
                return select_released(pipe_fd, port_fd, timeout_ms);
            port_fd = -1;  // beyond what select() can hold: the port is read once a pass
        }
#endif
        return poll_released(pipe_fd, port_fd, timeout_ms);
    }
#endif
};

// Tests on systems whose poll() watches ttys reach the select() wait through this attribute,
// set true on a LinkHub subclass; nothing else sets it.
constexpr const char *kSelectWaitAttr = "_zelvo_wait_with_select";

PortWatch new_port_watch(py::handle link) {
    PortWatch watch;
#ifdef ZELVO_LINK_SELECT
    if (truthy(py::getattr(link, kSelectWaitAttr, py::bool_(false)))) watch.how = PortWait::select;
#else
    (void)link;
#endif
    return watch;
}

// One pass's wait: the first command, taken as soon as one is queued or the port has bytes, and
// never waiting longer than the pass timeout.
std::optional<py::object> wait_for_work(py::handle outgoing, py::handle port, PortWatch &watch) {
    watch.woke = false;
#ifdef ZELVO_LINK_POLL
    py::object capsule = wake_capsule(outgoing);
    const WakePipe *pipe = capsule ? wake_pipe(capsule) : nullptr;
    // No pipe, or the closed one of a stopped link's queue: the timed wait.
    if (!pipe || pipe->read_fd < 0) return queue_take(outgoing, kPassTimeout);
    if (auto command = queue_take_nowait(outgoing)) return command;
    int port_fd = watch.how != PortWait::none && !watch.quiet ? port_descriptor(port) : -1;
    int budget = kPassTimeoutMs;
    Wakes w;
    if (watch.hold_ms > 0 && port_fd >= 0) {
        w = poll_released(pipe->read_fd, -1, watch.hold_ms);
        budget -= watch.hold_ms;
    }
    if (w.ready == 0) w = watch.wait(pipe->read_fd, port_fd, budget);
    // The wait itself failing would make every pass return at once: wait for a command instead.
    if (w.ready < 0) return queue_take(outgoing, kPassTimeout);
    // A descriptor refused while the port is open (macOS does not poll devices) is watched
    // another way from the next pass on; one closed under the wait is the next pass's business.
    if (w.refused) {
        if (truthy(port.attr("is_open"))) watch.refused();
    } else {
        watch.woke = w.port;
    }
    if (w.pipe) drain_wake(*pipe);
    return queue_take_nowait(outgoing);
#else
    (void)port, (void)watch;
    return queue_take(outgoing, kPassTimeout);
#endif
}

// ---------------------------------------------------------------------------------------------
// Write/read thread.

void link_write(py::object self, py::object port, py::object command) {
    if (!PyUnicode_CheckExact(command.ptr())) bad_arg_type("command", "str", command);
    try {
        if (!truthy(port.attr("is_open"))) return;  // closed under us: the command is dropped
        call_out(port.attr("write"), steal_or_throw(PyUnicode_AsUTF8String(command.ptr())));
    } catch (py::error_already_set &e) {
        if (is_port_failure(e)) {
            call_out(self.attr("_mark_connection_lost"), value_with_tb(with_frame(e, "_write")),
                     "write");
            return;
        }
        if (!is_ordinary(e)) throw;
        call_out(logger().attr("warning"), "Serial write failed for %r", command,
                 py::arg("exc_info") = value_with_tb(with_frame(e, "_write")));
    }
}

// bytes.decode("ascii", "ignore"); anything that is not bytes goes through its own decode().
py::object decode_ascii_ignore(py::handle data) {
    if (PyBytes_CheckExact(data.ptr())) {
        std::string_view raw(PyBytes_AS_STRING(data.ptr()),
                             static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
        std::string text = core::drop_non_ascii(raw);
        return steal_or_throw(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    return call_out(data.attr("decode"), "ascii", "ignore");
}

py::object link_read(py::object self, py::object port) {
    py::object out = py::str("");
    try {
        if (truthy(port.attr("is_open"))) {
            py::object waiting = call_out(port.attr("inWaiting"));
            if (truthy(waiting)) out = decode_ascii_ignore(call_out(port.attr("read"), waiting));
        }
    } catch (py::error_already_set &e) {
        if (is_port_failure(e)) {
            call_out(self.attr("_mark_connection_lost"), value_with_tb(with_frame(e, "_read")),
                     "read");
        } else {
            if (!is_ordinary(e)) throw;
            call_out(logger().attr("warning"), "Serial read failed",
                     py::arg("exc_info") = value_with_tb(with_frame(e, "_read")));
        }
    }
    return out;
}

// The text of what _read returned, as UTF-8 bytes for the cutter. It is ASCII unless _read
// was replaced; a value that is not text fails as `pending + value` would.
std::string text_bytes(py::handle text) {
    py::object s = py::reinterpret_borrow<py::object>(text);
    if (!PyUnicode_Check(s.ptr())) {
        s = steal_or_throw(PyNumber_Add(py::str("").ptr(), text.ptr()));
        if (!PyUnicode_Check(s.ptr())) raise_type_error("_read() must return str");
    }
    return utf8_bytes(s);
}

void write_one(py::handle self, py::handle port, py::handle command, py::handle newline) {
    py::object line = steal_or_throw(PyNumber_Add(command.ptr(), newline.ptr()));
    call_out(self.attr("_write"), port, line);
}

// Once the link is stopping (stopped, or dead after a failed write), what is still queued is
// dropped instead of written: a board that stopped reading would hold each write for the whole
// write time-out, so a backlog of thousands would keep stop() and the exit waiting for hours.
// The command in hand counts with the ones still on the queue; one log line gives the number.
void drop_queued(py::handle outgoing) {
    long dropped = 1;
    while (queue_take_nowait(outgoing)) ++dropped;
    call_out(logger().attr("warning"),
             "Link stopping: dropped %d queued command(s) without sending them.", dropped);
}

void manage_communication_body(py::object self, py::object zelvo_ser) {
    core::LineCutter cutter;  // the pending text: what came after the last line end
    PortWatch watch = new_port_watch(self);
    py::str newline("\n");
    while (!event_is_set(self.attr("thread_stop_event"))) {
        if (zelvo_ser.is_none() || !truthy(zelvo_ser.attr("is_open"))) {
            without_gil([] { std::this_thread::sleep_for(std::chrono::duration<double>(kPassTimeout)); });
            continue;
        }
        // Everything queued is written, in queue order, before the port is read; the stop event
        // is looked at before each write, so a link that stops or is lost mid-way drops the rest.
        py::object outgoing = self.attr("zelvo_write_queue");
        for (auto command = wait_for_work(outgoing, zelvo_ser, watch); command;
             command = queue_take_nowait(outgoing)) {
            if (event_is_set(self.attr("thread_stop_event"))) {
                drop_queued(outgoing);
                break;
            }
            write_one(self, zelvo_ser, *command, newline);
        }
        std::string text = text_bytes(call_out(self.attr("_read"), zelvo_ser));
        if (text.empty()) {
            watch.after_read(false, !cutter.pending().empty());
            continue;
        }
        size_t dropped_before = cutter.overflows();
        auto lines = cutter.feed(text);
        watch.after_read(true, !cutter.pending().empty());
        for (size_t i = dropped_before; i < cutter.overflows(); ++i)
            call_out(logger().attr("warning"),
                     "Serial reply ran past %d characters without a line end; dropping it.",
                     core::LineCutter::kMaxPending);
        if (lines.empty()) continue;
        py::object incoming = self.attr("zelvo_read_queue");
        for (const auto &l : lines) {
            py::object line = steal_or_throw(
                PyUnicode_DecodeUTF8(l.data(), static_cast<Py_ssize_t>(l.size()), "surrogatepass"));
            if (!queue_put(incoming, line))
                call_out(logger().attr("warning"),
                         "Read queue stayed locked for %ss; dropping serial line %r.",
                         float_text(kQueueLockBound), line);
        }
    }
    // Pending text and commands still queued are abandoned; the port is closed on the way out.
    if (!zelvo_ser.is_none() && truthy(zelvo_ser.attr("is_open")))
        call_out(zelvo_ser.attr("close"));
}

// However the thread ends, it closes the wake pipe it waited on: a stopped or dead link keeps
// no descriptor while it is referenced, and its queue still takes puts (they wake nobody).
void manage_communication(py::object self, py::object zelvo_ser) {
    py::object wake = link_wake_capsule(self);
    try {
        manage_communication_body(std::move(self), std::move(zelvo_ser));
    } catch (py::error_already_set &e) {
        close_wake(wake);
        throw with_frame(e, "_manage_communication");
    }
    close_wake(wake);
}

// ---------------------------------------------------------------------------------------------
// Distributor thread.

struct Parsed {
    long long inst_num;
    py::object reply;
};

// The address prefix by the core for ASCII text; otherwise by the run's compiled pattern, whose
// \d and \s are wider on other text and which refuses what is not text with the interpreter's
// own error.
Parsed parse(py::handle pattern, py::handle text) {
    if (std::optional<std::string_view> line = ascii_view(text)) {
        core::AddressedLine a = core::split_address(*line);
        if (a.address == 0 && a.reply.size() == line->size())
            return {0, py::reinterpret_borrow<py::object>(text)};
        return {a.address, py::str(a.reply.data(), a.reply.size())};
    }
    py::object m = call_out(pattern.attr("match"), text);
    if (m.is_none()) return {0, py::reinterpret_borrow<py::object>(text)};
    long long n = to_long(py::int_(call_out(m.attr("group"), 1)), "inst_num");
    py::object end = call_out(m.attr("end"));
    py::object reply = steal_or_throw(PyObject_GetItem(
        text.ptr(), py::slice(end, py::none(), py::none()).ptr()));
    return {n, reply};
}

// The flag queue and value for a reply that is not ASCII, by the module's own patterns.
std::pair<const char *, py::object> choose_flag_slow(const py::object &reply) {
    auto has = [&](const char *s) {
        int r = PySequence_Contains(reply.ptr(), py::str(s).ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    auto found = [&](const char *re) {
        return !call_out(own_global(re).attr("search"), reply).is_none();
    };
    if (has("NOTOK") || found("_NOTOK_RE")) return {"flag_NOTOK", call_out(reply.attr("strip"))};
    if (has("DONE")) return {"flag_DONE", py::str("DONE")};
    if (found("_OK_RE") || found("_BAD_RE")) return {"flag_OK", reply};
    if (has("POS") && has("$$$")) return {"flag_POSITION", reply};
    return {"flag_OTHER", reply};
}

// Clear then put: the queues are single-slot flags, so the newest line replaces an unread one.
// A flag queue whose lock stays taken (stranded by an interrupt in the caller's thread) loses
// the line, with a warning, rather than the distributor waiting on it for ever.
void put_flag(py::handle instrument, const char *attr, py::handle value) {
    py::object q = instrument.attr(attr);
    if (queue_clear(q) && queue_put(q, value)) return;
    call_out(logger().attr("warning"), "Flag queue %s stayed locked for %ss; dropping reply %r.",
             attr, float_text(kQueueLockBound), value);
}

void route(py::handle self, py::handle pattern, py::handle line) {
    std::optional<Parsed> parsed;
    try {
        parsed = parse(pattern, line);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        call_out(logger().attr("warning"), "Failed to parse serial line %r; dropping it.", line,
                 py::arg("exc_info") = value_with_tb(with_frame(e, "_parse")));
        return;
    }
    if (parsed->inst_num <= 0) return;  // no prefix, or the host's own slot I0
    py::object inst = self.attr("group").attr("inst");
    if (parsed->inst_num > static_cast<long long>(py::len(inst))) return;
    py::object instrument = inst[py::int_(parsed->inst_num - 1)];
    const py::object &reply = parsed->reply;
    if (std::optional<std::string_view> ascii = ascii_view(reply)) {
        std::string_view text = *ascii;
        core::Flag flag = core::choose_flag(text);
        std::string_view value = core::flag_value(flag, text);
        std::string attr(core::flag_attribute(flag));
        if (value.size() == text.size() && flag != core::Flag::done)
            put_flag(instrument, attr.c_str(), reply);
        else
            put_flag(instrument, attr.c_str(), py::str(value.data(), value.size()));
        return;
    }
    auto [attr, value] = choose_flag_slow(reply);
    put_flag(instrument, attr, value);
}

void distribute_body(py::object self) {
    py::handle pattern = ZELVO_CACHED(
        call_out(import_module(initialising, "re").attr("compile"), R"(^I(\d{1,3})\s)"));
    while (!event_is_set(self.attr("thread_stop_event"))) {
        py::object incoming = self.attr("zelvo_read_queue");
        auto line = queue_take(incoming, kPassTimeout);
        if (!line) continue;
        route(self, pattern, *line);
        // A burst is routed without waiting; the stop event is looked at again only once the
        // queue was found empty.
        while (auto more = queue_take_nowait(incoming)) route(self, pattern, *more);
    }
}

void distribute_read_data(py::object self) {
    try {
        distribute_body(std::move(self));
    } catch (py::error_already_set &e) {
        throw with_frame(e, "_distribute_read_data");
    }
}

// ---------------------------------------------------------------------------------------------
// Construction.

// The pool a link runs its two workers on: at most `max_workers` daemon threads, which nothing
// joins but the link's own stop(). concurrent.futures' ThreadPoolExecutor joins its workers in
// threading's shutdown, before the program's non-daemon threads are joined and its exit
// functions run, and the link's workers run until the link stops: a link there would hang the
// exit. These run on through the exit, so every exit function and finalizer finds the links
// live; the interpreter leaves them where they stand as it finalizes (thread_end.hpp), and the
// operating system closes the ports. Everything here is public concurrent.futures and
// threading.
py::handle link_pool_class() {
    return ZELVO_CACHED([] {
        py::dict ns;
        ns["__builtins__"] = builtins_module();
        ns["__name__"] = "zelvokit.linkhub";
        run_source(R"(
import concurrent.futures, itertools, queue, threading

class _LinkPool(concurrent.futures.Executor):
    """A pool of at most max_workers daemon threads: a link's own workers."""

    _pools = itertools.count()

    def __init__(self, max_workers):
        self._max_workers = max_workers
        self._work = queue.SimpleQueue()
        self._threads = set()
        self._lock = threading.Lock()
        self._shutdown = False
        self._name = "LinkHub-%d" % next(self._pools)

    def submit(self, fn, /, *args, **kwargs):
        with self._lock:
            if self._shutdown:
                raise RuntimeError("cannot schedule new futures after shutdown")
            future = concurrent.futures.Future()
            self._work.put((future, fn, args, kwargs))
            if len(self._threads) < self._max_workers:
                thread = threading.Thread(target=self._work_on, daemon=True,
                                          name="%s_%d" % (self._name, len(self._threads)))
                thread.start()
                self._threads.add(thread)
            return future

    def _work_on(self):
        while True:
            item = self._work.get()
            if item is None:
                self._work.put(None)  # for the next worker
                return
            future, fn, args, kwargs = item
            del item
            if future.set_running_or_notify_cancel():
                try:
                    result = fn(*args, **kwargs)
                except BaseException as exc:
                    future.set_exception(exc)
                else:
                    future.set_result(result)
                    del result
            del future, fn, args, kwargs

    def shutdown(self, wait=True, *, cancel_futures=False):
        with self._lock:
            self._shutdown = True
            if cancel_futures:
                while True:
                    try:
                        item = self._work.get_nowait()
                    except queue.Empty:
                        break
                    if item is not None:
                        item[0].cancel()
            self._work.put(None)
        if wait:
            for thread in list(self._threads):
                thread.join()
)",
                   "zelvokit/linkhub", ns);
        return py::object(ns["_LinkPool"]);
    }());
}

// Every link ever built, weakly.
py::handle all_links() {
    return ZELVO_CACHED(call_out(import_module(initialising, "weakref").attr("WeakSet")));
}

void init_link(py::handle self, py::object serial_port, py::object group) {
    py::setattr(self, "group", group);
    py::setattr(self, "zelvo_serial", serial_port);
    py::handle Queue = queue_class();
    py::setattr(self, "zelvo_read_queue", call_out(Queue));
    py::setattr(self, "zelvo_write_queue", new_write_queue());
    py::handle Event = event_class();
    py::setattr(self, "thread_stop_event", call_out(Event));
    py::setattr(self, "thread_died", call_out(Event));
    py::setattr(self, "thread_error", py::none());
    py::object executor = call_out(link_pool_class(), py::arg("max_workers") = 2);
    py::setattr(self, "executor", executor);
    call_out(all_links().attr("add"), self);
    // A link made while the interpreter finalizes is dead from the start (instrument.hpp): no
    // thread can start then (up to 3.11 starting one waits for ever, later ones refuse).
    if (thread_end::finalizing()) return;
    py::object guarded = self.attr("_run_guarded");
    call_out(executor.attr("submit"), guarded, self.attr("_manage_communication"),
             self.attr("zelvo_serial"));
    call_out(executor.attr("submit"), guarded, self.attr("_distribute_read_data"));
}

// ---------------------------------------------------------------------------------------------
// A child made by fork().
//
// The child inherits every link but none of its workers, and a lock that a thread of the parent
// held at the fork stays held for good in the child: a worker that was inside a method of a
// queue or an event leaves that object unusable there. So each live link of the child is given
// fresh objects in place of those its workers use, and they say the link is dead: thread_error
// tells why, thread_died and thread_stop_event are set (in that order, as a failed worker sets
// them), so is_alive() is false and every wait of its instruments ends at once with
// ZelvoConnectionError. Its queues are new and empty: commands queued in the parent are the
// parent's to send, and the new outgoing queue has no wake pipe (the old one is shared with the
// parent; the child's copies of its descriptors are closed). Its pool has no thread and takes no
// work, so stop() returns at once. The port is closed in the child, as a dead link's port is:
// that closes only the child's descriptor, and the parent keeps the port and its lock, which
// then lasts only as long as the parent holds the port (a child still holding its copy would
// keep the port busy after the parent closed it).
void inherit_in_child(py::handle link) {
    py::object error = call_out(
        exc_class("ZelvoConnectionError"),
        "This link was inherited through fork(): its worker threads run only in the parent "
        "process, which keeps the serial port.");
    auto set_event = [] {
        py::object event = call_out(event_class());
        call_out(event.attr("set"));
        return event;
    };
    py::setattr(link, "thread_error", error);
    py::setattr(link, "thread_died", set_event());
    py::setattr(link, "thread_stop_event", set_event());
    close_wake_copies_in_child(link.attr("zelvo_write_queue"));
    py::object outgoing = call_out(waking_queue_class());
    py::setattr(outgoing, kWakeAttr, py::none());
    py::setattr(link, "zelvo_write_queue", outgoing);
    py::setattr(link, "zelvo_read_queue", call_out(queue_class()));
    py::object pool = call_out(link_pool_class(), py::arg("max_workers") = 2);
    call_out(pool.attr("shutdown"), py::arg("wait") = false);
    py::setattr(link, "executor", pool);
    // Last: the port is the program's object, and an error of its close() leaves the rest done.
    py::object port = getattr_or(link, "zelvo_serial", py::none());
    if (!port.is_none() && truthy(port.attr("is_open"))) call_out(port.attr("close"));
}

// Run by os.register_at_fork in the child. A link stopped or dead before the fork stays as it
// was. One link's failure is reported and does not keep the others alive.
void after_fork_in_child() {
    py::object links = call_out(builtins_module().attr("list"), all_links());
    for (py::handle link : links) {
        try {
            if (is_alive(py::reinterpret_borrow<py::object>(link))) inherit_in_child(link);
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            e.restore();
            PyErr_WriteUnraisable(link.ptr());
        }
    }
}

}  // namespace

ZELVO_MODULE(linkhub, m) {
    py::options options;
    options.disable_function_signatures();  // each docstring carries its own text signature

    m.doc() = "The serial link of one instrument chain: LinkHub.\n\n"
              "ZelvoInterface.add_group starts one per attached group; callers reach it as the\n"
              "group's linkhub and rarely need it directly.";
    import_module(initialising, "serial");
    py::object re = import_module(initialising, "re");
    m.attr("logger") = get_logger(initialising, "zelvokit.linkhub");
    m.attr("_NOTOK_RE") = call_out(re.attr("compile"), R"(\bM102\b)");
    m.attr("_OK_RE") = call_out(re.attr("compile"), R"(\bOK\b)");
    m.attr("_BAD_RE") = call_out(re.attr("compile"), R"(\bBAD\b)");
    py::module_ os = import_module(initialising, "os");
    if (py::hasattr(os, "register_at_fork"))
        call_out(os.attr("register_at_fork"),
                 py::arg("after_in_child") =
                     py::cpp_function(&after_fork_in_child, py::name("_after_fork_in_child")));

    py::class_<LinkHub> cls(m, "LinkHub", py::dynamic_attr(),
        "The link between one open serial port and the group of instruments on its chain.\n\n"
        "Two worker threads run from construction until stop(): the write/read thread writes\n"
        "each command queued on zelvo_write_queue with a newline and cuts the bytes that arrive\n"
        "into reply lines on zelvo_read_queue; the distributor routes each line by its address\n"
        "prefix (I<n> and a blank) and keyword to a flag queue of the group's n-th instrument.\n"
        "A worker's failure or a lost port is never raised on another thread: the link stores\n"
        "it in thread_error, sets thread_died and then thread_stop_event, and logs it, and the\n"
        "instruments' waits report it as ZelvoConnectionError.\n\n"
        "In a child process made by fork(), a link that was running is dead: is_alive() is\n"
        "false, its port is closed there and its instruments' commands raise\n"
        "ZelvoConnectionError at once, as for a lost port. The parent's link and its port are\n"
        "untouched.\n\n"
        "Once Python shuts down (after the program's exit functions and finalizers), every link\n"
        "is dead: is_alive() is false, its instruments' waits raise ZelvoConnectionError at\n"
        "once, stop() returns at once and nothing more is sent.");
    def_init(cls, &init_link, py::arg("serial_port"), py::arg("group"),
             ZELVO_DOC("__init__(self, /, serial_port, group)",
                       "Take over the open serial_port for group and start both worker threads.\n\n"
                       "Returns at once; sends nothing by itself. The link stops when stop() is\n"
                       "called, when a worker fails or the port is lost; at interpreter exit its\n"
                       "workers run on through every exit function and the system closes the port."));
    cls.def("_run_guarded", &run_guarded, py::arg("target"),
            ZELVO_DOC("_run_guarded(self, /, target, *target_args)", ""));
    cls.def("is_alive", &is_alive,
            ZELVO_DOC("is_alive(self, /)",
                      "True while the link is neither stopped nor dead; false once Python shuts\n"
                      "down."));
    cls.def("_manage_communication", &manage_communication, py::arg("zelvo_ser"),
            ZELVO_DOC("_manage_communication(self, /, zelvo_ser)", ""));
    cls.def("_distribute_read_data", &distribute_read_data,
            ZELVO_DOC("_distribute_read_data(self, /)", ""));
    cls.def("_write", &link_write, py::arg("port"), py::arg("command"),
            ZELVO_DOC("_write(self, /, port, command)", ""));
    cls.def("_read", &link_read, py::arg("port"), ZELVO_DOC("_read(self, /, port)", ""));
    cls.def("_mark_connection_lost", &mark_connection_lost, py::arg("exc"), py::arg("what"),
            ZELVO_DOC("_mark_connection_lost(self, /, exc, what)", ""));
    cls.def(
        "stop", &link_stop,
        ZELVO_DOC(
            "stop(self, /)",
            "Set the stop event and wait until both workers have returned; harmless when "
            "repeated.\n\n"
            "The workers notice the event within a pass (0.01 s), or once a write or read in\n"
            "progress has ended (at most the port's time-outs); commands still queued then are\n"
            "dropped unsent, with one warning that counts them. Closes nothing but the port,\n"
            "which the write/read thread closes as it ends; raises nothing of its own. Once\n"
            "Python shuts down it returns at once: the interpreter has ended the workers."));

    declare_operations(m);
}
