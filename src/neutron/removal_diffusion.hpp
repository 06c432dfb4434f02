// The removal-diffusion build-up of a neutron source: the collided neutrons of the multigroup
// field (neutron/group_diffusion.hpp) added to the uncollided point kernel at the outer
// surface. B = (uncollided + collided) / uncollided, of the dose when a geometry is given,
// else of the flux.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/interruption.hpp"
#include "kernel/physics.hpp"
#include "model/layer.hpp"
#include "model/source.hpp"
#include "neutron/group_constants.hpp"
#include "neutron/group_diffusion.hpp"

namespace halcyte {

// The collided field of a source at the outer surface, per working group, with the group
// bounds and the uncollided terms the build-up divides by.
struct RemovalDiffusionField {
    std::vector<double> bounds_ev;
    std::vector<double> outer_flux;  // collided flux per group, cm⁻² per source neutron
    // The collided field through the stack: cell averages [group * cells + cell] on the mesh
    // cells (inner and outer radius, shell), cm⁻² per source neutron.
    std::vector<double> flux;
    std::vector<GroupDiffusion::Cell> cells;
};

// The result of a neutron source with BuildupModel.removal_diffusion, line by line as the
// kernel gives it (a spectrum's rows in `lines`, its B their weighted mean): each line's
// collided response from one adjoint solve of the stack. Refusals: a photon source, a line
// outside the groups' range (named), and those of the uncollided kernel.
Result<CalcResult> removal_diffusion_result(std::span<const Layer> layers, const Source& source,
                                            std::optional<std::string_view> geometry,
                                            const Interruption& interruption = Interruption::never(),
                                            size_t merge = kGroupMerge);

// The collided field alone (for the coupled dose and the benchmarks).
Result<RemovalDiffusionField> removal_diffusion_field(std::span<const Layer> layers, const Source& source,
                                                      const Interruption& interruption = Interruption::never(),
                                                      size_t merge = kGroupMerge);

// What a neutron anywhere in the stack is worth to the response at the outer surface (the
// flux, or the dose of `geometry`), for weight windows: the adjoint of the group solve for
// collided neutrons and, for each source line, the worth of a line neutron still uncollided
// and moving outward (its removal there births it into the groups). Units: the response per
// neutron (cm⁻², or pSv cm² per the dose table's unit before kPicoSievert).
struct RemovalDiffusionImportance {
    std::vector<double> bounds_ev;            // the working groups, ascending
    std::vector<GroupDiffusion::Cell> cells;  // the mesh, innermost first
    std::vector<double> importance;           // [group * cells + cell]: per neutron entering the group there
    std::vector<double> flux;                 // the lines' collided field [group * cells + cell] per source neutron
    struct Line {
        double energy_ev = 0.0, weight = 0.0;
        size_t group = 0;
        double importance_at_centre = 0.0;  // the response per source neutron of the line
    };
    std::vector<Line> lines;
};
// A line's profiles over the mesh. Each is the size of the mesh, so the lines' profiles are
// handed over one line at a time and not kept (together they would cost lines × cells).
struct LineProfile {
    std::span<const double> importance;  // per cell: a line neutron at the mid radius moving outward
    std::span<const double> flux;        // per cell: the line's uncollided flux at the mid radius
};
// Called for each line in order, the map's groups and mesh filled in and its lines up to this
// one; the profile lives only for the call.
using LineProfileVisit = std::function<void(const RemovalDiffusionImportance& map,
                                            const RemovalDiffusionImportance::Line& line,
                                            const LineProfile& profile)>;
Result<RemovalDiffusionImportance> removal_diffusion_importance(
    std::span<const Layer> layers, const Source& source, std::optional<std::string_view> geometry,
    const LineProfileVisit& visit, const Interruption& interruption = Interruption::never(),
    size_t merge = kGroupMerge);

}  // namespace halcyte
