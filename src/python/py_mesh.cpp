// Weight-window planning: Quantity, GridDiagnostics, WeightWindowPlan and the six
// planning functions.
#include <cmath>
#include <string>
#include <vector>

#include "planning/coupled_plan.hpp"
#include "planning/mesh.hpp"
#include "py_types.hpp"
#include "py_pickling.hpp"
#include "registry.hpp"
#include "base/text.hpp"

namespace halcyte::py {
namespace {

#define HALCYTE_FN_ARGS PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames

PyObject* new_float_list(std::span<const double> values) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* float_or_error(const Result<double>& r) {
    if (!r) return raise_calc_error(r.error());
    return PyFloat_FromDouble(*r);
}

bool quantity_from_python(PyObject* obj, const Signature& sig, const char* arg, Quantity& out) {
    if (!require_type(obj, types().quantity, sig, arg)) return false;
    out = unbox<Quantity>(obj);
    return true;
}

// Parsed only once every argument is converted, so a type error elsewhere is reported first.
bool parse_target(PyObject*, const std::string& text, Particle& out) {
    if (const auto particle = parse_particle(text)) {
        out = *particle;
        return true;
    }
    raise_with(PyExc_ValueError, "target_particle must be 'neutron' or 'photon', got '" + text + "'");
    return false;
}

// The bounds' floor is a fraction of the largest bound: 0 would leave cells without windows.
bool check_floor(double floor) {
    if (floor > 0 && floor <= 1) return true;
    const std::string text = list_element(floor);
    PyErr_Format(PyExc_ValueError, "floor must be in (0, 1], got %s", text.c_str());
    return false;
}

bool floats_from_python(PyObject* obj, const Signature& sig, const char* arg, std::vector<double>& out) {
    Ref items;
    if (!to_sequence(obj, sig, arg, items)) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!to_double(PyTuple_GET_ITEM(items.get(), i), sig, arg, out[static_cast<size_t>(i)])) return false;
    }
    return true;
}

// An optional float argument with its default.
bool optional_double(PyObject* obj, const Signature& sig, const char* arg, double fallback, double& out) {
    if (!obj) {
        out = fallback;
        return true;
    }
    return to_double(obj, sig, arg, out);
}

// ---- Quantity ----

constexpr const char* kNoParams[] = {""};
const Signature kFluxSig{"flux", std::span<const char* const>(kNoParams, 0), 0};
constexpr const char* kGeometryParams[] = {"geometry"};
const Signature kDoseSig{"dose", kGeometryParams, 1};
const Signature kSecondarySig{"secondary_photon_dose", kGeometryParams, 1};

PyObject* new_quantity(Quantity quantity) { return new_box(types().quantity, std::move(quantity)); }

PyObject* quantity_flux(HALCYTE_FN_ARGS) {
    PyObject* a[1];
    if (!bind_arguments(kFluxSig, args, nargs, kwnames, a)) return nullptr;
    return new_quantity(Quantity::flux());
}

PyObject* quantity_with_geometry(const Signature& sig, Quantity (*make)(std::string), PyObject* const* args,
                                 Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    std::string geometry;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !to_string(a[0], sig, "geometry", geometry)) return nullptr;
    return new_quantity(make(std::move(geometry)));
}

PyObject* quantity_dose(HALCYTE_FN_ARGS) {
    return quantity_with_geometry(kDoseSig, Quantity::dose, args, nargs, kwnames);
}
PyObject* quantity_secondary(HALCYTE_FN_ARGS) {
    return quantity_with_geometry(kSecondarySig, Quantity::secondary_photon_dose, args, nargs, kwnames);
}

PyObject* quantity_repr(PyObject* self) {
    const Quantity& q = unbox<Quantity>(self);
    switch (q.kind) {
        case Quantity::Kind::Flux:
            return new_str("Quantity.flux()");
        case Quantity::Kind::Dose:
            return new_str("Quantity.dose(" + quoted(q.geometry) + ")");
        case Quantity::Kind::SecondaryPhotonDose:
            return new_str("Quantity.secondary_photon_dose(" + quoted(q.geometry) + ")");
    }
    return raise_internal("unknown quantity kind");
}

