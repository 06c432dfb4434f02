// BuildupFit: fits of the build-up factors of a set of BuildupResult objects over
// their query points, and interpolation of those fits.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fit/fit.hpp"
#include "py_buildup.hpp"
#include "py_pickling.hpp"
#include "registry.hpp"
#include "base/text.hpp"

namespace halcyte::py {
namespace {

struct FitState {
    BuildupFit core;
    std::vector<std::string> quantities;  // kept quantity keys, sorted
    std::optional<std::string> default_quantity;
    size_t n_points = 0;
    // What the fit was made from, for its pickled form: the points (point-major, in axis
    // order) and the series of every kept quantity.
    std::vector<double> points;
    TrainingData training;
};

constexpr const char* kNoQuantityMessage =
    "BuildupFit has no quantity with all-points non-zero build-up values. Either MC tallies returned 0 (re-run "
    "with more particles or use variance reduction), or the points dropped per quantity differ (this "
    "implementation requires the same kept-set across quantities).";

PyObject* raise_value_error(const std::string& message) { return raise_with(PyExc_ValueError, message); }

// Looks `key` up in `dict` as a new str: out stays empty when absent; false with the
// Python error set when the lookup or the float conversion fails.
bool dict_get_f64(PyObject* dict, std::string_view key, std::optional<double>& out) {
    out.reset();
    Ref name(new_str(key));
    if (!name) return false;
    Ref value = Ref::borrow(PyDict_GetItemWithError(dict, name.get()));
    if (!value) return !PyErr_Occurred();
    double v = 0.0;
    if (!as_double(value.get(), v)) return false;
    out = v;
    return true;
}

// The keys of `dict` as strings, sorted by their UTF-8 bytes; a key that is not a str
// raises the binding layer's TypeError for argument `arg`.
bool dict_keys_sorted(PyObject* dict, const Signature& sig, const char* arg, std::vector<std::string>& out) {
    out.clear();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            set_argument_type_error(sig, arg, "a dict with str keys", key);
            return false;
        }
        std::string text;
        if (!utf8_of(key, text)) return false;
        out.push_back(std::move(text));
    }
    std::stable_sort(out.begin(), out.end());
    return true;
}

// The float stored under `name` in `dict`; KeyError when the name is gone.
bool axis_value(PyObject* dict, const std::string& name, double& out) {
    Ref key(new_str(name));
    if (!key) return false;
    Ref value = Ref::borrow(PyDict_GetItemWithError(dict, key.get()));
    if (!value) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.get());
        return false;
    }
    return as_double(value.get(), out);
}

// 1 or 0; a membership test that raises an ordinary exception counts as 0 (the exception
// is discarded); -1 with MemoryError or an exception that must propagate set.
int contains_key(PyObject* dict, const std::string& key) {
    Ref name(new_str(key));
    const int found = name ? PyDict_Contains(dict, name.get()) : -1;
    if (found >= 0) return found;
    if (!replaceable_error_pending()) return -1;
    PyErr_Clear();
    return 0;
}

// ---- construction ----

constexpr const char* kFitParams[] = {"points", "results"};
const Signature kFitSig{"BuildupFit", kFitParams, 2};

struct ResultMaps {
    Ref buildup, pk, std_dev;
};

bool read_points(PyObject* points, std::vector<std::string>& axis_names, std::vector<double>& values) {
    const Py_ssize_t n = PyTuple_GET_SIZE(points);
    if (!dict_keys_sorted(PyTuple_GET_ITEM(points, 0), kFitSig, "points", axis_names)) return false;
    std::vector<std::string> keys;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* point = PyTuple_GET_ITEM(points, i);
        if (!dict_keys_sorted(point, kFitSig, "points", keys)) return false;
        if (keys != axis_names) {
            raise_value_error("All points must have the same axes. Expected " + quoted_list(axis_names) + ", got " +
                              quoted_list(keys));
            return false;
        }
        for (const std::string& name : axis_names) {
            double v = 0.0;
            if (!axis_value(point, name, v)) return false;
            values.push_back(v);
        }
    }
    return true;
}

