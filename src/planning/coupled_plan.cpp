#include "planning/coupled_plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "kernel/physics.hpp"
#include "kernel/shield_extent.hpp"
#include "planning/shield_beyond.hpp"

namespace halcyte {
namespace {

constexpr double kTinyImportance = 1e-300;  // keeps logarithms and ratios finite
// Photon bins whose representative energy reaches this carry the dose through a deep shield;
// the grid follows their importance (softer photons' bounds are steeper but matter less).
constexpr double kGridPhotonEnergyEv = 1e6;
// The lowest bin's energy is taken from here up: softer photons carry no dose through a shield,
// and the G-P tables start at 15 keV.
constexpr double kLowestPhotonEdgeEv = 1e4;

// The shield beyond r_cm, behind a void of radius r_cm.
std::vector<Layer> shield_beyond(std::span<const Layer> layers, double r_cm) {
    std::vector<Layer> out;
    if (r_cm > 0) out.push_back(Layer{std::nullopt, r_cm});
    for (Layer& layer : layers_beyond(layers, r_cm)) out.push_back(std::move(layer));
    return out;
}

// The importances one radius needs: the neutron's, then the photon's at each bin's energy.
Result<std::vector<double>> importances_at(std::span<const Layer> layers, const Source& neutron,
                                           std::span<const double> photon_energies_ev, std::string_view geometry,
                                           double r_cm, const CoupledPlanOptions& options,
                                           const Interruption& interruption) {
    std::vector<double> out;
    out.reserve(photon_energies_ev.size() + 1);
    const Result<double> n = outward_importance(layers, neutron, geometry, r_cm, options, interruption);
    if (!n) return n.error();
    out.push_back(*n);
    for (const double e : photon_energies_ev) {
        const Result<double> g =
            outward_importance(layers, Source{EnergySpec::mono(e), Particle::Photon, 0.0, {}}, geometry, r_cm, options);
        if (!g) return g.error();
        out.push_back(*g);
    }
    return out;
}

double log_rise(double value, double at_centre) {
    return std::log(std::max(value, kTinyImportance) / std::max(at_centre, kTinyImportance));
}

}  // namespace

std::vector<double> coupled_photon_energy_bounds(const Source& source) {
    const double top = auto_energy_bounds(source, Particle::Photon)[1];
    std::vector<double> bounds{1e3, 1e5, 5e5, 1e6, 2e6, 4e6, 7e6};
    while (!bounds.empty() && bounds.back() >= top) bounds.pop_back();
    bounds.push_back(top);
    return bounds;
}

Result<double> outward_importance(std::span<const Layer> layers, const Source& source, std::string_view geometry,
                                  double r_cm, const CoupledPlanOptions& options, const Interruption& interruption) {
    if (auto refused = shield_extent_error(layers)) return *refused;
    const std::vector<Layer> beyond = shield_beyond(layers, std::max(r_cm, 0.0));
    if (beyond.empty()) return 0.0;
    if (source.particle == Particle::Photon) {
        const Result<CalcResult> dose =
            calculate_dose(beyond, source, geometry, options.secondary.photon_buildup, interruption);
        if (!dose) return dose.error();
        if (!dose->dose) return CalcError::data_load("dose missing");
        return *dose->dose;
    }
    const Result<SecondaryGammaResult> coupled =
        calculate_secondary_photon_dose_rate(beyond, geometry, options.neutron_buildup,
                                             source.energy.max_energy_ev(), interruption, options.secondary);
    if (!coupled) return coupled.error();
    return coupled->secondary_photon_dose;
}

Result<std::optional<CoupledWeightWindowPlan>> build_coupled_weight_windows_maybe(
    std::span<const Layer> layers, const Source& source, std::string_view geometry, const CoupledPlanOptions& options,
    const Interruption& interruption) {
    using MaybePlan = std::optional<CoupledWeightWindowPlan>;
    if (auto refused = shield_extent_error(layers)) return *refused;
    const double outer_cm = shield_outer_radius_cm(layers);
    if (layers.empty() || outer_cm <= 0) return MaybePlan{};

    const std::vector<double> photon_bounds = coupled_photon_energy_bounds(source);
    std::vector<double> photon_energies_ev;  // each bin's geometric-mean energy, edges from 10 keV
    for (size_t k = 0; k + 1 < photon_bounds.size(); ++k) {
        photon_energies_ev.push_back(std::sqrt(std::max(photon_bounds[k], kLowestPhotonEdgeEv) * photon_bounds[k + 1]));
    }

    // The depth profile: the larger rise, from the centre, of the neutron importance and of
    // the photon importance of every bin at and above kGridPhotonEnergyEv.
    const Result<std::vector<double>> centre =
        importances_at(layers, source, photon_energies_ev, geometry, 0.0, options, interruption);
    if (!centre) return centre.error();
    std::array<double, kDepthProfileSamples> depths{};
    for (size_t j = 0; j < kDepthProfileSamples; ++j) {
        const double r = static_cast<double>(j) * outer_cm / static_cast<double>(kDepthProfileSamples - 1);
        const Result<std::vector<double>> at =
            importances_at(layers, source, photon_energies_ev, geometry, r, options, interruption);
        if (!at) return at.error();
        double rise = log_rise((*at)[0], (*centre)[0]);
        for (size_t k = 0; k < photon_energies_ev.size(); ++k) {
            if (photon_energies_ev[k] >= kGridPhotonEnergyEv) rise = std::max(rise, log_rise((*at)[k + 1], (*centre)[k + 1]));
        }
        depths[j] = rise;
    }
    Result<std::vector<double>> edges =
        build_radial_grid_from_depths(depths, layers, options.log_ratio_per_bin, options.min_bin_width_cm);
    if (!edges) return edges.error();
    double tau_total = 0.0;
    for (const double d : depths) tau_total = std::max(tau_total, d);
    if (options.tally_margin_cm > 0) *edges = edges_clear_of_margin(*edges, options.tally_margin_cm);
    if (tau_total < 3 || edges->size() < 4) return MaybePlan{};

    // Bounds in the source neutron's scale: I_n(0) / I(mid), within [floor, 1/floor].
    const double scale = std::max((*centre)[0], kTinyImportance);
    const double floor = options.bound_floor, ceiling = 1.0 / options.bound_floor;
    const auto bound = [&](double importance) {
        return std::clamp(scale / std::max(importance, kTinyImportance), floor, ceiling);
    };
    CoupledWeightWindowPlan plan;
    plan.neutron.particle = Particle::Neutron;
    plan.photon.particle = Particle::Photon;
    const auto neutron_bounds = auto_energy_bounds(source, Particle::Neutron);
    plan.neutron.energy_bounds.assign(neutron_bounds.begin(), neutron_bounds.end());
    plan.photon.energy_bounds = photon_bounds;
    plan.neutron.lower_bounds.assign(1, {});
    plan.photon.lower_bounds.assign(photon_energies_ev.size(), {});
    for (size_t i = 0; i + 1 < edges->size(); ++i) {
        const double mid = ((*edges)[i] + (*edges)[i + 1]) * 0.5;
        const Result<std::vector<double>> at =
            importances_at(layers, source, photon_energies_ev, geometry, mid, options, interruption);
        if (!at) return at.error();
        plan.neutron.lower_bounds[0].push_back(bound((*at)[0]));
        for (size_t k = 0; k < photon_energies_ev.size(); ++k) plan.photon.lower_bounds[k].push_back(bound((*at)[k + 1]));
    }
    plan.neutron.r_grid = *edges;
    plan.photon.r_grid = std::move(*edges);
    plan.neutron.tau_total = plan.photon.tau_total = tau_total;
    return MaybePlan{std::move(plan)};
}

}  // namespace halcyte
