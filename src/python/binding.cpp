#include "binding.hpp"

#include "base/text.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>

namespace halcyte::py {
namespace {

std::string callable_name(const Signature& sig) { return std::string(sig.name) + "()"; }

const char* type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

int parameter_index(const Signature& sig, PyObject* keyword) {
    for (size_t i = 0; i < sig.params.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, sig.params[i]) == 0) return static_cast<int>(i);
    }
    return -1;
}

bool too_many_positional(const Signature& sig, Py_ssize_t given) {
    const size_t n = sig.params.size();
    if (n == 0) {
        PyErr_Format(PyExc_TypeError, "%s takes no arguments (%zd given)", callable_name(sig).c_str(), given);
    } else {
        PyErr_Format(PyExc_TypeError, "%s takes at most %zu argument%s (%zd given)", callable_name(sig).c_str(), n,
                     n == 1 ? "" : "s", given);
    }
    return false;
}

// Places one keyword argument; false with TypeError set.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out, Ref* extra) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s keywords must be strings", callable_name(sig).c_str());
        return false;
    }
    const int index = parameter_index(sig, key);
    if (index < 0) {
        if (sig.var_keywords && extra) {
            if (!*extra) *extra = Ref(PyDict_New());
            if (!*extra) return false;
            return PyDict_SetItem(extra->get(), key, value) == 0;
        }
        std::string name;
        if (!utf8_of(key, name)) return false;
        raise_with(PyExc_TypeError, callable_name(sig) + " got an unexpected keyword argument '" + name + "'");
        return false;
    }
    if (out[index]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", callable_name(sig).c_str(),
                     sig.params[static_cast<size_t>(index)]);
        return false;
    }
    out[index] = value;
    return true;
}

bool check_required(const Signature& sig, PyObject** out) {
    for (size_t i = 0; i < sig.required; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s missing required argument '%s' (pos %zu)", callable_name(sig).c_str(),
                         sig.params[i], i + 1);
            return false;
        }
    }
    return true;
}

// Replaces a replaceable conversion failure by the argument's TypeError, keeping the
// original as its cause; MemoryError and BaseException-only failures pass through.
void replace_with_argument_error(const Signature& sig, const char* arg, const char* expected, PyObject* got) {
    if (!replaceable_error_pending()) return;
    PyObject* cause = take_exception();
    set_argument_type_error(sig, arg, expected, got);
    chain_cause(cause);
}

}  // namespace

bool replaceable_error_pending() {
    return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

void chain_cause(PyObject* cause) {
    if (!cause) return;
    PyObject* error = take_exception();
    if (!error) {
        Py_DECREF(cause);
        return;
    }
    PyException_SetCause(error, cause);  // steals cause
    restore_exception(error);
}

void raise_from_cpp_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        raise_internal(error.what());
    } catch (...) {
        raise_internal("unknown C++ exception");
    }
}

PyObject* take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

void restore_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    if (!exception) return;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out, Ref* extra_keywords) {
    for (size_t i = 0; i < sig.params.size(); ++i) out[i] = nullptr;
    if (static_cast<size_t>(nargs) > sig.params.size()) return too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out, extra_keywords)) return false;
        }
    }
    return check_required(sig, out);
}

bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    for (size_t i = 0; i < sig.params.size(); ++i) out[i] = nullptr;
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    if (static_cast<size_t>(nargs) > sig.params.size()) return too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!place_keyword(sig, key, value, out, nullptr)) return false;
        }
    }
    return check_required(sig, out);
}

void set_argument_type_error(const Signature& sig, const char* arg, const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "%s argument '%s' must be %s, not %s", callable_name(sig).c_str(), arg, expected,
                 got ? type_name(got) : "NULL");
}

bool as_double(PyObject* obj, double& out) {
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;  // left as it was on failure
    return true;
}

bool to_double(PyObject* obj, const Signature& sig, const char* arg, double& out) {
    if (as_double(obj, out)) return true;
    replace_with_argument_error(sig, arg, "float", obj);
    return false;
}

int dict_lookup(PyObject* dict, PyObject* key, Ref& out) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* found = nullptr;
    const int status = PyDict_GetItemRef(dict, key, &found);
    out = Ref(found);
    return status;
#else
    out = Ref::borrow(PyDict_GetItemWithError(dict, key));
    if (out) return 1;
    return PyErr_Occurred() ? -1 : 0;
#endif
}

int raise_cannot_delete() {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
}

