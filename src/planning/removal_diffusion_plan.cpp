#include "planning/removal_diffusion_plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "kernel/shield_extent.hpp"
#include "neutron/removal_diffusion.hpp"

namespace halcyte {
namespace {

constexpr double kTinyImportance = 1e-300;  // keeps logarithms and ratios finite
constexpr double kLeastPlannedDepth = 3.0;   // shallower importance gains nothing from windows
constexpr std::array<double, 5> kInnerEdgesEv{1.0, 1e3, 1e5, 1e6, 5e6};

// The importance of each window bin along the radius: at the centre, at every cell's mid
// radius and at the outer surface, read between them linearly in its logarithm.
struct BinProfiles {
    std::vector<double> radius_cm;
    std::vector<std::vector<double>> log_importance;  // [bin][point]

    double at(size_t bin, double r_cm) const {
        const std::vector<double>& v = log_importance[bin];
        const auto upper = std::upper_bound(radius_cm.begin(), radius_cm.end(), r_cm);
        if (upper == radius_cm.begin()) return v.front();
        if (upper == radius_cm.end()) return v.back();
        const size_t j = static_cast<size_t>(upper - radius_cm.begin());
        const double a = radius_cm[j - 1], b = radius_cm[j];
        const double t = b > a ? (r_cm - a) / (b - a) : 1.0;
        return v[j - 1] + t * (v[j] - v[j - 1]);
    }
};

size_t bin_of(std::span<const double> edges, double energy_ev) {
    const auto upper = std::upper_bound(edges.begin(), edges.end(), energy_ev);
    const size_t k = upper == edges.begin() ? 0 : static_cast<size_t>(upper - edges.begin()) - 1;
    return std::min(k, edges.size() - 2);
}

// Per bin and cell: the forward-flux-weighted importance of what the bin holds there; a bin
// the flux never reaches takes the plain mean of its groups' adjoint (or, holding no group,
// of the bin next below). The groups are summed first, then each line as the solve hands it
// over (a line's profiles are the size of the mesh and are not kept).
class BinImportance {
public:
    explicit BinImportance(std::span<const double> edges) : edges_(edges.begin(), edges.end()) {}

    bool has_groups() const { return started_; }

    void add_groups(const RemovalDiffusionImportance& map) {
        started_ = true;
        n_ = map.cells.size();
        const size_t bins = edges_.size() - 1, groups = map.bounds_ev.size() - 1;
        worth_.assign(bins, std::vector<double>(n_, 0.0));
        flux_.assign(bins, std::vector<double>(n_, 0.0));
        plain_.assign(bins, std::vector<double>(n_, 0.0));
        members_.assign(bins, 0);
        for (size_t g = 0; g < groups; ++g) {
            const size_t k = bin_of(edges_, std::sqrt(std::max(map.bounds_ev[g], 1e-5) * map.bounds_ev[g + 1]));
            ++members_[k];
            for (size_t i = 0; i < n_; ++i) {
                const double phi = map.flux[g * n_ + i], psi = map.importance[g * n_ + i];
                worth_[k][i] += phi * psi;
                flux_[k][i] += phi;
                plain_[k][i] += psi;
            }
        }
    }

    void add_line(const RemovalDiffusionImportance::Line& line, const LineProfile& profile) {
        const size_t k = bin_of(edges_, line.energy_ev);
        for (size_t i = 0; i < n_; ++i) {
            const double phi = line.weight * profile.flux[i];
            worth_[k][i] += phi * profile.importance[i];
            flux_[k][i] += phi;
        }
    }

