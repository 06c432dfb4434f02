// Weight windows of a neutron shield from the adjoint of its removal-diffusion group solve:
// the worth of a neutron at each radius and energy to the response at the outer surface.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/interruption.hpp"
#include "model/layer.hpp"
#include "model/source.hpp"
#include "planning/mesh.hpp"

namespace halcyte {

// The windows' energy edges (eV) a removal-diffusion plan takes unless given others: the
// edges of auto_energy_bounds with 1 eV, 1 keV, 100 keV, 1 MeV and 5 MeV between them where they
// lie below the lowest source line's group, and that group's lower edge.
std::vector<double> removal_diffusion_energy_bounds(const Source& source);

// The plan of a neutron source for the flux or dose (quantity) at the outer surface, or
// nothing when the importance rises by less than e^3 from the centre to the surface or the
// grid has fewer than 3 bins. In each energy bin and at each radius the importance is the
// forward-flux-weighted mean of the adjoint over the groups (and uncollided source neutrons)
// in the bin; a bound is the source neutron's importance over it (so the source neutron at
// the centre has the bound 1), kept in [floor, 1/floor]. The grid puts an edge at every
// log_ratio_per_bin of the larger rise of the source bin's importance and of the importance
// averaged over all energies; tau_total is that rise at the surface. `energy_bounds` empty:
// removal_diffusion_energy_bounds(source).
Result<std::optional<WeightWindowPlan>> build_removal_diffusion_plan(
    std::span<const Layer> layers, const Source& source, const Quantity& quantity, double log_ratio_per_bin,
    double min_bin_width_cm, double bound_floor, double tally_margin_cm, std::span<const double> energy_bounds,
    const Interruption& interruption = {});

// The rise of that plan's importance from the centre to the surface (its tau_total before the
// gates), for judging a plan made without build-up.
Result<double> removal_diffusion_rise(std::span<const Layer> layers, const Source& source, const Quantity& quantity,
                                      const Interruption& interruption = {});

}  // namespace halcyte
