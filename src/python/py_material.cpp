// The Material class.
#include "model/material.hpp"

#include "py_pickling.hpp"
#include "py_types.hpp"
#include "registry.hpp"
#include "base/text.hpp"

namespace halcyte::py {
namespace {

constexpr const char* kMaterialParams[] = {"composition", "density", "fraction"};
const Signature kMaterialSig{"Material", kMaterialParams, 2};

bool composition_from_dict(PyObject* dict, std::vector<CompositionEntry>& out) {
    // Items are read from a snapshot: conversions may run Python code that changes the dict.
    Ref items(PyDict_Items(dict));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        CompositionEntry entry;
        if (!to_string(PyTuple_GET_ITEM(pair, 0), kMaterialSig, "composition", entry.key) ||
            !to_double(PyTuple_GET_ITEM(pair, 1), kMaterialSig, "composition", entry.fraction)) {
            return false;
        }
        out.push_back(std::move(entry));
    }
    return true;
}

std::string note_text(const MaterialNote& note) {
    const std::string key = "composition key '" + note.key + "'";
    switch (note.kind) {
        case MaterialNote::Kind::OtherCase:
            return key + " is read as a chemical formula, not as the " +
                   (is_nuclide_name(note.reading) ? "nuclide" : "element") + " '" + note.reading +
                   "'; did you mean '" + note.reading + "'?";
        case MaterialNote::Kind::NuclideOrMolecule:
            return key + " is read as the nuclide " + note.key + " (a nuclide name is read before a formula), not as " +
                   "a molecule of natural " + note.reading + "; for natural " + note.reading + " write '" +
                   note.reading + "'";
        case MaterialNote::Kind::MassFractionSum:
            return "mass fractions sum to " + plain(note.sum) + ", not 1; each is divided by the sum";
    }
    return {};
}

// Each note becomes a UserWarning; false when a warning filter turned one into an error.
bool warn_notes(const std::vector<MaterialNote>& notes) {
    for (const MaterialNote& note : notes) {
        if (PyErr_WarnEx(PyExc_UserWarning, note_text(note).c_str(), 1) < 0) return false;
    }
    return true;
}

PyObject* material_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    if (!bind_arguments(kMaterialSig, args, kwargs, a)) return nullptr;
    std::vector<CompositionEntry> composition;
    double density = 0;
    std::string fraction = "mass";
    if (!require_dict(a[0], kMaterialSig, "composition") || !composition_from_dict(a[0], composition) ||
        !to_double(a[1], kMaterialSig, "density", density) ||
        (a[2] && !to_string(a[2], kMaterialSig, "fraction", fraction))) {
        return nullptr;
    }
    auto material = make_material(std::move(composition), std::move(fraction), density);
    if (!material) return raise_calc_error(material.error());
    const auto notes = review_material(*material);
    if (!notes) return raise_calc_error(notes.error());
    if (!warn_notes(*notes)) return nullptr;
    return new_box(type, std::move(material).value());
}

PyObject* material_density(PyObject* self, void*) { return PyFloat_FromDouble(material_of(self).density_g_cm3); }

PyObject* material_fraction(PyObject* self, void*) { return new_str(material_of(self).fraction); }

PyObject* fractions_dict(const std::vector<NuclideFraction>& fractions) {
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [nuclide, fraction] : fractions) {
        Ref key(new_str(nuclide));
        Ref value(PyFloat_FromDouble(fraction));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* material_composition(PyObject* self, void*) {
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& entry : material_of(self).composition) {
        Ref key(new_str(entry.key));
        Ref value(PyFloat_FromDouble(entry.fraction));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

constexpr const char* kNoParams[] = {""};
const Signature kFractionsSig{"nuclide_mass_fractions", std::span<const char* const>(kNoParams, 0), 0};

PyObject* material_nuclide_mass_fractions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    PyObject* a[1];
    if (!bind_arguments(kFractionsSig, args, nargs, kwnames, a)) return nullptr;
    const auto fractions = mass_fractions(material_of(self));
    if (!fractions) return raise_calc_error(fractions.error());
    return fractions_dict(*fractions);
}

constexpr const char* kMixParams[] = {"mat_a", "frac_a", "mat_b", "frac_b"};
const Signature kVolumeMixSig{"volume_mix", kMixParams, 4};
const Signature kMassMixSig{"mass_mix", kMixParams, 4};

using MixFn = Result<Material> (*)(const Material&, const Material&, double, double);

PyObject* mix(const Signature& sig, MixFn fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[4];
    double wa = 0, wb = 0;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !require_type(a[0], types().material, sig, "mat_a") ||
        !to_double(a[1], sig, "frac_a", wa) || !require_type(a[2], types().material, sig, "mat_b") ||
        !to_double(a[3], sig, "frac_b", wb)) {
        return nullptr;
    }
    auto mixed = fn(material_of(a[0]), material_of(a[2]), wa, wb);
    if (!mixed) return raise_calc_error(mixed.error());
    return new_material(std::move(mixed).value());
}

