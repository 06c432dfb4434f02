"""Scenes that are shell problems in disguise give the shell functions' answers: a point source at
the centre of concentric spheres, and a point source on the axis of slabs (shells with a void in
front). The ray walk's segments against chords worked out by hand."""
from __future__ import annotations

import math

import pytest

import halcyte_core as hc

WATER = hc.Material({"H2O": 1.0}, 1.0)
STEEL = hc.Material({"Fe": 0.98, "C": 0.02}, 7.85)
LEAD = hc.Material({"Pb207": 0.5, "Pb208": 0.5}, 11.35)
CONCRETE = hc.Material({"H": 0.01, "O": 0.53, "Si": 0.34, "Ca": 0.044, "Al": 0.034, "Fe": 0.014, "Na": 0.016,
                        "Mg": 0.002}, 2.3)
FIELDS = ("flux", "dose", "optical_thickness", "transmission_fraction", "buildup_factor", "total_distance_cm")

SOURCES = {
    "photon mono": hc.Source("photon", 1.25e6),
    "photon lines": hc.Source("photon", [(6.62e5, 0.85), (1.17e6, 1.0), (1.33e6, 1.0), (3e5, 0.2)]),
    "neutron mono": hc.Source("neutron", 2e6),
    "neutron lines": hc.Source("neutron", [(1e6, 1.0), (1.41e7, 0.5), (5e5, 2.0)]),
}
BUILDUPS = {
    "none": None,
    "taylor": hc.BuildupModel.taylor(10.0, -0.1, 0.05),
    "gp": hc.BuildupModel.geometric_progression(1.8, 1.3, -0.06, 14.0, 0.04),
    "ans643": hc.BuildupModel.ans643("iron"),
    "layered": hc.BuildupModel.layered(),
}
SHELLS = [hc.Layer(12.0, WATER), hc.Layer(3.0), hc.Layer(4.5, STEEL), hc.Layer(1.5, LEAD), hc.Layer(20.0, CONCRETE)]


def close(a, b, rel=1e-12):
    if a is None or b is None:
        return a is b
    return a == pytest.approx(b, rel=rel, abs=0.0)


def same_result(got, want):
    return all(close(getattr(got, f), getattr(want, f)) for f in FIELDS)


def sphere_scene(layers, filler=None):
    radius, bodies = 0.0, []
    for layer in layers:
        bodies.append(hc.Sphere((0, 0, 0), radius + layer.thickness, layer.material, inner_radius=radius))
        radius += layer.thickness
    return hc.Scene(bodies, filler), radius


def cases():
    for source_name, source in SOURCES.items():
        for buildup_name, buildup in BUILDUPS.items():
            if buildup_name in ("ans643", "layered") and source.particle == "neutron":
                continue
            yield pytest.param(source, buildup, id=f"{source_name}-{buildup_name}")


@pytest.mark.parametrize("source, buildup", list(cases()))
def test_point_at_the_centre_of_spheres_is_the_shell_kernel(source, buildup):
    scene, radius = sphere_scene(SHELLS)
    centre = hc.PointSource((0.0, 0.0, 0.0), source)
    # On the outer surface along an axis and along a diagonal (the chords then carry rounding).
    diagonal = tuple(radius / math.sqrt(3.0) for _ in range(3))
    detectors = [(radius, 0.0, 0.0), (0.0, 0.0, -radius), diagonal]
    flux_want = hc.calculate_flux(SHELLS, source, buildup)
    for got in hc.calculate_flux_at(scene, centre, detectors, buildup):
        assert same_result(got, flux_want)
    for geometry in ("AP", "ISO"):
        dose_want = hc.calculate_dose(SHELLS, source, geometry, buildup)
        [got] = hc.calculate_dose_at(scene, centre, diagonal, geometry, buildup)
        assert same_result(got, dose_want)


@pytest.mark.parametrize("source", SOURCES.values(), ids=SOURCES.keys())
def test_detector_outside_spheres_sees_the_filler_as_one_more_shell(source):
    scene, radius = sphere_scene(SHELLS, filler=WATER)
    want = hc.calculate_dose(SHELLS + [hc.Layer(7.0, WATER)], source, "PA")
    [got] = hc.calculate_dose_at(scene, hc.PointSource((0, 0, 0), source), (0.0, radius + 7.0, 0.0), "PA")
    assert same_result(got, want)


@pytest.mark.parametrize("axis", ["x", "y", "z"])
@pytest.mark.parametrize("source, buildup", list(cases())[::3])
def test_point_on_the_axis_of_slabs_is_shells_with_a_void_in_front(axis, source, buildup):
    # Slabs from 10 to 14.5 (steel), 14.5 to 16 (lead), 20 to 40 (concrete), the detector at 55.
    slabs = [hc.Slab(axis, 10.0, 14.5, STEEL), hc.Slab(axis, 14.5, 16.0, LEAD), hc.Slab(axis, 20.0, 40.0, CONCRETE)]
    shells = [hc.Layer(10.0), hc.Layer(4.5, STEEL), hc.Layer(1.5, LEAD), hc.Layer(4.0), hc.Layer(20.0, CONCRETE),
              hc.Layer(15.0)]
    at = {"x": 0, "y": 1, "z": 2}[axis]
    detector = tuple(55.0 if k == at else 0.0 for k in range(3))
    [got] = hc.calculate_dose_at(hc.Scene(slabs), hc.PointSource((0, 0, 0), source), detector, "AP", buildup)
    assert same_result(got, hc.calculate_dose(shells, source, "AP", buildup))


