// Uncollided photons born in concentric spherical shells, carried to a detector point on the
// outer surface: the shell integral over the birth radius r and over the sphere of radius r.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace halcyte {

// A birth radius of one layer's radial quadrature.
struct RadialNode {
    double radius_cm;
    // dr weight times r / (2R): the flux at the detector from a source density s(r) in the
    // layer is the sum over its nodes of s(r) · weight · ∫ e^(-P) d(ln d).
    double weight;
    double depth_cm;        // below the layer's outer surface
    double u_span;          // ln((R + r) / (R - r))
    size_t first_angular;   // its angular nodes: [first_angular, end_angular)
    size_t end_angular;
};

// Quadrature nodes of the shell integral for one stack of layers. Everything here depends on
// the geometry alone, so one set serves every photon energy and every source density.
//
// Radial rule, per layer: depth x = t / (1 + e^(-w)) below the outer face, the trapezoidal rule
// in w (step 0.8, w from -16 to 14). Toward either face the depth (or height) falls off as
// e^(±w): the own-layer photon attenuation e^(-μ x), the neutron attenuation from the inner
// face e^(-Σ (t - x)) and the logarithmic singularity of the sphere average at the detector
// all become smooth bumps that decay at both ends, whatever μ, Σ and t, and for such
// integrands the trapezoidal rule converges geometrically.
// Angular rule, per birth radius: u = ln d from ln(R - r) to ln(R + r) (the 1/d² of the
// kernel and the Jacobian of the sphere cancel to du), three-point Gauss-Legendre panels
// starting at 1/100 of the range (at most 0.01) next to the shortest path and widening by 3 up
// to a width of 1: the steep decay of e^(-P) next to the shortest path for optically deep
// birth points is resolved, and the transition of e^(-μ d) at d ≈ 1/μ is covered wherever it
// falls. The range is cut where the segment starts to cross a sphere inside the birth radius
// (the length inside it grows as a square root there), and the panels start small again.
class ShellQuadrature {
public:
    explicit ShellQuadrature(std::span<const double> thicknesses_cm);

    size_t layer_count() const { return layer_first_radial_.size() - 1; }
    double outer_radius_cm() const { return outer_radius_cm_; }
    std::span<const RadialNode> radial_nodes(size_t layer) const {
        return std::span<const RadialNode>(radial_).subspan(
            layer_first_radial_[layer], layer_first_radial_[layer + 1] - layer_first_radial_[layer]);
    }

    // The uncollided flux at the detector (cm⁻² per unit of the source) from photons born in
    // `layer` with the density density_at_nodes[i] (per cm³) at its i-th radial node, for the
    // attenuation coefficients mu_per_cm of every layer. P = Σ μ_k × (length inside layer k) is
    // the photon path from the birth point to the detector through every layer the segment
    // crosses, voids and inner layers included. Birth radii whose contribution cannot exceed
    // `negligible` (see flux_bound_at) are left out.
    double flux_from_layer(size_t layer, std::span<const double> mu_per_cm, std::span<const double> density_at_nodes,
                           double negligible = 0.0) const;

    // An upper bound of flux_from_layer: every path replaced by the radial one, the shortest.
    double flux_bound(size_t layer, std::span<const double> mu_per_cm, std::span<const double> density_at_nodes) const;

private:
    struct AngularNode {
        double weight;       // du weight
        size_t first_layer;  // the innermost layer the path reaches
        size_t first_length; // lengths_cm_[first_length + k - first_layer] inside layer k, up to the last
    };
    // The radial path from the layer's outer face to the detector.
    double path_outside(size_t layer, std::span<const double> mu_per_cm) const;
    // A radial node's bound: density · weight · e^(-shortest path) · (range of u).
    double node_bound(const RadialNode& node, double shortest_path, double density) const;
    std::vector<size_t> layer_first_radial_;
    std::vector<RadialNode> radial_;
    std::vector<AngularNode> angular_;
    std::vector<double> lengths_cm_;
    std::vector<double> thickness_cm_;
    double outer_radius_cm_ = 0.0;
};

// The flux at the detector from photons of one energy born in every layer: the sum over layers
// of ShellQuadrature::flux_from_layer with densities[j] the density at layer j's radial nodes
// (empty for a layer without a source).
double flux_from_shells(const ShellQuadrature& quadrature, std::span<const double> mu_per_cm,
                        std::span<const std::vector<double>> densities);

}  // namespace halcyte
