// The photon energies one coupled-dose evaluator meets: each gets an id, and its logarithm and
// dose coefficient are taken when first asked for (most line energies only need their μ checked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/interpolation.hpp"

namespace halcyte {

struct PhotonEnergy {
    double energy_ev;
    double log_energy = 0.0;
    double dose_coefficient = 0.0;
    bool logged = false;
    bool dosed = false;
    bool has_dose_coefficient = false;
};

// Photon energy (its bit pattern) to id: open addressing with linear probing, as the ids are
// looked up once per line and continuum bin.
class EnergyIdTable {
public:
    // The id of `key`, or `next` newly added; true when added.
    std::pair<uint32_t, bool> find_or_add(uint64_t key, uint32_t next);

private:
    struct Slot {
        uint64_t key = 0;
        uint32_t id = 0;
        bool used = false;
    };
    size_t slot_of(uint64_t key) const;
    void grow();

    std::vector<Slot> slots_;
    size_t size_ = 0;
};

class PhotonEnergies {
public:
    // The photon dose coefficients of that geometry (none for a geometry the table does not know:
    // then no photon has one).
    explicit PhotonEnergies(std::string_view geometry);

    uint32_t id(double energy_ev);
    size_t size() const { return energies_.size(); }
    double energy_ev(uint32_t id) const { return energies_[id].energy_ev; }
    // The photon energy of that id with its logarithm, or with its dose coefficient as well.
    const PhotonEnergy& logged(uint32_t id);
    const PhotonEnergy& dosed(uint32_t id);

    const LogTable* dose_table() const { return doses_; }
    bool has_dose_coefficient(double energy_ev) const {
        return doses_ && grid_covers(doses_->energies(), energy_ev);
    }

private:
    std::vector<PhotonEnergy> energies_;
    EnergyIdTable ids_;
    const LogTable* doses_ = nullptr;
    size_t dose_hint_ = SIZE_MAX;
};

}  // namespace halcyte
