#include "geometry/scene_response.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "kernel/buildup.hpp"
#include "kernel/gp_buildup.hpp"
#include "kernel/layered_buildup.hpp"

namespace halcyte {
namespace {

// One line of a source as every ray uses it: its build-up model at its energy (the G-P
// coefficients of ans643 looked up once) and its dose coefficient.
struct LinePlan {
    double energy_ev;
    double weight;
    BuildupModel buildup;
    double dose_coefficient;
    size_t energy_index;  // in the source's MaterialSigmas
};

struct SourcePlan {
    std::vector<LinePlan> lines;
    MaterialSigmas sigmas;
    // Σ of every material at every line, line-major, and whether some line's Σ of a material is
    // refused: what a ray's lines read without a lookup (a layered build-up reads the segments).
    std::vector<double> line_sigmas;
    std::vector<uint8_t> refused;
    bool by_line_sigmas = false;
    bool uncollided_only = false;  // no build-up
    bool with_dose = false;
};

// The per-line table of a plan whose build-up needs only each line's optical thickness.
void tabulate_line_sigmas(SourcePlan& plan, const BuildupModel& buildup) {
    const size_t materials = plan.sigmas.material_count();
    plan.by_line_sigmas = buildup.kind != BuildupModel::Kind::Layered;
    plan.uncollided_only = buildup.kind == BuildupModel::Kind::None;
    plan.line_sigmas.assign(plan.lines.size() * materials, 0.0);
    plan.refused.assign(materials, 0);
    for (size_t l = 0; l < plan.lines.size(); ++l) {
        for (size_t m = 0; m < materials; ++m) {
            const Result<double> sigma = plan.sigmas.sigma(plan.lines[l].energy_index, static_cast<int32_t>(m));
            if (sigma) {
                plan.line_sigmas[l * materials + m] = *sigma;
            } else {
                plan.refused[m] = 1;
            }
        }
    }
}

Result<std::vector<LinePlan>> plan_lines(const Source& source, const BuildupModel& buildup,
                                         std::optional<std::string_view> geometry) {
    if (auto refused = buildup_particle_error(buildup, source.particle)) return *refused;
    std::vector<SpectrumLine> lines{{source.energy.energy_ev, 1.0}};
    if (!source.energy.is_mono) {
        auto normalised = normalised_lines(source.energy.lines);
        if (!normalised) return normalised.error();
        lines = std::move(*normalised);
    }
    std::optional<DoseLookup> coefficients;
    if (geometry) coefficients.emplace(source.particle, *geometry);
    std::vector<LinePlan> plans;
    plans.reserve(lines.size());
    for (const size_t i : ascending_order(lines)) {
        const SpectrumLine& line = lines[i];
        if (!(line.energy_ev > 0) || !std::isfinite(line.energy_ev)) return CalcError::invalid_energy(line.energy_ev);
        LinePlan plan{line.energy_ev, line.weight, buildup, 0.0, 0};
        if (buildup.kind == BuildupModel::Kind::Ans643) {
            const Result<GpCoefficients> gp = ans643_coefficients(buildup.material, line.energy_ev);
            if (!gp) return gp.error();
            plan.buildup = BuildupModel::geometric_progression(*gp);
        }
        if (coefficients) {
            const Result<double> c = coefficients->at(line.energy_ev);
            if (!c) return c.error();
            plan.dose_coefficient = *c;
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

struct Sums {
    double flux = 0.0;
    double uncollided = 0.0;
    double dose = 0.0;
    double distance_cm = 0.0;
};

// The lines of one walked ray from the plan's table: the μ·t sum in segment order (voids add
// nothing), the build-up at each line's τ and the flux as the kernel makes it, so the sums are
// those of the kernel line by line. False where a segment's material is refused at some line:
// then the kernel itself is asked and reports it.
bool add_lines_from_table(const RayScratch& scratch, const SourcePlan& plan, double weight, Sums& sums,
                          std::optional<CalcError>& error) {
    constexpr size_t kInline = 32;
    std::array<int32_t, kInline> material;
    std::array<double, kInline> length_cm;
    size_t count = 0;
    double radius_cm = 0.0;
    for (const Segment& segment : scratch.segments) {
        radius_cm = radius_cm + segment.length_cm;
        if (segment.material == kVoidMaterial) continue;
        if (count == kInline || plan.refused[static_cast<size_t>(segment.material)]) return false;
        material[count] = segment.material;
        length_cm[count++] = segment.length_cm;
    }
    const double geometric = 1.0 / (radius_cm * (radius_cm * kFourPi));
    const size_t materials = plan.sigmas.material_count();
    const double* sigmas = plan.line_sigmas.data();
    if (plan.uncollided_only) {
        // B = 1: the flux is the uncollided flux e^-τ / (4π r²), as the kernel makes it.
        for (const LinePlan& line : plan.lines) {
            double tau = 0.0;
            for (size_t i = 0; i < count; ++i) tau = tau + sigmas[material[i]] * length_cm[i];
            sigmas += materials;
            const double flux = std::exp(-tau) * geometric;
            const double w = weight * line.weight;
            sums.flux += w * flux;
            sums.uncollided += w * flux;
            if (plan.with_dose) sums.dose += w * ((flux * line.dose_coefficient) * kPicoSievert);
        }
        return true;
    }
    for (const LinePlan& line : plan.lines) {
        double tau = 0.0;
        for (size_t i = 0; i < count; ++i) tau = tau + sigmas[material[i]] * length_cm[i];
        sigmas += materials;
        const double transmission = std::exp(-tau);
        const Result<double> b = buildup_factor(line.buildup, line.energy_ev, tau);
        if (!b) {
            error = b.error();
            return true;
        }
        const Result<AttenuatedFlux> f = attenuated_flux(line.buildup, line.energy_ev, tau, transmission, geometric, *b);
        if (!f) {
            error = f.error();
            return true;
        }
        const double w = weight * line.weight;
        sums.flux += w * f->flux;
        sums.uncollided += w * (transmission * geometric);
        sums.dose += w * ((f->flux * line.dose_coefficient) * kPicoSievert);
    }
    return true;
}

// The weighted contribution of one source point: its ray through the kernel for every line.
Result<Unit> add_ray(const Scene& scene, RayScratch& scratch, const SourcePlan& plan, Vec3 from, Vec3 detector,
                     double weight, Sums& sums) {
    if (auto walked = scene.walk(from, detector, scratch); !walked) return walked.error();
    if (plan.by_line_sigmas) {
        std::optional<CalcError> error;
        if (add_lines_from_table(scratch, plan, weight, sums, error)) {
            if (error) return std::move(*error);
            sums.distance_cm += weight * norm(detector - from);
            return Unit{};
        }
    }
    for (const LinePlan& line : plan.lines) {
        const SegmentStack stack(scratch.segments, plan.sigmas, line.energy_ev, line.energy_index);
        const Result<CalcResult> r = flux_kernel(stack, line.buildup, line.energy_ev);
        if (!r) return r.error();
        const double w = weight * line.weight;
        const double geometric = 1.0 / (r->total_distance_cm * (r->total_distance_cm * kFourPi));
        sums.flux += w * r->flux;
        sums.uncollided += w * (r->transmission_fraction * geometric);
        sums.dose += w * ((r->flux * line.dose_coefficient) * kPicoSievert);
    }
    sums.distance_cm += weight * norm(detector - from);
    return Unit{};
}

// The energies a source's rays read Σ at: its lines'.
std::vector<double> line_energies(const Source& source) {
    std::vector<double> energies;
    if (source.energy.is_mono) energies.push_back(source.energy.energy_ev);
    for (const auto& line : source.energy.lines) energies.push_back(line.energy_ev);
    return energies;
}

double distance_to_segment(Vec3 p, Vec3 a, Vec3 b) {
    const Vec3 ab = b - a;
    const double t = std::fmax(0.0, std::fmin(1.0, dot(p - a, ab) / dot(ab, ab)));
    return norm(p - (a + t * ab));
}

std::optional<CalcError> check_source(const Scene& scene, const SceneSource& s, size_t index) {
    const std::string name = "source " + std::to_string(index);
    switch (s.kind) {
        case SceneSource::Kind::Point:
            return check_position(name + " position", s.start);
        case SceneSource::Kind::Line:
            if (auto e = check_position(name + " start", s.start)) return e;
            if (auto e = check_position(name + " end", s.end)) return e;
            if (s.start == s.end) {
                return CalcError::invalid_scene(name + ": a line source needs distinct ends, got " +
                                                describe_point(s.start) + " twice");
            }
            return std::nullopt;
        case SceneSource::Kind::Volume:
            if (!scene.find(*s.body)) {
                return CalcError::invalid_scene(name + ": the source body " + describe(*s.body) +
                                                " is not one of the scene's bodies");
            }
            if (!is_finite_body(s.body->shape)) {
                return CalcError::invalid_scene(name + ": a volume source needs a finite body, not the infinite " +
                                                describe(*s.body));
            }
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<CalcError> check_detector(const Scene& scene, const SceneSource& s, Vec3 detector, size_t index) {
    const double tolerance = scene.tolerance(detector);
    const std::string where = "detector " + std::to_string(index) + " at " + describe_point(detector);
    switch (s.kind) {
        case SceneSource::Kind::Point:
            if (norm(detector - s.start) > tolerance) return std::nullopt;
            return CalcError::invalid_scene(where + " is on the point source");
        case SceneSource::Kind::Line:
            if (distance_to_segment(detector, s.start, s.end) > tolerance) return std::nullopt;
            return CalcError::invalid_scene(where + " is on the line source from " + describe_point(s.start) +
                                            " to " + describe_point(s.end));
        case SceneSource::Kind::Volume: {
            const Placement p = placement(s.body->shape, detector, tolerance);
            if (p == Placement::Outside) return std::nullopt;
            return CalcError::invalid_scene(where + (p == Placement::Inside ? " is inside" : " is on the surface of") +
                                            " the source body " + describe(*s.body));
        }
    }
    return std::nullopt;
}

// The sum over one source's points for one detector.
Result<Unit> add_source(const Scene& scene, const SceneSource& s, const SourcePlan& plan, Vec3 detector,
                        const QuadratureCounts& quadrature, const Interruption& interruption, RayScratch& scratch,
                        Sums& sums) {
    const size_t work = plan.lines.size() * (scene.bodies().size() + 2);
    switch (s.kind) {
        case SceneSource::Kind::Point:
            return add_ray(scene, scratch, plan, s.start, detector, 1.0, sums);
        case SceneSource::Kind::Line:
            for (const WeightedPoint& p : line_points(s.start, s.end, detector, quadrature.counts[0])) {
                if (interruption.poll(work)) return CalcError::interrupted();
                if (auto r = add_ray(scene, scratch, plan, p.point, detector, p.weight, sums); !r) return r;
            }
            return Unit{};
        case SceneSource::Kind::Volume: {
            const VolumeRule rule(s.body->shape, detector, quadrature);
            for (size_t k = 0; k < rule.size(); ++k) {
                if (interruption.poll(work)) return CalcError::interrupted();
                const WeightedPoint p = rule.at(k);
                if (auto r = add_ray(scene, scratch, plan, p.point, detector, p.weight, sums); !r) return r;
            }
            return Unit{};
        }
    }
    return Unit{};
}

}  // namespace

Result<std::vector<CalcResult>> scene_response(const Scene& scene, std::span<const SceneSource> sources,
                                               std::span<const BuildupModel> buildups,
                                               std::span<const Vec3> detectors,
                                               std::optional<std::string_view> geometry,
                                               const QuadratureCounts& quadrature, const Interruption& interruption) {
    if (sources.empty()) return CalcError::invalid_scene("sources must hold at least one source");
    for (const size_t n : quadrature.counts) {
        if (n < 1 || n > kMaxQuadratureCount) {
            return CalcError::invalid_scene("quadrature counts must be from 1 to " +
                                            std::to_string(kMaxQuadratureCount) + ", got " + std::to_string(n));
        }
    }
    const size_t volume_points = quadrature.counts[0] * quadrature.counts[1] * quadrature.counts[2];
    for (size_t i = 0; i < sources.size(); ++i) {
        if (auto e = check_source(scene, sources[i], i)) return *e;
        if (sources[i].kind == SceneSource::Kind::Volume && volume_points > kMaxVolumePoints) {
            return CalcError::invalid_scene("a volume source's quadrature of " + std::to_string(volume_points) +
                                            " points is more than the limit of " + std::to_string(kMaxVolumePoints));
        }
    }
    for (size_t d = 0; d < detectors.size(); ++d) {
        if (auto e = check_position("detector " + std::to_string(d), detectors[d])) return *e;
        for (const SceneSource& s : sources) {
            if (auto e = check_detector(scene, s, detectors[d], d)) return *e;
        }
    }
    std::vector<CalcResult> results;
    results.reserve(detectors.size());
    RayScratch scratch;
    if (sources.size() == 1 && sources[0].kind == SceneSource::Kind::Point) {
        // One ray: the shell kernels' own answer for its segments, optical thickness included.
        const MaterialSigmas sigmas(scene.materials(), sources[0].source.particle, line_energies(sources[0].source));
        for (const Vec3 detector : detectors) {
            if (auto walked = scene.walk(sources[0].start, detector, scratch); !walked) return walked.error();
            Result<CalcResult> r = source_kernel(SegmentStack(scratch.segments, sigmas), sources[0].source,
                                                 buildups[0], geometry, interruption);
            if (!r) return r.error();
            results.push_back(*r);
        }
        return results;
    }
    std::vector<SourcePlan> plans;
    plans.reserve(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        auto lines = plan_lines(sources[i].source, buildups[i], geometry);
        if (!lines) return lines.error();
        plans.push_back({std::move(*lines), MaterialSigmas(scene.materials(), sources[i].source.particle,
                                                           line_energies(sources[i].source)),
                         {}, {}, false, false, geometry.has_value()});
        for (LinePlan& line : plans.back().lines) line.energy_index = *plans.back().sigmas.energy_index(line.energy_ev);
        tabulate_line_sigmas(plans.back(), buildups[i]);
    }
    for (const Vec3 detector : detectors) {
        Sums sums;
        for (size_t i = 0; i < sources.size(); ++i) {
            if (auto r = add_source(scene, sources[i], plans[i], detector, quadrature, interruption, scratch, sums);
                !r) {
                return r.error();
            }
        }
        CalcResult r;
        r.single_ray = false;
        r.flux = sums.flux;
        if (geometry) r.dose = sums.dose;
        r.buildup_factor = sums.uncollided > 0 ? sums.flux / sums.uncollided : 1.0;
        r.total_distance_cm = sums.distance_cm / static_cast<double>(sources.size());
        r.transmission_fraction = 0.0;
        r.optical_thickness = 0.0;
        results.push_back(r);
    }
    return results;
}

}  // namespace halcyte
