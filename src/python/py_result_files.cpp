// BuildupResult.save and BuildupResult.load: lists of results as JSON files.
#include <cerrno>
#include <string>

#include "file_replace.hpp"
#include "py_buildup.hpp"
#include "registry.hpp"

namespace halcyte::py {
namespace {

// The str file-system path of a path argument through the os.fspath protocol, and its
// encoded bytes; a bytes path or a non-path is the argument's TypeError.
bool file_path(PyObject* obj, const Signature& sig, const char* arg, Ref& path, std::string& encoded) {
    path = Ref(PyOS_FSPath(obj));
    if (!path) {
        if (replaceable_error_pending()) {
            // A plain "not a path" TypeError is replaced; what a __fspath__ raised is kept as the cause.
            Ref cause(PyErr_ExceptionMatches(PyExc_TypeError) ? nullptr : take_exception());
            PyErr_Clear();
            set_argument_type_error(sig, arg, "str or os.PathLike", obj);
            chain_cause(cause.release());
        }
        return false;
    }
    if (!PyUnicode_Check(path.get())) {
        set_argument_type_error(sig, arg, "str or os.PathLike returning str", obj);
        return false;
    }
    Ref bytes(PyUnicode_EncodeFSDefault(path.get()));
    if (!bytes) return false;
    encoded.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    if (encoded.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return false;
    }
    return true;
}

PyObject* raise_os_error(int error_number, PyObject* path) {
    errno = error_number;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
}

PyObject* call_json(const char* function, PyObject* argument, PyObject* kwargs) {
    Ref json(PyImport_ImportModule("json"));
    Ref callable(json ? PyObject_GetAttrString(json.get(), function) : nullptr);
    Ref call_args(callable ? PyTuple_Pack(1, argument) : nullptr);
    if (!call_args) return nullptr;
    return PyObject_Call(callable.get(), call_args.get(), kwargs);
}

// `map` itself when every value is a float or an int (json writes those as they are), else
// a new dict in which the other values that convert to float (NumPy scalars, Fractions, ...)
// are floats; a value that does not convert is left for json to refuse.
PyObject* map_with_json_numbers(PyObject* map) {
    Ref items(PyDict_Items(map));
    if (!items) return nullptr;
    Ref converted;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* value = PyTuple_GET_ITEM(pair, 1);
        if (PyFloat_Check(value) || PyLong_Check(value)) continue;
        double number = 0.0;
        if (!as_double(value, number)) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        if (!converted) {
            converted = Ref(PyDict_Copy(map));
            if (!converted) return nullptr;
        }
        Ref as_float(PyFloat_FromDouble(number));
        if (!as_float || PyDict_SetItem(converted.get(), PyTuple_GET_ITEM(pair, 0), as_float.get()) < 0) {
            return nullptr;
        }
    }
    return converted ? converted.release() : Py_NewRef(map);
}

constexpr const char* kMapFields[] = {"mc", "mc_std_dev", "pk", "buildup"};

// One result as the JSON object save writes.
PyObject* json_member(PyObject* result) {
    Ref member(buildup_result_to_dict(result));
    if (!member) return nullptr;
    for (const char* field : kMapFields) {
        PyObject* map = PyDict_GetItemString(member.get(), field);  // borrowed, held by member
        if (!map) return raise_internal("BuildupResult.to_dict lost a map");
        Ref numbers(map_with_json_numbers(map));
        if (!numbers || PyDict_SetItemString(member.get(), field, numbers.get()) < 0) return nullptr;
    }
    return member.release();
}

constexpr const char* kSaveParams[] = {"results", "path"};
const Signature kSaveSig{"save", kSaveParams, 2};

}  // namespace

PyObject* buildup_result_save(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    Ref results;
    Ref path;
    std::string encoded_path;
    if (!bind_arguments(kSaveSig, args, nargs, kwnames, a) || !to_sequence(a[0], kSaveSig, "results", results)) {
        return nullptr;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(results.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(results.get(), i);
        if (!PyObject_TypeCheck(item, types().buildup_result)) {
            set_argument_type_error(kSaveSig, "results", "a sequence of BuildupResult", item);
            return nullptr;
        }
    }
    if (!file_path(a[1], kSaveSig, "path", path, encoded_path)) return nullptr;

    Ref document(PyList_New(count));
    if (!document) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* member = json_member(PyTuple_GET_ITEM(results.get(), i));
        if (!member) return nullptr;
        PyList_SET_ITEM(document.get(), i, member);
    }
    Ref options(Py_BuildValue("{s:i}", "indent", 2));
    Ref text(options ? call_json("dumps", document.get(), options.get()) : nullptr);
    if (!text) return nullptr;
    if (!PyUnicode_Check(text.get())) {
        PyErr_Format(PyExc_TypeError, "json.dumps returned %s, not str", Py_TYPE(text.get())->tp_name);
        return nullptr;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (!utf8) return nullptr;
    if (const int error = replace_file(encoded_path, std::string_view(utf8, static_cast<size_t>(size)))) {
        return raise_os_error(error, path.get());
    }
    Py_RETURN_NONE;
}

namespace {

constexpr const char* kLoadParams[] = {"path"};
const Signature kLoadSig{"load", kLoadParams, 1};
constexpr const char* kDocumentShape = "a JSON file holding an array of objects";
// The most a results file may hold: some 200,000 results of a dozen quantities each.
constexpr size_t kMaxResultFileBytes = size_t{256} << 20;

}  // namespace

PyObject* buildup_result_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    Ref path;
    std::string encoded_path;
    if (!bind_arguments(kLoadSig, args, nargs, kwnames, a) || !file_path(a[0], kLoadSig, "path", path, encoded_path)) {
        return nullptr;
    }
    std::string bytes;
    if (const int error = read_file(encoded_path, bytes, kMaxResultFileBytes)) {
        if (error != EFBIG) return raise_os_error(error, path.get());
        Ref detail(PyUnicode_FromFormat("larger than the %zu bytes (256 MiB) a results file may hold",
                                        kMaxResultFileBytes));
        Ref exception(detail ? PyObject_CallFunction(PyExc_OSError, "iOO", EFBIG, detail.get(), path.get()) : nullptr);
        if (exception) PyErr_SetObject(PyExc_OSError, exception.get());
        return nullptr;
    }
    Ref text(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
        PyObject* cause = take_exception();
        PyErr_Format(PyExc_OSError, "%U: not valid UTF-8 text (%S)", path.get(), cause);
        PyObject* error = take_exception();
        PyException_SetCause(error, cause);  // steals cause
        restore_exception(error);
        return nullptr;
    }
    Ref document(call_json("loads", text.get(), nullptr));
    if (!document) return nullptr;
    if (!PyList_Check(document.get())) {
        set_argument_type_error(kLoadSig, "path", kDocumentShape, document.get());
        return nullptr;
    }
    Ref elements(PyList_AsTuple(document.get()));
    if (!elements) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(elements.get());
    Ref loaded(PyList_New(count));
    if (!loaded) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* element = PyTuple_GET_ITEM(elements.get(), i);
        if (!PyDict_Check(element)) {
            set_argument_type_error(kLoadSig, "path", kDocumentShape, element);
            return nullptr;
        }
        PyObject* result = buildup_result_from_dict(element);
        if (!result) return nullptr;
        PyList_SET_ITEM(loaded.get(), i, result);
    }
    return loaded.release();
}


}  // namespace halcyte::py
