// The thin layer between CPython and the core: owned references, the argument
// binder every function and method uses, converters and exception mapping.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/interruption.hpp"

namespace halcyte::py {

// An owned (strong) reference.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    static Ref borrow(PyObject* borrowed) {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(p_);
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// ---- argument binding ----

// The parameter list of one function or method: every parameter is positional-or-keyword;
// the first `required` have no default. With var_keywords, unknown keywords are
// collected (for **kwargs) instead of refused.
struct Signature {
    const char* name;  // as shown in messages, e.g. "calculate_dose" or "Layer"
    std::span<const char* const> params;
    size_t required;
    bool var_keywords = false;
};

// Binds vectorcall-style arguments into `out` (one borrowed slot per parameter,
// nullptr when omitted). Returns false with TypeError set.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out, Ref* extra_keywords = nullptr);
// The same for tp_new/tp_init style (tuple, dict or nullptr).
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// ---- converters: false with the binding layer's TypeError naming the argument ----

bool to_double(PyObject* obj, const Signature& sig, const char* arg, double& out);
bool to_string(PyObject* obj, const Signature& sig, const char* arg, std::string& out);
bool to_strict_bool(PyObject* obj, const Signature& sig, const char* arg, bool& out);
// A snapshot tuple of a list, tuple or other sequence that is not a str, bytes or dict.
bool to_sequence(PyObject* obj, const Signature& sig, const char* arg, Ref& out);
bool require_type(PyObject* obj, PyTypeObject* type, const Signature& sig, const char* arg);
bool require_dict(PyObject* obj, const Signature& sig, const char* arg);

// A float conversion that swallows nothing: false with the Python error set and `out` untouched.
bool as_double(PyObject* obj, double& out);
// UTF-8 of a str (lone surrogates kept as their encoded bytes).
bool utf8_of(PyObject* str, std::string& out);
// A new str from UTF-8 produced by utf8_of or the core.
PyObject* new_str(std::string_view utf8);
// A new float.
inline PyObject* new_float(double v) { return PyFloat_FromDouble(v); }

// 1 with an owned reference in `out`, 0 when absent, -1 with the error set. Reads the
// dict's own entries (a subclass's __getitem__ is not consulted).
int dict_lookup(PyObject* dict, PyObject* key, Ref& out);

// The AttributeError of deleting a property that can be set; returns -1 for a setter.
int raise_cannot_delete();

// The standard type-mismatch TypeError, naming the argument.
void set_argument_type_error(const Signature& sig, const char* arg, const char* expected, PyObject* got);

// ---- exceptions ----

// Whether the pending failure of a conversion may give way to the caller's own TypeError: an
// ordinary Exception other than MemoryError. MemoryError, KeyboardInterrupt, SystemExit and the
// internal failure always propagate as they are.
bool replaceable_error_pending();
// Makes `cause` (owned, may be null) the __cause__ of the pending exception.
void chain_cause(PyObject* cause);

// The current exception as an owned object (nullptr if none), cleared; and back.
PyObject* take_exception();
void restore_exception(PyObject* exception);

// Raises `type` with a message built by the core (UTF-8); returns nullptr for convenience.
PyObject* raise_with(PyObject* type, std::string_view message);
// A core error becomes ValueError with its message; returns nullptr for convenience.
PyObject* raise_calc_error(const CalcError& error);
// The Interruption a long core call receives: now and then it runs the interpreter's signal
// handlers (PyErr_CheckSignals), and a handler that raises (KeyboardInterrupt on Ctrl-C)
// stops the computation with that exception set; raise_calc_error then keeps it.
Interruption signal_interruption();

// Core work without the GIL, so other Python threads run meanwhile. The Interruption a
// GilReleased hands out takes the GIL back for a moment, on the main thread only (where
// Python runs its signal handlers), at most every 20 ms, and stops the work when a handler
// raises. The GIL is held again when the GilReleased goes, also when the work throws. What
// runs meanwhile must touch no Python object: the core never does.
class GilReleased {
public:
    GilReleased();
    ~GilReleased() { PyEval_RestoreThread(state_); }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;
    const Interruption& interruption() const { return interruption_; }

private:
    static bool signal_handler_raised(void* self);
    bool main_thread_;
    long long last_check_ns_;
    PyThreadState* state_;
    Interruption interruption_;
};

// work(interruption) without the GIL: the one way an entry point runs a core computation.
template <class Work>
decltype(auto) without_gil(Work&& work) {
    GilReleased released;
    return work(released.interruption());
}

// A broken invariant: the module's internal-failure exception (derived from BaseException).
PyObject* raise_internal(const char* what);
PyObject* internal_failure_type();
bool init_internal_failure_type();

// ---- object boxes: a PyObject header followed by a C++ value ----

template <class T>
struct Box {
    PyObject_HEAD
    T value;
};

template <class T>
PyObject* new_box(PyTypeObject* type, T value) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    new (&reinterpret_cast<Box<T>*>(obj)->value) T(std::move(value));
    return obj;
}

template <class T>
T& unbox(PyObject* obj) {
    return reinterpret_cast<Box<T>*>(obj)->value;
}

template <class T>
void box_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    unbox<T>(self).~T();
    type->tp_free(self);
    Py_DECREF(type);
}

// Creates a heap type named `name` (no module prefix).
PyTypeObject* make_type(PyObject* module, const char* name, int basicsize, unsigned int flags,
                        std::vector<PyType_Slot> slots);

// ---- the exception barrier ----

// In a catch block: std::bad_alloc becomes MemoryError, any other C++ exception the internal failure.
void raise_from_cpp_exception() noexcept;

template <class R>
R failure_result() {
    if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        return static_cast<R>(-1);
    }
}

// Every function CPython calls is entered through Barrier<fn>::call, so no C++ exception
// crosses into the interpreter's C frames (where it would end the process).
template <auto Fn>
struct Barrier;

template <class R, class... Args, R (*Fn)(Args...)>
struct Barrier<Fn> {
    static R call(Args... args) noexcept {
        try {
            return Fn(args...);
        } catch (...) {
            raise_from_cpp_exception();
            return failure_result<R>();
        }
    }
};

// A function, slot or getter/setter behind the barrier.
#define HALCYTE_ENTRY(fn) (&::halcyte::py::Barrier<fn>::call)
// The same as the void* a PyType_Slot holds.
#define HALCYTE_SLOT(fn) reinterpret_cast<void*>(HALCYTE_ENTRY(fn))
// A METH_FASTCALL | METH_KEYWORDS function, behind the barrier, as the PyCFunction a PyMethodDef holds.
#define HALCYTE_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(HALCYTE_ENTRY(fn)))

// "name(params)\n--\n\ndoc" docstrings give text signatures; this keeps them in one place.
#define HALCYTE_DOC(signature, text) signature "\n--\n\n" text

}  // namespace halcyte::py
