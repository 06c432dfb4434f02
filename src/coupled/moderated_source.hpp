// The moderated source of the coupled dose: the neutrons the uncollided beam loses slow down and
// diffuse through the stack (neutron/diffusion.hpp); the thermal flux is a second photon source.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/interruption.hpp"
#include "data/nuclide_data.hpp"
#include "neutron/diffusion.hpp"
#include "neutron/moderation_constants.hpp"

namespace halcyte {

// One layer as the removal-diffusion solve sees it.
struct ModeratorLayer {
    double thickness_cm = 0.0;
    bool material = false;  // false: a void
    size_t medium = 0;      // the first layer of its material
    std::span<const NuclideFraction> fractions;  // the medium's mass fractions
    double density_g_cm3 = 0.0;
    double removal_per_cm = 0.0;  // Σ_rem at the source energy
};

class ModeratedSource {
public:
    // Each medium's constants are remembered between solves; media are named below `layer_count`.
    ModeratedSource(size_t layer_count, double source_energy_ev)
        : constants_(layer_count), source_energy_ev_(source_energy_ev) {}

    // Solves the two groups for the stack; polls `interruption` once per layer. The error of a
    // medium's constants, or of the interruption.
    std::optional<CalcError> solve(std::span<const ModeratorLayer> layers, const Interruption& interruption);

    // Whether neutrons diffuse in the layer (a material that scatters, of positive thickness).
    bool diffuses(size_t layer) const { return !shells_[layer].is_void; }
    double thermal_flux(size_t layer, double radius_cm) const { return solution_->thermal_flux(layer, radius_cm); }

private:
    std::vector<std::optional<Result<ModerationConstants>>> constants_;  // per medium
    double source_energy_ev_;
    std::vector<DiffusionShell> shells_;
    std::optional<DiffusionSolution> solution_;
};

}  // namespace halcyte
