// Layer, Source, BuildupModel, CalcResult and SecondaryGammaResult.
#include "py_types.hpp"

#include <cmath>
#include <cstring>
#include <string_view>

#include "kernel/buildup.hpp"
#include "kernel/gp_buildup.hpp"
#include "kernel/layered_buildup.hpp"
#include "data/tables.hpp"
#include "model/spectrum_density.hpp"
#include "py_pickling.hpp"
#include "registry.hpp"
#include "base/text.hpp"

namespace halcyte::py {
namespace {

PyObject* new_float(double v) { return PyFloat_FromDouble(v); }

PyObject* repr_text(const std::string& text) { return new_str(text); }

// ---- Layer ----

constexpr const char* kLayerParams[] = {"thickness", "material"};
const Signature kLayerSig{"Layer", kLayerParams, 1};

PyObject* layer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!bind_arguments(kLayerSig, args, kwargs, a)) return nullptr;
    double thickness = 0.0;
    if (!to_double(a[0], kLayerSig, "thickness", thickness)) return nullptr;
    Layer layer;
    layer.thickness_cm = thickness;
    if (a[1] && a[1] != Py_None) {
        if (!require_type(a[1], types().material, kLayerSig, "material")) return nullptr;
        layer.material = material_of(a[1]);
    }
    if (!valid_thickness_cm(thickness)) return raise_calc_error(CalcError::invalid_thickness(thickness));
    return new_box(type, std::move(layer));
}

PyObject* layer_thickness(PyObject* self, void*) { return new_float(unbox<Layer>(self).thickness_cm); }

PyObject* layer_material(PyObject* self, void*) {
    const Layer& layer = unbox<Layer>(self);
    if (!layer.material) Py_RETURN_NONE;
    return new_material(*layer.material);
}

PyObject* layer_has_material(PyObject* self, void*) { return PyBool_FromLong(unbox<Layer>(self).material.has_value()); }

PyObject* layer_repr(PyObject* self) {
    const Layer& layer = unbox<Layer>(self);
    return repr_text("Layer(thickness=" + plain(layer.thickness_cm) + (layer.material ? ", material=...)" : ", void)"));
}

PyGetSetDef kLayerGetSet[] = {
    {"thickness", HALCYTE_ENTRY(layer_thickness), nullptr, "Get the layer thickness in cm.", nullptr},
    {"material", HALCYTE_ENTRY(layer_material), nullptr, "Get the material (None for void layers).", nullptr},
    {"has_material", HALCYTE_ENTRY(layer_has_material), nullptr,
     "Check if this layer has a material (False = void).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Source ----

constexpr const char* kSourceParams[] = {"particle", "energy"};
const Signature kSourceSig{"Source", kSourceParams, 2};

PyObject* source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!bind_arguments(kSourceSig, args, kwargs, a)) return nullptr;
    std::string particle_text;
    if (!to_string(a[0], kSourceSig, "particle", particle_text)) return nullptr;
    const auto particle = parse_particle(particle_text);
    if (!particle) {
        return raise_with(PyExc_ValueError, "particle must be 'neutron' or 'photon', got '" + particle_text + "'");
    }
    Source source;
    source.particle = *particle;
    if (!energy_spec_from_python(a[1], "energy must be a float or list of (energy_eV, weight) tuples", source.energy)) {
        return nullptr;
    }
    return new_box(type, std::move(source));
}

constexpr const char* kWattParams[] = {"a", "b"};
const Signature kWattSig{"watt", kWattParams, 2};
constexpr const char* kTabulatedParams[] = {"edges", "density", "particle"};
const Signature kTabulatedSig{"tabulated", kTabulatedParams, 2};

bool doubles_of(PyObject* obj, const Signature& sig, const char* arg, std::vector<double>& out) {
    Ref items;
    if (!to_sequence(obj, sig, arg, items)) return false;
    out.resize(static_cast<size_t>(PyTuple_GET_SIZE(items.get())));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        if (!to_double(PyTuple_GET_ITEM(items.get(), i), sig, arg, out[static_cast<size_t>(i)])) return false;
    }
    return true;
}

PyObject* source_watt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    double v[2];
    if (!bind_arguments(kWattSig, args, nargs, kwnames, a) || !to_double(a[0], kWattSig, "a", v[0]) ||
        !to_double(a[1], kWattSig, "b", v[1])) {
        return nullptr;
    }
    Result<EnergySpec> energy = watt_spectrum(v[0], v[1]);
    if (!energy) return raise_calc_error(energy.error());
    return new_box(types().source, Source{std::move(*energy), Particle::Neutron, 0.0, {}});
}

