// Photon build-up of a layered line of sight: each layer's built-in ANS-6.4.3 G-P factors
// combined in order from the source outward, and the rule that picks a layer's G-P material
// from its composition.
#pragma once

#include <algorithm>
#include <cmath>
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
    uint32_t gp_material = 0;   // index into the built-in G-P table (gp_buildup_tables())
    double mfp = 0.0;           // optical thickness at the line energy
    double softened_mfp = 0.0;  // optical thickness at layered_softened_energy(line energy)
};

// The energy of a photon of energy_ev once Compton-scattered through 45 degrees: the
// representative energy of the scattered photons a layer receives from the layers before it.
double layered_softened_energy(double energy_ev);

// B of a line of sight through `segments`, in order from the source outward (voids left out).
// Broder's sum carried layer by layer: with X the depth where segment n starts and x its
// thickness, B_n = B_n(X + x) + [B_{n-1} - B_n(X)] T, where B_n() is segment n's G-P factor
// and T = [B_n(X + x) - B_n(x)] / [B_n(X) - 1] carries the inner layers' excess through the
// segment as its own medium carries its own excess; where that excess is positive (the layers
// before built up more than this medium would have, so it holds softer photons) it is also
// attenuated by exp(-(softened_mfp - mfp)). One segment, or segments of one material, give
// that material's ans643 factor at the total depth exactly. At least 1. InvalidBuildup as
// ans643_coefficients for an energy outside 15 keV to 15 MeV.
Result<double> layered_buildup_factor(std::span<const BuildupSegment> segments, double energy_ev);
// InvalidBuildup: a layer's factor beyond the largest double at that depth (mfp).
CalcError layered_overflow(double mfp);

// The same with the softened depths asked for only where they are needed: softened_mfp(first,
// end) -> Result<double> gives that of segments [first, end) (a run of one material), and its
// error stops the evaluation. The segments' own softened_mfp is not read.
template <class SoftenedMfp>
Result<double> layered_buildup_factor_with(std::span<const BuildupSegment> segments, double energy_ev,
                                           SoftenedMfp&& softened_mfp) {
    double b = 1.0, depth = 0.0;
    // One material throughout: its ans643 factor as that gives it; else the quicker evaluation.
    const bool one_material = std::ranges::all_of(
        segments, [&](const BuildupSegment& s) { return s.gp_material == segments.front().gp_material; });
    for (size_t n = 0; n < segments.size();) {
        // Neighbouring segments of one material count as one: splitting a layer changes nothing.
        const size_t first = n;
        const uint32_t material = segments[n].gp_material;
        double mfp = segments[n].mfp;
        for (++n; n < segments.size() && segments[n].gp_material == material; ++n) mfp = mfp + segments[n].mfp;
        const Result<GpCoefficients> gp = ans643_coefficients_at(material, energy_ev);
        if (!gp) return gp.error();
        const double outer = depth + mfp;
        if (depth == 0) {  // the first medium: its own factor
            b = one_material ? gp_factor(*gp, outer) : gp_factor_quick(*gp, outer);
            if (!std::isfinite(b)) return layered_overflow(outer);
            depth = outer;
            continue;
        }
        const double b_outer = gp_factor_quick(*gp, outer);
        if (!std::isfinite(b_outer)) return layered_overflow(outer);
        const double b_inner = gp_factor_quick(*gp, depth);
        // The inner layers' build-up beyond what this medium would have made by its start.
        const double excess = b - b_inner;
        if (excess == 0) {
            b = b_outer;
        } else {
            const double own = b_inner - 1.0;
            double carried = own > 0 ? (b_outer - gp_factor_quick(*gp, mfp)) / own : 1.0;
            if (excess > 0) {
                const Result<double> softened = softened_mfp(first, n);
                if (!softened) return softened.error();
                carried = carried * std::exp(mfp - *softened);
            }
            b = b_outer + excess * carried;
        }
        depth = outer;
    }
    return std::max(b, 1.0);
}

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
