// A build-up model as a plain value: its kind and parameters. The factors themselves are
// the kernel's (kernel/buildup.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halcyte {

// The five coefficients of the geometric-progression (G-P) build-up form.
struct GpCoefficients {
    double b = 0.0;
    double c = 0.0;
    double a = 0.0;
    double xk = 0.0;
    double d = 0.0;
};

struct BuildupModel {
    enum class Kind { None, Linear, Polynomial, Taylor, Constant, GeometricProgression, Ans643, Layered, RemovalDiffusion };
    Kind kind = Kind::None;
    double a = 0.0;  // linear slope, or the Taylor A
    double alpha1 = 0.0;
    double alpha2 = 0.0;
    double value = 0.0;  // constant
    std::vector<double> coeffs;
    GpCoefficients gp;     // geometric_progression
    std::string material;  // ans643: a material of the built-in G-P table
    // layered: the built-in G-P table's index of each material layer's material, innermost
    // first; empty: each chosen from the layer's composition.
    std::vector<uint32_t> gp_materials;

    static BuildupModel none() { return {}; }
    static BuildupModel linear(double a) { return {Kind::Linear, a, 0, 0, 0, {}, {}, {}, {}}; }
    static BuildupModel polynomial(std::vector<double> c) {
        return {Kind::Polynomial, 0, 0, 0, 0, std::move(c), {}, {}, {}};
    }
    static BuildupModel taylor(double a, double alpha1, double alpha2) {
        return {Kind::Taylor, a, alpha1, alpha2, 0, {}, {}, {}, {}};
    }
    static BuildupModel constant(double value) { return {Kind::Constant, 0, 0, 0, value, {}, {}, {}, {}}; }
    static BuildupModel geometric_progression(GpCoefficients gp) {
        return {Kind::GeometricProgression, 0, 0, 0, 0, {}, gp, {}, {}};
    }
    // The name is not checked here; ans643_model (kernel/gp_buildup.hpp) checks it.
    static BuildupModel ans643(std::string material) {
        return {Kind::Ans643, 0, 0, 0, 0, {}, {}, std::move(material), {}};
    }
    // The indices are not checked here; layered_model (kernel/layered_buildup.hpp) makes them.
    static BuildupModel layered(std::vector<uint32_t> gp_materials) {
        return {Kind::Layered, 0, 0, 0, 0, {}, {}, {}, std::move(gp_materials)};
    }
    // Neutrons: the collided field of the multigroup removal-diffusion solve of the shield
    // (neutron/removal_diffusion.hpp); no factor of τ alone.
    static BuildupModel removal_diffusion() { return {Kind::RemovalDiffusion, 0, 0, 0, 0, {}, {}, {}, {}}; }
};

}  // namespace halcyte
