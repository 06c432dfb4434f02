// The SecondaryGammaResult class: the neutron and secondary-photon doses of a coupled calculation.
#include "coupled/secondary_gamma.hpp"

#include "base/text.hpp"
#include "py_pickling.hpp"
#include "py_types.hpp"
#include "registry.hpp"

namespace halcyte::py {
namespace {

constexpr const char* kScaleParams[] = {"strength"};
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
    return new_str("SecondaryGammaResult(neutron=" + scientific3(r.neutron_dose) + ", gamma=" +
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

}  // namespace

PyObject* new_secondary_gamma_result(const SecondaryGammaResult& result) {
    return new_box(types().secondary_gamma_result, result);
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
