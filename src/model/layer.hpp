// A spherical shell of the concentric-shell shield.
#pragma once

#include <optional>

#include "model/material.hpp"

namespace halcyte {

// A spherical shell; no material means a void.
struct Layer {
    std::optional<Material> material;
    double thickness_cm = 0.0;
};

}  // namespace halcyte
