// Material.named and Material.library (the built-in library), Material.from_openmc and
// Material.to_openmc (OpenMC is imported by to_openmc alone; from_openmc asks its argument).
#include <string>
#include <vector>

#include "base/text.hpp"
#include "data/material_library.hpp"
#include "model/named_material.hpp"
#include "py_types.hpp"
#include "registry.hpp"

namespace halcyte::py {
namespace {

constexpr const char* kNamedParams[] = {"name"};
const Signature kNamedSig{"named", kNamedParams, 1};
constexpr const char* kNoParams[] = {""};
const Signature kLibrarySig{"library", std::span<const char* const>(kNoParams, 0), 0};
constexpr const char* kFromParams[] = {"material"};
const Signature kFromSig{"from_openmc", kFromParams, 1};
constexpr const char* kToParams[] = {"name", "nuclides"};
const Signature kToSig{"to_openmc", kToParams, 0};

bool set_item(PyObject* dict, const char* key, PyObject* value) {
    Ref owned(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* library_entry(const LibraryMaterial& m) {
    Ref entry(PyDict_New()), composition(PyDict_New());
    if (!entry || !composition) return nullptr;
    for (const LibraryFraction& f : m.composition) {
        Ref key(new_str(f.key));
        Ref value(PyFloat_FromDouble(f.mass_fraction));
        if (!key || !value || PyDict_SetItem(composition.get(), key.get(), value.get()) < 0) return nullptr;
    }
    if (!set_item(entry.get(), "density", PyFloat_FromDouble(m.density_g_cm3)) ||
        !set_item(entry.get(), "fraction", new_str("mass")) ||
        !set_item(entry.get(), "composition", composition.release()) ||
        !set_item(entry.get(), "citation", new_str(m.citation))) {
        return nullptr;
    }
    return entry.release();
}

// The nuclide names of a collection (a set, list, dict keys...), for to_openmc's substitution.
bool names_from_python(PyObject* obj, std::vector<std::string>& out) {
    Ref iterator(PyObject_GetIter(obj));
    if (!iterator) {
        if (!replaceable_error_pending()) return false;
        PyErr_Clear();
        set_argument_type_error(kToSig, "nuclides", "a collection of nuclide names", obj);
        return false;
    }
    while (Ref item{PyIter_Next(iterator.get())}) {
        std::string name;
        if (!to_string(item.get(), kToSig, "nuclides", name)) return false;
        out.push_back(std::move(name));
    }
    if (PyErr_Occurred()) return false;
    if (out.empty()) {
        PyErr_SetString(PyExc_ValueError, "nuclides names no nuclide: pass None for every nuclide of the material");
        return false;
    }
    return true;
}

}  // namespace

PyObject* material_named(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    std::string name;
    if (!bind_arguments(kNamedSig, args, nargs, kwnames, a) || !to_string(a[0], kNamedSig, "name", name)) {
        return nullptr;
    }
    Result<Material> material = named_material(name);
    if (!material) return raise_calc_error(material.error());
    return new_material(std::move(*material));
}

PyObject* material_library_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind_arguments(kLibrarySig, args, nargs, kwnames, a)) return nullptr;
    Ref out(PyDict_New());
    if (!out) return nullptr;
    for (const LibraryMaterial& m : material_library()) {
        Ref entry(library_entry(m));
        if (!entry || PyDict_SetItemString(out.get(), std::string(m.name).c_str(), entry.get()) < 0) return nullptr;
    }
    return out.release();
}

PyObject* material_from_openmc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind_arguments(kFromSig, args, nargs, kwnames, a)) return nullptr;
    PyObject* source = a[0];
    if (!PyObject_HasAttrString(source, "get_nuclide_atom_densities") ||
        !PyObject_HasAttrString(source, "get_mass_density")) {
        set_argument_type_error(kFromSig, "material", "an openmc.Material", source);
        return nullptr;
    }
    Ref density_obj(PyObject_CallMethod(source, "get_mass_density", nullptr));
    if (!density_obj) return nullptr;
    double density = 0;
    if (!to_double(density_obj.get(), kFromSig, "material", density)) return nullptr;
    Ref atoms(PyObject_CallMethod(source, "get_nuclide_atom_densities", nullptr));
    if (!atoms) return nullptr;
    if (!PyDict_Check(atoms.get())) {
        set_argument_type_error(kFromSig, "material", "an openmc.Material (atom densities as a dict)", source);
        return nullptr;
    }
    std::vector<CompositionEntry> composition;
    Ref items(PyDict_Items(atoms.get()));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        CompositionEntry entry;
        if (!to_string(PyTuple_GET_ITEM(pair, 0), kFromSig, "material", entry.key) ||
            !to_double(PyTuple_GET_ITEM(pair, 1), kFromSig, "material", entry.fraction)) {
            return nullptr;
        }
        if (entry.fraction > 0) composition.push_back(std::move(entry));
    }
    auto material = make_material(std::move(composition), "atom", density);
    if (!material) return raise_calc_error(material.error());
    if (const auto resolved = mass_fractions(*material); !resolved) return raise_calc_error(resolved.error());
    return new_material(std::move(*material));
}

