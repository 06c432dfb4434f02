// Pickled forms of the classes held in Box<T>: what __reduce__ returns and how a class
// without a constructor is rebuilt from it.
#include "py_pickling.hpp"

#include <cmath>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "kernel/buildup.hpp"
#include "kernel/gp_buildup.hpp"
#include "kernel/layered_buildup.hpp"
#include "data/tables.hpp"
#include "planning/mesh.hpp"
#include "py_types.hpp"
#include "registry.hpp"

namespace halcyte::py {
namespace {

PyObject* float_list(const std::vector<double>& values) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* value = PyFloat_FromDouble(values[i]);
        if (!value) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
    }
    return list.release();
}

// (type(self), (state,)): a class without a constructor takes its pickled form as one tuple.
PyObject* reduce_to_state(PyObject* self, PyObject* state) {
    if (!state) return nullptr;
    Ref args(PyTuple_Pack(1, state));
    Py_DECREF(state);
    return args ? reduce_to(self, args.release()) : nullptr;
}

// The pickled form given to a class without a constructor, bound to the parameters of
// `sig`; any other call is refused with the text calling such a class always gave.
bool bind_pickled(PyTypeObject* type, PyObject* args, PyObject* kwargs, const Signature& sig, PyObject** out) {
    if ((kwargs && PyDict_GET_SIZE(kwargs) != 0) || PyTuple_GET_SIZE(args) != 1 ||
        !PyTuple_Check(PyTuple_GET_ITEM(args, 0))) {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
        return false;
    }
    return bind_arguments(sig, PyTuple_GET_ITEM(args, 0), nullptr, out);
}

bool to_doubles(PyObject* obj, const Signature& sig, const char* arg, std::vector<double>& out) {
    Ref items;
    if (!to_sequence(obj, sig, arg, items)) return false;
    out.resize(static_cast<size_t>(PyTuple_GET_SIZE(items.get())));
    for (size_t i = 0; i < out.size(); ++i) {
        if (!to_double(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), sig, arg, out[i])) return false;
    }
    return true;
}

bool to_int64(PyObject* obj, const Signature& sig, const char* arg, std::int64_t& out) {
    if (!PyLong_Check(obj)) {
        set_argument_type_error(sig, arg, "int", obj);
        return false;
    }
    const long long value = PyLong_AsLongLong(obj);
    if (value == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyObject* cause = take_exception();
        set_argument_type_error(sig, arg, "an int of 64 bits", obj);
        chain_cause(cause);
        return false;
    }
    out = value;
    return true;
}

bool to_particle(PyObject* obj, const Signature& sig, const char* arg, Particle& out) {
    std::string name;
    if (!to_string(obj, sig, arg, name)) return false;
    const auto particle = parse_particle(name);
    if (!particle) {
        raise_with(PyExc_ValueError, "particle must be 'neutron' or 'photon', got '" + name + "'");
        return false;
    }
    out = *particle;
    return true;
}

// ---- BuildupModel: the name of the static method that makes it and its arguments ----

struct ModelKindName {
    BuildupModel::Kind kind;
    const char* name;
};
constexpr ModelKindName kModelKinds[] = {
    {BuildupModel::Kind::None, "none"},
    {BuildupModel::Kind::Linear, "linear"},
    {BuildupModel::Kind::Polynomial, "polynomial"},
    {BuildupModel::Kind::Taylor, "taylor"},
    {BuildupModel::Kind::Constant, "constant"},
    {BuildupModel::Kind::GeometricProgression, "geometric_progression"},
    {BuildupModel::Kind::Ans643, "ans643"},
    {BuildupModel::Kind::Layered, "layered"},
    {BuildupModel::Kind::RemovalDiffusion, "removal_diffusion"},
};

constexpr const char* kModelStateParams[] = {"kind", "p1", "p2", "p3", "p4", "p5"};
const Signature kModelStateSig{"BuildupModel", kModelStateParams, 1};

constexpr const char* kCalcStateParams[] = {"flux",          "optical_thickness", "transmission_fraction",
                                            "buildup_factor", "total_distance_cm", "source_strength",
                                            "dose",          "energy_ev",         "lines"};
