#include "coupled/photon_energies.hpp"

#include <bit>
#include <cmath>
#include <optional>

#include "data/tables.hpp"

namespace halcyte {

std::pair<uint32_t, bool> EnergyIdTable::find_or_add(uint64_t key, uint32_t next) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t i = slot_of(key);
    while (slots_[i].used) {
        if (slots_[i].key == key) return {slots_[i].id, false};
        i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = {key, next, true};
    ++size_;
    return {next, true};
}

size_t EnergyIdTable::slot_of(uint64_t key) const {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<size_t>(key) & (slots_.size() - 1);
}

void EnergyIdTable::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 4096 : old.size() * 2, Slot{});
    for (const Slot& slot : old) {
        if (!slot.used) continue;
        size_t i = slot_of(slot.key);
        while (slots_[i].used) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = slot;
    }
}

PhotonEnergies::PhotonEnergies(std::string_view geometry) {
    const Result<const LogTable*> table = halcyte::dose_table(Particle::Photon, geometry);
    if (table) doses_ = *table;
}

uint32_t PhotonEnergies::id(double e) {
    const auto [found, inserted] = ids_.find_or_add(std::bit_cast<uint64_t>(e), static_cast<uint32_t>(energies_.size()));
    if (inserted) energies_.push_back({e});
    return found;
}

const PhotonEnergy& PhotonEnergies::logged(uint32_t id) {
    PhotonEnergy& photon = energies_[id];
    if (!photon.logged) {
        photon.log_energy = std::log(photon.energy_ev);
        photon.logged = true;
    }
    return photon;
}

const PhotonEnergy& PhotonEnergies::dosed(uint32_t id) {
    PhotonEnergy& photon = energies_[id];
    if (!photon.dosed) {
        const auto h = doses_ ? doses_->at(photon.energy_ev, logged(id).log_energy, dose_hint_) : std::nullopt;
        photon.has_dose_coefficient = h.has_value();
        photon.dose_coefficient = h.value_or(0.0);
        photon.dosed = true;
    }
    return photon;
}

}  // namespace halcyte
