// How far Compton scattering softens photons: the energy after a number of collisions, and
// the collision counts of a build-up factor's scattered photons.
#pragma once

namespace halcyte {

// ln E' of a photon of ln E = log_energy_ev after `collisions` (>= 0) Compton scatters, each
// raising m_e c²/E by the mean of (1 - cos θ) over the Klein–Nishina distribution at the
// energy it is made at, weighted by the scattered photon's energy (what a dose counts).
// Tabulated once for whole numbers of collisions up to 32 from E = 10 keV to 20 MeV (16 points
// per e-fold), and interpolated linearly in ln E and in the count (ln E' itself); beyond 32,
// every further collision raises m_e c²/E by 1, its low-energy limit.
double log_energy_after_collisions(double log_energy_ev, double collisions);

// M(s), the mean of (E'/E)^s over one Compton scatter of a photon of ln E = log_energy_ev,
// weighted as the mean shift above (Klein–Nishina, by the scattered photon's energy); s >= 0.
// For photons whose attenuation grows by s per unit of lethargy lost, M^k is what is left of
// those scattered k times, each scatter drawn on its own. Tabulated once from 10 keV to 20 MeV
// (8 points per e-fold) and in s/(1 + s) (256 steps from 0 to 1, where M is 0), and
// interpolated linearly in both.
double compton_energy_moment(double log_energy_ev, double s);

// The scattered photons of a build-up factor B counted as Poisson-distributed collisions of
// mean ln B (the k-times scattered carry (ln B)^k / k! of the uncollided flux, so the sum is
// B): ln B of them are scattered once, and they average ln B · B/(B - 1) collisions. B <= 1
// (nothing scattered) gives 0 and 1.
struct ScatteredCounts {
    double once = 0.0;  // ln B, in units of the uncollided flux
    double mean = 1.0;  // collisions of the scattered photons
};
ScatteredCounts scattered_counts(double buildup);

}  // namespace halcyte
