#include "coupled/collided_source.hpp"

#include <algorithm>
#include <cmath>

#include "model/source.hpp"
#include "neutron/group_constants.hpp"

namespace halcyte {

namespace {

constexpr double kThermalPhotonEv = 0.0253;

// Per thermal group, the Maxwellian average of √(0.0253 eV / E): its 1/v production over the
// production at 0.0253 eV.
std::vector<double> thermal_speed_ratios(std::span<const double> bounds_ev) {
    constexpr size_t kPoints = 64;
    const size_t thermal = std::min(thermal_group_count(), bounds_ev.size() - 1);
    std::vector<double> out;
    for (size_t g = 0; g < thermal; ++g) {
        double ratio = 0.0;
        for (const AveragingNode& node : group_averaging_nodes(bounds_ev[g], bounds_ev[g + 1], true, kPoints)) {
            ratio += node.weight * std::sqrt(kThermalPhotonEv / node.energy_ev);
        }
        out.push_back(ratio);
    }
    return out;
}

}  // namespace

std::vector<double> group_photon_energies_ev(std::span<const double> bounds_ev) {
    std::vector<double> out;
    if (bounds_ev.size() < 2) return out;
    const size_t thermal = std::min(thermal_group_count(), bounds_ev.size() - 1);
    out.push_back(kThermalPhotonEv);
    for (size_t g = thermal; g + 1 < bounds_ev.size(); ++g) {
        out.push_back(bounds_ev[g] * std::exp(std::log(bounds_ev[g + 1] / bounds_ev[g]) / 2));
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
    thermal_speed_ratio_ = thermal_speed_ratios(field_.bounds_ev);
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
    const size_t thermal = thermal_speed_ratio_.size();
    std::vector<double> out(groups == 0 ? 0 : 1 + groups - thermal, 0.0);
    if (!(sum > 0)) return out;
    for (size_t g = 0; g < thermal; ++g) out[0] += per_group[g] / sum * thermal_speed_ratio_[g];
    for (size_t g = thermal; g < groups; ++g) out[1 + g - thermal] = per_group[g] / sum;
    return out;
}

}  // namespace halcyte
