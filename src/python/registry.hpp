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

}  // namespace halcyte::py
