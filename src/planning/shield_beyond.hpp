// The part of a shield a particle at radius r still has to cross.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "model/layer.hpp"

namespace halcyte {

// Layers whose outer face lies within this of r count as crossed.
inline constexpr double kBoundaryToleranceCm = 1e-12;

// The layers beyond r_cm, the one holding r_cm cut short; `materials_dropped`, when given,
// counts the material layers left behind.
std::vector<Layer> layers_beyond(std::span<const Layer> layers, double r_cm, size_t* materials_dropped = nullptr);

}  // namespace halcyte
