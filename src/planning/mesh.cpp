#include "planning/mesh.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/text.hpp"
#include "model/material.hpp"
#include "kernel/physics.hpp"
#include "kernel/shield_extent.hpp"
#include "neutron/shield_response.hpp"
#include "planning/outward_plan.hpp"
#include "planning/removal_diffusion_plan.hpp"
#include "planning/shield_beyond.hpp"

namespace halcyte {
namespace {

constexpr double kTinyImportance = 1e-300;  // keeps logarithms and ratios finite
constexpr size_t kProfileIntervals = kDepthProfileSamples - 1;
// ln 5: the upper-bound ratio the docs' settings give a window.
constexpr double kUntrustedDepthGap = 1.6094379124341003;

std::uint64_t energy_key(double energy_ev) { return std::bit_cast<std::uint64_t>(energy_ev); }

double spherical_importance(double r_cm, double response) { return r_cm * (r_cm * (response * kFourPi)); }

Result<double> flux_or_dose(const Result<CalcResult>& r, bool want_dose) {
    if (!r) return r.error();
    if (!want_dose) return r->flux;
    if (!r->dose) return CalcError::data_load("dose missing");
    return *r->dose;
}

// The first `cut.count` layers with the last cut short; each Σ comes from the
// importance function's memory, resolved the way layer_macro_xs resolves it.
struct CachedStack {
    const std::vector<Layer>& layers;
    Truncation cut;
    Particle particle;
    std::vector<ImportanceFunction::LayerCache>& cache;
    const Interruption& interruption;

    size_t size() const { return cut.count; }
    double thickness_cm(size_t i) const { return i + 1 == cut.count ? cut.last_thickness_cm : layers[i].thickness_cm; }
    Result<double> macro_xs(size_t i, double energy_ev) const {
        const Layer& layer = layers[i];
        if (!layer.material) return 0.0;
        ImportanceFunction::LayerCache& memo = cache[i];
        const std::uint64_t key = energy_key(energy_ev);
        if (const auto found = memo.macro_xs.find(key); found != memo.macro_xs.end()) return found->second;
        // Resolving is the slow part of a first evaluation over many layers; never remembered.
        if (interruption.poll(8)) return CalcError::interrupted();
        if (!memo.fractions) memo.fractions = mass_fractions(*layer.material);
        Result<double> sigma = memo.fractions->ok()
                                   ? macro_xs_of_fractions(memo.fractions->value(), layer.material->density_g_cm3,
                                                           particle, energy_ev)
                                   : Result<double>(memo.fractions->error());
        memo.macro_xs.emplace(key, sigma);
        return sigma;
    }
    // For the layered build-up (called after macro_xs succeeded for the layer).
    bool has_material(size_t i) const { return layers[i].material.has_value(); }
    uint32_t gp_material(size_t i) const {
        ImportanceFunction::LayerCache& memo = cache[i];
        if (!memo.gp_material) {
            if (!memo.fractions) memo.fractions = mass_fractions(*layers[i].material);
            memo.gp_material = closest_gp_material(memo.fractions->ok() ? std::span<const NuclideFraction>(
                                                                              memo.fractions->value())
                                                                        : std::span<const NuclideFraction>());
        }
        return *memo.gp_material;
    }
};

// ln(M_j / I(s_j)) on 1025 equally spaced radii, floored at 0 and non-decreasing, read
// back by linear interpolation; M_j is I_ref, raised by every I(s_i) past the reference
// radius with i <= j.
class DepthProfile {
public:
    static Result<DepthProfile> sample(ImportanceFunction& importance_fn, const Source& source, double reference_cm,
                                       double outer_cm) {
        const Result<double> reference = importance_fn(source, reference_cm);
        if (!reference) return reference.error();
        // Past the reference the depth counts from the highest importance met so far: a
        // response that first rises (secondary photons are born in the shield, none in a
        // void) is measured from its peak; a falling one keeps the reference.
        double numerator = std::max(*reference, kTinyImportance);
        DepthProfile profile;
        profile.peak_importance_ = *reference;
        for (size_t j = 0; j <= kProfileIntervals; ++j) {
            const double s = static_cast<double>(j) * outer_cm / static_cast<double>(kProfileIntervals);
            const Result<double> value = importance_fn(source, s);
            if (!value) return value.error();
            if (s > reference_cm) numerator = std::max(numerator, *value);
            profile.radius_cm_[j] = s;
            profile.depth_[j] = std::max(0.0, std::log(numerator / std::max(*value, kTinyImportance)));
            // I(0) = 1 is a convention, not an evaluation of the response
            if (s > 0) profile.peak_importance_ = std::max(profile.peak_importance_, *value);
        }
        for (size_t j = 1; j <= kProfileIntervals; ++j) {
            profile.depth_[j] = std::max(profile.depth_[j], profile.depth_[j - 1]);
        }
        return profile;
    }

