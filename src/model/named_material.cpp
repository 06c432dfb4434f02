#include "model/named_material.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/suggestion.hpp"
#include "base/text.hpp"
#include "data/material_library.hpp"
#include "data/nuclide_data.hpp"

namespace halcyte {
namespace {

constexpr double kAvogadroPerBarn = 0.602214076;  // N_A × 1e-24 cm²/b

}  // namespace

Result<Material> named_material(std::string_view name) {
    const auto found = find_library_material(name);
    if (!found) {
        std::vector<std::string_view> names;
        for (const LibraryMaterial& m : material_library()) names.push_back(m.name);
        for (const auto& [alias, target] : material_aliases()) names.push_back(alias);
        const auto close = closest_name(name, names);
        return CalcError::unknown_material(quoted(name) + (close ? " (did you mean " + quoted(*close) + "?)"
                                                                 : std::string(" (Material.library() lists them)")));
    }
    std::vector<CompositionEntry> composition;
    for (const LibraryFraction& f : found->composition) composition.push_back({std::string(f.key), f.mass_fraction});
    return make_material(std::move(composition), "mass", found->density_g_cm3);
}

Result<std::vector<NuclideDensity>> nuclide_densities(const Material& material,
                                                      std::span<const std::string> available) {
    const auto fractions = mass_fractions(material);
    if (!fractions) return fractions.error();
    std::vector<NuclideDensity> out;
    for (const auto& [nuclide, w] : *fractions) {
        const Result<double> mass = atomic_mass(nuclide);
        if (!mass) return mass.error();
        out.push_back({nuclide, material.density_g_cm3 * w * kAvogadroPerBarn / *mass});
    }
    if (available.empty()) return out;
    const auto held = [&](const std::string& nuclide) {
        return std::find(available.begin(), available.end(), nuclide) != available.end();
    };
    // Per element: the atoms of its held isotopes and of those the library lacks.
    std::unordered_map<std::string, std::pair<double, double>> atoms;
    for (const NuclideDensity& d : out) {
        auto& [kept, missing] = atoms[nuclide_to_element(d.nuclide)];
        (held(d.nuclide) ? kept : missing) += d.atoms_per_barn_cm;
    }
    std::vector<NuclideDensity> substituted;
    for (const NuclideDensity& d : out) {
        const auto& [kept, missing] = atoms[nuclide_to_element(d.nuclide)];
        if (!(kept > 0)) {
            return CalcError::unknown_nuclide(d.nuclide + " (the data library holds no isotope of " +
                                              nuclide_to_element(d.nuclide) + ")");
        }
        if (held(d.nuclide)) substituted.push_back({d.nuclide, d.atoms_per_barn_cm * (kept + missing) / kept});
    }
    return substituted;
}

}  // namespace halcyte
