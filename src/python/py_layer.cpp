// The Layer class: one spherical shell of a shield.
#include "model/layer.hpp"

#include "base/text.hpp"
#include "py_pickling.hpp"
#include "py_types.hpp"
#include "registry.hpp"

namespace halcyte::py {
namespace {

constexpr const char* kLayerParams[] = {"thickness", "material"};
const Signature kLayerSig{"Layer", kLayerParams, 1};

PyObject* layer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!bind_arguments(kLayerSig, args, kwargs, a)) return nullptr;
    double thickness = 0.0;
    if (!to_double(a[0], kLayerSig, "thickness", thickness)) return nullptr;
    Layer layer;
    layer.thickness_cm = thickness;
    if (a[1] && a[1] != Py_None) {
        if (!require_type(a[1], types().material, kLayerSig, "material")) return nullptr;
        layer.material = material_of(a[1]);
    }
    if (!valid_thickness_cm(thickness)) return raise_calc_error(CalcError::invalid_thickness(thickness));
    return new_box(type, std::move(layer));
}

PyObject* layer_thickness(PyObject* self, void*) { return new_float(unbox<Layer>(self).thickness_cm); }

PyObject* layer_material(PyObject* self, void*) {
    const Layer& layer = unbox<Layer>(self);
    if (!layer.material) Py_RETURN_NONE;
    return new_material(*layer.material);
}

PyObject* layer_has_material(PyObject* self, void*) { return PyBool_FromLong(unbox<Layer>(self).material.has_value()); }

PyObject* layer_repr(PyObject* self) {
    const Layer& layer = unbox<Layer>(self);
    return new_str("Layer(thickness=" + plain(layer.thickness_cm) + (layer.material ? ", material=...)" : ", void)"));
}

PyGetSetDef kLayerGetSet[] = {
    {"thickness", HALCYTE_ENTRY(layer_thickness), nullptr, "Get the layer thickness in cm.", nullptr},
    {"material", HALCYTE_ENTRY(layer_material), nullptr, "Get the material (None for void layers).", nullptr},
    {"has_material", HALCYTE_ENTRY(layer_has_material), nullptr,
     "Check if this layer has a material (False = void).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kLayerMethods[] = {
    {"__reduce__", HALCYTE_ENTRY(reduce_layer), METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool layers_from_python(PyObject* obj, const Signature& sig, const char* arg, std::vector<Layer>& out) {
    Ref items;
    if (!to_sequence(obj, sig, arg, items)) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    out.clear();
    out.reserve(static_cast<size_t>(n));
    const Interruption reading = signal_interruption();  // millions of layers take a while to copy
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (reading.poll()) return false;
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        if (!PyObject_TypeCheck(item, types().layer)) {
            set_argument_type_error(sig, arg, "a sequence of Layer", item);
            return false;
        }
        out.push_back(unbox<Layer>(item));
    }
    return true;
}

PyTypeObject* create_layer_type(PyObject* module) {
    return make_type(module, "Layer", sizeof(Box<Layer>), Py_TPFLAGS_DEFAULT,
                     {{Py_tp_new, HALCYTE_SLOT(layer_new)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Layer>)},
                      {Py_tp_repr, HALCYTE_SLOT(layer_repr)},
                      {Py_tp_getset, kLayerGetSet},
                      {Py_tp_methods, kLayerMethods},
                      {Py_tp_doc, const_cast<char*>(HALCYTE_DOC(
                                      "Layer(thickness, material=None)",
                                      "A spherical shell layer with thickness (cm) and optional material.\n\n"
                                      "Layers stack outward from the source. A layer with no material is void."))}});
}

}  // namespace halcyte::py
