// The built-in G-P materials as media: their element compositions, and their photon
// attenuation on a fine grid for the layered build-up's softened photons.
#pragma once

#include <cstdint>
#include <span>

namespace halcyte {

struct ElementShare {
    int z;
    double mass_fraction;
};

// The composition of the material at `index` of gp_buildup_tables(): the elements by their
// atomic number, the compounds air (dry, near sea level), water and ordinary concrete (NBS
// type 04) by element mass fractions. Empty for an index past the table or a name not known here.
std::span<const ElementShare> gp_composition(uint32_t index);

// The mean atomic mass of natural element z, u (2z where the data holds no isotopes).
double natural_mass_u(int z);

// μ/ρ of a built-in material at ln E, in units of cm²/g times 1/(N_A 1e-24) (coherent
// scattering left out, as in every Σ of the module): linear in ln E between grid points 1/64
// of an e-fold apart from 1 keV to 20 MeV, the end values beyond; NaN for an index past the
// table. The grid of all 26 is made on the first call.
double gp_attenuation(uint32_t index, double log_energy_ev);

// μ(E')/μ(E) of a built-in material, E' the energy of photons of ln E = log_energy_ev after
// `collisions` (>= 0) Compton scatters (log_energy_after_collisions): tabulated for each
// material on its first use at ln E from 10 keV to 20 MeV (16 points per e-fold) and whole
// collisions from 0 to 32, and interpolated linearly in both; past 32 collisions worked out
// from gp_attenuation. 1 for an index past the table.
double gp_softened_attenuation_ratio(uint32_t index, double log_energy_ev, double collisions);
// How fast a built-in material's attenuation, in units of μ(E), grows with the lethargy its
// photons lose in the first scatter and in the second: [μ(E_1) - μ(E)] / [μ(E) ln(E/E_1)] and
// [μ(E_2) - μ(E_1)] / [μ(E) ln(E_1/E_2)], each at least 0, with E_n the energy after n
// collisions; from the same table. Both 0 for an index past the table.
struct AttenuationPerLethargy {
    double first = 0.0;
    double second = 0.0;
};
AttenuationPerLethargy gp_attenuation_per_lethargy(uint32_t index, double log_energy_ev);

}  // namespace halcyte
