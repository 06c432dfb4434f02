// The photons one layer emits, in ascending energy, and the flux at the detector per unit source
// density at each: computed at some energies, interpolated in ln e between them at the rest.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halcyte {

struct LayerPhotons {
    std::vector<uint32_t> ids;
    std::vector<double> log_energy;
    std::vector<double> dose_per_flux;  // photons per cm³ and unit neutron fluence × dose coefficient
    std::vector<double> flux;
    // μ × t summed over the layers outside: most of how ln flux varies with the energy.
    std::vector<double> outside_path;
    // ln flux + outside path at the computed energies with a positive flux, what the
    // interpolation below works on.
    std::vector<double> log_flux_path;
    double largest_dose_per_flux = 0.0;

    void set_computed(size_t i, double value) {
        flux[i] = value;
        if (value > 0) log_flux_path[i] = std::log(value) + outside_path[i];
    }

    // ln flux + outside path linear in ln e between the computed energies a and b (the flux
    // linear where one of them is 0).
    double interpolated(size_t i, size_t a, size_t b) const {
        if (i == a) return flux[a];
        if (i == b) return flux[b];
        const double f = (log_energy[i] - log_energy[a]) / (log_energy[b] - log_energy[a]);
        if (!(flux[a] > 0 && flux[b] > 0)) return flux[a] + f * (flux[b] - flux[a]);
        const double ga = log_flux_path[a], gb = log_flux_path[b];
        return std::exp(ga + f * (gb - ga) - outside_path[i]);
    }

    // The same through the computed energies a < m < b, quadratic in ln e. It departs from
    // the linear rule on [a, b] by at most 4/3 of its departure at m while m lies in the middle
    // half of the span in ln e; elsewhere, and where a flux is 0, linear on either side of m.
    double interpolated(size_t i, size_t a, size_t m, size_t b) const {
        if (i == m) return flux[m];
        const double x = log_energy[i], xa = log_energy[a], xm = log_energy[m], xb = log_energy[b];
        const bool central = 4 * (xm - xa) >= xb - xa && 4 * (xb - xm) >= xb - xa;
        if (!central || !(flux[a] > 0 && flux[m] > 0 && flux[b] > 0)) {
            return i < m ? interpolated(i, a, m) : interpolated(i, m, b);
        }
        const double ga = log_flux_path[a], gm = log_flux_path[m], gb = log_flux_path[b];
        const double g = ga * ((x - xm) * (x - xb)) / ((xa - xm) * (xa - xb)) +
                         gm * ((x - xa) * (x - xb)) / ((xm - xa) * (xm - xb)) +
                         gb * ((x - xa) * (x - xm)) / ((xb - xa) * (xb - xm));
        return std::exp(g - outside_path[i]);
    }
};

}  // namespace halcyte
