// BuildupFit (placeholder).
#include "registry.hpp"

namespace halcyte::py {
namespace {
void plain_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}
}  // namespace

PyTypeObject* create_buildup_fit_type(PyObject* module) {
    return make_type(module, "BuildupFit", sizeof(PyObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                     {{Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc)}});
}

}  // namespace halcyte::py
