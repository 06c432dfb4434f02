// Sphere, Box, Cylinder, Slab, Scene, PointSource, LineSource, VolumeSource and the
// calculate_flux_at and calculate_dose_at functions.
#include <string>
#include <type_traits>
#include <vector>

#include "base/text.hpp"
#include "geometry/scene_response.hpp"
#include "py_buildup.hpp"
#include "py_pickling.hpp"
#include "py_types.hpp"
#include "registry.hpp"

namespace halcyte::py {
namespace {

// ---- conversions ----

constexpr const char* kPointText = "a point (x, y, z) of three numbers";

bool to_point(PyObject* obj, const Signature& sig, const char* arg, Vec3& out) {
    Ref items;
    if (!to_sequence(obj, sig, arg, items)) return false;
    if (PyTuple_GET_SIZE(items.get()) != 3) {
        set_argument_type_error(sig, arg, kPointText, obj);
        return false;
    }
    double v[3];
    for (Py_ssize_t i = 0; i < 3; ++i) {
        if (!to_double(PyTuple_GET_ITEM(items.get(), i), sig, arg, v[i])) return false;
    }
    out = {v[0], v[1], v[2]};
    return true;
}

PyObject* point_tuple(Vec3 p) { return Py_BuildValue("(ddd)", p.x, p.y, p.z); }

bool optional_material(PyObject* obj, const Signature& sig, const char* arg, std::optional<Material>& out) {
    out.reset();
    if (!obj || obj == Py_None) return true;
    if (!require_type(obj, types().material, sig, arg)) return false;
    out = material_of(obj);
    return true;
}

PyObject* material_or_none(const std::optional<Material>& material) {
    return material ? new_material(*material) : Py_NewRef(Py_None);
}

// "x", "y" or "z" as 0, 1, 2; a str of another text is a ValueError, anything else a TypeError.
bool to_axis(PyObject* obj, const Signature& sig, const char* arg, int& out) {
    std::string text;
    if (!to_string(obj, sig, arg, text)) return false;
    if (text == "x" || text == "y" || text == "z") {
        out = text[0] - 'x';
        return true;
    }
    raise_with(PyExc_ValueError, std::string(sig.name) + " axis must be \"x\", \"y\" or \"z\", got " + quoted(text));
    return false;
}

bool optional_double(PyObject* obj, const Signature& sig, const char* arg, double& out) {
    return !obj || to_double(obj, sig, arg, out);
}

// ---- bodies ----

PyTypeObject* body_type(const Body& body) {
    switch (body.shape.index()) {
        case 0: return types().sphere;
        case 1: return types().box;
        case 2: return types().cylinder;
        default: return types().slab;
    }
}

bool is_body(PyObject* obj) {
    return PyObject_TypeCheck(obj, types().sphere) || PyObject_TypeCheck(obj, types().box) ||
           PyObject_TypeCheck(obj, types().cylinder) || PyObject_TypeCheck(obj, types().slab);
}

PyObject* new_body(const Body& body) { return new_box(body_type(body), body); }

PyObject* made_body(PyTypeObject* type, Result<Body> made) {
    if (!made) return raise_calc_error(made.error());
    return new_box(type, std::move(*made));
}

const Body& body_of(PyObject* obj) { return unbox<Body>(obj); }

constexpr const char* kSphereParams[] = {"center", "radius", "material", "inner_radius"};
const Signature kSphereSig{"Sphere", kSphereParams, 2};

PyObject* sphere_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[4];
    Vec3 center;
    double radius = 0, inner = 0;
    std::optional<Material> material;
    if (!bind_arguments(kSphereSig, args, kwargs, a) || !to_point(a[0], kSphereSig, "center", center) ||
        !to_double(a[1], kSphereSig, "radius", radius) || !optional_material(a[2], kSphereSig, "material", material) ||
        !optional_double(a[3], kSphereSig, "inner_radius", inner)) {
        return nullptr;
    }
    return made_body(type, make_sphere(center, radius, inner, std::move(material)));
}

constexpr const char* kBoxParams[] = {"lower", "upper", "material"};
const Signature kBoxSig{"Box", kBoxParams, 2};

PyObject* box_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    Vec3 lower, upper;
    std::optional<Material> material;
    if (!bind_arguments(kBoxSig, args, kwargs, a) || !to_point(a[0], kBoxSig, "lower", lower) ||
        !to_point(a[1], kBoxSig, "upper", upper) || !optional_material(a[2], kBoxSig, "material", material)) {
        return nullptr;
    }
    return made_body(type, make_box(lower, upper, std::move(material)));
}

constexpr const char* kCylinderParams[] = {"base_center", "axis", "radius", "height", "material", "inner_radius"};
const Signature kCylinderSig{"Cylinder", kCylinderParams, 4};

