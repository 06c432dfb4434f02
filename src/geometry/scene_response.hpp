// Flux and dose at detectors anywhere in a scene, from point, line and volume sources: each
// source point's ray is walked into segments and put through the point kernel line by line.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/interruption.hpp"
#include "geometry/quadrature.hpp"
#include "geometry/scene.hpp"
#include "kernel/physics.hpp"

namespace halcyte {

struct SceneSource {
    enum class Kind { Point, Line, Volume };
    Kind kind = Kind::Point;
    Vec3 start;                 // the point, or where the line starts
    Vec3 end;                   // where the line ends
    std::optional<Body> body;   // a volume source's body, one of the scene's
    Source source;
};

// One result per detector: the sum over the sources, each per source particle of its own;
// the flux alone without a geometry, the dose too with one. `buildups` holds one model per
// source. A lone point source gives what the shell kernels give for its ray's segments;
// any other sum has single_ray false, buildup_factor its flux over its uncollided flux and
// total_distance_cm the mean distance of its source points (source-weighted).
Result<std::vector<CalcResult>> scene_response(const Scene& scene, std::span<const SceneSource> sources,
                                               std::span<const BuildupModel> buildups,
                                               std::span<const Vec3> detectors,
                                               std::optional<std::string_view> geometry,
                                               const QuadratureCounts& quadrature,
                                               const Interruption& interruption = {});

}  // namespace halcyte
