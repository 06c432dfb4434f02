#include "neutron/removal_diffusion.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <limits>

#include "data/tables.hpp"
#include "kernel/resolved_shield.hpp"
#include "model/material.hpp"
#include "neutron/group_diffusion.hpp"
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
    GroupDiffusion::Field field;         // without group weights: the lines' field together
    std::vector<GroupDiffusion::Cell> cells;  // the field's mesh
    std::vector<double> collided;        // with them: each line's response Σ_g w_g φ_g(R)
    std::vector<CalcResult> uncollided;  // per line, the kernel without build-up
    std::vector<SpectrumLine> lines;
};

// Group weights per group from the bounds (h_g or 1), or the error of the dose table.
using GroupWeights = std::function<Result<std::vector<double>>(std::span<const double> bounds_ev)>;
// Looks at the stack's operator and the lines' beams before the solve (for the importance map).
using StackVisit = std::function<void(const GroupDiffusion&, std::span<const GroupBeam>)>;

Result<Solved> solve(std::span<const Layer> layers, const Source& source, const Interruption& interruption,
                     size_t merge, const GroupWeights& weights, const StackVisit& visit = nullptr) {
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
        beam.weight = weights ? 1.0 : (*lines)[l].weight;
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
    if (visit) visit(diffusion, beams);
    if (weights) {
        Result<std::vector<double>> w = weights(out.bounds_ev);
        if (!w) return w.error();
        const std::vector<double> importance = diffusion.importance(*w);
        out.collided.resize(beams.size());
        for (size_t l = 0; l < beams.size(); ++l) {
            if (interruption.poll(layers.size() + 1)) return CalcError::interrupted();
            out.collided[l] = diffusion.response(beams[l], importance);
        }
    } else {
        out.field = diffusion.solve(beams);
        out.cells.assign(diffusion.mesh().begin(), diffusion.mesh().end());
    }
    out.uncollided = std::move(*uncollided);
    out.lines = std::move(*lines);
    return out;
}

// Group-averaged dose coefficients: over each thermal group the average of a Maxwellian flux,
// over the others the lethargy average (the groups' 1/E weighting).
Result<std::vector<double>> group_dose_coefficients(std::span<const double> bounds_ev, const DoseLookup& dose) {
    std::vector<double> out(bounds_ev.size() - 1, 0.0);
    const size_t thermal = thermal_group_count();
    for (size_t g = 0; g + 1 < bounds_ev.size(); ++g) {
        // (The dose table begins at 1e-3 eV, below a thermal group's lowest node.)
        double sum = 0.0;
        for (const AveragingNode& node :
             group_averaging_nodes(bounds_ev[g], bounds_ev[g + 1], g < thermal, kDosePointsPerGroup)) {
            const Result<double> c = dose.at(node.energy_ev);
            if (!c) return c.error();
            sum += node.weight * *c;
        }
        out[g] = sum;
    }
    return out;
}

// The weights of a dose (each group's averaged coefficient), or 1 per group for the flux.
GroupWeights dose_weights(const std::optional<DoseLookup>& dose) {
    return [&dose](std::span<const double> bounds_ev) -> Result<std::vector<double>> {
        if (!dose) return std::vector<double>(bounds_ev.size() - 1, 1.0);
        return group_dose_coefficients(bounds_ev, *dose);
    };
}

}  // namespace

Result<RemovalDiffusionField> removal_diffusion_field(std::span<const Layer> layers, const Source& source,
                                                      const Interruption& interruption, size_t merge) {
    Result<Solved> solved = solve(layers, source, interruption, merge, nullptr);
    if (!solved) return solved.error();
    return RemovalDiffusionField{std::move(solved->bounds_ev), std::move(solved->field.outer_flux),
                                 std::move(solved->field.flux), std::move(solved->cells)};
}

