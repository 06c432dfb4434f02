#include "kernel/layered_buildup.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "base/text.hpp"
#include "data/nuclide_data.hpp"
#include "data/tables.hpp"
#include "kernel/buildup.hpp"
#include "kernel/compton_softening.hpp"
#include "kernel/gp_buildup.hpp"
#include "kernel/gp_media.hpp"

namespace halcyte {

namespace {

constexpr double kPhotoelectricPower = 2.94;

CalcError layered_overflow(double mfp) {
    return invalid_buildup("the layered build-up factor exceeds the largest double at " + plain(mfp) +
                           " mean free paths");
}

double compound_z(std::span<const ElementShare> shares) {
    GpMaterialChooser chooser;
    for (const auto& [z, w] : shares) chooser.add(z, w, natural_mass_u(z));
    return chooser.effective_z();
}

// Z_eff of every material of the built-in table, by table index; NaN for a name not known here.
const std::vector<double>& table_z() {
    static const std::vector<double> z = [] {
        std::vector<double> out(gp_buildup_tables().size(), std::nan(""));
        for (uint32_t i = 0; i < out.size(); ++i) {
            const std::span<const ElementShare> shares = gp_composition(i);
            if (shares.size() == 1) out[i] = shares.front().z;
            else if (!shares.empty()) out[i] = compound_z(shares);
        }
        return out;
    }();
    return z;
}

// B after a medium entered by photons of build-up b, over `mfp` of it (the rule of
// layered_buildup_factor), from its factors at the entry, over the thickness and at the exit;
// log_after_one is ln E after one collision.
double through_medium(const QuickLayerFactors& f, uint32_t material, double log_energy_ev, double log_after_one,
                      double b, double mfp) {
    const double own = f.inner - 1.0;
    const double carried = own > 0 ? (f.outer - f.fresh) / own : 1.0;
    if (b > f.inner) {
        // The layers before scattered more than this medium would have: beyond its own, the
        // once-scattered surplus is carried as its own excess; of the rest, the photons
        // scattered k times keep M_1 M_2^(k-1), M_n the moment of the n-th scatter's energy
        // ratio at the power of the medium's attenuation per lethargy there over its thickness.
        const double log_b = scattered_counts(b).once;
        const double log_inner = scattered_counts(f.inner).once;
        const double surplus = b - f.inner;
        const double once = std::min(log_b - log_inner, surplus);
        const double softer = surplus - once;
        if (!(softer > 0)) return f.outer + carried * once;
        const AttenuationPerLethargy rate = gp_attenuation_per_lethargy(material, log_energy_ev);
        const double m1 = compton_energy_moment(log_energy_ev, rate.first * mfp);
        const double m2 = compton_energy_moment(log_after_one, rate.second * mfp);
        // Σ_k≥2 (ln B)^k M_1 M_2^(k-1) / k! of B less that of B_n(X): (M_1/M_2)(e^(M_2 ln B) - 1 - M_2 ln B).
        const double kept = m2 > 0 ? m1 / m2 * ((std::exp(m2 * log_b) - std::exp(m2 * log_inner)) - m2 * (log_b - log_inner))
                                   : 0.0;
        return f.outer + carried * (once + std::clamp(kept, 0.0, softer));
    }
    // The photons brought in are harder than this medium's own at that depth: they regrow
    // faster than its own excess, by their lower μ, until they have become like it.
    const double own_softer = gp_softened_attenuation_ratio(material, log_energy_ev, scattered_counts(f.inner).mean) -
                              gp_softened_attenuation_ratio(material, log_energy_ev, scattered_counts(b).mean);
    const double z = std::max(own_softer, 0.0) * mfp;
    return f.fresh + (b - 1.0) * carried * (z > 0 ? std::exp(1.0 - 1.0 / (1.0 + z)) : 1.0);
}

}  // namespace

Result<double> layered_buildup_factor(std::span<const BuildupSegment> segments, double energy_ev,
                                      const GpLookups* lookups) {
    double b = 1.0, depth = 0.0;
    // One material throughout: its ans643 factor as that gives it; else the quicker evaluation.
    const bool one_material = std::ranges::all_of(
        segments, [&](const BuildupSegment& s) { return s.gp_material == segments.front().gp_material; });
    // ln E for the softened energies and, where no single material must give its ans643 bits, the lookups.
    const double log_energy_ev = std::log(energy_ev);
    double log_depth = 0.0;
    double log_after_one = std::nan("");  // ln E after one collision, once a medium after the first needs it
    for (size_t n = 0; n < segments.size();) {
        // Neighbouring segments of one material count as one: splitting a layer changes nothing.
        const uint32_t material = segments[n].gp_material;
        double mfp = segments[n].mfp;
        for (++n; n < segments.size() && segments[n].gp_material == material; ++n) mfp = mfp + segments[n].mfp;
        const Result<GpCoefficients> gp =
            lookups ? lookups->at(material, energy_ev, one_material ? std::nullopt : std::optional(log_energy_ev))
                    : ans643_coefficients_at(material, energy_ev);
        if (!gp) return gp.error();
        const double outer = depth + mfp;
        if (depth == 0) {  // the first medium: its own factor
            b = one_material ? gp_factor(*gp, outer) : gp_factor_quick(*gp, outer);
            if (!std::isfinite(b)) return layered_overflow(outer);
            depth = outer;
            log_depth = std::log(std::min(outer, kGpLastMfp));
            continue;
        }
        const QuickLayerFactors factors = gp_layer_factors_quick(*gp, depth, log_depth, mfp);
        if (!std::isfinite(factors.outer)) return layered_overflow(outer);
        if (std::isnan(log_after_one)) log_after_one = log_energy_after_collisions(log_energy_ev, 1.0);
        b = through_medium(factors, material, log_energy_ev, log_after_one, b, mfp);
        if (!std::isfinite(b)) return layered_overflow(outer);
        depth = outer;
        log_depth = factors.log_outer;
    }
    return std::max(b, 1.0);
}

void GpMaterialChooser::add(int z, double mass_fraction, double atomic_mass_u) {
    // Z^2.94 of every element, worked out once.
    static const std::array<double, 128> powers = [] {
        std::array<double, 128> out{};
        for (size_t k = 0; k < out.size(); ++k) out[k] = std::pow(static_cast<double>(k), kPhotoelectricPower);
        return out;
    }();
    if (z <= 0 || static_cast<size_t>(z) >= powers.size() || !(atomic_mass_u > 0)) return;
    const double e = mass_fraction * z / atomic_mass_u;
    electrons_ += e;
    weighted_ += e * powers[static_cast<size_t>(z)];
}

double GpMaterialChooser::effective_z() const {
    return electrons_ > 0 ? std::pow(weighted_ / electrons_, 1.0 / kPhotoelectricPower) : 0.0;
}

uint32_t GpMaterialChooser::closest() const {
    if (!(electrons_ > 0)) return static_cast<uint32_t>(ans643_index("air").value_or(0));
    const double z = effective_z();
    const std::vector<double>& candidates = table_z();
    uint32_t best = 0;
    double distance = INFINITY;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const double d = std::abs(candidates[i] - z);
        if (d < distance) {
            distance = d;
            best = static_cast<uint32_t>(i);
        }
    }
    return best;
}

uint32_t closest_gp_material(std::span<const NuclideFraction> fractions) {
    GpMaterialChooser chooser;
    for (const auto& [nuclide, w] : fractions) {
        const std::optional<NuclideId> id = find_nuclide(nuclide);
        if (id) chooser.add(nuclide_element(*id), w, nuclide_mass(*id));
    }
    return chooser.closest();
}

Result<BuildupModel> layered_model(std::span<const std::string> materials) {
    std::vector<uint32_t> indices;
    indices.reserve(materials.size());
    for (const std::string& name : materials) {
        const std::optional<size_t> index = ans643_index(name);
        if (!index) return unknown_ans643_material(name);
        indices.push_back(static_cast<uint32_t>(*index));
    }
    return BuildupModel::layered(std::move(indices));
}

std::optional<CalcError> layered_names_cover(const BuildupModel& model, size_t count) {
    if (model.kind != BuildupModel::Kind::Layered || model.gp_materials.empty() ||
        model.gp_materials.size() >= count) {
        return std::nullopt;
    }
    return invalid_buildup("BuildupModel.layered names " + std::to_string(model.gp_materials.size()) +
                           " materials for a shield of " + std::to_string(count) + " layers with material");
}

}  // namespace halcyte
