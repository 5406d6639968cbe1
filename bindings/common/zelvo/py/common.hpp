// Helpers every extension module of the package shares: argument conversion with the
// interpreter's semantics, raising the package's error family, logging with a traceback,
// monotonic deadlines and flag-queue access.
//
// Header-only on purpose: each module gets its own copy, and the only state kept here is each
// module's own (its namespace, its cached objects and its name), which is per module and harmless
// to duplicate.
#pragma once

#include <pybind11/pybind11.h>
#include <frameobject.h>
#ifdef __GLIBCXX__
#include <cxxabi.h>  // abi::__forced_unwind
#endif

#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "zelvo/py/thread_end.hpp"
#include "zelvo/pytext.hpp"

// Operations carry their text signature at the head of their docstring ("name(self, /, ...)\n--\n\n"),
// so __doc__ shows only the documentation; a module using it turns pybind11's own signature
// lines off (py::options().disable_function_signatures()). declare_operations (declared.hpp)
// builds from it the Python function each operation is called through.
#define ZELVO_DOC(signature, text) signature "\n--\n\n" text

namespace zelvo::py {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Calling out to Python and giving the GIL up.
//
// A thread the interpreter ends inside either (at exit, up to 3.13) is parked, not unwound,
// wherever it is (thread_end.hpp), so these need no care of their own beyond what pybind11 does.

// Runs `blocking` with the GIL released and returns its result once the GIL is back: a sleep, a
// poll() on a descriptor, any blocking C call. `blocking` must not touch Python objects.
template <class Blocking>
auto without_gil(Blocking &&blocking) -> std::invoke_result_t<Blocking &> {
    py::gil_scoped_release released;
    return blocking();
}

// callable(args...): how the package calls any Python callable (a method of a caller's object,
// a logger, pyserial, a queue, a class). Arguments are those of a pybind11 call: C++ values,
// py::arg("name") = value for keywords, *args and **kwargs.
template <class... Args>
py::object call_out(py::handle callable, Args &&...args) {
    if constexpr (sizeof...(Args) == 0) {
        PyObject *result = PyObject_CallNoArgs(callable.ptr());
        if (!result) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    } else {
        return callable(std::forward<Args>(args)...);
    }
}

// next(iterator); nullopt at its end.
inline std::optional<py::object> next_item(py::handle iterator) {
    PyObject *item = PyIter_Next(iterator.ptr());
    if (item) return py::reinterpret_steal<py::object>(item);
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// What the package finds without importing.
//
// Python tears its modules down at exit after emptying sys.modules and setting sys.meta_path to
// None, and an object's __del__, a generator's clean-up or a weakref callback may still reach
// the package then; an import at that point fails. So a module of the package imports only
// while it initialises, and every Python object it uses afterwards is
// - a cached object (ZELVO_CACHED), made while the module initialises, or an attribute of one;
// - a global of the module's own namespace (own_global), held from its initialisation on, as a
//   function of a Python module holds its globals;
// - or reached through the objects it is given.
//
// The compiler keeps the rule: import_module() takes an Initialising, which only a module's
// initialisation has. ZELVO_MODULE hands one to the module's body and ZELVO_CACHED to each
// maker, and every maker runs while the module initialises, whether or not anything has used
// its object yet. A path that needs a module's object at call time therefore caches it.
//
// The one import made later is the group's import of its driver modules on each build
// (unitbank), which calls the interpreter's own import, as `from ... import` does: a driver
// module may not be loaded yet, and a program may replace one. Nothing else calls it.

namespace detail {
struct InitialisingAccess;
}

// Proof that a module of the package is initialising, passed by reference; nothing else can
// make one.
class Initialising {
  public:
    Initialising(const Initialising &) = delete;
    Initialising &operator=(const Initialising &) = delete;

  private:
    Initialising() = default;
    friend struct detail::InitialisingAccess;
};

// import <name>, while a module initialises.
//
// An extension module of the package that is in sys.modules but whose initialisation never
// completed is refused with an ImportError that names it. It is what a failed import leaves when
// a second interrupt lands in the interpreter's own clean-up of it, before the module is taken
// out of sys.modules; its classes are unregistered and its state gone (Attempt, below), so a
// module built on it could not work. A completed one is in pybind11's module cache.
inline py::module_ import_module(const Initialising &, const char *name) {
    py::module_ module = py::module_::import(name);
    if (std::string_view(name).starts_with("zelvokit.") && PyModule_Check(module.ptr()) &&
        PyModule_GetDef(module.ptr()) &&
        !py::detail::get_cached_module(py::str(name))) {
        PyErr_Format(PyExc_ImportError,
                     "cannot import %s: the module in sys.modules is left from an import of it "
                     "that did not complete",
                     name);
        throw py::error_already_set();
    }
    return module;
}

namespace detail {

// The state each extension module keeps of itself (the header is compiled into each module, and
// each keeps its own copy): its namespace, its initialisation while it runs, and the slots of its
// cached objects. Once the module has initialised none of it is released again: the interpreter
// may be gone when static storage is destroyed. A failed initialisation lets go of what it made
// (forget_attempt), so the next attempt starts from nothing.
using Maker = void (*)(const Initialising &);
using Forgetter = void (*)() noexcept;

struct OwnModule {
    PyObject *globals = nullptr;                 // the module's __dict__, from its initialisation
    const Initialising *initialising = nullptr;  // while the module initialises
    PyObject *name = nullptr;  // the name of its latest initialisation, kept once it has begun
};
inline OwnModule own_module;

// The module's name as its latest initialisation had it, for messages.
inline py::str own_module_name() {
    return own_module.name ? py::reinterpret_borrow<py::str>(own_module.name) : py::str("zelvokit");
}

// Raised where a function or class of the module reaches its state and finds none: the module's
// initialisation failed and let go of it, and the function or class is left from that attempt (a
// traceback holds it, or the failed module itself stayed in sys.modules when a second interrupt
// landed in the interpreter's own clean-up of the import).
[[noreturn]] inline void raise_left_from_failed_import() {
    PyErr_Format(PyExc_RuntimeError,
                 "cannot use %S: this is left from an import of the module that did not complete",
                 own_module_name().ptr());
    throw py::error_already_set();
}

// One ZELVO_CACHED site: how its object is made, and how a failed initialisation forgets it.
struct CacheSlot {
    Maker make;
    Forgetter forget;
};

// Every ZELVO_CACHED site of the module, registered as the shared library loads (before any
// Python code runs, so this local static's guard never waits on Python).
inline std::vector<CacheSlot> &cache_slots() {
    static std::vector<CacheSlot> list;
    return list;
}

struct InitialisingAccess {
    // Runs `body` as the module's initialisation: the module's namespace is held, `body` gets
    // the proof, and once it has run every cached object is made.
    template <class Body>
    static void initialise(py::module_ &m, Body &&body) {
        Initialising proof;
        own_module.initialising = &proof;
        struct Done {
            ~Done() { own_module.initialising = nullptr; }
        } done;
        own_module.globals = py::object(m.attr("__dict__")).release().ptr();
        body(m, proof);
        for (const CacheSlot &slot : cache_slots()) slot.make(proof);
    }
};

// Lets go of the module's namespace and of every cached object, after a failed initialisation:
// the next attempt is a new module object and makes its own. Objects the failed attempt made
// may still be alive (a traceback holds them), so nothing is freed that they could reach: only
// references are dropped.
inline void forget_attempt() noexcept {
    py::error_scope keep;  // the error that ended the attempt stays raised
    for (const CacheSlot &slot : cache_slots()) slot.forget();
    Py_CLEAR(own_module.globals);
}

// The object of one ZELVO_CACHED site, `Site` being a type of its own: made by Site::make while
// the module initialises, and kept for the life of the process.
//
// The GIL alone guards it, and no thread ever waits for another here. A maker may let the GIL go
// (an import does); a second thread that reaches the site meanwhile makes its own, and the first
// one stored is what every caller gets. The makers are imports, lookups and class definitions,
// so a spare is harmless. A once-flag (a C++ static's guard, std::call_once) would make the
// second thread wait, holding the GIL or not, for a first thread that the interpreter may end
// inside the maker at exit and never resume. And glibc's pthread_once, under std::call_once,
// records a clean-up of its own that hides the thread's thread_end handler until pthread_once's
// frame is unwound, so the C++ frames inside it would be unwound first.
template <class Site>
struct CachedAt {
    static inline PyObject *object = nullptr;

    static void make(const Initialising &initialising) {
        if (object) return;
        py::object made = Site::make(initialising);
        if (!object) object = made.release().ptr();
    }

    static void forget() noexcept { Py_CLEAR(object); }

    // The registration is a dynamic initialisation of the shared library, done as it loads.
    static inline const bool registered = (cache_slots().push_back({&make, &forget}), true);

    static py::handle get() {
        static_cast<void>(&registered);  // instantiates the registration with the site
        if (!object) {
            // Only a module's own initialisation, or what a failed one left, can get here: after
            // a completed one every object is made.
            if (!own_module.initialising) raise_left_from_failed_import();
            make(*own_module.initialising);
        }
        return object;
    }
};

}  // namespace detail

// The object `expr` makes, made while the module initialises and kept for the life of the
// process. `expr` may name `initialising`, the proof import_module() takes.
#define ZELVO_CACHED(expr)                                                                        \
    ([]() -> ::pybind11::handle {                                                                 \
        struct Site {                                                                             \
            static ::pybind11::object make(                                                       \
                [[maybe_unused]] const ::zelvo::py::Initialising &initialising) {                 \
                return (expr);                                                                    \
            }                                                                                     \
        };                                                                                        \
        return ::zelvo::py::detail::CachedAt<Site>::get();                                        \
    }())

// An interned attribute name, made once: a lookup through it neither builds nor hashes a new
// string, which counts on the queue helpers' paths.
#define ZELVO_NAME(text) ZELVO_CACHED(py::reinterpret_steal<py::object>(PyUnicode_InternFromString(text)))

// The module's own namespace, and a global of it looked up at each use, so a replacement stored
// in the module (a logger, a test's stand-in) takes effect, as for a global of a Python module;
// a missing one is the NameError such a global gives.
inline py::handle own_globals() {
    if (!detail::own_module.globals) detail::raise_left_from_failed_import();
    return detail::own_module.globals;
}
inline py::object own_global(const char *name) {
    PyObject *value = PyDict_GetItemString(own_globals().ptr(), name);  // borrowed
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

inline py::handle builtins_module() {
    return ZELVO_CACHED(import_module(initialising, "builtins"));
}
inline py::handle queue_empty_type() {
    return ZELVO_CACHED(import_module(initialising, "queue").attr("Empty"));
}
inline py::handle queue_full_type() {
    return ZELVO_CACHED(import_module(initialising, "queue").attr("Full"));
}
inline py::handle queue_class() {
    return ZELVO_CACHED(import_module(initialising, "queue").attr("Queue"));
}
inline py::handle event_class() {
    return ZELVO_CACHED(import_module(initialising, "threading").attr("Event"));
}

// The error family, its namespace copied while the module initialises, so a raise finds the same
// classes even while the interpreter tears the modules down.
inline py::handle error_classes() {
    return ZELVO_CACHED(
        py::dict(import_module(initialising, "zelvokit.exceptions").attr("__dict__")));
}
inline py::object exc_class(const char *name) {
    PyObject *cls = PyDict_GetItemString(error_classes().ptr(), name);  // borrowed
    if (!cls) pybind11::pybind11_fail(std::string("zelvokit: no error class ") + name);
    return py::reinterpret_borrow<py::object>(cls);
}

// ---------------------------------------------------------------------------------------------
// Raising.

// The caught exception object with its traceback attached again: pybind11 keeps the traceback
// apart, so logging with exc_info=value or storing the value would otherwise lose it.
inline py::object value_with_tb(const py::error_already_set &e) {
    if (e.trace()) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
    return e.value();
}

// While alive, `exc` is the exception being handled, as inside an `except` block around the
// scope: an exception raised meanwhile, by Python code or by raise_exc, gets it as its
// __context__ from the interpreter itself, which also keeps the chain free of cycles. Nothing
// is written onto `exc` or onto any other existing exception. A C++ handler that raises a new
// error or calls back into Python declares the error it caught this way:
//     catch (py::error_already_set &e) { HandlingScope handling(e); ... raise ... }
// The thread's innermost handled-exception slot is swapped and put back exactly, as the
// interpreter's own except block does (the public getter would report an outer slot's
// exception and the setter write it into the inner one).
class HandlingScope {
  public:
    explicit HandlingScope(const py::error_already_set &e) : HandlingScope(value_with_tb(e)) {}
    explicit HandlingScope(py::handle exc) : item_(PyThreadState_Get()->exc_info) {
#if PY_VERSION_HEX >= 0x030B0000
        saved_value_ = item_->exc_value;
        item_->exc_value = Py_NewRef(exc.ptr());
#else
        saved_type_ = item_->exc_type;
        saved_value_ = item_->exc_value;
        saved_tb_ = item_->exc_traceback;
        item_->exc_type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())));
        item_->exc_value = Py_NewRef(exc.ptr());
        item_->exc_traceback = PyException_GetTraceback(exc.ptr());
#endif
    }
    // Only pointer swaps and a release of a reference the caller still holds: no Python code
    // runs here. A thread that no longer holds the interpreter (torn down at exit) leaves the
    // slot alone.
    ~HandlingScope() {
        if (!PyGILState_Check()) return;
#if PY_VERSION_HEX >= 0x030B0000
        PyObject *mine = item_->exc_value;
        item_->exc_value = saved_value_;
        Py_XDECREF(mine);
#else
        PyObject *type = item_->exc_type, *value = item_->exc_value, *tb = item_->exc_traceback;
        item_->exc_type = saved_type_;
        item_->exc_value = saved_value_;
        item_->exc_traceback = saved_tb_;
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
#endif
    }
    HandlingScope(const HandlingScope &) = delete;
    HandlingScope &operator=(const HandlingScope &) = delete;