Result<CalcResult> removal_diffusion_result(std::span<const Layer> layers, const Source& source,
                                            std::optional<std::string_view> geometry,
                                            const Interruption& interruption, size_t merge) {
    std::optional<DoseLookup> dose;
    if (geometry) dose.emplace(Particle::Neutron, *geometry);
    const GroupWeights weights = dose_weights(dose);
    Result<Solved> solved = solve(layers, source, interruption, merge, weights);
    if (!solved) return solved.error();
    const std::vector<SpectrumLine>& lines = solved->lines;
    // Per line as the kernel gives a line: B, the uncollided flux times B and the dose of that
    // flux at the line's energy; worked in logarithms (e^(-τ) may underflow where the collided
    // field does not), B at most the largest double.
    std::vector<CalcResult> per_line(lines.size());
    for (size_t l = 0; l < lines.size(); ++l) {
        CalcResult r = solved->uncollided[l];
        double coefficient = 1.0;
        if (dose) {
            const Result<double> c = dose->at(lines[l].energy_ev);
            if (!c) return c.error();
            coefficient = *c;
        }
        const double collided = solved->collided[l] / coefficient;  // as a flux at the line's energy
        if (!std::isfinite(collided) || collided < 0) {
            return CalcError::make(CalcError::Kind::InvalidBuildup, 0, 0, 0,
                                   "BuildupModel.removal_diffusion: the field of this shield is out of the range of "
                                   "doubles (radii of " + plain(r.total_distance_cm) + " cm)");
        }
        const double geometric = 1.0 / (r.total_distance_cm * (r.total_distance_cm * kFourPi));
        const double log_uncollided = std::log(geometric) - r.optical_thickness;
        const double log_collided = collided > 0 ? std::log(collided) : -std::numeric_limits<double>::infinity();
        const double log_ratio = log_collided - log_uncollided;
        r.buildup_factor = log_ratio < kLargestLog ? 1.0 + std::exp(log_ratio) : std::numeric_limits<double>::max();
        const double top = std::max(log_uncollided, log_collided);
        r.flux = std::exp(top + std::log1p(std::exp(std::min(log_uncollided, log_collided) - top)));
        if (dose) r.dose = (r.flux * coefficient) * kPicoSievert;
        per_line[l] = r;
    }
    if (source.energy.is_mono) {
        per_line[0].energy_ev = lines[0].energy_ev;
        return per_line[0];
    }
    CalcResult sum;
    double total_dose = 0.0;
    auto shares = std::make_shared<std::vector<LineResult>>(lines.size());
    for (size_t l = 0; l < lines.size(); ++l) {
        const CalcResult& r = per_line[l];
        const double w = lines[l].weight;
        if (dose) total_dose += *r.dose * w;
        sum.flux += r.flux * w;
        sum.optical_thickness += r.optical_thickness * w;
        sum.transmission_fraction += r.transmission_fraction * w;
        sum.buildup_factor += r.buildup_factor * w;
        sum.total_distance_cm = r.total_distance_cm;
        LineResult& out = (*shares)[l];
        out = {lines[l].energy_ev, w, r.optical_thickness, r.transmission_fraction, r.buildup_factor, r.flux * w,
               std::nullopt};
        if (dose) out.dose = *r.dose * w;
    }
    if (dose) sum.dose = total_dose;
    if (std::isinf(sum.buildup_factor)) sum.buildup_factor = std::numeric_limits<double>::max();
    sum.lines = std::move(shares);
    return sum;
}

}  // namespace halcyte

