#include "model/spectrum_density.hpp"

#include <cmath>
#include <vector>

#include "base/text.hpp"

namespace halcyte {
namespace {

// Bins of equal lethargy of at most kLineLethargy on [lo, hi].
double bins_between(double lo, double hi) { return std::ceil(std::log(hi / lo) / kLineLethargy - 1e-9); }

// Lines of a density on [lo, hi], each bin integrated by Simpson's rule in energy.
template <class Density>
void add_lines(double lo, double hi, Density&& density, std::vector<SpectrumLine>& out) {
    const size_t bins = static_cast<size_t>(bins_between(lo, hi));
    const double step = std::log(hi / lo) / static_cast<double>(bins);
    for (size_t k = 0; k < bins; ++k) {
        const double a = lo * std::exp(step * static_cast<double>(k));
        const double b = k + 1 == bins ? hi : lo * std::exp(step * static_cast<double>(k + 1));
        const double weight = (b - a) / 6.0 * (density(a) + 4.0 * density((a + b) / 2.0) + density(b));
        if (weight > 0) out.push_back({std::sqrt(a * b), weight});
    }
}

// The lines of a fission-like density between kWattLowEv and kWattHighEv; `name()` describes
// the spectrum where it has no weight there.
template <class Density, class Name>
Result<EnergySpec> fission_range_spectrum(Density&& density, Name&& name) {
    std::vector<SpectrumLine> lines;
    add_lines(kWattLowEv, kWattHighEv, density, lines);
    double total = 0.0;
    for (const SpectrumLine& line : lines) total += line.weight;
    if (!(total > 0) || !std::isfinite(total)) {
        return CalcError::invalid_spectrum(name() + " has no weight between " + plain(kWattLowEv) + " and " +
                                           plain(kWattHighEv) + " eV");
    }
    return EnergySpec::spectrum(std::move(lines));
}

}  // namespace

Result<EnergySpec> watt_spectrum(double a_ev, double b_per_ev) {
    if (!(a_ev > 0) || !std::isfinite(a_ev)) {
        return CalcError::invalid_spectrum("Watt a must be a positive number of eV, got " + plain(a_ev));
    }
    if (!(b_per_ev > 0) || !std::isfinite(b_per_ev)) {
        return CalcError::invalid_spectrum("Watt b must be a positive number per eV, got " + plain(b_per_ev));
    }
    // exp(-E/a) sinh(√(bE)) as one exponential of each sign, so neither overflows.
    const auto density = [&](double e) {
        const double root = std::sqrt(b_per_ev * e);
        return 0.5 * (std::exp(root - e / a_ev) - std::exp(-root - e / a_ev));
    };
    return fission_range_spectrum(density, [&] {
        return "the Watt spectrum of a = " + plain(a_ev) + " eV, b = " + plain(b_per_ev) + " per eV";
    });
}

Result<EnergySpec> maxwellian_spectrum(double t_ev) {
    if (!(t_ev > 0) || !std::isfinite(t_ev)) {
        return CalcError::invalid_spectrum("Maxwellian T must be a positive number of eV, got " + plain(t_ev));
    }
    const auto density = [&](double e) { return std::sqrt(e) * std::exp(-e / t_ev); };
    return fission_range_spectrum(density, [&] { return "the Maxwellian spectrum of T = " + plain(t_ev) + " eV"; });
}

Result<EnergySpec> tabulated_spectrum(std::span<const double> edges_ev, std::span<const double> density_per_ev) {
    if (density_per_ev.empty() || edges_ev.size() != density_per_ev.size() + 1) {
        return CalcError::invalid_spectrum("need one more edge than densities and at least one density, got " +
                                           std::to_string(edges_ev.size()) + " edges and " +
                                           std::to_string(density_per_ev.size()) + " densities");
    }
    double bins = 0.0;
    for (size_t i = 0; i < edges_ev.size(); ++i) {
        if (!(edges_ev[i] > 0) || !std::isfinite(edges_ev[i]) || (i > 0 && !(edges_ev[i] > edges_ev[i - 1]))) {
            return CalcError::invalid_spectrum("edges must be positive eV rising strictly, got " + plain(edges_ev[i]) +
                                               " at index " + std::to_string(i));
        }
        if (i > 0) bins += bins_between(edges_ev[i - 1], edges_ev[i]);
    }
    if (bins > static_cast<double>(kMaxSpectrumLines)) {
        return CalcError::invalid_spectrum("edges from " + plain(edges_ev.front()) + " to " + plain(edges_ev.back()) +
                                           " eV would need " + plain(bins) + " lines, more than " +
                                           std::to_string(kMaxSpectrumLines));
    }
    double total = 0.0;
    for (size_t i = 0; i < density_per_ev.size(); ++i) {
        const double d = density_per_ev[i];
        if (!(d >= 0) || !std::isfinite(d)) {
            return CalcError::invalid_spectrum("densities must be finite and >= 0, got " + plain(d) + " at index " +
                                               std::to_string(i));
        }
        total += d * (edges_ev[i + 1] - edges_ev[i]);
    }
    if (!(total > 0) || !std::isfinite(total)) {
        return CalcError::invalid_spectrum("the densities integrate to " + plain(total) + ", not a positive number");
    }
    std::vector<SpectrumLine> lines;
    for (size_t i = 0; i < density_per_ev.size(); ++i) {
        const double d = density_per_ev[i];
        if (d > 0) add_lines(edges_ev[i], edges_ev[i + 1], [d](double) { return d; }, lines);
    }
    return EnergySpec::spectrum(std::move(lines));
}

}  // namespace halcyte
