// InterpolationResult: the answer of a build-up interpolation query.
#include "py_buildup.hpp"
#include "py_pickling.hpp"
#include "registry.hpp"
#include "base/text.hpp"

namespace halcyte::py {
namespace {

struct InterpolationResultObject {
    PyObject_HEAD
    double value;
    double sigma;
    bool is_extrapolated;
    PyObject* extrapolated_axes;  // owned dict; null only after a GC clear
};

InterpolationResultObject* as_interpolation(PyObject* obj) {
    return reinterpret_cast<InterpolationResultObject*>(obj);
}

constexpr const char* kValueParam[] = {"value"};

constexpr const char* kInterpolationParams[] = {"value", "sigma", "is_extrapolated", "extrapolated_axes"};
const Signature kInterpolationSig{"InterpolationResult", kInterpolationParams, 2};

PyObject* new_interpolation_of(PyTypeObject* type, double value, double sigma, bool is_extrapolated,
                               PyObject* axes) {
    Ref owned_axes(axes ? Py_NewRef(axes) : PyDict_New());
    if (!owned_axes) return nullptr;
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    InterpolationResultObject* r = as_interpolation(obj);
    r->value = value;
    r->sigma = sigma;
    r->is_extrapolated = is_extrapolated;
    r->extrapolated_axes = owned_axes.release();
    return obj;
}

// Allocation gives a complete object; __init__ takes the arguments, so subclasses may
// define an __init__ of their own.
PyObject* interpolation_new(PyTypeObject* type, PyObject*, PyObject*) {
    return new_interpolation_of(type, 0.0, 0.0, false, nullptr);
}

int interpolation_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[4];
    double value = 0.0, sigma = 0.0;
    bool is_extrapolated = false;
    if (!bind_arguments(kInterpolationSig, args, kwargs, a) ||
        !to_double(a[0], kInterpolationSig, "value", value) || !to_double(a[1], kInterpolationSig, "sigma", sigma) ||
        (a[2] && !to_strict_bool(a[2], kInterpolationSig, "is_extrapolated", is_extrapolated))) {
        return -1;
    }
    Ref axes;
    if (a[3] && a[3] != Py_None) {
        if (!require_dict(a[3], kInterpolationSig, "extrapolated_axes")) return -1;
        axes = Ref::borrow(a[3]);
    } else {
        axes = Ref(PyDict_New());
        if (!axes) return -1;
    }
    InterpolationResultObject* r = as_interpolation(self);
    r->value = value;
    r->sigma = sigma;
    r->is_extrapolated = is_extrapolated;
    PyObject* old = r->extrapolated_axes;
    r->extrapolated_axes = axes.release();
    Py_XDECREF(old);
    return 0;
}

int interpolation_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_interpolation(self)->extrapolated_axes);
    return 0;
}

int interpolation_clear(PyObject* self) {
    Py_CLEAR(as_interpolation(self)->extrapolated_axes);
    return 0;
}

void interpolation_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    interpolation_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

const Signature kValueSetterSig{"InterpolationResult.value", kValueParam, 1};
const Signature kSigmaSetterSig{"InterpolationResult.sigma", kValueParam, 1};
const Signature kExtrapolatedSetterSig{"InterpolationResult.is_extrapolated", kValueParam, 1};
const Signature kAxesSetterSig{"InterpolationResult.extrapolated_axes", kValueParam, 1};

PyObject* get_value(PyObject* self, void*) { return PyFloat_FromDouble(as_interpolation(self)->value); }
PyObject* get_sigma(PyObject* self, void*) { return PyFloat_FromDouble(as_interpolation(self)->sigma); }
PyObject* get_is_extrapolated(PyObject* self, void*) {
    return PyBool_FromLong(as_interpolation(self)->is_extrapolated);
}

PyObject* get_extrapolated_axes(PyObject* self, void*) {
    PyObject*& slot = as_interpolation(self)->extrapolated_axes;
    if (!slot) slot = PyDict_New();
    return Py_XNewRef(slot);
}

int set_value(PyObject* self, PyObject* value, void*) {
    if (!value) return raise_cannot_delete();
    double converted = 0.0;  // a failed conversion must not touch the stored value
    if (!to_double(value, kValueSetterSig, "value", converted)) return -1;
    as_interpolation(self)->value = converted;
    return 0;
}