    // A profile of depths given at the equally spaced radii of sample(), floored at 0 and
    // made non-decreasing the same way.
    static DepthProfile from_depths(std::span<const double, kDepthProfileSamples> depths, double outer_cm) {
        DepthProfile profile;
        for (size_t j = 0; j <= kProfileIntervals; ++j) {
            profile.radius_cm_[j] = static_cast<double>(j) * outer_cm / static_cast<double>(kProfileIntervals);
            profile.depth_[j] = std::max(0.0, depths[j]);
            if (j > 0) profile.depth_[j] = std::max(profile.depth_[j], profile.depth_[j - 1]);
        }
        return profile;
    }

    double at(double x_cm) const {
        if (x_cm <= radius_cm_.front()) return depth_.front();
        if (x_cm >= radius_cm_.back()) return depth_.back();
        size_t lo = 0, hi = kProfileIntervals;
        while (hi - lo > 1) {
            const size_t mid = (lo + hi) / 2;
            if (radius_cm_[mid] <= x_cm) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        return depth_[lo] +
               (x_cm - radius_cm_[lo]) / std::max(radius_cm_[hi] - radius_cm_[lo], 1e-30) * (depth_[hi] - depth_[lo]);
    }

    // The largest importance at the reference radius and the samples past the centre.
    double peak_importance() const { return peak_importance_; }

private:
    double peak_importance_ = 0.0;
    std::array<double, kProfileIntervals + 1> radius_cm_{};
    std::array<double, kProfileIntervals + 1> depth_{};
};

// The radius in [r_in, r_out] where the profile reaches `target`, to 1e-12 cm.
double radius_at_depth(const DepthProfile& profile, double target, double r_in_cm, double r_out_cm) {
    double lo = r_in_cm, hi = r_out_cm;
    for (int halvings = 0; halvings < 64; ++halvings) {
        const double mid = (lo + hi) / 2;
        if (target <= profile.at(mid)) {
            hi = mid;
        } else {
            lo = mid;
        }
        if (hi - lo < 1e-12) break;
    }
    return (lo + hi) / 2;
}

// Interior edges the subdivision of one layer places (before the one that may fall on its outer edge).
double subdivision_steps(const DepthProfile& profile, double r_in_cm, double r_out_cm, double log_ratio) {
    const double rise = profile.at(r_out_cm) - profile.at(r_in_cm);
    return rise > log_ratio ? std::floor(rise / log_ratio) : 0.0;
}

// Edges at every `log_ratio` of depth inside each layer, plus the layer boundaries; an
// error, before any edge is placed, when there would be more than kMaxRadialEdges.
Result<std::vector<double>> subdivided_edges(const DepthProfile& profile, std::span<const double> outer_radii_cm,
                                             double log_ratio, const Interruption& interruption) {
    double needed = 1.0;
    double r_in = 0.0;
    for (const double r_out : outer_radii_cm) {
        needed += subdivision_steps(profile, r_in, r_out, log_ratio) + 1.0;
        r_in = r_out;
    }
    if (needed > static_cast<double>(kMaxRadialEdges)) {
        return CalcError::grid_too_fine(needed, static_cast<double>(kMaxRadialEdges));
    }
    std::vector<double> edges{0.0};
    edges.reserve(static_cast<size_t>(needed));
    r_in = 0.0;
    for (const double r_out : outer_radii_cm) {
        const double v = profile.at(r_in), w = profile.at(r_out);
        if (w - v > log_ratio) {
            const double steps = subdivision_steps(profile, r_in, r_out, log_ratio);
            for (std::uint64_t k = 1; static_cast<double>(k) <= steps; ++k) {
                const double target = v + log_ratio * static_cast<double>(k);
                if (std::abs(w - target) < 1e-9) continue;  // the outer boundary already sits there
                // A bisection of the profile per edge, a million edges at most: a few seconds.
                if (interruption.poll(16)) return CalcError::interrupted();
                edges.push_back(radius_at_depth(profile, target, r_in, r_out));
            }
        }
        edges.push_back(r_out);
        r_in = r_out;
    }
    return edges;
}

// Drops edges closer than `min_width` to the last kept one, inside out; the outer edge
// always stays last, replacing a kept edge that sits too close to it.
std::vector<double> merged_edges(std::span<const double> edges, double min_width_cm) {
    std::vector<double> kept{edges.front()};
    for (size_t i = 1; i + 1 < edges.size(); ++i) {
        if (edges[i] - kept.back() >= min_width_cm) kept.push_back(edges[i]);
    }
    const double outer = edges.back();
    if (outer - kept.back() >= min_width_cm || kept.size() == 1) {
        kept.push_back(outer);
    } else {
        kept.back() = outer;
    }
    return kept;
}

// Each layer's outer radius, summed innermost first.
std::vector<double> outer_radii(std::span<const Layer> layers) {
    std::vector<double> radii_cm;
    radii_cm.reserve(layers.size());
    double outer_cm = 0.0;
    for (const Layer& layer : layers) {
        outer_cm = outer_cm + layer.thickness_cm;
        radii_cm.push_back(outer_cm);
    }
    return radii_cm;
}

// The grid of a profile: edges at every `log_ratio` of depth inside each layer (or only the
// layer boundaries when it is not a positive finite number), then bins narrower than
// `min_width_cm` merged outward.
Result<std::vector<double>> edges_of_profile(const DepthProfile& profile, std::span<const double> outer_radii_cm,
                                             double log_ratio, double min_width_cm,
                                             const Interruption& interruption = Interruption::never()) {
    std::vector<double> edges{0.0};
    if (log_ratio > 0 && std::isfinite(log_ratio)) {
        Result<std::vector<double>> subdivided = subdivided_edges(profile, outer_radii_cm, log_ratio, interruption);
        if (!subdivided) return subdivided.error();
        edges = std::move(*subdivided);
    } else {
        edges.insert(edges.end(), outer_radii_cm.begin(), outer_radii_cm.end());
    }
    if (min_width_cm > 0 && edges.size() >= 2) edges = merged_edges(edges, min_width_cm);
    return edges;
}

}  // namespace

std::vector<double> edges_clear_of_margin(std::span<const double> edges, double margin_cm) {
    if (edges.size() < 2 || !(margin_cm > 0)) return {edges.begin(), edges.end()};
    const double inner_cm = edges.back() - margin_cm;
    std::vector<double> kept;
    kept.reserve(edges.size());
    for (size_t i = 0; i + 1 < edges.size(); ++i) {
        if (i == 0 || edges[i] <= inner_cm) kept.push_back(edges[i]);
    }
    kept.push_back(edges.back());
    return kept;
}

Truncation truncate_at(std::span<const Layer> layers, double r_cm) {
    Truncation cut;
    double inner_cm = 0.0;
    for (const Layer& layer : layers) {
        const double t = layer.thickness_cm;
        if (inner_cm + t <= r_cm + kBoundaryToleranceCm) {
            ++cut.count;
            cut.last_thickness_cm = t;
            inner_cm = inner_cm + t;
            continue;
        }
        if (inner_cm < r_cm - kBoundaryToleranceCm) {
            ++cut.count;
            cut.last_thickness_cm = r_cm - inner_cm;
        }
        break;
    }
    return cut;
}

std::vector<Layer> truncated_copy(std::span<const Layer> layers, double r_cm) {
    const Truncation cut = truncate_at(layers, r_cm);
    std::vector<Layer> kept(layers.begin(), layers.begin() + static_cast<std::ptrdiff_t>(cut.count));
    if (!kept.empty()) kept.back().thickness_cm = cut.last_thickness_cm;
    return kept;
}

Result<double> importance(std::span<const Layer> layers, const Source& source, const Quantity& quantity,
                          double r_cm, const BuildupModel& buildup, const Interruption& interruption) {
    if (auto refused = shield_extent_error(layers)) return *refused;
    if (!(r_cm >= 0)) return CalcError::invalid_grid("r_cm must be a radius >= 0 cm, got " + list_element(r_cm));
    if (r_cm == 0) return 1.0;
    const std::vector<Layer> kept = truncated_copy(layers, r_cm);
    if (kept.empty()) return 1.0;
    Result<double> response = 0.0;
    switch (quantity.kind) {
        case Quantity::Kind::Flux:
            response = flux_or_dose(shield_flux(kept, source, buildup, interruption), false);
            break;
        case Quantity::Kind::Dose:
            response = flux_or_dose(shield_dose(kept, source, quantity.geometry, buildup, interruption), true);
            break;
        case Quantity::Kind::SecondaryPhotonDose: {
            const auto coupled = calculate_secondary_photon_dose_rate(kept, quantity.geometry, buildup,
                                                                      source.energy.max_energy_ev(), interruption);
            if (!coupled) return coupled.error();
            response = coupled->secondary_photon_dose;
            break;
        }
    }
    if (!response) return response.error();
    return spherical_importance(r_cm, *response);
}

// ---- the importance function for many radii ----

ImportanceFunction::ImportanceFunction(std::span<const Layer> layers, Quantity quantity, Particle particle,
                                       BuildupModel buildup, const Interruption& interruption)
    : layers_(layers.begin(), layers.end()),
      refused_(shield_extent_error(layers)),
      quantity_(std::move(quantity)),
      particle_(particle),
      buildup_(std::move(buildup)),
      interruption_(interruption),
      cache_(layers_.size()) {}

Result<double> ImportanceFunction::operator()(const Source& source, double r_cm) {
    if (refused_) return *refused_;
    if (r_cm <= 0) return 1.0;
    const Truncation cut = truncate_at(layers_, r_cm);
    if (interruption_.poll(cut.count + 1)) return CalcError::interrupted();
    if (cut.count == 0) return 1.0;
    const Result<double> r = response(source, cut);
    if (!r) return r.error();
    return spherical_importance(r_cm, *r);
}

Result<double> ImportanceFunction::response(const Source& source, const Truncation& cut) {
    const EnergySpec& energy = source.energy;
    if (buildup_.kind == BuildupModel::Kind::RemovalDiffusion && quantity_.kind != Quantity::Kind::SecondaryPhotonDose) {
        // The build-up of the shield cut at r is its own field: solved for the cut shield.
        std::vector<Layer> kept(layers_.begin(), layers_.begin() + static_cast<std::ptrdiff_t>(cut.count));
        kept.back().thickness_cm = cut.last_thickness_cm;
        const Source of_particle{energy, particle_, 0.0, {}};
        return quantity_.kind == Quantity::Kind::Flux
                   ? flux_or_dose(shield_flux(kept, of_particle, buildup_, interruption_), false)
                   : flux_or_dose(shield_dose(kept, of_particle, quantity_.geometry, buildup_, interruption_), true);
    }
    const CachedStack stack{layers_, cut, particle_, cache_, interruption_};
    switch (quantity_.kind) {
        case Quantity::Kind::Flux:
            // the refusal calculate_uncollided_flux makes before its kernel
            if (auto refused = energy.is_mono ? buildup_particle_error(buildup_, particle_) : std::nullopt) {
                return *refused;
            }
            return flux_or_dose(energy.is_mono ? flux_kernel(stack, buildup_, energy.energy_ev)
                                               : spectrum_kernel(stack, energy.lines, particle_, buildup_, std::nullopt,
                                                                 interruption_),
                                false);
        case Quantity::Kind::Dose:
            return flux_or_dose(
                energy.is_mono ? dose_kernel(stack, particle_, buildup_, quantity_.geometry, energy.energy_ev)
                               : spectrum_kernel(stack, energy.lines, particle_, buildup_, quantity_.geometry,
                                                 interruption_),
                true);
        case Quantity::Kind::SecondaryPhotonDose: {
            const auto coupled =
                coupled_evaluator(energy.max_energy_ev()).evaluate(cut.count, cut.last_thickness_cm, interruption_);
            if (!coupled) return coupled.error();
            return coupled->secondary_photon_dose;
        }
    }
    return CalcError::data_load("unknown quantity");
}

CoupledDoseEvaluator& ImportanceFunction::coupled_evaluator(double energy_ev) {
    const std::uint64_t key = energy_key(energy_ev);
    for (auto& [known, evaluator] : coupled_) {
        if (known == key) return *evaluator;
    }
    coupled_.emplace_back(
        key, std::make_unique<CoupledDoseEvaluator>(layers_, quantity_.geometry, buildup_, energy_ev));
    return *coupled_.back().second;
}

// ---- radial grid ----

Result<SampledGrid> sample_radial_grid(ImportanceFunction& importance_fn, std::span<const Layer> layers,
                                       const Source& source, double log_ratio_per_bin, double min_bin_width_cm) {
    if (auto refused = shield_extent_error(layers)) return *refused;
    const std::vector<double> outer_radii_cm = outer_radii(layers);
    const double outer_cm = outer_radii_cm.empty() ? 0.0 : outer_radii_cm.back();
    const double first_cm = outer_radii_cm.empty() ? 0.0 : outer_radii_cm.front();
    const double reference_cm = std::max(first_cm, 1e-6) * 0.001 + 1e-6;
    const Result<DepthProfile> profile = DepthProfile::sample(importance_fn, source, reference_cm, outer_cm);
    if (!profile) return profile.error();
    SampledGrid grid{{0.0}, profile->peak_importance()};
    if (layers.empty()) return grid;
    Result<std::vector<double>> edges =
        edges_of_profile(*profile, outer_radii_cm, log_ratio_per_bin, min_bin_width_cm, importance_fn.interruption());
    if (!edges) return edges.error();
    grid.edges = std::move(*edges);
    return grid;
}

Result<std::vector<double>> build_radial_grid_from_depths(std::span<const double, kDepthProfileSamples> depths,
                                                          std::span<const Layer> layers, double log_ratio_per_bin,
                                                          double min_bin_width_cm) {
    if (auto refused = shield_extent_error(layers)) return *refused;
    const std::vector<double> outer_radii_cm = outer_radii(layers);
    if (layers.empty()) return std::vector<double>{0.0};
    return edges_of_profile(DepthProfile::from_depths(depths, outer_radii_cm.back()), outer_radii_cm, log_ratio_per_bin,
                            min_bin_width_cm);
}

Result<std::vector<double>> build_radial_grid(ImportanceFunction& importance_fn, std::span<const Layer> layers,
                                              const Source& source, double log_ratio_per_bin,
                                              double min_bin_width_cm) {
    Result<SampledGrid> grid = sample_radial_grid(importance_fn, layers, source, log_ratio_per_bin, min_bin_width_cm);
    if (!grid) return grid.error();
    return std::move(grid->edges);
}

Result<std::vector<double>> build_radial_grid(std::span<const Layer> layers, const Source& source,
                                              const Quantity& quantity, double log_ratio_per_bin,
                                              double min_bin_width_cm, const BuildupModel& buildup,
                                              const Interruption& interruption) {
    ImportanceFunction importance_fn(layers, quantity, source.particle, buildup, interruption);
    return build_radial_grid(importance_fn, layers, source, log_ratio_per_bin, min_bin_width_cm);
}

std::optional<std::string> radial_grid_problem(std::span<const double> r_grid, std::optional<double> outer_radius_cm) {
    if (r_grid.size() < 2) return std::nullopt;
    for (size_t i = 0; i < r_grid.size(); ++i) {
        if (!std::isfinite(r_grid[i])) return "r_grid edge " + std::to_string(i) + " is " + list_element(r_grid[i]);
    }
    if (r_grid[0] != 0) return "r_grid must start at 0 cm, starts at " + list_element(r_grid[0]);
    for (size_t i = 1; i < r_grid.size(); ++i) {
        if (!(r_grid[i] > r_grid[i - 1])) {
            return "r_grid must be strictly increasing: edge " + std::to_string(i) + " (" + list_element(r_grid[i]) +
                   ") is not above edge " + std::to_string(i - 1) + " (" + list_element(r_grid[i - 1]) + ")";
        }
    }
    if (outer_radius_cm && r_grid.back() < *outer_radius_cm * (1 - 1e-9)) {
        return "r_grid must reach the outer radius " + list_element(*outer_radius_cm) + " cm, ends at " + list_element(r_grid.back());
    }
    return std::nullopt;
}

Result<GridDiagnostics> grid_diagnostics(std::span<const double> r_grid, std::span<const Layer> layers,
                                         const Interruption& interruption) {
    if (auto refused = shield_extent_error(layers)) return *refused;
    GridDiagnostics d;
    for (const Layer& layer : layers) d.total_thickness_cm += layer.thickness_cm;
    if (auto problem = radial_grid_problem(r_grid, d.total_thickness_cm)) return CalcError::invalid_grid(*problem);
    if (r_grid.size() < 2) return d;
    d.n_bins = static_cast<std::int64_t>(r_grid.size() - 1);
    d.min_bin_width_cm = r_grid[1] - r_grid[0];
    // The midpoints ascend, so one walk through the layers finds the layer of each.
    size_t layer = 0;
    double inner_cm = 0.0;
    for (size_t i = 0; i + 1 < r_grid.size(); ++i) {
        if (interruption.poll()) return CalcError::interrupted();
        const double width = r_grid[i + 1] - r_grid[i];
        d.min_bin_width_cm = std::min(d.min_bin_width_cm, width);
        d.max_bin_width_cm = std::max(d.max_bin_width_cm, width);
        const double mid = (r_grid[i] + r_grid[i + 1]) * 0.5;
        while (layer < layers.size() && !(mid < inner_cm + layers[layer].thickness_cm)) {
            if (interruption.poll()) return CalcError::interrupted();
            inner_cm += layers[layer].thickness_cm;
            ++layer;
        }
        if (layer < layers.size() && inner_cm <= mid && !layers[layer].material) ++d.bins_in_voids;
    }
    return d;
}

// ---- lower bounds ----

Result<BoundTable> lower_bounds(ImportanceFunction& importance_fn, const Source& source,
                                std::span<const double> radial_edges, std::span<const double> energy_edges,
                                double floor) {
    if (radial_edges.size() < 2 || energy_edges.size() < 2) return BoundTable{};
    std::vector<double> source_energies;
    if (source.energy.is_mono) {
        source_energies.push_back(source.energy.energy_ev);
    } else {
        for (const auto& line : source.energy.lines) source_energies.push_back(line.energy_ev);
    }
    BoundTable table;
    double largest = kTinyImportance;
    for (size_t k = 0; k + 1 < energy_edges.size(); ++k) {
        const double lo = energy_edges[k], hi = energy_edges[k + 1];
        const bool holds_source =
            std::any_of(source_energies.begin(), source_energies.end(), [&](double e) { return lo <= e && e <= hi; });
        // A bin without a source line is represented by its geometric-mean energy.
        const Source bin_source = holds_source ? source : Source{EnergySpec::mono(std::sqrt(lo * hi)), source.particle, 0.0, {}};
        std::vector<double> row;
        row.reserve(radial_edges.size() - 1);
        for (size_t i = 0; i + 1 < radial_edges.size(); ++i) {
            const double mid = (radial_edges[i] + radial_edges[i + 1]) * 0.5;
            const Result<double> value = importance_fn(bin_source, mid);
            if (!value && value.error().kind == CalcError::Kind::Interrupted) return value.error();
            const double cell = value && *value >= kTinyImportance ? *value : kTinyImportance;
            largest = std::max(largest, cell);
            row.push_back(cell);
        }
        table.push_back(std::move(row));
    }
    for (auto& row : table) {
        // The division can round the floored value one last bit below the floor; the bounds
        // promise [floor, 1], so the floor is applied again after it.
        for (double& v : row) v = std::max(std::max(v, floor * largest) / largest, floor);
    }
    return table;
}

Result<BoundTable> lower_bounds(std::span<const Layer> layers, const Source& source, const Quantity& quantity,
                                std::span<const double> radial_edges, std::span<const double> energy_edges,
                                double floor) {
    if (auto refused = shield_extent_error(layers)) return *refused;
    ImportanceFunction importance_fn(layers, quantity, source.particle);
    return lower_bounds(importance_fn, source, radial_edges, energy_edges, floor);
}

// ---- energy bounds and the plan ----

std::optional<std::string> energy_bounds_problem(std::span<const double> energy_bounds_ev) {
    if (energy_bounds_ev.empty()) return std::nullopt;
    if (energy_bounds_ev.size() < 2) return "energy_bounds needs at least 2 edges, got 1";
    for (size_t i = 0; i < energy_bounds_ev.size(); ++i) {
        if (!(energy_bounds_ev[i] > 0) || !std::isfinite(energy_bounds_ev[i])) {
            return "energy_bounds edge " + std::to_string(i) + " is " + list_element(energy_bounds_ev[i]) +
                   ", not a finite energy > 0 eV";
        }
        if (i > 0 && !(energy_bounds_ev[i] > energy_bounds_ev[i - 1])) {
            return "energy_bounds must be strictly increasing: edge " + std::to_string(i) + " (" +
                   list_element(energy_bounds_ev[i]) + ") is not above edge " + std::to_string(i - 1) + " (" +
                   list_element(energy_bounds_ev[i - 1]) + ")";
        }
    }
    return std::nullopt;
}

std::array<double, 2> auto_energy_bounds(const Source& source, Particle target) {
    const double e_max = source.energy.max_energy_ev();
    if (target == Particle::Neutron) return {1e-5, std::max(1.1 * e_max, 1e7)};
    double hi = 1.1 * e_max;
    if (source.particle == Particle::Neutron) hi = std::max(hi, 1e7);
    return {1000.0, hi};
}

Result<std::optional<WeightWindowPlan>> build_weight_windows_maybe(std::span<const Layer> layers,
                                                                   const Source& source, const Quantity& quantity,
                                                                   Particle target, double log_ratio_per_bin,
                                                                   double min_bin_width_cm,
                                                                   const BuildupModel& buildup, double bound_floor,
                                                                   double tally_margin_cm,
                                                                   std::span<const double> energy_bounds,
                                                                   const Interruption& interruption) {
    using MaybePlan = std::optional<WeightWindowPlan>;
    if (auto refused = shield_extent_error(layers)) return *refused;
    if (auto problem = energy_bounds_problem(energy_bounds)) return CalcError::invalid_grid(*problem);
    const double outer_cm = shield_outer_radius_cm(layers);
    if (layers.empty() || outer_cm <= 0) return MaybePlan{};
    if (buildup.kind == BuildupModel::Kind::RemovalDiffusion && source.particle == Particle::Neutron &&
        target == Particle::Neutron && quantity.kind != Quantity::Kind::SecondaryPhotonDose) {
        return build_removal_diffusion_plan(layers, source, quantity, log_ratio_per_bin, min_bin_width_cm, bound_floor,
                                            tally_margin_cm, energy_bounds, interruption);
    }
    if (buildup.kind == BuildupModel::Kind::Layered && source.particle == Particle::Photon &&
        target == Particle::Photon && quantity.kind != Quantity::Kind::SecondaryPhotonDose) {
        return build_outward_plan(layers, source, quantity, buildup, log_ratio_per_bin, min_bin_width_cm, bound_floor,
                                  tally_margin_cm, energy_bounds, interruption);
    }

    ImportanceFunction importance_fn(layers, quantity, source.particle, buildup, interruption);
    const Result<double> inner = importance_fn(source, outer_cm * 1e-6);
    if (!inner) return inner.error();
    const Result<double> outer = importance_fn(source, outer_cm);
    if (!outer) return outer.error();

    Result<SampledGrid> grid = sample_radial_grid(importance_fn, layers, source, log_ratio_per_bin, min_bin_width_cm);
    if (!grid) return grid.error();
    // Depth from the importance's peak: at the centre for the flux and dose, where the inner
    // point decides; inside the shield for secondary photons, which are born in it.
    const double peak = std::max(*inner, grid->peak_importance);
    const double tau_total =
        std::max(0.0, std::log(std::max(peak, kTinyImportance) / std::max(*outer, kTinyImportance)));
    if (tally_margin_cm > 0) grid->edges = edges_clear_of_margin(grid->edges, tally_margin_cm);
    if (tau_total < 3 || grid->edges.size() < 4) return MaybePlan{};
    if (buildup.kind == BuildupModel::Kind::None && source.particle == Particle::Neutron &&
        target == Particle::Neutron && quantity.kind != Quantity::Kind::SecondaryPhotonDose) {
        // The uncollided importance of neutrons is trusted only where the group solve's
        // importance rises nearly as far: past that gap the bounds at the surface sit more
        // than an upper-bound ratio below what the scattered population asks, and the run
        // spends itself splitting (a shield whose group solve fails is planned as before).
        const Result<double> rise = removal_diffusion_rise(layers, source, quantity, interruption);
        if (!rise && rise.error().kind == CalcError::Kind::Interrupted) return rise.error();
        if (rise && tau_total - *rise > kUntrustedDepthGap) return MaybePlan{};
    }

    WeightWindowPlan plan;
    const auto bounds = auto_energy_bounds(source, target);
    if (energy_bounds.empty()) {
        plan.energy_bounds.assign(bounds.begin(), bounds.end());
    } else {
        plan.energy_bounds.assign(energy_bounds.begin(), energy_bounds.end());
    }
    Result<BoundTable> bounds_table = lower_bounds(importance_fn, source, grid->edges, plan.energy_bounds, bound_floor);
    if (!bounds_table) return bounds_table.error();
    plan.lower_bounds = std::move(*bounds_table);
    plan.r_grid = std::move(grid->edges);
    plan.tau_total = tau_total;
    plan.particle = target;
    return MaybePlan{std::move(plan)};
}

}  // namespace halcyte
