// Weight-window planning: the importance function of a shield, radial meshes that
// follow its fall, grid diagnostics, lower-bound tables, energy bounds and the plan.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/interruption.hpp"
#include "data/nuclide_data.hpp"
#include "coupled/secondary_gamma.hpp"
#include "model/buildup_model.hpp"
#include "model/layer.hpp"
#include "model/source.hpp"

namespace halcyte {

// The response whose fall through the shield drives the plan.
struct Quantity {
    enum class Kind { Flux, Dose, SecondaryPhotonDose };
    Kind kind = Kind::Flux;
    std::string geometry;  // kept as given; checked only when a dose is computed

    static Quantity flux() { return {}; }
    static Quantity dose(std::string geometry) { return {Kind::Dose, std::move(geometry)}; }
    static Quantity secondary_photon_dose(std::string geometry) {
        return {Kind::SecondaryPhotonDose, std::move(geometry)};
    }
};

// The shield cut at a radius: the first `count` layers, the last of them with thickness
// `last_thickness_cm` (whole layers keep their own). Boundaries within 1e-12 cm of the
// radius count as reached, so no sliver of the next layer is kept.
struct Truncation {
    size_t count = 0;
    double last_thickness_cm = 0.0;
};
Truncation truncate_at(std::span<const Layer> layers, double r_cm);
std::vector<Layer> truncated_copy(std::span<const Layer> layers, double r_cm);

// 4πr² times the response of the shield cut at r, with `buildup` evaluated at the optical
// depth of r (none: the uncollided response; for secondary photons it is the neutron
// build-up of the coupled dose); 1 at r <= 0 and wherever nothing of the shield is kept.
// Computed afresh on a truncated copy.
// A NaN or negative radius is refused (InvalidGrid). Polls `interruption`.
Result<double> importance(std::span<const Layer> layers, const Source& source, const Quantity& quantity,
                          double r_cm, const BuildupModel& buildup = BuildupModel::none(),
                          const Interruption& interruption = {});

// The same function for many radii of one shield: each layer's mass fractions and Σ
// at every energy met are resolved once, and the coupled dose keeps one evaluator per
// neutron energy. Values and errors equal those of importance() bit for bit.
class ImportanceFunction {
public:
    // Every evaluation polls `interruption` (kept by reference) and returns
    // CalcError::interrupted() once it says stop.
    ImportanceFunction(std::span<const Layer> layers, Quantity quantity, Particle particle,
                       BuildupModel buildup = BuildupModel::none(),
                       const Interruption& interruption = Interruption::never());
    // `source` must be of the particle given at construction.
    Result<double> operator()(const Source& source, double r_cm);
    // What the work done for this function polls (also the grid placed from its samples).
    const Interruption& interruption() const { return interruption_; }

    // What one layer resolved so far: its mass fractions and its Σ per energy (by bits).
    struct LayerCache {
        std::optional<Result<std::vector<NuclideFraction>>> fractions;
        std::unordered_map<std::uint64_t, Result<double>> macro_xs;
        std::optional<std::uint32_t> gp_material;  // for the layered build-up
    };

private:
    Result<double> response(const Source& source, const Truncation& cut);
    CoupledDoseEvaluator& coupled_evaluator(double energy_ev);