  private:
    _PyErr_StackItem *item_;
#if PY_VERSION_HEX < 0x030B0000
    PyObject *saved_type_ = nullptr, *saved_tb_ = nullptr;
#endif
    PyObject *saved_value_ = nullptr;
};

// Raise a new exception instance, optionally with an explicit cause: `raise exc from cause`,
// which, as the package only raises from an error it is handling, also makes the cause the
// context. Passing py::none() as the cause gives `raise exc from None`. Without a cause the
// context is whatever is being handled (see HandlingScope), as for a plain `raise exc`.
[[noreturn]] inline void raise_exc(const py::object &exc, py::handle cause = py::handle()) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
    if (cause && !cause.is_none()) {
        PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());  // steals a reference
        HandlingScope handling(cause);
        PyErr_SetObject(type, exc.ptr());
    } else {
        if (cause) PyException_SetCause(exc.ptr(), nullptr);  // also suppresses the context
        PyErr_SetObject(type, exc.ptr());
    }
    throw py::error_already_set();
}

// An exception built to stand for one that the same code in Python would have raised and caught
// here (where the core answers in place of the interpreter): raised and taken back at once, so
// that its context is what is being handled now, as for one really raised.
inline py::object as_raised(py::object exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    PyErr_Clear();
    return exc;
}

