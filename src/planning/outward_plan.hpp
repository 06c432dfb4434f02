// Photon weight windows of a laminate from the worth of a photon at each radius: the response
// at the outer surface of source photons starting at r outward through the shield beyond r,
// with the layered build-up of what lies beyond.
#pragma once

#include <optional>
#include <span>

#include "base/error.hpp"
#include "base/interruption.hpp"
#include "model/buildup_model.hpp"
#include "model/layer.hpp"
#include "model/source.hpp"
#include "planning/mesh.hpp"

namespace halcyte {

// ln of the response (flux or dose of `quantity`) at the outer radius of photons of `source`
// starting at radius r and crossing the layers beyond r, with `buildup` (a layered model keeps
// the entries of the material layers beyond r); the response of a void at r >= the outer radius.
Result<double> log_outward_importance(std::span<const Layer> layers, const Source& source, const Quantity& quantity,
                                      const BuildupModel& buildup, double r_cm,
                                      const Interruption& interruption = {});

// The plan from that importance: bounds I(0) / I(mid-radius) in [floor, 1], the grid an edge
// at every log_ratio_per_bin of its rise from the centre, tau_total the rise at the surface;
// nothing when that is under 3 or the grid has fewer than 3 bins. Energy bins other than the
// source's take a line at their geometric-mean energy.
Result<std::optional<WeightWindowPlan>> build_outward_plan(std::span<const Layer> layers, const Source& source,
                                                           const Quantity& quantity, const BuildupModel& buildup,
                                                           double log_ratio_per_bin, double min_bin_width_cm,
                                                           double bound_floor, double tally_margin_cm,
                                                           std::span<const double> energy_bounds,
                                                           const Interruption& interruption = {});

}  // namespace halcyte
