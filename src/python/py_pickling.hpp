// Pickling and copying of the value classes. Every pickled form is the class itself and
// plain data (numbers, strings, lists, tuples, dicts and the module's own objects): a class
// with a constructor is called with its constructor's arguments; a class without one takes
// its pickled form as its single argument, a tuple, and refuses every other call as before.
#pragma once

#include "binding.hpp"

namespace halcyte::py {

// The __reduce__ methods (METH_NOARGS).
PyObject* reduce_material(PyObject* self, PyObject*);
PyObject* reduce_layer(PyObject* self, PyObject*);
PyObject* reduce_source(PyObject* self, PyObject*);
PyObject* reduce_buildup_model(PyObject* self, PyObject*);
PyObject* reduce_calc_result(PyObject* self, PyObject*);
PyObject* reduce_secondary_gamma_result(PyObject* self, PyObject*);
PyObject* reduce_quantity(PyObject* self, PyObject*);
PyObject* reduce_weight_window_plan(PyObject* self, PyObject*);
PyObject* reduce_grid_diagnostics(PyObject* self, PyObject*);

// The type flags of the classes without a constructor: made only by the module, or rebuilt from a
// pickle (their tp_new takes nothing else), and not subclassed.
inline constexpr unsigned kSealed = Py_TPFLAGS_DEFAULT;

// The tp_new of the classes without a constructor: rebuilt from the pickled form only.
PyObject* buildup_model_from_pickle(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* calc_result_from_pickle(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* secondary_gamma_result_from_pickle(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* quantity_from_pickle(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* weight_window_plan_from_pickle(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* grid_diagnostics_from_pickle(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// (type(self), args) and (type(self), args, state); `args` and `state` are stolen.
PyObject* reduce_to(PyObject* self, PyObject* args, PyObject* state = nullptr);

inline constexpr const char* kReduceDoc = "Return the pickled form: the class and plain data.";

}  // namespace halcyte::py
