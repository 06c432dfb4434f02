// The module entry: creates halcyte_core and registers its 38 names in order.
#include "binding.hpp"
#include "registry.hpp"

namespace halcyte::py {

TypeRegistry& types() {
    static TypeRegistry registry;  // filled once, at the first initialisation
    return registry;
}

namespace {

// Appends the name to __all__ (created by the first registration), then sets the attribute.
bool register_name(PyObject* module, const char* name, PyObject* object) {
    Ref owned(object);
    if (!owned) return false;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        PyErr_Clear();
        Ref fresh(PyList_New(0));
        if (!fresh || PyModule_AddObjectRef(module, "__all__", fresh.get()) < 0) return false;
        all = Py_NewRef(fresh.get());
    }
    Ref all_ref(all);
    Ref text(PyUnicode_FromString(name));
    if (!text || PyList_Append(all, text.get()) < 0) return false;
    return PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

using TypeFactory = PyTypeObject* (*)(PyObject*);

struct ClassEntry {
    const char* name;
    TypeFactory factory;
    PyTypeObject* TypeRegistry::*slot;
};

// Creating a type whose name has no module prefix makes CPython 3.12+ warn that it has no
// __module__; the warning is silenced for the creation (so -W error cannot break the import)
// and __module__ is set right after.
class QuietDeprecations {
public:
    QuietDeprecations() {
        Ref warnings(PyImport_ImportModule("warnings"));
        if (!warnings) return;
        manager_ = Ref(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
        if (!manager_) return;
        Ref entered(PyObject_CallMethod(manager_.get(), "__enter__", nullptr));
        Ref filtered(entered ? PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore",
                                                   PyExc_DeprecationWarning)
                             : nullptr);
        ok_ = static_cast<bool>(filtered);
    }
    bool ok() const { return ok_; }
    bool close() {
        if (!manager_) return false;
        Ref exited(PyObject_CallMethod(manager_.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
        manager_ = Ref();
        return static_cast<bool>(exited);
    }
    ~QuietDeprecations() {
        if (manager_) {
            PyObject* pending = take_exception();
            close();
            PyErr_Clear();
            restore_exception(pending);
        }
    }

private:
    Ref manager_;
    bool ok_ = false;
};

bool register_class(PyObject* module, const ClassEntry& entry) {
    PyTypeObject*& type = types().*entry.slot;
    if (!type) {
        QuietDeprecations quiet;
        if (!quiet.ok()) return false;
        type = entry.factory(module);
        if (!quiet.close() || !type) return false;
        Ref module_name(PyModule_GetNameObject(module));
        if (!module_name ||
            PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), "__module__", module_name.get()) < 0) {
            return false;
        }
    }
    return register_name(module, entry.name, Py_NewRef(reinterpret_cast<PyObject*>(type)));
}

bool register_function(PyObject* module, PyMethodDef* def) {
    Ref name(PyModule_GetNameObject(module));
    if (!name) return false;
    return register_name(module, def->ml_name, PyCFunction_NewEx(def, module, name.get()));
}

int exec_module(PyObject* module) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "halcyte_core cannot be loaded into a sub-interpreter");
        return -1;
    }
    if (!init_internal_failure_type()) return -1;
    static const ClassEntry classes[] = {
        {"Material", create_material_type, &TypeRegistry::material},
        {"Layer", create_layer_type, &TypeRegistry::layer},
        {"CalcResult", create_calc_result_type, &TypeRegistry::calc_result},
        {"BuildupModel", create_buildup_model_type, &TypeRegistry::buildup_model},
        {"SecondaryGammaResult", create_secondary_gamma_result_type, &TypeRegistry::secondary_gamma_result},
        {"Source", create_source_type, &TypeRegistry::source},
        {"BuildupResult", create_buildup_result_type, &TypeRegistry::buildup_result},
        {"InterpolationResult", create_interpolation_result_type, &TypeRegistry::interpolation_result},
        {"BuildupFit", create_buildup_fit_type, &TypeRegistry::buildup_fit},
        {"Quantity", create_quantity_type, &TypeRegistry::quantity},
        {"WeightWindowPlan", create_weight_window_plan_type, &TypeRegistry::weight_window_plan},
        {"GridDiagnostics", create_grid_diagnostics_type, &TypeRegistry::grid_diagnostics},
    };
    for (const auto& entry : classes) {
        if (!register_class(module, entry)) return -1;
    }
    PyMethodDef* functions[] = {
        &kCalculateNeutronTransmissionFractionDef,
        &kCalculatePhotonTransmissionFractionDef,
        &kCalculateNeutronUncollidedFluxDef,
        &kCalculatePhotonUncollidedFluxDef,
        &kCalculateNeutronDoseRateDef,
        &kCalculatePhotonDoseRateDef,
        &kCalculateSecondaryPhotonDoseDef,
        &kCalculateTransmissionDef,
        &kCalculateFluxDef,
        &kCalculateDoseDef,
        &kBuildRadialGridDef,
        &kImportanceAtDef,
        &kAutoEnergyBoundsDef,
        &kBuildWeightWindowsMaybeDef,
        &kGridDiagnosticsDef,
        &kBuildCoupledWeightWindowsMaybeDef,
    };
    for (PyMethodDef* def : functions) {
        if (!register_function(module, def)) return -1;
    }
    // The scene names came later: they follow the first list.
    static const ClassEntry scene_classes[] = {
        {"Sphere", create_sphere_type, &TypeRegistry::sphere},
        {"Box", create_box_type, &TypeRegistry::box},
        {"Cylinder", create_cylinder_type, &TypeRegistry::cylinder},
        {"Slab", create_slab_type, &TypeRegistry::slab},
        {"Scene", create_scene_type, &TypeRegistry::scene},
        {"PointSource", create_point_source_type, &TypeRegistry::point_source},
        {"LineSource", create_line_source_type, &TypeRegistry::line_source},
        {"VolumeSource", create_volume_source_type, &TypeRegistry::volume_source},
    };
    for (const auto& entry : scene_classes) {
        if (!register_class(module, entry)) return -1;
    }
    for (PyMethodDef* def : {&kCalculateFluxAtDef, &kCalculateDoseAtDef}) {
        if (!register_function(module, def)) return -1;
    }
    return PyModule_AddStringConstant(module, "__version__", HALCYTE_VERSION);
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, HALCYTE_SLOT(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "halcyte_core", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace halcyte::py

PyMODINIT_FUNC PyInit_halcyte_core(void) { return PyModuleDef_Init(&halcyte::py::kModuleDef); }
