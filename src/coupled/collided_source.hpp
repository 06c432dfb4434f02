// The collided neutrons of the coupled dose: the multigroup removal-diffusion field of the stack
// (neutron/removal_diffusion.hpp), every group from the source's down to thermal, as a second
// photon source beside the uncollided beam. The beam's own photons are not in it: the field
// holds only neutrons that have collided at least once.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/interruption.hpp"
#include "model/layer.hpp"
#include "neutron/removal_diffusion.hpp"

namespace halcyte {

// Neutron energies at which the groups' photon production is read: the thermal groups together
// at 0.0253 eV, their production there scaled as 1/v to each (capture goes as 1/v below 0.625
// eV), every other group at its lethargy midpoint.
std::vector<double> group_photon_energies_ev(std::span<const double> bounds_ev);

class CollidedSource {
public:
    // Solves the field of a neutron of `energy_ev` born at the centre of `layers`.
    std::optional<CalcError> solve(std::span<const Layer> layers, double energy_ev, const Interruption& interruption);
    // The field of a spectrum's lines together, one solve (the field is linear in its source).
    std::optional<CalcError> solve(std::span<const Layer> layers, std::span<const SpectrumLine> lines,
                                   const Interruption& interruption);

    const std::vector<double>& bounds_ev() const { return field_.bounds_ev; }
    // Whether the field has cells in the layer (a material of positive thickness).
    bool diffuses(size_t layer) const { return layer < first_cell_.size() && cell_count_[layer] > 0; }
    // The collided flux of all groups at radius r of the layer: linear between the centres of
    // touching cells, layer boundaries or not.
    double flux(size_t layer, double radius_cm) const;
    // Per group-photon energy (group_photon_energies_ev), the share of the collided flux
    // integrated over the volume of `layers` (the layers of one material), the thermal groups'
    // shares each times its Maxwellian average of √(0.0253 eV / E): their photons are
    // Σ_k share_k × production(E_k) per unit collided flux. Zeros where no neutron diffuses.
    std::vector<double> energy_shares(std::span<const size_t> layers) const;

private:
    std::optional<CalcError> solve_source(std::span<const Layer> layers, const Source& source,
                                          const Interruption& interruption);

    RemovalDiffusionField field_;
    std::vector<double> thermal_speed_ratio_;  // per thermal group, <√(0.0253 eV / E)>
    std::vector<double> total_;  // Σ_g φ_g per cell
    std::vector<size_t> first_cell_, cell_count_;  // per layer
};

}  // namespace halcyte
