// The build-up records (BuildupResult, InterpolationResult) as the other files of the
// binding layer see them, and the build-up arguments of the calculation functions.
#pragma once

#include <string>

#include "binding.hpp"
#include "model/buildup_model.hpp"
#include "model/layer.hpp"
#include "model/source.hpp"

namespace halcyte::py {

// None, a BuildupModel, an InterpolationResult or a BuildupResult (looked up under
// `quantity_key`) to the model the physics applies; false with the exception set.
bool resolve_buildup_py(PyObject* obj, const std::string& quantity_key, BuildupModel& out);

// The four maps of a BuildupResult, by field.
enum class BuildupMap { Mc, McStdDev, Pk, Buildup };
inline constexpr size_t kBuildupMapCount = 4;

// Both record classes are subclassable and hold dicts the collector must see.
inline constexpr unsigned kRecordFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

// The stored dict of `result`, borrowed (valid while `result` holds it: take a reference
// before running Python code); nullptr with TypeError set if `result` is no BuildupResult.
PyObject* buildup_result_map(PyObject* result, BuildupMap which);
// A new dict of the four maps (the stored dicts), optical_thickness and source_strength.
PyObject* buildup_result_to_dict(PyObject* result);
// A new BuildupResult from a dict shaped like buildup_result_to_dict's.
PyObject* buildup_result_from_dict(PyObject* payload);
// BuildupResult.save and BuildupResult.load (static methods).
PyObject* buildup_result_save(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* buildup_result_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// A new InterpolationResult; `extrapolated_axes` (a dict) is stored by reference, nullptr
// gives a new empty dict.
PyObject* new_interpolation_result(double value, double sigma, bool is_extrapolated, PyObject* extrapolated_axes);
// The interpolated value of an InterpolationResult (checked by the caller).
double interpolation_result_value(PyObject* result);

}  // namespace halcyte::py
