// The photons a nuclide emits at a neutron energy, whatever layer it is in: its lines and the
// bins of its continuum reactions, read once per nuclide and energy from the built-in tables.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/interpolation.hpp"

namespace halcyte {

struct LineEmission {
    double energy_ev;
    double cross_section_b;
};

struct BinEmission {
    double energy_ev;  // the bin's mid-energy
    double probability;
};

struct ReactionEmission {
    double cross_section_b;
    std::vector<BinEmission> bins;  // only the bins that have a dose coefficient
};

struct NuclideProducts {
    std::vector<LineEmission> lines;
    std::vector<ReactionEmission> reactions;
};

// A nuclide of a layer: its atom density and what it emits.
struct NuclideEmission {
    std::optional<CalcError> error;  // of the atomic-mass lookup
    double atoms_per_cm3 = 0.0;
    uint32_t products = 0;          // at the source energy, an index into the EmissionCatalogue
    // The same at each group-photon energy of the collided neutrons, when they count.
    std::vector<uint32_t> group_products;
};

// The emissions of every nuclide asked for, at the source neutron energy and at the thermal
// energy, each computed once.
class EmissionCatalogue {
public:
    // `doses`: the photon dose table; continuum bins outside it are left out (none without one).
    explicit EmissionCatalogue(const LogTable* doses) : doses_(doses) {}

    // The index of what `nuclide` emits at the neutron energy `at_ev`; `collided` keeps the
    // answers at the collided neutrons' energies apart from the source energy's.
    uint32_t products_of(const std::string& nuclide, double at_ev, bool collided);
    const NuclideProducts& products(uint32_t index) const { return products_[index]; }

private:
    const LogTable* doses_;
    std::vector<NuclideProducts> products_;
    std::unordered_map<std::string, uint32_t> ids_;
    std::map<std::pair<std::string, double>, uint32_t> collided_ids_;
    std::vector<double> probabilities_;  // working storage of a spectrum mix
};

}  // namespace halcyte
