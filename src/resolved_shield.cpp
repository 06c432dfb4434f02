#include "resolved_shield.hpp"

#include <bit>
#include <cmath>

namespace halcyte {

ResolvedShield::ResolvedShield(std::span<const Layer> layers, Particle particle) : particle_(particle) {
    layers_.reserve(layers.size());
    ExpansionScratch scratch;
    std::vector<IdFraction> fractions;
    // Table slot by key (nuclide id for neutrons, table index for photons), valid where `known` is set.
    uint32_t slot_of[kMaxNuclides];
    uint64_t known[kMaxNuclides / 64] = {};
    for (const Layer& layer : layers) {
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
            std::optional<LogTableView> view;
            std::optional<size_t> key;
            if (particle == Particle::Neutron) {
                view = removal_table(nuclide);
                key = nuclide;
            } else if (const auto index = photon_table_index(nuclide)) {
                view = photon_table(*index);
                key = *index;
            }
            uint32_t slot;
            if (key && (known[*key / 64] >> (*key % 64) & 1)) {
                slot = slot_of[*key];
            } else {
                slot = static_cast<uint32_t>(tables_.size());
                tables_.push_back({view, nuclide});
                if (key) {
                    known[*key / 64] |= uint64_t{1} << (*key % 64);
                    slot_of[*key] = slot;
                }
            }
            terms_.push_back({slot, w, nuclide_mass(nuclide)});
        }
        out.term_count = static_cast<uint32_t>(terms_.size() - out.first_term);
    }
    values_.resize(tables_.size());
    hints_.assign(tables_.size(), SIZE_MAX);
}

void ResolvedShield::read_tables(double energy_ev) const {
    const double log_energy = std::log(energy_ev);
    for (size_t t = 0; t < tables_.size(); ++t) {
        values_[t] = tables_[t].view ? tables_[t].view->at(energy_ev, log_energy, hints_[t]) : std::nullopt;
    }
    energy_bits_ = std::bit_cast<uint64_t>(energy_ev);
    read_ = true;
}

CalcError ResolvedShield::lookup_error(const Table& table, double energy_ev) const {
    if (particle_ == Particle::Neutron) {
        if (!table.view) return CalcError::unknown_nuclide(std::string(nuclide_name(table.nuclide)));
        return outside_table(nuclide_name(table.nuclide), energy_ev, *table.view);
    }
    if (!table.view) return CalcError::unknown_element(std::string(photon_element(table.nuclide)));
    return outside_table(photon_element(table.nuclide), energy_ev, *table.view);
}

Result<double> ResolvedShield::macro_xs(size_t i, double energy_ev) const {
    const ResolvedLayer& layer = layers_[i];
    if (!layer.has_material) return 0.0;
    if (layer.error >= 0) return errors_[static_cast<size_t>(layer.error)];
    if (!read_ || energy_bits_ != std::bit_cast<uint64_t>(energy_ev)) read_tables(energy_ev);
    double sum = 0.0;
    for (uint32_t k = layer.first_term; k < layer.first_term + layer.term_count; ++k) {
        const Term& term = terms_[k];
        const std::optional<double>& sigma = values_[term.table];
        if (!sigma) return lookup_error(tables_[term.table], energy_ev);
        sum = sum + term_macro_xs(*sigma, term.mass_fraction, term.atomic_mass_u);
    }
    return layer.density_g_cm3 * sum;
}

}  // namespace halcyte
