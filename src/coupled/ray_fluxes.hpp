// The fluxes at the detector per unit source of every layer, taken along rays (ray_transport.hpp)
// one photon energy at a time and remembered: a stack of many runs costs one pass per energy
// asked for, whatever the number of layers that emit it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "coupled/layer_photons.hpp"
#include "coupled/photon_carrier.hpp"
#include "coupled/ray_transport.hpp"

namespace halcyte {

class RayFluxes {
public:
    // The source densities at the rays' nodes: of the uncollided neutrons and of the thermal group
    // (empty without moderated neutrons), each node's those of its layer. `photons` and
    // `thermal_photons` say which layers emit which energies.
    RayFluxes(const RayQuadrature& rays, std::vector<double> uncollided, std::vector<double> thermal,
              const PhotonPaths& paths, std::span<const LayerPhotons> photons,
              std::span<const LayerPhotons> thermal_photons);

    // The flux at the detector per unit source density of layer j's photons of that energy id
    // (of the thermal group's source when `thermal`).
    double flux(size_t layer, bool thermal, uint32_t id);

private:
    const RayQuadrature& rays_;
    std::vector<double> uncollided_, thermal_;
    const PhotonPaths& paths_;
    std::vector<std::vector<uint8_t>> emits_;  // per medium and energy id
    std::vector<int32_t> column_of_;           // per energy id: its column, or -1
    std::vector<double> columns_;              // per column: every layer's flux, then the thermal ones
    std::vector<double> mu_, none_;
    std::vector<unsigned char> want_;
};

}  // namespace halcyte
