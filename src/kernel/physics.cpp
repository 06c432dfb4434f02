/*
 * Turns shield layers and a source into a flux, dose rate or transmitted fraction. Calls taking a
 * Source branch on single energy or spectrum; the calls below them refuse a bad shield extent
 * first, then resolve the layers into a ResolvedShield and evaluate energies against it. A
 * spectrum's weights are normalised, each line is evaluated by itself, and the results are added
 * by weight. Long flux and dose spectra are split over threads, each with its own resolved shield,
 * while a transmission spectrum shares one. A shield must be asked whether it was interrupted
 * before it is used.
 */
#include "kernel/physics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "model/material.hpp"
#include "data/nuclide_data.hpp"
#include "kernel/shield_extent.hpp"

namespace halcyte {

// Adds one term per nuclide and multiplies by the density once at the end, so an empty composition
// gives 0. The first nuclide in list order that fails ends the sum with its error, its cross
// section being looked up before its mass.
Result<double> macro_xs_of_fractions(std::span<const NuclideFraction> fractions, double density_g_cm3,
                                     Particle particle, double energy_ev) {
    double sum = 0.0;
    for (const auto& [nuclide, w] : fractions) {
        // Neutron data are looked up by nuclide and photon data by element, so isotopes of one
        // element share a photon cross section and differ only in their mass fraction and atomic
        // mass.
        const Result<double> sigma = particle == Particle::Neutron
                                         ? get_removal_cross_section(nuclide, energy_ev)
                                         : get_photon_removal_xs(nuclide_to_element(nuclide), energy_ev);
        if (!sigma) return sigma.error();
        const Result<double> mass = atomic_mass(nuclide);
        if (!mass) return mass.error();
        sum = sum + term_macro_xs(*sigma, w, *mass);
    }
    return density_g_cm3 * sum;
}

Result<double> layer_macro_xs(const Layer& layer, Particle particle, double energy_ev) {
    // A layer without material is a void and attenuates nothing; it returns before any lookup, so
    // no energy is refused for it.
    if (!layer.material) return 0.0;
    // The layer is viewed in place as a shield of one, hence index 0.
    return ResolvedShield({&layer, 1}, particle).macro_xs(0, energy_ev);
}

// Gives a copy of the lines in their original order with weights that add to 1 up to rounding.
// Callers pair results with these lines by position, so the order must stay.
Result<std::vector<SpectrumLine>> normalised_lines(std::span<const SpectrumLine> lines) {
    double total = 0.0, largest = 0.0;
    for (const auto& line : lines) {
        total += line.weight;
        // A NaN weight leaves `largest` as it was but makes `total` NaN, which skips the rescaling
        // and is refused by the sum check.
        largest = std::max(largest, std::fabs(line.weight));
    }
    if (lines.empty()) return CalcError::empty_spectrum();
    const double sum = total;  // as the caller wrote it, for the message
    // Finite weights whose sum overflows (weights near the largest double) are scaled by a
    // power of two first, which changes no digit of them nor of their ratios to the sum.
    double scale = 1.0;
    if (std::isinf(total) && std::isfinite(largest)) {
        // Brings the largest weight to between 2^-8 and 2^-7, leaving room for the sum. Two
        // weights of 1e308 add to infinity; ilogb gives 1023, the scale is 2^-1031, each weight
        // becomes about 0.00435, and dividing by their sum of 0.0087 gives 0.5 each.
        scale = std::ldexp(1.0, -std::ilogb(largest) - 8);
        total = 0.0;
        for (const auto& line : lines) total += line.weight * scale;
    }
    // A sum that is not a positive finite number cannot normalise: NaN weights, or infinite ones.
    if (!(total > 0) || !std::isfinite(total)) return CalcError::spectrum_weight_sum(sum);
    std::vector<SpectrumLine> out(lines.begin(), lines.end());
    // Where the weights were rescaled, `total` is the sum of the scaled ones, so each weight needs
    // the same scale before the division.
    for (auto& line : out) line.weight = line.weight * scale / total;
    return out;
}

// Folds the per-line results into one weighted result. results[i] must belong to normalised[i],
// and with `with_dose` each result must hold a dose, since it is dereferenced unchecked.
CalcResult sum_of_lines(std::span<const SpectrumLine> normalised, std::span<const CalcResult> results, bool with_dose,
                        bool keep_lines) {
    CalcResult sum;
    double dose = 0.0;
    for (size_t i = 0; i < normalised.size(); ++i) {
        const SpectrumLine& line = normalised[i];
        const CalcResult& r = results[i];
        if (with_dose) dose += *r.dose * line.weight;
        sum.flux += r.flux * line.weight;
        sum.optical_thickness += r.optical_thickness * line.weight;
        sum.transmission_fraction += r.transmission_fraction * line.weight;
        sum.buildup_factor += r.buildup_factor * line.weight;
        // Assigned, not weighted: the path length belongs to the shield and not to the energy, so
        // weighting it would only add rounding.
        sum.total_distance_cm = r.total_distance_cm;
    }
    if (with_dose) sum.dose = dose;
    // Factors shown as the largest double can sum past it.
    if (std::isinf(sum.buildup_factor)) {
        // Keeps the reported factor finite, with its sign. Weights add to 1 only up to rounding,
        // so even a mean of such factors can tip over.
        sum.buildup_factor = std::copysign(std::numeric_limits<double>::max(), sum.buildup_factor);
    }
    if (keep_lines) {
        auto shares = std::make_shared<std::vector<LineResult>>(normalised.size());
        for (size_t i = 0; i < normalised.size(); ++i) {
            const SpectrumLine& line = normalised[i];
            const CalcResult& r = results[i];
            LineResult& out = (*shares)[i];
            // Flux and dose are stored already weighted, so they add up to the totals above;
            // optical thickness, transmission and build-up factor stay the line's own values.
            out = {line.energy_ev, line.weight, r.optical_thickness, r.transmission_fraction, r.buildup_factor,
                   r.flux * line.weight, std::nullopt};
            if (with_dose) out.dose = *r.dose * line.weight;
        }
        sum.lines = std::move(shares);
    }
    return sum;
}

namespace {

// The spectrum of spectrum_kernel through a ResolvedShield of the layers, each line kept.
Result<CalcResult> spectrum_of_layers(std::span<const Layer> layers, std::span<const SpectrumLine> lines,
                                      Particle particle, const BuildupModel& buildup,
                                      std::optional<std::string_view> geometry, const Interruption& interruption) {
    // 1023 lines stay on one thread; 1024 give 1024 / 256 = 4 threads if the hardware has them. A
    // machine reporting a single hardware thread takes the first branch at any length.
    const size_t threads = line_threads(lines.size());
    if (threads == 1) {
        const ResolvedShield shield(layers, particle, interruption);
        if (shield.interrupted()) return CalcError::interrupted();
        return spectrum_kernel(shield, lines, particle, buildup, geometry, interruption, true);
    }
    // As spectrum_kernel, the lines split over threads, each with its own resolved shield and
    // lookups (their search hints are per thread; the values do not depend on them).
    if (auto refused = buildup_particle_error(buildup, particle)) return *refused;
    const auto normalised = normalised_lines(lines);
    if (!normalised) return normalised.error();
    // Runs once on each thread. The shield and kernel are locals that `use` borrows, so they live
    // until that thread has taken its last line. Workers resolve with Interruption::never()
    // because only part 0, the calling thread, may poll; a false return tells the other threads to
    // stop.
    const auto with_kernel = [&](size_t part, auto&& use) {
        const ResolvedShield shield(layers, particle, part == 0 ? interruption : Interruption::never());
        if (shield.interrupted()) return false;
        const LineKernel kernel(particle, buildup, geometry);
        use([&](const SpectrumLine& line) { return kernel(shield, line.energy_ev); });
        return true;
    };
    const auto results = evaluate_lines_on_threads<CalcResult>(*normalised, interruption, layers.size() + 1,
                                                               threads, with_kernel);
    if (!results) return results.error();
    // Results come back in list order, not in the ascending order they were evaluated in, so they
    // still match the normalised lines. A geometry being present is what asks for the dose.
    return sum_of_lines(*normalised, *results, geometry.has_value(), true);
}

}  // namespace

Result<CalcResult> calculate_uncollided_flux(std::span<const Layer> layers, Particle particle,
                                             const BuildupModel& buildup, double energy_ev,
                                             const Interruption& interruption) {
    if (auto refused = shield_extent_error(layers)) return *refused;
    if (auto refused = buildup_particle_error(buildup, particle)) return *refused;
    const ResolvedShield shield(layers, particle, interruption);
    if (shield.interrupted()) return CalcError::interrupted();
    Result<CalcResult> r = flux_kernel(shield, buildup, energy_ev, interruption);
    // Set here because the energy belongs to a single-energy result; sum_of_lines fills in none
    // for a spectrum.
    if (r) r->energy_ev = energy_ev;
    return r;
}

Result<CalcResult> calculate_dose_rate(std::span<const Layer> layers, Particle particle, const BuildupModel& buildup,
                                       std::string_view geometry, double energy_ev, const Interruption& interruption) {
    if (auto refused = shield_extent_error(layers)) return *refused;
    const ResolvedShield shield(layers, particle, interruption);
    if (shield.interrupted()) return CalcError::interrupted();
    Result<CalcResult> r = dose_kernel(shield, particle, buildup, geometry, energy_ev, interruption);
    if (r) r->energy_ev = energy_ev;
    return r;
}

Result<CalcResult> calculate_uncollided_flux_spectrum(std::span<const Layer> layers,
                                                      std::span<const SpectrumLine> lines, Particle particle,
                                                      const BuildupModel& buildup, const Interruption& interruption) {
    if (auto refused = shield_extent_error(layers)) return *refused;
    // Without a geometry the lines are evaluated and summed with no dose.
    return spectrum_of_layers(layers, lines, particle, buildup, std::nullopt, interruption);
}

Result<CalcResult> calculate_dose_rate_spectrum(std::span<const Layer> layers, std::span<const SpectrumLine> lines,
                                                Particle particle, const BuildupModel& buildup,
                                                std::string_view geometry, const Interruption& interruption) {
    if (auto refused = shield_extent_error(layers)) return *refused;
    return spectrum_of_layers(layers, lines, particle, buildup, geometry, interruption);
}

// `is_mono` decides which part of the source is read: energy_ev when true, the lines otherwise.
Result<CalcResult> calculate_dose(std::span<const Layer> layers, const Source& source, std::string_view geometry,
                                  const BuildupModel& buildup, const Interruption& interruption) {
    if (source.energy.is_mono) {
        return calculate_dose_rate(layers, source.particle, buildup, geometry, source.energy.energy_ev, interruption);
    }
    return calculate_dose_rate_spectrum(layers, source.energy.lines, source.particle, buildup, geometry, interruption);
}

Result<CalcResult> calculate_flux(std::span<const Layer> layers, const Source& source, const BuildupModel& buildup,
                                  const Interruption& interruption) {
    if (source.energy.is_mono) {
        return calculate_uncollided_flux(layers, source.particle, buildup, source.energy.energy_ev, interruption);
    }
    return calculate_uncollided_flux_spectrum(layers, source.energy.lines, source.particle, buildup, interruption);
}

// Photon energies without an AP dose coefficient are first put through the dose calculation, so
// its error is reported here too; neutrons skip this test. An empty photon spectrum passes it, as
// all_of is true of nothing, and is refused later by normalised_lines.
Result<double> calculate_transmission(std::span<const Layer> layers, const Source& source,
                                      const Interruption& interruption) {
    const auto has_dose_coefficient = [](double energy_ev) {
        return get_dose_coefficient(Particle::Photon, "AP", energy_ev).ok();
    };
    const bool outside = source.particle == Particle::Photon &&
                         (source.energy.is_mono ? !has_dose_coefficient(source.energy.energy_ev)
                                                : !std::all_of(source.energy.lines.begin(), source.energy.lines.end(),
                                                               [&](const SpectrumLine& line) {
                                                                   return has_dose_coefficient(line.energy_ev);
                                                               }));
    if (outside) {
        // The dose calculation's own first failure, so that both report the same one.
        Result<CalcResult> dose = calculate_dose(layers, source, "AP", BuildupModel::none(), interruption);
        if (!dose) {
            CalcError error = std::move(dose).error();
            if (error.kind == CalcError::Kind::EnergyOutOfRange && error.text == "photon dose AP") {
                // AP was picked here and not by the caller, so the geometry is taken out of the
                // message.
                error.text = "photon dose";
            }
            return error;
        }
    }
    if (source.energy.is_mono) {
        return calculate_transmission_fraction(layers, source.particle, source.energy.energy_ev, interruption);
    }
    return calculate_transmission_fraction_spectrum(layers, source.energy.lines, source.particle, interruption);
}

Result<double> calculate_transmission_fraction(std::span<const Layer> layers, Particle particle, double energy_ev,
                                               const Interruption& interruption) {
    if (auto refused = shield_extent_error(layers)) return *refused;
    const ResolvedShield shield(layers, particle, interruption);
    if (shield.interrupted()) return CalcError::interrupted();
    return transmission_kernel(shield, energy_ev, interruption);
}

Result<double> calculate_transmission_fraction_spectrum(std::span<const Layer> layers,
                                                        std::span<const SpectrumLine> lines, Particle particle,
                                                        const Interruption& interruption) {
    if (auto refused = shield_extent_error(layers)) return *refused;
    const auto normalised = normalised_lines(lines);
    // A spectrum that cannot be normalised is refused before the layers are resolved.
    if (!normalised) return normalised.error();
    const ResolvedShield shield(layers, particle, interruption);
    if (shield.interrupted()) return CalcError::interrupted();
    const auto fractions =
        evaluate_lines<double>(*normalised, interruption, layers.size() + 1,
                               [&](const SpectrumLine& line) { return transmission_kernel(shield, line.energy_ev); });
    if (!fractions) return fractions.error();
    double sum = 0.0;
    // Weights of 3 and 1 normalise to 0.75 and 0.25, so fractions of 0.2 and 0.6 give 0.15 + 0.15
    // = 0.3.
    for (size_t i = 0; i < normalised->size(); ++i) sum += (*fractions)[i] * (*normalised)[i].weight;
    return sum;
}

}  // namespace halcyte
