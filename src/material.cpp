#include "material.hpp"

#include <cmath>
#include <map>

#include "composition.hpp"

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

Result<std::vector<NuclideFraction>> mass_fractions(const Material& material) {
    for (const auto& entry : material.composition) {
        if (!positive_finite(entry.fraction)) return CalcError::invalid_composition();
    }
    const bool mass_mode = material.fraction == "mass";
    if (!mass_mode && material.fraction != "atom") return CalcError::invalid_composition();
    std::vector<NuclideFraction> values;
    for (const auto& entry : material.composition) {
        auto expanded = expand_entry(entry.key);
        if (!expanded) return std::move(expanded).error();
        double unit_mass = 0.0;
        for (const auto& nuclide : *expanded) unit_mass += nuclide.fraction;
        // A formula whose counts are all zero has no mass: its share cannot be spread.
        if (!positive_finite(unit_mass)) return CalcError::invalid_composition();
        for (auto& nuclide : *expanded) {
            const double value = mass_mode ? entry.fraction * nuclide.fraction / unit_mass
                                           : entry.fraction * nuclide.fraction;
            values.push_back({std::move(nuclide.nuclide), value});
        }
    }
    double total = 0.0;
    for (const auto& v : values) total += v.fraction;
    if (!positive_finite(total)) return CalcError::invalid_composition();
    for (auto& v : values) v.fraction /= total;
    return merge_nuclides(std::move(values));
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
