// The built-in radionuclide table (ICRP Publication 107): half-lives, radioactive progeny
// with their branching fractions, and the photon and spontaneous-fission neutron lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/particle.hpp"

namespace halcyte {

struct DecayLine {
    double energy_ev;
    double per_decay;  // particles emitted per decay
};

struct ProgenyLink {
    uint64_t nuclide;  // index into radionuclides()
    double branching_fraction;
};

struct Radionuclide {
    std::string_view name;  // "Cs-137", "Am-242m"
    double half_life_s;
    std::span<const ProgenyLink> progeny;  // radioactive progeny only
    std::span<const DecayLine> photon_lines;   // ascending energy
    std::span<const DecayLine> neutron_lines;  // ascending energy

    std::span<const DecayLine> lines(Particle particle) const {
        return particle == Particle::Photon ? photon_lines : neutron_lines;
    }
};

// Records sorted by name in byte order.
class RadionuclideSet {
public:
    RadionuclideSet(const unsigned char* begin, const unsigned char* end);
    size_t size() const { return count_; }
    Radionuclide at(size_t index) const;
    std::optional<size_t> index_of(std::string_view name) const;

private:
    const struct RadionuclideRecord* records_ = nullptr;
    const ProgenyLink* progeny_ = nullptr;
    const DecayLine* lines_ = nullptr;
    size_t count_ = 0;
};

const RadionuclideSet& radionuclides();

}  // namespace halcyte
