// Conversions between Python objects and the core's shield, source and result values.
#pragma once

#include <vector>

#include "binding.hpp"
#include "kernel/physics.hpp"
#include "coupled/secondary_gamma.hpp"
#include "model/buildup_model.hpp"
#include "model/layer.hpp"
#include "model/source.hpp"

namespace halcyte::py {

// A list or tuple of Layer objects, copied (py_layer.cpp).
bool layers_from_python(PyObject* obj, const Signature& sig, const char* arg, std::vector<Layer>& out);
// A Source object, copied (py_source.cpp).
bool source_from_python(PyObject* obj, const Signature& sig, const char* arg, Source& out);
// None or a BuildupModel object (copied); anything else is the argument's TypeError (py_buildup_model.cpp).
bool buildup_model_from_python(PyObject* obj, const Signature& sig, const char* arg, BuildupModel& out);
// A number (Mono) or a sequence of 2-tuples of numbers (Spectrum); otherwise TypeError `message`
// (py_source.cpp).
bool energy_spec_from_python(PyObject* obj, const char* message, EnergySpec& out);
// The model held by a BuildupModel object.
const BuildupModel& buildup_model_of(PyObject* obj);
PyObject* new_buildup_model(BuildupModel model);

// A dose geometry name (AP, PA, ...), else ValueError naming the valid ones (py_functions.cpp).
bool check_geometry(const std::string& geometry);

// New CalcResult and SecondaryGammaResult objects (py_calc_result.cpp, py_secondary_gamma_result.cpp).
PyObject* new_calc_result(const CalcResult& result);
PyObject* new_secondary_gamma_result(const SecondaryGammaResult& result);

// Source.radionuclides and the pickled state of a source with an emission rate (py_radionuclides.cpp).
PyObject* source_radionuclides(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kSourceRadionuclidesDoc[];
PyObject* source_rate_state(const Source& source);
PyObject* source_setstate(PyObject* self, PyObject* state);

// CalcResult.lines and CalcResult.to_dict (py_line_results.cpp).
PyObject* calc_lines(PyObject* self, void*);
PyObject* calc_to_dict(PyObject* self, PyObject*);

// Material.named, library, from_openmc and to_openmc (py_material_library.cpp).
PyObject* material_named(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* material_library_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* material_from_openmc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* material_to_openmc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kMaterialNamedDoc[];
extern const char kMaterialLibraryDoc[];
extern const char kMaterialFromOpenmcDoc[];
extern const char kMaterialToOpenmcDoc[];

// Material objects (py_material.cpp).
PyObject* new_material(Material material);
const Material& material_of(PyObject* obj);

}  // namespace halcyte::py
