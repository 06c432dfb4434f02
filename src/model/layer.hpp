// A spherical shell of the concentric-shell shield.
#pragma once

#include <cmath>
#include <optional>

#include "model/material.hpp"

namespace halcyte {

// A spherical shell; no material means a void.
struct Layer {
    std::optional<Material> material;
    double thickness_cm = 0.0;
};

// A shell's thickness is a positive finite length.
inline bool valid_thickness_cm(double thickness_cm) { return thickness_cm > 0 && std::isfinite(thickness_cm); }

}  // namespace halcyte
