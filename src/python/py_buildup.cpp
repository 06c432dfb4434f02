// BuildupResult, InterpolationResult and the resolution of build-up arguments (placeholder).
#include "py_buildup.hpp"

#include "py_types.hpp"
#include "registry.hpp"

namespace halcyte::py {

bool resolve_buildup_py(PyObject* obj, const std::string&, BuildupModel& out) {
    if (!obj || obj == Py_None) {
        out = BuildupModel::none();
        return true;
    }
    if (PyObject_TypeCheck(obj, types().buildup_model)) {
        out = buildup_model_of(obj);
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "buildup must be BuildupModel, BuildupResult, or InterpolationResult");
    return false;
}

namespace {
void plain_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}
PyTypeObject* placeholder(PyObject* module, const char* name) {
    return make_type(module, name, sizeof(PyObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                     {{Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc)}});
}
}  // namespace

PyTypeObject* create_buildup_result_type(PyObject* module) { return placeholder(module, "BuildupResult"); }
PyTypeObject* create_interpolation_result_type(PyObject* module) { return placeholder(module, "InterpolationResult"); }

}  // namespace halcyte::py

namespace halcyte::py {

PyObject* buildup_result_map(PyObject*, BuildupMap) {
    PyErr_SetString(PyExc_NotImplementedError, "BuildupResult is not available yet");
    return nullptr;
}

PyObject* new_interpolation_result(double, double, bool, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "InterpolationResult is not available yet");
    return nullptr;
}

}  // namespace halcyte::py
