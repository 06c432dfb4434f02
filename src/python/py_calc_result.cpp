// The CalcResult class: the flux, dose, transmission and build-up of a calculation.
#include "kernel/physics.hpp"

#include "base/text.hpp"
#include "py_pickling.hpp"
#include "py_types.hpp"
#include "registry.hpp"

namespace halcyte::py {
namespace {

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
    return new_str(text);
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

}  // namespace

PyObject* new_calc_result(const CalcResult& result) { return new_box(types().calc_result, result); }

PyTypeObject* create_calc_result_type(PyObject* module) {
    return make_type(module, "CalcResult", sizeof(Box<CalcResult>), kSealed,
                     {{Py_tp_new, HALCYTE_SLOT(calc_result_from_pickle)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CalcResult>)},
                      {Py_tp_repr, HALCYTE_SLOT(calc_repr)},
                      {Py_tp_getset, kCalcGetSet},
                      {Py_tp_methods, kCalcMethods},
                      {Py_tp_doc, const_cast<char*>("Result of a flux or dose calculation.")}});
}

}  // namespace halcyte::py
