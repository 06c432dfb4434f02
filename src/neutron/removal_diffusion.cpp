#include "neutron/removal_diffusion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "data/tables.hpp"
#include "kernel/resolved_shield.hpp"
#include "model/material.hpp"
#include "neutron/group_diffusion.hpp"
#include "neutron/moderation_constants.hpp"
#include "base/text.hpp"

namespace halcyte {
namespace {

constexpr size_t kDosePointsPerGroup = 16;
constexpr double kLargestLog = 709.0;  // e^709 is near the largest double

CalcError not_for_photons() {
    return CalcError::make(CalcError::Kind::InvalidBuildup, 0, 0, 0,
                           "BuildupModel.removal_diffusion holds neutron build-up factors and cannot be used with a "
                           "photon source");
}

// The lines of a source, weights normalised (one line of weight 1 for one energy).
Result<std::vector<SpectrumLine>> source_lines(const Source& source) {
    if (source.energy.is_mono) {
        if (!(source.energy.energy_ev > 0)) return CalcError::invalid_energy(source.energy.energy_ev);
        return std::vector<SpectrumLine>{{source.energy.energy_ev, 1.0}};
    }
    return normalised_lines(source.energy.lines);
}

struct Solved {
    std::vector<double> bounds_ev;
    GroupDiffusion::Field field;
    std::vector<CalcResult> uncollided;  // per line, the kernel without build-up
    std::vector<SpectrumLine> lines;
};

Result<Solved> solve(std::span<const Layer> layers, const Source& source, const Interruption& interruption,
                     size_t merge) {
    if (source.particle != Particle::Neutron) return not_for_photons();
    Result<std::vector<SpectrumLine>> lines = source_lines(source);
    if (!lines) return lines.error();
    Solved out;
    out.bounds_ev = group_bounds_ev(merge);
    const size_t groups = out.bounds_ev.size() - 1;
    const ResolvedShield shield(layers, Particle::Neutron);
    // The uncollided kernel first: its refusals (thickness, data range) come before ours.
    Result<std::vector<CalcResult>> uncollided = evaluate_lines<CalcResult>(
        *lines, interruption, layers.size() + 1,
        [&](const SpectrumLine& line) { return flux_kernel(shield, BuildupModel::none(), line.energy_ev); });
    if (!uncollided) return uncollided.error();
    std::vector<size_t> source_groups(lines->size());
    for (size_t l = 0; l < lines->size(); ++l) {
        const Result<size_t> g = source_group(out.bounds_ev, (*lines)[l].energy_ev);
        if (!g) return g.error();
        source_groups[l] = *g;
    }
    std::vector<MaterialGroups> materials(layers.size());
    std::vector<GroupShell> shells(layers.size());
    for (size_t j = 0; j < layers.size(); ++j) {
        shells[j].thickness_cm = layers[j].thickness_cm;
        if (!layers[j].material) continue;
        const Result<std::vector<NuclideFraction>> fractions = mass_fractions(*layers[j].material);
        if (!fractions) return fractions.error();
        Result<MaterialGroups> m = material_groups(*fractions, layers[j].material->density_g_cm3, merge);
        if (!m) return m.error();
        materials[j] = std::move(*m);
        shells[j].material = &materials[j];
    }
    const GroupDiffusion diffusion(shells, groups);
    std::vector<GroupBeam> beams(lines->size());
    for (const size_t l : ascending_order(*lines)) {
        if (interruption.poll(layers.size() + 1)) return CalcError::interrupted();
        GroupBeam& beam = beams[l];
        beam.weight = (*lines)[l].weight;
        beam.source_group = source_groups[l];
        beam.removal_per_cm.assign(layers.size(), 0.0);
        beam.first_collision.resize(layers.size());
        for (size_t j = 0; j < layers.size(); ++j) {
            if (!layers[j].material) continue;
            const Result<double> sigma = shield.macro_xs(j, (*lines)[l].energy_ev);
            if (!sigma) return sigma.error();
            beam.removal_per_cm[j] = *sigma;
            Result<std::vector<double>> row =
                first_collision_fractions(materials[j], (*lines)[l].energy_ev);
            if (!row) return row.error();
            beam.first_collision[j] = std::move(*row);
        }
    }
    if (interruption.poll(diffusion.cells() * groups / 64 + 1)) return CalcError::interrupted();
    out.field = diffusion.solve(beams);
    out.uncollided = std::move(*uncollided);
    out.lines = std::move(*lines);
    return out;
}

// Group-averaged dose coefficients: the lethargy average over the group (the groups' 1/E
// weighting), the thermal group's at 0.0253 eV.
Result<std::vector<double>> group_dose_coefficients(std::span<const double> bounds_ev, const DoseLookup& dose) {
    std::vector<double> out(bounds_ev.size() - 1, 0.0);
    const Result<double> thermal = dose.at(kThermalEnergyEv);
    if (!thermal) return thermal.error();
    out[0] = *thermal;
    for (size_t g = 1; g + 1 < bounds_ev.size(); ++g) {
        const double du = std::log(bounds_ev[g + 1] / bounds_ev[g]);
        double sum = 0.0;
        for (size_t k = 0; k < kDosePointsPerGroup; ++k) {
            const double e = bounds_ev[g] * std::exp(du * (static_cast<double>(k) + 0.5) / kDosePointsPerGroup);
            const Result<double> c = dose.at(e);
            if (!c) return c.error();
            sum += *c;
        }
        out[g] = sum / kDosePointsPerGroup;
    }
    return out;
}

// log(Σ w_i e^(x_i)) without overflow or underflow; -inf for an empty or all-zero sum.
double log_sum(std::span<const double> logs) {
    double top = -std::numeric_limits<double>::infinity();
    for (double x : logs) top = std::max(top, x);
    if (!std::isfinite(top)) return top;
    double sum = 0.0;
    for (double x : logs) sum += std::exp(x - top);
    return top + std::log(sum);
}

}  // namespace

Result<RemovalDiffusionField> removal_diffusion_field(std::span<const Layer> layers, const Source& source,
                                                      const Interruption& interruption, size_t merge) {
    Result<Solved> solved = solve(layers, source, interruption, merge);
    if (!solved) return solved.error();
    return RemovalDiffusionField{std::move(solved->bounds_ev), std::move(solved->field.outer_flux)};
}

Result<CalcResult> removal_diffusion_result(std::span<const Layer> layers, const Source& source,
                                            std::optional<std::string_view> geometry,
                                            const Interruption& interruption, size_t merge) {
    Result<Solved> solved = solve(layers, source, interruption, merge);
    if (!solved) return solved.error();
    const std::vector<SpectrumLine>& lines = solved->lines;
    std::optional<DoseLookup> dose;
    std::vector<double> weights(solved->bounds_ev.size() - 1, 1.0);  // per group: h_g, or 1 for the flux
    std::vector<double> line_weights(lines.size(), 1.0);
    if (geometry) {
        dose.emplace(Particle::Neutron, *geometry);
        Result<std::vector<double>> h = group_dose_coefficients(solved->bounds_ev, *dose);
        if (!h) return h.error();
        weights = std::move(*h);
        for (size_t l = 0; l < lines.size(); ++l) {
            const Result<double> c = dose->at(lines[l].energy_ev);
            if (!c) return c.error();
            line_weights[l] = *c;
        }
    }
    // Uncollided response in logarithms: e^(-τ) may underflow where the collided field does not.
    std::vector<double> logs(lines.size());
    for (size_t l = 0; l < lines.size(); ++l) {
        const CalcResult& u = solved->uncollided[l];
        const double geometric = 1.0 / (u.total_distance_cm * (u.total_distance_cm * kFourPi));
        logs[l] = std::log(lines[l].weight * line_weights[l] * geometric) - u.optical_thickness;
    }
    const double log_uncollided = log_sum(logs);
    double collided = 0.0;
    for (size_t g = 0; g < weights.size(); ++g) collided += solved->field.outer_flux[g] * weights[g];
    // B = 1 + collided / uncollided.
    const double log_ratio = std::log(collided) - log_uncollided;
    if (!(log_ratio < kLargestLog) && collided > 0) {
        return CalcError::make(CalcError::Kind::InvalidBuildup, 0, 0, 0,
                               "BuildupModel.removal_diffusion: the uncollided part is below e^-709 of the "
                               "collided field, the build-up factor exceeds the range of a double");
    }
    const double buildup = collided > 0 ? 1.0 + std::exp(log_ratio) : 1.0;
    CalcResult sum;
    for (size_t l = 0; l < lines.size(); ++l) {
        const CalcResult& u = solved->uncollided[l];
        const double w = lines[l].weight;
        sum.flux += u.flux * w;
        sum.optical_thickness += u.optical_thickness * w;
        sum.transmission_fraction += u.transmission_fraction * w;
        sum.total_distance_cm = u.total_distance_cm;
    }
    if (lines.size() == 1) {
        sum.optical_thickness = solved->uncollided[0].optical_thickness;
        sum.transmission_fraction = solved->uncollided[0].transmission_fraction;
        sum.flux = solved->uncollided[0].flux;
    }
    sum.buildup_factor = buildup;
    if (!std::isfinite(buildup) || !std::isfinite(collided)) {
        return CalcError::make(CalcError::Kind::InvalidBuildup, 0, 0, 0,
                               "BuildupModel.removal_diffusion: the field of this shield is out of the range of "
                               "doubles (radii of " + plain(sum.total_distance_cm) + " cm)");
    }
    if (geometry) {
        const double total_dose = std::exp(log_uncollided) + collided;
        sum.dose = total_dose * kPicoSievert;
        // The flux a single line of this dose would have: the uncollided flux times B.
        sum.flux = sum.flux * buildup;
    } else {
        sum.flux = std::exp(log_uncollided) + collided;
    }
    return sum;
}

}  // namespace halcyte
