// Photon build-up of a layered line of sight: each layer's built-in ANS-6.4.3 G-P factors
// combined in order from the source outward, and the rule that picks a layer's G-P material
// from its composition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "data/nuclide_data.hpp"
#include "kernel/gp_buildup.hpp"
#include "model/buildup_model.hpp"

namespace halcyte {

// One stretch of a line of sight through one medium.
struct BuildupSegment {
    uint32_t gp_material = 0;  // index into the built-in G-P table (gp_buildup_tables())
    double mfp = 0.0;          // optical thickness at the line energy
};

// B of a line of sight through `segments`, in order from the source outward (voids left out).
// Neighbouring segments of one material count as one. The first medium gives its own G-P
// factor; each medium after it, starting at depth X with thickness x, takes the B of the
// layers before to
//   B_n(X + x) + T [h + (M_1/M_2)((B^M_2 - B_n(X)^M_2) - M_2 h')]   where B > B_n(X),
//   B_n(x) + (B - 1) T exp(z / (1 + z))                             otherwise,
// with B_n() its G-P factor at the line energy E, T = [B_n(X + x) - B_n(x)] / [B_n(X) - 1]
// how the medium carries its own excess (K^x for a constant K), h' = ln B - ln B_n(X) the
// surplus of once-scattered photons (scattered_counts) and h = min(h', B - B_n(X)); M_1 and
// M_2 the moments of the first and the second scatter's energy ratio (compton_energy_moment)
// at the power x times the medium's attenuation growth per lethargy in that scatter
// (gp_attenuation_per_lethargy), so that the photons scattered k times keep M_1 M_2^(k-1)
// (the bracket clamped to [0, B - B_n(X) - h]); and z = x [μ_n(E_o) - μ_n(E_i)] / μ_n(E), at
// least 0, with E_o and E_i the energies after the mean collisions of the scattered photons of
// B_n(X) and of B (gp_softened_attenuation_ratio). One segment, or segments of one material,
// give that material's ans643 factor at the total depth exactly. At least 1. InvalidBuildup as
// ans643_coefficients for an energy outside 15 keV to 15 MeV, and where a factor exceeds the
// largest double. `lookups` (one thread's) keeps each table's place from line to line;
// without it every table is searched anew.
Result<double> layered_buildup_factor(std::span<const BuildupSegment> segments, double energy_ev,
                                      const GpLookups* lookups = nullptr);

// Accumulates a medium's composition and picks the built-in G-P material closest to it in
// effective atomic number, Z_eff = (sum_i e_i Z_i^2.94)^(1/2.94) with e_i the share of the
// electrons of each nuclide (Mayneord's photoelectric weighting); the 23 elements have Z, the
// compounds air, water and ordinary concrete the Z_eff of their ANS-6.4.3 compositions. The
// first in the table's (name) order wins a tie; an empty medium gets air.
class GpMaterialChooser {
public:
    // A nuclide or element of atomic number z (none for z <= 0) at this mass fraction.
    void add(int z, double mass_fraction, double atomic_mass_u);
    double effective_z() const;
    uint32_t closest() const;

private:
    double electrons_ = 0.0;
    double weighted_ = 0.0;
};

// The chooser's material for nuclide mass fractions (those of mass_fractions()); air for none.
uint32_t closest_gp_material(std::span<const NuclideFraction> fractions);

// A layered model of one built-in material per material layer, named in `materials`
// (innermost first); none: chosen per layer. InvalidBuildup naming the 26 materials.
Result<BuildupModel> layered_model(std::span<const std::string> materials);

// InvalidBuildup when a layered model names fewer materials than the `count` material layers
// of a shield (more are allowed: a shield cut short uses the first).
std::optional<CalcError> layered_names_cover(const BuildupModel& model, size_t count);

}  // namespace halcyte
