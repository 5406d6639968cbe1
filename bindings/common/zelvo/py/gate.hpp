// The exit gate: one door every entry into the package passes through, closed by the package's
// exit hook once the program's own work is done.
//
// The order of the exit is Python's own. The interpreter joins the program's non-daemon threads
// and finishes the tasks submitted to its pools (threading's shutdown), then runs the `atexit`
// functions, the last registered first. The package's hook is an `atexit` function registered
// when the first module of the package is imported, so every exit function the program
// registered after that import runs before it, with live links; the links' own workers are
// daemon threads that nothing joins before the hook. The hook then
//   1. closes the gate: from then on a thread other than the one running the exit functions and
//      the links' own workers parks (GIL released, never resumed) where it meets the gate, so a
//      daemon thread still polling an instrument is left where it stands, as the interpreter
//      leaves daemon threads, instead of being handed a stopped link's error;
//   2. runs the package's own work at exit (the link module stops every link; see at_exit);
//   3. on interpreters that end threads by unwinding them (up to 3.13), waits, GIL released and
//      for at most kDrainBound, until no thread is running C++ frames of the package outside a
//      call out.
// Where a thread meets the gate:
//   - entering an operation or a property: every operation is called through its declared
//     forwarder (declared.hpp), which calls the compiled function through an entry object made
//     here, and declare_class puts the getter, setter and deleter of every compiled property
//     behind one too, so a new operation or property cannot miss the gate;
//   - at either end of every call the package makes into Python code and of every stretch with
//     the GIL given up (call_out, without_gil in common.hpp).
// A thread never parks where the package knows that another library may hold a lock of its own
// around the call: inside a protocol method (__repr__, __len__, __getitem__ ... which logging and
// containers call under their locks) or a module's initialisation (under the import lock). Such a
// sheltered thread goes on; if the interpreter ends it inside a call out, the call out parks it.
//
// Why parking at all: CPython up to 3.13 ends a thread other than the main one that takes the GIL
// back while the interpreter finalizes, by unwinding its stack (pthread_exit), and a C++ frame
// unwound there kills the process (a noexcept destructor calls std::terminate, a py::object
// destructor runs without the GIL). Every call out therefore runs inside a frame that meets
// that unwind and parks the thread (parking_on_exit in common.hpp), whatever the duration of the
// Python code it called; the drain covers only the package's own short C++ stretches between
// call outs. From 3.14 on the interpreter hangs such threads itself; the gate is still closed
// there, for the silence of step 1, and the drain is skipped.
//
// Exit functions registered before the package's import run after the hook, on the thread the
// gate lets through: they may still use the package, but they find the links stopped.
//
// Every extension module compiles this header into its own copy. The gate is one for the
// process: the first module to need it stores it in the interpreter's dict, as a capsule holding
// the state and the functions of that module, which the others then call through. A thread's own
// place (outside, running, waiting) is a thread_local of that first module, shared the same way.
#pragma once

#include <pybind11/pybind11.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <thread>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // T_PYSSIZET, READONLY
#define ZELVO_T_PYSSIZET T_PYSSIZET
#define ZELVO_READONLY READONLY
#else
#define ZELVO_T_PYSSIZET Py_T_PYSSIZET
#define ZELVO_READONLY Py_READONLY
#endif