bool read_result_maps(PyObject* results, std::vector<ResultMaps>& maps) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(results); ++i) {
        PyObject* result = PyTuple_GET_ITEM(results, i);
        ResultMaps m;
        m.buildup = Ref::borrow(buildup_result_map(result, BuildupMap::Buildup));
        if (!m.buildup) return false;
        m.pk = Ref::borrow(buildup_result_map(result, BuildupMap::Pk));
        if (!m.pk) return false;
        m.std_dev = Ref::borrow(buildup_result_map(result, BuildupMap::McStdDev));
        if (!m.std_dev) return false;
        maps.push_back(std::move(m));
    }
    return true;
}

// The series of `key` over every point, or nullopt (no error) when some point has no
// build-up value or a zero one. false with the Python error set on a failed conversion.
bool read_series(const std::vector<ResultMaps>& maps, const std::string& key, std::optional<TrainingSeries>& out) {
    out.reset();
    TrainingSeries series;
    for (const ResultMaps& m : maps) {
        std::optional<double> buildup, pk, std_dev;
        if (!dict_get_f64(m.buildup.get(), key, buildup)) return false;
        if (!buildup || *buildup == 0.0) return true;
        if (!dict_get_f64(m.pk.get(), key, pk) || !dict_get_f64(m.std_dev.get(), key, std_dev)) return false;
        const double p = pk.value_or(0.0);
        const double s = std_dev.value_or(0.01);
        // Relative MC uncertainty carried to the factor; without a positive point-kernel value, 1 %.
        series.values.push_back(*buildup);
        series.sigmas.push_back(p > 0.0 ? std::fmax(s / p, 1e-10) : 0.01);
    }
    out = std::move(series);
    return true;
}

