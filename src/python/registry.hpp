// The module's classes, created once at the first initialisation and looked up by
// the functions that make or check their instances.
#pragma once

#include "binding.hpp"

namespace halcyte::py {

struct TypeRegistry {
    PyTypeObject* material = nullptr;
    PyTypeObject* layer = nullptr;
    PyTypeObject* calc_result = nullptr;
    PyTypeObject* buildup_model = nullptr;
    PyTypeObject* secondary_gamma_result = nullptr;
    PyTypeObject* source = nullptr;
    PyTypeObject* buildup_result = nullptr;
    PyTypeObject* interpolation_result = nullptr;
    PyTypeObject* buildup_fit = nullptr;
    PyTypeObject* quantity = nullptr;
    PyTypeObject* weight_window_plan = nullptr;
    PyTypeObject* grid_diagnostics = nullptr;
    PyTypeObject* sphere = nullptr;
    PyTypeObject* box = nullptr;
    PyTypeObject* cylinder = nullptr;
    PyTypeObject* slab = nullptr;
    PyTypeObject* scene = nullptr;
    PyTypeObject* point_source = nullptr;
    PyTypeObject* line_source = nullptr;
    PyTypeObject* volume_source = nullptr;
};

TypeRegistry& types();

// Class factories, one per file that owns the class (called in registration order).
PyTypeObject* create_material_type(PyObject* module);
PyTypeObject* create_layer_type(PyObject* module);
PyTypeObject* create_calc_result_type(PyObject* module);
PyTypeObject* create_buildup_model_type(PyObject* module);
PyTypeObject* create_secondary_gamma_result_type(PyObject* module);
PyTypeObject* create_source_type(PyObject* module);
PyTypeObject* create_buildup_result_type(PyObject* module);
PyTypeObject* create_interpolation_result_type(PyObject* module);
PyTypeObject* create_buildup_fit_type(PyObject* module);
PyTypeObject* create_quantity_type(PyObject* module);
PyTypeObject* create_weight_window_plan_type(PyObject* module);
PyTypeObject* create_grid_diagnostics_type(PyObject* module);
// The scene classes (py_geometry.cpp), registered after the functions above.
PyTypeObject* create_sphere_type(PyObject* module);
PyTypeObject* create_box_type(PyObject* module);
PyTypeObject* create_cylinder_type(PyObject* module);
PyTypeObject* create_slab_type(PyObject* module);
PyTypeObject* create_scene_type(PyObject* module);
PyTypeObject* create_point_source_type(PyObject* module);
PyTypeObject* create_line_source_type(PyObject* module);
PyTypeObject* create_volume_source_type(PyObject* module);

// Module-level functions, in registration order, each defined beside its subsystem.
extern PyMethodDef kCalculateNeutronTransmissionFractionDef;
extern PyMethodDef kCalculatePhotonTransmissionFractionDef;
extern PyMethodDef kCalculateNeutronUncollidedFluxDef;
extern PyMethodDef kCalculatePhotonUncollidedFluxDef;
extern PyMethodDef kCalculateNeutronDoseRateDef;
extern PyMethodDef kCalculatePhotonDoseRateDef;
extern PyMethodDef kCalculateSecondaryPhotonDoseDef;
extern PyMethodDef kCalculateTransmissionDef;
extern PyMethodDef kCalculateFluxDef;
extern PyMethodDef kCalculateDoseDef;
extern PyMethodDef kBuildRadialGridDef;
extern PyMethodDef kImportanceAtDef;
extern PyMethodDef kAutoEnergyBoundsDef;
extern PyMethodDef kBuildWeightWindowsMaybeDef;
extern PyMethodDef kGridDiagnosticsDef;
extern PyMethodDef kBuildCoupledWeightWindowsMaybeDef;
extern PyMethodDef kCalculateFluxAtDef;
extern PyMethodDef kCalculateDoseAtDef;

}  // namespace halcyte::py