const Signature kCalcStateSig{"CalcResult", kCalcStateParams, 7};
constexpr const char* kLineStateParams[] = {"energy_ev", "weight", "optical_thickness", "transmission_fraction",
                                            "buildup_factor", "flux", "dose"};
const Signature kLineStateSig{"CalcResult line", kLineStateParams, 7};

constexpr const char* kGammaStateParams[] = {"neutron_dose", "secondary_photon_dose", "total_dose",
                                             "total_distance_cm", "source_strength"};
const Signature kGammaStateSig{"SecondaryGammaResult", kGammaStateParams, 5};

constexpr const char* kQuantityStateParams[] = {"kind", "geometry"};
const Signature kQuantityStateSig{"Quantity", kQuantityStateParams, 1};

constexpr const char* kPlanStateParams[] = {"r_grid", "energy_bounds", "lower_bounds", "tau_total", "particle"};
const Signature kPlanStateSig{"WeightWindowPlan", kPlanStateParams, 5};

constexpr const char* kDiagnosticsStateParams[] = {"n_bins", "min_bin_width_cm", "max_bin_width_cm",
                                                   "bins_in_voids", "total_thickness_cm"};
const Signature kDiagnosticsStateSig{"GridDiagnostics", kDiagnosticsStateParams, 5};

}  // namespace

PyObject* reduce_to(PyObject* self, PyObject* args, PyObject* state) {
    Ref owned_args(args), owned_state(state);
    if (!owned_args) return nullptr;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (owned_state) return PyTuple_Pack(3, type, owned_args.get(), owned_state.get());
    return PyTuple_Pack(2, type, owned_args.get());
}

// ---- classes with a constructor ----

PyObject* reduce_material(PyObject* self, PyObject*) {
    const Material& m = material_of(self);
    Ref composition(PyDict_New());
    if (!composition) return nullptr;
    for (const CompositionEntry& entry : m.composition) {
        Ref key(new_str(entry.key));
        Ref value(PyFloat_FromDouble(entry.fraction));
        if (!key || !value || PyDict_SetItem(composition.get(), key.get(), value.get()) < 0) return nullptr;
    }
    Ref fraction(new_str(m.fraction));
    if (!fraction) return nullptr;
    return reduce_to(self, Py_BuildValue("(OdO)", composition.get(), m.density_g_cm3, fraction.get()));
}

PyObject* reduce_layer(PyObject* self, PyObject*) {
    const Layer& layer = unbox<Layer>(self);
    Ref material(layer.material ? new_material(*layer.material) : Py_NewRef(Py_None));
    if (!material) return nullptr;
    return reduce_to(self, Py_BuildValue("(dO)", layer.thickness_cm, material.get()));
}

PyObject* reduce_source(PyObject* self, PyObject*) {
    const Source& source = unbox<Source>(self);
    Ref energy;
    if (source.energy.is_mono) {
        energy = Ref(PyFloat_FromDouble(source.energy.energy_ev));
    } else {
        energy = Ref(PyList_New(static_cast<Py_ssize_t>(source.energy.lines.size())));
        for (size_t i = 0; energy && i < source.energy.lines.size(); ++i) {
            PyObject* pair = Py_BuildValue("(dd)", source.energy.lines[i].energy_ev, source.energy.lines[i].weight);
            if (!pair) return nullptr;
            PyList_SET_ITEM(energy.get(), static_cast<Py_ssize_t>(i), pair);
        }
    }
    Ref particle(energy ? new_str(particle_name(source.particle)) : nullptr);
    if (!particle) return nullptr;
    if (source.emission_rate_per_s > 0) {
        return reduce_to(self, PyTuple_Pack(2, particle.get(), energy.get()), source_rate_state(source));
    }
    return reduce_to(self, PyTuple_Pack(2, particle.get(), energy.get()));
}

// ---- classes without a constructor ----

