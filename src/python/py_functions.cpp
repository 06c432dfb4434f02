// The ten calculate_ functions.
#include <string>
#include <vector>

#include "py_buildup.hpp"
#include "py_types.hpp"
#include "registry.hpp"
#include "coupled/secondary_gamma.hpp"
#include "neutron/shield_response.hpp"
#include "base/text.hpp"

namespace halcyte::py {

bool check_geometry(const std::string& geometry) {
    if (is_dose_geometry(geometry)) return true;
    const std::vector<std::string> names(kDoseGeometries.begin(), kDoseGeometries.end());
    raise_with(PyExc_ValueError, "invalid geometry " + quoted(geometry) + ": must be one of " + quoted_list(names));
    return false;
}

namespace {

constexpr const char* kEnergyMessage = "energy_ev must be a float or list of (energy_eV, weight) tuples";

#define HALCYTE_FN_ARGS PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames

PyObject* result_or_error(const Result<CalcResult>& r) {
    if (!r) return raise_calc_error(r.error());
    return new_calc_result(*r);
}

// A source made from activities gives its results per second.
PyObject* source_result_or_error(const Result<CalcResult>& r, const Source& source) {
    if (!r || !(source.emission_rate_per_s > 0)) return result_or_error(r);
    return new_calc_result(scaled(*r, source.emission_rate_per_s));
}

PyObject* fraction_or_error(const Result<double>& r) {
    if (!r) return raise_calc_error(r.error());
    return PyFloat_FromDouble(*r);
}

// ---- energy-based functions ----

constexpr const char* kDoseRateParams[] = {"layers", "energy_ev", "geometry", "buildup"};
const Signature kNeutronDoseRateSig{"calculate_neutron_dose_rate", kDoseRateParams, 3};
const Signature kPhotonDoseRateSig{"calculate_photon_dose_rate", kDoseRateParams, 3};

PyObject* dose_rate(const Signature& sig, Particle particle, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    PyObject* a[4];
    std::vector<Layer> layers;
    std::string geometry;
    BuildupModel buildup;
    EnergySpec energy;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !layers_from_python(a[0], sig, "layers", layers) ||
        !to_string(a[2], sig, "geometry", geometry) || !buildup_model_from_python(a[3], sig, "buildup", buildup) ||
        !check_geometry(geometry) || !energy_spec_from_python(a[1], kEnergyMessage, energy)) {
        return nullptr;
    }
    if (buildup.kind == BuildupModel::Kind::RemovalDiffusion) {
        const Source source{energy, particle, 0.0, {}};
        return result_or_error(without_gil(
            [&](const Interruption& stop) { return shield_dose(layers, source, geometry, buildup, stop); }));
    }
    return result_or_error(without_gil([&](const Interruption& stop) {
        return energy.is_mono ? calculate_dose_rate(layers, particle, buildup, geometry, energy.energy_ev, stop)
                              : calculate_dose_rate_spectrum(layers, energy.lines, particle, buildup, geometry, stop);
    }));
}

PyObject* neutron_dose_rate(HALCYTE_FN_ARGS) { return dose_rate(kNeutronDoseRateSig, Particle::Neutron, args, nargs, kwnames); }
PyObject* photon_dose_rate(HALCYTE_FN_ARGS) { return dose_rate(kPhotonDoseRateSig, Particle::Photon, args, nargs, kwnames); }

constexpr const char* kFluxParams[] = {"layers", "energy_ev", "buildup"};
const Signature kNeutronFluxSig{"calculate_neutron_uncollided_flux", kFluxParams, 2};
const Signature kPhotonFluxSig{"calculate_photon_uncollided_flux", kFluxParams, 2};

PyObject* uncollided_flux(const Signature& sig, Particle particle, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    PyObject* a[3];
    std::vector<Layer> layers;
    BuildupModel buildup;
    EnergySpec energy;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !layers_from_python(a[0], sig, "layers", layers) ||
        !buildup_model_from_python(a[2], sig, "buildup", buildup) ||
        !energy_spec_from_python(a[1], kEnergyMessage, energy)) {
        return nullptr;
    }
    if (buildup.kind == BuildupModel::Kind::RemovalDiffusion) {
        const Source source{energy, particle, 0.0, {}};
        return result_or_error(
            without_gil([&](const Interruption& stop) { return shield_flux(layers, source, buildup, stop); }));
    }
    return result_or_error(without_gil([&](const Interruption& stop) {
        return energy.is_mono ? calculate_uncollided_flux(layers, particle, buildup, energy.energy_ev, stop)
                              : calculate_uncollided_flux_spectrum(layers, energy.lines, particle, buildup, stop);
    }));
}

