// The two particles and the six irradiation geometries: the vocabulary every layer names.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace halcyte {

enum class Particle { Neutron = 0, Photon = 1 };

std::string_view particle_name(Particle particle);
// Exactly "neutron" or "photon".
std::optional<Particle> parse_particle(std::string_view name);

// The six irradiation geometries in canonical order.
inline constexpr std::array<std::string_view, 6> kDoseGeometries = {"AP", "PA", "RLAT", "LLAT", "ROT", "ISO"};
bool is_dose_geometry(std::string_view name);

}  // namespace halcyte
