#include "kernel/shield_extent.hpp"

namespace halcyte {

double shield_outer_radius_cm(std::span<const Layer> layers) {
    double outer_cm = 0.0;
    for (const Layer& layer : layers) outer_cm = outer_cm + layer.thickness_cm;
    return outer_cm;
}

std::optional<CalcError> shield_extent_error(std::span<const Layer> layers) {
    return shield_radius_error(shield_outer_radius_cm(layers));
}

std::optional<CalcError> shield_radius_error(double outer_radius_cm) {
    if (outer_radius_cm <= kLargestShieldRadiusCm) return std::nullopt;
    return CalcError::shield_too_large(outer_radius_cm, kLargestShieldRadiusCm);
}

}  // namespace halcyte
