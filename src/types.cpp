#include "types.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gp_buildup.hpp"

namespace halcyte {

std::string_view particle_name(Particle particle) {
    return particle == Particle::Neutron ? "neutron" : "photon";
}

std::optional<Particle> parse_particle(std::string_view name) {
    if (name == "neutron") return Particle::Neutron;
    if (name == "photon") return Particle::Photon;
    return std::nullopt;
}

double EnergySpec::max_energy_ev() const {
    if (is_mono) return energy_ev;
    if (lines.empty()) return 0.0;
    double best = lines.front().energy_ev;
    for (const auto& line : lines) best = std::max(best, line.energy_ev);
    return best;
}

double BuildupModel::factor(double tau) const {
    switch (kind) {
        case Kind::None:
            return 1.0;
        case Kind::Linear:
            return tau * a + 1.0;
        case Kind::Polynomial: {
            double b = 1.0;
            double p = tau;
            for (double c : coeffs) {
                b = b + p * c;
                p = tau * p;
            }
            return b;
        }
        case Kind::Taylor:
            return a * std::exp(-(alpha1 * tau)) + (1.0 - a) * std::exp(-(alpha2 * tau));
        case Kind::Constant:
            return value;
        case Kind::GeometricProgression:
            return gp_factor(gp, tau);
        case Kind::Ans643:
            return std::numeric_limits<double>::quiet_NaN();  // needs the energy: buildup_factor
    }
    return 1.0;
}

bool is_dose_geometry(std::string_view name) {
    return std::find(kDoseGeometries.begin(), kDoseGeometries.end(), name) != kDoseGeometries.end();
}

}  // namespace halcyte
