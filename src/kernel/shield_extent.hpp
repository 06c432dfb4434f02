// The one limit on the size of a shield, checked by every calculation that takes one.
#pragma once

#include <optional>
#include <span>

#include "base/error.hpp"
#include "model/layer.hpp"

namespace halcyte {

// The largest outer radius of a shield, far above any real one: below it every radius, distance
// and their squares and cubes (shell integral, diffusion cells) stay finite and every optical
// path a sum of finite terms.
inline constexpr double kLargestShieldRadiusCm = 1e100;

// A shield's outer radius: its thicknesses summed from the centre outward.
double shield_outer_radius_cm(std::span<const Layer> layers);
// The refusal of a shield whose outer radius (the sum of its thicknesses) is above the limit or
// not a number; none otherwise.
std::optional<CalcError> shield_extent_error(std::span<const Layer> layers);
// The same for a shield of that outer radius.
std::optional<CalcError> shield_radius_error(double outer_radius_cm);

}  // namespace halcyte
