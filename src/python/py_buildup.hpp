// Build-up arguments of the calculation functions.
#pragma once

#include <string>

#include "binding.hpp"
#include "types.hpp"

namespace halcyte::py {

// None, a BuildupModel, an InterpolationResult or a BuildupResult (looked up under
// `quantity_key`) to the model the physics applies; false with the exception set.
bool resolve_buildup_py(PyObject* obj, const std::string& quantity_key, BuildupModel& out);

}  // namespace halcyte::py

namespace halcyte::py {

// The four maps of a BuildupResult, by field.
enum class BuildupMap { Mc, McStdDev, Pk, Buildup };

// The stored dict of `result`, borrowed (valid while `result` holds it: take a reference
// before running Python code); nullptr with TypeError set if `result` is no BuildupResult.
PyObject* buildup_result_map(PyObject* result, BuildupMap which);
// A new InterpolationResult; `extrapolated_axes` (a dict) is stored by reference, nullptr
// gives a new empty dict.
PyObject* new_interpolation_result(double value, double sigma, bool is_extrapolated, PyObject* extrapolated_axes);

}  // namespace halcyte::py