def test_segments_follow_chords_worked_by_hand():
    box = hc.Box((10, -5, -5), (20, 5, 5), STEEL)
    tank = hc.Cylinder((40, 0, -10), "z", 5.0, 20.0, WATER, inner_radius=2.0)
    scene = hc.Scene([tank, box], filler=CONCRETE)
    start, end = (0.0, 1.0, 0.0), (60.0, 1.0, 0.0)
    # Along y = 1, z = 0: the box from x = 10 to 20; the annulus where 4 <= (x - 40)² + 1 <= 25
    # (its bore is outside the body: the filler's).
    outer, inner = math.sqrt(24.0), math.sqrt(3.0)
    want = [("c", 10.0), ("s", 10.0), ("c", 20.0 - outer), ("w", outer - inner), ("c", 2 * inner),
            ("w", outer - inner), ("c", 20.0 - outer)]
    got = scene.segments(start, end)
    names = {repr(CONCRETE): "c", repr(STEEL): "s", repr(WATER): "w", repr(None): None}
    assert [names[repr(m)] for m, _ in got] == [name for name, _ in want]
    assert [length for _, length in got] == pytest.approx([length for _, length in want], rel=1e-12)
    # Reversed, the same segments in the opposite order; their lengths add up to the distance.
    back = scene.segments(end, start)
    assert [length for _, length in back] == pytest.approx([length for _, length in got][::-1], rel=1e-12)
    assert math.fsum(length for _, length in got) == pytest.approx(60.0, rel=1e-14)


def test_segments_through_a_tilted_cylinder_and_a_shell():
    # A cylinder along (1, 1, 0) / sqrt(2): a ray along that axis through its middle crosses it
    # end to end; a ray across it at the middle crosses a diameter.
    root2 = math.sqrt(2.0)
    pipe = hc.Cylinder((0, 0, 0), (2.0, 2.0, 0.0), 3.0, 10.0, STEEL)
    shell = hc.Sphere((0, 0, 30), 6.0, LEAD, inner_radius=4.0)
    scene = hc.Scene([pipe, shell])
    along = scene.segments((-5 / root2, -5 / root2, 0), (15 / root2, 15 / root2, 0))
    assert [m is None for m, _ in along] == [True, False, True]
    assert [length for _, length in along] == pytest.approx([5.0, 10.0, 5.0])
    middle = (5 / root2, 5 / root2, 0.0)
    across = scene.segments((middle[0] + 10 / root2, middle[1] - 10 / root2, 0), (middle[0] - 10 / root2,
                                                                                   middle[1] + 10 / root2, 0))
    assert [length for _, length in across] == pytest.approx([7.0, 6.0, 7.0])
    # Through the shell off centre at distance 5 from its centre: only the outer part is met.
    chord = 2 * math.sqrt(36.0 - 25.0)
    got = scene.segments((-20, 5, 30), (20, 5, 30))
    assert [length for m, length in got if m is not None] == pytest.approx([chord])


def rotate(point, angle_z, angle_x):
    """The point turned by angle_z about z, then by angle_x about x."""
    x, y, z = point
    c, s = math.cos(angle_z), math.sin(angle_z)
    x, y = c * x - s * y, s * x + c * y
    c, s = math.cos(angle_x), math.sin(angle_x)
    return (x, c * y - s * z, s * y + c * z)


@pytest.mark.parametrize("detector", [(60.0, 10.0, 30.0), (5.0, 3.0, 70.0), (0.0, 0.0, -40.0)],
                         ids=["beside", "above, inside the radius", "below, on the axis"])
def test_a_turned_scene_gives_the_same_flux(detector):
    """A cylinder source in a steel annulus and a lead spherical shell, turned as a whole: the
    same flux, whichever way the axes point (the quadrature's frames follow the bodies)."""
    source = hc.Source("photon", [(6.62e5, 1.0), (1.25e6, 0.5)])

    def flux(turn):
        axis = tuple(a - b for a, b in zip(turn((0.0, 0.0, 1.0)), turn((0.0, 0.0, 0.0))))
        tank = hc.Cylinder(turn((0.0, 0.0, 0.0)), axis, 20.0, 50.0, WATER)
        scene = hc.Scene([tank, hc.Cylinder(turn((0.0, 0.0, 0.0)), axis, 22.0, 50.0, STEEL, inner_radius=20.0),
                          hc.Sphere(turn((0.0, 0.0, 25.0)), 100.0, LEAD, inner_radius=99.0)])
        [r] = hc.calculate_flux_at(scene, hc.VolumeSource(tank, source), turn(detector), hc.BuildupModel.layered())
        return r.flux

    plain = flux(lambda p: p)
    assert flux(lambda p: rotate(p, 0.7, 1.1)) == pytest.approx(plain, rel=1e-11)
    assert flux(lambda p: rotate(p, -2.0, 0.3)) == pytest.approx(plain, rel=1e-11)
