// What becomes of a thread of the package when the interpreter ends it.
//
// The exit is Python's own: the package registers no exit function and stops nothing there.
// Daemon threads run on through the program's exit functions and finalizers, and the links'
// workers (daemon threads too) keep the instruments answering until the interpreter finalizes;
// then the operating system closes the ports.
//
// While the interpreter finalizes, a thread other than the main one that tries to take the GIL
// back is never resumed. From 3.14 on the interpreter hangs it there. Up to 3.13 it ends it with
// pthread_exit, and under glibc that is a forced unwind through every frame of the thread: a
// C++ frame of the package on the way would run its destructors (py::object ones without the
// GIL, noexcept ones calling std::terminate), and the process dies with its output unflushed.
// Such a thread can be anywhere in the package: in a wait, in a call to a driver's stop() or a
// logging handler, in a caller's `__bool__` or property read, in pyserial.
//
// So each thread that enters the package (an operation, a property, a module's initialisation)
// registers, once, a glibc cleanup handler that parks it when it is ended during finalization:
// GIL released, signals blocked, asleep until the process ends, as 3.14 leaves it. glibc runs
// such a handler from the unwinder's stop function before it unwinds the first frame whose
// stack area lies past the handler's buffer; the buffer lives on the heap, outside every
// thread's stack, so that is the very first frame, and no C++ frame of the thread is unwound.
// That holds while no later clean-up record lies on the stack: glibc takes the records newest
// first, and pthread_once (under std::call_once) pushes one in its own frame, so the package
// never calls back into Python under a once-flag (CachedAt in common.hpp).
// Where pthread_exit unwinds no C++ frame (macOS, musl), and from 3.14 on, there is nothing to
// register. Outside finalization the handler returns and the thread ends as it would have.
#pragma once

#include <pybind11/pybind11.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <new>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // T_PYSSIZET, READONLY
#define ZELVO_T_PYSSIZET T_PYSSIZET
#define ZELVO_READONLY READONLY
#else
#define ZELVO_T_PYSSIZET Py_T_PYSSIZET
#define ZELVO_READONLY Py_READONLY
#endif

#if defined(__GLIBC__) && PY_VERSION_HEX < 0x030E0000
#define ZELVO_PARK_ENDED_THREADS 1
// Exported by glibc (libc.so.6, GLIBC_2.2.5 and GLIBC_2.34) but declared by no header.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer *buffer,
                                      void (*routine)(void *), void *arg);
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *buffer, int execute);
#endif

namespace zelvo::py::thread_end {

// Whether the interpreter finalizes: set once the program's non-daemon threads have been joined
// and every exit function and finalizer has run, and never cleared. From then on no thread but
// the finalizing one runs Python again: every other thread that tries to take the GIL back is
// ended (parked here, up to 3.13) or hung (from 3.14 on). It reads the interpreter's state,
// which needs no GIL.
inline bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Never returns: the thread sleeps until the process ends. It holds neither the GIL nor any
// lock of the interpreter at this point. Its signals are blocked so that the kernel hands them
// to a thread that can still act on them.
[[noreturn]] inline void park_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

#ifdef ZELVO_PARK_ENDED_THREADS
// The thread's handler, registered on its first entry and taken off as the thread ends
// normally (its thread_local destructor; the handlers of several modules of the package come
// off in the reverse order they went on, as the runtime destroys thread_locals).
class Registration {
  public:
    Registration() : buffer_(new _pthread_cleanup_buffer{}) {
        _pthread_cleanup_push(buffer_.get(), &on_end, nullptr);
    }
    ~Registration() { _pthread_cleanup_pop(buffer_.get(), 0); }
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;

  private:
    static void on_end(void *) {
        if (finalizing()) park_thread();
    }
    std::unique_ptr<_pthread_cleanup_buffer> buffer_;
};
#endif

// Makes the calling thread park, rather than unwind, if the interpreter ends it. Called on
// every entry into the package; only the first call on a thread does anything.
inline void park_when_ended() {
#ifdef ZELVO_PARK_ENDED_THREADS
    static thread_local Registration registration;
    (void)registration;
#endif
}

// ---------------------------------------------------------------------------------------------
// Entry objects: a callable that passes every call on to the compiled function it holds after
// park_when_ended(). Every operation's forwarder (common.hpp) and every compiled property's
// getter, setter and deleter (declared.hpp) call through one, so a new operation or property
// cannot miss it.

namespace detail {

struct Entry {
    PyObject_HEAD
    PyObject *impl;
    vectorcallfunc vectorcall;
};

// The interpreter calls it directly, so no C++ exception may leave it: the one that can arise
// is the registration's allocation failing, a MemoryError of the call.
inline PyObject *entry_call(PyObject *self, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    try {
        park_when_ended();
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    return PyObject_Vectorcall(reinterpret_cast<Entry *>(self)->impl, args, nargsf, kwnames);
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

// The type, made once per module with the GIL held (never freed: entries live as long as the
// classes that hold them).
inline PyTypeObject *entry_type() {
    static PyTypeObject *type = [] {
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
        return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
    }();
    if (!type) throw pybind11::error_already_set();
    return type;
}

}  // namespace detail

// `impl` called through an entry object.
inline pybind11::object entry(pybind11::handle impl) {
    detail::Entry *e = PyObject_New(detail::Entry, detail::entry_type());
    if (!e) throw pybind11::error_already_set();
    e->impl = Py_NewRef(impl.ptr());
    e->vectorcall = &detail::entry_call;
    return pybind11::reinterpret_steal<pybind11::object>(reinterpret_cast<PyObject *>(e));
}

}  // namespace zelvo::py::thread_end
