// The point kernel: optical thickness, uncollided flux with build-up, transmission and dose
// for a point source at the centre of concentric spherical shells.
#pragma once

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/tables.hpp"
#include "base/error.hpp"
#include "kernel/buildup.hpp"
#include "kernel/gp_buildup.hpp"
#include "kernel/layered_buildup.hpp"
#include "base/interruption.hpp"
#include "kernel/line_threads.hpp"
#include "kernel/resolved_shield.hpp"
#include "model/buildup_model.hpp"
#include "model/layer.hpp"
#include "model/source.hpp"

namespace halcyte {

inline constexpr double kFourPi = 12.566370614359172;
inline constexpr double kPicoSievert = 1e-12;

// One line's share of a spectrum result, per source particle of the whole source: `weight` the
// line's normalised weight, `flux` and `dose` its flux and dose times that weight (they sum to
// the result's), τ, transmission and build-up factor its own.
struct LineResult {
    double energy_ev = 0.0;
    double weight = 0.0;
    double optical_thickness = 0.0;
    double transmission_fraction = 0.0;
    double buildup_factor = 0.0;
    double flux = 0.0;
    std::optional<double> dose;
};

struct CalcResult {
    std::optional<double> dose;  // Sv per source particle; absent for flux-only results
    double flux = 0.0;
    double optical_thickness = 0.0;
    double transmission_fraction = 0.0;
    double buildup_factor = 0.0;
    double total_distance_cm = 0.0;
    double source_strength = 1.0;
    // False for a sum over many rays (an extended source, or several sources): the optical
    // thickness and transmission belong to single rays and are not given.
    bool single_ray = true;
    // The lines of a spectrum result (shared, never changed), or the energy of a
    // one-energy result (0 where neither is known: sums over rays, results from pickles).
    std::shared_ptr<const std::vector<LineResult>> lines;
    double energy_ev = 0.0;
};

// The result for a source of `strength` particles: flux and dose times strength / source_strength.
inline CalcResult scaled(CalcResult r, double strength) {
    const double factor = strength / r.source_strength;
    r.flux = factor * r.flux;
    if (r.dose) r.dose = factor * *r.dose;
    r.source_strength = strength;
    return r;
}

// Σ of one layer (cm⁻¹); a void gives 0 without any lookup.
Result<double> layer_macro_xs(const Layer& layer, Particle particle, double energy_ev);
// Σ from already resolved mass fractions and density, summed in the fractions' order.
Result<double> macro_xs_of_fractions(std::span<const NuclideFraction> fractions, double density_g_cm3,
                                     Particle particle, double energy_ev);

// Every form polls `interruption`: the mono-energetic ones layer by layer, the spectrum forms
// as they go through the lines.
Result<CalcResult> calculate_uncollided_flux(std::span<const Layer> layers, Particle particle,
                                             const BuildupModel& buildup, double energy_ev,
                                             const Interruption& interruption = {});
Result<CalcResult> calculate_dose_rate(std::span<const Layer> layers, Particle particle, const BuildupModel& buildup,
                                       std::string_view geometry, double energy_ev,
                                       const Interruption& interruption = {});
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
Result<double> calculate_transmission_fraction(std::span<const Layer> layers, Particle particle, double energy_ev,
                                               const Interruption& interruption = {});
// The transmission fraction of a Mono or a Spectrum source. A photon energy outside the dose
// coefficients' range fails as calculate_dose fails there (the name carries no geometry), so
// the two agree on which photons the module takes.
Result<double> calculate_transmission(std::span<const Layer> layers, const Source& source,
                                      const Interruption& interruption = {});
Result<double> calculate_transmission_fraction_spectrum(std::span<const Layer> layers,
                                                        std::span<const SpectrumLine> lines, Particle particle,
                                                        const Interruption& interruption = {});

// ---- the kernels, generic over how a stack provides its layers' Σ ----
//
// A Stack has size(), thickness_cm(i) and macro_xs(i, energy_ev) -> Result<double>.
// The public operations above use a ResolvedShield of their layers; callers that evaluate
// many truncated copies of one shield supply a stack that remembers each layer's Σ, with
// results identical to the plain computation.

// Spectrum lines with weights divided by their sum; InvalidSpectrum if empty or the sum W is not > 0.
Result<std::vector<SpectrumLine>> normalised_lines(std::span<const SpectrumLine> lines);

// evaluate(line) for every line, in list order, or the error of the first line in list order
// that fails. The lines are visited in ascending energy, so one sweep of each table serves
// all of them; each line is evaluated on its own, so the order changes nothing else.
// `interruption` is polled with `work` units per line.
template <class T, class Evaluate>
Result<std::vector<T>> evaluate_lines(std::span<const SpectrumLine> lines, const Interruption& interruption,
                                      size_t work, Evaluate&& evaluate) {
    std::vector<T> values(lines.size());
    size_t failed = lines.size();
    std::optional<CalcError> error;
    for (const size_t i : ascending_order(lines)) {
        if (interruption.poll(work)) return CalcError::interrupted();
        if (i > failed) continue;  // cannot be the first failure
        Result<T> r = evaluate(lines[i]);
        if (r) {
            values[i] = std::move(*r);
        } else {
            failed = i;
            error = std::move(r).error();
        }
    }
    if (error) return std::move(*error);
    return values;
}

// The layered build-up of the line through the whole stack, its voids left out, from each
// layer's optical thickness at the line energy (`layer_mfp`, by layer). A Stack that offers it
// has has_material(i) and gp_material(i) (the G-P material chosen from layer i's composition)
// besides the members above.
template <class Stack>
Result<double> layered_stack_factor(const Stack& stack, const BuildupModel& buildup, double energy_ev,
                                    std::span<const double> layer_mfp, const GpLookups* lookups = nullptr) {
    if constexpr (requires(const Stack& s, size_t i) {
                      s.has_material(i);
                      s.gp_material(i);
                  }) {
        constexpr size_t kInline = 16;
        std::array<BuildupSegment, kInline> local_segments;
        std::vector<BuildupSegment> more_segments;
        size_t count = 0;
        for (size_t i = 0; i < stack.size(); ++i) count += stack.has_material(i) ? 1 : 0;
        if (auto short_list = layered_names_cover(buildup, count)) return *short_list;
        std::span<BuildupSegment> segments(local_segments.data(), std::min(count, kInline));
        if (count > kInline) {
            more_segments.resize(count);
            segments = more_segments;
        }
        for (size_t i = 0, k = 0; i < stack.size(); ++i) {
            if (!stack.has_material(i)) continue;
            const uint32_t material = buildup.gp_materials.empty() ? stack.gp_material(i) : buildup.gp_materials[k];
            segments[k++] = {material, layer_mfp[i]};
        }
        return layered_buildup_factor(segments, energy_ev, lookups);
    } else {
        return invalid_buildup("BuildupModel.layered needs the layers of the shield");
    }
}

struct AttenuatedFlux {
    double flux;
    double buildup_factor;  // as shown: B, or from the logarithm where B overflows
};

// The flux e^-τ B times the geometric factor 1/(4π r²), given the transmission e^-τ and B.
inline Result<AttenuatedFlux> attenuated_flux(const BuildupModel& buildup, double energy_ev, double tau,
                                              double transmission, double geometric, double b) {
    if (!product_needs_logarithm(transmission, b)) return AttenuatedFlux{(transmission * geometric) * b, b};
    // B beyond the largest double, or e^-tau below the smallest normal double while B is
    // large: the flux from ln(e^-tau B), 0 only where the product itself underflows.
    // (A layered factor is finite: its logarithm is taken directly. Where B and tau are finite,
    // every model's logarithm is ln|B| - tau of this same B, so B is not worked out again.)
    const auto log_product = [&]() -> Result<SignedLog> {
        if (buildup.kind == BuildupModel::Kind::Layered) return SignedLog{1.0, std::log(b) - tau};
        if (std::isfinite(b) && std::isfinite(tau)) return SignedLog{b < 0 ? -1.0 : 1.0, std::log(std::fabs(b)) - tau};
        return log_attenuated_buildup(buildup, energy_ev, tau);
    }();
    if (!log_product) return log_product.error();
    const Result<double> product = attenuated_from_log(*log_product, tau);
    if (!product) return product.error();
    return AttenuatedFlux{*product * geometric, std::isfinite(b) ? b : shown_buildup_factor(*log_product, tau)};
}

// `interruption` is polled once per layer. `ans643` (an ans643 model's table) and `layered`
// (a layered model's tables) keep one thread's place in the G-P tables from line to line.
template <class Stack>
Result<CalcResult> flux_kernel(const Stack& stack, const BuildupModel& buildup, double energy_ev,
                               const Interruption& interruption = Interruption::never(),
                               const GpLookup* ans643 = nullptr, const GpLookups* layered_lookups = nullptr) {
    if (energy_ev <= 0) return CalcError::invalid_energy(energy_ev);
    double tau = 0.0, radius_cm = 0.0;
    // The layered build-up keeps each layer's optical thickness.
    const bool layered = buildup.kind == BuildupModel::Kind::Layered;
    std::array<double, 16> local_mfp;
    std::vector<double> more_mfp;
    double* layer_mfp = local_mfp.data();
    if (layered && stack.size() > local_mfp.size()) {
        more_mfp.resize(stack.size());
        layer_mfp = more_mfp.data();
    }
    for (size_t i = 0; i < stack.size(); ++i) {
        if (interruption.poll()) return CalcError::interrupted();
        const Result<double> sigma = stack.macro_xs(i, energy_ev);
        if (!sigma) return sigma.error();
        const double t = stack.thickness_cm(i);
        tau = tau + *sigma * t;
        if (layered) layer_mfp[i] = *sigma * t;
        radius_cm = radius_cm + t;
    }
    CalcResult r;
    r.transmission_fraction = std::exp(-tau);
    const double geometric = 1.0 / (radius_cm * (radius_cm * kFourPi));
    const Result<double> b = layered ? layered_stack_factor(stack, buildup, energy_ev, {layer_mfp, stack.size()},
                                                            layered_lookups)
                                     : buildup_factor(buildup, energy_ev, tau, ans643);
    if (!b) return b.error();
    const Result<AttenuatedFlux> f = attenuated_flux(buildup, energy_ev, tau, r.transmission_fraction, geometric, *b);
    if (!f) return f.error();
    r.flux = f->flux;
    r.buildup_factor = f->buildup_factor;
    r.optical_thickness = tau;
    r.total_distance_cm = radius_cm;
    return r;
}

template <class Stack>
Result<CalcResult> dose_kernel(const Stack& stack, Particle particle, const BuildupModel& buildup,
                               std::string_view geometry, double energy_ev,
                               const Interruption& interruption = Interruption::never()) {
    if (auto refused = buildup_particle_error(buildup, particle)) return *refused;
    Result<CalcResult> r = flux_kernel(stack, buildup, energy_ev, interruption);
    if (!r) return r;
    const Result<double> c = get_dose_coefficient(particle, geometry, energy_ev);
    if (!c) return c.error();
    r->dose = (r->flux * *c) * kPicoSievert;
    return r;
}

// One spectrum line through a stack, flux and with a geometry the dose: the dose coefficients
// and the G-P tables of an ans643 or a layered model found once for all the lines one thread
// evaluates.
class LineKernel {
public:
    LineKernel(Particle particle, const BuildupModel& buildup, std::optional<std::string_view> geometry)
        : buildup_(buildup) {
        if (geometry) coefficients_.emplace(particle, *geometry);
        if (buildup.kind == BuildupModel::Kind::Ans643) ans643_.emplace(buildup.material);
        if (buildup.kind == BuildupModel::Kind::Layered) layered_.emplace();
    }
    template <class Stack>
    Result<CalcResult> operator()(const Stack& stack, double energy_ev) const {
        // ln E once for the stack's tables and the dose coefficients, where the stack takes it.
        const double log_energy = std::log(energy_ev);
        if constexpr (requires { stack.read_tables_at(energy_ev, log_energy); }) {
            stack.read_tables_at(energy_ev, log_energy);
        }
        Result<CalcResult> r =
            flux_kernel(stack, buildup_, energy_ev, Interruption::never(), ans643_ ? &*ans643_ : nullptr,
                        layered_ ? &*layered_ : nullptr);
        if (!r || !coefficients_) return r;
        const Result<double> c = coefficients_->at(energy_ev, log_energy);
        if (!c) return c.error();
        r->dose = (r->flux * *c) * kPicoSievert;
        return r;
    }

private:
    const BuildupModel& buildup_;
    std::optional<DoseLookup> coefficients_;
    std::optional<GpLookup> ans643_;
    std::optional<GpLookups> layered_;
};

// The spectrum's result from its lines' (normalised weights, results in list order): the
// weighted sums in list order; with keep_lines each line's share.
CalcResult sum_of_lines(std::span<const SpectrumLine> normalised, std::span<const CalcResult> results, bool with_dose,
                        bool keep_lines);

// With a geometry, the dose is accumulated too. With keep_lines, the result holds each line's share.
template <class Stack>
Result<CalcResult> spectrum_kernel(const Stack& stack, std::span<const SpectrumLine> lines, Particle particle,
                                   const BuildupModel& buildup, std::optional<std::string_view> geometry,
                                   const Interruption& interruption = {}, bool keep_lines = false) {
    if (auto refused = buildup_particle_error(buildup, particle)) return *refused;
    const auto normalised = normalised_lines(lines);
    if (!normalised) return normalised.error();
    const LineKernel kernel(particle, buildup, geometry);
    const auto results = evaluate_lines<CalcResult>(
        *normalised, interruption, stack.size() + 1,
        [&](const SpectrumLine& line) -> Result<CalcResult> { return kernel(stack, line.energy_ev); });
    if (!results) return results.error();
    return sum_of_lines(*normalised, *results, geometry.has_value(), keep_lines);
}

// Flux, or with a geometry the dose, of a Mono or Spectrum source through a stack.
template <class Stack>
Result<CalcResult> source_kernel(const Stack& stack, const Source& source, const BuildupModel& buildup,
                                 std::optional<std::string_view> geometry, const Interruption& interruption = {}) {
    if (!source.energy.is_mono) {
        return spectrum_kernel(stack, source.energy.lines, source.particle, buildup, geometry, interruption);
    }
    if (geometry) return dose_kernel(stack, source.particle, buildup, *geometry, source.energy.energy_ev);
    if (auto refused = buildup_particle_error(buildup, source.particle)) return *refused;
    return flux_kernel(stack, buildup, source.energy.energy_ev);
}

template <class Stack>
Result<double> transmission_kernel(const Stack& stack, double energy_ev,
                                   const Interruption& interruption = Interruption::never()) {
    if (energy_ev <= 0) return CalcError::invalid_energy(energy_ev);
    double tau = 0.0;
    for (size_t i = 0; i < stack.size(); ++i) {
        if (interruption.poll()) return CalcError::interrupted();
        const Result<double> sigma = stack.macro_xs(i, energy_ev);
        if (!sigma) return sigma.error();
        tau = tau + *sigma * stack.thickness_cm(i);
    }
    return std::exp(-tau);
}

}  // namespace halcyte