PyMethodDef kQuantityMethods[] = {
    {"flux", HALCYTE_FASTCALL(quantity_flux), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("flux()", "Uncollided flux at the outer surface.")},
    {"dose", HALCYTE_FASTCALL(quantity_dose), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("dose(geometry)", "Effective dose at the outer surface for an ICRP 116 geometry "
                                   "(\"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\" or \"ISO\").")},
    {"secondary_photon_dose", HALCYTE_FASTCALL(quantity_secondary), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("secondary_photon_dose(geometry)",
                 "Dose of the secondary photons that source neutrons produce in the shield, for an ICRP 116 "
                 "geometry.")},
    {"__reduce__", HALCYTE_ENTRY(reduce_quantity), METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kPlanMethods[] = {
    {"__reduce__", HALCYTE_ENTRY(reduce_weight_window_plan), METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kDiagnosticsMethods[] = {
    {"__reduce__", HALCYTE_ENTRY(reduce_grid_diagnostics), METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

// ---- GridDiagnostics ----

PyObject* diag_n_bins(PyObject* self, void*) { return PyLong_FromLongLong(unbox<GridDiagnostics>(self).n_bins); }
PyObject* diag_min_width(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<GridDiagnostics>(self).min_bin_width_cm);
}
PyObject* diag_max_width(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<GridDiagnostics>(self).max_bin_width_cm);
}
PyObject* diag_voids(PyObject* self, void*) { return PyLong_FromLongLong(unbox<GridDiagnostics>(self).bins_in_voids); }
PyObject* diag_total(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<GridDiagnostics>(self).total_thickness_cm);
}

PyGetSetDef kDiagnosticsGetSet[] = {
    {"n_bins", HALCYTE_ENTRY(diag_n_bins), nullptr, "Number of radial bins (edges minus one).", nullptr},
    {"min_bin_width_cm", HALCYTE_ENTRY(diag_min_width), nullptr, "Smallest bin width (cm); 0.0 without bins.", nullptr},
    {"max_bin_width_cm", HALCYTE_ENTRY(diag_max_width), nullptr, "Largest bin width (cm); 0.0 without bins.", nullptr},
    {"bins_in_voids", HALCYTE_ENTRY(diag_voids), nullptr,
     "Number of bins whose midpoint lies in a void layer.", nullptr},
    {"total_thickness_cm", HALCYTE_ENTRY(diag_total), nullptr, "Sum of the layer thicknesses (cm).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- WeightWindowPlan ----

PyObject* plan_r_grid(PyObject* self, void*) { return new_float_list(unbox<WeightWindowPlan>(self).r_grid); }
PyObject* plan_energy_bounds(PyObject* self, void*) {
    return new_float_list(unbox<WeightWindowPlan>(self).energy_bounds);
}
PyObject* plan_lower_bounds(PyObject* self, void*) {
    const BoundTable& table = unbox<WeightWindowPlan>(self).lower_bounds;
    Ref rows(PyList_New(static_cast<Py_ssize_t>(table.size())));
    if (!rows) return nullptr;
    for (size_t k = 0; k < table.size(); ++k) {
        PyObject* row = new_float_list(table[k]);
        if (!row) return nullptr;
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(k), row);
    }
    return rows.release();
}
PyObject* plan_tau_total(PyObject* self, void*) { return PyFloat_FromDouble(unbox<WeightWindowPlan>(self).tau_total); }
PyObject* plan_particle(PyObject* self, void*) {
    return new_str(particle_name(unbox<WeightWindowPlan>(self).particle));
}

size_t bins_of(const std::vector<double>& edges) { return edges.empty() ? 0 : edges.size() - 1; }

PyObject* plan_repr(PyObject* self) {
    const WeightWindowPlan& plan = unbox<WeightWindowPlan>(self);
    return new_str("WeightWindowPlan(n_r_bins=" + std::to_string(bins_of(plan.r_grid)) +
                   ", n_e_bins=" + std::to_string(bins_of(plan.energy_bounds)) +
                   ", tau_total=" + fixed(plan.tau_total, 3) +
                   ", particle=" + quoted(particle_name(plan.particle)) + ")");
}

PyGetSetDef kPlanGetSet[] = {
    {"r_grid", HALCYTE_ENTRY(plan_r_grid), nullptr,
     "Radial bin edges (cm), strictly increasing, starting at 0.", nullptr},
    {"energy_bounds", HALCYTE_ENTRY(plan_energy_bounds), nullptr,
     "Energy bin edges (eV), strictly increasing.", nullptr},
    {"lower_bounds", HALCYTE_ENTRY(plan_lower_bounds), nullptr,
     "Lower WW bounds, shape `(nE, nr)`.\n\nPython transposes to `(nr, 1, 1, nE)` for OpenMC.", nullptr},
    {"tau_total", HALCYTE_ENTRY(plan_tau_total), nullptr,
     "Effective \u03c4 across the shield (for diagnostics).", nullptr},
    {"particle", HALCYTE_ENTRY(plan_particle), nullptr,
     "The particle whose weights the windows control, \"neutron\" or \"photon\" (the target_particle).\n\n"
     "The particle_type of openmc.WeightWindows.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- functions ----

constexpr const char* kGridParams[] = {"layers",           "source",           "quantity",
                                       "log_ratio_per_bin", "min_bin_width_cm", "buildup"};
const Signature kGridSig{"build_radial_grid", kGridParams, 3};

PyObject* build_radial_grid_py(HALCYTE_FN_ARGS) {
    PyObject* a[6];
    std::vector<Layer> layers;
    Source source;
    Quantity quantity;
    BuildupModel buildup;
    double log_ratio = 0, min_width = 0;
    if (!bind_arguments(kGridSig, args, nargs, kwnames, a) || !layers_from_python(a[0], kGridSig, "layers", layers) ||
        !source_from_python(a[1], kGridSig, "source", source) ||
        !quantity_from_python(a[2], kGridSig, "quantity", quantity) ||
        !optional_double(a[3], kGridSig, "log_ratio_per_bin", 1.0, log_ratio) ||
        !optional_double(a[4], kGridSig, "min_bin_width_cm", 0.5, min_width) ||
        !buildup_model_from_python(a[5], kGridSig, "buildup", buildup)) {
        return nullptr;
    }
    const auto grid = without_gil([&](const Interruption& stop) {
        return build_radial_grid(layers, source, quantity, log_ratio, min_width, buildup, stop);
    });
    if (!grid) return raise_calc_error(grid.error());
    return new_float_list(*grid);
}

constexpr const char* kImportanceParams[] = {"layers", "source", "quantity", "r_cm", "buildup"};
const Signature kImportanceSig{"importance_at", kImportanceParams, 4};

PyObject* importance_at_py(HALCYTE_FN_ARGS) {
    PyObject* a[5];
    std::vector<Layer> layers;
    Source source;
    Quantity quantity;
    BuildupModel buildup;
    double r_cm = 0;
    if (!bind_arguments(kImportanceSig, args, nargs, kwnames, a) ||
        !layers_from_python(a[0], kImportanceSig, "layers", layers) ||
        !source_from_python(a[1], kImportanceSig, "source", source) ||
        !quantity_from_python(a[2], kImportanceSig, "quantity", quantity) ||
        !to_double(a[3], kImportanceSig, "r_cm", r_cm) ||
        !buildup_model_from_python(a[4], kImportanceSig, "buildup", buildup)) {
        return nullptr;
    }
    return float_or_error(without_gil(
        [&](const Interruption& stop) { return importance(layers, source, quantity, r_cm, buildup, stop); }));
}

constexpr const char* kEnergyBoundsParams[] = {"source", "target_particle"};
const Signature kEnergyBoundsSig{"auto_energy_bounds", kEnergyBoundsParams, 2};

PyObject* auto_energy_bounds_py(HALCYTE_FN_ARGS) {
    PyObject* a[2];
    Source source;
    std::string target_text;
    Particle target = Particle::Neutron;
    if (!bind_arguments(kEnergyBoundsSig, args, nargs, kwnames, a) ||
        !source_from_python(a[0], kEnergyBoundsSig, "source", source) ||
        !to_string(a[1], kEnergyBoundsSig, "target_particle", target_text) ||
        !parse_target(a[1], target_text, target)) {
        return nullptr;
    }
    return new_float_list(auto_energy_bounds(source, target));
}

// A tally margin in cm: no finite non-negative thickness is refused.
bool check_tally_margin(double margin_cm) {
    if (margin_cm >= 0 && std::isfinite(margin_cm)) return true;
    const std::string text = list_element(margin_cm);
    PyErr_Format(PyExc_ValueError, "tally_margin_cm must be a finite thickness >= 0, got %s", text.c_str());
    return false;
}

constexpr const char* kPlanParams[] = {"layers",           "source",  "quantity", "target_particle", "log_ratio_per_bin",
                                       "min_bin_width_cm", "buildup", "floor",    "tally_margin_cm", "energy_bounds"};
const Signature kPlanSig{"build_weight_windows_maybe", kPlanParams, 4};

PyObject* build_weight_windows_maybe_py(HALCYTE_FN_ARGS) {
    PyObject* a[10];
    std::vector<Layer> layers;
    Source source;
    Quantity quantity;
    BuildupModel buildup;
    std::string target_text;
    Particle target = Particle::Neutron;
    double log_ratio = 0, min_width = 0, floor = kDefaultBoundFloor, margin_cm = 0;
    std::vector<double> energy_bounds;  // empty: the plan's own
    if (!bind_arguments(kPlanSig, args, nargs, kwnames, a) || !layers_from_python(a[0], kPlanSig, "layers", layers) ||
        !source_from_python(a[1], kPlanSig, "source", source) ||
        !quantity_from_python(a[2], kPlanSig, "quantity", quantity) ||
        !to_string(a[3], kPlanSig, "target_particle", target_text) ||
        !optional_double(a[4], kPlanSig, "log_ratio_per_bin", 1.0, log_ratio) ||
        !optional_double(a[5], kPlanSig, "min_bin_width_cm", 0.5, min_width) ||
        !buildup_model_from_python(a[6], kPlanSig, "buildup", buildup) ||
        !optional_double(a[7], kPlanSig, "floor", kDefaultBoundFloor, floor) ||
        !optional_double(a[8], kPlanSig, "tally_margin_cm", 0.0, margin_cm) ||
        !parse_target(a[3], target_text, target) || !check_floor(floor) || !check_tally_margin(margin_cm) ||
        (a[9] && a[9] != Py_None && !floats_from_python(a[9], kPlanSig, "energy_bounds", energy_bounds))) {
        return nullptr;
    }
    auto plan = without_gil([&](const Interruption& stop) {
        return build_weight_windows_maybe(layers, source, quantity, target, log_ratio, min_width, buildup, floor,
                                          margin_cm, energy_bounds, stop);
    });
    if (!plan) return raise_calc_error(plan.error());
    if (!*plan) Py_RETURN_NONE;
    return new_box(types().weight_window_plan, std::move(**plan));
}

constexpr const char* kCoupledParams[] = {"layers",           "source",          "geometry",  "log_ratio_per_bin",
                                          "min_bin_width_cm", "neutron_buildup", "moderated", "photon_buildup",
                                          "floor",            "tally_margin_cm"};
const Signature kCoupledSig{"build_coupled_weight_windows_maybe", kCoupledParams, 3};

PyObject* build_coupled_weight_windows_maybe_py(HALCYTE_FN_ARGS) {
    PyObject* a[10];
    std::vector<Layer> layers;
    Source source;
    std::string geometry;
    CoupledPlanOptions options;
    if (!bind_arguments(kCoupledSig, args, nargs, kwnames, a) ||
        !layers_from_python(a[0], kCoupledSig, "layers", layers) ||
        !source_from_python(a[1], kCoupledSig, "source", source) ||
        !to_string(a[2], kCoupledSig, "geometry", geometry) ||
        !optional_double(a[3], kCoupledSig, "log_ratio_per_bin", 1.0, options.log_ratio_per_bin) ||
        !optional_double(a[4], kCoupledSig, "min_bin_width_cm", 0.5, options.min_bin_width_cm) ||
        !buildup_model_from_python(a[5], kCoupledSig, "neutron_buildup", options.neutron_buildup) ||
        (a[6] != nullptr && !to_strict_bool(a[6], kCoupledSig, "moderated", options.secondary.moderated)) ||
        !buildup_model_from_python(a[7], kCoupledSig, "photon_buildup", options.secondary.photon_buildup) ||
        !optional_double(a[8], kCoupledSig, "floor", kDefaultBoundFloor, options.bound_floor) ||
        !optional_double(a[9], kCoupledSig, "tally_margin_cm", 0.0, options.tally_margin_cm) ||
        !check_geometry(geometry) || !check_floor(options.bound_floor) ||
        !check_tally_margin(options.tally_margin_cm)) {
        return nullptr;
    }
    if (source.particle != Particle::Neutron) {
        PyErr_SetString(PyExc_ValueError, "build_coupled_weight_windows_maybe requires a neutron source");
        return nullptr;
    }
    auto plan = without_gil([&](const Interruption& stop) {
        return build_coupled_weight_windows_maybe(layers, source, geometry, options, stop);
    });
    if (!plan) return raise_calc_error(plan.error());
    if (!*plan) Py_RETURN_NONE;
    Ref neutron(new_box(types().weight_window_plan, std::move((*plan)->neutron)));
    if (!neutron) return nullptr;
    Ref photon(new_box(types().weight_window_plan, std::move((*plan)->photon)));
    if (!photon) return nullptr;
    return PyTuple_Pack(2, neutron.get(), photon.get());
}

constexpr const char* kDiagnosticsParams[] = {"r_grid", "layers"};
const Signature kDiagnosticsSig{"grid_diagnostics", kDiagnosticsParams, 2};

PyObject* grid_diagnostics_py(HALCYTE_FN_ARGS) {
    PyObject* a[2];
    std::vector<double> r_grid;
    std::vector<Layer> layers;
    if (!bind_arguments(kDiagnosticsSig, args, nargs, kwnames, a) ||
        !floats_from_python(a[0], kDiagnosticsSig, "r_grid", r_grid) ||
        !layers_from_python(a[1], kDiagnosticsSig, "layers", layers)) {
        return nullptr;
    }
    Result<GridDiagnostics> diagnostics =
        without_gil([&](const Interruption& stop) { return grid_diagnostics(r_grid, layers, stop); });
    if (!diagnostics) return raise_calc_error(diagnostics.error());
    return new_box(types().grid_diagnostics, std::move(*diagnostics));
}

}  // namespace

PyTypeObject* create_quantity_type(PyObject* module) {
    return make_type(module, "Quantity", sizeof(Box<Quantity>), kSealed,
                     {{Py_tp_new, HALCYTE_SLOT(quantity_from_pickle)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Quantity>)},
                      {Py_tp_repr, HALCYTE_SLOT(quantity_repr)},
                      {Py_tp_methods, kQuantityMethods},
                      {Py_tp_doc, const_cast<char*>(
                                      "The tally quantity driving the WW map.\n\n"
                                      "Made by Quantity.flux(), Quantity.dose(geometry) or "
                                      "Quantity.secondary_photon_dose(geometry); the geometry is checked when a "
                                      "calculation uses it.")}});
}

PyTypeObject* create_weight_window_plan_type(PyObject* module) {
    return make_type(module, "WeightWindowPlan", sizeof(Box<WeightWindowPlan>), kSealed,
                     {{Py_tp_new, HALCYTE_SLOT(weight_window_plan_from_pickle)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<WeightWindowPlan>)},
                      {Py_tp_repr, HALCYTE_SLOT(plan_repr)},
                      {Py_tp_getset, kPlanGetSet},
                      {Py_tp_methods, kPlanMethods},
                      {Py_tp_doc, const_cast<char*>(
                                      "Concrete, ready-to-attach WW plan returned by `build_weight_windows_maybe`.")}});
}

PyTypeObject* create_grid_diagnostics_type(PyObject* module) {
    return make_type(module, "GridDiagnostics", sizeof(Box<GridDiagnostics>), kSealed,
                     {{Py_tp_new, HALCYTE_SLOT(grid_diagnostics_from_pickle)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<GridDiagnostics>)},
                      {Py_tp_getset, kDiagnosticsGetSet},
                      {Py_tp_methods, kDiagnosticsMethods},
                      {Py_tp_doc, const_cast<char*>("Diagnostics of a radial grid against a layer list.")}});
}

PyMethodDef kBuildRadialGridDef = {
    "build_radial_grid", HALCYTE_FASTCALL(build_radial_grid_py), METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("build_radial_grid(layers, source, quantity, log_ratio_per_bin=1.0, min_bin_width_cm=0.5, "
                "buildup=None)",
                "Build the radial mesh only.\n\n"
                "buildup: None, or a BuildupModel put into the importance as in importance_at. A subdivision that would place more than 1000000 edges (before merging) raises ValueError "
                "instead of giving a truncated grid; raise log_ratio_per_bin then.")};

PyMethodDef kImportanceAtDef = {
    "importance_at", HALCYTE_FASTCALL(importance_at_py), METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("importance_at(layers, source, quantity, r_cm, buildup=None)",
                "Evaluate the importance function at a single radius (for diagnostics).\n\n"
                "The importance is 4\u03c0r\u00b2 times the quantity's response at radius r_cm for the shield cut "
                "off at r_cm; 1.0 at r_cm <= 0. Without buildup (None) the response is uncollided; a BuildupModel "
                "multiplies it by the model's factor at the optical depth of r_cm (per line for a spectrum), so the "
                "importance follows the whole particle population. For the secondary-photon quantity the model is "
                "the neutron build-up of the coupled dose.")};

PyMethodDef kAutoEnergyBoundsDef = {
    "auto_energy_bounds", HALCYTE_FASTCALL(auto_energy_bounds_py), METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("auto_energy_bounds(source, target_particle)",
                "Auto energy bounds \u2014 see `halcyte/ww-plan.md \u00a73`.")};

PyMethodDef kBuildWeightWindowsMaybeDef = {
    "build_weight_windows_maybe", HALCYTE_FASTCALL(build_weight_windows_maybe_py), METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("build_weight_windows_maybe(layers, source, quantity, target_particle, log_ratio_per_bin=1.0, "
                "min_bin_width_cm=0.5, buildup=None, floor=1e-06, tally_margin_cm=0.0, energy_bounds=None)",
                "Top-level plan builder \u2014 returns None if the geometry is too thin to\n"
                "benefit from WW (skip-gate, \u00a75).\n\n"
                "tau_total = ln(I_peak / I(R)), I_peak the largest importance at R\u00b71e-6 and at the radial grid's "
                "own evaluation points, so secondary photons born inside the shield are measured from their peak. "
                "buildup (None or a BuildupModel) goes into the importance as in importance_at; the plan's particle "
                "is target_particle. A grid of more than 1000000 edges raises ValueError as in "
                "build_radial_grid. floor (in (0, 1], default 1e-6) is the smallest lower bound relative to the "
                "largest: every bound lies in [floor, 1]. tally_margin_cm (>= 0, default 0) drops every edge "
                "inside the last tally_margin_cm before the outer surface, so an outer tally shell of that "
                "thickness lies in one bin (the gate counts the bins after the drop). energy_bounds (None, or at "
                "least two increasing energies > 0 in eV) are the windows' energy edges. A neutron plan without "
                "build-up is None where the removal-diffusion importance rises by more than ln 5 less than the "
                "uncollided one falls. With BuildupModel.removal_diffusion() a neutron plan comes from the group "
                "solve's adjoint (energy bins from 1 eV to the source group by default; bounds in [floor, 1/floor], "
                "1 for the source neutron); with BuildupModel.layered() a photon plan from the response of photons "
                "starting at each radius through the layers beyond it.")};

PyMethodDef kBuildCoupledWeightWindowsMaybeDef = {
    "build_coupled_weight_windows_maybe", HALCYTE_FASTCALL(build_coupled_weight_windows_maybe_py),
    METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("build_coupled_weight_windows_maybe(layers, source, geometry, log_ratio_per_bin=1.0, "
                "min_bin_width_cm=0.5, neutron_buildup=None, moderated=True, photon_buildup=None, floor=1e-06, "
                "tally_margin_cm=0.0)",
                "Weight windows for both particles of a coupled run tallying the secondary-photon dose at the "
                "outer surface: (neutron_plan, photon_plan) on one radial grid, in one weight scale, or None.\n\n"
                "The importance of a particle at radius r is the dose (geometry) of the shield beyond r with the "
                "particle emitted at the centre of a void of radius r: for a neutron the secondary-photon dose "
                "(neutron_buildup, moderated and photon_buildup as in calculate_secondary_photon_dose), for a "
                "photon its dose with photon_buildup, at the geometric-mean energy of each photon bin (1 keV, "
                "100 keV, 500 keV, 1, 2, 4, 7 MeV, top of auto_energy_bounds; the lowest bin's mean taken from 10 "
                "keV). Every lower bound is I_n(0) / I, "
                "so the source neutron at the centre has 1 and a photon born of a neutron keeps the scale; bounds "
                "lie in [floor, 1/floor]. The grid puts an edge at every log_ratio_per_bin of the larger rise "
                "from the centre of the neutron importance and of the photon importance of the bins at and above "
                "1 MeV; tau_total of both plans is that rise at the surface. None when it stays below 3 or the "
                "grid has fewer than 3 bins. source must be a neutron source.")};

PyMethodDef kGridDiagnosticsDef = {
    "grid_diagnostics", HALCYTE_FASTCALL(grid_diagnostics_py), METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("grid_diagnostics(r_grid, layers)",
                "Diagnostics on a grid.\n\n"
                "r_grid is a list of bin edges (cm); layers is the layer list the grid was built for, used to "
                "count the bins whose midpoint lies in a void.")};

}  // namespace halcyte::py