// exc.add_note(note). An interpreter older than notes (3.10) gets the note in the same
// __notes__ list that add_note keeps, which is where readers of notes look for it.
inline void add_note(const py::object &exc, const char *note) {
    if (py::hasattr(exc, "add_note")) {
        call_out(exc.attr("add_note"), note);
        return;
    }
    py::object notes = py::getattr(exc, "__notes__", py::none());
    if (notes.is_none()) {
        notes = py::list();
        py::setattr(exc, "__notes__", notes);
    }
    call_out(notes.attr("append"), note);
}

// Build one of the package's errors from a formatted message and raise it.
[[noreturn]] inline void raise_error(const char *cls, const std::string &message) {
    raise_exc(call_out(exc_class(cls), py::str(message)));
}

// The error of `e` with one frame added at the head of its traceback, named `function` in
// `filename`, with `globals` as its namespace: the frame the same code written in Python would
// have added as the error passed through it. An error raised under a C++ body has no Python
// frame at all, so without this a logged traceback would show nothing but the error line.
// `e` is spent; use the returned object.
inline py::error_already_set with_frame(py::error_already_set &e, const char *filename,
                                        const char *function, py::handle globals) {
    // The frame is built while no error is set (pybind11 holds it in `e`); then the error is
    // restored and the frame added to its traceback.
    PyCodeObject *code = PyCode_NewEmpty(filename, function, 0);
    PyFrameObject *frame =
        code ? PyFrame_New(PyThreadState_Get(), code, globals.ptr(), nullptr) : nullptr;
    Py_XDECREF(code);
    if (!frame) PyErr_Clear();
    e.restore();
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
    return py::error_already_set();
}