PyObject* material_to_openmc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!bind_arguments(kToSig, args, nargs, kwnames, a)) return nullptr;
    std::vector<std::string> available;
    if (a[0] && a[0] != Py_None && !PyUnicode_Check(a[0])) {
        set_argument_type_error(kToSig, "name", "str or None", a[0]);
        return nullptr;
    }
    if (a[1] && a[1] != Py_None && !names_from_python(a[1], available)) return nullptr;
    const Material& material = material_of(self);
    const auto densities = nuclide_densities(material, available);
    if (!densities) return raise_calc_error(densities.error());
    const auto fractions = mass_fractions(material);
    if (!fractions) return raise_calc_error(fractions.error());
    Ref openmc(PyImport_ImportModule("openmc"));
    if (!openmc) return nullptr;
    Ref type(PyObject_GetAttrString(openmc.get(), "Material"));
    if (!type) return nullptr;
    Ref kwargs(PyDict_New());
    if (!kwargs || (a[0] && a[0] != Py_None && PyDict_SetItemString(kwargs.get(), "name", a[0]) < 0)) return nullptr;
    Ref empty(PyTuple_New(0));
    Ref out(empty ? PyObject_Call(type.get(), empty.get(), kwargs.get()) : nullptr);
    if (!out) return nullptr;
    // Every nuclide of the material: its mass fractions and density as given. With a library's
    // nuclides: the atom densities after substitution, their sum the density.
    if (available.empty()) {
        for (const auto& [nuclide, w] : *fractions) {
            Ref done(PyObject_CallMethod(out.get(), "add_nuclide", "sds", nuclide.c_str(), w, "wo"));
            if (!done) return nullptr;
        }
        Ref done(PyObject_CallMethod(out.get(), "set_density", "sd", "g/cm3", material.density_g_cm3));
        if (!done) return nullptr;
    } else {
        for (const NuclideDensity& d : *densities) {
            Ref done(PyObject_CallMethod(out.get(), "add_nuclide", "sds", d.nuclide.c_str(), d.atoms_per_barn_cm, "ao"));
            if (!done) return nullptr;
        }
        Ref done(PyObject_CallMethod(out.get(), "set_density", "s", "sum"));
        if (!done) return nullptr;
    }
    return out.release();
}

extern const char kMaterialNamedDoc[] = HALCYTE_DOC(
    "named(name)",
    "A material of the built-in library: its elements' mass fractions and density as Material.library() "
    "gives them, with their citation there (PNNL-15870 Rev. 1 compositions).\n\n"
    "The library holds the 26 ANSI/ANS-6.4.3 build-up materials under the names BuildupModel.ans643 takes "
    "(so Material.named('concrete') and BuildupModel.ans643('concrete') describe the same medium) and "
    "common shielding materials: portland_concrete, barytes_concrete, magnetite_concrete, carbon_steel, "
    "stainless_steel_304, stainless_steel_316, polyethylene, borated_polyethylene (5 % boron), lead_glass, "
    "soil. Names are compared in lower case with ' ' and '-' read as '_'; aluminium, ordinary_concrete, "
    "steel, ss304, ss316, graphite and sulphur are aliases. An unknown name is a ValueError naming the "
    "closest.");
extern const char kMaterialLibraryDoc[] = HALCYTE_DOC(
    "library()",
    "The built-in materials: a dict name -> {'density': g/cm3, 'fraction': 'mass', 'composition': "
    "{element: mass fraction}, 'citation': str}.");
extern const char kMaterialFromOpenmcDoc[] = HALCYTE_DOC(
    "from_openmc(material)",
    "The Material of an openmc.Material: its nuclides at their atom fractions "
    "(get_nuclide_atom_densities) and its mass density (get_mass_density). Thermal scattering tables "
    "have no point-kernel counterpart and are left out.");
extern const char kMaterialToOpenmcDoc[] = HALCYTE_DOC(
    "to_openmc($self, name=None, nuclides=None)",
    "An openmc.Material of the same medium (imports openmc).\n\n"
    "Without nuclides: every nuclide at its mass fraction, the density in g/cm3. With nuclides, the "
    "names a data library holds: an isotope the library lacks gives its atoms to the isotopes of its "
    "element the library holds, in proportion to theirs; nuclides are added by atom density and the "
    "density is their sum. A ValueError names an element of which the library holds no isotope.");

}  // namespace halcyte::py