    std::vector<std::vector<double>> finish(std::vector<double>& all_energies) const {
        const size_t bins = edges_.size() - 1;
        std::vector<double> all_worth(n_, 0.0), all_flux(n_, 0.0);
        for (size_t k = 0; k < bins; ++k) {
            for (size_t i = 0; i < n_; ++i) {
                all_worth[i] += worth_[k][i];
                all_flux[i] += flux_[k][i];
            }
        }
        std::vector<std::vector<double>> out(bins, std::vector<double>(n_, 0.0));
        for (size_t k = 0; k < bins; ++k) {
            for (size_t i = 0; i < n_; ++i) {
                if (flux_[k][i] > 0) {
                    out[k][i] = worth_[k][i] / flux_[k][i];
                } else if (members_[k] > 0) {
                    out[k][i] = plain_[k][i] / static_cast<double>(members_[k]);
                } else {
                    out[k][i] = k > 0 ? out[k - 1][i] : 0.0;
                }
            }
        }
        all_energies.assign(n_, 0.0);
        for (size_t i = 0; i < n_; ++i) all_energies[i] = all_flux[i] > 0 ? all_worth[i] / all_flux[i] : 0.0;
        return out;
    }

private:
    std::vector<double> edges_;
    size_t n_ = 0;
    bool started_ = false;
    std::vector<std::vector<double>> worth_, flux_, plain_;
    std::vector<size_t> members_;
};

}  // namespace

std::vector<double> removal_diffusion_energy_bounds(const Source& source) {
    const auto outer = auto_energy_bounds(source, Particle::Neutron);
    const std::vector<double> groups = group_bounds_ev();
    double lowest_line = source.energy.max_energy_ev();
    if (!source.energy.is_mono) {
        for (const auto& line : source.energy.lines) lowest_line = std::min(lowest_line, line.energy_ev);
    }
    // The lower edge of the group holding the lowest line: what is above is the source's bin.
    double source_edge = outer[0];
    for (size_t g = 0; g + 1 < groups.size(); ++g) {
        if (groups[g] <= lowest_line) source_edge = groups[g];
    }
    std::vector<double> edges{outer[0]};
    for (const double e : kInnerEdgesEv) {
        if (e > edges.back() && e < source_edge * (1 - 1e-9)) edges.push_back(e);
    }
    if (source_edge > edges.back() && source_edge < outer[1]) edges.push_back(source_edge);
    edges.push_back(outer[1]);
    return edges;
}

namespace {

// The importance profiles of a shield's windows: one per energy bin, then the mean over all
// energies, with the source neutron's importance and the depth profile the grid follows.
struct PlanProfiles {
    std::vector<double> edges_ev;
    BinProfiles profiles;  // bins, then the all-energy mean
    size_t bins = 0;
    double source_worth = 0.0;  // the response per source neutron
    std::array<double, kDepthProfileSamples> depths{};
    double tau_total = 0.0;
    bool empty = true;  // no material cell: nothing to plan
};

Result<PlanProfiles> plan_profiles(std::span<const Layer> layers, const Source& source, const Quantity& quantity,
                                   double outer_cm, std::span<const double> energy_bounds,
                                   const Interruption& interruption) {
    const std::optional<std::string_view> geometry =
        quantity.kind == Quantity::Kind::Dose ? std::optional<std::string_view>(quantity.geometry) : std::nullopt;
    PlanProfiles out;
    out.edges_ev = energy_bounds.empty() ? removal_diffusion_energy_bounds(source)
                                         : std::vector<double>(energy_bounds.begin(), energy_bounds.end());
    BinImportance binned(out.edges_ev);
    const LineProfileVisit add_line = [&](const RemovalDiffusionImportance& map,
                                          const RemovalDiffusionImportance::Line& line, const LineProfile& profile) {
        if (!binned.has_groups()) binned.add_groups(map);
        binned.add_line(line, profile);
    };
    const Result<RemovalDiffusionImportance> map =
        removal_diffusion_importance(layers, source, geometry, add_line, interruption);
    if (!map) return map.error();
    if (map->cells.empty()) return out;
    out.empty = false;
    if (!binned.has_groups()) binned.add_groups(*map);
    std::vector<double> all_energies;
    const std::vector<std::vector<double>> per_bin = binned.finish(all_energies);
    const size_t bins = out.bins = per_bin.size();
    for (const auto& line : map->lines) out.source_worth += line.weight * line.importance_at_centre;
    const size_t source_bin = bin_of(out.edges_ev, source.energy.max_energy_ev());

    // At the centre uncollided neutrons dominate: a bin holding lines starts from their worth.
    BinProfiles& profiles = out.profiles;
    profiles.radius_cm.push_back(0.0);
    for (const auto& cell : map->cells) profiles.radius_cm.push_back(0.5 * (cell.r_lo + cell.r_hi));
    profiles.radius_cm.push_back(outer_cm);
    std::vector<double> centre_worth(bins + 1, 0.0), centre_weight(bins + 1, 0.0);
    for (const auto& line : map->lines) {
        const size_t k = bin_of(out.edges_ev, line.energy_ev);
        centre_worth[k] += line.weight * line.importance_at_centre;
        centre_weight[k] += line.weight;
    }
    centre_worth[bins] = out.source_worth;
    centre_weight[bins] = 1.0;
    for (size_t k = 0; k <= bins; ++k) {
        const std::vector<double>& cells = k < bins ? per_bin[k] : all_energies;
        std::vector<double> logs;
        logs.reserve(cells.size() + 2);
        const double centre = centre_weight[k] > 0 ? centre_worth[k] / centre_weight[k] : cells.front();
        logs.push_back(std::log(std::max(centre, kTinyImportance)));
        for (const double v : cells) logs.push_back(std::log(std::max(v, kTinyImportance)));
        logs.push_back(logs.back());
        profiles.log_importance.push_back(std::move(logs));
    }
    for (size_t j = 0; j < kDepthProfileSamples; ++j) {
        const double r = static_cast<double>(j) * outer_cm / static_cast<double>(kDepthProfileSamples - 1);
        out.depths[j] = std::max(profiles.at(source_bin, r) - profiles.at(source_bin, 0.0),
                                 profiles.at(bins, r) - profiles.at(bins, 0.0));
        out.tau_total = std::max(out.tau_total, out.depths[j]);
    }
    return out;
}

}  // namespace

Result<double> removal_diffusion_rise(std::span<const Layer> layers, const Source& source, const Quantity& quantity,
                                      const Interruption& interruption) {
    if (auto refused = shield_extent_error(layers)) return *refused;
    const Result<PlanProfiles> p = plan_profiles(layers, source, quantity, shield_outer_radius_cm(layers), {}, interruption);
    if (!p) return p.error();
    return p->tau_total;
}

Result<std::optional<WeightWindowPlan>> build_removal_diffusion_plan(
    std::span<const Layer> layers, const Source& source, const Quantity& quantity, double log_ratio_per_bin,
    double min_bin_width_cm, double bound_floor, double tally_margin_cm, std::span<const double> energy_bounds,
    const Interruption& interruption) {
    using MaybePlan = std::optional<WeightWindowPlan>;
    if (auto refused = shield_extent_error(layers)) return *refused;
    const double outer_cm = shield_outer_radius_cm(layers);
    if (layers.empty() || outer_cm <= 0) return MaybePlan{};
    const Result<PlanProfiles> p = plan_profiles(layers, source, quantity, outer_cm, energy_bounds, interruption);
    if (!p) return p.error();
    if (p->empty) return MaybePlan{};
    Result<std::vector<double>> edges =
        build_radial_grid_from_depths(p->depths, layers, log_ratio_per_bin, min_bin_width_cm);
    if (!edges) return edges.error();
    if (tally_margin_cm > 0) *edges = edges_clear_of_margin(*edges, tally_margin_cm);
    if (p->tau_total < kLeastPlannedDepth || edges->size() < 4) return MaybePlan{};

    // Bounds in the source neutron's scale: its importance over that of the bin at mid-radius.
    const double log_scale = std::log(std::max(p->source_worth, kTinyImportance));
    const double floor = bound_floor, ceiling = 1.0 / bound_floor;
    WeightWindowPlan plan;
    plan.particle = Particle::Neutron;
    plan.energy_bounds = p->edges_ev;
    plan.lower_bounds.assign(p->bins, {});
    for (size_t i = 0; i + 1 < edges->size(); ++i) {
        const double mid = ((*edges)[i] + (*edges)[i + 1]) * 0.5;
        for (size_t k = 0; k < p->bins; ++k) {
            const double log_bound = std::clamp(log_scale - p->profiles.at(k, mid), std::log(floor), std::log(ceiling));
            plan.lower_bounds[k].push_back(std::clamp(std::exp(log_bound), floor, ceiling));
        }
    }
    plan.r_grid = std::move(*edges);
    plan.tau_total = p->tau_total;
    return MaybePlan{std::move(plan)};
}

}  // namespace halcyte