PyObject* source_tabulated(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    std::vector<double> edges, density;
    std::string particle_text = "neutron";
    if (!bind_arguments(kTabulatedSig, args, nargs, kwnames, a) || !doubles_of(a[0], kTabulatedSig, "edges", edges) ||
        !doubles_of(a[1], kTabulatedSig, "density", density) ||
        (a[2] && !to_string(a[2], kTabulatedSig, "particle", particle_text))) {
        return nullptr;
    }
    const auto particle = parse_particle(particle_text);
    if (!particle) {
        raise_with(PyExc_ValueError, "particle must be 'neutron' or 'photon', got '" + particle_text + "'");
        return nullptr;
    }
    Result<EnergySpec> energy = tabulated_spectrum(edges, density);
    if (!energy) return raise_calc_error(energy.error());
    return new_box(types().source, Source{std::move(*energy), *particle, 0.0, {}});
}

PyObject* source_particle(PyObject* self, void*) { return new_str(particle_name(unbox<Source>(self).particle)); }

PyObject* source_energy(PyObject* self, void*) {
    const EnergySpec& energy = unbox<Source>(self).energy;
    if (energy.is_mono) return new_float(energy.energy_ev);
    Ref list(PyList_New(static_cast<Py_ssize_t>(energy.lines.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < energy.lines.size(); ++i) {
        PyObject* pair = Py_BuildValue("(dd)", energy.lines[i].energy_ev, energy.lines[i].weight);
        if (!pair) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
}

PyObject* source_repr(PyObject* self) {
    const Source& source = unbox<Source>(self);
    const std::string energy = source.energy.is_mono ? fixed(source.energy.energy_ev, 0) + " eV"
                                                     : std::to_string(source.energy.lines.size()) + " lines";
    std::string text = "Source(particle='" + std::string(particle_name(source.particle)) + "', energy=" + energy;
    if (source.emission_rate_per_s > 0) {
        text += ", emission_rate=" + scientific3(source.emission_rate_per_s) + " /s";
        if (source.dropped.count > 0) {
            text += ", dropped " + std::to_string(source.dropped.count) + " lines (" +
                    fixed(100 * source.dropped.energy_fraction, 3) + " % of the energy)";
        }
    }
    return repr_text(text + ")");
}

PyObject* source_emission_rate(PyObject* self, void*) {
    const Source& source = unbox<Source>(self);
    if (!(source.emission_rate_per_s > 0)) Py_RETURN_NONE;
    return new_float(source.emission_rate_per_s);
}

PyObject* source_dropped(PyObject* self, void*) {
    const Source& source = unbox<Source>(self);
    if (!(source.emission_rate_per_s > 0)) Py_RETURN_NONE;
    const DroppedLines& d = source.dropped;
    return Py_BuildValue("{s:n,s:d,s:d,s:d}", "lines", static_cast<Py_ssize_t>(d.count), "emission_rate",
                         d.particles_per_s, "energy_ev_per_s", d.energy_ev_per_s, "energy_fraction",
                         d.energy_fraction);
}

PyGetSetDef kSourceGetSet[] = {
    {"particle", HALCYTE_ENTRY(source_particle), nullptr,
     "Get the particle type (\"neutron\" or \"photon\").", nullptr},
    {"energy", HALCYTE_ENTRY(source_energy), nullptr, "Get the energy specification (eV).", nullptr},
    {"emission_rate", HALCYTE_ENTRY(source_emission_rate), nullptr,
     "Particles per second of a source made by `radionuclides` (the sum of its line weights); None for "
     "a source per source particle.",
     nullptr},
    {"dropped", HALCYTE_ENTRY(source_dropped), nullptr,
     "What `radionuclides` left out below min_energy_ev: a dict of lines, emission_rate (/s), "
     "energy_ev_per_s and energy_fraction (of the energy its nuclides emit as this particle); None for "
     "a source per source particle.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- BuildupModel ----

constexpr const char* kNoParams[] = {""};
const Signature kNoneSig{"none", std::span<const char* const>(kNoParams, 0), 0};
constexpr const char* kLinearParams[] = {"a"};
const Signature kLinearSig{"linear", kLinearParams, 1};
constexpr const char* kPolynomialParams[] = {"coeffs"};
const Signature kPolynomialSig{"polynomial", kPolynomialParams, 1};
constexpr const char* kTaylorParams[] = {"a", "alpha1", "alpha2"};
const Signature kTaylorSig{"taylor", kTaylorParams, 3};
constexpr const char* kConstantParams[] = {"value"};
const Signature kConstantSig{"constant", kConstantParams, 1};
constexpr const char* kGpParams[] = {"b", "c", "a", "xk", "d"};
const Signature kGpSig{"geometric_progression", kGpParams, 5};
constexpr const char* kAns643Params[] = {"material"};
const Signature kRemovalDiffusionSig{"removal_diffusion", std::span<const char* const>(kNoParams, 0), 0};
const Signature kAns643Sig{"ans643", kAns643Params, 1};
constexpr const char* kLayeredParams[] = {"materials"};
const Signature kLayeredSig{"layered", kLayeredParams, 0};

PyObject* model_none(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind_arguments(kNoneSig, args, nargs, kwnames, a)) return nullptr;
    return new_buildup_model(BuildupModel::none());
}

PyObject* model_linear(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    double v = 0;
    if (!bind_arguments(kLinearSig, args, nargs, kwnames, a) || !to_double(a[0], kLinearSig, "a", v)) return nullptr;
    return new_buildup_model(BuildupModel::linear(v));
}

PyObject* model_polynomial(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    Ref items;
    if (!bind_arguments(kPolynomialSig, args, nargs, kwnames, a) ||
        !to_sequence(a[0], kPolynomialSig, "coeffs", items)) {
        return nullptr;
    }
    std::vector<double> coeffs;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        double c = 0;
        if (!to_double(PyTuple_GET_ITEM(items.get(), i), kPolynomialSig, "coeffs", c)) return nullptr;
        coeffs.push_back(c);
    }
    return new_buildup_model(BuildupModel::polynomial(std::move(coeffs)));
}

PyObject* model_taylor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    double v[3];
    if (!bind_arguments(kTaylorSig, args, nargs, kwnames, a)) return nullptr;
    for (int i = 0; i < 3; ++i) {
        if (!to_double(a[i], kTaylorSig, kTaylorParams[i], v[i])) return nullptr;
    }
    return new_buildup_model(BuildupModel::taylor(v[0], v[1], v[2]));
}

PyObject* model_constant(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    double v = 0;
    if (!bind_arguments(kConstantSig, args, nargs, kwnames, a) || !to_double(a[0], kConstantSig, "value", v)) {
        return nullptr;
    }
    return new_buildup_model(BuildupModel::constant(v));
}

PyObject* model_geometric_progression(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[5];
    double v[5];
    if (!bind_arguments(kGpSig, args, nargs, kwnames, a)) return nullptr;
    for (int i = 0; i < 5; ++i) {
        if (!to_double(a[i], kGpSig, kGpParams[i], v[i])) return nullptr;
    }
    return new_buildup_model(BuildupModel::geometric_progression({v[0], v[1], v[2], v[3], v[4]}));
}

PyObject* model_ans643(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    std::string material;
    if (!bind_arguments(kAns643Sig, args, nargs, kwnames, a) || !to_string(a[0], kAns643Sig, "material", material)) {
        return nullptr;
    }
    Result<BuildupModel> model = ans643_model(material);
    if (!model) return raise_calc_error(model.error());
    return new_buildup_model(std::move(*model));
}

PyObject* model_layered(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind_arguments(kLayeredSig, args, nargs, kwnames, a)) return nullptr;
    std::vector<std::string> names;
    if (a[0] && a[0] != Py_None) {
        Ref items;
        if (!to_sequence(a[0], kLayeredSig, "materials", items)) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            std::string name;
            if (!to_string(PyTuple_GET_ITEM(items.get(), i), kLayeredSig, "materials", name)) return nullptr;
            names.push_back(std::move(name));
        }
    }
    Result<BuildupModel> model = layered_model(names);
    if (!model) return raise_calc_error(model.error());
    return new_buildup_model(std::move(*model));
}

