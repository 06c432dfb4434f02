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
