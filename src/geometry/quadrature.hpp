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

// The points of a uniform source in a finite body, point k of size() at at(k), so memory stays
// that of the one-dimensional rules. A full sphere or cylinder seen from outside is laid out in
// coordinates about the detector: the direction (the angle off the line to the centre, through
// sin angle = (R/d) sin u so the chord length R cos u is smooth up to the rim) and the depth
// along the chord, where the self-absorption works; any other body in its own coordinates, the
// polar axis of a sphere and the azimuth origin of a cylinder toward the detector.
class VolumeRule {
public:
    VolumeRule(const Shape& shape, Vec3 detector, const QuadratureCounts& counts);
    size_t size() const { return a_.nodes.size() * b_.nodes.size() * c_.nodes.size(); }
    // The three coordinates' indices are k's digits.
    WeightedPoint at(size_t k) const;

private:
    enum class Layout { Own, SphereAboutDetector, CylinderAboutDetector };
    // What the about-detector layouts need of each direction node, worked out once.
    struct Direction {
        double sin_angle, cos_angle, half_chord_cm, d_angle;
    };
    void tabulate_directions();
    const Shape& shape_;
    Layout layout_ = Layout::Own;
    Rule a_, b_, c_;
    Vec3 origin_;     // the detector (about-detector layouts)
    Vec3 w_, u_, v_;  // the local frame
    double k_ = 0.0;  // radius over the detector's distance from the centre or axis
    double distance_cm_ = 0.0;
    std::vector<Direction> directions_;
};

}  // namespace halcyte
