// A material's constants of the removal-diffusion model: a fast group slowing down from the
// source energy and a thermal group at 0.0253 eV, from the per-nuclide moderation tables.
#pragma once

#include <span>

#include "base/error.hpp"
#include "data/nuclide_data.hpp"

namespace halcyte {

// The energy of the thermal group's constants and of its photon production.
inline constexpr double kThermalEnergyEv = 0.0253;

struct ModerationConstants {
    double fast_diffusion_cm = 0.0;          // D₁
    double slowing_down_per_cm = 0.0;        // Σ₁ = D₁ / τ
    double thermal_diffusion_cm = 0.0;       // D₂ = 1 / (3 Σ_tr)
    double thermal_absorption_per_cm = 0.0;  // Σ_a at 0.0253 eV
};

// Fermi age from the source energy down to the bottom of the slowing-down groups:
// τ = Σ_g D_g Δu_g / (ξΣ_s)_g over the groups below the source energy (the top one for the part
// of its lethargy below it), D_g = 1 / (3 Σ_tr,g). D₁ is the mean of D_g over the slowing-down
// flux, which per unit lethargy goes as 1 / (ξΣ_s)_g; then Σ₁ φ₁ is the slowing-down density
// that reaches the thermal group. Absorption while slowing down is left out.
// An error names a nuclide without a moderation record.
Result<ModerationConstants> moderation_constants(std::span<const NuclideFraction> mass_fractions,
                                                 double density_g_cm3, double source_energy_ev);

}  // namespace halcyte