PyObject* model_removal_diffusion(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind_arguments(kRemovalDiffusionSig, args, nargs, kwnames, a)) return nullptr;
    return new_buildup_model(BuildupModel::removal_diffusion());
}

PyObject* model_repr(PyObject* self) {
    const BuildupModel& m = buildup_model_of(self);
    switch (m.kind) {
        case BuildupModel::Kind::None:
            return repr_text("BuildupModel.none()");
        case BuildupModel::Kind::Linear:
            return repr_text("BuildupModel.linear(a=" + plain(m.a) + ")");
        case BuildupModel::Kind::Polynomial:
            return repr_text("BuildupModel.polynomial(coeffs=" + float_list(m.coeffs) + ")");
        case BuildupModel::Kind::Taylor:
            return repr_text("BuildupModel.taylor(a=" + plain(m.a) + ", alpha1=" + plain(m.alpha1) +
                             ", alpha2=" + plain(m.alpha2) + ")");
        case BuildupModel::Kind::Constant:
            return repr_text("BuildupModel.constant(value=" + plain(m.value) + ")");
        case BuildupModel::Kind::GeometricProgression:
            return repr_text("BuildupModel.geometric_progression(b=" + plain(m.gp.b) + ", c=" + plain(m.gp.c) +
                             ", a=" + plain(m.gp.a) + ", xk=" + plain(m.gp.xk) + ", d=" + plain(m.gp.d) + ")");
        case BuildupModel::Kind::Ans643:
            return repr_text("BuildupModel.ans643(material=" + quoted(m.material) + ")");
        case BuildupModel::Kind::Layered: {
            if (m.gp_materials.empty()) return repr_text("BuildupModel.layered()");
            std::string names;
            for (const uint32_t index : m.gp_materials) {
                names += (names.empty() ? "" : ", ") + quoted(gp_buildup_tables().at(index).name);
            }
            return repr_text("BuildupModel.layered(materials=[" + names + "])");
        }
        case BuildupModel::Kind::RemovalDiffusion:
            return repr_text("BuildupModel.removal_diffusion()");
    }
    return raise_internal("unknown build-up model kind");
}

