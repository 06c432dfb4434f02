#include "model/material.hpp"

#include <bit>
#include <cmath>
#include <iterator>
#include <map>

#include "data/material_library.hpp"


namespace halcyte {
namespace {

bool positive_finite(double x) { return x > 0 && std::isfinite(x); }

// A mix weight may be zero; NaN, infinite and negative weights, or a sum that is
// not a positive finite number, are refused.
bool valid_mix_weights(double wa, double wb) {
    return wa >= 0 && wb >= 0 && std::isfinite(wa) && std::isfinite(wb) && positive_finite(wa + wb);
}

// Sums weighted fractions per nuclide; nuclides left without a positive share (those
// only a zero-weighted material contains) are left out, so the mix stays valid.
Material mixed_material(const std::vector<NuclideFraction>& fa, double wa, const std::vector<NuclideFraction>& fb,
                        double wb, double density_g_cm3) {
    std::map<std::string, double> sums;
    for (const auto& entry : fa) sums[entry.nuclide] += wa * entry.fraction;
    for (const auto& entry : fb) sums[entry.nuclide] += wb * entry.fraction;
    Material mix;
    mix.fraction = "mass";
    mix.density_g_cm3 = density_g_cm3;
    for (const auto& [nuclide, sum] : sums) {
        if (sum > 0) mix.composition.push_back({nuclide, sum});
    }
    return mix;
}

}  // namespace

Result<Material> make_material(std::vector<CompositionEntry> composition, std::string fraction,
                               double density_g_cm3) {
    if (!positive_finite(density_g_cm3)) return CalcError::invalid_density(density_g_cm3);
    if (composition.empty()) return CalcError::invalid_composition();
    for (const auto& entry : composition) {
        if (!positive_finite(entry.fraction)) return CalcError::invalid_composition();
    }
    return Material{std::move(composition), std::move(fraction), density_g_cm3};
}

Result<Unit> nuclide_fractions(const Material& material, ExpansionScratch& scratch,
                               std::pmr::vector<IdFraction>& out) {
    for (const auto& entry : material.composition) {
        if (!positive_finite(entry.fraction)) return CalcError::invalid_composition();
    }
    const bool mass_mode = material.fraction == "mass";
    if (!mass_mode && material.fraction != "atom") return CalcError::invalid_fraction_mode(material.fraction);
    std::pmr::vector<IdFraction>& values = scratch.values;
    values.clear();
    for (const auto& entry : material.composition) {
        const size_t first = values.size();
        if (auto expanded = expand_entry(entry.key, values, scratch.groups); !expanded) return expanded;
        double unit_mass = 0.0;
        for (size_t k = first; k < values.size(); ++k) unit_mass += values[k].fraction;
        // A formula whose counts are all zero has no mass: its share cannot be spread.
        if (!positive_finite(unit_mass)) return CalcError::invalid_composition();
        for (size_t k = first; k < values.size(); ++k) {
            values[k].fraction = mass_mode ? entry.fraction * values[k].fraction / unit_mass
                                           : entry.fraction * values[k].fraction;
        }
    }
    double total = 0.0;
    for (const auto& v : values) total += v.fraction;
    if (!positive_finite(total)) return CalcError::invalid_composition();
    // Merged by id, which orders by name: each sum adds in list order, and the nuclides met
    // are read back from a bit set in id order.
    double sums[kMaxNuclides];
    uint64_t met[kMaxNuclides / 64] = {};
    for (const auto& v : values) {
        const double share = v.fraction / total;
        uint64_t& word = met[v.nuclide / 64];
        const uint64_t bit = uint64_t{1} << (v.nuclide % 64);
        if (word & bit) {
            sums[v.nuclide] += share;
        } else {
            word |= bit;
            sums[v.nuclide] = 0.0 + share;
        }
    }
    for (size_t w = 0; w < std::size(met); ++w) {
        for (uint64_t bits = met[w]; bits != 0; bits &= bits - 1) {
            const auto id = static_cast<NuclideId>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
            out.push_back({id, sums[id]});
        }
    }
    return Unit{};
}

namespace {

constexpr const char* kKeyForms = "a composition key is a nuclide (\"Fe56\"), an element symbol (\"Fe\") or a "
                                  "chemical formula (\"H2O\")";

bool is_key_error(const CalcError& error) {
    using Kind = CalcError::Kind;
    return error.kind == Kind::UnknownElement || error.kind == Kind::UnknownNuclide || error.kind == Kind::FormulaParse;
}

// The first key that does not expand is the one a key error came from.
std::string key_hint(const Material& material) {
    ExpansionScratch scratch;
    for (const auto& entry : material.composition) {
        scratch.values.clear();
        if (expand_entry(entry.key, scratch.values, scratch.groups)) continue;
        const std::string spelling = resolving_spelling(entry.key);
        if (!spelling.empty()) return "did you mean '" + spelling + "'?";
        if (const auto named = find_library_material(entry.key)) {
            return "for the built-in material use Material.named('" + std::string(named->name) + "')";
        }
        const bool word = !entry.key.empty() && entry.key[0] >= 'a' && entry.key[0] <= 'z';
        return word ? kKeyForms : std::string();
    }
    return {};
}

}  // namespace

Result<std::vector<MaterialNote>> review_material(const Material& material) {
    ExpansionScratch scratch;
    std::pmr::vector<IdFraction> fractions;
    if (auto resolved = nuclide_fractions(material, scratch, fractions); !resolved) {
        CalcError error = std::move(resolved).error();
        if (is_key_error(error)) return std::move(error).with_hint(key_hint(material));
        return error;
    }
    std::vector<MaterialNote> notes;
    double sum = 0.0;
    for (const auto& entry : material.composition) {
        sum += entry.fraction;
        if (const std::string_view element = molecule_reading(entry.key); !element.empty()) {
            notes.push_back({MaterialNote::Kind::NuclideOrMolecule, entry.key, std::string(element)});
        } else if (std::string reading = other_case_reading(entry.key); !reading.empty()) {
            notes.push_back({MaterialNote::Kind::OtherCase, entry.key, std::move(reading)});
        }
    }
    if (material.fraction == "mass" && !(sum >= 0.99 && sum <= 1.01)) {
        notes.push_back({MaterialNote::Kind::MassFractionSum, {}, {}, sum});
    }
    return notes;
}

Result<std::vector<NuclideFraction>> mass_fractions(const Material& material) {
    ExpansionScratch scratch;
    std::pmr::vector<IdFraction> fractions;
    if (auto resolved = nuclide_fractions(material, scratch, fractions); !resolved) return std::move(resolved).error();
    std::vector<NuclideFraction> out;
    out.reserve(fractions.size());
    for (const auto& [id, fraction] : fractions) out.push_back({std::string(nuclide_name(id)), fraction});
    return out;
}

Result<Material> mass_mix(const Material& a, const Material& b, double weight_a, double weight_b) {
    if (!valid_mix_weights(weight_a, weight_b)) return CalcError::invalid_composition();
    const double h = weight_a + weight_b;
    auto fa = mass_fractions(a);
    if (!fa) return std::move(fa).error();
    auto fb = mass_fractions(b);
    if (!fb) return std::move(fb).error();
    const double wa = weight_a / h, wb = weight_b / h;
    const double density = 1.0 / (wa / a.density_g_cm3 + wb / b.density_g_cm3);
    return mixed_material(*fa, wa, *fb, wb, density);
}

Result<Material> volume_mix(const Material& a, const Material& b, double weight_a, double weight_b) {
    if (!valid_mix_weights(weight_a, weight_b)) return CalcError::invalid_composition();
    const double h = weight_a + weight_b;
    const double ma = (weight_a / h) * a.density_g_cm3;
    const double mb = (weight_b / h) * b.density_g_cm3;
    auto fa = mass_fractions(a);
    if (!fa) return std::move(fa).error();
    auto fb = mass_fractions(b);
    if (!fb) return std::move(fb).error();
    return mixed_material(*fa, ma / (ma + mb), *fb, mb / (ma + mb), ma + mb);
}

}  // namespace halcyte
