// Weight windows for both particles of a coupled neutron -> secondary-photon run, in one
// weight scale: each bound is the source neutron's importance over the particle's own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/interruption.hpp"
#include "coupled/secondary_gamma.hpp"
#include "model/buildup_model.hpp"
#include "model/layer.hpp"
#include "model/source.hpp"
#include "planning/mesh.hpp"

namespace halcyte {

struct CoupledPlanOptions {
    double log_ratio_per_bin = 1.0;
    double min_bin_width_cm = 0.5;
    BuildupModel neutron_buildup;          // of the coupled dose's neutron flux
    SecondaryPhotonOptions secondary{true, BuildupModel::none()};  // moderated; photon build-up
    double bound_floor = kDefaultBoundFloor;
    double tally_margin_cm = 0.0;
};

struct CoupledWeightWindowPlan {
    WeightWindowPlan neutron;
    WeightWindowPlan photon;
};

// The photon energy bins of the coupled plan (eV): 1 keV, 100 keV, 500 keV, 1, 2, 4, 7 MeV
// and the top of auto_energy_bounds for photons of the source.
std::vector<double> coupled_photon_energy_bounds(const Source& source);

// The importance to the photon dose at the outer surface of a particle at radius r_cm:
// the dose (Sv per particle, `geometry`) of the shield beyond r with the particle emitted at
// the centre of a void of radius r, so neutrons and photons are measured alike. A neutron
// (source of that particle) counts the secondary photons it makes (options.secondary with
// options.neutron_buildup); a photon of `source`'s energy is carried with the photon build-up
// of options.secondary. 0 at and beyond the outer surface.
Result<double> outward_importance(std::span<const Layer> layers, const Source& source, std::string_view geometry,
                                  double r_cm, const CoupledPlanOptions& options,
                                  const Interruption& interruption = {});

// Both plans on one radial grid, or nothing when the shield is too shallow (depth under 3) or
// the grid too coarse (fewer than 3 bins). Lower bounds are I_n(0) / I(mid-radius, energy):
// the source neutron at the centre has the bound 1, every other neutron and photon the
// bound its importance asks for in that scale, kept in [floor, 1/floor]. The grid follows
// the larger rise (from the centre) of the neutron importance and of the photon importance
// in each bin at and above 1 MeV; tau_total of both plans is that rise at the surface.
// `source` must be a neutron source.
Result<std::optional<CoupledWeightWindowPlan>> build_coupled_weight_windows_maybe(
    std::span<const Layer> layers, const Source& source, std::string_view geometry, const CoupledPlanOptions& options,
    const Interruption& interruption = {});

}  // namespace halcyte
