#include "geometry/scene.hpp"

#include <algorithm>
#include <cmath>

namespace halcyte {
namespace {

// Surfaces within this fraction of the scene's size of each other meet rather than overlap.
constexpr double kRelativeTolerance = 1e-9;

}  // namespace

Scene::Scene(std::vector<Body> bodies, std::optional<Material> filler)
    : bodies_(std::move(bodies)), filler_(std::move(filler)) {
    materials_.reserve(bodies_.size() + 1);
    for (const Body& body : bodies_) {
        materials_.push_back(body.material);
        scale_cm_ = std::max(scale_cm_, body_scale(body.shape));
    }
    materials_.push_back(filler_);
}

std::optional<size_t> Scene::find(const Body& body) const {
    for (size_t i = 0; i < bodies_.size(); ++i) {
        if (same_body(bodies_[i], body)) return i;
    }
    return std::nullopt;
}

double Scene::tolerance(Vec3 point) const { return kRelativeTolerance * (1.0 + scale_cm_ + magnitude(point)); }

Result<Unit> Scene::walk(Vec3 from, Vec3 to, RayScratch& scratch) const {
    scratch.segments.clear();
    scratch.spans.clear();
    const Vec3 delta = to - from;
    const double length = norm(delta);
    if (!(length > 0)) return Unit{};
    const Vec3 direction = (1.0 / length) * delta;
    for (size_t i = 0; i < bodies_.size(); ++i) {
        const Chords c = chords(bodies_[i].shape, from, direction, length);
        for (int k = 0; k < c.count; ++k) {
            scratch.spans.push_back({c.spans[static_cast<size_t>(k)][0], c.spans[static_cast<size_t>(k)][1],
                                     static_cast<int32_t>(i)});
        }
    }
    // Few spans per ray: insertion sort by entry.
    auto& spans = scratch.spans;
    for (size_t i = 1; i < spans.size(); ++i) {
        for (size_t j = i; j > 0 && spans[j].enter < spans[j - 1].enter; --j) std::swap(spans[j], spans[j - 1]);
    }
    const double tolerance = kRelativeTolerance * (1.0 + scale_cm_ + length + magnitude(from));
    const auto material_of = [&](int32_t body) {
        return body < 0 ? (filler_ ? static_cast<int32_t>(bodies_.size()) : kVoidMaterial)
                        : (bodies_[static_cast<size_t>(body)].material ? body : kVoidMaterial);
    };
    const auto add = [&](int32_t body, double lo, double hi) {
        if (hi > lo) scratch.segments.push_back({material_of(body), hi - lo});
    };
    double cursor = 0.0;
    int32_t last = -1;
    for (const auto& span : spans) {
        if (span.enter < cursor - tolerance) {
            const Vec3 inside = from + (0.5 * (span.enter + std::min(cursor, span.leave))) * direction;
            return CalcError::invalid_scene("bodies overlap: " + describe(bodies_[static_cast<size_t>(last)]) +
                                            " and " + describe(bodies_[static_cast<size_t>(span.body)]) +
                                            " both hold the point " + describe_point(inside));
        }
        add(-1, cursor, span.enter);
        add(span.body, std::max(cursor, span.enter), span.leave);
        if (span.leave > cursor) {
            cursor = span.leave;
            last = span.body;
        }
    }
    add(-1, cursor, length);
    return Unit{};
}

}  // namespace halcyte