PyObject* neutron_flux(HALCYTE_FN_ARGS) { return uncollided_flux(kNeutronFluxSig, Particle::Neutron, args, nargs, kwnames); }
PyObject* photon_flux(HALCYTE_FN_ARGS) { return uncollided_flux(kPhotonFluxSig, Particle::Photon, args, nargs, kwnames); }

constexpr const char* kTransmissionParams[] = {"layers", "energy_ev"};
const Signature kNeutronTransmissionSig{"calculate_neutron_transmission_fraction", kTransmissionParams, 2};
const Signature kPhotonTransmissionSig{"calculate_photon_transmission_fraction", kTransmissionParams, 2};

PyObject* transmission(const Signature& sig, Particle particle, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    PyObject* a[2];
    std::vector<Layer> layers;
    EnergySpec energy;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !layers_from_python(a[0], sig, "layers", layers) ||
        !energy_spec_from_python(a[1], kEnergyMessage, energy)) {
        return nullptr;
    }
    return fraction_or_error(without_gil([&](const Interruption& stop) {
        return energy.is_mono ? calculate_transmission_fraction(layers, particle, energy.energy_ev, stop)
                              : calculate_transmission_fraction_spectrum(layers, energy.lines, particle, stop);
    }));
}

PyObject* neutron_transmission(HALCYTE_FN_ARGS) {
    return transmission(kNeutronTransmissionSig, Particle::Neutron, args, nargs, kwnames);
}
PyObject* photon_transmission(HALCYTE_FN_ARGS) {
    return transmission(kPhotonTransmissionSig, Particle::Photon, args, nargs, kwnames);
}

// ---- Source-based functions ----

constexpr const char* kDoseParams[] = {"layers", "source", "geometry", "buildup"};
const Signature kDoseSig{"calculate_dose", kDoseParams, 3};

PyObject* calculate_dose_py(HALCYTE_FN_ARGS) {
    PyObject* a[4];
    std::vector<Layer> layers;
    Source source;
    std::string geometry;
    BuildupModel buildup;
    if (!bind_arguments(kDoseSig, args, nargs, kwnames, a) || !layers_from_python(a[0], kDoseSig, "layers", layers) ||
        !source_from_python(a[1], kDoseSig, "source", source) || !to_string(a[2], kDoseSig, "geometry", geometry) ||
        !check_geometry(geometry)) {
        return nullptr;
    }
    const std::string key = "dose-" + geometry + "-" + std::string(particle_name(source.particle));
    if (!resolve_buildup_py(a[3], key, buildup)) return nullptr;
    return source_result_or_error(without_gil([&](const Interruption& stop) {
        return shield_dose(layers, source, geometry, buildup, stop);
    }), source);
}

constexpr const char* kSourceFluxParams[] = {"layers", "source", "buildup"};
const Signature kSourceFluxSig{"calculate_flux", kSourceFluxParams, 2};

PyObject* calculate_flux_py(HALCYTE_FN_ARGS) {
    PyObject* a[3];
    std::vector<Layer> layers;
    Source source;
    BuildupModel buildup;
    if (!bind_arguments(kSourceFluxSig, args, nargs, kwnames, a) ||
        !layers_from_python(a[0], kSourceFluxSig, "layers", layers) ||
        !source_from_python(a[1], kSourceFluxSig, "source", source)) {
        return nullptr;
    }
    if (!resolve_buildup_py(a[2], "flux-" + std::string(particle_name(source.particle)), buildup)) return nullptr;
    return source_result_or_error(
        without_gil([&](const Interruption& stop) { return shield_flux(layers, source, buildup, stop); }), source);
}

constexpr const char* kSourceTransmissionParams[] = {"layers", "source"};
const Signature kSourceTransmissionSig{"calculate_transmission", kSourceTransmissionParams, 2};

PyObject* calculate_transmission_py(HALCYTE_FN_ARGS) {
    PyObject* a[2];
    std::vector<Layer> layers;
    Source source;
    if (!bind_arguments(kSourceTransmissionSig, args, nargs, kwnames, a) ||
        !layers_from_python(a[0], kSourceTransmissionSig, "layers", layers) ||
        !source_from_python(a[1], kSourceTransmissionSig, "source", source)) {
        return nullptr;
    }
    return fraction_or_error(
        without_gil([&](const Interruption& stop) { return calculate_transmission(layers, source, stop); }));
}

constexpr const char* kSecondaryParams[] = {"layers", "source",    "geometry",
                                            "neutron_buildup", "moderated", "photon_buildup"};
const Signature kSecondarySig{"calculate_secondary_photon_dose", kSecondaryParams, 3};