PyObject* reduce_buildup_model(PyObject* self, PyObject*) {
    const BuildupModel& m = buildup_model_of(self);
    const char* name = nullptr;
    for (const auto& entry : kModelKinds) {
        if (entry.kind == m.kind) name = entry.name;
    }
    if (!name) return raise_internal("unknown build-up model kind");
    switch (m.kind) {
        case BuildupModel::Kind::None:
            return reduce_to_state(self, Py_BuildValue("(s)", name));
        case BuildupModel::Kind::Linear:
            return reduce_to_state(self, Py_BuildValue("(sd)", name, m.a));
        case BuildupModel::Kind::Polynomial:
            return reduce_to_state(self, Py_BuildValue("(sN)", name, float_list(m.coeffs)));
        case BuildupModel::Kind::Taylor:
            return reduce_to_state(self, Py_BuildValue("(sddd)", name, m.a, m.alpha1, m.alpha2));
        case BuildupModel::Kind::Constant:
            return reduce_to_state(self, Py_BuildValue("(sd)", name, m.value));
        case BuildupModel::Kind::GeometricProgression:
            return reduce_to_state(self, Py_BuildValue("(sddddd)", name, m.gp.b, m.gp.c, m.gp.a, m.gp.xk, m.gp.d));
        case BuildupModel::Kind::Ans643: {
            Ref material(new_str(m.material));
            return material ? reduce_to_state(self, Py_BuildValue("(sO)", name, material.get())) : nullptr;
        }
        case BuildupModel::Kind::Layered: {
            if (m.gp_materials.empty()) return reduce_to_state(self, Py_BuildValue("(sO)", name, Py_None));
            Ref names(PyList_New(static_cast<Py_ssize_t>(m.gp_materials.size())));
            if (!names) return nullptr;
            for (size_t i = 0; i < m.gp_materials.size(); ++i) {
                PyObject* text = new_str(gp_buildup_tables().at(m.gp_materials[i]).name);
                if (!text) return nullptr;
                PyList_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), text);
            }
            return reduce_to_state(self, Py_BuildValue("(sO)", name, names.get()));
        }
        case BuildupModel::Kind::RemovalDiffusion:
            return reduce_to_state(self, Py_BuildValue("(s)", name));
    }
    return raise_internal("unknown build-up model kind");
}

PyObject* buildup_model_from_pickle(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[6];
    std::string kind;
    if (!bind_pickled(type, args, kwargs, kModelStateSig, a) || !to_string(a[0], kModelStateSig, "kind", kind)) {
        return nullptr;
    }
    const auto numbers = [&](size_t count, double* out) {
        for (size_t i = 0; i < count; ++i) {
            if (!a[i + 1]) {
                raise_with(PyExc_TypeError, "BuildupModel pickle of kind '" + kind + "' lacks parameters");
                return false;
            }
            if (!to_double(a[i + 1], kModelStateSig, kModelStateParams[i + 1], out[i])) return false;
        }
        return true;
    };
    double v[5] = {};
    BuildupModel model;
    if (kind == "none") {
        model = BuildupModel::none();
    } else if (kind == "removal_diffusion") {
        model = BuildupModel::removal_diffusion();
    } else if (kind == "linear" && numbers(1, v)) {
        model = BuildupModel::linear(v[0]);
    } else if (kind == "polynomial" && a[1]) {
        std::vector<double> coeffs;
        if (!to_doubles(a[1], kModelStateSig, "p1", coeffs)) return nullptr;
        model = BuildupModel::polynomial(std::move(coeffs));
    } else if (kind == "taylor" && numbers(3, v)) {
        model = BuildupModel::taylor(v[0], v[1], v[2]);
    } else if (kind == "constant" && numbers(1, v)) {
        model = BuildupModel::constant(v[0]);
    } else if (kind == "geometric_progression" && numbers(5, v)) {
        model = BuildupModel::geometric_progression({v[0], v[1], v[2], v[3], v[4]});
    } else if (kind == "ans643" && a[1]) {
        std::string material;
        if (!to_string(a[1], kModelStateSig, "p1", material)) return nullptr;
        Result<BuildupModel> made = ans643_model(material);
        if (!made) return raise_calc_error(made.error());
        model = std::move(*made);
    } else if (kind == "layered" && a[1]) {
        std::vector<std::string> names;
        if (a[1] != Py_None) {
            Ref items;
            if (!to_sequence(a[1], kModelStateSig, "p1", items)) return nullptr;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
                std::string material;
                if (!to_string(PyTuple_GET_ITEM(items.get(), i), kModelStateSig, "p1", material)) return nullptr;
                names.push_back(std::move(material));
            }
        }
        Result<BuildupModel> made = layered_model(names);
        if (!made) return raise_calc_error(made.error());
        model = std::move(*made);
    } else {
        if (!PyErr_Occurred()) raise_with(PyExc_ValueError, "unknown BuildupModel kind '" + kind + "'");
        return nullptr;
    }
    return new_box(type, std::move(model));
}

