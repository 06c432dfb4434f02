#include "neutron/moderation_constants.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "data/moderation_data.hpp"
#include "kernel/resolved_shield.hpp"

namespace halcyte {

Result<ModerationConstants> moderation_constants(std::span<const NuclideFraction> mass_fractions,
                                                 double density_g_cm3, double source_energy_ev) {
    const ModerationSet& tables = moderation_tables();
    const auto bounds = tables.group_bounds_ev();
    const size_t groups = bounds.size() - 1;
    std::vector<double> transport(groups, 0.0), slowing(groups, 0.0);
    double thermal_transport = 0.0, thermal_absorption = 0.0;
    for (const NuclideFraction& part : mass_fractions) {
        const auto record = tables.find(part.nuclide);
        if (!record) return CalcError::data_load("no moderation constants for " + part.nuclide);
        const Result<double> mass = atomic_mass(part.nuclide);
        if (!mass) return mass.error();
        const double atoms_per_b_cm = density_g_cm3 * part.fraction * kAvogadro / *mass * kBarnCm2;
        thermal_transport = thermal_transport + atoms_per_b_cm * record->thermal_transport_b;
        thermal_absorption = thermal_absorption + atoms_per_b_cm * record->thermal_absorption_b;
        for (size_t g = 0; g < groups; ++g) {
            transport[g] = transport[g] + atoms_per_b_cm * record->group_transport_b[g];
            slowing[g] = slowing[g] + atoms_per_b_cm * record->group_slowing_down_b[g];
        }
    }
    ModerationConstants out;
    out.thermal_absorption_per_cm = thermal_absorption;
    out.thermal_diffusion_cm = thermal_transport > 0 ? 1.0 / (3.0 * thermal_transport) : 0.0;
    // Lethargy from the bottom of the groups up to the source energy, group by group.
    const double top_ev = std::min(source_energy_ev, bounds[groups]);
    double age_cm2 = 0.0, flux_weight = 0.0;
    for (size_t g = 0; g < groups && bounds[g] < top_ev; ++g) {
        if (!(transport[g] > 0) || !(slowing[g] > 0)) continue;
        const double du = std::log(std::min(bounds[g + 1], top_ev) / bounds[g]);
        const double d = 1.0 / (3.0 * transport[g]);
        age_cm2 = age_cm2 + d * du / slowing[g];
        flux_weight = flux_weight + du / slowing[g];
    }
    if (age_cm2 > 0) {
        out.fast_diffusion_cm = age_cm2 / flux_weight;
        out.slowing_down_per_cm = 1.0 / flux_weight;
    } else {
        // A source below the slowing-down groups: its neutrons join the thermal group within
        // about a transport mean free path.
        out.fast_diffusion_cm = out.thermal_diffusion_cm;
        out.slowing_down_per_cm = thermal_transport;
    }
    return out;
}

}  // namespace halcyte
