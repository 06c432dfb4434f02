// A material's multigroup constants of the removal-diffusion field, from the per-nuclide
// group table: the table's thermal group alone and its other groups merged `merge` at a
// time (by lethargy width: the table's 1/E weighting carried on).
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

// Ascending group bounds (eV) of the working structure; group 0 is thermal.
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
    mutable size_t hint = SIZE_MAX;           // searched on from the line before
};

struct MaterialGroups {
    size_t groups = 0;
    std::vector<double> diffusion_cm;     // D_g = 1 / (3 Σ_tr,g)
    std::vector<double> removal_per_cm;   // Σ_r,g = Σ_tr,g - Σ_g→g: every way out of the group
    std::vector<double> transfer_per_cm;  // lower triangle: Σ_g→g' for g' <= g
    std::vector<NuclideGroupPart> parts;
};

inline size_t triangle_index(size_t from, size_t to) { return from * (from + 1) / 2 + to; }

// An error names a nuclide without a group record.
Result<MaterialGroups> material_groups(std::span<const NuclideFraction> mass_fractions, double density_g_cm3,
                                       size_t merge = kGroupMerge);

// Where the neutrons the uncollided beam loses at `energy_ev` (source group g0) are born, per
// neutron removed: each nuclide's share of the removal Σ_rem,i(E) / Σ_rem(E) times its
// first-collision row, the transfer out of g0 over the removal cross-section the kernel
// counts (σ_tr, or for a hydrogen isotope σ_t with its forward scattering kept in). What the
// row leaves short of 1 is absorbed at the first collision.
Result<std::vector<double>> first_collision_fractions(const MaterialGroups& material, size_t g0, double energy_ev);

}  // namespace halcyte