namespace {

// The energy of a one-energy result, or that and its lines: the two fields after the seven totals.
PyObject* line_state(const CalcResult& r) {
    if (!r.lines) return Py_BuildValue("(dO)", r.energy_ev, Py_None);
    Ref list(PyList_New(static_cast<Py_ssize_t>(r.lines->size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < r.lines->size(); ++i) {
        const LineResult& l = (*r.lines)[i];
        Ref dose(l.dose ? PyFloat_FromDouble(*l.dose) : Py_NewRef(Py_None));
        PyObject* row = dose ? Py_BuildValue("(ddddddO)", l.energy_ev, l.weight, l.optical_thickness,
                                             l.transmission_fraction, l.buildup_factor, l.flux, dose.get())
                             : nullptr;
        if (!row) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row);
    }
    return Py_BuildValue("(dO)", r.energy_ev, list.get());
}

bool lines_from_state(PyObject* obj, CalcResult& r) {
    Ref items;
    if (!to_sequence(obj, kCalcStateSig, "lines", items)) return false;
    auto lines = std::make_shared<std::vector<LineResult>>();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        PyObject* row = PyTuple_GET_ITEM(items.get(), i);
        PyObject* a[7];
        LineResult l;
        double* fields[] = {&l.energy_ev, &l.weight, &l.optical_thickness, &l.transmission_fraction,
                            &l.buildup_factor, &l.flux};
        if (!PyTuple_Check(row)) {
            set_argument_type_error(kCalcStateSig, "lines", "a list of 7-tuples", row);
            return false;
        }
        if (!bind_arguments(kLineStateSig, row, nullptr, a)) return false;
        for (size_t k = 0; k < 6; ++k) {
            if (!to_double(a[k], kLineStateSig, kLineStateParams[k], *fields[k])) return false;
        }
        if (a[6] != Py_None) {
            double dose = 0.0;
            if (!to_double(a[6], kLineStateSig, "dose", dose)) return false;
            l.dose = dose;
        }
        lines->push_back(l);
    }
    r.lines = std::move(lines);
    return true;
}

}  // namespace

PyObject* reduce_calc_result(PyObject* self, PyObject*) {
    const CalcResult& r = unbox<CalcResult>(self);
    Ref dose(r.dose ? PyFloat_FromDouble(*r.dose) : Py_NewRef(Py_None));
    if (!dose) return nullptr;
    Ref totals(r.single_ray ? Py_BuildValue("(ddddddO)", r.flux, r.optical_thickness, r.transmission_fraction,
                                            r.buildup_factor, r.total_distance_cm, r.source_strength, dose.get())
                            : Py_BuildValue("(dOOdddO)", r.flux, Py_None, Py_None, r.buildup_factor,
                                            r.total_distance_cm, r.source_strength, dose.get()));
    if (!totals) return nullptr;
    // The seven totals as they always were; a result that knows its lines (or its one energy)
    // adds them after.
    if (!r.lines && !(r.energy_ev > 0)) return reduce_to_state(self, totals.release());
    Ref extra(line_state(r));
    return extra ? reduce_to_state(self, PySequence_Concat(totals.get(), extra.get())) : nullptr;
}

PyObject* calc_result_from_pickle(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[9];
    CalcResult r;
    double* fields[] = {&r.flux, &r.optical_thickness, &r.transmission_fraction, &r.buildup_factor,
                        &r.total_distance_cm, &r.source_strength};
    if (!bind_pickled(type, args, kwargs, kCalcStateSig, a)) return nullptr;
    // A sum over many rays has neither optical thickness nor transmission: both None.
    r.single_ray = !(a[1] == Py_None && a[2] == Py_None);
    for (size_t i = 0; i < 6; ++i) {
        if (!r.single_ray && (i == 1 || i == 2)) continue;
        if (!to_double(a[i], kCalcStateSig, kCalcStateParams[i], *fields[i])) return nullptr;
    }
    if (a[6] != Py_None) {
        double dose = 0.0;
        if (!to_double(a[6], kCalcStateSig, "dose", dose)) return nullptr;
        r.dose = dose;
    }
    if (a[7] && !to_double(a[7], kCalcStateSig, "energy_ev", r.energy_ev)) return nullptr;
    if (a[8] && a[8] != Py_None && !lines_from_state(a[8], r)) return nullptr;
    return new_box(type, r);
}

