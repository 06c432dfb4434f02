#include "geometry/body.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/text.hpp"

namespace halcyte {
namespace {

// Beyond this a coordinate or size is refused: squares of distances stay far from overflow.
constexpr double kLargestCm = 1e15;

CalcError refused(std::string what) { return CalcError::invalid_scene(std::move(what)); }

bool usable(double value) { return std::isfinite(value) && std::fabs(value) <= kLargestCm; }
bool usable(Vec3 v) { return usable(v.x) && usable(v.y) && usable(v.z); }

std::optional<CalcError> check_point(const char* body, const char* name, Vec3 v) {
    return check_position(std::string(body) + " " + name, v);
}

std::optional<CalcError> check_size(const char* body, const char* name, double value) {
    if (value > 0 && usable(value)) return std::nullopt;
    return refused(std::string(body) + " " + name + " must be > 0 and at most 1e15 cm, got " + plain(value));
}

std::optional<CalcError> check_inner(const char* body, double inner, double outer) {
    if (inner >= 0 && inner < outer) return std::nullopt;
    return refused(std::string(body) + " inner_radius must be >= 0 and below the radius " + plain(outer) + ", got " +
                   plain(inner));
}

// Keeps [lo, hi] ∩ [0, length] if it has a length.
void keep(Chords& out, double lo, double hi, double length) {
    lo = std::max(lo, 0.0);
    hi = std::min(hi, length);
    if (hi > lo) out.spans[static_cast<size_t>(out.count++)] = {lo, hi};
}

// [a0, a1] less (b0, b1), clipped to [0, length].
void keep_outside(Chords& out, double a0, double a1, double b0, double b1, double length) {
    if (!(b1 > b0) || b1 <= a0 || b0 >= a1) {
        keep(out, a0, a1, length);
        return;
    }
    keep(out, a0, std::min(a1, b0), length);
    keep(out, std::max(a0, b1), a1, length);
}

// The roots of |p + t q|² = r² as an interval; false if the ray misses. `qq` = |q|² > 0.
bool radial_interval(double qq, double pq, double pp, double r, double& t0, double& t1) {
    const double disc = pq * pq - qq * (pp - r * r);
    if (!(disc > 0)) return false;
    const double s = std::sqrt(disc);
    t0 = (-pq - s) / qq;
    t1 = (-pq + s) / qq;
    return true;
}

constexpr double kInfinity = HUGE_VAL;

Chords sphere_chords(const Sphere& s, Vec3 origin, Vec3 d, double length) {
    Chords out;
    const Vec3 oc = origin - s.center;
    const double pq = dot(oc, d), pp = dot(oc, oc);
    double t0, t1;
    if (!radial_interval(1.0, pq, pp, s.radius_cm, t0, t1)) return out;
    double u0 = 0, u1 = 0;
    if (!(s.inner_radius_cm > 0) || !radial_interval(1.0, pq, pp, s.inner_radius_cm, u0, u1)) u0 = u1 = 0;
    keep_outside(out, t0, t1, u0, u1, length);
    return out;
}

Chords box_chords(const Box& b, Vec3 origin, Vec3 d, double length) {
    Chords out;
    double lo = -kInfinity, hi = kInfinity;
    for (int k = 0; k < 3; ++k) {
        if (d[k] == 0) {
            if (!(origin[k] > b.lower[k] && origin[k] < b.upper[k])) return out;
            continue;
        }
        double ta = (b.lower[k] - origin[k]) / d[k], tb = (b.upper[k] - origin[k]) / d[k];
        if (ta > tb) std::swap(ta, tb);
        lo = std::max(lo, ta);
        hi = std::min(hi, tb);
    }
    keep(out, lo, hi, length);
    return out;
}

Chords slab_chords(const Slab& s, Vec3 origin, Vec3 d, double length) {
    Chords out;
    const double o = origin[s.axis], dk = d[s.axis];
    if (dk == 0) {
        if (o > s.lower_cm && o < s.upper_cm) keep(out, 0.0, length, length);
        return out;
    }
    double ta = (s.lower_cm - o) / dk, tb = (s.upper_cm - o) / dk;
    if (ta > tb) std::swap(ta, tb);
    keep(out, ta, tb, length);
    return out;
}

Chords cylinder_chords(const Cylinder& c, Vec3 origin, Vec3 d, double length) {
    Chords out;
    const Vec3 p0 = origin - c.base_center;
    const double z0 = dot(p0, c.axis), dz = dot(d, c.axis);
    double a0 = -kInfinity, a1 = kInfinity;  // the axial interval
    if (dz == 0) {
        if (!(z0 > 0 && z0 < c.height_cm)) return out;
    } else {
        a0 = (0.0 - z0) / dz;
        a1 = (c.height_cm - z0) / dz;
        if (a0 > a1) std::swap(a0, a1);
    }
    const Vec3 p = p0 - z0 * c.axis, q = d - dz * c.axis;
    const double qq = dot(q, q), pq = dot(p, q), pp = dot(p, p);
    double r0 = -kInfinity, r1 = kInfinity, u0 = 0, u1 = 0;
    if (qq > 0) {
        if (!radial_interval(qq, pq, pp, c.radius_cm, r0, r1)) return out;
        if (!(c.inner_radius_cm > 0) || !radial_interval(qq, pq, pp, c.inner_radius_cm, u0, u1)) u0 = u1 = 0;
    } else {
        // Along the axis: inside the annulus for the whole axial interval, or not at all.
        const double r = std::sqrt(pp);
        if (!(r < c.radius_cm) || !(r > c.inner_radius_cm || c.inner_radius_cm == 0)) return out;
    }
    keep_outside(out, std::max(a0, r0), std::min(a1, r1), u0, u1, length);
    return out;
}

Placement classify(double distance_outside, double distance_inside_margin, double tolerance) {
    // distance_outside > 0: beyond a surface; distance_inside_margin: how deep inside.
    if (distance_outside > tolerance) return Placement::Outside;
    if (distance_inside_margin > tolerance) return Placement::Inside;
    return Placement::Surface;
}

// The signed distance past the nearest bounding surface (> 0 outside, < 0 inside) of an interval.
double interval_excess(double value, double lower, double upper) { return std::max(lower - value, value - upper); }

std::string material_text(const Body& body) { return body.material ? ", material=...)" : ", void)"; }

bool same_material(const std::optional<Material>& a, const std::optional<Material>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->fraction != b->fraction || a->density_g_cm3 != b->density_g_cm3 ||
        a->composition.size() != b->composition.size()) {
        return false;
    }
    for (size_t i = 0; i < a->composition.size(); ++i) {
        if (a->composition[i].key != b->composition[i].key ||
            a->composition[i].fraction != b->composition[i].fraction) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<CalcError> check_position(const std::string& what, Vec3 point) {
    if (usable(point)) return std::nullopt;
    return refused(what + " must be finite coordinates of at most 1e15 cm, got " + describe_point(point));
}

const char* axis_label(int axis) { return axis == 0 ? "x" : axis == 1 ? "y" : "z"; }

std::string describe_point(Vec3 point) {
    return "(" + plain(point.x) + ", " + plain(point.y) + ", " + plain(point.z) + ")";
}

Result<Body> make_sphere(Vec3 center, double radius_cm, double inner_radius_cm, std::optional<Material> material) {
    if (auto e = check_point("Sphere", "center", center)) return *e;
    if (auto e = check_size("Sphere", "radius", radius_cm)) return *e;
    if (auto e = check_inner("Sphere", inner_radius_cm, radius_cm)) return *e;
    return Body{Sphere{center, radius_cm, inner_radius_cm}, std::move(material)};
}

Result<Body> make_box(Vec3 lower, Vec3 upper, std::optional<Material> material) {
    if (auto e = check_point("Box", "lower", lower)) return *e;
    if (auto e = check_point("Box", "upper", upper)) return *e;
    for (int k = 0; k < 3; ++k) {
        if (!(upper[k] > lower[k])) {
            return refused("Box upper must exceed lower in every coordinate, got " + std::string(axis_label(k)) +
                           " from " + plain(lower[k]) + " to " + plain(upper[k]));
        }
    }
    return Body{Box{lower, upper}, std::move(material)};
}

Result<Body> make_cylinder(Vec3 base_center, char axis_name, Vec3 axis, double radius_cm, double height_cm,
                           double inner_radius_cm, std::optional<Material> material) {
    if (auto e = check_point("Cylinder", "base_center", base_center)) return *e;
    if (axis_name == 'x') axis = {1, 0, 0};
    if (axis_name == 'y') axis = {0, 1, 0};
    if (axis_name == 'z') axis = {0, 0, 1};
    if (auto e = check_point("Cylinder", "axis", axis)) return *e;
    // The length is worked out scaled, so tiny or huge axis vectors neither underflow nor overflow.
    const double scale = magnitude(axis);
    if (!(scale > 0)) return refused("Cylinder axis must be a non-zero vector, got " + describe_point(axis));
    const Vec3 scaled = (1.0 / scale) * axis;
    const Vec3 unit = (1.0 / norm(scaled)) * scaled;
    if (auto e = check_size("Cylinder", "radius", radius_cm)) return *e;
    if (auto e = check_size("Cylinder", "height", height_cm)) return *e;
    if (auto e = check_inner("Cylinder", inner_radius_cm, radius_cm)) return *e;
    return Body{Cylinder{base_center, axis, unit, axis_name, radius_cm, height_cm, inner_radius_cm},
                std::move(material)};
}

Result<Body> make_slab(int axis, double lower_cm, double upper_cm, std::optional<Material> material) {
    if (!usable(lower_cm) || !usable(upper_cm)) {
        return refused("Slab lower and upper must be finite and at most 1e15 cm, got " + plain(lower_cm) + " and " +
                       plain(upper_cm));
    }
    if (!(upper_cm > lower_cm)) {
        return refused("Slab upper must exceed lower, got " + plain(lower_cm) + " to " + plain(upper_cm));
    }
    return Body{Slab{axis, lower_cm, upper_cm}, std::move(material)};
}

Chords chords(const Shape& shape, Vec3 origin, Vec3 direction, double length) {
    switch (shape.index()) {
        case 0: return sphere_chords(std::get<Sphere>(shape), origin, direction, length);
        case 1: return box_chords(std::get<Box>(shape), origin, direction, length);
        case 2: return cylinder_chords(std::get<Cylinder>(shape), origin, direction, length);
        default: return slab_chords(std::get<Slab>(shape), origin, direction, length);
    }
}

Placement placement(const Shape& shape, Vec3 point, double tolerance) {
    if (const auto* s = std::get_if<Sphere>(&shape)) {
        const double r = norm(point - s->center);
        const double excess = s->inner_radius_cm > 0 ? interval_excess(r, s->inner_radius_cm, s->radius_cm)
                                                     : r - s->radius_cm;
        return classify(excess, -excess, tolerance);
    }
    if (const auto* b = std::get_if<Box>(&shape)) {
        double excess = -kInfinity;
        for (int k = 0; k < 3; ++k) excess = std::max(excess, interval_excess(point[k], b->lower[k], b->upper[k]));
        return classify(excess, -excess, tolerance);
    }
    if (const auto* c = std::get_if<Cylinder>(&shape)) {
        const Vec3 p = point - c->base_center;
        const double z = dot(p, c->axis);
        const double r = norm(p - z * c->axis);
        const double radial = c->inner_radius_cm > 0 ? interval_excess(r, c->inner_radius_cm, c->radius_cm)
                                                     : r - c->radius_cm;
        const double excess = std::max(radial, interval_excess(z, 0.0, c->height_cm));
        return classify(excess, -excess, tolerance);
    }
    const auto& s = std::get<Slab>(shape);
    const double excess = interval_excess(point[s.axis], s.lower_cm, s.upper_cm);
    return classify(excess, -excess, tolerance);
}

double body_scale(const Shape& shape) {
    if (const auto* s = std::get_if<Sphere>(&shape)) return magnitude(s->center) + s->radius_cm;
    if (const auto* b = std::get_if<Box>(&shape)) return std::max(magnitude(b->lower), magnitude(b->upper));
    if (const auto* c = std::get_if<Cylinder>(&shape)) return magnitude(c->base_center) + c->height_cm + c->radius_cm;
    const auto& s = std::get<Slab>(shape);
    return std::max(std::fabs(s.lower_cm), std::fabs(s.upper_cm));
}

bool is_finite_body(const Shape& shape) { return !std::holds_alternative<Slab>(shape); }

double body_volume_cm3(const Shape& shape) {
    constexpr double kPi = 3.141592653589793;
    if (const auto* s = std::get_if<Sphere>(&shape)) {
        return 4.0 / 3.0 * kPi * (s->radius_cm * s->radius_cm * s->radius_cm -
                                  s->inner_radius_cm * s->inner_radius_cm * s->inner_radius_cm);
    }
    if (const auto* b = std::get_if<Box>(&shape)) {
        return (b->upper.x - b->lower.x) * (b->upper.y - b->lower.y) * (b->upper.z - b->lower.z);
    }
    if (const auto* c = std::get_if<Cylinder>(&shape)) {
        return kPi * (c->radius_cm * c->radius_cm - c->inner_radius_cm * c->inner_radius_cm) * c->height_cm;
    }
    return kInfinity;
}

Vec3 body_centre(const Shape& shape) {
    if (const auto* s = std::get_if<Sphere>(&shape)) return s->center;
    if (const auto* b = std::get_if<Box>(&shape)) return 0.5 * (b->lower + b->upper);
    if (const auto* c = std::get_if<Cylinder>(&shape)) return c->base_center + (0.5 * c->height_cm) * c->axis;
    return {};
}

bool same_body(const Body& a, const Body& b) {
    if (a.shape.index() != b.shape.index() || !same_material(a.material, b.material)) return false;
    if (const auto* s = std::get_if<Sphere>(&a.shape)) {
        const auto& t = std::get<Sphere>(b.shape);
        return s->center == t.center && s->radius_cm == t.radius_cm && s->inner_radius_cm == t.inner_radius_cm;
    }
    if (const auto* x = std::get_if<Box>(&a.shape)) {
        const auto& y = std::get<Box>(b.shape);
        return x->lower == y.lower && x->upper == y.upper;
    }
    if (const auto* c = std::get_if<Cylinder>(&a.shape)) {
        const auto& d = std::get<Cylinder>(b.shape);
        return c->base_center == d.base_center && c->axis == d.axis && c->radius_cm == d.radius_cm &&
               c->height_cm == d.height_cm && c->inner_radius_cm == d.inner_radius_cm;
    }
    const auto& s = std::get<Slab>(a.shape);
    const auto& t = std::get<Slab>(b.shape);
    return s.axis == t.axis && s.lower_cm == t.lower_cm && s.upper_cm == t.upper_cm;
}

std::string describe(const Body& body) {
    if (const auto* s = std::get_if<Sphere>(&body.shape)) {
        std::string text = "Sphere(center=" + describe_point(s->center) + ", radius=" + plain(s->radius_cm);
        if (s->inner_radius_cm > 0) text += ", inner_radius=" + plain(s->inner_radius_cm);
        return text + material_text(body);
    }
    if (const auto* b = std::get_if<Box>(&body.shape)) {
        return "Box(lower=" + describe_point(b->lower) + ", upper=" + describe_point(b->upper) + material_text(body);
    }
    if (const auto* c = std::get_if<Cylinder>(&body.shape)) {
        const std::string axis = c->axis_name ? quoted(std::string(1, c->axis_name)) : describe_point(c->axis_given);
        std::string text = "Cylinder(base_center=" + describe_point(c->base_center) + ", axis=" + axis +
                           ", radius=" + plain(c->radius_cm) + ", height=" + plain(c->height_cm);
        if (c->inner_radius_cm > 0) text += ", inner_radius=" + plain(c->inner_radius_cm);
        return text + material_text(body);
    }
    const auto& s = std::get<Slab>(body.shape);
    return "Slab(axis=" + quoted(axis_label(s.axis)) + ", lower=" + plain(s.lower_cm) + ", upper=" + plain(s.upper_cm) +
           material_text(body);
}

}  // namespace halcyte