PyObject* fit_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!bind_arguments(kFitSig, args, kwargs, a)) return nullptr;
    Ref points, results;
    if (!to_sequence(a[0], kFitSig, "points", points)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(points.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(points.get(), i);
        if (!PyDict_Check(item)) {
            set_argument_type_error(kFitSig, "points", "a sequence of dict", item);
            return nullptr;
        }
    }
    if (!to_sequence(a[1], kFitSig, "results", results)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(results.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(results.get(), i);
        if (!PyObject_TypeCheck(item, types().buildup_result)) {
            set_argument_type_error(kFitSig, "results", "a sequence of BuildupResult", item);
            return nullptr;
        }
    }

    const Py_ssize_t n_points = PyTuple_GET_SIZE(points.get());
    const Py_ssize_t n_results = PyTuple_GET_SIZE(results.get());
    if (n_points != n_results) {
        return raise_value_error("points (" + std::to_string(n_points) + ") and results (" +
                                 std::to_string(n_results) + ") must have same length");
    }
    if (n_points < 2) return raise_value_error("Need at least 2 data points for interpolation");

    std::vector<std::string> axis_names;
    std::vector<double> point_values;
    if (!read_points(points.get(), axis_names, point_values)) return nullptr;

    std::vector<ResultMaps> maps;
    if (!read_result_maps(results.get(), maps)) return nullptr;

    std::vector<std::string> candidates;
    if (!dict_keys_sorted(maps[0].buildup.get(), kFitSig, "results", candidates)) return nullptr;
    // Reading thousands of quantities over many points takes long enough to be worth a Ctrl-C.
    const Interruption reading = signal_interruption();
    bool membership_failed = false;
    std::erase_if(candidates, [&](const std::string& key) {
        if (!membership_failed && reading.poll(maps.size())) membership_failed = true;
        for (const ResultMaps& m : maps) {
            if (membership_failed) return false;
            const int found = contains_key(m.buildup.get(), key);
            membership_failed = found < 0;
            if (found == 0) return true;
        }
        return false;
    });
    if (membership_failed) return nullptr;

    TrainingData data;
    std::vector<std::string> kept;
    for (const std::string& key : candidates) {
        std::optional<TrainingSeries> series;
        if (reading.poll(2 * maps.size()) || !read_series(maps, key, series)) return nullptr;
        if (!series) continue;
        data.emplace(key, std::move(*series));
        kept.push_back(key);
    }
    if (kept.empty()) return raise_value_error(kNoQuantityMessage);

    FitState state;
    state.quantities = kept;  // candidates were sorted, so kept is too
    if (kept.size() == 1) state.default_quantity = kept[0];
    state.n_points = static_cast<size_t>(n_points);
    const size_t d = axis_names.size();
    std::optional<BuildupFit> core = without_gil([&](const Interruption& stop) {
        return BuildupFit::create(std::move(axis_names), point_values, state.n_points, d, data, stop);
    });
    if (!core) return raise_calc_error(CalcError::interrupted());
    state.core = std::move(*core);
    state.points = std::move(point_values);
    state.training = std::move(data);
    return new_box(type, std::move(state));
}

// ---- queries ----

constexpr const char* kInterpolateParams[] = {"quantity", "warn"};
const Signature kInterpolateSig{"interpolate", kInterpolateParams, 0, true};

std::string extrapolation_message(const FitState& state, const std::vector<ExtrapolationRecord>& records) {
    std::string joined;
    for (size_t i = 0; i < records.size(); ++i) {
        const ExtrapolationRecord& r = records[i];
        if (i) joined += "; ";
        joined += state.core.axis_names[r.axis] + "=" + plain(r.value) + " is outside simulated range [" +
                  plain(r.lo) + ", " + plain(r.hi) + "]";
    }
    return "Extrapolating: " + joined + ". Build-up factor may be inaccurate.";
}

// warnings.warn(message, builtins.UserWarning); false when it raises (e.g. a filter set to "error").
bool warn_user(const std::string& message) {
    Ref warnings(PyImport_ImportModule("warnings"));
    if (!warnings) return false;
    Ref builtins(PyImport_ImportModule("builtins"));
    if (!builtins) return false;
    Ref category(PyObject_GetAttrString(builtins.get(), "UserWarning"));
    if (!category) return false;
    Ref warn(PyObject_GetAttrString(warnings.get(), "warn"));
    if (!warn) return false;
    Ref text(new_str(message));
    if (!text) return false;
    Ref outcome(PyObject_CallFunctionObjArgs(warn.get(), text.get(), category.get(), nullptr));
    return static_cast<bool>(outcome);
}

PyObject* fit_interpolate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const FitState& state = unbox<FitState>(self);
    PyObject* a[2];
    Ref axes;
    if (!bind_arguments(kInterpolateSig, args, nargs, kwnames, a, &axes)) return nullptr;
    std::optional<std::string> requested;
    if (a[0] && a[0] != Py_None) {
        std::string text;
        if (!to_string(a[0], kInterpolateSig, "quantity", text)) return nullptr;
        requested = std::move(text);
    }
    bool warn = true;
    if (a[1] && !to_strict_bool(a[1], kInterpolateSig, "warn", warn)) return nullptr;

    if (!requested) {
        if (!state.default_quantity) {
            return raise_value_error("Fit has multiple quantities " + quoted_list(state.quantities) +
                                     "; pass quantity= to disambiguate.");
        }
        requested = state.default_quantity;
    }
    const std::string& quantity = *requested;
    if (std::find(state.quantities.begin(), state.quantities.end(), quantity) == state.quantities.end()) {
        return raise_value_error("Quantity '" + quantity + "' not available. Available: " +
                                 quoted_list(state.quantities));
    }
    const auto& axis_names = state.core.axis_names;
    if (!axes || PyDict_GET_SIZE(axes.get()) == 0) {
        return raise_value_error("Expected axes " + quoted_list(axis_names) + ", got none");
    }
    std::vector<std::string> given;
    if (!dict_keys_sorted(axes.get(), kInterpolateSig, "kwargs", given)) return nullptr;
    if (given != axis_names) {
        return raise_value_error("Expected axes " + quoted_list(axis_names) + ", got " + quoted_list(given));
    }
    std::vector<double> query;
    for (const std::string& name : axis_names) {
        double v = 0.0;
        if (!axis_value(axes.get(), name, v)) return nullptr;
        query.push_back(v);
    }

    const std::vector<ExtrapolationRecord> records = state.core.is_extrapolated(query);
    if (!records.empty() && warn && !warn_user(extrapolation_message(state, records))) return nullptr;

    const Prediction prediction = state.core.predict(quantity, query);
    if (prediction.status == Prediction::Status::UnknownQuantity) {
        return raise_value_error("Quantity '" + quantity + "' not in fits");
    }
    if (prediction.status == Prediction::Status::ShortQuery) {
        return raise_internal("BuildupFit query holds fewer values than the fit has axes");
    }

    Ref extrapolated(PyDict_New());
    if (!extrapolated) return nullptr;
    for (const ExtrapolationRecord& r : records) {
        Ref name(new_str(axis_names[r.axis]));
        Ref bounds(Py_BuildValue("(ddd)", r.value, r.lo, r.hi));
        if (!name || !bounds || PyDict_SetItem(extrapolated.get(), name.get(), bounds.get()) < 0) return nullptr;
    }
    return new_interpolation_result(prediction.value, std::numeric_limits<double>::quiet_NaN(), !records.empty(),
                                    extrapolated.get());
}

