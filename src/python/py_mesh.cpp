// Weight-window planning (placeholder).
#include "registry.hpp"

namespace halcyte::py {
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
PyObject* not_yet(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "weight-window planning is not available yet");
    return nullptr;
}
#define HALCYTE_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))
}  // namespace

PyTypeObject* create_quantity_type(PyObject* module) { return placeholder(module, "Quantity"); }
PyTypeObject* create_weight_window_plan_type(PyObject* module) { return placeholder(module, "WeightWindowPlan"); }
PyTypeObject* create_grid_diagnostics_type(PyObject* module) { return placeholder(module, "GridDiagnostics"); }

PyMethodDef kBuildRadialGridDef = {"build_radial_grid", HALCYTE_FASTCALL(not_yet), METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kImportanceAtDef = {"importance_at", HALCYTE_FASTCALL(not_yet), METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kAutoEnergyBoundsDef = {"auto_energy_bounds", HALCYTE_FASTCALL(not_yet), METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kBuildWeightWindowsMaybeDef = {"build_weight_windows_maybe", HALCYTE_FASTCALL(not_yet),
                                           METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kGridDiagnosticsDef = {"grid_diagnostics", HALCYTE_FASTCALL(not_yet), METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace halcyte::py