int set_sigma(PyObject* self, PyObject* value, void*) {
    if (!value) return raise_cannot_delete();
    double converted = 0.0;
    if (!to_double(value, kSigmaSetterSig, "value", converted)) return -1;
    as_interpolation(self)->sigma = converted;
    return 0;
}

int set_is_extrapolated(PyObject* self, PyObject* value, void*) {
    if (!value) return raise_cannot_delete();
    bool converted = false;
    if (!to_strict_bool(value, kExtrapolatedSetterSig, "value", converted)) return -1;
    as_interpolation(self)->is_extrapolated = converted;
    return 0;
}

int set_extrapolated_axes(PyObject* self, PyObject* value, void*) {
    if (!value) return raise_cannot_delete();
    if (!require_dict(value, kAxesSetterSig, "value")) return -1;
    PyObject*& slot = as_interpolation(self)->extrapolated_axes;
    PyObject* old = slot;
    slot = Py_NewRef(value);
    Py_XDECREF(old);
    return 0;
}

PyObject* interpolation_repr(PyObject* self) {
    const InterpolationResultObject* r = as_interpolation(self);
    return new_str("InterpolationResult(value=" + plain(r->value) + ", sigma=" + plain(r->sigma) +
                   ", is_extrapolated=" + boolean(r->is_extrapolated) + ")");
}

PyObject* interpolation_reduce(PyObject* self, PyObject*) {
    const InterpolationResultObject* r = as_interpolation(self);
    Ref axes = Ref::borrow(r->extrapolated_axes ? r->extrapolated_axes : Py_None);
    return reduce_to(self, Py_BuildValue("(ddOO)", r->value, r->sigma, r->is_extrapolated ? Py_True : Py_False,
                                         axes.get()));
}

PyMethodDef kInterpolationMethods[] = {
    {"__reduce__", HALCYTE_ENTRY(interpolation_reduce), METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kInterpolationGetSet[] = {
    {"value", HALCYTE_ENTRY(get_value), HALCYTE_ENTRY(set_value), "Interpolated build-up factor.", nullptr},
    {"sigma", HALCYTE_ENTRY(get_sigma), HALCYTE_ENTRY(set_sigma),
     "Uncertainty of the interpolated value (NaN when not estimated).", nullptr},
    {"is_extrapolated", HALCYTE_ENTRY(get_is_extrapolated), HALCYTE_ENTRY(set_is_extrapolated),
     "True when the query point lies outside the fitted range on some axis.", nullptr},
    {"extrapolated_axes", HALCYTE_ENTRY(get_extrapolated_axes), HALCYTE_ENTRY(set_extrapolated_axes),
     "Axis name to (value, lo, hi) for every axis on which the query point lies outside the fitted range.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* create_interpolation_result_type(PyObject* module) {
    return make_type(module, "InterpolationResult", sizeof(InterpolationResultObject), kRecordFlags,
                     {{Py_tp_new, HALCYTE_SLOT(interpolation_new)},
                      {Py_tp_init, HALCYTE_SLOT(interpolation_init)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(interpolation_dealloc)},
                      {Py_tp_traverse, reinterpret_cast<void*>(interpolation_traverse)},
                      {Py_tp_clear, reinterpret_cast<void*>(interpolation_clear)},
                      {Py_tp_repr, HALCYTE_SLOT(interpolation_repr)},
                      {Py_tp_getset, kInterpolationGetSet},
                      {Py_tp_methods, kInterpolationMethods},
                      {Py_tp_doc, const_cast<char*>(HALCYTE_DOC(
                                      "InterpolationResult(value, sigma, is_extrapolated=False, "
                                      "extrapolated_axes=None)",
                                      "Answer of a build-up interpolation query: the interpolated build-up "
                                      "factor, its uncertainty and whether the query point was outside the "
                                      "fitted range."))}});
}

PyObject* new_interpolation_result(double value, double sigma, bool is_extrapolated, PyObject* extrapolated_axes) {
    return new_interpolation_of(types().interpolation_result, value, sigma, is_extrapolated, extrapolated_axes);
}

double interpolation_result_value(PyObject* result) { return as_interpolation(result)->value; }

}  // namespace halcyte::py
