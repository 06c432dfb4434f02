// A layer's photon production gathered into narrow energy cells, so that the many bin energies
// and lines of a cell need one dose coefficient and one flux between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/interruption.hpp"
#include "coupled/layer_photons.hpp"
#include "coupled/photon_attenuation.hpp"
#include "coupled/photon_emission.hpp"
#include "coupled/photon_energies.hpp"

namespace halcyte {

// The cell of a photon energy is its bit pattern without the last 52 - kCellBits mantissa bits,
// so a cell spans at most 2^-kCellBits of its energy (1.6 %). A cell's photons are counted at
// their yield-weighted mean energy: for a smooth dose per photon f(e) the first-order terms
// cancel and what is left, f''/2 times the yield-weighted variance of the energies, is below
// 2^-2kCellBits / 8 · e² f''/f. Cells that hold an absorption edge of some layer's attenuation
// coefficient keep their photon energies apart.
class EnergyCells {
public:
    // The cells of the photon dose table's range (none without a table).
    explicit EnergyCells(const LogTable* doses);

    // Marks the cells holding an absorption edge of one of these material media.
    void mark_steps(const PhotonAttenuation& attenuation, std::span<const size_t> media);

    // The photons of one layer, whose nuclides are `nuclides`, at the source energy or, with
    // `collided_shares` (per group-photon energy, collided_source.hpp), of the collided
    // neutrons per unit of their flux, into `out` in ascending energy with their dose per unit flux.
    // Every line must have a μ in each of `media` (the stack's material media, in layer order);
    // polls `interruption` with `layer_count` units per line. On a failure the cells are left
    // empty and the error returned.
    std::optional<CalcError> gather(std::span<const NuclideEmission> nuclides, std::span<const double> collided_shares,
                                    const EmissionCatalogue& catalogue, const PhotonAttenuation& attenuation,
                                    std::span<const size_t> media, size_t layer_count, PhotonEnergies& energies,
                                    const Interruption& interruption, LayerPhotons& out);

private:
    void add(double energy_ev, double born);
    std::optional<CalcError> add_all(std::span<const NuclideEmission> nuclides, std::span<const double> collided_shares,
                                     const EmissionCatalogue& catalogue, const PhotonAttenuation& attenuation,
                                     std::span<const size_t> media, size_t layer_count, const PhotonEnergies& energies,
                                     const Interruption& interruption);

    const LogTable* doses_;
    uint64_t first_cell_ = 0;
    size_t cell_count_ = 0;
    std::vector<double> yield_, moment_;  // Σ born, Σ born × e; zero between layers
    std::vector<uint8_t> step_cell_;
    std::vector<std::pair<double, double>> apart_;  // (energy, born) in step cells
};

}  // namespace halcyte
