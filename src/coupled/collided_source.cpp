#include "coupled/collided_source.hpp"

#include <algorithm>
#include <cmath>

#include "model/source.hpp"
#include "neutron/moderation_constants.hpp"

namespace halcyte {

std::vector<double> group_photon_energies_ev(std::span<const double> bounds_ev) {
    std::vector<double> out;
    if (bounds_ev.size() < 2) return out;
    out.push_back(kThermalEnergyEv);
    for (size_t g = 1; g + 1 < bounds_ev.size(); ++g) {
        const double du = std::log(bounds_ev[g + 1] / bounds_ev[g]);
        for (size_t k = 0; k < kPointsPerGroup; ++k) {
            out.push_back(bounds_ev[g] * std::exp(du * (static_cast<double>(k) + 0.5) / kPointsPerGroup));
        }
    }
    return out;
}

std::optional<CalcError> CollidedSource::solve(std::span<const Layer> layers, double energy_ev,
                                               const Interruption& interruption) {
    Result<RemovalDiffusionField> field = removal_diffusion_field(
        layers, Source{EnergySpec::mono(energy_ev), Particle::Neutron, 0.0, {}}, interruption);
    if (!field) return field.error();
    field_ = std::move(*field);
    const size_t cells = field_.cells.size();
    const size_t groups = field_.bounds_ev.size() - 1;
    total_.assign(cells, 0.0);
    for (size_t g = 0; g < groups; ++g) {
        for (size_t i = 0; i < cells; ++i) total_[i] += field_.flux[g * cells + i];
    }
    first_cell_.assign(layers.size(), 0);
    cell_count_.assign(layers.size(), 0);
    for (size_t i = cells; i-- > 0;) {
        const size_t shell = field_.cells[i].shell;
        first_cell_[shell] = i;
        ++cell_count_[shell];
    }
    return std::nullopt;
}

double CollidedSource::flux(size_t layer, double radius_cm) const {
    if (!diffuses(layer)) return 0.0;
    const size_t first = first_cell_[layer], n = cell_count_[layer];
    const auto centre = [&](size_t i) { return (field_.cells[i].r_lo + field_.cells[i].r_hi) / 2; };
    if (n == 1 || radius_cm <= centre(first)) return total_[first];
    if (radius_cm >= centre(first + n - 1)) return total_[first + n - 1];
    // Cells are uniform through a shell.
    const double width = field_.cells[first].r_hi - field_.cells[first].r_lo;
    const double x = (radius_cm - centre(first)) / width;
    const size_t a = std::min(static_cast<size_t>(x), n - 2);
    const double f = std::clamp(x - static_cast<double>(a), 0.0, 1.0);
    return total_[first + a] + f * (total_[first + a + 1] - total_[first + a]);
}

std::vector<double> CollidedSource::energy_shares(std::span<const size_t> layers) const {
    const size_t groups = field_.bounds_ev.size() - 1;
    const size_t cells = field_.cells.size();
    std::vector<double> per_group(groups, 0.0);
    for (const size_t j : layers) {
        if (!diffuses(j)) continue;
        for (size_t g = 0; g < groups; ++g) {
            for (size_t i = first_cell_[j]; i < first_cell_[j] + cell_count_[j]; ++i) {
                per_group[g] += field_.flux[g * cells + i] * field_.cells[i].volume;
            }
        }
    }
    double sum = 0.0;
    for (const double v : per_group) sum += v;
    std::vector<double> out(groups == 0 ? 0 : 1 + (groups - 1) * kPointsPerGroup, 0.0);
    if (!(sum > 0)) return out;
    out[0] = per_group[0] / sum;
    for (size_t g = 1; g < groups; ++g) {
        for (size_t k = 0; k < kPointsPerGroup; ++k) {
            out[1 + (g - 1) * kPointsPerGroup + k] = per_group[g] / sum / kPointsPerGroup;
        }
    }
    return out;
}

}  // namespace halcyte
