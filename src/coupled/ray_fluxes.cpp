#include "coupled/ray_fluxes.hpp"

namespace halcyte {

RayFluxes::RayFluxes(const RayQuadrature& rays, std::vector<double> uncollided, std::vector<double> thermal,
                     const PhotonPaths& paths, std::span<const LayerPhotons> photons,
                     std::span<const LayerPhotons> thermal_photons)
    : rays_(rays), uncollided_(std::move(uncollided)), thermal_(std::move(thermal)), paths_(paths) {
    const size_t n = paths.shells.layer_count(), ids = paths.energies.size();
    emits_.resize(n);
    for (size_t k = 0; k < n; ++k) {
        const size_t medium = paths.media[k];
        std::vector<uint8_t>& emits = emits_[medium];
        if (!emits.empty()) continue;
        emits.assign(ids, 0);
        for (const uint32_t id : photons[medium].ids) emits[id] = 1;
        if (!thermal_photons.empty()) {
            for (const uint32_t id : thermal_photons[medium].ids) emits[id] = 1;
        }
    }
    column_of_.assign(ids, -1);
    mu_.resize(n);
    want_.resize(n);
}

double RayFluxes::flux(size_t layer, bool thermal, uint32_t id) {
    const size_t n = paths_.shells.layer_count();
    if (column_of_[id] < 0) {
        // Every layer that emits this energy, in one pass; a layer without a photon
        // cross-section at it adds nothing to the path (as in the shell integral).
        for (size_t k = 0; k < n; ++k) {
            const Memo m = paths_.mu(k, id);
            mu_[k] = m.ok() ? m.value : 0.0;
            want_[k] = emits_[paths_.media[k]][id];
        }
        column_of_[id] = static_cast<int32_t>(columns_.size() / (2 * n));
        columns_.resize(columns_.size() + 2 * n, 0.0);
        const std::span<double> column(columns_.data() + columns_.size() - 2 * n, 2 * n);
        rays_.flux(mu_, uncollided_, thermal_, want_, column.first(n),
                   thermal_.empty() ? std::span<double>() : column.subspan(n));
    }
    return columns_[static_cast<size_t>(column_of_[id]) * 2 * n + (thermal ? n : 0) + layer];
}

}  // namespace halcyte