// `except Exception:` - true for ordinary errors, false for KeyboardInterrupt, SystemExit,
// GeneratorExit and other BaseException-only kinds.
inline bool is_ordinary(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

[[noreturn]] inline void raise_type_error(const std::string &message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] inline void bad_arg_type(const char *arg, const char *expected, py::handle got) {
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)", arg,
                 expected, Py_TYPE(got.ptr())->tp_name);
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// Argument conversion.

// Exactly the built-in str (no subclass, no bytes); returns the UTF-8 text.
inline std::string str_exact(py::handle o, const char *arg) {
    if (!PyUnicode_CheckExact(o.ptr())) bad_arg_type(arg, "str", o);
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(o.ptr(), &n);
    if (!s) throw py::error_already_set();
    return std::string(s, static_cast<size_t>(n));
}

// Exactly str, or None; returns nullopt for None.
inline std::optional<std::string> str_exact_or_none(py::handle o, const char *arg) {
    if (o.is_none()) return std::nullopt;
    if (!PyUnicode_CheckExact(o.ptr())) bad_arg_type(arg, "str", o);
    return str_exact(o, arg);
}

// Exactly the built-in list.
inline py::list list_exact(py::handle o, const char *arg) {
    if (!PyList_CheckExact(o.ptr())) bad_arg_type(arg, "list", o);
    return py::reinterpret_borrow<py::list>(o);
}