PyObject* new_str_list(const std::vector<std::string>& items) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject* text = new_str(items[i]);
        if (!text) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
    }
    return list.release();
}

PyObject* fit_axis_names(PyObject* self, void*) { return new_str_list(unbox<FitState>(self).core.axis_names); }

PyObject* fit_available_quantities(PyObject* self, void*) { return new_str_list(unbox<FitState>(self).quantities); }

PyObject* fit_axis_ranges(PyObject* self, void*) {
    const BuildupFit& core = unbox<FitState>(self).core;
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (size_t j = 0; j < core.axis_names.size(); ++j) {
        Ref name(new_str(core.axis_names[j]));
        Ref range(Py_BuildValue("(dd)", core.axis_ranges[j].first, core.axis_ranges[j].second));
        if (!name || !range || PyDict_SetItem(dict.get(), name.get(), range.get()) < 0) return nullptr;
    }
    return dict.release();
}

// One quantity's FitQuality as a dict, keys in the order of the struct.
PyObject* new_quality_dict(const FitQuality& q) {
    return Py_BuildValue("{s:d,s:d,s:n,s:d,s:n,s:d}", "max_relative_deviation", q.max_relative_deviation,
                         "max_pull", q.max_pull, "worst_point", static_cast<Py_ssize_t>(q.worst_point), "chi2",
                         q.chi2, "dof", static_cast<Py_ssize_t>(q.dof), "chi2_per_dof", q.chi2_per_dof);
}

