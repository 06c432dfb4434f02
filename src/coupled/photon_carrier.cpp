#include "coupled/photon_carrier.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "coupled/ray_fluxes.hpp"
#include "kernel/buildup.hpp"
#include "kernel/gp_buildup.hpp"
#include "kernel/layered_buildup.hpp"
#include "kernel/physics.hpp"

namespace halcyte {
namespace {

// Birth radii whose dose is bounded by this share of the estimated secondary dose are left out.
constexpr double kNegligibleShare = 1e-10;
constexpr size_t kCoarseStride = 128;
constexpr double kCoarseSpan = 1.0;
constexpr double kComputedShare = 1e-2;
constexpr double kInterpolationTolerance = 1e-4;
// The photon energies of the built-in G-P coefficients; photon build-up outside takes the
// coefficients of the nearest end.
constexpr double kGpLowestEv = 15e3;
constexpr double kGpHighestEv = 15e6;

}  // namespace

bool set_outside_paths(const PhotonPaths& paths, std::span<LayerPhotons> photons, std::span<LayerPhotons> thermal,
                       CarrierScratch& scratch) {
    const size_t count = paths.shells.layer_count();
    const bool moderated = !thermal.empty();
    PhotonEnergies& energies = paths.energies;
    // Every emitted energy once, ascending: each medium's list is.
    std::vector<uint32_t>& ascending = scratch.ascending;
    std::vector<uint32_t>& merged = scratch.merged;
    ascending.clear();
    const auto by_energy = [&](uint32_t a, uint32_t b) { return energies.energy_ev(a) < energies.energy_ev(b); };
    const auto merge_in = [&](const std::vector<uint32_t>& ids) {
        merged.clear();
        std::merge(ascending.begin(), ascending.end(), ids.begin(), ids.end(), std::back_inserter(merged), by_energy);
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
        std::swap(ascending, merged);
    };
    for (const size_t j : paths.material_media) {
        merge_in(photons[j].ids);
        if (moderated) merge_in(thermal[j].ids);
    }

    // μ × t of the layers outside each layer, summed from the outer surface inward, at the
    // energies some layer further in emits.
    std::vector<double> outside(energies.size(), 0.0);
    std::vector<size_t> innermost(energies.size(), count);  // the first layer emitting it
    for (size_t j = count; j-- > 0;) {
        for (const uint32_t id : photons[j].ids) innermost[id] = j;
        if (moderated) {
            for (const uint32_t id : thermal[j].ids) innermost[id] = j;
        }
    }
    for (size_t j = count; j-- > 0;) {
        for (const uint32_t id : photons[j].ids) photons[j].outside_path.push_back(outside[id]);
        if (moderated) {
            LayerPhotons& out = thermal[j];
            for (const uint32_t id : out.ids) out.outside_path.push_back(outside[id]);
        }
        if (j == 0) break;
        if (paths.interruption.poll(4)) return false;
        // In ascending energy, so each element's table is searched on from the energy before.
        for (const uint32_t id : ascending) {
            if (innermost[id] >= j) continue;
            const Memo m = paths.mu(j, id);
            if (m.ok()) outside[id] = outside[id] + m.value * paths.shells.thickness_cm(j);
        }
    }
    return true;
}

PhotonCarrier::PhotonCarrier(const PhotonPaths& paths, const BuildupModel& photon_buildup, CarrierScratch& scratch,
                             const LayeredMedia* layered)
    : paths_(paths),
      photon_buildup_(photon_buildup),
      scratch_(scratch),
      layered_(photon_buildup.kind == BuildupModel::Kind::Layered ? layered : nullptr),
      edges_in_(paths.shells.layer_count(), 0) {
    scratch_.inner_edges.clear();
    scratch_.mu.resize(paths.shells.layer_count());
}

void PhotonCarrier::enter_layer(size_t j) {
    const size_t medium = paths_.media[j];
    if (edges_in_[medium] || !std::ranges::binary_search(paths_.material_media, medium)) return;
    edges_in_[medium] = 1;
    std::vector<double>& inner_edges = scratch_.inner_edges;
    for (const size_t element : paths_.attenuation.step_elements(medium)) {
        for (const auto& [lo, hi] : paths_.attenuation.edges_ev(element)) {
            inner_edges.push_back(lo);
            inner_edges.push_back(hi);
        }
    }
    std::sort(inner_edges.begin(), inner_edges.end());
    inner_edges.erase(std::unique(inner_edges.begin(), inner_edges.end()), inner_edges.end());
}

// The flux at the detector is a smooth function of the photon energy between absorption
// edges. Per layer it is computed at coarse energies (below), at the energies whose share of
// the layer's estimated dose exceeds kComputedShare, and then at the midpoint of every
// stretch where interpolating ln flux linearly in ln e between computed energies would be
// off there by more than kInterpolationTolerance of the dose (the layer's estimate or, when
// larger, the dose of the layers before), counted over the energies of the stretch; the
// rest is interpolated quadratically in ln e through the two ends and the midpoint of its
// stretch (whose error is far below that of the linear test, and without the linear rule's
// bias where ln flux is curved).
std::optional<CalcError> PhotonCarrier::carry(const LayerQuadrature* along_shells, size_t j,
                                              std::span<const double> density, LayerPhotons& p, RayFluxes* rays,
                                              bool thermal) {
    const size_t count = paths_.shells.layer_count();
    const Interruption& interruption = paths_.interruption;
    std::vector<double>& mu = scratch_.mu;
    std::vector<double>& built_up = scratch_.built_up;
    const std::vector<double>& inner_edges = scratch_.inner_edges;
    std::vector<size_t>& coarse = scratch_.coarse;
    const bool scattered = photon_buildup_.kind != BuildupModel::Kind::None;
    const size_t n = p.ids.size();
    double negligible_flux = 0.0;
    bool stopped = false;
    std::optional<CalcError> failure;
    const auto transport = [&](size_t i) {
        // One transport is a few hundred exponentials per birth radius: many units of work.
        if (stopped || (stopped = interruption.poll(16 * count))) return;
        if (rays) {
            p.set_computed(i, rays->flux(j, thermal, p.ids[i]));
            return;
        }
        const LayerQuadrature& quadrature = *along_shells;
        // For continuum bins a layer without a photon cross-section adds nothing to the
        // path (the lines met every cross-section above).
        for (size_t k = 0; k < count; ++k) {
            const Memo m = paths_.mu(k, p.ids[i]);
            mu[k] = m.ok() ? m.value : 0.0;
        }
        if (!scattered) {
            p.set_computed(i, quadrature.flux(mu, density, negligible_flux));
            return;
        }
        const double e = std::clamp(paths_.energies.energy_ev(p.ids[i]), kGpLowestEv, kGpHighestEv);
        std::optional<GpCoefficients> gp;
        if (photon_buildup_.kind == BuildupModel::Kind::Ans643) {
            Result<GpCoefficients> found = ans643_coefficients(photon_buildup_.material, e);
            if (!found) {
                failure = found.error();
                stopped = true;
                return;
            }
            gp = *found;
        }
        const auto nodes = quadrature.radial_nodes();
        built_up.resize(nodes.size());
        if (layered_) {
            if (auto error = layered_built_up(j, e, density, nodes)) {
                failure = std::move(error);
                stopped = true;
                return;
            }
            p.set_computed(i, quadrature.flux(mu, built_up, negligible_flux));
            return;
        }
        for (size_t r = 0; r < nodes.size(); ++r) {
            const double path = mu[j] * nodes[r].depth_cm + p.outside_path[i];
            built_up[r] = density[r] * (gp ? gp_factor(*gp, path) : analytic_buildup_factor(photon_buildup_, path));
        }
        p.set_computed(i, quadrature.flux(mu, built_up, negligible_flux));
    };
    // The first and last energy, one at least every kCoarseSpan in ln e and every
    // kCoarseStride energies, and the two energies either side of each end of an
    // absorption edge of this layer or one further in: no stretch between computed
    // energies spans one. (The edges of the layers outside are in the outside path.)
    coarse.assign(1, 0);
    size_t step = 0;
    for (size_t i = 1; i < n; ++i) {
        const double below = paths_.energies.energy_ev(p.ids[i - 1]);
        while (step < inner_edges.size() && inner_edges[step] <= below) ++step;
        if (step < inner_edges.size() && inner_edges[step] <= paths_.energies.energy_ev(p.ids[i])) {
            if (coarse.back() != i - 1) coarse.push_back(i - 1);
            coarse.push_back(i);
        } else if (i + 1 == n || p.log_energy[i] - p.log_energy[coarse.back()] >= kCoarseSpan ||
                   i - coarse.back() >= kCoarseStride) {
            coarse.push_back(i);
        }
    }
    for (const size_t i : coarse) transport(i);
    std::vector<double>& contribution = scratch_.contribution;
    contribution.resize(n);
    contribution[0] = p.dose_per_flux[0] * p.flux[0];
    double estimate = contribution[0];
    for (size_t c = 0; c + 1 < coarse.size(); ++c) {
        const size_t a = coarse[c], b = coarse[c + 1];
        for (size_t i = a + 1; i <= b; ++i) {
            contribution[i] = p.dose_per_flux[i] * p.interpolated(i, a, b);
            estimate = estimate + contribution[i];
        }
    }
    const double scale = std::max({estimate, secondary_, scale_floor_});
    // The energies that carry a good part of the dose (strong lines) are computed, not
    // interpolated, and end the stretches around them.
    std::vector<size_t>& nodes = scratch_.nodes;
    nodes.clear();
    for (size_t c = 0, i = 0; i < n; ++i) {
        if (c < coarse.size() && coarse[c] == i) {
            nodes.push_back(i);
            ++c;
        } else if (contribution[i] > kComputedShare * scale) {
            transport(i);
            nodes.push_back(i);
        }
    }
    // A computed flux also serves its neighbours: the threshold is the layer's, not its own.
    negligible_flux = p.largest_dose_per_flux > 0 ? kNegligibleShare * scale / p.largest_dose_per_flux : 0.0;
    const double tolerance = kInterpolationTolerance * scale;
    std::vector<std::pair<size_t, size_t>>& stretches = scratch_.stretches;
    for (size_t c = 0; c + 1 < nodes.size(); ++c) stretches.emplace_back(nodes[c], nodes[c + 1]);
    while (!stretches.empty()) {
        const auto [a, b] = stretches.back();
        stretches.pop_back();
        if (b - a < 2) continue;
        const size_t m = (a + b) / 2;
        transport(m);
        double weight = 0.0;
        for (size_t i = a + 1; i < b; ++i) weight = weight + p.dose_per_flux[i];
        if (std::abs(p.interpolated(m, a, b) - p.flux[m]) * weight > tolerance) {
            stretches.emplace_back(m, b);
            stretches.emplace_back(a, m);
            continue;
        }
        for (size_t i = a + 1; i < b; ++i) p.flux[i] = p.interpolated(i, a, m, b);
    }
    if (stopped) return failure ? *failure : CalcError::interrupted();
    for (size_t i = 0; i < n; ++i) secondary_ = secondary_ + p.dose_per_flux[i] * p.flux[i];
    return std::nullopt;
}

std::optional<CalcError> PhotonCarrier::layered_built_up(size_t j, double gp_energy_ev,
                                                         std::span<const double> density,
                                                         std::span<const RadialNode> nodes) {
    const size_t count = paths_.shells.layer_count();
    const std::vector<double>& mu = scratch_.mu;
    std::vector<BuildupSegment>& segments = scratch_.segments;
    for (size_t r = 0; r < nodes.size(); ++r) {
        // From the birth point out: the rest of layer j, then every layer outside it.
        const double depth_cm = nodes[r].depth_cm;
        segments.clear();
        segments.push_back({layered_->gp_material[j], mu[j] * depth_cm});
        for (size_t k = j + 1; k < count; ++k) {
            if (!layered_->material[k]) continue;
            const double t = paths_.shells.thickness_cm(k);
            segments.push_back({layered_->gp_material[k], mu[k] * t});
        }
        const Result<double> b = layered_buildup_factor(segments, gp_energy_ev, &gp_lookups_);
        if (!b) return b.error();
        scratch_.built_up[r] = density[r] * *b;
    }
    return std::nullopt;
}

}  // namespace halcyte
