// The shield, source and build-up model values every calculation works on.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "material.hpp"

namespace halcyte {

enum class Particle { Neutron = 0, Photon = 1 };

std::string_view particle_name(Particle particle);
// Exactly "neutron" or "photon".
std::optional<Particle> parse_particle(std::string_view name);

struct SpectrumLine {
    double energy_ev;
    double weight;
};

// One energy, or an ordered list of weighted lines (weights normalised by the calculations).
struct EnergySpec {
    bool is_mono = true;
    double energy_ev = 0.0;
    std::vector<SpectrumLine> lines;

    static EnergySpec mono(double energy_ev) { return {true, energy_ev, {}}; }
    static EnergySpec spectrum(std::vector<SpectrumLine> lines) { return {false, 0.0, std::move(lines)}; }
    // The mono energy, or the largest line energy (0 for an empty spectrum).
    double max_energy_ev() const;
};

struct Source {
    EnergySpec energy;
    Particle particle = Particle::Neutron;
};

// A spherical shell; no material means a void.
struct Layer {
    std::optional<Material> material;
    double thickness_cm = 0.0;
};

// The five coefficients of the geometric-progression (G-P) build-up form.
struct GpCoefficients {
    double b = 0.0;
    double c = 0.0;
    double a = 0.0;
    double xk = 0.0;
    double d = 0.0;
};

struct BuildupModel {
    enum class Kind { None, Linear, Polynomial, Taylor, Constant, GeometricProgression, Ans643 };
    Kind kind = Kind::None;
    double a = 0.0;  // linear slope, or the Taylor A
    double alpha1 = 0.0;
    double alpha2 = 0.0;
    double value = 0.0;  // constant
    std::vector<double> coeffs;
    GpCoefficients gp;     // geometric_progression
    std::string material;  // ans643: a material of the built-in G-P table

    static BuildupModel none() { return {}; }
    static BuildupModel linear(double a) { return {Kind::Linear, a, 0, 0, 0, {}, {}, {}}; }
    static BuildupModel polynomial(std::vector<double> c) {
        return {Kind::Polynomial, 0, 0, 0, 0, std::move(c), {}, {}};
    }
    static BuildupModel taylor(double a, double alpha1, double alpha2) {
        return {Kind::Taylor, a, alpha1, alpha2, 0, {}, {}, {}};
    }
    static BuildupModel constant(double value) { return {Kind::Constant, 0, 0, 0, value, {}, {}, {}}; }
    static BuildupModel geometric_progression(GpCoefficients gp) {
        return {Kind::GeometricProgression, 0, 0, 0, 0, {}, gp, {}};
    }
    // The name is not checked here; ans643_model (gp_buildup.hpp) checks it.
    static BuildupModel ans643(std::string material) {
        return {Kind::Ans643, 0, 0, 0, 0, {}, {}, std::move(material)};
    }

    // B(tau) at the total optical thickness tau, for every kind that depends on tau alone
    // (all but Ans643, which needs the photon energy: buildup_factor in gp_buildup.hpp).
    double factor(double tau) const;
};

// The six irradiation geometries in canonical order.
inline constexpr std::array<std::string_view, 6> kDoseGeometries = {"AP", "PA", "RLAT", "LLAT", "ROT", "ISO"};
bool is_dose_geometry(std::string_view name);

}  // namespace halcyte
