// The photons each layer emits carried to the detector: the shell integral at a few photon
// energies per layer, chosen so that interpolating the flux in ln e between them stays within a
// small share of the dose, optionally built up over the radial path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/interruption.hpp"
#include "coupled/layer_photons.hpp"
#include "coupled/photon_attenuation.hpp"
#include "coupled/photon_energies.hpp"
#include "coupled/shell_transport.hpp"
#include "kernel/layered_buildup.hpp"
#include "model/buildup_model.hpp"

namespace halcyte {

// Working storage of the carrier, kept between evaluations to spare allocations.
struct CarrierScratch {
    std::vector<uint32_t> ascending, merged;  // the ids of the energies emitted, by ascending energy
    std::vector<double> inner_edges;  // ascending: the edge ends of the layers up to the one at hand
    std::vector<double> mu, built_up, contribution;
    std::vector<std::pair<size_t, size_t>> stretches;
    std::vector<size_t> coarse, nodes;
    std::vector<BuildupSegment> segments;  // layered build-up: one birth point's line of sight
};

// What a photon path crosses: the stack and the μ of its media.
struct PhotonPaths {
    const ShellStack& shells;
    std::span<const size_t> media;           // per layer: the first layer of its material
    std::span<const size_t> material_media;  // the material media, in layer order
    PhotonAttenuation& attenuation;
    PhotonEnergies& energies;
    const Interruption& interruption;

    Memo mu(size_t layer, uint32_t id) const { return attenuation.at(media[layer], id, energies); }
};

// Sets the outside path of every layer's photons and, when moderated neutrons count (`thermal`
// not empty), of the thermal group's. False when interrupted.
bool set_outside_paths(const PhotonPaths& paths, std::span<LayerPhotons> photons, std::span<LayerPhotons> thermal,
                       CarrierScratch& scratch);

// What a layered photon build-up needs of each layer besides μ: its G-P material, and whether
// it has a material (none: a void).
struct LayeredMedia {
    std::vector<uint32_t> gp_material;
    std::vector<uint8_t> material;
};

class PhotonCarrier {
public:
    // `layered` is read when photon_buildup is BuildupModel::Kind::Layered.
    PhotonCarrier(const PhotonPaths& paths, const BuildupModel& photon_buildup, CarrierScratch& scratch,
                  const LayeredMedia* layered = nullptr);

    // Adds the absorption edges of layer j's medium to those of the layers before; called for
    // every layer in order, before its photons are carried.
    void enter_layer(size_t j);
    // Adds to the dose the photons p born in layer j with `density` at the quadrature's radial
    // nodes; the error when interrupted or when the photon build-up fails.
    // With `rays` the fluxes come from there instead (quadrature and density unused; `thermal`
    // says which source of the layer p is).
    std::optional<CalcError> carry(const LayerQuadrature* quadrature, size_t j, std::span<const double> density,
                                   LayerPhotons& p, class RayFluxes* rays = nullptr, bool thermal = false);
    double dose() const { return secondary_; }
    // A dose known to be reached (another layer's), below which no layer's interpolation need
    // be finer than for the layers carried so far.
    void set_scale_floor(double dose) { scale_floor_ = dose; }

private:
    // built_up at the radial nodes for photons of gp_energy_ev born in layer j, by the layered build-up.
    std::optional<CalcError> layered_built_up(size_t j, double gp_energy_ev,
                                              std::span<const double> density, std::span<const RadialNode> nodes);

    const PhotonPaths& paths_;
    const BuildupModel& photon_buildup_;
    CarrierScratch& scratch_;
    const LayeredMedia* layered_;
    GpLookups gp_lookups_;  // the layered build-up's G-P tables, searched on from energy to energy
    std::vector<uint8_t> edges_in_;  // per medium: its edges are in the inner edges
    double secondary_ = 0.0;
    double scale_floor_ = 0.0;
};

}  // namespace halcyte
