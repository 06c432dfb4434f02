// The build-up argument of a calculation turned into the model the physics applies.
#include <algorithm>
#include <string>
#include <vector>

#include "py_buildup.hpp"
#include "py_types.hpp"
#include "registry.hpp"
#include "base/text.hpp"

namespace halcyte::py {
namespace {

constexpr const char* kKeysParam[] = {"buildup"};
const Signature kKeysSig{"BuildupResult", kKeysParam, 1};

// The ValueError listing the available keys (str only) in code-point order.
bool raise_missing_key(PyObject* buildup, const std::string& quantity_key) {
    Ref keys(PyDict_Keys(buildup));
    if (!keys) return false;
    std::vector<std::string> names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        std::string name;
        if (!PyUnicode_Check(key)) {
            set_argument_type_error(kKeysSig, "buildup", "a dict with str keys", key);
            return false;
        }
        if (!utf8_of(key, name)) return false;
        names.push_back(std::move(name));
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(names.begin(), names.end());
    raise_with(PyExc_ValueError,
               "BuildupResult doesn't contain '" + quantity_key + "'. Available: " + quoted_list(names));
    return false;
}

}  // namespace

bool resolve_buildup_py(PyObject* obj, const std::string& quantity_key, BuildupModel& out) {
    if (!obj || obj == Py_None) {
        out = BuildupModel::none();
        return true;
    }
    if (PyObject_TypeCheck(obj, types().buildup_model)) {
        out = buildup_model_of(obj);
        return true;
    }
    if (PyObject_TypeCheck(obj, types().interpolation_result)) {
        out = BuildupModel::constant(interpolation_result_value(obj));
        return true;
    }
    if (PyObject_TypeCheck(obj, types().buildup_result)) {
        Ref buildup = Ref::borrow(buildup_result_map(obj, BuildupMap::Buildup));
        Ref key(buildup ? new_str(quantity_key) : nullptr);
        if (!key) return false;
        Ref entry;
        const int status = dict_lookup(buildup.get(), key.get(), entry);
        if (status < 0) return false;
        if (status == 0) return raise_missing_key(buildup.get(), quantity_key);
        double factor = 0.0;
        if (!as_double(entry.get(), factor)) return false;
        out = BuildupModel::constant(factor);
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "buildup must be BuildupModel, BuildupResult, or InterpolationResult");
    return false;
}

}  // namespace halcyte::py
