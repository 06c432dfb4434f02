// Materials: a composition, a fraction mode and a density; resolution to nuclide
// mass fractions and mixing.
#pragma once

#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

#include "model/composition.hpp"
#include "base/error.hpp"
#include "data/nuclide_data.hpp"

namespace halcyte {

struct CompositionEntry {
    std::string key;  // nuclide name, element symbol or chemical formula
    double fraction;
};

struct Material {
    std::vector<CompositionEntry> composition;  // in the order given
    std::string fraction;                       // "mass" or "atom"; checked when resolved
    double density_g_cm3 = 0.0;
};

// Checks the density and the fractions; keys and mode are checked when resolved.
Result<Material> make_material(std::vector<CompositionEntry> composition, std::string fraction,
                               double density_g_cm3);
// What a material's maker may not have meant, though it resolves.
struct MaterialNote {
    enum class Kind {
        OtherCase,         // a formula key spelling an element or nuclide in another case: `reading`
        NuclideOrMolecule, // a nuclide key that also reads as a diatomic molecule of `reading`
        MassFractionSum,   // mass fractions summing to `sum`, outside [0.99, 1.01]; renormalised
    };
    Kind kind;
    std::string key;
    std::string reading;
    double sum = 0.0;
};
// Resolves the material as a calculation would, failing with the same first error (a key
// that does not resolve carries a hint at the spelling meant), and notes what looks unintended.
Result<std::vector<MaterialNote>> review_material(const Material& material);

// Nuclide mass fractions summing to 1, sorted by nuclide name.
Result<std::vector<NuclideFraction>> mass_fractions(const Material& material);

// Working storage of nuclide_fractions, kept across the layers of a calculation.
struct ExpansionScratch {
    explicit ExpansionScratch(std::pmr::memory_resource* memory = std::pmr::get_default_resource())
        : values(memory), groups(memory) {}
    std::pmr::vector<IdFraction> values;
    std::pmr::vector<FormulaGroup> groups;
};
// mass_fractions by nuclide id, appended to `out`: the same fractions in the same order.
Result<Unit> nuclide_fractions(const Material& material, ExpansionScratch& scratch,
                               std::pmr::vector<IdFraction>& out);
// Mixing by mass fractions (volume-additive density) and by volume fractions.
Result<Material> mass_mix(const Material& a, const Material& b, double weight_a, double weight_b);
Result<Material> volume_mix(const Material& a, const Material& b, double weight_a, double weight_b);

}  // namespace halcyte
