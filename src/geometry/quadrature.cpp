#include "geometry/quadrature.hpp"

#include <cmath>

namespace halcyte {
namespace {

constexpr double kPi = 3.141592653589793;

// n equal cells of [lo, hi), each at its midpoint: exact for trigonometric polynomials of
// degree below n, the rule for a periodic coordinate.
Rule midpoints(size_t n, double lo, double hi) {
    Rule r;
    const double h = (hi - lo) / static_cast<double>(n);
    for (size_t i = 0; i < n; ++i) {
        r.nodes.push_back(lo + (static_cast<double>(i) + 0.5) * h);
        r.weights.push_back(h);
    }
    return r;
}

// Weights scaled by w(x)/∫w: the rule of a density on its coordinate.
void weigh(Rule& r, double (*density)(double), double integral) {
    for (size_t i = 0; i < r.nodes.size(); ++i) r.weights[i] = r.weights[i] * density(r.nodes[i]) / integral;
}

Vec3 unit_or(Vec3 v, Vec3 fallback) {
    const double n = norm(v);
    return n > 0 ? (1.0 / n) * v : fallback;
}

}  // namespace

Rule gauss_legendre(size_t n, double lo, double hi) {
    Rule r;
    r.nodes.resize(n);
    r.weights.resize(n);
    const double mid = 0.5 * (lo + hi), half = 0.5 * (hi - lo);
    for (size_t i = 0; i < (n + 1) / 2; ++i) {
        // Newton on P_n from the Chebyshev-like first guess.
        double x = std::cos(kPi * (static_cast<double>(i) + 0.75) / (static_cast<double>(n) + 0.5));
        double dp = 1.0;
        for (int iteration = 0; iteration < 100; ++iteration) {
            double p0 = 1.0, p1 = x;
            for (size_t k = 2; k <= n; ++k) {
                const double p2 = ((2.0 * static_cast<double>(k) - 1.0) * x * p1 - (static_cast<double>(k) - 1.0) * p0) /
                                  static_cast<double>(k);
                p0 = p1;
                p1 = p2;
            }
            dp = static_cast<double>(n) * (x * p1 - p0) / (x * x - 1.0);
            const double step = p1 / dp;
            x -= step;
            if (std::fabs(step) < 1e-16) break;
        }
        const double w = 2.0 / ((1.0 - x * x) * dp * dp);
        r.nodes[i] = mid - half * x;
        r.nodes[n - 1 - i] = mid + half * x;
        r.weights[i] = r.weights[n - 1 - i] = half * w;
    }
    return r;
}

std::vector<WeightedPoint> line_points(Vec3 start, Vec3 end, Vec3 detector, size_t count) {
    const Vec3 along = end - start;
    const double length = norm(along);
    const Vec3 u = (1.0 / length) * along;
    const double l0 = dot(detector - start, u);               // the detector's foot on the line
    const double h = norm(detector - start - l0 * u);          // and its distance from the line
    std::vector<WeightedPoint> points;
    points.reserve(count);
    // The angle rule wherever the detector is off the line: beside the segment however close,
    // or away from its extension; on the extension (foot beyond an end, no distance to speak
    // of) the rule in 1/r.
    const bool beside = l0 >= 0 && l0 <= length;
    if (h > 0 && (beside || h > 1e-9 * length)) {
        const Rule r = gauss_legendre(count, std::atan2(0.0 - l0, h), std::atan2(length - l0, h));
        for (size_t i = 0; i < count; ++i) {
            const double t = std::tan(r.nodes[i]), sec2 = 1.0 + t * t;
            points.push_back({start + (l0 + h * t) * u, r.weights[i] * h * sec2 / length});
        }
        return points;
    }
    // On the extension: s = 1/r runs between the ends' reciprocal distances, dl = ds/s².
    const double side = l0 < 0 ? 1.0 : -1.0;  // from the detector toward the line
    const double near = std::fabs(l0 < 0 ? l0 : l0 - length), far = near + length;
    const Rule r = gauss_legendre(count, 1.0 / far, 1.0 / near);
    for (size_t i = 0; i < count; ++i) {
        const double s = r.nodes[i];
        points.push_back({detector + (side / s) * u, r.weights[i] / (s * s) / length});
    }
    return points;
}

VolumeRule::VolumeRule(const Shape& shape, Vec3 detector, const QuadratureCounts& counts) : shape_(shape) {
    const auto [na, nb, nc] = counts.counts;
    if (const auto* s = std::get_if<Sphere>(&shape)) {
        const Vec3 to_centre = s->center - detector;
        distance_cm_ = norm(to_centre);
        if (s->inner_radius_cm == 0 && distance_cm_ > s->radius_cm * (1 + 1e-9)) {
            // Depth s along the chord, u of the angle off the centre line, azimuth about it.
            layout_ = Layout::SphereAboutDetector;
            origin_ = detector;
            k_ = s->radius_cm / distance_cm_;
            a_ = gauss_legendre(na, 0.0, 1.0);
            b_ = gauss_legendre(nb, 0.0, kPi / 2);
            c_ = midpoints(nc, 0.0, 2 * kPi);
            w_ = (1.0 / distance_cm_) * to_centre;
            perpendicular_frame(w_, u_, v_);
            tabulate_directions();
            return;
        }
        // Radius as a fraction x of the outer one (weight x²), polar cosine, azimuth.
        const double x0 = s->inner_radius_cm / s->radius_cm;
        a_ = gauss_legendre(na, x0, 1.0);
        weigh(a_, [](double x) { return x * x; }, (1.0 - x0 * x0 * x0) / 3.0);
        b_ = gauss_legendre(nb, -1.0, 1.0);
        for (double& w : b_.weights) w *= 0.5;
        c_ = midpoints(nc, 0.0, 2 * kPi);
        for (double& w : c_.weights) w /= 2 * kPi;
        w_ = unit_or(detector - s->center, {0, 0, 1});
        perpendicular_frame(w_, u_, v_);
    } else if (const auto* c = std::get_if<Cylinder>(&shape)) {
        w_ = c->axis;
        const Vec3 p = detector - c->base_center;
        // From the axis to the detector, across it; projected twice, so that what is left of a
        // detector on the axis is rounding (then no direction at all) and any other is square to it.
        Vec3 across = p - dot(p, w_) * w_;
        across = across - dot(across, w_) * w_;
        distance_cm_ = norm(across);
        if (distance_cm_ <= 1e-12 * (norm(p) + c->radius_cm)) {
            across = {};
            distance_cm_ = 0.0;
        }
        Vec3 fallback_u, fallback_v;
        perpendicular_frame(w_, fallback_u, fallback_v);
        if (c->inner_radius_cm == 0 && distance_cm_ > c->radius_cm * (1 + 1e-9)) {
            // Depth s along the chord of the cross-section, u of the angle off the line to the
            // axis (both seen from the detector's foot on the cross-section), height.
            layout_ = Layout::CylinderAboutDetector;
            origin_ = detector;
            k_ = c->radius_cm / distance_cm_;
            a_ = gauss_legendre(na, 0.0, 1.0);
            b_ = gauss_legendre(nb, -kPi / 2, kPi / 2);
            c_ = gauss_legendre(nc, 0.0, 1.0);
            u_ = (-1.0 / distance_cm_) * across;
            v_ = cross(w_, u_);
            tabulate_directions();
            return;
        }
        const double x0 = c->inner_radius_cm / c->radius_cm;
        a_ = gauss_legendre(na, x0, 1.0);
        weigh(a_, [](double x) { return x; }, (1.0 - x0 * x0) / 2.0);
        b_ = midpoints(nb, -kPi, kPi);
        for (double& w : b_.weights) w /= 2 * kPi;
        c_ = gauss_legendre(nc, 0.0, 1.0);
        // Azimuth 0 toward the detector, so the rule is symmetric about the nearest side.
        u_ = unit_or(across, fallback_u);
        v_ = cross(w_, u_);
    } else {
        for (Rule* r : {&a_, &b_, &c_}) *r = gauss_legendre(r == &a_ ? na : r == &b_ ? nb : nc, 0.0, 1.0);
    }
}

void VolumeRule::tabulate_directions() {
    directions_.reserve(b_.nodes.size());
    for (const double b : b_.nodes) {
        // The angle off the centre line: sin = k sin u; the chord there runs d cos ± R cos u.
        const double sin_angle = k_ * std::sin(b), cos_angle = std::sqrt(1.0 - sin_angle * sin_angle);
        const double half_chord = k_ * distance_cm_ * std::cos(b);
        const double d_angle = k_ * std::cos(b) / cos_angle;  // d(angle)/du
        directions_.push_back({sin_angle, cos_angle, half_chord, d_angle});
    }
}

WeightedPoint VolumeRule::at(size_t k) const {
    const size_t nc = c_.nodes.size(), nb = b_.nodes.size();
    const size_t ic = k % nc, ib = (k / nc) % nb, ia = k / (nc * nb);
    const double weight = a_.weights[ia] * b_.weights[ib] * c_.weights[ic];
    const double a = a_.nodes[ia], b = b_.nodes[ib], c = c_.nodes[ic];
    if (layout_ != Layout::Own) {
        const Direction& direction = directions_[ib];
        const double sin_angle = direction.sin_angle, cos_angle = direction.cos_angle;
        const double half_chord = direction.half_chord_cm, d_angle = direction.d_angle;
        const double depth = distance_cm_ * cos_angle + half_chord * (2.0 * a - 1.0);
        if (layout_ == Layout::SphereAboutDetector) {
            const auto& s = std::get<Sphere>(shape_);
            const Vec3 d = cos_angle * w_ + (sin_angle * std::cos(c)) * u_ + (sin_angle * std::sin(c)) * v_;
            const double volume = 4.0 / 3.0 * kPi * s.radius_cm * s.radius_cm * s.radius_cm;
            // ρ² dρ sinθ dθ dφ over the volume.
            return {origin_ + depth * d,
                    weight * depth * depth * (2.0 * half_chord) * sin_angle * d_angle / volume};
        }
        const auto& cy = std::get<Cylinder>(shape_);
        const Vec3 foot = origin_ - dot(origin_ - cy.base_center, w_) * w_;  // the detector at height 0
        const Vec3 across = (depth * cos_angle) * u_ + (depth * sin_angle) * v_;
        // ρ dρ dψ dz over the volume (the height's rule is on [0, 1]).
        return {foot + across + (c * cy.height_cm) * w_,
                weight * depth * (2.0 * half_chord) * d_angle / (kPi * cy.radius_cm * cy.radius_cm)};
    }
    if (const auto* s = std::get_if<Sphere>(&shape_)) {
        const double r = a * s->radius_cm, sin_theta = std::sqrt(std::fmax(0.0, 1.0 - b * b));
        const Vec3 d = b * w_ + (sin_theta * std::cos(c)) * u_ + (sin_theta * std::sin(c)) * v_;
        return {s->center + r * d, weight};
    }
    if (const auto* cy = std::get_if<Cylinder>(&shape_)) {
        const double r = a * cy->radius_cm;
        return {cy->base_center + (c * cy->height_cm) * w_ + (r * std::cos(b)) * u_ + (r * std::sin(b)) * v_, weight};
    }
    const auto& box = std::get<Box>(shape_);
    return {{box.lower.x + a * (box.upper.x - box.lower.x), box.lower.y + b * (box.upper.y - box.lower.y),
             box.lower.z + c * (box.upper.z - box.lower.z)},
            weight};
}

}  // namespace halcyte
