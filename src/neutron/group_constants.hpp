// A material's multigroup constants of the removal-diffusion field, from the per-nuclide
// group table: the table's thermal groups as they are (scattering up and down between them)
// and its other groups merged `merge` at a time (by lethargy width: the table's 1/E weighting
// carried on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/interpolation.hpp"
#include "data/nuclide_data.hpp"

namespace halcyte {

// Groups merged at a time in the working structure (the table's groups are finer).
inline constexpr size_t kGroupMerge = 2;

// The top of the thermal groups, eV: below it neutrons scatter up as well as down.
inline constexpr double kThermalTopEv = 0.625;

// How many of the table's groups (the lowest) are thermal.
size_t thermal_group_count();

// A group's averaging nodes: `points` energies evenly spaced in lethargy, with weights summing
// to 1; for a thermal group those of a Maxwellian flux at the temperature of the thermal
// constants (293.6 K), from kT/20 up (the Maxwellian holds 0.1 % of its neutrons below), for
// the others equal (the groups' 1/E weighting).
struct AveragingNode {
    double energy_ev, weight;
};
std::vector<AveragingNode> group_averaging_nodes(double lo_ev, double hi_ev, bool thermal, size_t points);

// Ascending group bounds (eV) of the working structure; the thermal groups first.
std::vector<double> group_bounds_ev(size_t merge = kGroupMerge);

// The source group of a line: bounds[g] <= E < bounds[g + 1] (the top bound in the top group),
// or InvalidBuildup naming the range the groups cover.
Result<size_t> source_group(std::span<const double> bounds_ev, double energy_ev);

// One nuclide's merged constants (barns) and its atoms per barn-cm in the material.
struct NuclideGroupPart {
    std::string nuclide;
    double atoms_per_b_cm = 0.0;
    bool hydrogen_like = false;  // its removal cross-section is σ_t (kernel/physics)
    std::vector<double> transport_b, forward_b;
    std::vector<double> transfer_b;  // lower triangle, row g holds the groups 0..g
    const LogTable* removal_table = nullptr;  // the kernel's removal table of the nuclide
    // The table's own groups, for the first collision of a line.
    std::span<const double> fine_transport_b, fine_forward_b, fine_transfer_b, fine_upscatter_b;
    size_t merge = 1;
    size_t thermal = 1;  // thermal groups, the same in the table and the working structure
    mutable size_t hint = SIZE_MAX;           // searched on from the line before
};

struct MaterialGroups {
    size_t groups = 0;
    size_t thermal_groups = 1;            // the lowest groups, coupled by up-scattering
    std::vector<double> diffusion_cm;     // D_g = 1 / (3 Σ_tr,g); the thermal groups' asymptotic
    std::vector<double> removal_per_cm;   // Σ_r,g = Σ_tr,g - Σ_g→g: every way out of the group
    std::vector<double> transfer_per_cm;  // lower triangle: Σ_g→g' for g' <= g
    // Σ_g→g' for thermal g < g' < thermal_groups, [g * thermal_groups + g'] (zero elsewhere).
    std::vector<double> upscatter_per_cm;
    std::vector<double> thermal_absorption_per_cm;  // per thermal group: what no scattering returns
    std::vector<NuclideGroupPart> parts;

    double upscatter(size_t from, size_t to) const { return upscatter_per_cm[from * thermal_groups + to]; }
};

// The diffusion coefficient whose decay length e^(-κr) is that of transport theory in a medium
// that scatters isotropically a share c = 1 - Σ_a/Σ_tr of its collisions: D = Σ_a/κ², κ = xΣ_tr
// with c/(2x) ln((1 + x)/(1 - x)) = 1. It is 1/(3Σ_tr) where absorption is weak and carries
// thermal neutrons through strong absorbers (iron: c ≈ 0.5) as far as transport does, where
// 1/(3Σ_tr) stops them short. 1/(3Σ_tr) for c outside (0, 1).
double asymptotic_diffusion_cm(double transport_per_cm, double absorption_per_cm);

inline size_t triangle_index(size_t from, size_t to) { return from * (from + 1) / 2 + to; }

// An error names a nuclide without a group record.
Result<MaterialGroups> material_groups(std::span<const NuclideFraction> mass_fractions, double density_g_cm3,
                                       size_t merge = kGroupMerge);

// Where the neutrons the uncollided beam loses at `energy_ev` are born, per working group and
// neutron removed: each nuclide's share of the removal Σ_rem,i(E) / Σ_rem(E) times its
// first-collision row, the transfer out of the table's finest group holding E over the removal
// cross-section the kernel counts (σ_tr, or for a hydrogen isotope σ_t with its forward
// scattering kept in), gathered into the working groups. What the row leaves short of 1 is
// absorbed at the first collision.
Result<std::vector<double>> first_collision_fractions(const MaterialGroups& material, double energy_ev);

}  // namespace halcyte
