// Every layer's photons carried to the detector: along shells layer by layer, or along rays for
// stacks of many runs; layers whose dose is bounded far below another's left out.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "coupled/layer_photons.hpp"
#include "coupled/photon_carrier.hpp"
#include "model/buildup_model.hpp"

namespace halcyte {

// What the photons of an evaluation are born from, per layer.
struct PhotonSources {
    std::span<LayerPhotons> photons;          // of the uncollided neutrons
    std::span<LayerPhotons> thermal_photons;  // of the collided neutrons (empty without moderated neutrons)
    std::span<const uint8_t> thermal_source;  // per layer: its collided neutrons' photons are carried
    std::span<const double> sigma_per_cm;     // per layer: the neutrons' Σ (0 for a void)
    // The source densities (per cm³ and unit yield) at radius r of layer j.
    std::function<double(size_t, double)> uncollided;
    std::function<double(size_t, double)> thermal;
};

// The secondary-photon dose of every layer's photons.
Result<double> carry_every_layer(const PhotonPaths& paths, const PhotonSources& sources,
                                 const BuildupModel& photon_buildup, const LayeredMedia& layered,
                                 CarrierScratch& scratch);

}  // namespace halcyte
