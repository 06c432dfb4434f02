// A ray's path as the kernel sees it: ordered (material, length) segments from the source
// to the detector, and the Σ of every material a scene holds, resolved once per line energy.
// A stack of segments is a stack of the point-kernel templates (physics.hpp) like a shield's
// layers: the same μ·t sum, build-up and dose per line.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "model/material.hpp"
#include "model/source.hpp"

namespace halcyte {

// The index of a segment's material in its scene's material list, or kVoidMaterial.
inline constexpr int32_t kVoidMaterial = -1;

struct Segment {
    int32_t material = kVoidMaterial;
    double length_cm = 0.0;
};

// Σ (cm⁻¹) of each material at each energy: Σ of a material is summed exactly as for a shield
// layer of it. A material that cannot be resolved at an energy keeps its error, returned
// when a segment of it is met at that energy.
class MaterialSigmas {
public:
    MaterialSigmas(std::span<const std::optional<Material>> materials, Particle particle,
                   std::span<const double> energies_ev);

    size_t material_count() const { return material_count_; }
    // The built-in G-P material a layered build-up gives material m (chosen as for a shield layer).
    uint32_t gp_material(int32_t material) const { return gp_materials_[static_cast<size_t>(material)]; }
    // The index of an energy given to the constructor; none for any other.
    std::optional<size_t> energy_index(double energy_ev) const;
    Result<double> sigma(size_t energy_index, int32_t material) const {
        if (material == kVoidMaterial) return 0.0;
        const size_t at = energy_index * material_count_ + static_cast<size_t>(material);
        if (error_[at] >= 0) return errors_[static_cast<size_t>(error_[at])];
        return sigma_[at];
    }

private:
    size_t material_count_;
    std::vector<double> energies_ev_;  // ascending, distinct
    std::vector<double> sigma_;        // energy-major
    std::vector<int32_t> error_;       // index into errors_, or -1
    std::vector<CalcError> errors_;
    std::vector<uint32_t> gp_materials_;
};

// One ray's segments over a material table: size(), thickness_cm(i), macro_xs(i, energy), and
// has_material(i), gp_material(i) for a layered build-up.
class SegmentStack {
public:
    SegmentStack(std::span<const Segment> segments, const MaterialSigmas& sigmas)
        : segments_(segments), sigmas_(sigmas) {}
    // A stack read at one known energy of the table (`energy_index` of `energy_ev`) first.
    SegmentStack(std::span<const Segment> segments, const MaterialSigmas& sigmas, double energy_ev,
                 size_t energy_index)
        : segments_(segments), sigmas_(sigmas), energy_ev_(energy_ev), index_(energy_index) {}

    size_t size() const { return segments_.size(); }
    double thickness_cm(size_t i) const { return segments_[i].length_cm; }
    int32_t material(size_t i) const { return segments_[i].material; }
    bool has_material(size_t i) const { return segments_[i].material != kVoidMaterial; }
    uint32_t gp_material(size_t i) const { return sigmas_.gp_material(segments_[i].material); }
    std::span<const Segment> segments() const { return segments_; }
    Result<double> macro_xs(size_t i, double energy_ev) const {
        const int32_t material = segments_[i].material;
        if (material == kVoidMaterial) return 0.0;
        if (!index_ || std::bit_cast<uint64_t>(energy_ev) != std::bit_cast<uint64_t>(energy_ev_)) {
            index_ = sigmas_.energy_index(energy_ev);
            energy_ev_ = energy_ev;
        }
        // An energy the table was not made for is one no line has: the kernels refuse it first.
        if (!index_) return CalcError::invalid_energy(energy_ev);
        return sigmas_.sigma(*index_, material);
    }

private:
    std::span<const Segment> segments_;
    const MaterialSigmas& sigmas_;
    mutable double energy_ev_ = 0.0;  // the energy whose index is held (a lookup memo)
    mutable std::optional<size_t> index_;
};

}  // namespace halcyte