PyObject* cylinder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[6];
    Vec3 base, axis;
    char axis_name = 0;
    double radius = 0, height = 0, inner = 0;
    std::optional<Material> material;
    if (!bind_arguments(kCylinderSig, args, kwargs, a) || !to_point(a[0], kCylinderSig, "base_center", base)) {
        return nullptr;
    }
    if (PyUnicode_Check(a[1])) {
        int index = 0;
        if (!to_axis(a[1], kCylinderSig, "axis", index)) return nullptr;
        axis_name = static_cast<char>('x' + index);
    } else if (!to_point(a[1], kCylinderSig, "axis", axis)) {
        return nullptr;
    }
    if (!to_double(a[2], kCylinderSig, "radius", radius) || !to_double(a[3], kCylinderSig, "height", height) ||
        !optional_material(a[4], kCylinderSig, "material", material) ||
        !optional_double(a[5], kCylinderSig, "inner_radius", inner)) {
        return nullptr;
    }
    return made_body(type, make_cylinder(base, axis_name, axis, radius, height, inner, std::move(material)));
}

constexpr const char* kSlabParams[] = {"axis", "lower", "upper", "material"};
const Signature kSlabSig{"Slab", kSlabParams, 3};

PyObject* slab_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[4];
    int axis = 0;
    double lower = 0, upper = 0;
    std::optional<Material> material;
    if (!bind_arguments(kSlabSig, args, kwargs, a) || !to_axis(a[0], kSlabSig, "axis", axis) ||
        !to_double(a[1], kSlabSig, "lower", lower) || !to_double(a[2], kSlabSig, "upper", upper) ||
        !optional_material(a[3], kSlabSig, "material", material)) {
        return nullptr;
    }
    return made_body(type, make_slab(axis, lower, upper, std::move(material)));
}

template <class S>
const S& shape_of(PyObject* self) {
    return std::get<S>(body_of(self).shape);
}

PyObject* body_material(PyObject* self, void*) { return material_or_none(body_of(self).material); }
PyObject* body_repr(PyObject* self) { return new_str(describe(body_of(self))); }

// One getter for every point and length of a shape: the tables below name the member
// (HALCYTE_SHAPE_FIELD(Sphere::radius_cm)).
template <class M>
struct MemberOf;
template <class S, class T>
struct MemberOf<T S::*> {
    using Shape = S;
};

template <auto Field>
PyObject* shape_field(PyObject* self, void*) {
    const auto& value = shape_of<typename MemberOf<decltype(Field)>::Shape>(self).*Field;
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Vec3>) {
        return point_tuple(value);
    } else {
        return new_float(value);
    }
}
#define HALCYTE_SHAPE_FIELD(member) HALCYTE_ENTRY(shape_field<&member>)

PyObject* cylinder_axis(PyObject* self, void*) {
    const Cylinder& c = shape_of<Cylinder>(self);
    if (c.axis_name) return PyUnicode_FromStringAndSize(&c.axis_name, 1);
    return point_tuple(c.axis_given);
}
PyObject* slab_axis(PyObject* self, void*) { return PyUnicode_FromString(axis_label(shape_of<Slab>(self).axis)); }

// The constructor's arguments, in its order.
PyObject* reduce_body(PyObject* self, PyObject*) {
    const Body& body = body_of(self);
    Ref material(material_or_none(body.material));
    if (!material) return nullptr;
    if (const auto* s = std::get_if<Sphere>(&body.shape)) {
        return reduce_to(self, Py_BuildValue("(NdOd)", point_tuple(s->center), s->radius_cm, material.get(),
                                             s->inner_radius_cm));
    }
    if (const auto* b = std::get_if<halcyte::Box>(&body.shape)) {
        return reduce_to(self, Py_BuildValue("(NNO)", point_tuple(b->lower), point_tuple(b->upper), material.get()));
    }
    if (const auto* c = std::get_if<Cylinder>(&body.shape)) {
        return reduce_to(self, Py_BuildValue("(NNddOd)", point_tuple(c->base_center), cylinder_axis(self, nullptr),
                                             c->radius_cm, c->height_cm, material.get(), c->inner_radius_cm));
    }
    const auto& s = std::get<Slab>(body.shape);
    return reduce_to(self, Py_BuildValue("(sddO)", axis_label(s.axis), s.lower_cm, s.upper_cm, material.get()));
}

constexpr const char* kMaterialDoc = "Get the material (None for a void).";