bool utf8_of(PyObject* str, std::string& out) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) {
        out.assign(data, static_cast<size_t>(size));
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    Ref bytes(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
    if (!bytes) return false;
    out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

PyObject* new_str(std::string_view utf8) {
    return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
}

bool to_string(PyObject* obj, const Signature& sig, const char* arg, std::string& out) {
    if (!PyUnicode_Check(obj)) {
        set_argument_type_error(sig, arg, "str", obj);
        return false;
    }
    return utf8_of(obj, out);
}

bool to_strict_bool(PyObject* obj, const Signature& sig, const char* arg, bool& out) {
    if (!PyBool_Check(obj)) {
        set_argument_type_error(sig, arg, "bool", obj);
        return false;
    }
    out = obj == Py_True;
    return true;
}

bool to_sequence(PyObject* obj, const Signature& sig, const char* arg, Ref& out) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || PyDict_Check(obj) ||
        !PySequence_Check(obj)) {
        set_argument_type_error(sig, arg, "a sequence", obj);
        return false;
    }
    out = Ref(PySequence_Tuple(obj));
    if (out) return true;
    replace_with_argument_error(sig, arg, "a sequence", obj);
    return false;
}

bool require_type(PyObject* obj, PyTypeObject* type, const Signature& sig, const char* arg) {
    if (PyObject_TypeCheck(obj, type)) return true;
    set_argument_type_error(sig, arg, type->tp_name, obj);
    return false;
}

bool require_dict(PyObject* obj, const Signature& sig, const char* arg) {
    if (PyDict_Check(obj)) return true;
    set_argument_type_error(sig, arg, "dict", obj);
    return false;
}

PyObject* raise_with(PyObject* type, std::string_view message) {
    if (Ref text{new_str(excerpt(message))}) PyErr_SetObject(type, text.get());
    return nullptr;
}

PyObject* raise_calc_error(const CalcError& error) {
    if (error.kind == CalcError::Kind::Interrupted) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        return nullptr;
    }
    return raise_with(PyExc_ValueError, error.message());
}

namespace {
bool signal_handler_raised(void*) { return PyErr_CheckSignals() != 0; }
}  // namespace

Interruption signal_interruption() { return Interruption(signal_handler_raised, nullptr); }

namespace {

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The thread that runs Python's signal handlers: threading.main_thread(). Found once (two
// threads finding it at once both find the same), without a static guard that a thread could
// wait on while holding the GIL. 0 when it cannot be found: then every thread checks.
unsigned long main_thread_ident() {
    static std::atomic<unsigned long> ident{0};
    static std::atomic<bool> known{false};
    if (known.load(std::memory_order_acquire)) return ident.load(std::memory_order_relaxed);
    unsigned long found = 0;
    PyObject* pending = take_exception();
    if (Ref threading{PyImport_ImportModule("threading")}) {
        if (Ref main{PyObject_CallMethod(threading.get(), "main_thread", nullptr)}) {
            if (Ref id{PyObject_GetAttrString(main.get(), "ident")}) found = PyLong_AsUnsignedLong(id.get());
        }
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        found = 0;
    }
    restore_exception(pending);
    ident.store(found, std::memory_order_relaxed);
    known.store(true, std::memory_order_release);
    return found;
}

constexpr long long kSignalCheckIntervalNs = 20'000'000;

}  // namespace

GilReleased::GilReleased()
    : main_thread_(main_thread_ident() == 0 || main_thread_ident() == PyThread_get_thread_ident()),
      last_check_ns_(steady_ns()),
      state_(PyEval_SaveThread()),
      interruption_(signal_handler_raised, this) {}

bool GilReleased::signal_handler_raised(void* self) {
    auto& released = *static_cast<GilReleased*>(self);
    if (!released.main_thread_) return false;
    const long long now = steady_ns();
    if (now - released.last_check_ns_ < kSignalCheckIntervalNs) return false;
    released.last_check_ns_ = now;
    PyEval_RestoreThread(released.state_);
    const bool raised = PyErr_CheckSignals() != 0;
    released.state_ = PyEval_SaveThread();
    return raised;
}

namespace {
PyObject* g_internal_failure = nullptr;  // created once, at the first module initialisation
}

bool init_internal_failure_type() {
    if (g_internal_failure) return true;
    g_internal_failure = PyErr_NewExceptionWithDoc(
        "halcyte_core.InternalFailure", "A broken invariant inside halcyte_core (a bug; please report it).",
        PyExc_BaseException, nullptr);
    return g_internal_failure != nullptr;
}

PyObject* internal_failure_type() { return g_internal_failure; }

PyObject* raise_internal(const char* what) {
    PyErr_SetString(g_internal_failure ? g_internal_failure : PyExc_SystemError, what);
    return nullptr;
}

PyTypeObject* make_type(PyObject* module, const char* name, int basicsize, unsigned int flags,
                        std::vector<PyType_Slot> slots) {
    slots.push_back({0, nullptr});
    PyType_Spec spec{name, basicsize, 0, flags, slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

}  // namespace halcyte::py