namespace zelvo::py {

namespace detail {

// Never returns: the thread sleeps until the process ends. It holds neither the GIL nor any
// lock of the interpreter at this point. Its signals are blocked so that the kernel hands them
// to a thread that can still act on them.
[[noreturn]] inline void park_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

}  // namespace detail

namespace gate {

// Whether the interpreter ends threads at exit by unwinding them (up to 3.13).
constexpr bool kUnwindsAtExit = PY_VERSION_HEX < 0x030E0000;

// How long the exit hook waits for the threads running the package's own C++ frames.
constexpr std::chrono::milliseconds kDrainBound{250};

// Where a thread is, as its innermost crossing of the gate left it.
enum class Where : unsigned char {
    outside,  // not in the package, or in Python code the package called out to
    running,  // running the package's C++ frames
    waiting,  // inside a call out or a stretch without the GIL: the interpreter may end it
              // there, and the call out parks it
};

struct ThreadMark {
    Where where = Where::outside;
    bool exempt = false;  // the thread running the exit hooks, or a link's own worker
    int sheltered = 0;    // depth of protocol methods and module initialisations it is inside
};

// The process-wide gate, in the capsule. Its layout is fixed for the capsule's name.
struct Shared {
    std::atomic<bool> closed{false};
    std::atomic<int> running{0};   // threads whose mark is `running`
    ThreadMark *(*this_thread)();  // the calling thread's mark
    // A new entry object for a callable (`parks` false for a protocol method); null with an
    // error set.
    PyObject *(*wrap)(PyObject *, bool parks);
    PyObject *at_exit;  // list of the package's own work at exit, run once the gate is closed
};

constexpr const char *kCapsuleName = "zelvokit._exit_gate.v2";

inline Shared &shared();

// Gives the GIL up and sleeps for good, leaving the count of running threads.
[[noreturn]] inline void park(Shared &s, ThreadMark &t) noexcept {
    if (t.where == Where::running) s.running.fetch_sub(1);
    t.where = Where::outside;
    PyEval_SaveThread();
    detail::park_thread();
}

inline bool must_park(const Shared &s, const ThreadMark &t) {
    return s.closed.load() && !t.exempt && t.sheltered == 0;
}

// Marks the thread running (if it was not) and returns the mark to put back on leaving.
// Counted before the gate is looked at, so the hook, which closes the gate before it counts,
// never misses a thread that went in.
inline Where start_running(Shared &s, ThreadMark &t) {
    Where before = t.where;
    if (before != Where::running) {
        s.running.fetch_add(1);
        t.where = Where::running;
    }
    return before;
}

inline void stop_running(Shared &s, ThreadMark &t, Where before) {
    if (before == Where::running) return;
    t.where = before;
    s.running.fetch_sub(1);
}

// An entry into an operation or a property, with the GIL held. Parks the thread when the gate
// is closed; otherwise marks it running and returns the mark to put back on leaving.
inline Where enter(Shared &s, ThreadMark &t) {
    Where before = start_running(s, t);
    if (must_park(s, t)) park(s, t);
    return before;
}

// A call out, or any stretch with the GIL given up, with the GIL held before and after it: the
// thread parks at either end when the gate is closed, and in between it does not count as
// running.
class Wait {
  public:
    Wait() : s_(shared()), t_(*s_.this_thread()), before_(t_.where) {
        if (must_park(s_, t_)) park(s_, t_);
        if (before_ == Where::running) s_.running.fetch_sub(1);
        t_.where = Where::waiting;
    }
    // Called once the GIL is back; not a destructor, so a thread the interpreter ends inside
    // the wait (and which parks there) leaves no work for the unwinder.
    void end() {
        t_.where = before_;
        if (before_ == Where::running) s_.running.fetch_add(1);
        if (must_park(s_, t_)) park(s_, t_);
    }

  private:
    Shared &s_;
    ThreadMark &t_;
    Where before_;
};

// While alive, the thread runs the package's own frames under a lock another library may hold
// (a module's initialisation under the import lock, a protocol method under its caller's lock):
// it counts as running, so the exit hook waits for it a while, and it never parks at the gate.
class Sheltered {
  public:
    Sheltered() : s_(shared()), t_(*s_.this_thread()), before_(start_running(s_, t_)) {
        ++t_.sheltered;
    }
    ~Sheltered() {
        --t_.sheltered;
        stop_running(s_, t_, before_);
    }
    Sheltered(const Sheltered &) = delete;
    Sheltered &operator=(const Sheltered &) = delete;