    std::vector<Layer> layers_;
    std::optional<CalcError> refused_;  // of the whole shield, before any radius is looked at
    Quantity quantity_;
    Particle particle_;
    BuildupModel buildup_;
    const Interruption& interruption_;
    std::vector<LayerCache> cache_;
    std::vector<std::pair<std::uint64_t, std::unique_ptr<CoupledDoseEvaluator>>> coupled_;
};

// At most this many radial edges before merging: a finer subdivision is refused with
// GridTooFine rather than truncated, and refused before any edge is placed.
inline constexpr std::int64_t kMaxRadialEdges = 1'000'000;

// Radial bin edges from 0 to the outer radius, each bin spanning about `log_ratio_per_bin`
// of importance fall (natural log), bins narrower than `min_bin_width_cm` merged outward.
Result<std::vector<double>> build_radial_grid(std::span<const Layer> layers, const Source& source,
                                              const Quantity& quantity, double log_ratio_per_bin,
                                              double min_bin_width_cm,
                                              const BuildupModel& buildup = BuildupModel::none(),
                                              const Interruption& interruption = {});
// The same through an existing importance function (which remembers what it resolved).
Result<std::vector<double>> build_radial_grid(ImportanceFunction& importance_fn, std::span<const Layer> layers,
                                              const Source& source, double log_ratio_per_bin,
                                              double min_bin_width_cm);
// The grid with the largest importance its sampling met: at the reference radius and at
// the profile samples past the centre (I(0) = 1 is a convention, not an evaluation).
struct SampledGrid {
    std::vector<double> edges;
    double peak_importance = 0.0;
};
Result<SampledGrid> sample_radial_grid(ImportanceFunction& importance_fn, std::span<const Layer> layers,
                                       const Source& source, double log_ratio_per_bin, double min_bin_width_cm);

// The radial grid of a depth profile given at this many equally spaced radii from 0 to the
// outer radius (the sampling build_radial_grid uses): the depth, floored at 0 and made
// non-decreasing, gets an edge at every `log_ratio_per_bin` inside each layer, beside the
// layer boundaries, and bins narrower than `min_bin_width_cm` are merged outward.
inline constexpr size_t kDepthProfileSamples = 1025;
Result<std::vector<double>> build_radial_grid_from_depths(std::span<const double, kDepthProfileSamples> depths,
                                                          std::span<const Layer> layers, double log_ratio_per_bin,
                                                          double min_bin_width_cm);

struct GridDiagnostics {
    std::int64_t n_bins = 0;
    double min_bin_width_cm = 0.0;
    double max_bin_width_cm = 0.0;
    std::int64_t bins_in_voids = 0;
    double total_thickness_cm = 0.0;
};
// Why `r_grid` cannot be a plan's radial grid, or nothing: its edges must be finite, strictly
// increasing and start at 0 (a grid of fewer than two edges has no bins and passes); with an
// outer radius, the last edge must reach it (within 1e-9 of it).
std::optional<std::string> radial_grid_problem(std::span<const double> r_grid,
                                               std::optional<double> outer_radius_cm = std::nullopt);
// Refuses a grid radial_grid_problem finds fault with (InvalidGrid); linear in edges plus layers.
Result<GridDiagnostics> grid_diagnostics(std::span<const double> r_grid, std::span<const Layer> layers,
                                         const Interruption& interruption = {});

// The smallest lower bound relative to the largest, unless a plan is asked for another.
inline constexpr double kDefaultBoundFloor = 1e-6;

// Normalised lower weight-window bounds, rows per energy bin, one value per radial bin,
// in [floor, 1] with 1 at the most important cell; failing cells take the floor, which
// must lie in (0, 1]. The only error is an interruption of the importance function.
using BoundTable = std::vector<std::vector<double>>;
Result<BoundTable> lower_bounds(std::span<const Layer> layers, const Source& source, const Quantity& quantity,
                                std::span<const double> radial_edges, std::span<const double> energy_edges,
                                double floor = kDefaultBoundFloor);
Result<BoundTable> lower_bounds(ImportanceFunction& importance_fn, const Source& source,
                                std::span<const double> radial_edges, std::span<const double> energy_edges,
                                double floor = kDefaultBoundFloor);

// Why `energy_bounds_ev` cannot be a plan's energy edges (at least two, finite, > 0, strictly
// increasing), or nothing; an empty list passes (the plan's own edges).
std::optional<std::string> energy_bounds_problem(std::span<const double> energy_bounds_ev);

// [lo, hi] in eV for the particle whose weights the windows control.
std::array<double, 2> auto_energy_bounds(const Source& source, Particle target);

struct WeightWindowPlan {
    std::vector<double> r_grid;
    std::vector<double> energy_bounds;
    BoundTable lower_bounds;  // (nE, nr)
    double tau_total = 0.0;  // ln(I_peak / I(R))
    Particle particle = Particle::Neutron;  // the target: whose weights the windows control
};

// The plan, or nothing when the shield is too thin (depth under 3) or its grid too
// coarse (fewer than 3 bins) for weight windows to pay off. The depth is measured from
// the largest importance at R·1e-6 and at the grid's own evaluation points down to I(R).
// `bound_floor` is the floor of the lower bounds, in (0, 1]; no edge is kept inside the
// last `tally_margin_cm` (0: every edge; the bins are counted after the drop). `energy_bounds`
// (eV) are the windows' energy edges, empty for auto_energy_bounds (one bin). A neutron plan of
// a neutron source with the removal-diffusion build-up comes from the group solve's adjoint
// (planning/removal_diffusion_plan.hpp).
Result<std::optional<WeightWindowPlan>> build_weight_windows_maybe(std::span<const Layer> layers,
                                                                   const Source& source, const Quantity& quantity,
                                                                   Particle target, double log_ratio_per_bin,
                                                                   double min_bin_width_cm,
                                                                   const BuildupModel& buildup = BuildupModel::none(),
                                                                   double bound_floor = kDefaultBoundFloor,
                                                                   double tally_margin_cm = 0.0,
                                                                   std::span<const double> energy_bounds = {},
                                                                   const Interruption& interruption = {});

// The edges without those inside the last `margin_cm` before the outer edge (the centre and
// the outer edge always stay), so a tally shell of that thickness lies in one bin.
std::vector<double> edges_clear_of_margin(std::span<const double> edges, double margin_cm);

}  // namespace halcyte
