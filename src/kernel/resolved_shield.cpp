#include "kernel/resolved_shield.hpp"

#include <bit>
#include <cmath>

#include "kernel/layered_buildup.hpp"

namespace halcyte {

ResolvedShield::ResolvedShield(std::span<const Layer> layers, Particle particle, const Interruption& interruption)
    : particle_(particle) {
    // Room for the usual shield, so the lists grow at most rarely.
    layers_.reserve(layers.size());
    terms_.reserve(64);
    tables_.reserve(32);
    ExpansionScratch scratch(&memory_);
    scratch.values.reserve(64);
    std::pmr::vector<IdFraction> fractions(&memory_);
    fractions.reserve(64);
    const auto nuclides = nuclide_records();
    const auto nuclide_table = nuclide_tables();
    // Table slot by key (nuclide id for neutrons, table index for photons), valid where `known` is set.
    uint32_t slot_of[kMaxNuclides];
    uint64_t known[kMaxNuclides / 64] = {};
    for (const Layer& layer : layers) {
        if (interruption.poll()) {
            interrupted_ = true;
            return;
        }
        ResolvedLayer& out = layers_.emplace_back(
            ResolvedLayer{layer.thickness_cm, 0.0, static_cast<uint32_t>(terms_.size()), 0, false, -1});
        if (!layer.material) continue;
        out.has_material = true;
        out.density_g_cm3 = layer.material->density_g_cm3;
        fractions.clear();
        if (auto resolved = nuclide_fractions(*layer.material, scratch, fractions); !resolved) {
            errors_.push_back(std::move(resolved).error());
            out.error = static_cast<int32_t>(errors_.size() - 1);
            continue;
        }
        for (const auto& [nuclide, w] : fractions) {
            // The table's key: the nuclide for neutrons, the element's table for photons.
            const std::optional<size_t> key =
                particle == Particle::Neutron ? std::optional<size_t>(nuclide) : nuclide_table[nuclide].photon;
            uint32_t slot;
            if (key && (known[*key / 64] >> (*key % 64) & 1)) {
                slot = slot_of[*key];
            } else {
                slot = static_cast<uint32_t>(tables_.size());
                const std::optional<size_t> index = particle == Particle::Neutron ? nuclide_table[nuclide].removal : key;
                const LogTable* table = nullptr;
                if (index) table = particle == Particle::Neutron ? &removal_table_at(*index) : &photon_table(*index);
                tables_.push_back({table, nuclide, std::nullopt, SIZE_MAX});
                if (key) {
                    known[*key / 64] |= uint64_t{1} << (*key % 64);
                    slot_of[*key] = slot;
                }
            }
            terms_.push_back({slot, w, nuclides[nuclide].mass_u});
        }
        out.term_count = static_cast<uint32_t>(terms_.size() - out.first_term);
    }
}

void ResolvedShield::read_tables_at(double energy_ev, double log_energy_ev) const {
    if (read_ && energy_bits_ == std::bit_cast<uint64_t>(energy_ev)) return;
    for (Table& table : tables_) {
        table.value = table.table ? table.table->at(energy_ev, log_energy_ev, table.hint) : std::nullopt;
    }
    energy_bits_ = std::bit_cast<uint64_t>(energy_ev);
    read_ = true;
}

CalcError ResolvedShield::lookup_error(const Table& table, double energy_ev) const {
    if (particle_ == Particle::Neutron) {
        if (!table.table) return CalcError::unknown_nuclide(std::string(nuclide_name(table.nuclide)));
        return outside_table(nuclide_name(table.nuclide), energy_ev, *table.table);
    }
    if (!table.table) return CalcError::unknown_element(std::string(photon_element(table.nuclide)));
    return outside_table(photon_element(table.nuclide), energy_ev, *table.table);
}

Result<double> ResolvedShield::macro_xs(size_t i, double energy_ev) const {
    const ResolvedLayer& layer = layers_[i];
    if (!layer.has_material) return 0.0;
    if (layer.error >= 0) return errors_[static_cast<size_t>(layer.error)];
    if (!read_ || energy_bits_ != std::bit_cast<uint64_t>(energy_ev)) read_tables_at(energy_ev, std::log(energy_ev));
    double sum = 0.0;
    for (uint32_t k = layer.first_term; k < layer.first_term + layer.term_count; ++k) {
        const Term& term = terms_[k];
        const std::optional<double>& sigma = tables_[term.table].value;
        if (!sigma) return lookup_error(tables_[term.table], energy_ev);
        sum = sum + term_macro_xs(*sigma, term.mass_fraction, term.atomic_mass_u);
    }
    return layer.density_g_cm3 * sum;
}

uint32_t ResolvedShield::gp_material(size_t i) const {
    if (gp_materials_.empty()) gp_materials_.assign(layers_.size(), -1);
    if (gp_materials_[i] < 0) {
        const ResolvedLayer& layer = layers_[i];
        GpMaterialChooser chooser;
        for (uint32_t k = layer.first_term; k < layer.first_term + layer.term_count; ++k) {
            const Term& term = terms_[k];
            chooser.add(nuclide_element(tables_[term.table].nuclide), term.mass_fraction, term.atomic_mass_u);
        }
        gp_materials_[i] = static_cast<int32_t>(chooser.closest());
    }
    return static_cast<uint32_t>(gp_materials_[i]);
}

}  // namespace halcyte
