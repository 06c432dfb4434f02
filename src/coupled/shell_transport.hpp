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
    // Distances d from near_d_min to near_d_max (none when equal) keep the segment inside the
    // outermost run of one material: that part of ∫ e^(-P) du is E1(μ d_min) - E1(μ d_max).
    double near_d_min;
    double near_d_max;
    size_t first_angular;   // its angular nodes: [first_angular, end_angular), a whole number of blocks
    size_t end_angular;
};

// kBlock angular nodes of one birth radius side by side: the innermost run any of their paths
// reaches, and where their lengths start (kBlock per run from first_run on). A path that dips
// deep crosses every run, one near the shortest path only those outside the birth radius, so each
// block stores and sums the runs it reaches.
struct AngularBlock {
    size_t first_run;
    size_t first_length;
};

// The layers' outer radii, innermost first: what every layer's quadrature is built on.
class ShellStack {
public:
    // media[k] names layer k's material: layers with the same value attenuate alike at every
    // energy, so no path has a kink where they meet (empty: every layer its own).
    explicit ShellStack(std::span<const double> thicknesses_cm, std::span<const size_t> media = {});
    // Runs of neighbouring layers of one medium: a path is summed per run, not per layer.
    size_t run_count() const { return run_first_layer_.size(); }
    size_t run_of(size_t layer) const { return run_of_layer_[layer]; }
    size_t run_first_layer(size_t run) const { return run_first_layer_[run]; }
    double run_inner_radius_cm(size_t run) const { return boundary_cm_[run_first_layer_[run]]; }
    size_t layer_count() const { return thickness_cm_.size(); }
    double outer_radius_cm() const { return boundary_cm_.back(); }
    double inner_radius_cm(size_t layer) const { return boundary_cm_[layer]; }
    double thickness_cm(size_t layer) const { return thickness_cm_[layer]; }

private:
    std::vector<double> thickness_cm_;
    std::vector<double> boundary_cm_;  // boundary_cm_[k]: inner radius of layer k; the last is R
    std::vector<size_t> run_of_layer_, run_first_layer_;
};

// The birth radii of the radial rule below over one layer, without their angular nodes: enough
// to bound what the layer can send to the detector, Σ density · weight · u_span · e^(-radial path).
std::vector<RadialNode> layer_radial_nodes(const ShellStack& stack, size_t layer);

// Quadrature nodes of the shell integral over one layer of a stack. They depend on the
// geometry alone, so one set serves every photon energy and every source density; the set of
// one layer holds (nodes × runs crossed) lengths, so layers are built one at a time.
//
// Radial rule, per layer: depth x = t / (1 + e^(-w)) below the outer face, the trapezoidal rule
// in w (step 0.9, w from -16 to 13.7). Toward either face the depth (or height) falls off as
// e^(±w): the own-layer photon attenuation e^(-μ x), the neutron attenuation from the inner
// face e^(-Σ (t - x)) and the logarithmic singularity of the sphere average at the detector
// all become smooth bumps that decay at both ends, whatever μ, Σ and t, and for such
// integrands the trapezoidal rule converges geometrically.
// Angular rule, per birth radius: u = ln d from ln(R - r) to ln(R + r) (the 1/d² of the
// kernel and the Jacobian of the sphere cancel to du), three-point Gauss-Legendre panels
// starting at 1/100 of the range (at most 0.01) next to the shortest path and widening by 3 up
// to a width of 2: the steep decay of e^(-P) next to the shortest path for optically deep
// birth points is resolved, and the fall of e^(-μ d) at d ≈ 1/μ is covered wherever it lies.
// The range is cut where the segment starts to cross a sphere inside the birth radius (the
// length inside it grows as a square root there) where the medium changes, for the six such
// spheres nearest below the birth radius; there the panels start again at 0.1 of the rest.
// Next to the detector: a birth point in the outermost run of one material at radius r,
// whose inner radius is a, sees the detector along segments that stay inside that run until
// they graze the sphere of radius a, at g = √(R² - a²) + √(r² - a²) (R + r for a = 0), and
// there P = μ d; that part is E1(μ (R - r)) - E1(μ g), exactly, and the panels start at ln g,
// 0.1 of the rest wide, as after any break. This takes the logarithmic singularity at the
// detector out of the quadrature, and with it the whole angular range of a homogeneous sphere.
//
// The nodes of a birth radius are evaluated four side by side (padded with zero weights), each
// path the sum over the runs it reaches of μ times the stored length.
class LayerQuadrature {
public:
    LayerQuadrature(const ShellStack& stack, size_t layer);

    std::span<const RadialNode> radial_nodes() const { return radial_; }

    // The uncollided flux at the detector (cm⁻² per unit of the source) from photons born in
    // the layer with the density density_at_nodes[i] (per cm³) at its i-th radial node, for
    // the attenuation coefficients mu_per_cm of every layer of the stack. P = Σ μ_k × (length
    // inside layer k) is the photon path from the birth point to the detector through every
    // layer the segment crosses, voids and inner layers included. Birth radii whose
    // contribution cannot exceed `negligible` (density · weight · e^(-radial path) · range of
    // u, an upper bound) are left out.
    double flux(std::span<const double> mu_per_cm, std::span<const double> density_at_nodes,
                double negligible = 0.0) const;

    // Angular nodes come in blocks of this many (padded with zero weights), so that a block's
    // paths and exponentials are evaluated side by side.
    static constexpr size_t kBlock = 4;

private:
    const ShellStack* stack_;
    size_t layer_;
    std::vector<RadialNode> radial_;
    std::vector<double> weights_;     // du weight per angular node
    std::vector<AngularBlock> blocks_;  // per kBlock angular nodes
    // Per block and run q from its first_run: the length inside run q of each of its nodes'
    // segments, one run after another.
    std::vector<double> lengths_cm_;
};

// The flux at the detector from photons of one energy born in every layer with the density
// density(layer, r) per cm³: the shell integral of each layer summed, innermost first.
template <class Density>
double flux_from_shells(const ShellStack& stack, std::span<const double> mu_per_cm, Density&& density) {
    double flux = 0.0;
    std::vector<double> at_nodes;
    for (size_t j = 0; j < stack.layer_count(); ++j) {
        const LayerQuadrature quadrature(stack, j);
        at_nodes.clear();
        for (const RadialNode& node : quadrature.radial_nodes()) at_nodes.push_back(density(j, node.radius_cm));
        flux = flux + quadrature.flux(mu_per_cm, at_nodes);
    }
    return flux;
}

}  // namespace halcyte
