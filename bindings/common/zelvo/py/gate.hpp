// The exit gate: one door every entry into the package passes through, closed when the
// interpreter starts to exit.
//
// CPython up to 3.13 ends a thread other than the main one that takes the GIL back while the
// interpreter finalizes, by unwinding its stack (pthread_exit). Any Python call made from C++ can
// hand the GIL over and take it back - a flag queue's empty(), a driver's stop(), a logger,
// pyserial - and a C++ frame unwound there kills the process (a noexcept destructor calls
// std::terminate, a py::object destructor runs without the GIL). So an exit hook closes the gate
// before the interpreter starts ending threads; once it is closed, a thread other than the one
// running the exit hooks parks (GIL released, never resumed, as 3.14 does itself) where it meets
// the gate:
//   - entering an operation or a property: every operation is called through its declared
//     forwarder (declared.hpp), which calls the compiled function through an entry object made
//     here, and declare_class puts the getter, setter and deleter of every compiled property
//     behind one too, so a new operation or property cannot miss the gate;
//   - before and after a wait or any other call the package makes with the GIL given up
//     (call_waiting, without_gil in common.hpp), so a C++ loop that calls out cannot go on
//     running past the hook.
// The hook then waits, GIL released and for at most kDrainBound, until no thread is running C++
// frames of the package outside such a wait; a thread inside a wait is safe already, as the
// waits park a thread the interpreter ends (parking_on_exit in common.hpp, the inner line).
//
// The hook is an `atexit` function, registered when the first module of the package is imported:
// atexit functions run after threading's shutdown (which stops the links and joins the scan
// pools' workers, non-daemon threads, so those never meet a closed gate) and before the
// interpreter starts ending threads. Exit functions registered before that import run after the
// hook, on the exempt thread, and may still use the package; a daemon thread they wait for would
// be parked.
//
// Every extension module compiles this header into its own copy. The gate is one for the
// process: the first module to need it stores it in the interpreter's dict, as a capsule holding
// the state and the functions of that module, which the others then call through. A thread's own
// place (outside, running, waiting) is a thread_local of that first module, shared the same way.
//
// Interpreters from 3.14 on hang such threads themselves; there the gate is never closed and
// costs one load per crossing.
#pragma once

#include <pybind11/pybind11.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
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

// How long the exit hook waits for the threads running in the package.
constexpr std::chrono::milliseconds kDrainBound{250};

// Where a thread is, as its innermost crossing of the gate left it.
enum class Where : unsigned char {
    outside,  // not in the package, or in Python code the package called from a wait
    running,  // running the package's C++ frames
    waiting,  // inside a wait: the interpreter may end it there, and the wait parks it
};

struct ThreadMark {
    Where where = Where::outside;
    bool exempt = false;  // the thread running the exit hooks
};

// The process-wide gate, in the capsule. Its layout is fixed for the capsule's name.
struct Shared {
    std::atomic<bool> closed{false};
    std::atomic<int> running{0};    // threads whose mark is `running`
    ThreadMark *(*this_thread)();   // the calling thread's mark
    PyObject *(*wrap)(PyObject *);  // a new entry object for a callable; null with an error set
};

constexpr const char *kCapsuleName = "zelvokit._exit_gate.v1";

inline Shared &shared();

// Gives the GIL up and sleeps for good, leaving the count of running threads.
[[noreturn]] inline void park(Shared &s, ThreadMark &t) noexcept {
    if (t.where == Where::running) s.running.fetch_sub(1);
    t.where = Where::outside;
    PyEval_SaveThread();
    detail::park_thread();
}

inline bool must_park(const Shared &s, const ThreadMark &t) {
    return s.closed.load() && !t.exempt;
}

// An entry into an operation or a property, with the GIL held. Parks the thread when the gate
// is closed; otherwise marks it running and returns the mark to put back on leaving.
inline Where enter(Shared &s, ThreadMark &t) {
    Where before = t.where;
    if (before != Where::running) {
        // Counted before the gate is looked at, so the hook, which closes the gate before it
        // counts, never misses a thread that went in.
        s.running.fetch_add(1);
        t.where = Where::running;
    }
    if (must_park(s, t)) park(s, t);
    return before;
}

inline void leave(Shared &s, ThreadMark &t, Where before) {
    if (before == Where::running) return;
    t.where = before;
    s.running.fetch_sub(1);
}

// A wait, or any call the package makes with the GIL given up, with the GIL held before and
// after it: the thread parks at either end when the gate is closed, and in between it does not
// count as running.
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

inline PyObject *entry_call(PyObject *self, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    ThreadMark &t = *this_thread();
    Where before = enter(*state, t);
    PyObject *result = PyObject_Vectorcall(reinterpret_cast<Entry *>(self)->impl, args, nargsf,
                                           kwnames);
    leave(*state, t, before);
    return result;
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

inline PyObject *wrap(PyObject *impl) {
    Entry *entry = PyObject_New(Entry, reinterpret_cast<PyTypeObject *>(entry_type_object));
    if (!entry) return nullptr;
    entry->impl = Py_NewRef(impl);
    entry->vectorcall = &entry_call;
    return reinterpret_cast<PyObject *>(entry);
}

// The exit hook: closes the gate and waits, GIL released, until no other thread is running
// in the package, or kDrainBound has passed.
inline void close_gate() {
    ThreadMark &t = *this_thread();
    t.exempt = true;
    state->closed.store(true);
    int own = t.where == Where::running ? 1 : 0;
    if (state->running.load() <= own) return;
    PyThreadState *saved = PyEval_SaveThread();
    auto deadline = std::chrono::steady_clock::now() + kDrainBound;
    while (state->running.load() > own && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    PyEval_RestoreThread(saved);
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
    PyObject *capsule = PyCapsule_New(state, kCapsuleName, nullptr);
    if (!capsule || PyDict_SetItemString(dict, kCapsuleName, capsule) < 0) {
        Py_XDECREF(capsule);
        throw pybind11::error_already_set();
    }
    Py_DECREF(capsule);
    // Stored before anything that may let the GIL go, so no other thread makes a second gate.
    namespace py = pybind11;
    if (kUnwindsAtExit)
        py::module_::import("atexit").attr("register")(py::cpp_function(&close_gate));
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
inline pybind11::object entry(pybind11::handle impl) {
    PyObject *wrapped = shared().wrap(impl.ptr());
    if (!wrapped) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(wrapped);
}

}  // namespace gate
}  // namespace zelvo::py