  private:
    Shared &s_;
    ThreadMark &t_;
    Where before_;
};

// While alive, the thread passes the gate even once it is closed: a link's own worker, which
// the exit hook stops and waits for after closing the gate.
class Exempt {
  public:
    Exempt() : t_(*shared().this_thread()), before_(t_.exempt) { t_.exempt = true; }
    ~Exempt() { t_.exempt = before_; }
    Exempt(const Exempt &) = delete;
    Exempt &operator=(const Exempt &) = delete;

  private:
    ThreadMark &t_;
    bool before_;
};

// True once the exit hook has closed the gate: the process is exiting.
inline bool closing() { return shared().closed.load(); }

// Adds `work` to what the exit hook runs once the gate is closed, after what was added before.
inline void at_exit(pybind11::handle work) {
    if (PyList_Append(shared().at_exit, work.ptr()) < 0) throw pybind11::error_already_set();
}

// Special methods that the interpreter and other libraries call on their own behalf, often
// under a lock of theirs (a logging handler formats a record under its lock): they never park.
// Construction and `with` blocks are the program's own calls and park as operations do.
inline bool is_protocol_method(std::string_view name) {
    return name.size() > 4 && name.substr(0, 2) == "__" && name.substr(name.size() - 2) == "__" &&
           name != "__init__" && name != "__enter__" && name != "__exit__";
}

// ---------------------------------------------------------------------------------------------
// The first module's side: the state, the entry objects and the exit hook.

namespace owner {

inline ThreadMark *this_thread() {
    static thread_local ThreadMark mark;
    return &mark;
}

// A callable that passes every call on to `impl` through the gate.
struct Entry {
    PyObject_HEAD
    PyObject *impl;
    vectorcallfunc vectorcall;
};

inline Shared *state = nullptr;  // this module's gate, when this module made it

inline PyObject *call_impl(PyObject *self, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) {
    return PyObject_Vectorcall(reinterpret_cast<Entry *>(self)->impl, args, nargsf, kwnames);
}

inline PyObject *entry_call(PyObject *self, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    ThreadMark &t = *this_thread();
    Where before = enter(*state, t);
    PyObject *result = call_impl(self, args, nargsf, kwnames);
    stop_running(*state, t, before);
    return result;
}

// A protocol method's entry: sheltered while it runs, never parked.
inline PyObject *protocol_entry_call(PyObject *self, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) {
    Sheltered sheltered;
    return call_impl(self, args, nargsf, kwnames);
}

// Attributes the entry object lacks are its function's: a property takes its __name__ from
// its getter.
inline PyObject *entry_getattr(PyObject *self, PyObject *name) {
    PyObject *found = PyObject_GenericGetAttr(self, name);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    return PyObject_GetAttr(reinterpret_cast<Entry *>(self)->impl, name);
}

inline void entry_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    Py_CLEAR(reinterpret_cast<Entry *>(self)->impl);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject *entry_type() {
    static PyMemberDef members[] = {
        {const_cast<char *>("__vectorcalloffset__"), ZELVO_T_PYSSIZET,
         static_cast<Py_ssize_t>(offsetof(Entry, vectorcall)), ZELVO_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(&entry_dealloc)},
        {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
        {Py_tp_getattro, reinterpret_cast<void *>(&entry_getattr)},
        {Py_tp_members, members},
        {0, nullptr}};
    static PyType_Spec spec = {"zelvokit._entry", sizeof(Entry), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    return PyType_FromSpec(&spec);
}

inline PyObject *entry_type_object = nullptr;

inline PyObject *wrap(PyObject *impl, bool parks) {
    Entry *entry = PyObject_New(Entry, reinterpret_cast<PyTypeObject *>(entry_type_object));
    if (!entry) return nullptr;
    entry->impl = Py_NewRef(impl);
    entry->vectorcall = parks ? &entry_call : &protocol_entry_call;
    return reinterpret_cast<PyObject *>(entry);
}

// Waits, GIL released, until no other thread is running in the package, or kDrainBound has
// passed.
inline void drain(const ThreadMark &t) {
    int own = t.where == Where::running ? 1 : 0;
    if (state->running.load() <= own) return;
    PyThreadState *saved = PyEval_SaveThread();
    auto deadline = std::chrono::steady_clock::now() + kDrainBound;
    while (state->running.load() > own && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    PyEval_RestoreThread(saved);
}

// The exit hook: closes the gate, runs the package's own work at exit, and where the
// interpreter unwinds the threads it ends, drains. The work's errors are reported as an exit
// function's are, one at a time, and keep none of the rest from running.
inline void on_exit() {
    ThreadMark &t = *this_thread();
    t.exempt = true;
    state->closed.store(true);
    Py_ssize_t n = PyList_GET_SIZE(state->at_exit);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *work = PyList_GET_ITEM(state->at_exit, i);
        PyObject *result = PyObject_CallNoArgs(work);
        if (result)
            Py_DECREF(result);
        else
            PyErr_WriteUnraisable(work);
    }
    if (kUnwindsAtExit) drain(t);
}

// A child process of fork() has only the forking thread: the others' counts go.
inline void after_fork_in_child() {
    state->running.store(this_thread()->where == Where::running ? 1 : 0);
}

// Makes the gate, stores it in `dict` and registers its hooks.
inline Shared *open(PyObject *dict) {
    entry_type_object = entry_type();
    if (!entry_type_object) throw pybind11::error_already_set();
    state = new Shared;  // never freed: parked threads and late callers may still read it
    state->this_thread = &this_thread;
    state->wrap = &wrap;
    state->at_exit = PyList_New(0);
    if (!state->at_exit) throw pybind11::error_already_set();
    PyObject *capsule = PyCapsule_New(state, kCapsuleName, nullptr);
    if (!capsule || PyDict_SetItemString(dict, kCapsuleName, capsule) < 0) {
        Py_XDECREF(capsule);
        throw pybind11::error_already_set();
    }
    Py_DECREF(capsule);
    // Stored before anything that may let the GIL go, so no other thread makes a second gate.
    namespace py = pybind11;
    py::module_::import("atexit").attr("register")(py::cpp_function(&on_exit));
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function(&after_fork_in_child));
    return state;
}

}  // namespace owner

// The gate, found in the interpreter's dict or made there by the first module that needs it.
// Called with the GIL held; each module keeps the pointer.
inline Shared &shared() {
    static std::atomic<Shared *> cached{nullptr};
    if (Shared *s = cached.load(std::memory_order_acquire)) return *s;
    PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) pybind11::pybind11_fail("zelvokit: no interpreter dict for the exit gate");
    Shared *s = nullptr;
    if (PyObject *capsule = PyDict_GetItemString(dict, kCapsuleName)) {
        s = static_cast<Shared *>(PyCapsule_GetPointer(capsule, kCapsuleName));
        if (!s) throw pybind11::error_already_set();
    } else {
        s = owner::open(dict);
    }
    cached.store(s, std::memory_order_release);
    return *s;
}

// `impl` called through the gate: what a forwarder calls, and what a property reads through.
// A protocol method's entry (`parks` false) shelters the thread instead of parking it.
inline pybind11::object entry(pybind11::handle impl, bool parks = true) {
    PyObject *wrapped = shared().wrap(impl.ptr(), parks);
    if (!wrapped) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(wrapped);
}

}  // namespace gate
}  // namespace zelvo::py

// A module of the package: its initialisation runs sheltered (gate::Sheltered), as it holds the
// import lock, and with the gate made before anything else. Used in place of PYBIND11_MODULE.
#define ZELVO_MODULE(name, variable)                      \
    static void zelvo_module_body(::pybind11::module_ &); \
    PYBIND11_MODULE(name, variable) {                     \
        ::zelvo::py::gate::Sheltered initialising;        \
        zelvo_module_body(variable);                      \
    }                                                     \
    static void zelvo_module_body(::pybind11::module_ &variable)