PyObject* reduce_secondary_gamma_result(PyObject* self, PyObject*) {
    const SecondaryGammaResult& r = unbox<SecondaryGammaResult>(self);
    return reduce_to_state(self, Py_BuildValue("(ddddd)", r.neutron_dose, r.secondary_photon_dose, r.total_dose,
                                               r.total_distance_cm, r.source_strength));
}

PyObject* secondary_gamma_result_from_pickle(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[5];
    SecondaryGammaResult r;
    double* fields[] = {&r.neutron_dose, &r.secondary_photon_dose, &r.total_dose, &r.total_distance_cm,
                        &r.source_strength};
    if (!bind_pickled(type, args, kwargs, kGammaStateSig, a)) return nullptr;
    for (size_t i = 0; i < 5; ++i) {
        if (!to_double(a[i], kGammaStateSig, kGammaStateParams[i], *fields[i])) return nullptr;
    }
    return new_box(type, r);
}

PyObject* reduce_quantity(PyObject* self, PyObject*) {
    const Quantity& q = unbox<Quantity>(self);
    Ref geometry(new_str(q.geometry));
    if (!geometry) return nullptr;
    switch (q.kind) {
        case Quantity::Kind::Flux:
            return reduce_to_state(self, Py_BuildValue("(s)", "flux"));
        case Quantity::Kind::Dose:
            return reduce_to_state(self, Py_BuildValue("(sO)", "dose", geometry.get()));
        case Quantity::Kind::SecondaryPhotonDose:
            return reduce_to_state(self, Py_BuildValue("(sO)", "secondary_photon_dose", geometry.get()));
    }
    return raise_internal("unknown quantity kind");
}

PyObject* quantity_from_pickle(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    std::string kind, geometry;
    if (!bind_pickled(type, args, kwargs, kQuantityStateSig, a) ||
        !to_string(a[0], kQuantityStateSig, "kind", kind) ||
        (a[1] && !to_string(a[1], kQuantityStateSig, "geometry", geometry))) {
        return nullptr;
    }
    if (kind == "flux" && !a[1]) return new_box(type, Quantity::flux());
    if (kind == "dose" && a[1]) return new_box(type, Quantity::dose(std::move(geometry)));
    if (kind == "secondary_photon_dose" && a[1]) {
        return new_box(type, Quantity::secondary_photon_dose(std::move(geometry)));
    }
    return raise_with(PyExc_ValueError, "unknown Quantity pickle of kind '" + kind + "'");
}

PyObject* reduce_weight_window_plan(PyObject* self, PyObject*) {
    const WeightWindowPlan& plan = unbox<WeightWindowPlan>(self);
    Ref rows(PyList_New(static_cast<Py_ssize_t>(plan.lower_bounds.size())));
    if (!rows) return nullptr;
    for (size_t k = 0; k < plan.lower_bounds.size(); ++k) {
        PyObject* row = float_list(plan.lower_bounds[k]);
        if (!row) return nullptr;
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(k), row);
    }
    Ref particle(new_str(particle_name(plan.particle)));
    if (!particle) return nullptr;
    return reduce_to_state(self, Py_BuildValue("(NNOdO)", float_list(plan.r_grid), float_list(plan.energy_bounds),
                                               rows.get(), plan.tau_total, particle.get()));
}

