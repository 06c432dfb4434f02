// The point kernel: optical thickness, uncollided flux with build-up, transmission and dose
// for a point source at the centre of concentric spherical shells.
#pragma once

#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data.hpp"
#include "error.hpp"
#include "gp_buildup.hpp"
#include "interruption.hpp"
#include "types.hpp"

namespace halcyte {

inline constexpr double kAvogadro = 6.02214076e23;
inline constexpr double kBarnCm2 = 1e-24;
inline constexpr double kFourPi = 12.566370614359172;
inline constexpr double kPicoSievert = 1e-12;

struct CalcResult {
    std::optional<double> dose;  // Sv per source particle; absent for flux-only results
    double flux = 0.0;
    double optical_thickness = 0.0;
    double transmission_fraction = 0.0;
    double buildup_factor = 0.0;
    double total_distance_cm = 0.0;
    double source_strength = 1.0;
};

// Σ of one layer (cm⁻¹); a void gives 0 without any lookup.
Result<double> layer_macro_xs(const Layer& layer, Particle particle, double energy_ev);
// Σ from already resolved mass fractions and density, summed in the fractions' order.
Result<double> macro_xs_of_fractions(std::span<const NuclideFraction> fractions, double density_g_cm3,
                                     Particle particle, double energy_ev);

Result<CalcResult> calculate_uncollided_flux(std::span<const Layer> layers, Particle particle,
                                             const BuildupModel& buildup, double energy_ev);
Result<CalcResult> calculate_dose_rate(std::span<const Layer> layers, Particle particle, const BuildupModel& buildup,
                                       std::string_view geometry, double energy_ev);
// The spectrum forms poll `interruption` as they go through the lines.
Result<CalcResult> calculate_uncollided_flux_spectrum(std::span<const Layer> layers,
                                                      std::span<const SpectrumLine> lines, Particle particle,
                                                      const BuildupModel& buildup,
                                                      const Interruption& interruption = {});
Result<CalcResult> calculate_dose_rate_spectrum(std::span<const Layer> layers, std::span<const SpectrumLine> lines,
                                                Particle particle, const BuildupModel& buildup,
                                                std::string_view geometry, const Interruption& interruption = {});
Result<CalcResult> calculate_dose(std::span<const Layer> layers, const Source& source, std::string_view geometry,
                                  const BuildupModel& buildup, const Interruption& interruption = {});
// Flux for a Mono or a Spectrum source.
Result<CalcResult> calculate_flux(std::span<const Layer> layers, const Source& source, const BuildupModel& buildup,
                                  const Interruption& interruption = {});
Result<double> calculate_transmission_fraction(std::span<const Layer> layers, Particle particle, double energy_ev);
Result<double> calculate_transmission_fraction_spectrum(std::span<const Layer> layers,
                                                        std::span<const SpectrumLine> lines, Particle particle,
                                                        const Interruption& interruption = {});

// ---- the kernels, generic over how a stack provides its layers' Σ ----
//
// A Stack has size(), thickness_cm(i) and macro_xs(i, energy_ev) -> Result<double>.
// The public operations above use the plain stack of Layer values; callers that
// evaluate many truncated copies of one shield supply a stack that remembers each
// layer's Σ, with results identical to the plain computation.

// The stack of Layer values, each Σ computed afresh.
struct LayerStack {
    std::span<const Layer> layers;
    Particle particle;
    size_t size() const { return layers.size(); }
    double thickness_cm(size_t i) const { return layers[i].thickness_cm; }
    Result<double> macro_xs(size_t i, double energy_ev) const {
        return layer_macro_xs(layers[i], particle, energy_ev);
    }
};

// Spectrum lines with weights divided by their sum; InvalidEnergy(0) if empty or W <= 0.
Result<std::vector<SpectrumLine>> normalised_lines(std::span<const SpectrumLine> lines);

template <class Stack>
Result<CalcResult> flux_kernel(const Stack& stack, const BuildupModel& buildup, double energy_ev) {
    if (energy_ev <= 0) return CalcError::invalid_energy(energy_ev);
    double tau = 0.0, radius_cm = 0.0;
    for (size_t i = 0; i < stack.size(); ++i) {
        const Result<double> sigma = stack.macro_xs(i, energy_ev);
        if (!sigma) return sigma.error();
        const double t = stack.thickness_cm(i);
        tau = tau + *sigma * t;
        radius_cm = radius_cm + t;
    }
    CalcResult r;
    r.transmission_fraction = std::exp(-tau);
    const double geometric = 1.0 / (radius_cm * (radius_cm * kFourPi));
    const Result<double> b = buildup_factor(buildup, energy_ev, tau);
    if (!b) return b.error();
    r.buildup_factor = *b;
    r.flux = (r.transmission_fraction * geometric) * r.buildup_factor;
    r.optical_thickness = tau;
    r.total_distance_cm = radius_cm;
    return r;
}

template <class Stack>
Result<CalcResult> dose_kernel(const Stack& stack, Particle particle, const BuildupModel& buildup,
                               std::string_view geometry, double energy_ev) {
    if (auto refused = buildup_particle_error(buildup, particle)) return *refused;
    Result<CalcResult> r = flux_kernel(stack, buildup, energy_ev);
    if (!r) return r;
    const Result<double> c = get_dose_coefficient(particle, geometry, energy_ev);
    if (!c) return c.error();
    r->dose = (r->flux * *c) * kPicoSievert;
    return r;
}

// With a geometry, the dose is accumulated too.
template <class Stack>
Result<CalcResult> spectrum_kernel(const Stack& stack, std::span<const SpectrumLine> lines, Particle particle,
                                   const BuildupModel& buildup, std::optional<std::string_view> geometry,
                                   const Interruption& interruption = {}) {
    if (auto refused = buildup_particle_error(buildup, particle)) return *refused;
    const auto normalised = normalised_lines(lines);
    if (!normalised) return normalised.error();
    CalcResult sum;
    double dose = 0.0;
    for (const auto& line : *normalised) {
        if (interruption.poll(stack.size() + 1)) return CalcError::interrupted();
        const Result<CalcResult> r = flux_kernel(stack, buildup, line.energy_ev);
        if (!r) return r;
        if (geometry) {
            const Result<double> c = get_dose_coefficient(particle, *geometry, line.energy_ev);
            if (!c) return c.error();
            dose += ((r->flux * *c) * kPicoSievert) * line.weight;
        }
        sum.flux += r->flux * line.weight;
        sum.optical_thickness += r->optical_thickness * line.weight;
        sum.transmission_fraction += r->transmission_fraction * line.weight;
        sum.buildup_factor += r->buildup_factor * line.weight;
        sum.total_distance_cm = r->total_distance_cm;
    }
    if (geometry) sum.dose = dose;
    return sum;
}

template <class Stack>
Result<double> transmission_kernel(const Stack& stack, double energy_ev) {
    if (energy_ev <= 0) return CalcError::invalid_energy(energy_ev);
    double tau = 0.0;
    for (size_t i = 0; i < stack.size(); ++i) {
        const Result<double> sigma = stack.macro_xs(i, energy_ev);
        if (!sigma) return sigma.error();
        tau = tau + *sigma * stack.thickness_cm(i);
    }
    return std::exp(-tau);
}

}  // namespace halcyte
