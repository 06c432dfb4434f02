// The one interpolation rule used on every table.
#pragma once

#include <optional>
#include <span>

namespace halcyte {

// Log-log where the interval's energies and values are all positive, else linear;
// the value just above a step at a repeated energy; no value outside the grid
// (or for a NaN x).
std::optional<double> interpolate_on_grid(std::span<const double> energies, std::span<const double> values,
                                          double x);

}  // namespace halcyte
