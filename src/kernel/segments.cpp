#include "kernel/segments.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "kernel/resolved_shield.hpp"
#include "model/layer.hpp"

namespace halcyte {

MaterialSigmas::MaterialSigmas(std::span<const std::optional<Material>> materials, Particle particle,
                               std::span<const double> energies_ev)
    : material_count_(materials.size()) {
    for (const double e : energies_ev) {
        if (e > 0 && std::isfinite(e)) energies_ev_.push_back(e);
    }
    std::sort(energies_ev_.begin(), energies_ev_.end());
    energies_ev_.erase(std::unique(energies_ev_.begin(), energies_ev_.end()), energies_ev_.end());
    // One layer per material, so each Σ is the one a shield layer of it gets.
    std::vector<Layer> layers;
    layers.reserve(materials.size());
    for (const auto& material : materials) layers.push_back(Layer{material, 1.0});
    const ResolvedShield shield(layers, particle);
    gp_materials_.assign(material_count_, 0);
    for (size_t m = 0; m < material_count_; ++m) {
        if (materials[m]) gp_materials_[m] = shield.gp_material(m);
    }
    sigma_.assign(energies_ev_.size() * material_count_, 0.0);
    error_.assign(sigma_.size(), -1);
    for (size_t k = 0; k < energies_ev_.size(); ++k) {
        for (size_t m = 0; m < material_count_; ++m) {
            Result<double> s = shield.macro_xs(m, energies_ev_[k]);
            if (s) {
                sigma_[k * material_count_ + m] = *s;
            } else {
                errors_.push_back(std::move(s).error());
                error_[k * material_count_ + m] = static_cast<int32_t>(errors_.size() - 1);
            }
        }
    }
}

std::optional<size_t> MaterialSigmas::energy_index(double energy_ev) const {
    const auto it = std::lower_bound(energies_ev_.begin(), energies_ev_.end(), energy_ev);
    if (it == energies_ev_.end() || *it != energy_ev) return std::nullopt;
    return static_cast<size_t>(it - energies_ev_.begin());
}

}  // namespace halcyte