PyGetSetDef kSphereGetSet[] = {
    {"center", HALCYTE_SHAPE_FIELD(Sphere::center), nullptr, "Get the centre (x, y, z) in cm.", nullptr},
    {"radius", HALCYTE_SHAPE_FIELD(Sphere::radius_cm), nullptr, "Get the outer radius in cm.", nullptr},
    {"inner_radius", HALCYTE_SHAPE_FIELD(Sphere::inner_radius_cm), nullptr,
     "Get the inner radius in cm (0 for a full sphere).", nullptr},
    {"material", HALCYTE_ENTRY(body_material), nullptr, kMaterialDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kBoxGetSet[] = {
    {"lower", HALCYTE_SHAPE_FIELD(halcyte::Box::lower), nullptr, "Get the lower corner (x, y, z) in cm.", nullptr},
    {"upper", HALCYTE_SHAPE_FIELD(halcyte::Box::upper), nullptr, "Get the upper corner (x, y, z) in cm.", nullptr},
    {"material", HALCYTE_ENTRY(body_material), nullptr, kMaterialDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kCylinderGetSet[] = {
    {"base_center", HALCYTE_SHAPE_FIELD(Cylinder::base_center), nullptr, "Get the centre of the base (x, y, z) in cm.",
     nullptr},
    {"axis", HALCYTE_ENTRY(cylinder_axis), nullptr,
     "Get the axis as given: \"x\", \"y\", \"z\" or an (x, y, z) vector.", nullptr},
    {"radius", HALCYTE_SHAPE_FIELD(Cylinder::radius_cm), nullptr, "Get the outer radius in cm.", nullptr},
    {"height", HALCYTE_SHAPE_FIELD(Cylinder::height_cm), nullptr, "Get the height along the axis in cm.", nullptr},
    {"inner_radius", HALCYTE_SHAPE_FIELD(Cylinder::inner_radius_cm), nullptr,
     "Get the inner radius in cm (0 for a full cylinder).", nullptr},
    {"material", HALCYTE_ENTRY(body_material), nullptr, kMaterialDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kSlabGetSet[] = {
    {"axis", HALCYTE_ENTRY(slab_axis), nullptr, "Get the axis the slab is bounded along (\"x\", \"y\" or \"z\").",
     nullptr},
    {"lower", HALCYTE_SHAPE_FIELD(Slab::lower_cm), nullptr, "Get the lower bound of the coordinate in cm.", nullptr},
    {"upper", HALCYTE_SHAPE_FIELD(Slab::upper_cm), nullptr, "Get the upper bound of the coordinate in cm.", nullptr},
    {"material", HALCYTE_ENTRY(body_material), nullptr, kMaterialDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kBodyMethods[] = {
    {"__reduce__", HALCYTE_ENTRY(reduce_body), METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Scene ----

constexpr const char* kSceneParams[] = {"bodies", "filler"};
const Signature kSceneSig{"Scene", kSceneParams, 1};

PyObject* scene_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    Ref items;
    std::optional<Material> filler;
    if (!bind_arguments(kSceneSig, args, kwargs, a) || !to_sequence(a[0], kSceneSig, "bodies", items) ||
        !optional_material(a[1], kSceneSig, "filler", filler)) {
        return nullptr;
    }
    std::vector<Body> bodies;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        if (!is_body(item)) {
            set_argument_type_error(kSceneSig, "bodies", "a sequence of Sphere, Box, Cylinder or Slab", item);
            return nullptr;
        }
        bodies.push_back(body_of(item));
    }
    return new_box(type, Scene(std::move(bodies), std::move(filler)));
}

const Scene& scene_of(PyObject* obj) { return unbox<Scene>(obj); }

PyObject* body_list(const Scene& scene) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(scene.bodies().size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < scene.bodies().size(); ++i) {
        PyObject* body = new_body(scene.bodies()[i]);
        if (!body) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), body);
    }
    return list.release();
}

PyObject* scene_bodies(PyObject* self, void*) { return body_list(scene_of(self)); }

PyObject* scene_filler(PyObject* self, void*) { return material_or_none(scene_of(self).filler()); }

PyObject* scene_repr(PyObject* self) {
    const Scene& scene = scene_of(self);
    std::string text = "Scene(bodies=[";
    for (size_t i = 0; i < scene.bodies().size(); ++i) text += (i ? ", " : "") + describe(scene.bodies()[i]);
    return new_str(text + "], filler=" + (scene.filler() ? "...)" : "None)"));
}

PyObject* reduce_scene(PyObject* self, PyObject*) {
    Ref bodies(body_list(scene_of(self)));
    Ref filler(bodies ? material_or_none(scene_of(self).filler()) : nullptr);
    if (!filler) return nullptr;
    return reduce_to(self, PyTuple_Pack(2, bodies.get(), filler.get()));
}

constexpr const char* kSegmentsParams[] = {"start", "end"};
const Signature kSegmentsSig{"segments", kSegmentsParams, 2};

PyObject* scene_segments(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    Vec3 start, end;
    if (!bind_arguments(kSegmentsSig, args, nargs, kwnames, a) || !to_point(a[0], kSegmentsSig, "start", start) ||
        !to_point(a[1], kSegmentsSig, "end", end)) {
        return nullptr;
    }
    if (auto e = check_position("start", start)) return raise_calc_error(*e);
    if (auto e = check_position("end", end)) return raise_calc_error(*e);
    const Scene& scene = scene_of(self);
    RayScratch scratch;
    if (auto walked = scene.walk(start, end, scratch); !walked) return raise_calc_error(walked.error());
    Ref list(PyList_New(static_cast<Py_ssize_t>(scratch.segments.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < scratch.segments.size(); ++i) {
        const Segment& s = scratch.segments[i];
        Ref material(s.material == kVoidMaterial ? Py_NewRef(Py_None)
                                                 : new_material(*scene.materials()[static_cast<size_t>(s.material)]));
        PyObject* pair = material ? Py_BuildValue("(Od)", material.get(), s.length_cm) : nullptr;
        if (!pair) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
}

PyGetSetDef kSceneGetSet[] = {
    {"bodies", HALCYTE_ENTRY(scene_bodies), nullptr, "Get the bodies, in the order given.", nullptr},
    {"filler", HALCYTE_ENTRY(scene_filler), nullptr,
     "Get the material everywhere outside the bodies (None for a void).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kSceneMethods[] = {
    {"segments", HALCYTE_FASTCALL(scene_segments), METH_FASTCALL | METH_KEYWORDS,
     HALCYTE_DOC("segments($self, start, end)",
                 "The straight path from start to end as ordered (material, length_cm) segments.\n\n"
                 "material is a Material, or None for a void; the filler fills the gaps between bodies. "
                 "The lengths add up to the distance. These are the segments the point kernel puts through "
                 "mu*t, build-up and dose for a ray.")},
    {"__reduce__", HALCYTE_ENTRY(reduce_scene), METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

// ---- sources ----

const SceneSource& scene_source_of(PyObject* obj) { return unbox<SceneSource>(obj); }

bool is_scene_source(PyObject* obj) {
    return PyObject_TypeCheck(obj, types().point_source) || PyObject_TypeCheck(obj, types().line_source) ||
           PyObject_TypeCheck(obj, types().volume_source);
}

PyObject* made_source(PyTypeObject* type, SceneSource source, std::optional<CalcError> refused) {
    if (refused) return raise_calc_error(*refused);
    return new_box(type, std::move(source));
}

constexpr const char* kPointSourceParams[] = {"position", "source"};
const Signature kPointSourceSig{"PointSource", kPointSourceParams, 2};

PyObject* point_source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    SceneSource s;
    if (!bind_arguments(kPointSourceSig, args, kwargs, a) || !to_point(a[0], kPointSourceSig, "position", s.start) ||
        !source_from_python(a[1], kPointSourceSig, "source", s.source)) {
        return nullptr;
    }
    const auto refused = check_position("PointSource position", s.start);
    return made_source(type, std::move(s), refused);
}

constexpr const char* kLineSourceParams[] = {"start", "end", "source"};
const Signature kLineSourceSig{"LineSource", kLineSourceParams, 3};

PyObject* line_source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    SceneSource s;
    s.kind = SceneSource::Kind::Line;
    if (!bind_arguments(kLineSourceSig, args, kwargs, a) || !to_point(a[0], kLineSourceSig, "start", s.start) ||
        !to_point(a[1], kLineSourceSig, "end", s.end) ||
        !source_from_python(a[2], kLineSourceSig, "source", s.source)) {
        return nullptr;
    }
    auto refused = check_position("LineSource start", s.start);
    if (!refused) refused = check_position("LineSource end", s.end);
    if (!refused && s.start == s.end) {
        refused = CalcError::invalid_scene("LineSource needs distinct ends, got " + describe_point(s.start) + " twice");
    }
    return made_source(type, std::move(s), refused);
}

constexpr const char* kVolumeSourceParams[] = {"body", "source"};
const Signature kVolumeSourceSig{"VolumeSource", kVolumeSourceParams, 2};

PyObject* volume_source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    SceneSource s;
    s.kind = SceneSource::Kind::Volume;
    if (!bind_arguments(kVolumeSourceSig, args, kwargs, a)) return nullptr;
    if (!is_body(a[0])) {
        set_argument_type_error(kVolumeSourceSig, "body", "Sphere, Box or Cylinder", a[0]);
        return nullptr;
    }
    if (!source_from_python(a[1], kVolumeSourceSig, "source", s.source)) return nullptr;
    s.body = body_of(a[0]);
    std::optional<CalcError> refused;
    if (!is_finite_body(s.body->shape)) {
        refused = CalcError::invalid_scene("VolumeSource needs a finite body, not the infinite " + describe(*s.body));
    }
    return made_source(type, std::move(s), refused);
}

PyObject* source_object(const SceneSource& s) { return new_box(types().source, s.source); }

PyObject* scene_source_source(PyObject* self, void*) { return source_object(scene_source_of(self)); }
PyObject* scene_source_start(PyObject* self, void*) { return point_tuple(scene_source_of(self).start); }
PyObject* scene_source_end(PyObject* self, void*) { return point_tuple(scene_source_of(self).end); }
PyObject* scene_source_body(PyObject* self, void*) { return new_body(*scene_source_of(self).body); }

PyObject* scene_source_repr(PyObject* self) {
    const SceneSource& s = scene_source_of(self);
    Ref source(source_object(s));
    Ref source_repr(source ? PyObject_Repr(source.get()) : nullptr);
    std::string source_text;
    if (!source_repr || !utf8_of(source_repr.get(), source_text)) return nullptr;
    switch (s.kind) {
        case SceneSource::Kind::Point:
            return new_str("PointSource(position=" + describe_point(s.start) + ", source=" + source_text + ")");
        case SceneSource::Kind::Line:
            return new_str("LineSource(start=" + describe_point(s.start) + ", end=" + describe_point(s.end) +
                           ", source=" + source_text + ")");
        case SceneSource::Kind::Volume:
            return new_str("VolumeSource(body=" + describe(*s.body) + ", source=" + source_text + ")");
    }
    return raise_internal("unknown source kind");
}

PyObject* reduce_scene_source(PyObject* self, PyObject*) {
    const SceneSource& s = scene_source_of(self);
    Ref source(source_object(s));
    if (!source) return nullptr;
    switch (s.kind) {
        case SceneSource::Kind::Point:
            return reduce_to(self, Py_BuildValue("(NO)", point_tuple(s.start), source.get()));
        case SceneSource::Kind::Line:
            return reduce_to(self, Py_BuildValue("(NNO)", point_tuple(s.start), point_tuple(s.end), source.get()));
        case SceneSource::Kind::Volume:
            return reduce_to(self, Py_BuildValue("(NO)", new_body(*s.body), source.get()));
    }
    return raise_internal("unknown source kind");
}

constexpr const char* kSourceDoc = "Get the Source (particle and energies).";

PyGetSetDef kPointSourceGetSet[] = {
    {"position", HALCYTE_ENTRY(scene_source_start), nullptr, "Get the position (x, y, z) in cm.", nullptr},
    {"source", HALCYTE_ENTRY(scene_source_source), nullptr, kSourceDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kLineSourceGetSet[] = {
    {"start", HALCYTE_ENTRY(scene_source_start), nullptr, "Get the start (x, y, z) in cm.", nullptr},
    {"end", HALCYTE_ENTRY(scene_source_end), nullptr, "Get the end (x, y, z) in cm.", nullptr},
    {"source", HALCYTE_ENTRY(scene_source_source), nullptr, kSourceDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kVolumeSourceGetSet[] = {
    {"body", HALCYTE_ENTRY(scene_source_body), nullptr, "Get the body the source fills.", nullptr},
    {"source", HALCYTE_ENTRY(scene_source_source), nullptr, kSourceDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kSceneSourceMethods[] = {
    {"__reduce__", HALCYTE_ENTRY(reduce_scene_source), METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

// ---- calculate_flux_at, calculate_dose_at ----

constexpr const char* kSourcesText = "a PointSource, LineSource or VolumeSource, or a sequence of them";

bool sources_from(PyObject* obj, const Signature& sig, std::vector<SceneSource>& out) {
    if (is_scene_source(obj)) {
        out.push_back(scene_source_of(obj));
        return true;
    }
    Ref items;
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
        set_argument_type_error(sig, "sources", kSourcesText, obj);
        return false;
    }
    if (!to_sequence(obj, sig, "sources", items)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        if (!is_scene_source(item)) {
            set_argument_type_error(sig, "sources", kSourcesText, item);
            return false;
        }
        out.push_back(scene_source_of(item));
    }
    return true;
}

// One point (three numbers), or a sequence of points.
bool detectors_from(PyObject* obj, const Signature& sig, std::vector<Vec3>& out) {
    Ref items;
    if (!to_sequence(obj, sig, "detectors", items)) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    bool single = n == 3;
    for (Py_ssize_t i = 0; single && i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        single = PyFloat_Check(item) || PyLong_Check(item) || (PyNumber_Check(item) && !PySequence_Check(item));
    }
    if (single) {
        out.emplace_back();
        return to_point(obj, sig, "detectors", out.back());
    }
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!to_point(PyTuple_GET_ITEM(items.get(), i), sig, "detectors", out[static_cast<size_t>(i)])) return false;
    }
    return true;
}

bool to_count(PyObject* obj, const Signature& sig, size_t& out) {
    // Any integer (a NumPy integer too, by __index__), but not a bool or a float.
    Ref index;
    if (!PyBool_Check(obj) && !PyFloat_Check(obj) && PyIndex_Check(obj)) {
        index = Ref(PyNumber_Index(obj));
        if (!index && !replaceable_error_pending()) return false;
        PyErr_Clear();
    }
    if (!index) {
        set_argument_type_error(sig, "quadrature", "an int or a tuple of three ints", obj);
        return false;
    }
    const long long value = PyLong_AsLongLong(index.get());
    if (value == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
        raise_with(PyExc_ValueError, "quadrature counts must be from 1 to " + std::to_string(kMaxQuadratureCount));
        return false;
    }
    if (value < 1 || value > static_cast<long long>(kMaxQuadratureCount)) {
        raise_with(PyExc_ValueError, "quadrature counts must be from 1 to " + std::to_string(kMaxQuadratureCount) +
                                         ", got " + std::to_string(value));
        return false;
    }
    out = static_cast<size_t>(value);
    return true;
}

bool quadrature_from(PyObject* obj, const Signature& sig, QuadratureCounts& out) {
    if (!obj) return true;
    if (!PyTuple_Check(obj) && !PyList_Check(obj)) {  // one count (to_count refuses what is no integer)
        size_t n = 0;
        if (!to_count(obj, sig, n)) return false;
        out.counts = {n, n, n};
        return true;
    }
    Ref items;
    if (!to_sequence(obj, sig, "quadrature", items)) return false;
    if (PyTuple_GET_SIZE(items.get()) != 3) {
        set_argument_type_error(sig, "quadrature", "an int or a tuple of three ints", obj);
        return false;
    }
    for (size_t i = 0; i < 3; ++i) {
        if (!to_count(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), sig, out.counts[i])) return false;
    }
    return true;
}

bool check_geometry_name(const std::string& geometry) {
    if (is_dose_geometry(geometry)) return true;
    const std::vector<std::string> names(kDoseGeometries.begin(), kDoseGeometries.end());
    raise_with(PyExc_ValueError, "invalid geometry " + quoted(geometry) + ": must be one of " + quoted_list(names));
    return false;
}

PyObject* respond(const Signature& sig, PyObject* scene_obj, PyObject* sources_obj, PyObject* detectors_obj,
                  const std::optional<std::string>& geometry, PyObject* buildup_obj, PyObject* quadrature_obj) {
    std::vector<SceneSource> sources;
    std::vector<Vec3> detectors;
    QuadratureCounts quadrature;
    if (!require_type(scene_obj, types().scene, sig, "scene") || !sources_from(sources_obj, sig, sources) ||
        !detectors_from(detectors_obj, sig, detectors) || !quadrature_from(quadrature_obj, sig, quadrature)) {
        return nullptr;
    }
    std::vector<BuildupModel> buildups(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string particle(particle_name(sources[i].source.particle));
        const std::string key = geometry ? "dose-" + *geometry + "-" + particle : "flux-" + particle;
        if (!resolve_buildup_py(buildup_obj, key, buildups[i])) return nullptr;
    }
    // A source made from activities gives results per second; several of them would need each
    // weighted by its own rate inside the sum, which the scene response does not do.
    double rate = 0.0;
    for (const SceneSource& source : sources) {
        if (source.source.emission_rate_per_s > 0 && sources.size() > 1) {
            PyErr_SetString(PyExc_ValueError, "a source made by Source.radionuclides must be the scene's only source: "
                                              "compute each and add the results");
            return nullptr;
        }
        rate = source.source.emission_rate_per_s;
    }
    std::optional<std::string_view> geometry_view;
    if (geometry) geometry_view = *geometry;
    const auto& scene = scene_of(scene_obj);
    const auto results = without_gil([&](const Interruption& stop) {
        return scene_response(scene, sources, buildups, detectors, geometry_view, quadrature, stop);
    });
    if (!results) return raise_calc_error(results.error());
    Ref list(PyList_New(static_cast<Py_ssize_t>(results->size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < results->size(); ++i) {
        PyObject* r = new_calc_result(rate > 0 ? scaled((*results)[i], rate) : (*results)[i]);
        if (!r) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), r);
    }
    return list.release();
}

constexpr const char* kFluxAtParams[] = {"scene", "sources", "detectors", "buildup", "quadrature"};
const Signature kFluxAtSig{"calculate_flux_at", kFluxAtParams, 3};

PyObject* calculate_flux_at_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[5];
    if (!bind_arguments(kFluxAtSig, args, nargs, kwnames, a)) return nullptr;
    return respond(kFluxAtSig, a[0], a[1], a[2], std::nullopt, a[3], a[4]);
}

constexpr const char* kDoseAtParams[] = {"scene", "sources", "detectors", "geometry", "buildup", "quadrature"};
const Signature kDoseAtSig{"calculate_dose_at", kDoseAtParams, 4};

PyObject* calculate_dose_at_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[6];
    std::string geometry;
    if (!bind_arguments(kDoseAtSig, args, nargs, kwnames, a) || !to_string(a[3], kDoseAtSig, "geometry", geometry) ||
        !check_geometry_name(geometry)) {
        return nullptr;
    }
    return respond(kDoseAtSig, a[0], a[1], a[2], geometry, a[4], a[5]);
}

PyTypeObject* body_class(PyObject* module, const char* name, newfunc make, PyGetSetDef* getset, const char* doc) {
    return make_type(module, name, sizeof(Box<Body>), Py_TPFLAGS_DEFAULT,
                     {{Py_tp_new, reinterpret_cast<void*>(make)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Body>)},
                      {Py_tp_repr, HALCYTE_SLOT(body_repr)},
                      {Py_tp_getset, getset},
                      {Py_tp_methods, kBodyMethods},
                      {Py_tp_doc, const_cast<char*>(doc)}});
}

PyTypeObject* source_class(PyObject* module, const char* name, newfunc make, PyGetSetDef* getset, const char* doc) {
    return make_type(module, name, sizeof(Box<SceneSource>), Py_TPFLAGS_DEFAULT,
                     {{Py_tp_new, reinterpret_cast<void*>(make)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<SceneSource>)},
                      {Py_tp_repr, HALCYTE_SLOT(scene_source_repr)},
                      {Py_tp_getset, getset},
                      {Py_tp_methods, kSceneSourceMethods},
                      {Py_tp_doc, const_cast<char*>(doc)}});
}

#define HALCYTE_MATERIAL_ARG "    material: a Material, or None for a void.\n"

}  // namespace

PyTypeObject* create_sphere_type(PyObject* module) {
    return body_class(module, "Sphere", HALCYTE_ENTRY(sphere_new), kSphereGetSet,
                      HALCYTE_DOC("Sphere(center, radius, material=None, inner_radius=0.0)",
                                  "A sphere or spherical shell of a Scene.\n\n"
                                  "Args:\n    center: (x, y, z) in cm.\n    radius: outer radius in cm (> 0).\n"
                                  HALCYTE_MATERIAL_ARG
                                  "    inner_radius: radius of the hollow in cm, 0 <= inner_radius < radius."));
}

PyTypeObject* create_box_type(PyObject* module) {
    return body_class(module, "Box", HALCYTE_ENTRY(box_new), kBoxGetSet,
                      HALCYTE_DOC("Box(lower, upper, material=None)",
                                  "An axis-aligned box of a Scene between two corners.\n\n"
                                  "Args:\n    lower: (x, y, z) of the lower corner in cm.\n"
                                  "    upper: (x, y, z) of the upper corner, above lower in every coordinate.\n"
                                  HALCYTE_MATERIAL_ARG));
}

PyTypeObject* create_cylinder_type(PyObject* module) {
    return body_class(module, "Cylinder", HALCYTE_ENTRY(cylinder_new), kCylinderGetSet,
                      HALCYTE_DOC("Cylinder(base_center, axis, radius, height, material=None, inner_radius=0.0)",
                                  "A finite right cylinder or annulus of a Scene.\n\n"
                                  "Args:\n    base_center: (x, y, z) of the centre of the base in cm.\n"
                                  "    axis: \"x\", \"y\", \"z\" or a non-zero (x, y, z) vector, from the base "
                                  "toward the top.\n    radius: outer radius in cm (> 0).\n"
                                  "    height: length along the axis in cm (> 0).\n" HALCYTE_MATERIAL_ARG
                                  "    inner_radius: radius of the bore in cm, 0 <= inner_radius < radius."));
}

PyTypeObject* create_slab_type(PyObject* module) {
    return body_class(module, "Slab", HALCYTE_ENTRY(slab_new), kSlabGetSet,
                      HALCYTE_DOC("Slab(axis, lower, upper, material=None)",
                                  "The infinite slab lower <= coordinate <= upper of a Scene.\n\n"
                                  "Args:\n    axis: \"x\", \"y\" or \"z\", the coordinate bounded.\n"
                                  "    lower: lower bound in cm.\n    upper: upper bound in cm (> lower).\n"
                                  HALCYTE_MATERIAL_ARG));
}

PyTypeObject* create_scene_type(PyObject* module) {
    return make_type(
        module, "Scene", sizeof(Box<Scene>), Py_TPFLAGS_DEFAULT,
        {{Py_tp_new, HALCYTE_SLOT(scene_new)},
         {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Scene>)},
         {Py_tp_repr, HALCYTE_SLOT(scene_repr)},
         {Py_tp_getset, kSceneGetSet},
         {Py_tp_methods, kSceneMethods},
         {Py_tp_doc, const_cast<char*>(HALCYTE_DOC(
                         "Scene(bodies, filler=None)",
                         "Bodies and the material everywhere else, for calculate_flux_at and calculate_dose_at.\n\n"
                         "Bodies must not overlap: a ray found inside two bodies at once raises ValueError naming "
                         "both. Touching surfaces are fine.\n\n"
                         "Args:\n    bodies: a sequence of Sphere, Box, Cylinder and Slab.\n"
                         "    filler: the Material outside every body (e.g. air), or None for a void."))}});
}

PyTypeObject* create_point_source_type(PyObject* module) {
    return source_class(module, "PointSource", HALCYTE_ENTRY(point_source_new), kPointSourceGetSet,
                        HALCYTE_DOC("PointSource(position, source)",
                                    "An isotropic point source in a Scene.\n\n"
                                    "Args:\n    position: (x, y, z) in cm.\n"
                                    "    source: a Source (particle and energies)."));
}

PyTypeObject* create_line_source_type(PyObject* module) {
    return source_class(module, "LineSource", HALCYTE_ENTRY(line_source_new), kLineSourceGetSet,
                        HALCYTE_DOC("LineSource(start, end, source)",
                                    "An isotropic source spread uniformly along a straight segment.\n\n"
                                    "Args:\n    start: (x, y, z) of one end in cm.\n"
                                    "    end: (x, y, z) of the other end, not the same point.\n"
                                    "    source: a Source (particle and energies)."));
}

PyTypeObject* create_volume_source_type(PyObject* module) {
    return source_class(module, "VolumeSource", HALCYTE_ENTRY(volume_source_new), kVolumeSourceGetSet,
                        HALCYTE_DOC("VolumeSource(body, source)",
                                    "An isotropic source uniform in a body of the scene, which then shields its own "
                                    "particles.\n\n"
                                    "Args:\n    body: a Sphere, Box or Cylinder that is one of the scene's bodies "
                                    "(equal in shape, sizes and material).\n"
                                    "    source: a Source (particle and energies)."));
}

#define HALCYTE_SCENE_ARGS_DOC                                                                                       \
    "Args:\n    scene: a Scene.\n"                                                                                  \
    "    sources: a PointSource, LineSource or VolumeSource, or a sequence of them; their results add, each per "  \
    "source particle of its own (scale gives rates).\n"                                                           \
    "    detectors: one point (x, y, z) in cm, or a sequence of points; not on a point or line source, nor inside " \
    "or on the surface of a volume source's body.\n"

#define HALCYTE_SCENE_TAIL_DOC                                                                                        \
    "    buildup: None, a BuildupModel, a BuildupResult or an InterpolationResult; evaluated per ray at that ray's " \
    "optical thickness, for each line.\n"                                                                           \
    "    quadrature: source points per coordinate, an int or a tuple of three (default 16): a line source takes "   \
    "the first, Gauss-Legendre in the angle seen from the detector; a volume source the three, in the body's own " \
    "coordinates (sphere: radius, polar cosine, azimuth; cylinder: radius, azimuth, height; box: x, y, z). The "  \
    "default is within 0.5 % of the converged answer on the validation cases of docs/geometry.md; 48 is for "     \
    "checks.\n\n"                                                                                                   \
    "Returns:\n    a list of CalcResult, one per detector in order (one for a single point). For one point source " \
    "it is the point kernel of the ray's segments, optical thickness and transmission included; for an extended " \
    "source or several sources those two are None, buildup_factor is the flux over the uncollided flux and "       \
    "total_distance_cm the mean distance of the source points."

PyMethodDef kCalculateFluxAtDef = {
    "calculate_flux_at", HALCYTE_FASTCALL(calculate_flux_at_py), METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("calculate_flux_at(scene, sources, detectors, buildup=None, quadrature=16)",
                "Calculate flux per source particle at detectors anywhere in a Scene.\n\n" HALCYTE_SCENE_ARGS_DOC
                    HALCYTE_SCENE_TAIL_DOC)};

PyMethodDef kCalculateDoseAtDef = {
    "calculate_dose_at", HALCYTE_FASTCALL(calculate_dose_at_py), METH_FASTCALL | METH_KEYWORDS,
    HALCYTE_DOC("calculate_dose_at(scene, sources, detectors, geometry, buildup=None, quadrature=16)",
                "Calculate dose per source particle at detectors anywhere in a Scene.\n\n" HALCYTE_SCENE_ARGS_DOC
                "    geometry: \"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\" or \"ISO\" (ICRP 116).\n"
                    HALCYTE_SCENE_TAIL_DOC)};

}  // namespace halcyte::py
