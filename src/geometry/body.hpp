// The bodies of a scene: spheres and spherical shells, axis-aligned boxes, finite right
// cylinders and annuli, infinite slabs. Each fills its volume with one material or a void;
// the chords a ray cuts through it are where the ray walk finds that material.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "geometry/vec3.hpp"
#include "model/material.hpp"

namespace halcyte {

struct Sphere {
    Vec3 center;
    double radius_cm = 0.0;
    double inner_radius_cm = 0.0;  // 0: a full sphere
};

struct Box {
    Vec3 lower;
    Vec3 upper;
};

struct Cylinder {
    Vec3 base_center;
    Vec3 axis_given;  // as the caller gave it (its text form and pickle keep it)
    Vec3 axis;        // axis_given made a unit vector
    char axis_name = 0;  // 'x', 'y' or 'z' when given by name, else 0
    double radius_cm = 0.0;
    double height_cm = 0.0;
    double inner_radius_cm = 0.0;  // 0: a full cylinder
};

struct Slab {
    int axis = 0;  // 0, 1, 2 for x, y, z
    double lower_cm = 0.0;
    double upper_cm = 0.0;
};

using Shape = std::variant<Sphere, Box, Cylinder, Slab>;

struct Body {
    Shape shape;
    std::optional<Material> material;  // none: a void
};

// The constructors check every size and coordinate: finite, sizes > 0, inner radius in
// [0, radius), a non-zero axis; InvalidScene saying which otherwise.
Result<Body> make_sphere(Vec3 center, double radius_cm, double inner_radius_cm, std::optional<Material> material);
Result<Body> make_box(Vec3 lower, Vec3 upper, std::optional<Material> material);
// axis_name 'x', 'y', 'z' gives the axis; 0 takes `axis` as a vector.
Result<Body> make_cylinder(Vec3 base_center, char axis_name, Vec3 axis, double radius_cm, double height_cm,
                           double inner_radius_cm, std::optional<Material> material);
Result<Body> make_slab(int axis, double lower_cm, double upper_cm, std::optional<Material> material);

// Where a ray crosses a body: up to two intervals [enter, leave] of the ray's distance
// (two for a shell or annulus cut through its hollow), clipped to [0, length].
struct Chords {
    std::array<std::array<double, 2>, 2> spans{};
    int count = 0;
};
// The ray from `origin` along the unit vector `direction`, from 0 to `length` cm.
Chords chords(const Shape& shape, Vec3 origin, Vec3 direction, double length);

enum class Placement { Outside, Surface, Inside };
// Where a point lies: on the surface means within `tolerance` cm of it.
Placement placement(const Shape& shape, Vec3 point, double tolerance);

// The size that surface tolerances are relative to (cm): the body's extent and position.
double body_scale(const Shape& shape);
bool is_finite_body(const Shape& shape);  // false for a slab
double body_volume_cm3(const Shape& shape);
// The centre of a finite body (the middle of a cylinder's axis).
Vec3 body_centre(const Shape& shape);

// InvalidScene unless every coordinate of `point` is finite and at most 1e15 cm: what names it.
std::optional<CalcError> check_position(const std::string& what, Vec3 point);

// The same shape, sizes and material (composition, fraction mode and density).
bool same_body(const Body& a, const Body& b);

// "Sphere(center=(0, 0, 0), radius=10, ...)": the form messages and reprs show.
std::string describe(const Body& body);
std::string describe_point(Vec3 point);
const char* axis_label(int axis);

}  // namespace halcyte
