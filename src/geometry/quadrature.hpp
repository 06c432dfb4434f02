// Where an extended source is sampled: weighted points (weights summing to 1) on a line or
// in a body, laid out around the detector so the 1/r² of the nearest parts is followed.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "geometry/body.hpp"
#include "geometry/vec3.hpp"

namespace halcyte {

// Points per coordinate: a line takes the first; a volume the three, in the body's own
// coordinates (sphere: radius, polar cosine, azimuth; cylinder: radius, azimuth, height;
// box: x, y, z).
struct QuadratureCounts {
    std::array<size_t, 3> counts{16, 16, 16};
};
inline constexpr size_t kMaxQuadratureCount = 1000;
// A volume source's points per detector at most (100 per coordinate): bounds a call's time.
inline constexpr size_t kMaxVolumePoints = 1000000;

struct Rule {
    std::vector<double> nodes;
    std::vector<double> weights;
};
// n-point Gauss-Legendre on [lo, hi] (weights summing to hi - lo).
Rule gauss_legendre(size_t n, double lo, double hi);

struct WeightedPoint {
    Vec3 point;
    double weight;
};

// The points of a line source from `start` to `end` seen from `detector`: Gauss-Legendre in
// the angle about the detector's foot on the line (l = l0 + h tan θ makes dl/r² = dθ/h), or
// in 1/r when the detector is on the line's extension.
std::vector<WeightedPoint> line_points(Vec3 start, Vec3 end, Vec3 detector, size_t count);

// The points of a uniform source in a finite body; `visit(point, weight)` for each, in an
// order that keeps memory to the one-dimensional rules. The polar axis of a sphere and the
// azimuth origin of a cylinder point at the detector.
class VolumeRule {
public:
    VolumeRule(const Shape& shape, Vec3 detector, const QuadratureCounts& counts);
    size_t size() const { return a_.nodes.size() * b_.nodes.size() * c_.nodes.size(); }
    // Point k of size(): the three coordinates' indices are k's digits.
    WeightedPoint at(size_t k) const;

private:
    const Shape& shape_;
    Rule a_, b_, c_;
    Vec3 w_, u_, v_;  // the local frame (sphere and cylinder)
};

}  // namespace halcyte
