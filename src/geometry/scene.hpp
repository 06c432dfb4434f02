// A scene: bodies that do not overlap and the material everywhere else (the filler). Its ray
// walk turns the straight path between two points into ordered (material, length) segments.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "geometry/body.hpp"
#include "kernel/segments.hpp"

namespace halcyte {

// The working memory of ray walks, kept across the rays of one calculation.
struct RayScratch {
    struct Span {
        double enter;
        double leave;
        int32_t body;
    };
    std::vector<Span> spans;
    std::vector<Segment> segments;
};

class Scene {
public:
    Scene(std::vector<Body> bodies, std::optional<Material> filler);

    std::span<const Body> bodies() const { return bodies_; }
    const std::optional<Material>& filler() const { return filler_; }
    // The material list segments index: body i's material at i, the filler's after them
    // (an entry is empty for a void).
    std::span<const std::optional<Material>> materials() const { return materials_; }
    // The body equal to `body` (same_body), if the scene holds one.
    std::optional<size_t> find(const Body& body) const;
    // How far from a surface a point counts as on it (cm), for points around `point`.
    double tolerance(Vec3 point) const;

    // The segments from `from` to `to`, in order, in scratch.segments (zero-length stretches
    // left out; their lengths add up to the distance). InvalidScene if the ray is inside two
    // bodies at once, naming both.
    Result<Unit> walk(Vec3 from, Vec3 to, RayScratch& scratch) const;

private:
    std::vector<Body> bodies_;
    std::optional<Material> filler_;
    std::vector<std::optional<Material>> materials_;
    double scale_cm_ = 0.0;
};

}  // namespace halcyte
