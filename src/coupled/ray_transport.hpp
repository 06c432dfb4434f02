// The shell integral along rays from the detector, for stacks of many runs of one medium: each
// ray crosses every layer at most twice, so one pass at a photon energy costs a few nodes per
// layer crossed and serves every layer at once.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "coupled/shell_transport.hpp"

namespace halcyte {

// The flux at a point on the outer surface is (1/2) ∫₀¹ dμ ∫ s(r(x)) e^(-P(x)) dx over the rays
// into the stack, μ the cosine of a ray to the inward normal, x the distance along it and P the
// photon path from x back to the detector.
//
// Angular rule: in the impact parameter b = R √(1 - μ²), panels between breaks at run boundaries
// (all when few, else the outermost eight and up to 24 more spread over the rest); in each,
// b² = β₀² + (β₁² - β₀²) sin² φ takes out the square-root kinks of the chord lengths at both
// ends and the 1/b of a source ∝ 1/r² at the centre; four-point Gauss-Legendre in φ, the
// outermost panel graded toward grazing rays (φ → π/2, where a strong absorber's chord rises
// from nothing over μ ≈ 1/(μ_ph R)).
// Along a ray, per crossing of a layer: the crossing cut into pieces no longer than 1.5 neutron
// mean free paths and a third of the least radius, three-point Gauss-Legendre on each where the
// crossing is thin for the photons at hand (μ Δx ≤ 2), else the first piece in panels graded from
// the end nearer the detector (widths 1/64, 3/64, 12/64, 48/64 of it); the chord through the
// centre of the innermost layer in x = b sinh w, which makes 1/r² = 1/(b² + x²) smooth, after the
// first half of its inbound half graded as the rest.
class RayQuadrature {
public:
    // sigma_per_cm: each layer's neutron attenuation, to which the crossings of a layer are cut
    // (none: geometry alone).
    explicit RayQuadrature(const ShellStack& stack, std::span<const double> sigma_per_cm = {});

    // A node of a layer crossing: its radius (for the source density), its offset from the start
    // of the crossing, and its weight (dx times the ray's).
    struct Node {
        double radius_cm;
        double offset_cm;
        double weight;
    };
    struct Crossing {
        size_t layer;
        double length_cm;
        size_t thin_first, thin_count;  // the three-point nodes
        size_t fine_first, fine_count;  // the graded nodes
    };
    struct Ray {
        size_t first_crossing, crossing_count;  // from the detector inward and out again
    };

    std::span<const Node> nodes() const { return nodes_; }
    std::span<const Crossing> crossings() const { return crossings_; }
    std::span<const Ray> rays() const { return rays_; }

    // Adds to flux[k] for every layer k with want[k] the flux at the detector per unit source of
    // layer k, given the attenuation coefficients of every layer and the source densities at the
    // nodes (density_at_nodes[i] for node i). A crossing beyond a path of 745 adds nothing.
    void flux(std::span<const double> mu_per_cm, std::span<const double> density_at_nodes,
              std::span<const unsigned char> want, std::span<double> flux) const;
    // The same for two sources at once (one exponential per node): the second's density and
    // flux may be empty.
    void flux(std::span<const double> mu_per_cm, std::span<const double> density_a, std::span<const double> density_b,
              std::span<const unsigned char> want, std::span<double> flux_a, std::span<double> flux_b) const;

private:
    const ShellStack* stack_;
    std::vector<Node> nodes_;
    std::vector<Crossing> crossings_;
    std::vector<Ray> rays_;
};

// The flux at the detector from photons of one energy born in every layer with the density
// density(layer, r) per cm³, along rays: the counterpart of flux_from_shells.
template <class Density>
double flux_along_rays(const ShellStack& stack, std::span<const double> mu_per_cm, Density&& density,
                       std::span<const double> sigma_per_cm = {}) {
    const RayQuadrature rays(stack, sigma_per_cm);
    std::vector<double> at_nodes(rays.nodes().size(), 0.0);
    for (const auto& crossing : rays.crossings()) {
        for (size_t i = crossing.thin_first; i < crossing.thin_first + crossing.thin_count; ++i) {
            at_nodes[i] = density(crossing.layer, rays.nodes()[i].radius_cm);
        }
        for (size_t i = crossing.fine_first; i < crossing.fine_first + crossing.fine_count; ++i) {
            at_nodes[i] = density(crossing.layer, rays.nodes()[i].radius_cm);
        }
    }
    std::vector<unsigned char> want(stack.layer_count(), 1);
    std::vector<double> flux(stack.layer_count(), 0.0);
    rays.flux(mu_per_cm, at_nodes, want, flux);
    double total = 0.0;
    for (const double f : flux) total = total + f;
    return total;
}

}  // namespace halcyte
