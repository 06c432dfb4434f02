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

// A source's stack made ready for the group solve: the lines with the kernel's uncollided
// terms and their source groups, the groups' constants per layer and the factorised operator.
// A line's beam (its removal and first-collision fractions per layer) is made when it is used
// and dropped after: the lines' beams together would cost lines × layers × groups.
struct Stack {
    std::span<const Layer> layers;
    std::vector<double> bounds_ev;
    std::vector<SpectrumLine> lines;
    std::vector<CalcResult> uncollided;  // per line, the kernel without build-up
    std::vector<size_t> source_groups;
    std::optional<ResolvedShield> shield;
    std::vector<MaterialGroups> materials;  // the operator's shells point into it
    std::optional<GroupDiffusion> diffusion;

    Result<GroupBeam> beam(size_t l, double weight) const {
        GroupBeam out;
        out.weight = weight;
        out.source_group = source_groups[l];
        out.removal_per_cm.assign(layers.size(), 0.0);
        out.first_collision.resize(layers.size());
        for (size_t j = 0; j < layers.size(); ++j) {
            if (!layers[j].material) continue;
            const Result<double> sigma = shield->macro_xs(j, lines[l].energy_ev);
            if (!sigma) return sigma.error();
            out.removal_per_cm[j] = *sigma;
            Result<std::vector<double>> row = first_collision_fractions(materials[j], lines[l].energy_ev);
            if (!row) return row.error();
            out.first_collision[j] = std::move(*row);
        }
        return out;
    }
};

std::optional<CalcError> prepare(Stack& out, std::span<const Layer> layers, const Source& source,
                                 const Interruption& interruption, size_t merge) {
    if (source.particle != Particle::Neutron) return not_for_photons();
    Result<std::vector<SpectrumLine>> lines = source_lines(source);
    if (!lines) return lines.error();
    out.layers = layers;
    out.bounds_ev = group_bounds_ev(merge);
    const size_t groups = out.bounds_ev.size() - 1;
    out.shield.emplace(layers, Particle::Neutron);
    const ResolvedShield& shield = *out.shield;
    // The uncollided kernel first: its refusals (thickness, data range) come before ours.
    Result<std::vector<CalcResult>> uncollided = evaluate_lines<CalcResult>(
        *lines, interruption, layers.size() + 1,
        [&](const SpectrumLine& line) { return flux_kernel(shield, BuildupModel::none(), line.energy_ev); });
    if (!uncollided) return uncollided.error();
    out.source_groups.resize(lines->size());
    for (size_t l = 0; l < lines->size(); ++l) {
        const Result<size_t> g = source_group(out.bounds_ev, (*lines)[l].energy_ev);
        if (!g) return g.error();
        out.source_groups[l] = *g;
    }
    out.materials.resize(layers.size());
    std::vector<GroupShell> shells(layers.size());
    for (size_t j = 0; j < layers.size(); ++j) {
        shells[j].thickness_cm = layers[j].thickness_cm;
        if (!layers[j].material) continue;
        const Result<std::vector<NuclideFraction>> fractions = mass_fractions(*layers[j].material);
        if (!fractions) return fractions.error();
        Result<MaterialGroups> m = material_groups(*fractions, layers[j].material->density_g_cm3, merge);
        if (!m) return m.error();
        out.materials[j] = std::move(*m);
        shells[j].material = &out.materials[j];
    }
    out.diffusion.emplace(shells, groups);
    out.uncollided = std::move(*uncollided);
    out.lines = std::move(*lines);
    if (interruption.poll(out.diffusion->cells() * groups / 64 + 1)) return CalcError::interrupted();
    return std::nullopt;
}

// The field of the lines together, each beam at its line's weight, added a beam at a time.
Result<GroupDiffusion::Field> lines_field(const Stack& stack, const Interruption& interruption) {
    std::vector<double> source = stack.diffusion->zero_source();
    for (size_t l = 0; l < stack.lines.size(); ++l) {
        if (interruption.poll(stack.layers.size() + 1)) return CalcError::interrupted();
        const Result<GroupBeam> beam = stack.beam(l, stack.lines[l].weight);
        if (!beam) return beam.error();
        stack.diffusion->add_source(*beam, source);
    }
    return stack.diffusion->solve_source(source);
}