PyObject* material_volume_mix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return mix(kVolumeMixSig, volume_mix, args, nargs, kwnames);
}

PyObject* material_mass_mix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return mix(kMassMixSig, mass_mix, args, nargs, kwnames);
}

PyObject* material_repr(PyObject* self) {
    const Material& m = material_of(self);
    std::string text = "Material(composition=[";
    for (size_t i = 0; i < m.composition.size(); ++i) {
        if (i) text += ", ";
        text += "(" + quoted(m.composition[i].key) + ", " + list_element(m.composition[i].fraction) + ")";
    }
    text += "], density=" + plain(m.density_g_cm3) + ", fraction='" + m.fraction + "')";
    return new_str(text);
}

PyGetSetDef kMaterialGetSet[] = {
    {"density", HALCYTE_ENTRY(material_density), nullptr, "Get the density in g/cm\u00b3.", nullptr},
    {"composition", HALCYTE_ENTRY(material_composition), nullptr, "Get the composition as a dict.", nullptr},
    {"fraction", HALCYTE_ENTRY(material_fraction), nullptr, "Get the fraction type (\"mass\" or \"atom\").", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMaterialMethods[] = {
    {"nuclide_mass_fractions", HALCYTE_FASTCALL(material_nuclide_mass_fractions), METH_FASTCALL | METH_KEYWORDS,
     HALCYTE_DOC("nuclide_mass_fractions($self)",
                 "Get the resolved nuclide-level mass fractions as a dict.\n\n"
                 "Element symbols expand through natural isotopic abundances and formulas through their "
                 "formula units; the fractions sum to 1.")},
    {"volume_mix", HALCYTE_FASTCALL(material_volume_mix), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("volume_mix(mat_a, frac_a, mat_b, frac_b)",
                 "Mix two materials by volume fraction.\n\n"
                 "Fractions are normalised if they don't sum to 1. The density is the volume-weighted mean.")},
    {"mass_mix", HALCYTE_FASTCALL(material_mass_mix), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("mass_mix(mat_a, frac_a, mat_b, frac_b)",
                 "Mix two materials by mass fraction.\n\n"
                 "Fractions are normalised if they don't sum to 1. The density follows the volume-additive "
                 "rule (1 / rho_mix = w_a / rho_a + w_b / rho_b).")},
    {"named", HALCYTE_FASTCALL(material_named), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, kMaterialNamedDoc},
    {"library", HALCYTE_FASTCALL(material_library_py), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     kMaterialLibraryDoc},
    {"from_openmc", HALCYTE_FASTCALL(material_from_openmc), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     kMaterialFromOpenmcDoc},
    {"to_openmc", HALCYTE_FASTCALL(material_to_openmc), METH_FASTCALL | METH_KEYWORDS, kMaterialToOpenmcDoc},
    {"__reduce__", HALCYTE_ENTRY(reduce_material), METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* new_material(Material material) { return new_box(types().material, std::move(material)); }

const Material& material_of(PyObject* obj) { return unbox<Material>(obj); }

PyTypeObject* create_material_type(PyObject* module) {
    return make_type(
        module, "Material", sizeof(Box<Material>), Py_TPFLAGS_DEFAULT,
        {{Py_tp_new, HALCYTE_SLOT(material_new)},
         {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Material>)},
         {Py_tp_repr, HALCYTE_SLOT(material_repr)},
         {Py_tp_getset, kMaterialGetSet},
         {Py_tp_methods, kMaterialMethods},
         {Py_tp_doc,
          const_cast<char*>(HALCYTE_DOC(
              "Material(composition, density, fraction='mass')",
              "A material defined by composition and density (g/cm\u00b3).\n\n"
              "Composition keys can be element symbols, nuclide names or chemical formulas, e.g. \"Fe\", "
              "\"Fe56\", \"H2O\". Fractions can be \"mass\" (the default) or \"atom\"."))}});
}

}  // namespace halcyte::py
