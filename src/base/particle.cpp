#include "base/particle.hpp"

#include <algorithm>

namespace halcyte {

std::string_view particle_name(Particle particle) {
    return particle == Particle::Neutron ? "neutron" : "photon";
}

std::optional<Particle> parse_particle(std::string_view name) {
    if (name == "neutron") return Particle::Neutron;
    if (name == "photon") return Particle::Photon;
    return std::nullopt;
}

bool is_dose_geometry(std::string_view name) {
    return std::find(kDoseGeometries.begin(), kDoseGeometries.end(), name) != kDoseGeometries.end();
}

}  // namespace halcyte
