#include "planning/shield_beyond.hpp"

#include <algorithm>

namespace halcyte {

std::vector<Layer> layers_beyond(std::span<const Layer> layers, double r_cm, size_t* materials_dropped) {
    std::vector<Layer> out;
    out.reserve(layers.size() + 1);
    double inner_cm = 0.0;
    for (const Layer& layer : layers) {
        const double outer_cm = inner_cm + layer.thickness_cm;
        if (outer_cm > r_cm + kBoundaryToleranceCm) {
            Layer kept = layer;
            kept.thickness_cm = outer_cm - std::max(inner_cm, r_cm);
            out.push_back(std::move(kept));
        } else if (layer.material && materials_dropped) {
            ++*materials_dropped;
        }
        inner_cm = outer_cm;
    }
    return out;
}

}  // namespace halcyte
