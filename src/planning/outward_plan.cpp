#include "planning/outward_plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "kernel/physics.hpp"
#include "kernel/shield_extent.hpp"
#include "planning/shield_beyond.hpp"

namespace halcyte {
namespace {

constexpr double kTinyImportance = 1e-300;  // keeps logarithms finite
constexpr double kLeastPlannedDepth = 3.0;
// A bin without a source line is represented from here up: softer photons carry nothing through
// a shield, and the G-P tables start at 15 keV.
constexpr double kLowestRepresentedEv = 1e4;

// The layers beyond r (the one holding r cut short) and the model for them: a layered model
// keeps its entries of the material layers kept.
struct Beyond {
    std::vector<Layer> layers;
    BuildupModel buildup;
};

Beyond beyond(std::span<const Layer> layers, const BuildupModel& buildup, double r_cm) {
    size_t materials_dropped = 0;
    Beyond out{layers_beyond(layers, r_cm, &materials_dropped), buildup};
    std::vector<uint32_t>& gp = out.buildup.gp_materials;
    if (buildup.kind == BuildupModel::Kind::Layered && !gp.empty()) {
        gp.erase(gp.begin(), gp.begin() + static_cast<std::ptrdiff_t>(std::min(materials_dropped, gp.size())));
    }
    return out;
}

}  // namespace

Result<double> log_outward_importance(std::span<const Layer> layers, const Source& source, const Quantity& quantity,
                                      const BuildupModel& buildup, double r_cm, const Interruption& interruption) {
    if (auto refused = shield_extent_error(layers)) return *refused;
    const double outer_cm = shield_outer_radius_cm(layers);
    const Beyond rest = beyond(layers, buildup, std::max(r_cm, 0.0));
    const bool dose = quantity.kind == Quantity::Kind::Dose;
    // A void in front does not attenuate: the response at R is that at the surface of the
    // layers beyond, times ((R - r) / R)² for the longer distance.
    if (rest.layers.empty()) {
        if (!dose) return std::log(1.0 / (kFourPi * outer_cm * outer_cm));
        const Result<CalcResult> bare = calculate_dose(std::vector<Layer>{Layer{std::nullopt, outer_cm}}, source,
                                                       quantity.geometry, BuildupModel::none(), interruption);
        if (!bare) return bare.error();
        return std::log(std::max(bare->dose.value_or(0.0), kTinyImportance));
    }
    const Result<CalcResult> r = dose ? calculate_dose(rest.layers, source, quantity.geometry, rest.buildup, interruption)
                                      : calculate_flux(rest.layers, source, rest.buildup, interruption);
    if (!r) return r.error();
    const double response = dose ? r->dose.value_or(0.0) : r->flux;
    const double distance_cm = shield_outer_radius_cm(rest.layers);
    return std::log(std::max(response, kTinyImportance)) + 2.0 * std::log(distance_cm / outer_cm);
}

Result<std::optional<WeightWindowPlan>> build_outward_plan(std::span<const Layer> layers, const Source& source,
                                                           const Quantity& quantity, const BuildupModel& buildup,
                                                           double log_ratio_per_bin, double min_bin_width_cm,
                                                           double bound_floor, double tally_margin_cm,
                                                           std::span<const double> energy_bounds,
                                                           const Interruption& interruption) {
    using MaybePlan = std::optional<WeightWindowPlan>;
    if (auto refused = shield_extent_error(layers)) return *refused;
    const double outer_cm = shield_outer_radius_cm(layers);
    if (layers.empty() || outer_cm <= 0) return MaybePlan{};

    const Result<double> centre = log_outward_importance(layers, source, quantity, buildup, 0.0, interruption);
    if (!centre) return centre.error();
    std::array<double, kDepthProfileSamples> depths{};
    double tau_total = 0.0;
    for (size_t j = 0; j < kDepthProfileSamples; ++j) {
        const double r = static_cast<double>(j) * outer_cm / static_cast<double>(kDepthProfileSamples - 1);
        const Result<double> at = log_outward_importance(layers, source, quantity, buildup, r, interruption);
        if (!at) return at.error();
        depths[j] = *at - *centre;
        tau_total = std::max(tau_total, depths[j]);
    }
    Result<std::vector<double>> edges = build_radial_grid_from_depths(depths, layers, log_ratio_per_bin, min_bin_width_cm);
    if (!edges) return edges.error();
    if (tally_margin_cm > 0) *edges = edges_clear_of_margin(*edges, tally_margin_cm);
    if (tau_total < kLeastPlannedDepth || edges->size() < 4) return MaybePlan{};

    WeightWindowPlan plan;
    plan.particle = Particle::Photon;
    if (energy_bounds.empty()) {
        const auto auto_bounds = auto_energy_bounds(source, Particle::Photon);
        plan.energy_bounds.assign(auto_bounds.begin(), auto_bounds.end());
    } else {
        plan.energy_bounds.assign(energy_bounds.begin(), energy_bounds.end());
    }
    std::vector<double> line_energies;
    if (source.energy.is_mono) {
        line_energies.push_back(source.energy.energy_ev);
    } else {
        for (const auto& line : source.energy.lines) line_energies.push_back(line.energy_ev);
    }
    // In [floor, 1] as the forward plans: bounds above 1 for soft photons worth less than the
    // source's were tried on a laminate and rouletted them into rare heavy survivors (a run's
    // mean 18 % above the others').
    const double log_floor = std::log(bound_floor);
    for (size_t k = 0; k + 1 < plan.energy_bounds.size(); ++k) {
        const double lo = plan.energy_bounds[k], hi = plan.energy_bounds[k + 1];
        const bool holds_source =
            std::any_of(line_energies.begin(), line_energies.end(), [&](double e) { return lo <= e && e <= hi; });
        const Source bin_source =
            holds_source ? source
                         : Source{EnergySpec::mono(std::sqrt(std::max(lo, kLowestRepresentedEv) * hi)), source.particle,
                                  0.0, {}};
        std::vector<double> row;
        for (size_t i = 0; i + 1 < edges->size(); ++i) {
            const double mid = ((*edges)[i] + (*edges)[i + 1]) * 0.5;
            const Result<double> at = log_outward_importance(layers, bin_source, quantity, buildup, mid, interruption);
            if (!at && at.error().kind == CalcError::Kind::Interrupted) return at.error();
            const double log_bound = at ? std::clamp(*centre - *at, log_floor, 0.0) : log_floor;
            row.push_back(std::clamp(std::exp(log_bound), bound_floor, 1.0));
        }
        plan.lower_bounds.push_back(std::move(row));
    }
    plan.r_grid = std::move(*edges);
    plan.tau_total = tau_total;
    return MaybePlan{std::move(plan)};
}

}  // namespace halcyte