namespace halcyte {

Result<RemovalDiffusionImportance> removal_diffusion_importance(std::span<const Layer> layers, const Source& source,
                                                                std::optional<std::string_view> geometry,
                                                                const Interruption& interruption, size_t merge) {
    std::optional<DoseLookup> dose;
    if (geometry) dose.emplace(Particle::Neutron, *geometry);
    const GroupWeights weights = dose_weights(dose);
    RemovalDiffusionImportance out;
    std::vector<GroupBeam> beams;
    // Both solves on the solve's own stack: the adjoint with the detector's group weights and
    // the forward field of the lines together (each beam at its line's weight).
    std::optional<GroupDiffusion::Field> field;
    std::vector<double> psi;
    const StackVisit solve_both = [&](const GroupDiffusion& diffusion, std::span<const GroupBeam> seen) {
        out.cells.assign(diffusion.mesh().begin(), diffusion.mesh().end());
        beams.assign(seen.begin(), seen.end());
        Result<std::vector<double>> w = weights(group_bounds_ev(merge));
        if (!w) return;  // the solve meets the same error and returns it
        psi = diffusion.importance(*w);
        std::vector<GroupBeam> weighted(seen.begin(), seen.end());
        Result<std::vector<SpectrumLine>> lines = source_lines(source);
        if (lines) {
            for (size_t l = 0; l < weighted.size() && l < lines->size(); ++l) weighted[l].weight = (*lines)[l].weight;
        }
        field = diffusion.solve(weighted);
    };
    Result<Solved> solved = solve(layers, source, interruption, merge, weights, solve_both);
    if (!solved) return solved.error();
    out.bounds_ev = solved->bounds_ev;
    out.importance = std::move(psi);
    if (field) out.flux = std::move(field->flux);

    const size_t n = out.cells.size();
    const double outer_cm = solved->uncollided.empty() ? 0.0 : solved->uncollided.front().total_distance_cm;
    for (size_t l = 0; l < solved->lines.size(); ++l) {
        if (interruption.poll(n / 64 + 1)) return CalcError::interrupted();
        const SpectrumLine& line = solved->lines[l];
        const GroupBeam& beam = beams[l];
        RemovalDiffusionImportance::Line row;
        row.energy_ev = line.energy_ev;
        row.weight = line.weight;
        row.group = beam.source_group;
        double coefficient = 1.0;
        if (dose) {
            const Result<double> c = dose->at(line.energy_ev);
            if (!c) return c.error();
            coefficient = *c;
        }
        // From the surface inward: a line neutron at a cell's inner face moving outward either
        // crosses the cell (and is then worth what it is at the next face) or is removed in it
        // and born into the groups there. The uncollided beam beyond the last cell is the
        // detector's own score, 1/(4πR²) per neutron crossing R.
        row.importance.assign(n, 0.0);
        double at_face = outer_cm > 0 ? coefficient / (kFourPi * outer_cm * outer_cm) : 0.0;
        std::vector<double> removal_per_cm(n, 0.0), born(n, 0.0);
        for (size_t i = 0; i < n; ++i) {
            const size_t shell = out.cells[i].shell;
            removal_per_cm[i] = beam.removal_per_cm[shell];
            const std::vector<double>& fractions = beam.first_collision[shell];
            double into = 0.0;
            for (size_t g = 0; g <= beam.source_group && g < fractions.size(); ++g) into += fractions[g] * out.importance[g * n + i];
            born[i] = into;
        }
        for (size_t i = n; i-- > 0;) {
            const double width = out.cells[i].r_hi - out.cells[i].r_lo;
            const double half = std::exp(-removal_per_cm[i] * width * 0.5);
            const double mid = half * at_face + (1.0 - half) * born[i];
            row.importance[i] = mid;
            at_face = half * mid + (1.0 - half) * born[i];
        }
        row.importance_at_centre = at_face;  // voids in front of the first cell do not remove
        // The uncollided flux at each mid radius, e^(-τ)/(4πr²) per source neutron.
        row.flux.assign(n, 0.0);
        double depth = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double width = out.cells[i].r_hi - out.cells[i].r_lo;
            const double r = 0.5 * (out.cells[i].r_lo + out.cells[i].r_hi);
            row.flux[i] = std::exp(-(depth + removal_per_cm[i] * width * 0.5)) / (kFourPi * r * r);
            depth = depth + removal_per_cm[i] * width;
        }
        out.lines.push_back(std::move(row));
    }
    return out;
}

}  // namespace halcyte
