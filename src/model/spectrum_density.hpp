// Continuous source spectra as weighted lines: a density integrated over bins of at most
// kLineLethargy in lethargy, one line at each bin's geometric centre carrying the bin's
// probability. Lines so close follow every cross-section window they cross, so a result does
// not depend on where the lines fall.
#pragma once

#include <cstddef>
#include <span>

#include "base/error.hpp"
#include "model/source.hpp"

namespace halcyte {

inline constexpr double kLineLethargy = 0.0025;
// The Watt spectrum is taken between these energies; below and above lies a few 1e-5 and
// 1e-8 of a fission spectrum.
inline constexpr double kWattLowEv = 1e3;
inline constexpr double kWattHighEv = 2e7;
// A tabulated spectrum is refused beyond this many lines.
inline constexpr size_t kMaxSpectrumLines = 100000;

// χ(E) ∝ exp(-E/a) sinh(√(b E)), a in eV, b in 1/eV (U-235 thermal fission: a = 0.988e6,
// b = 2.249e-6). InvalidSpectrum for a <= 0 or b <= 0 (or not finite), or no weight.
Result<EnergySpec> watt_spectrum(double a_ev, double b_per_ev);
// χ(E) ∝ √E exp(-E/T), mean energy 3T/2, on the Watt spectrum's range and lines; InvalidSpectrum
// for T <= 0 (or not finite).
Result<EnergySpec> maxwellian_spectrum(double t_ev);

// A histogram: density[i] (per eV, any scale) on [edges[i], edges[i + 1]]. Edges positive and
// rising strictly, one more than the densities, densities >= 0 and not all 0, at most
// kMaxSpectrumLines lines; else InvalidSpectrum naming the offending value.
Result<EnergySpec> tabulated_spectrum(std::span<const double> edges_ev, std::span<const double> density_per_ev);

}  // namespace halcyte