namespace {

// What makes a pickled plan one build_weight_windows_maybe cannot have made, or nothing.
std::optional<std::string> plan_state_problem(const WeightWindowPlan& plan) {
    if (plan.r_grid.size() < 2) return "WeightWindowPlan r_grid needs at least two edges";
    if (auto problem = radial_grid_problem(plan.r_grid)) return "WeightWindowPlan " + *problem;
    const auto& e = plan.energy_bounds;
    if (e.size() < 2) return std::string("WeightWindowPlan energy_bounds needs at least two edges");
    for (size_t i = 0; i < e.size(); ++i) {
        if (!(std::isfinite(e[i]) && e[i] > 0 && (i == 0 || e[i] > e[i - 1]))) {
            return "WeightWindowPlan energy_bounds must be finite, positive and strictly increasing: edge " +
                   std::to_string(i) + " is " + list_element(e[i]);
        }
    }
    const size_t n_e = e.size() - 1, n_r = plan.r_grid.size() - 1;
    if (plan.lower_bounds.size() != n_e) {
        return "WeightWindowPlan lower_bounds has " + std::to_string(plan.lower_bounds.size()) + " rows, " +
               std::to_string(n_e) + " energy bins";
    }
    for (size_t k = 0; k < n_e; ++k) {
        const auto& row = plan.lower_bounds[k];
        if (row.size() != n_r) {
            return "WeightWindowPlan lower_bounds row " + std::to_string(k) + " has " + std::to_string(row.size()) +
                   " values, " + std::to_string(n_r) + " radial bins";
        }
        for (size_t i = 0; i < n_r; ++i) {
            // Bounds in one weight scale with the source (coupled and removal-diffusion plans) exceed 1.
            if (!(row[i] > 0 && std::isfinite(row[i]))) {
                return "WeightWindowPlan lower bound [" + std::to_string(k) + "][" + std::to_string(i) + "] is " +
                       list_element(row[i]) + ", not a finite weight > 0";
            }
        }
    }
    if (!(std::isfinite(plan.tau_total) && plan.tau_total >= 0)) {
        return "WeightWindowPlan tau_total must be finite and >= 0, got " + list_element(plan.tau_total);
    }
    return std::nullopt;
}

}  // namespace

PyObject* weight_window_plan_from_pickle(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[5];
    WeightWindowPlan plan;
    Ref rows;
    if (!bind_pickled(type, args, kwargs, kPlanStateSig, a) ||
        !to_doubles(a[0], kPlanStateSig, "r_grid", plan.r_grid) ||
        !to_doubles(a[1], kPlanStateSig, "energy_bounds", plan.energy_bounds) ||
        !to_sequence(a[2], kPlanStateSig, "lower_bounds", rows) ||
        !to_double(a[3], kPlanStateSig, "tau_total", plan.tau_total) ||
        !to_particle(a[4], kPlanStateSig, "particle", plan.particle)) {
        return nullptr;
    }
    plan.lower_bounds.resize(static_cast<size_t>(PyTuple_GET_SIZE(rows.get())));
    for (size_t k = 0; k < plan.lower_bounds.size(); ++k) {
        PyObject* row = PyTuple_GET_ITEM(rows.get(), static_cast<Py_ssize_t>(k));
        if (!to_doubles(row, kPlanStateSig, "lower_bounds", plan.lower_bounds[k])) return nullptr;
    }
    if (const auto problem = plan_state_problem(plan)) return raise_with(PyExc_ValueError, *problem);
    return new_box(type, std::move(plan));
}

PyObject* reduce_grid_diagnostics(PyObject* self, PyObject*) {
    const GridDiagnostics& d = unbox<GridDiagnostics>(self);
    return reduce_to_state(self, Py_BuildValue("(LddLd)", static_cast<long long>(d.n_bins), d.min_bin_width_cm,
                                               d.max_bin_width_cm, static_cast<long long>(d.bins_in_voids),
                                               d.total_thickness_cm));
}

PyObject* grid_diagnostics_from_pickle(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[5];
    GridDiagnostics d;
    if (!bind_pickled(type, args, kwargs, kDiagnosticsStateSig, a) ||
        !to_int64(a[0], kDiagnosticsStateSig, "n_bins", d.n_bins) ||
        !to_double(a[1], kDiagnosticsStateSig, "min_bin_width_cm", d.min_bin_width_cm) ||
        !to_double(a[2], kDiagnosticsStateSig, "max_bin_width_cm", d.max_bin_width_cm) ||
        !to_int64(a[3], kDiagnosticsStateSig, "bins_in_voids", d.bins_in_voids) ||
        !to_double(a[4], kDiagnosticsStateSig, "total_thickness_cm", d.total_thickness_cm)) {
        return nullptr;
    }
    return new_box(type, d);
}

}  // namespace halcyte::py