PyObject* calculate_secondary_photon_dose_py(HALCYTE_FN_ARGS) {
    PyObject* a[6];
    std::vector<Layer> layers;
    Source source;
    std::string geometry;
    BuildupModel buildup;
    if (!bind_arguments(kSecondarySig, args, nargs, kwnames, a) ||
        !layers_from_python(a[0], kSecondarySig, "layers", layers) ||
        !source_from_python(a[1], kSecondarySig, "source", source) ||
        !to_string(a[2], kSecondarySig, "geometry", geometry) || !check_geometry(geometry)) {
        return nullptr;
    }
    if (source.particle != Particle::Neutron) {
        PyErr_SetString(PyExc_ValueError, "calculate_secondary_photon_dose requires a neutron source");
        return nullptr;
    }
    if (!resolve_buildup_py(a[3], "dose-" + geometry + "-neutron", buildup)) return nullptr;
    SecondaryPhotonOptions options;
    if (a[4] != nullptr && !to_strict_bool(a[4], kSecondarySig, "moderated", options.moderated)) return nullptr;
    if (a[5] != nullptr && a[5] != Py_None) {
        if (!PyObject_TypeCheck(a[5], types().buildup_model)) {
            set_argument_type_error(kSecondarySig, "photon_buildup", "BuildupModel or None", a[5]);
            return nullptr;
        }
        options.photon_buildup = buildup_model_of(a[5]);
    }
    const auto r = without_gil([&](const Interruption& stop) {
        return source.energy.is_mono
                   ? calculate_secondary_photon_dose_rate(layers, geometry, buildup, source.energy.energy_ev, stop,
                                                          options)
                   : calculate_secondary_photon_dose_spectrum(layers, geometry, buildup, source.energy.lines, stop,
                                                              options);
    });
    if (!r) return raise_calc_error(r.error());
    return new_secondary_gamma_result(*r);
}

}  // namespace

#define HALCYTE_ARGS_DOC "\n\nArgs:\n"

PyMethodDef kCalculateNeutronTransmissionFractionDef = {
    "calculate_neutron_transmission_fraction", HALCYTE_FASTCALL(neutron_transmission), METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("calculate_neutron_transmission_fraction(layers, energy_ev)",
                "Calculate neutron transmission fraction through layers.\n\n"
                "Args:\n    layers: list of Layer, innermost first.\n"
                "    energy_ev: energy in eV, or (energy_eV, weight) pairs: tuples, lists or a NumPy (N, 2) array.\n\n"
                "Returns:\n    exp(-optical thickness), a float in [0, 1] (weighted mean for a spectrum).")};

PyMethodDef kCalculatePhotonTransmissionFractionDef = {
    "calculate_photon_transmission_fraction", HALCYTE_FASTCALL(photon_transmission), METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("calculate_photon_transmission_fraction(layers, energy_ev)",
                "Calculate photon transmission fraction through layers.\n\n"
                "Args:\n    layers: list of Layer, innermost first.\n"
                "    energy_ev: energy in eV, or (energy_eV, weight) pairs: tuples, lists or a NumPy (N, 2) array.\n\n"
                "Returns:\n    exp(-optical thickness), a float in [0, 1] (weighted mean for a spectrum).")};

PyMethodDef kCalculateNeutronUncollidedFluxDef = {
    "calculate_neutron_uncollided_flux", HALCYTE_FASTCALL(neutron_flux), METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("calculate_neutron_uncollided_flux(layers, energy_ev, buildup=None)",
                "Calculate neutron uncollided flux per source particle at the outer surface.\n\n"
                "Args:\n    layers: list of Layer, innermost first.\n"
                "    energy_ev: energy in eV, or (energy_eV, weight) pairs: tuples, lists or a NumPy (N, 2) array.\n"
                "    buildup: a BuildupModel, or None for no build-up.\n\n"
                "Returns:\n    CalcResult without dose; apply a source strength with CalcResult.scale.")};

PyMethodDef kCalculatePhotonUncollidedFluxDef = {
    "calculate_photon_uncollided_flux", HALCYTE_FASTCALL(photon_flux), METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("calculate_photon_uncollided_flux(layers, energy_ev, buildup=None)",
                "Calculate photon uncollided flux per source particle at the outer surface.\n\n"
                "Args:\n    layers: list of Layer, innermost first.\n"
                "    energy_ev: energy in eV, or (energy_eV, weight) pairs: tuples, lists or a NumPy (N, 2) array.\n"
                "    buildup: a BuildupModel, or None for no build-up.\n\n"
                "Returns:\n    CalcResult without dose; apply a source strength with CalcResult.scale.")};

