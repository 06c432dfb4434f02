#include "coupled/stack_carrier.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "coupled/ray_fluxes.hpp"
#include "coupled/ray_transport.hpp"
#include "coupled/shell_transport.hpp"

namespace halcyte {
namespace {

// Layers whose dose is bounded by this share of another layer's are left out, from this many layers.
constexpr double kNegligibleShare = 1e-10;
constexpr size_t kBoundFromLayers = 16;
// Stacks of more runs of one medium than this are integrated along rays (ray_transport.hpp).
constexpr size_t kRunsForRays = 16;

void densities_at(const std::function<double(size_t, double)>& density, size_t j, std::span<const RadialNode> nodes,
                  std::vector<double>& out) {
    out.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) out[i] = density(j, nodes[i].radius_cm);
}

// Per layer, a bound on its dose (empty where none is taken: few layers, or a photon build-up,
// which the bound leaves out). Every path from a birth point to the detector crosses each shell
// outside it at least radially, so the flux of photons born in layer j is at most
// e^(-outside path) Σ density · weight · u_span over its birth radii, and its dose at most that
// times the dose per flux summed over its photons.
std::vector<double> dose_bounds(const PhotonPaths& paths, const PhotonSources& sources,
                                const BuildupModel& photon_buildup) {
    const size_t count = paths.shells.layer_count();
    std::vector<double> bounds;
    if (count < kBoundFromLayers || photon_buildup.kind != BuildupModel::Kind::None) return bounds;
    bounds.assign(count, 0.0);
    std::vector<double> density;
    const auto bound_of = [&](const LayerPhotons& p, std::span<const RadialNode> nodes) {
        double reach = 0.0, dose_per_flux = 0.0;
        for (size_t i = 0; i < nodes.size(); ++i) reach = reach + density[i] * nodes[i].weight * nodes[i].u_span;
        for (size_t i = 0; i < p.ids.size(); ++i) dose_per_flux = dose_per_flux + p.dose_per_flux[i] * std::exp(-p.outside_path[i]);
        return reach * dose_per_flux;
    };
    for (size_t j = 0; j < count; ++j) {
        const std::vector<RadialNode> nodes = layer_radial_nodes(paths.shells, j);
        if (!sources.photons[j].ids.empty()) {
            densities_at(sources.uncollided, j, nodes, density);
            bounds[j] = bound_of(sources.photons[j], nodes);
        }
        if (sources.thermal_source[j]) {
            densities_at(sources.thermal, j, nodes, density);
            bounds[j] = bounds[j] + bound_of(sources.thermal_photons[j], nodes);
        }
    }
    return bounds;
}

}  // namespace

Result<double> carry_every_layer(const PhotonPaths& paths, const PhotonSources& sources,
                                 const BuildupModel& photon_buildup, const LayeredMedia& layered,
                                 CarrierScratch& scratch) {
    const ShellStack& shells = paths.shells;
    const size_t count = shells.layer_count();
    const Interruption& interruption = paths.interruption;
    // Many runs of one medium: the shell integral along rays from the detector, every layer at
    // once per photon energy (without a photon build-up, which needs each birth point's depth).
    std::optional<RayQuadrature> rays;
    std::optional<RayFluxes> ray_fluxes;
    if (shells.run_count() > kRunsForRays && photon_buildup.kind == BuildupModel::Kind::None) {
        rays.emplace(shells, sources.sigma_per_cm);
        const auto ray_nodes = rays->nodes();
        std::vector<double> uncollided(ray_nodes.size(), 0.0), thermal;
        if (!sources.thermal_photons.empty()) thermal.assign(ray_nodes.size(), 0.0);
        for (const RayQuadrature::Crossing& c : rays->crossings()) {
            const bool emits = !sources.photons[c.layer].ids.empty(), diffuses = sources.thermal_source[c.layer];
            for (const auto [first, n] : {std::pair{c.thin_first, c.thin_count}, std::pair{c.fine_first, c.fine_count}}) {
                for (size_t i = first; i < first + n; ++i) {
                    if (emits) uncollided[i] = sources.uncollided(c.layer, ray_nodes[i].radius_cm);
                    if (diffuses) thermal[i] = sources.thermal(c.layer, ray_nodes[i].radius_cm);
                }
            }
        }
        ray_fluxes.emplace(*rays, std::move(uncollided), std::move(thermal), paths, sources.photons,
                           sources.thermal_photons);
    }
    // Carries the photons of layer j; the error of the interruption or of the photon build-up.
    std::vector<double> density;
    const auto carry_layer = [&](PhotonCarrier& carrier, size_t j) -> std::optional<CalcError> {
        if (interruption.poll(16 * count)) return CalcError::interrupted();
        LayerPhotons& photons = sources.photons[j];
        if (ray_fluxes) {
            if (!photons.ids.empty()) {
                if (auto failure = carrier.carry(nullptr, j, {}, photons, &*ray_fluxes, false)) return failure;
            }
            if (sources.thermal_source[j]) {
                if (auto failure = carrier.carry(nullptr, j, {}, sources.thermal_photons[j], &*ray_fluxes, true)) {
                    return failure;
                }
            }
            return std::nullopt;
        }
        const LayerQuadrature quadrature(shells, j);
        const auto nodes = quadrature.radial_nodes();
        if (!photons.ids.empty()) {
            densities_at(sources.uncollided, j, nodes, density);
            if (auto failure = carrier.carry(&quadrature, j, density, photons)) return failure;
        }
        if (sources.thermal_source[j]) {
            densities_at(sources.thermal, j, nodes, density);
            if (auto failure = carrier.carry(&quadrature, j, density, sources.thermal_photons[j])) return failure;
        }
        return std::nullopt;
    };
    const std::vector<double> bounds = dose_bounds(paths, sources, photon_buildup);
    // The dose of the layer with the largest bound, carried on its own: the layers whose bound is
    // below kNegligibleShare of it are left out.
    double least_kept = 0.0, largest_dose = 0.0;
    if (!bounds.empty()) {
        const size_t largest = static_cast<size_t>(std::max_element(bounds.begin(), bounds.end()) - bounds.begin());
        CarrierScratch alone_scratch;
        PhotonCarrier alone(paths, photon_buildup, alone_scratch, &layered);
        for (size_t j = 0; j <= largest; ++j) alone.enter_layer(j);
        if (auto failure = carry_layer(alone, largest)) return *failure;
        largest_dose = alone.dose();
        least_kept = kNegligibleShare * largest_dose;
    }
    PhotonCarrier carrier(paths, photon_buildup, scratch, &layered);
    // Each layer's energies are chosen against the dose of the layers before it or, when larger,
    // that layer's: the minor layers inside need no finer interpolation than the total warrants.
    carrier.set_scale_floor(largest_dose);
    for (size_t j = 0; j < count; ++j) {
        carrier.enter_layer(j);
        if (sources.photons[j].ids.empty() && !sources.thermal_source[j]) continue;
        if (!bounds.empty() && bounds[j] < least_kept) continue;
        if (auto failure = carry_layer(carrier, j)) return *failure;
    }
    return carrier.dose();
}

}  // namespace halcyte