// Group weights per group from the bounds (h_g or 1), or the error of the dose table.
using GroupWeights = std::function<Result<std::vector<double>>(std::span<const double> bounds_ev)>;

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
    Stack stack;
    if (auto refused = prepare(stack, layers, source, interruption, merge)) return *refused;
    Result<GroupDiffusion::Field> field = lines_field(stack, interruption);
    if (!field) return field.error();
    const std::span<const GroupDiffusion::Cell> mesh = stack.diffusion->mesh();
    return RemovalDiffusionField{std::move(stack.bounds_ev), std::move(field->outer_flux), std::move(field->flux),
                                 {mesh.begin(), mesh.end()}};
}

Result<CalcResult> removal_diffusion_result(std::span<const Layer> layers, const Source& source,
                                            std::optional<std::string_view> geometry,
                                            const Interruption& interruption, size_t merge) {
    std::optional<DoseLookup> dose;
    if (geometry) dose.emplace(Particle::Neutron, *geometry);
    const GroupWeights weights = dose_weights(dose);
    Stack stack;
    if (auto refused = prepare(stack, layers, source, interruption, merge)) return *refused;
    Result<std::vector<double>> w = weights(stack.bounds_ev);
    if (!w) return w.error();
    const std::vector<double> importance = stack.diffusion->importance(*w);
    const std::vector<SpectrumLine>& lines = stack.lines;
    // Per line as the kernel gives a line: B, the uncollided flux times B and the dose of that
    // flux at the line's energy; worked in logarithms (e^(-τ) may underflow where the collided
    // field does not), B at most the largest double.
    std::vector<CalcResult> per_line(lines.size());
    for (size_t l = 0; l < lines.size(); ++l) {
        if (interruption.poll(layers.size() + 1)) return CalcError::interrupted();
        const Result<GroupBeam> beam = stack.beam(l, 1.0);
        if (!beam) return beam.error();
        CalcResult r = stack.uncollided[l];
        double coefficient = 1.0;
        if (dose) {
            const Result<double> c = dose->at(lines[l].energy_ev);
            if (!c) return c.error();
            coefficient = *c;
        }
        const double collided = stack.diffusion->response(*beam, importance) / coefficient;  // as a flux at the line's energy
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
                                                                const LineProfileVisit& visit,
                                                                const Interruption& interruption, size_t merge) {
    std::optional<DoseLookup> dose;
    if (geometry) dose.emplace(Particle::Neutron, *geometry);
    Stack stack;
    if (auto refused = prepare(stack, layers, source, interruption, merge)) return *refused;
    // The adjoint with the detector's group weights and the forward field of the lines.
    Result<std::vector<double>> w = dose_weights(dose)(stack.bounds_ev);
    if (!w) return w.error();
    RemovalDiffusionImportance out;
    out.bounds_ev = stack.bounds_ev;
    out.cells.assign(stack.diffusion->mesh().begin(), stack.diffusion->mesh().end());
    out.importance = stack.diffusion->importance(*w);
    Result<GroupDiffusion::Field> field = lines_field(stack, interruption);
    if (!field) return field.error();
    out.flux = std::move(field->flux);

    const size_t n = out.cells.size();
    const double outer_cm = stack.uncollided.empty() ? 0.0 : stack.uncollided.front().total_distance_cm;
    // One line's profiles at a time, over the same buffers.
    std::vector<double> line_importance(n), line_flux(n), removal_per_cm(n), born(n);
    out.lines.reserve(stack.lines.size());
    for (size_t l = 0; l < stack.lines.size(); ++l) {
        if (interruption.poll(n / 64 + 1)) return CalcError::interrupted();
        const SpectrumLine& line = stack.lines[l];
        const Result<GroupBeam> made = stack.beam(l, line.weight);
        if (!made) return made.error();
        const GroupBeam& beam = *made;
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
        double at_face = outer_cm > 0 ? coefficient / (kFourPi * outer_cm * outer_cm) : 0.0;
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
            line_importance[i] = mid;
            at_face = half * mid + (1.0 - half) * born[i];
        }
        row.importance_at_centre = at_face;  // voids in front of the first cell do not remove
        // The uncollided flux at each mid radius, e^(-τ)/(4πr²) per source neutron.
        double depth = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double width = out.cells[i].r_hi - out.cells[i].r_lo;
            const double r = 0.5 * (out.cells[i].r_lo + out.cells[i].r_hi);
            line_flux[i] = std::exp(-(depth + removal_per_cm[i] * width * 0.5)) / (kFourPi * r * r);
            depth = depth + removal_per_cm[i] * width;
        }
        out.lines.push_back(row);
        if (visit) visit(out, out.lines.back(), LineProfile{line_importance, line_flux});
    }
    return out;
}

}  // namespace halcyte
