// Sources made from radionuclide activities: the nuclides' lines from the built-in ICRP-107
// table, with their short-lived progeny in secular equilibrium if asked.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "model/source.hpp"

namespace halcyte {

enum class Progeny { None, Equilibrium };

// A progeny is short-lived, and followed, when its half-life is below 1 % of the half-life of
// the nuclide whose activity was given (so secular equilibrium holds within 1 %) and below
// 30 days (a longer-lived progeny, Pb-210 or Pa-231, is a nuclide of the inventory in its own
// right: its in-growth takes years).
inline constexpr double kShortLivedFraction = 0.01;
inline constexpr double kShortLivedLimitS = 30.0 * 86400.0;

struct NuclideActivity {
    std::string name;  // as the caller wrote it
    double activity_bq;
};

// "Co60", "Co-60", "60Co", "Am242m", "Am-242m" -> the table's "Co-60", "Am-242m";
// none for text of another form.
std::optional<std::string> canonical_nuclide_name(std::string_view text);

// The lowest energy every table of the particle covers (photons: the G-P build-up tables'
// 15 keV, above the dose coefficients' 10 keV; neutrons: the dose coefficients' 1 meV).
double default_min_energy_ev(Particle particle);

// Lines in ascending energy, equal energies summed, weights in particles per second; lines
// below min_energy_ev dropped and counted. InvalidSource for an unknown name (with the closest
// name), a negative, NaN or infinite activity, no positive activity, a nuclide listed that is
// also the equilibrium progeny of another listed one, or no line of the particle at or above
// min_energy_ev.
Result<Source> radionuclide_source(std::span<const NuclideActivity> activities, Particle particle, Progeny progeny,
                                   double min_energy_ev);

}  // namespace halcyte