// A number converted as float() converts it; None, text and other non-numbers raise TypeError.
inline double to_float(py::handle o, const char *arg) {
    if (PyFloat_CheckExact(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
    if (o.is_none() || !PyNumber_Check(o.ptr())) bad_arg_type(arg, "float", o);
    double d = PyFloat_AsDouble(o.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// A number converted as int() converts it (2.7 -> 2); None and text raise TypeError, NaN
// raises ValueError and infinity OverflowError, as int() does. Returns the Python int.
inline py::int_ to_int(py::handle o, const char *arg) {
    if (PyLong_CheckExact(o.ptr())) return py::reinterpret_borrow<py::int_>(o);
    if (o.is_none() || !PyNumber_Check(o.ptr())) bad_arg_type(arg, "int", o);
    PyObject *l = PyNumber_Long(o.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(l);
}

// The same, as a C++ integer (OverflowError beyond long long).
inline long long to_long(py::handle o, const char *arg) {
    py::int_ v = to_int(o, arg);
    long long r = PyLong_AsLongLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// ---------------------------------------------------------------------------------------------
// Python source of the package's own.

// Runs `source` in the namespace `ns`, as exec(compile(source, filename, "exec"), ns) does. Not
// through py::exec: the interpreter's PyRun_String under it marks a KeyboardInterrupt that leaves
// the code as unhandled for the whole process, which then ends by SIGINT at exit even when the
// program caught the interrupt and went on (a retried import, a notebook). The code's frames
// name `filename` in a traceback.
inline void run_source(const std::string &source, const char *filename, py::handle ns) {
    py::handle builtins = builtins_module();
    call_out(builtins.attr("exec"), call_out(builtins.attr("compile"), source, filename, "exec"),
             ns);
}

// ---------------------------------------------------------------------------------------------
// Declared parameters.

// A Python function `name(params)` that returns `impl(call)`: put in place of a bound function,
// it gives inspect.signature and typing.get_type_hints the declared parameters and their
// annotations, and the interpreter's own errors for a wrong argument count. It calls `impl`
// through an entry object (thread_end.hpp), held as the function's global `_impl`. Its code is
// filed under "<module>" (see is_forwarder_file), which is what a traceback shows for the frame
// it adds.
inline py::object forwarder(py::object impl, const char *module, const std::string &name,
                            const std::string &qualname, const std::string &params,
                            const std::string &call, py::dict annotations, py::object doc) {
    py::dict ns;
    ns["__name__"] = module;
    ns["_impl"] = thread_end::entry(impl);
    std::string code = "def " + name + "(" + params + "):\n    return _impl(" + call + ")\n";
    run_source(code, ("<" + std::string(module) + ">").c_str(), ns);
    py::object f = ns[name.c_str()];
    f.attr("__qualname__") = qualname;
    f.attr("__module__") = module;
    f.attr("__doc__") = doc;
    f.attr("__annotations__") = annotations;
    return f;
}

// True for the code file of a forwarder, "<zelvokit...>".
inline bool is_forwarder_file(std::string_view file) {
    return file.size() > 10 && file.substr(0, 9) == "<zelvokit" && file.back() == '>';
}

// How many of the innermost Python frames are forwarders: an operation's own frame and those
// of the operations it called through attribute lookup. The frame after them is the code that
// called into the package.
inline int forwarder_frames() {
    int count = 0;
    py::object frame = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject *>(PyEval_GetFrame()));
    while (frame) {
        auto *f = reinterpret_cast<PyFrameObject *>(frame.ptr());
        py::object code =
            py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetCode(f)));
        py::object file = code.attr("co_filename");
        Py_ssize_t n = 0;
        const char *text = PyUnicode_Check(file.ptr()) ? PyUnicode_AsUTF8AndSize(file.ptr(), &n)
                                                        : nullptr;
        if (!text) PyErr_Clear();
        if (!text || !is_forwarder_file(std::string_view(text, static_cast<size_t>(n)))) break;
        ++count;
        frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetBack(f)));
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Text.

// The truth value of any object, as `if o:` takes it; an error of __bool__/__len__ propagates.
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// repr() of any object, as UTF-8.
inline std::string repr_of(py::handle o) { return py::repr(o).cast<std::string>(); }

// str() of any object, as UTF-8.
inline std::string str_of(py::handle o) { return py::str(o).cast<std::string>(); }

// A float as the interpreter prints it in "{}" fields: 3.0, 5.5, 1e-05, -0.0, inf, nan.
inline std::string float_text(double x) { return zelvo::core::py_float_repr(x); }

// The text of a Python str as UTF-8; other objects go through str().
inline std::string text_of(py::handle o) {
    if (PyUnicode_Check(o.ptr())) {
        Py_ssize_t n = 0;
        const char *s = PyUnicode_AsUTF8AndSize(o.ptr(), &n);
        if (!s) throw py::error_already_set();
        return std::string(s, static_cast<size_t>(n));
    }
    return str_of(o);
}

// True when a str holds only ASCII characters, where the core's grammar is exact.
inline bool is_ascii_str(py::handle o) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_IS_ASCII(o.ptr());
}

// A view of a str's characters when it holds only ASCII, where the core's grammar is exact;
// nullopt for other text and for anything that is not a str.
inline std::optional<std::string_view> ascii_view(py::handle s) {
    if (!is_ascii_str(s)) return std::nullopt;
    return std::string_view(static_cast<const char *>(PyUnicode_DATA(s.ptr())),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(s.ptr())));
}

// The UTF-8 bytes of a str; a lone surrogate is kept as its three bytes, which never hold an
// ASCII byte, so substring tests for ASCII words stay exact.
inline std::string utf8_bytes(py::handle s) {
    if (std::optional<std::string_view> view = ascii_view(s)) return std::string(*view);
    py::object b = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// "template".format(args...) with the interpreter's own field rules ({!r} is repr()): a call
// out, as the fields run each argument's own __format__ or __repr__.
template <class... Args>
py::str format_text(const char *tmpl, Args &&...args) {
    return call_out(py::str(tmpl).attr("format"), std::forward<Args>(args)...);
}

// ---------------------------------------------------------------------------------------------
// Attributes.

// getattr(o, name, fallback): only a missing attribute (AttributeError) gives the fallback;
// any other error of the lookup propagates.
inline py::object getattr_or(py::handle o, const char *name, py::object fallback) {
    if (PyObject *value = PyObject_GetAttrString(o.ptr(), name))
        return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return fallback;
}

// An attribute read through the object now (a class constant, or the last target), as a
// double: an override of any real number type counts; anything else is the interpreter's type
// error.
inline double float_attr(py::handle self, const char *attr) {
    return to_float(self.attr(attr), attr);
}

// ---------------------------------------------------------------------------------------------
// Deadlines on the monotonic clock: a wall-clock step must neither stretch nor cut a wait.

inline double monotonic_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Sleeps with the GIL released, so the link's threads keep routing replies meanwhile, then lets
// a pending Ctrl-C through as KeyboardInterrupt.
inline void sleep_released(double seconds) {
    if (seconds > 0)
        without_gil([seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// Events and queues, reached by attribute so any object with the right methods will do.

// The calls below run interpreter code that can hand the GIL to another thread and take it back,
// so they go through call_out like every other call.

inline bool event_is_set(py::handle event) { return truthy(call_out(event.attr("is_set"))); }

// A queue.Queue's lock can be left held for good by a keyboard interrupt: the interrupt can land
// between the lock's acquisition and the `with` or `try` block that would let it go (inside the
// queue's own Python code, or Condition.wait's), and the thread moves on without it. Every later
// plain acquisition then blocks for ever, the interrupted thread's own as much as the
// distributor's. So the package never enters a queue's lock without a bound: for an object with
// a `mutex` attribute (a queue.Queue or a subclass) each helper below first takes that mutex
// from C++ with acquire(True, bound). No bytecode runs between a successful acquire and the next
// C++ statement, and the release is made from C++ as well, so no interrupt can strand the lock
// in between. Where the queue's method is queue.Queue's own, the whole operation runs under that
// hold, as the method would run it under the lock, so the package's own operations never strand
// a lock; an overridden method is called once the hold is let go, the lock being known free.
// When the bound passes: a take reports nothing, an emptiness check reports empty, a clear
// clears nothing and a put reports failure to its caller. Objects without a `mutex` are called
// as they are.

// The bound of the operations that do not wait for an item: a non-blocking take, an emptiness
// check, a clear, a put. A healthy holder keeps a queue's lock for a few bytecodes, and at worst
// waits some switch intervals (5 ms each) for the GIL on a busy machine; a second is far beyond
// that, so a lock still taken then is stranded. It is also short enough that an interrupted
// program's clean-up still ends promptly.
constexpr double kQueueLockBound = 1.0;

// Once the interpreter finalizes, the package's own queue operations below touch no queue at all,
// its lock included, and answer at once as for a lock stranded past the bound: nothing to take,
// empty, nothing cleared, nothing put. Every link is dead by then (instrument.hpp), so no answer
// is awaited from a queue; and a daemon thread the interpreter ended inside a queue method, or
// while it held a queue's lock, holds that lock for good, which would cost every call at teardown
// the bound for each queue it touches.

namespace detail {

// A queue's mutex, taken from C++ within `bound` seconds if it can be (held() tells), and let go
// from C++ when this goes.
class QueueHold {
  public:
    QueueHold(py::handle mutex, double bound) : mutex_(py::reinterpret_borrow<py::object>(mutex)) {
        held_ = truthy(call_out(mutex_.attr(ZELVO_NAME("acquire")), true, bound));
    }
    ~QueueHold() { release(); }
    QueueHold(const QueueHold &) = delete;
    QueueHold &operator=(const QueueHold &) = delete;

    bool held() const { return held_; }

    // Never throws: it also runs while an error unwinds. A lock already let go by someone else
    // (Condition.wait's own window: an interrupted wait whose `with` releases a lock it no
    // longer held) fails its release; that lock is free, which is all this wanted.
    void release() noexcept {
        if (!held_) return;
        held_ = false;
        py::error_scope keep;  // an error being raised stays raised
        py::handle name = ZELVO_NAME("release");
        PyObject *result = PyObject_CallMethodNoArgs(mutex_.ptr(), name.ptr());
        if (result)
            Py_DECREF(result);
        else
            PyErr_Clear();
    }

  private:
    py::object mutex_;
    bool held_ = false;
};

enum class QueueMethod { empty, get, get_nowait, put };

// Whether q.<method> is queue.Queue's own, replaced neither by q's class nor on q.
inline bool queue_own(py::handle q, QueueMethod method, py::handle name) {
    py::handle own = ZELVO_CACHED([] {
        py::handle c = queue_class();
        return py::make_tuple(c.attr("empty"), c.attr("get"), c.attr("get_nowait"), c.attr("put"));
    }());
    py::object bound = q.attr(name);
    return PyMethod_Check(bound.ptr()) &&
           PyMethod_GET_FUNCTION(bound.ptr()) ==
               PyTuple_GET_ITEM(own.ptr(), static_cast<Py_ssize_t>(method));
}

// The bodies of queue.Queue's methods, run with its mutex held.
inline long long held_size(py::handle q) {
    return to_long(call_out(q.attr(ZELVO_NAME("_qsize"))), "qsize");
}

inline py::object held_take(py::handle q) {
    py::object item = call_out(q.attr(ZELVO_NAME("_get")));
    call_out(q.attr(ZELVO_NAME("not_full")).attr(ZELVO_NAME("notify")));
    return item;
}

}  // namespace detail

// q.mutex, or a null object for a queue without one.
inline py::object queue_mutex(py::handle q) {
    if (PyObject *mutex = PyObject_GetAttr(q.ptr(), ZELVO_NAME("mutex").ptr()))
        return py::reinterpret_steal<py::object>(mutex);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// Non-blocking take; nullopt when the queue is empty or its lock stayed taken past the bound.
inline std::optional<py::object> queue_take_nowait(py::handle q) {
    using detail::QueueMethod;
    if (thread_end::finalizing()) return std::nullopt;
    if (py::object mutex = queue_mutex(q)) {
        detail::QueueHold hold(mutex, kQueueLockBound);
        if (!hold.held()) return std::nullopt;
        if (detail::queue_own(q, QueueMethod::empty, ZELVO_NAME("empty")) &&
            detail::queue_own(q, QueueMethod::get_nowait, ZELVO_NAME("get_nowait")) &&
            detail::queue_own(q, QueueMethod::get, ZELVO_NAME("get"))) {
            if (detail::held_size(q) <= 0) return std::nullopt;
            return detail::held_take(q);
        }
    }
    // empty() first: raising and catching queue.Empty costs about 2 us from C++.
    if (truthy(call_out(q.attr("empty")))) return std::nullopt;
    try {
        return call_out(q.attr("get_nowait"));
    } catch (py::error_already_set &e) {
        if (e.matches(queue_empty_type())) return std::nullopt;  // lost a race with another reader
        throw;
    }
}

// Timed take; nullopt when nothing came within `timeout` seconds, which also bounds the wait for
// the queue's lock. The timeout must be finite and positive: callers clamp it (a NaN or infinite
// timeout never reaches the queue).
inline std::optional<py::object> queue_take(py::handle q, double timeout) {
    if (thread_end::finalizing()) return std::nullopt;
    if (py::object mutex = queue_mutex(q)) {
        double deadline = monotonic_now() + timeout;
        {
            detail::QueueHold hold(mutex, timeout);
            if (!hold.held()) return std::nullopt;
            // An item already there is taken under the hold; only the wait for one goes
            // through the queue's own get().
            if (detail::queue_own(q, detail::QueueMethod::get, ZELVO_NAME("get")) &&
                detail::held_size(q) > 0)
                return detail::held_take(q);
        }
        timeout = deadline - monotonic_now();
        if (timeout <= 0) return std::nullopt;
    }
    try {
        return call_out(q.attr("get"), true, timeout);
    } catch (py::error_already_set &e) {
        if (e.matches(queue_empty_type())) return std::nullopt;
        throw;
    }
}

// q.empty(); also true when the queue's lock stayed taken past the bound, as nothing can be taken
// from it then.
inline bool queue_is_empty(py::handle q) {
    if (thread_end::finalizing()) return true;
    if (py::object mutex = queue_mutex(q)) {
        detail::QueueHold hold(mutex, kQueueLockBound);
        if (!hold.held()) return true;
        if (detail::queue_own(q, detail::QueueMethod::empty, ZELVO_NAME("empty")))
            return detail::held_size(q) <= 0;
    }
    return truthy(call_out(q.attr("empty")));
}

// What queue_put_held did.
enum class HeldPut {
    put,       // the item is in the queue
    full,      // a bounded queue is full: nothing was put
    stranded,  // the lock stayed taken past the bound: nothing was put
};

// queue.Queue.put's body for a queue with room, under a bounded hold of q.mutex: for a put()
// that does not wait, as the package's own puts and a queue class's own put() make.
inline HeldPut queue_put_held(py::handle q, py::handle item) {
    detail::QueueHold hold(q.attr(ZELVO_NAME("mutex")), kQueueLockBound);
    if (!hold.held()) return HeldPut::stranded;
    long long maxsize = to_long(q.attr(ZELVO_NAME("maxsize")), "maxsize");
    if (maxsize > 0 && detail::held_size(q) >= maxsize) return HeldPut::full;
    call_out(q.attr(ZELVO_NAME("_put")), item);
    py::handle unfinished_tasks = ZELVO_NAME("unfinished_tasks");
    py::object unfinished = q.attr(unfinished_tasks);
    PyObject *more = PyNumber_Add(unfinished.ptr(), py::int_(1).ptr());
    if (!more) throw py::error_already_set();
    q.attr(unfinished_tasks) = py::reinterpret_steal<py::object>(more);
    call_out(q.attr(ZELVO_NAME("not_empty")).attr(ZELVO_NAME("notify")));
    return HeldPut::put;
}

// q.put(item), which waits while a bounded queue is full; false, putting nothing, when the
// queue's lock stayed taken past the bound.
inline bool queue_put(py::handle q, py::handle item) {
    if (thread_end::finalizing()) return false;
    if (py::object mutex = queue_mutex(q)) {
        if (detail::queue_own(q, detail::QueueMethod::put, ZELVO_NAME("put"))) {
            HeldPut done = queue_put_held(q, item);
            if (done != HeldPut::full) return done == HeldPut::put;
        } else {
            detail::QueueHold hold(mutex, kQueueLockBound);
            if (!hold.held()) return false;
        }
    }
    call_out(q.attr("put"), item);
    return true;
}

// Empty a queue.Queue under its own lock, without get() calls, and wake any producer blocked in
// put() on a bounded queue so it does not wait for a slot that is already free. False, clearing
// nothing, when the lock stayed taken past the bound.
inline bool queue_clear(py::handle q) {
    if (thread_end::finalizing()) return false;
    detail::QueueHold hold(q.attr(ZELVO_NAME("mutex")), kQueueLockBound);
    if (!hold.held()) return false;
    py::object items = q.attr(ZELVO_NAME("queue"));
    // Nothing held, nothing to do: a producer only waits for room in a queue that holds items.
    // The usual case, as most flags are empty when cleared.
    Py_ssize_t held = PyObject_Size(items.ptr());
    if (held < 0) throw py::error_already_set();
    if (held == 0) return true;
    call_out(items.attr(ZELVO_NAME("clear")));
    call_out(q.attr(ZELVO_NAME("not_full")).attr(ZELVO_NAME("notify_all")));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Logging through logging.getLogger(name), arguments passed unformatted (printf style).

inline py::object get_logger(const Initialising &initialising, const char *name) {
    return call_out(import_module(initialising, "logging").attr("getLogger"), name);
}

// ---------------------------------------------------------------------------------------------
// Slots: C functions the interpreter calls directly (a type's tp_new), with no pybind11 dispatcher
// around them to turn a C++ exception into a Python error. One that left a slot would unwind the
// interpreter's own C frames or end the process in std::terminate, so each slot's work runs
// through slot_call, which sets the Python error instead and returns null.
template <class Body>
PyObject *slot_call(Body &&body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        e.restore();
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind &) {
        throw;  // a thread being ended must unwind; thread_end parks it before this frame
#endif
    } catch (...) {
        py::detail::try_translate_exceptions();  // pybind11's own translation, as for any call
    }
    return nullptr;
}

// The creation of `type` refused because the compiled class it is or derives from is left from a
// failed initialisation of this module: its type record was taken back with the attempt, and an
// object of it could never be made whole.
[[noreturn]] inline void refuse_left_class(PyTypeObject *type) {
    py::handle cls(reinterpret_cast<PyObject *>(type));
    py::str module = detail::own_module_name();
    py::object cls_module = getattr_or(cls, "__module__", py::none());
    bool own = PyUnicode_Check(cls_module.ptr()) &&
               PyUnicode_Compare(cls_module.ptr(), module.ptr()) == 0;
    PyErr_Format(PyExc_TypeError,
                 own ? "cannot create '%S' instances: the class is left from an import of %S "
                       "that did not complete"
                     : "cannot create '%S' instances: it derives from a class left from an "
                       "import of %S that did not complete",
                 py::object(cls.attr("__name__")).ptr(), module.ptr());
    throw py::error_already_set();
}

// The creation slot a class left from a failed initialisation is given (see Attempt).
inline PyObject *left_class_new(PyTypeObject *type, PyObject *, PyObject *) {
    return slot_call([type]() -> PyObject * { refuse_left_class(type); });
}

// ---------------------------------------------------------------------------------------------
// A module of the package, declared with ZELVO_MODULE in place of PYBIND11_MODULE.
//
// Its initialisation marks the importing thread as one of the package's (thread_end.hpp), looks
// the error family up before anything else, runs the module's body with the proof import_module()
// takes (the body's `initialising`) and then makes every cached object of the module (see
// "What the package finds without importing" above). An ordinary error of the initialisation
// becomes the ImportError "initialization failed", as with PYBIND11_MODULE; a KeyboardInterrupt,
// SystemExit or any other BaseException that is not an Exception (a signal handler's, landing
// during the import) propagates as itself, as it does out of any Python module's import.
//
// A failed initialisation can be retried, as a Python module's import can: importing the module
// again initialises it afresh. That takes an undo, because pybind11 keeps a class registered for
// as long as the class object lives, and a failed attempt's classes live on in the traceback that
// reports the failure (a notebook keeps the last one): left registered, they make every later
// attempt fail with "generic_type: type ... is already registered!". So each attempt runs under
// an Attempt, which, unless the attempt completes, takes back all it left: its cached objects,
// its namespace and the classes it registered with pybind11. Those classes live on unregistered,
// and creating an object of one (or of a subclass) raises TypeError, as does any use of a
// function left from the attempt that needs the module's state (raise_left_from_failed_import).
//
// The state an attempt makes is the shared library's, one per file, and the file is loaded once
// however many names import it. So an attempt starts only while none runs and none has completed:
// a second copy of a module (its folder on sys.path, then `import linkhub`) is refused with an
// ImportError before it touches anything, and what a failed attempt takes back is its own.

namespace module_detail {

// Gives `type` left_class_new as its creation slot in place of `inherited`, the slot it had,
// whichever that was: the package's own (instrument.hpp), or pybind11's, for a class interrupted
// before python_class gave it the package's. So do the subclasses that inherited the same slot (a
// model class the attempt made from its family base), and a subclass made later inherits the new
// one. A class with a __new__ of its own reaches its base's slot through super().__new__.
inline void refuse_creation_of(PyTypeObject *type, newfunc inherited) noexcept {
    if (type->tp_new != inherited) return;
    type->tp_new = &left_class_new;
    PyType_Modified(type);
    PyObject *subclasses = PyObject_CallMethod(reinterpret_cast<PyObject *>(type),
                                               "__subclasses__", nullptr);
    if (!subclasses || !PyList_Check(subclasses)) {
        Py_XDECREF(subclasses);
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subclasses); ++i)
        refuse_creation_of(reinterpret_cast<PyTypeObject *>(PyList_GET_ITEM(subclasses, i)),
                           inherited);
    Py_DECREF(subclasses);
}

// Unregisters the classes pybind11 holds for the module named `module_name`, as pybind11 itself
// does when a class object is freed (pybind11_meta_dealloc, pybind11 3.x): by C++ type and by
// Python type, with the override cache. A class of the module is one registered under its own
// type (not a Python subclass's cache entry) whose __module__ is the module's name, as pybind11
// sets it for a class bound in the module or in one of its classes; the classes of other modules
// the attempt imported, which completed, keep theirs. A class object that outlives this is no
// longer pybind11's to clean up, so its record is kept, not freed: a little memory per failed
// import, and nothing a surviving class object could reach is freed under it. Each class it
// unregisters refuses creation from then on (refuse_creation_of).
inline void unregister_module_classes(py::handle module_name) noexcept {
    py::error_scope keep;  // the error that ended the attempt stays raised
    std::vector<py::detail::type_info *> classes;
    py::detail::with_internals([module_name, &classes](py::detail::internals &internals) {
        for (const auto &[type, infos] : internals.registered_types_py) {
            if (infos.size() != 1 || infos[0]->type != type) continue;
            // Borrowed, and no Python code runs: the class's own namespace entry.
            PyObject *owner = PyDict_GetItemString(type->tp_dict, "__module__");
            if (owner && PyUnicode_Check(owner) &&
                PyUnicode_Compare(owner, module_name.ptr()) == 0)
                classes.push_back(infos[0]);
        }
        for (py::detail::type_info *tinfo : classes) {
            if (tinfo->module_local) {
                py::detail::get_local_internals().registered_types_cpp.erase(tinfo->cpptype);
            } else {
                internals.registered_types_cpp.erase(std::type_index(*tinfo->cpptype));
                internals.registered_types_cpp_fast.erase(tinfo->cpptype);
                for (const std::type_info *alias : tinfo->alias_chain)
                    internals.registered_types_cpp_fast.erase(alias);
            }
            internals.registered_types_py.erase(tinfo->type);
            auto &cache = internals.inactive_override_cache;
            for (auto it = cache.begin(); it != cache.end();)
                it = it->first == reinterpret_cast<PyObject *>(tinfo->type) ? cache.erase(it)
                                                                            : std::next(it);
        }
    });
    for (py::detail::type_info *tinfo : classes)
        refuse_creation_of(tinfo->type, tinfo->type->tp_new);
}

// One attempt at initialising a module: unless completed() is called, its going (on any error,
// wherever a signal handler's KeyboardInterrupt landed) takes back what the attempt left. The
// cached objects and the namespace go first: a class freed with them is cleaned up by pybind11
// itself.
class Attempt {
  public:
    explicit Attempt(py::handle module) {
        PyObject *name = PyModule_GetNameObject(module.ptr());
        if (!name) throw py::error_already_set();
        Py_XSETREF(detail::own_module.name, name);
    }
    ~Attempt() {
        if (completed_) return;
        detail::forget_attempt();
        unregister_module_classes(detail::own_module.name);
    }
    Attempt(const Attempt &) = delete;
    Attempt &operator=(const Attempt &) = delete;

    void completed() { completed_ = true; }

  private:
    bool completed_ = false;
};

template <void (*Body)(py::module_ &, const Initialising &)>
int exec_module(PyObject *pm) {
    try {
        thread_end::park_when_ended();
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        // A module that completed before is the same module object again (pybind11 hands the
        // cached one to the import): an import interrupted after the initialisation, in the
        // interpreter's own import code, is retried with it.
        py::object name = m.attr("__spec__").attr("name");
        if (!py::detail::get_cached_module(name)) {
            // The file's state belongs to the module initialising or completed under its own
            // name, if any: an attempt under another name is a second copy.
            const detail::OwnModule &own = detail::own_module;
            bool completed = own.name && py::detail::get_cached_module(
                                             py::reinterpret_borrow<py::str>(own.name));
            if (own.initialising || completed) {
                PyErr_Format(PyExc_ImportError,
                             "%S is %s from this file, and it cannot be imported a second time as "
                             "%S",
                             own.name, completed ? "already imported" : "being imported",
                             name.ptr());
                return -1;
            }
            Attempt attempt(m);
            detail::InitialisingAccess::initialise(
                m, [](py::module_ &module, const Initialising &initialising) {
                    error_classes();
                    Body(module, initialising);
                });
            py::detail::cache_completed_module(m);
            attempt.completed();
        }
        return 0;
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) {
            e.restore();
            return -1;
        }
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception &e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace module_detail

}  // namespace zelvo::py

#define ZELVO_MODULE(name, variable)                                                          \
    static void zelvo_module_body(::pybind11::module_ &, const ::zelvo::py::Initialising &);  \
    static int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                         \
        return ::zelvo::py::module_detail::exec_module<&zelvo_module_body>(pm);               \
    }                                                                                         \
    PYBIND11_MODULE_PYINIT(name)                                                              \
    static void zelvo_module_body(::pybind11::module_ &variable,                              \
                                  [[maybe_unused]] const ::zelvo::py::Initialising &initialising)