PyMethodDef kCalculateNeutronDoseRateDef = {
    "calculate_neutron_dose_rate", HALCYTE_FASTCALL(neutron_dose_rate), METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("calculate_neutron_dose_rate(layers, energy_ev, geometry, buildup=None)",
                "Calculate neutron dose per source particle at the outer surface.\n\n"
                "Args:\n    layers: list of Layer, innermost first.\n"
                "    energy_ev: energy in eV, or (energy_eV, weight) pairs: tuples, lists or a NumPy (N, 2) array.\n"
                "    geometry: \"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\" or \"ISO\" (ICRP 116).\n"
                "    buildup: a BuildupModel, or None for no build-up.\n\n"
                "Returns:\n    CalcResult with dose in Sv per source particle; apply a source strength with "
                "CalcResult.scale.")};

PyMethodDef kCalculatePhotonDoseRateDef = {
    "calculate_photon_dose_rate", HALCYTE_FASTCALL(photon_dose_rate), METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("calculate_photon_dose_rate(layers, energy_ev, geometry, buildup=None)",
                "Calculate photon dose per source particle at the outer surface.\n\n"
                "Args:\n    layers: list of Layer, innermost first.\n"
                "    energy_ev: energy in eV, or (energy_eV, weight) pairs: tuples, lists or a NumPy (N, 2) array.\n"
                "    geometry: \"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\" or \"ISO\" (ICRP 116).\n"
                "    buildup: a BuildupModel, or None for no build-up.\n\n"
                "Returns:\n    CalcResult with dose in Sv per source particle; apply a source strength with "
                "CalcResult.scale.")};

PyMethodDef kCalculateSecondaryPhotonDoseDef = {
    "calculate_secondary_photon_dose", HALCYTE_FASTCALL(calculate_secondary_photon_dose_py),
    METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("calculate_secondary_photon_dose(layers, source, geometry, neutron_buildup=None, moderated=False, "
                "photon_buildup=None)",
                "Calculate coupled neutron \u2192 secondary photon dose per source particle.\n\n"
                "Args:\n    layers: list of Layer, innermost first.\n"
                "    source: a neutron Source, one energy or weighted lines (the doses are the lines' weighted "
                "mean: per source neutron).\n"
                "    geometry: \"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\" or \"ISO\" (ICRP 116).\n"
                "    neutron_buildup: None, a BuildupModel, a BuildupResult (key dose-<geometry>-neutron) or "
                "an InterpolationResult, applied to the neutron flux.\n"
                "    moderated: True adds the photons of collided neutrons (inelastic scattering and capture in "
                "every group of the removal-diffusion field, fast to thermal); False (the default) counts only the "
                "photons of uncollided neutrons at the source energy. Turn it on for hydrogenous shields (water, "
                "concrete, polyethylene) thicker than a few cm and wherever iron or lead is thick.\n"
                "    photon_buildup: None (the photons reach the detector uncollided) or a BuildupModel of the "
                "photons, such as BuildupModel.ans643(\"concrete\"): each birth point's photons are weighted by "
                "B(E, radial optical depth to the outer surface), counting the photons scattered on their way.\n\n"
                "Returns:\n    SecondaryGammaResult; apply a source strength with SecondaryGammaResult.scale.")};

PyMethodDef kCalculateTransmissionDef = {
    "calculate_transmission", HALCYTE_FASTCALL(calculate_transmission_py), METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("calculate_transmission(layers, source)",
                "Calculate transmission fraction for a Source.\n\n"
                "Args:\n    layers: list of Layer, innermost first.\n    source: a Source.\n\n"
                "Returns:\n    exp(-optical thickness), a float in [0, 1] (weighted mean for a spectrum).")};

PyMethodDef kCalculateFluxDef = {
    "calculate_flux", HALCYTE_FASTCALL(calculate_flux_py), METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("calculate_flux(layers, source, buildup=None)",
                "Calculate uncollided flux per source particle for a Source.\n\n"
                "Apply an absolute source strength afterwards with CalcResult.scale(strength).\n\n"
                "Args:\n    layers: list of Layer, innermost first.\n    source: a Source.\n"
                "    buildup: None, a BuildupModel, a BuildupResult (key flux-<particle>) or an "
                "InterpolationResult.\n\n"
                "Returns:\n    CalcResult without dose.")};

PyMethodDef kCalculateDoseDef = {
    "calculate_dose", HALCYTE_FASTCALL(calculate_dose_py), METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("calculate_dose(layers, source, geometry, buildup=None)",
                "Calculate dose per source particle for a Source.\n\n"
                "Apply an absolute source strength afterwards with CalcResult.scale(strength): particles/s "
                "gives Sv/s.\n\n"
                "Args:\n    layers: list of Layer, innermost first.\n    source: a Source.\n"
                "    geometry: \"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\" or \"ISO\" (ICRP 116).\n"
                "    buildup: None, a BuildupModel, a BuildupResult (key dose-<geometry>-<particle>) or an "
                "InterpolationResult.\n\n"
                "Returns:\n    CalcResult with dose in Sv per source particle.")};

}  // namespace halcyte::py