PyObject* fit_quality(PyObject* self, void*) {
    const FitState& state = unbox<FitState>(self);
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (const std::string& quantity : state.quantities) {
        Ref name(new_str(quantity));
        Ref figures(new_quality_dict(state.core.quality.find(quantity)->second));
        if (!name || !figures || PyDict_SetItem(dict.get(), name.get(), figures.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* fit_repr(PyObject* self) {
    const FitState& state = unbox<FitState>(self);
    return new_str("BuildupFit(axes=" + quoted_list(state.core.axis_names) + ", n_points=" +
                   std::to_string(state.n_points) + ", quantities=" + quoted_list(state.quantities) + ")");
}

PyGetSetDef kFitGetSet[] = {
    {"axis_names", HALCYTE_ENTRY(fit_axis_names), nullptr, "Axis names in sorted order (a new list).", nullptr},
    {"axis_ranges", HALCYTE_ENTRY(fit_axis_ranges), nullptr,
     "Axis name to the (lo, hi) range of the training points (a new dict).",
     nullptr},
    {"available_quantities", HALCYTE_ENTRY(fit_available_quantities), nullptr,
     "Fitted quantity keys, sorted (a new list).",
     nullptr},
    {"fit_quality", HALCYTE_ENTRY(fit_quality), nullptr,
     "How well each fitted quantity reproduces its own training points (a new dict, sorted by quantity).\n\n"
     "Per quantity a dict: max_relative_deviation, the largest |fit / MC - 1|; max_pull, the largest "
     "|fit - MC| / sigma; worst_point, the index of the point with that pull; chi2, the sum of squared pulls; "
     "dof, the points minus the fitted parameters (3 per analytic form, summed over the parts of a total, "
     "none left by a spline); chi2_per_dof, chi2 / dof or NaN when dof is 0. sigma is the build-up's "
     "standard deviation used as the fit weight.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The training maps of point i as a BuildupResult whose series read back bit for bit: the
// build-up value itself, pk 1 and the standard deviation equal to the series' sigma.
PyObject* training_result(const FitState& state, size_t i) {
    Ref buildup(PyDict_New()), pk(PyDict_New()), std_dev(PyDict_New());
    if (!buildup || !pk || !std_dev) return nullptr;
    for (const auto& [key, series] : state.training) {
        Ref name(new_str(key));
        Ref value(PyFloat_FromDouble(series.values[i]));
        Ref one(PyFloat_FromDouble(1.0));
        Ref sigma(PyFloat_FromDouble(series.sigmas[i]));
        if (!name || !value || !one || !sigma || PyDict_SetItem(buildup.get(), name.get(), value.get()) < 0 ||
            PyDict_SetItem(pk.get(), name.get(), one.get()) < 0 ||
            PyDict_SetItem(std_dev.get(), name.get(), sigma.get()) < 0) {
            return nullptr;
        }
    }
    Ref payload(Py_BuildValue("{sOsOsO}", "buildup", buildup.get(), "pk", pk.get(), "mc_std_dev", std_dev.get()));
    return payload ? buildup_result_from_dict(payload.get()) : nullptr;
}

// Pickled as (BuildupFit, (points, results)): the fit is made again from its training data.
PyObject* fit_reduce(PyObject* self, PyObject*) {
    const FitState& state = unbox<FitState>(self);
    const std::vector<std::string>& axes = state.core.axis_names;
    Ref points(PyList_New(static_cast<Py_ssize_t>(state.n_points)));
    Ref results(PyList_New(static_cast<Py_ssize_t>(state.n_points)));
    if (!points || !results) return nullptr;
    for (size_t i = 0; i < state.n_points; ++i) {
        Ref point(PyDict_New());
        if (!point) return nullptr;
        for (size_t j = 0; j < axes.size(); ++j) {
            Ref name(new_str(axes[j]));
            Ref value(PyFloat_FromDouble(state.points[i * axes.size() + j]));
            if (!name || !value || PyDict_SetItem(point.get(), name.get(), value.get()) < 0) return nullptr;
        }
        PyObject* result = training_result(state, i);
        if (!result) return nullptr;
        PyList_SET_ITEM(points.get(), static_cast<Py_ssize_t>(i), point.release());
        PyList_SET_ITEM(results.get(), static_cast<Py_ssize_t>(i), result);
    }
    return reduce_to(self, PyTuple_Pack(2, points.get(), results.get()));
}

PyMethodDef kFitMethods[] = {
    {"__reduce__", HALCYTE_ENTRY(fit_reduce), METH_NOARGS, kReduceDoc},
    {"interpolate", HALCYTE_FASTCALL(fit_interpolate),
     METH_FASTCALL | METH_KEYWORDS,
     HALCYTE_DOC("interpolate($self, quantity=None, warn=True, **kwargs)",
                 "Predict the build-up factor at the query point.\n\n"
                 "Give one keyword argument per axis, e.g. fit.interpolate(t=25.0). quantity may be omitted when "
                 "the fit holds a single quantity. A point outside the training range issues a UserWarning "
                 "(unless warn is False) and is flagged in the result's extrapolated_axes. Returns an "
                 "InterpolationResult whose sigma is NaN (no uncertainty is propagated).")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* create_buildup_fit_type(PyObject* module) {
    return make_type(
        module, "BuildupFit", sizeof(Box<FitState>), Py_TPFLAGS_DEFAULT,
        {{Py_tp_new, HALCYTE_SLOT(fit_new)},
         {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<FitState>)},
         {Py_tp_repr, HALCYTE_SLOT(fit_repr)},
         {Py_tp_getset, kFitGetSet},
         {Py_tp_methods, kFitMethods},
         {Py_tp_doc, const_cast<char*>(HALCYTE_DOC(
                         "BuildupFit(points, results)",
                         "Analytical-form fit of build-up factor across a set of MC points.\n\n"
                         "points is a sequence of dicts from axis name to value (one per Monte Carlo run) and "
                         "results the matching BuildupResult objects. Every quantity with a non-zero build-up "
                         "factor in every result is fitted: with one axis by a Shin-Ishii double exponential (a "
                         "power saturator for coupled-photon doses), with several by a thin-plate spline of the "
                         "logarithm. Total doses whose neutron and coupled-photon parts are both fitted are "
                         "answered as their sum."))}});
}

}  // namespace halcyte::py
