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
    return solve_source(layers, Source{EnergySpec::mono(energy_ev), Particle::Neutron, 0.0, {}}, interruption);
}

std::optional<CalcError> CollidedSource::solve(std::span<const Layer> layers, std::span<const SpectrumLine> lines,
                                               const Interruption& interruption) {
    const EnergySpec spectrum = EnergySpec::spectrum({lines.begin(), lines.end()});
    return solve_source(layers, Source{spectrum, Particle::Neutron, 0.0, {}}, interruption);
}

std::optional<CalcError> CollidedSource::solve_source(std::span<const Layer> layers, const Source& source,
                                                      const Interruption& interruption) {
    Result<RemovalDiffusionField> field = removal_diffusion_field(layers, source, interruption);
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
    const std::vector<GroupDiffusion::Cell>& cells = field_.cells;
    const size_t first = first_cell_[layer], n = cell_count_[layer];
    // Cells are uniform through a layer.
    const double width = cells[first].r_hi - cells[first].r_lo;
    const double x = (radius_cm - cells[first].r_lo) / width;
    const size_t i = first + std::min(static_cast<size_t>(std::max(x, 0.0)), n - 1);
    const auto centre = [&](size_t k) { return (cells[k].r_lo + cells[k].r_hi) / 2; };
    const auto touching = [&](size_t a, size_t b) { return cells[a].r_hi == cells[b].r_lo; };
    // Linear between the centres of touching cells, across layer boundaries too (the flux is
    // continuous there), so that cutting a layer in pieces leaves the source as it was. Towards
    // a face without a touching cell: linear on from the neighbour inside (a vacuum or a void
    // gap), or level at the centre and at the wall of a void core (no current).
    size_t a = i, b = i;
    if (radius_cm >= centre(i)) {
        if (i + 1 < cells.size() && touching(i, i + 1)) {
            b = i + 1;
        } else if (i > 0 && touching(i - 1, i)) {
            a = i - 1;
        }
    } else if (i > 0 && touching(i - 1, i)) {
        a = i - 1;
    } else {
        return total_[i];
    }
    if (a == b) return total_[i];
    const double f = (radius_cm - centre(a)) / (centre(b) - centre(a));
    return std::max(total_[a] + f * (total_[b] - total_[a]), 0.0);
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