PyMethodDef kModelMethods[] = {
    {"none", HALCYTE_FASTCALL(model_none), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("none()", "No build-up correction (B = 1).")},
    {"linear", HALCYTE_FASTCALL(model_linear), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("linear(a)", "Linear build-up: B = 1 + a * mu_t.")},
    {"polynomial", HALCYTE_FASTCALL(model_polynomial), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("polynomial(coeffs)", "Polynomial build-up: B = 1 + a1*(mu_t) + a2*(mu_t)^2 + ...")},
    {"taylor", HALCYTE_FASTCALL(model_taylor), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("taylor(a, alpha1, alpha2)",
                 "Taylor build-up: B = A*exp(-alpha1*mu_t) + (1-A)*exp(-alpha2*mu_t).")},
    {"constant", HALCYTE_FASTCALL(model_constant), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("constant(value)", "Constant build-up: B = value (fixed scalar, e.g. from MC-computed buildup).")},
    {"geometric_progression", HALCYTE_FASTCALL(model_geometric_progression),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("geometric_progression(b, c, a, xk, d)",
                 "Geometric-progression (G-P) build-up: B = 1 + (b-1)*(K^mu_t - 1)/(K - 1), or 1 + (b-1)*mu_t "
                 "where K = 1, with K = c*mu_t^a + d*(tanh(mu_t/xk - 2) - tanh(-2))/(1 - tanh(-2)).\n\n"
                 "One fixed set of coefficients, evaluated at the total optical thickness. Beyond 40 mfp K "
                 "keeps its 40-mfp value.")},
    {"ans643", HALCYTE_FASTCALL(model_ans643), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("ans643(material)",
                 "ANSI/ANS-6.4.3-1991 G-P exposure build-up of a built-in material, for photons.\n\n"
                 "Each photon line gets its own B at its energy and the shield's optical thickness, the five "
                 "G-P coefficients Akima-interpolated in ln E between the tabulated energies (15 keV to "
                 "15 MeV), stepping at the K edges of Mo, Sn, La, Gd, W, Pb and U. material is one of air, aluminum, argon, beryllium, boron, calcium, carbon, "
                 "concrete, copper, gadolinium, iron, lanthanum, lead, magnesium, molybdenum, nitrogen, "
                 "oxygen, phosphorus, potassium, silicon, sodium, sulfur, tin, tungsten, uranium, water. "
                 "Beyond 40 mfp K keeps its 40-mfp value.")},
    {"layered", HALCYTE_FASTCALL(model_layered), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("layered(materials=None)",
                 "Photon build-up of a layered shield: the ANS-6.4.3 G-P factors of each layer combined in "
                 "order from the source outward (Broder's sum, the inner layers' excess carried through each "
                 "further layer, and softened where that layer builds up less).\n\n"
                 "materials=None chooses each layer's G-P material from its composition: the one of the 26 "
                 "built-in materials closest in effective atomic number (Z_eff = (sum e_i Z_i^2.94)^(1/2.94), "
                 "e_i the electron shares). Otherwise a list names one built-in material per layer with "
                 "material, innermost first (voids take none; a shield with fewer such layers uses the "
                 "first names). One layer gives ans643 of its material. Photons only, 15 keV to 15 MeV.")},
    {"removal_diffusion", HALCYTE_FASTCALL(model_removal_diffusion), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("removal_diffusion()",
                 "Neutron build-up from a multigroup removal-diffusion solve of the shield itself.\n\n"
                 "The uncollided beam, attenuated by the removal cross-sections, feeds 17 diffusion groups "
                 "(20 MeV to thermal) that slow down group to group in the layered sphere; "
                 "B = (uncollided + collided) / uncollided at the outer surface, of the dose with a "
                 "geometry, else of the flux, for each source line (one adjoint solve serves every line). "
                 "Source energies 1e-05 to 2e+07 eV; neutrons only.")},
    {"__reduce__", HALCYTE_ENTRY(reduce_buildup_model), METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

// ---- CalcResult ----

constexpr const char* kScaleParams[] = {"strength"};
const Signature kCalcScaleSig{"scale", kScaleParams, 1};

PyObject* calc_scale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    double strength = 0;
    if (!bind_arguments(kCalcScaleSig, args, nargs, kwnames, a) ||
        !to_double(a[0], kCalcScaleSig, "strength", strength)) {
        return nullptr;
    }
    if (!(strength > 0)) return raise_calc_error(CalcError::invalid_source_strength(strength));
    return new_calc_result(scaled(unbox<CalcResult>(self), strength));
}

PyObject* calc_flux(PyObject* self, void*) { return new_float(unbox<CalcResult>(self).flux); }
PyObject* calc_dose(PyObject* self, void*) {
    const auto& dose = unbox<CalcResult>(self).dose;
    if (!dose) Py_RETURN_NONE;
    return new_float(*dose);
}
PyObject* calc_tau(PyObject* self, void*) {
    const CalcResult& r = unbox<CalcResult>(self);
    if (!r.single_ray) Py_RETURN_NONE;
    return new_float(r.optical_thickness);
}
PyObject* calc_transmission(PyObject* self, void*) {
    const CalcResult& r = unbox<CalcResult>(self);
    if (!r.single_ray) Py_RETURN_NONE;
    return new_float(r.transmission_fraction);
}
PyObject* calc_buildup(PyObject* self, void*) { return new_float(unbox<CalcResult>(self).buildup_factor); }
PyObject* calc_distance(PyObject* self, void*) { return new_float(unbox<CalcResult>(self).total_distance_cm); }
PyObject* calc_strength(PyObject* self, void*) { return new_float(unbox<CalcResult>(self).source_strength); }

PyObject* calc_repr(PyObject* self) {
    const CalcResult& r = unbox<CalcResult>(self);
    std::string text = "CalcResult(flux=" + scientific3(r.flux);
    if (r.dose) text += ", dose=" + scientific3(*r.dose);
    if (r.single_ray) text += ", transmission=" + scientific3(r.transmission_fraction);
    text += ", buildup_factor=" + scientific3(r.buildup_factor) + ", source_strength=" + scientific3(r.source_strength) +
            ")";
    return repr_text(text);
}

PyGetSetDef kCalcGetSet[] = {
    {"flux", HALCYTE_ENTRY(calc_flux), nullptr,
     "Flux at the outer surface (geometry \u00d7 transmission \u00d7 B).\n\n"
     "Per source particle when `source_strength == 1.0`; otherwise scaled by that strength.",
     nullptr},
    {"dose", HALCYTE_ENTRY(calc_dose), nullptr,
     "Dose at the outer surface (None if dose conversion was not applied).\n\n"
     "The unit follows the strength supplied to `scale`: particles/sec gives Sv/s, particles/hr gives "
     "Sv/hr, particles/shot gives Sv/shot.",
     nullptr},
    {"optical_thickness", HALCYTE_ENTRY(calc_tau), nullptr,
     "Total optical thickness (sum of \u03a3_r,i \u00d7 t_i).\n\n"
     "None for a sum over many rays (an extended source or several sources).", nullptr},
    {"transmission_fraction", HALCYTE_ENTRY(calc_transmission), nullptr,
     "Transmission fraction exp(-optical_thickness).\n\n"
     "None for a sum over many rays (an extended source or several sources).", nullptr},
    {"buildup_factor", HALCYTE_ENTRY(calc_buildup), nullptr, "Build-up factor applied.", nullptr},
    {"total_distance_cm", HALCYTE_ENTRY(calc_distance), nullptr,
     "Total distance from source to outer surface (cm).", nullptr},
    {"lines", HALCYTE_ENTRY(calc_lines), nullptr,
     "Each source line's share of the result: a list of dicts of energy_ev, intensity (its weight "
     "times source_strength: particles per second for a radionuclide source), optical_thickness, "
     "transmission_fraction, buildup_factor (its own), flux and dose (its share; they sum to the "
     "result's). One line for a one-energy result; None for the results of calculate_flux_at and "
     "calculate_dose_at. Pickles and copies keep them.",
     nullptr},
    {"source_strength", HALCYTE_ENTRY(calc_strength), nullptr,
     "Source strength baked into `flux` and `dose`.\n\n1.0 means per source particle (unscaled).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kCalcMethods[] = {
    {"scale", HALCYTE_FASTCALL(calc_scale), METH_FASTCALL | METH_KEYWORDS,
     HALCYTE_DOC("scale($self, strength)",
                 "Scale the per-source-particle flux and dose by an absolute source strength.\n\n"
                 "Returns a new CalcResult; the original is unchanged. The strength is set, not multiplied: "
                 "calling it again replaces the previous strength rather than compounding it. A spectrum's "
                 "weights are normalised to one source particle, so `strength` is the emission rate of all its "
                 "lines together (particles/s gives Sv/s).")},
    {"to_dict", HALCYTE_ENTRY(calc_to_dict), METH_NOARGS,
     HALCYTE_DOC("to_dict($self)",
                 "The lines as columns: a dict of lists (energy_ev, intensity, optical_thickness, "
                 "transmission_fraction, buildup_factor, flux, dose), one entry per line, as "
                 "pandas.DataFrame takes it. ValueError for a result without lines.")},
    {"__reduce__", HALCYTE_ENTRY(reduce_calc_result), METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

// ---- SecondaryGammaResult ----

const Signature kGammaScaleSig{"scale", kScaleParams, 1};

PyObject* gamma_scale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    double strength = 0;
    if (!bind_arguments(kGammaScaleSig, args, nargs, kwnames, a) ||
        !to_double(a[0], kGammaScaleSig, "strength", strength)) {
        return nullptr;
    }
    if (!(strength > 0)) return raise_calc_error(CalcError::invalid_source_strength(strength));
    SecondaryGammaResult r = unbox<SecondaryGammaResult>(self);
    const double factor = strength / r.source_strength;
    r.neutron_dose = factor * r.neutron_dose;
    r.secondary_photon_dose = factor * r.secondary_photon_dose;
    r.total_dose = factor * r.total_dose;
    r.source_strength = strength;
    return new_secondary_gamma_result(r);
}

PyObject* gamma_neutron(PyObject* self, void*) { return new_float(unbox<SecondaryGammaResult>(self).neutron_dose); }
PyObject* gamma_photon(PyObject* self, void*) {
    return new_float(unbox<SecondaryGammaResult>(self).secondary_photon_dose);
}
PyObject* gamma_total(PyObject* self, void*) { return new_float(unbox<SecondaryGammaResult>(self).total_dose); }
PyObject* gamma_distance(PyObject* self, void*) {
    return new_float(unbox<SecondaryGammaResult>(self).total_distance_cm);
}
PyObject* gamma_strength(PyObject* self, void*) { return new_float(unbox<SecondaryGammaResult>(self).source_strength); }

PyObject* gamma_repr(PyObject* self) {
    const SecondaryGammaResult& r = unbox<SecondaryGammaResult>(self);
    return repr_text("SecondaryGammaResult(neutron=" + scientific3(r.neutron_dose) + ", gamma=" +
                     scientific3(r.secondary_photon_dose) + ", total=" + scientific3(r.total_dose) +
                     ", source_strength=" + scientific3(r.source_strength) + ")");
}

PyGetSetDef kGammaGetSet[] = {
    {"neutron_dose", HALCYTE_ENTRY(gamma_neutron), nullptr,
     "Direct (uncollided) neutron dose at the detector.", nullptr},
    {"secondary_photon_dose", HALCYTE_ENTRY(gamma_photon), nullptr, "Secondary gamma dose at the detector.", nullptr},
    {"total_dose", HALCYTE_ENTRY(gamma_total), nullptr, "Total dose: neutron + secondary gamma.", nullptr},
    {"total_distance_cm", HALCYTE_ENTRY(gamma_distance), nullptr,
     "Total distance from source to detector (cm).", nullptr},
    {"source_strength", HALCYTE_ENTRY(gamma_strength), nullptr,
     "Source strength baked into the dose fields.\n\n1.0 means per source particle (unscaled).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kGammaMethods[] = {
    {"scale", HALCYTE_FASTCALL(gamma_scale), METH_FASTCALL | METH_KEYWORDS,
     HALCYTE_DOC("scale($self, strength)",
                 "Scale the per-source-particle doses by an absolute source strength.\n\n"
                 "Returns a new SecondaryGammaResult. The strength is set, not multiplied: calling it again "
                 "replaces the previous strength rather than compounding it. A spectrum's weights are normalised "
                 "to one source neutron, so `strength` is the emission rate of all its lines together.")},
    {"__reduce__", HALCYTE_ENTRY(reduce_secondary_gamma_result), METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kLayerMethods[] = {
    {"__reduce__", HALCYTE_ENTRY(reduce_layer), METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kSourceMethods[] = {
    {"watt", HALCYTE_FASTCALL(source_watt), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("watt(a, b)",
                 "A neutron source of the Watt fission spectrum exp(-E/a) sinh(sqrt(b E)), a in eV, b in 1/eV "
                 "(U-235 thermal fission: a=0.988e6, b=2.249e-6).\n\n"
                 "Integrated over bins of 1 % in lethargy from 1e3 to 2e7 eV, one line per bin at its "
                 "geometric centre with the bin's probability (about 1,000 lines).")},
    {"tabulated", HALCYTE_FASTCALL(source_tabulated), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("tabulated(edges, density, particle='neutron')",
                 "A source of a histogram spectrum: density[i] per eV (any scale) between edges[i] and "
                 "edges[i + 1] (eV, rising).\n\n"
                 "Each bin is cut into bins of at most 1 % in lethargy, one line at each one's geometric "
                 "centre with its probability.")},
    {"__reduce__", HALCYTE_ENTRY(reduce_source), METH_NOARGS, kReduceDoc},
    {"__setstate__", HALCYTE_ENTRY(source_setstate), METH_O,
     "Restore the emission rate of a pickled radionuclide source."},
    {"radionuclides", HALCYTE_FASTCALL(source_radionuclides), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     kSourceRadionuclidesDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Made only by the module, or rebuilt from a pickle (their tp_new takes nothing else).
constexpr unsigned kSealed = Py_TPFLAGS_DEFAULT;

}  // namespace

// ---- conversions ----

bool layers_from_python(PyObject* obj, const Signature& sig, const char* arg, std::vector<Layer>& out) {
    Ref items;
    if (!to_sequence(obj, sig, arg, items)) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    out.clear();
    out.reserve(static_cast<size_t>(n));
    const Interruption reading = signal_interruption();  // millions of layers take a while to copy
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (reading.poll()) return false;
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        if (!PyObject_TypeCheck(item, types().layer)) {
            set_argument_type_error(sig, arg, "a sequence of Layer", item);
            return false;
        }
        out.push_back(unbox<Layer>(item));
    }
    return true;
}

bool source_from_python(PyObject* obj, const Signature& sig, const char* arg, Source& out) {
    if (!require_type(obj, types().source, sig, arg)) return false;
    out = unbox<Source>(obj);
    return true;
}

bool buildup_model_from_python(PyObject* obj, const Signature& sig, const char* arg, BuildupModel& out) {
    if (!obj || obj == Py_None) {
        out = BuildupModel::none();
        return true;
    }
    if (!require_type(obj, types().buildup_model, sig, arg)) return false;
    out = buildup_model_of(obj);
    return true;
}

namespace {

// A buffer view released when it goes out of scope.
struct BufferView {
    Py_buffer view{};
    bool held = false;
    ~BufferView() {
        if (held) PyBuffer_Release(&view);
    }
};

template <class T>
double read_at(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return static_cast<double>(value);
}

// Lines read in place from a two-column buffer of doubles or floats (a NumPy (N, 2) array):
// 1 when read, 0 when `obj` is no such buffer (nothing set), -1 with an error set.
int lines_from_buffer(PyObject* obj, std::vector<SpectrumLine>& out) {
    if (!PyObject_CheckBuffer(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) return 0;
    BufferView buffer;
    if (PyObject_GetBuffer(obj, &buffer.view, PyBUF_RECORDS_RO) < 0) {
        if (!replaceable_error_pending()) return -1;
        PyErr_Clear();  // an exporter without a strided view is read as a sequence instead
        return 0;
    }
    buffer.held = true;
    const Py_buffer& v = buffer.view;
    const std::string_view format = v.format ? v.format : "B";
    const bool doubles = format == "d" && v.itemsize == sizeof(double);
    const bool floats = format == "f" && v.itemsize == sizeof(float);
    if (v.ndim != 2 || v.shape[1] != 2 || !(doubles || floats)) return 0;
    out.resize(static_cast<size_t>(v.shape[0]));
    const char* base = static_cast<const char*>(v.buf);
    for (Py_ssize_t i = 0; i < v.shape[0]; ++i) {
        const char* row = base + i * v.strides[0];
        out[static_cast<size_t>(i)] = doubles ? SpectrumLine{read_at<double>(row), read_at<double>(row + v.strides[1])}
                                              : SpectrumLine{read_at<float>(row), read_at<float>(row + v.strides[1])};
    }
    return 1;
}

// One (energy, weight) pair: a tuple, a list or another sequence of two numbers (a NumPy row).
// False when `item` is no such pair, with a conversion's error set if one failed.
bool line_from_pair(PyObject* item, SpectrumLine& line) {
    if (PyTuple_Check(item)) {
        return PyTuple_GET_SIZE(item) == 2 && as_double(PyTuple_GET_ITEM(item, 0), line.energy_ev) &&
               as_double(PyTuple_GET_ITEM(item, 1), line.weight);
    }
    if (PyList_Check(item)) {
        if (PyList_GET_SIZE(item) != 2) return false;
        // Items held for the conversions, which may run Python code that changes the list.
        Ref energy = Ref::borrow(PyList_GET_ITEM(item, 0)), weight = Ref::borrow(PyList_GET_ITEM(item, 1));
        return as_double(energy.get(), line.energy_ev) && as_double(weight.get(), line.weight);
    }
    if (PyUnicode_Check(item) || PyBytes_Check(item) || PyByteArray_Check(item) || !PySequence_Check(item)) {
        return false;
    }
    const Py_ssize_t size = PySequence_Size(item);
    if (size != 2) return false;  // a failing length leaves its error set
    Ref energy(PySequence_GetItem(item, 0));
    Ref weight(energy ? PySequence_GetItem(item, 1) : nullptr);
    return weight && as_double(energy.get(), line.energy_ev) && as_double(weight.get(), line.weight);
}

}  // namespace

bool energy_spec_from_python(PyObject* obj, const char* message, EnergySpec& out) {
    Ref cause;  // the first conversion failure, chained to the TypeError
    auto keep_failure = [&cause] {
        if (!replaceable_error_pending()) return false;
        Ref failure(take_exception());
        if (!cause) cause = std::move(failure);
        return true;
    };
    if (!PyUnicode_Check(obj)) {
        double energy = 0;
        if (as_double(obj, energy)) {
            out = EnergySpec::mono(energy);
            return true;
        }
        if (!keep_failure()) return false;
        std::vector<SpectrumLine> lines;
        const int from_buffer = lines_from_buffer(obj, lines);
        if (from_buffer < 0) return false;
        if (from_buffer > 0) {
            out = EnergySpec::spectrum(std::move(lines));
            return true;
        }
        if (PySequence_Check(obj) && !PyBytes_Check(obj) && !PyByteArray_Check(obj)) {
            // A number's own TypeError says nothing about a sequence: the sequence's failure is the cause.
            cause = Ref();
            Ref items(PySequence_Tuple(obj));
            if (!items) {
                if (!keep_failure()) return false;
            } else {
                lines.reserve(static_cast<size_t>(PyTuple_GET_SIZE(items.get())));
                bool all_pairs = true;
                for (Py_ssize_t i = 0; all_pairs && i < PyTuple_GET_SIZE(items.get()); ++i) {
                    SpectrumLine line{};
                    all_pairs = line_from_pair(PyTuple_GET_ITEM(items.get(), i), line);
                    if (!all_pairs && PyErr_Occurred() && !keep_failure()) return false;
                    // Reading ten million lines takes seconds: Ctrl-C is honoured meanwhile.
                    if ((i & 0xFFFF) == 0xFFFF && PyErr_CheckSignals() < 0) return false;
                    lines.push_back(line);
                }
                if (all_pairs) {
                    out = EnergySpec::spectrum(std::move(lines));
                    return true;
                }
            }
        }
    }
    PyErr_SetString(PyExc_TypeError, message);
    chain_cause(cause.release());
    return false;
}

const BuildupModel& buildup_model_of(PyObject* obj) { return unbox<BuildupModel>(obj); }

PyObject* new_buildup_model(BuildupModel model) { return new_box(types().buildup_model, std::move(model)); }

PyObject* new_calc_result(const CalcResult& result) { return new_box(types().calc_result, result); }

PyObject* new_secondary_gamma_result(const SecondaryGammaResult& result) {
    return new_box(types().secondary_gamma_result, result);
}

// ---- types ----

PyTypeObject* create_layer_type(PyObject* module) {
    return make_type(module, "Layer", sizeof(Box<Layer>), Py_TPFLAGS_DEFAULT,
                     {{Py_tp_new, HALCYTE_SLOT(layer_new)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Layer>)},
                      {Py_tp_repr, HALCYTE_SLOT(layer_repr)},
                      {Py_tp_getset, kLayerGetSet},
                      {Py_tp_methods, kLayerMethods},
                      {Py_tp_doc, const_cast<char*>(HALCYTE_DOC(
                                      "Layer(thickness, material=None)",
                                      "A spherical shell layer with thickness (cm) and optional material.\n\n"
                                      "Layers stack outward from the source. A layer with no material is void."))}});
}

PyTypeObject* create_source_type(PyObject* module) {
    return make_type(module, "Source", sizeof(Box<Source>), Py_TPFLAGS_DEFAULT,
                     {{Py_tp_new, HALCYTE_SLOT(source_new)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Source>)},
                      {Py_tp_repr, HALCYTE_SLOT(source_repr)},
                      {Py_tp_getset, kSourceGetSet},
                      {Py_tp_methods, kSourceMethods},
                      {Py_tp_doc, const_cast<char*>(HALCYTE_DOC(
                                      "Source(particle, energy)",
                                      "A radiation source with particle type and energy (eV).\n\n"
                                      "particle is \"neutron\" or \"photon\"; energy is a float (eV) or (energy_eV, "
                                      "weight) pairs: tuples, lists or a NumPy (N, 2) array. The weights are "
                                      "normalised to sum to 1, so every result is per source particle whatever their "
                                      "total; set the emission rate with the result's scale(strength)."))}});
}

PyTypeObject* create_buildup_model_type(PyObject* module) {
    return make_type(module, "BuildupModel", sizeof(Box<BuildupModel>), kSealed,
                     {{Py_tp_new, HALCYTE_SLOT(buildup_model_from_pickle)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<BuildupModel>)},
                      {Py_tp_repr, HALCYTE_SLOT(model_repr)},
                      {Py_tp_methods, kModelMethods},
                      {Py_tp_doc, const_cast<char*>("Build-up factor model.")}});
}

PyTypeObject* create_calc_result_type(PyObject* module) {
    return make_type(module, "CalcResult", sizeof(Box<CalcResult>), kSealed,
                     {{Py_tp_new, HALCYTE_SLOT(calc_result_from_pickle)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CalcResult>)},
                      {Py_tp_repr, HALCYTE_SLOT(calc_repr)},
                      {Py_tp_getset, kCalcGetSet},
                      {Py_tp_methods, kCalcMethods},
                      {Py_tp_doc, const_cast<char*>("Result of a flux or dose calculation.")}});
}

PyTypeObject* create_secondary_gamma_result_type(PyObject* module) {
    return make_type(module, "SecondaryGammaResult", sizeof(Box<SecondaryGammaResult>), kSealed,
                     {{Py_tp_new, HALCYTE_SLOT(secondary_gamma_result_from_pickle)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<SecondaryGammaResult>)},
                      {Py_tp_repr, HALCYTE_SLOT(gamma_repr)},
                      {Py_tp_getset, kGammaGetSet},
                      {Py_tp_methods, kGammaMethods},
                      {Py_tp_doc, const_cast<char*>("Result of a coupled neutron \u2192 gamma dose calculation.")}});
}

}  // namespace halcyte::py
