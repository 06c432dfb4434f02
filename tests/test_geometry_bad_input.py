"""Scenes refuse what cannot be computed with a ValueError that says what is wrong, before any
work (a refused call changes nothing and returns nothing); huge quadratures run in bounded memory."""
from __future__ import annotations

import math
import sys

import pytest

import halcyte_core as hc

WATER = hc.Material({"H2O": 1.0}, 1.0)
STEEL = hc.Material({"Fe": 0.98, "C": 0.02}, 7.85)
PHOTON = hc.Source("photon", 1.25e6)
NAN, INF = math.nan, math.inf

CONSTRUCTORS = {
    "sphere radius zero": (lambda: hc.Sphere((0, 0, 0), 0.0), "Sphere radius must be > 0"),
    "sphere radius negative": (lambda: hc.Sphere((0, 0, 0), -1.0), "Sphere radius must be > 0"),
    "sphere radius NaN": (lambda: hc.Sphere((0, 0, 0), NAN), "Sphere radius must be > 0"),
    "sphere inner above outer": (lambda: hc.Sphere((0, 0, 0), 5.0, inner_radius=5.0), "inner_radius must be"),
    "sphere inner negative": (lambda: hc.Sphere((0, 0, 0), 5.0, inner_radius=-1.0), "inner_radius must be"),
    "sphere centre NaN": (lambda: hc.Sphere((0, NAN, 0), 1.0), "Sphere center must be finite"),
    "sphere centre infinite": (lambda: hc.Sphere((INF, 0, 0), 1.0), "Sphere center must be finite"),
    "sphere centre beyond 1e15": (lambda: hc.Sphere((2e15, 0, 0), 1.0), "at most 1e15 cm"),
    "box flat": (lambda: hc.Box((0, 0, 0), (1, 0, 1)), "Box upper must exceed lower in every coordinate, got y"),
    "box inverted": (lambda: hc.Box((0, 0, 0), (1, 1, -1)), "got z from 0 to -1"),
    "box corner infinite": (lambda: hc.Box((0, 0, 0), (1, INF, 1)), "Box upper must be finite"),
    "cylinder zero axis": (lambda: hc.Cylinder((0, 0, 0), (0, 0, 0), 1.0, 1.0), "axis must be a non-zero vector"),
    "cylinder axis NaN": (lambda: hc.Cylinder((0, 0, 0), (0, NAN, 1), 1.0, 1.0), "Cylinder axis must be finite"),
    "cylinder axis name": (lambda: hc.Cylinder((0, 0, 0), "w", 1.0, 1.0), 'axis must be "x", "y" or "z"'),
    "cylinder height zero": (lambda: hc.Cylinder((0, 0, 0), "z", 1.0, 0.0), "Cylinder height must be > 0"),
    "cylinder radius negative": (lambda: hc.Cylinder((0, 0, 0), "z", -1.0, 1.0), "Cylinder radius must be > 0"),
    "cylinder bore too wide": (lambda: hc.Cylinder((0, 0, 0), "z", 1.0, 1.0, inner_radius=2.0),
                               "inner_radius must be >= 0 and below the radius 1"),
    "slab empty": (lambda: hc.Slab("x", 1.0, 1.0), "Slab upper must exceed lower"),
    "slab infinite": (lambda: hc.Slab("y", -INF, 1.0), "Slab lower and upper must be finite"),
    "slab axis": (lambda: hc.Slab("xy", 0.0, 1.0), 'Slab axis must be "x", "y" or "z"'),
    "point source NaN": (lambda: hc.PointSource((0, 0, NAN), PHOTON), "PointSource position must be finite"),
    "line source of no length": (lambda: hc.LineSource((1, 2, 3), (1, 2, 3), PHOTON), "needs distinct ends"),
    "line source infinite": (lambda: hc.LineSource((0, 0, 0), (0, 0, INF), PHOTON), "LineSource end must be finite"),
    "volume source in a slab": (lambda: hc.VolumeSource(hc.Slab("x", 0, 1), PHOTON), "needs a finite body"),
}


@pytest.mark.parametrize("name", CONSTRUCTORS)
def test_bodies_and_sources_refuse_impossible_sizes_and_positions(name):
    make, text = CONSTRUCTORS[name]
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        make()


TANK = hc.Cylinder((0, 0, 0), "z", 50.0, 100.0, WATER)
WALL = hc.Slab("x", 80.0, 110.0, STEEL)
SCENE = hc.Scene([TANK, WALL])
IN_TANK = hc.VolumeSource(TANK, PHOTON)

CALLS = {
    "source body not in the scene": (
        lambda: hc.calculate_flux_at(SCENE, hc.VolumeSource(hc.Sphere((0, 0, 0), 5.0, WATER), PHOTON), (200, 0, 0)),
        "the source body Sphere(center=(0, 0, 0), radius=5, material=...) is not one of the scene's bodies"),
    "same shape, other material": (
        lambda: hc.calculate_flux_at(SCENE, hc.VolumeSource(hc.Cylinder((0, 0, 0), "z", 50.0, 100.0, STEEL),
                                                            PHOTON), (200, 0, 0)),
        "is not one of the scene's bodies"),
    "detector inside the source body": (lambda: hc.calculate_flux_at(SCENE, IN_TANK, (10, 0, 50)),
                                        "detector 0 at (10, 0, 50) is inside the source body Cylinder"),
    "detector on the source body's surface": (lambda: hc.calculate_flux_at(SCENE, IN_TANK, [(200, 0, 0), (50, 0, 50)]),
                                              "detector 1 at (50, 0, 50) is on the surface of the source body"),
    "detector on its top": (lambda: hc.calculate_flux_at(SCENE, IN_TANK, (0, 20, 100)), "is on the surface of"),
    "detector on a point source": (lambda: hc.calculate_flux_at(SCENE, hc.PointSource((0, 0, 1), PHOTON), (0, 0, 1)),
                                   "is on the point source"),
    "detector on a line source": (
        lambda: hc.calculate_flux_at(SCENE, hc.LineSource((0, 0, 0), (0, 0, 10), PHOTON), (0, 0, 5)),
        "is on the line source from (0, 0, 0) to (0, 0, 10)"),
    "detector NaN": (lambda: hc.calculate_flux_at(SCENE, IN_TANK, (200, NAN, 0)), "detector 0 must be finite"),
    "detector infinite": (lambda: hc.calculate_dose_at(SCENE, IN_TANK, [(200, 0, 0), (INF, 0, 0)], "AP"),
                          "detector 1 must be finite"),
    "overlapping bodies": (
        lambda: hc.calculate_flux_at(hc.Scene([TANK, hc.Box((40, -5, 40), (60, 5, 60), STEEL)]),
                                     hc.PointSource((0, 0, 50), PHOTON), (200, 0, 50)),
        "bodies overlap: Cylinder(base_center=(0, 0, 0), axis=\"z\", radius=50, height=100, material=...) and "
        "Box(lower=(40, -5, 40), upper=(60, 5, 60), material=...) both hold the point"),
    "a slab through a sphere": (
        lambda: hc.Scene([hc.Sphere((0, 0, 0), 10.0), hc.Slab("z", -1.0, 1.0)]).segments((-20, 0, 0), (20, 0, 0)),
        "bodies overlap"),
    "no sources": (lambda: hc.calculate_flux_at(SCENE, [], (200, 0, 0)), "sources must hold at least one source"),
    "quadrature zero": (lambda: hc.calculate_flux_at(SCENE, IN_TANK, (200, 0, 0), quadrature=0),
                        "quadrature counts must be from 1 to 1000, got 0"),
    "quadrature too many volume points": (
        lambda: hc.calculate_flux_at(SCENE, IN_TANK, (200, 0, 0), quadrature=(1000, 1000, 2)),
        "quadrature of 2000000 points is more than the limit of 1000000"),
    "ans643 with neutrons": (lambda: hc.calculate_flux_at(SCENE, hc.VolumeSource(TANK, hc.Source("neutron", 1e6)),
                                                          (200, 0, 0), hc.BuildupModel.ans643("water")),
                             "BuildupModel.ans643 holds photon build-up factors"),
    "geometry name": (lambda: hc.calculate_dose_at(SCENE, IN_TANK, (200, 0, 0), "front"), "invalid geometry"),
}


@pytest.mark.parametrize("name", CALLS)
def test_scene_calls_refuse_what_cannot_be_computed(name):
    call, text = CALLS[name]
    with pytest.raises(ValueError) as refused:
        call()
    assert text in str(refused.value)


def test_touching_bodies_and_detectors_on_shields_are_fine():
    # Shells that share a surface, a box on a slab face, a detector on the outer surface of a
    # shield (not a source): all computed.
    scene = hc.Scene([hc.Sphere((0, 0, 0), 10.0, WATER), hc.Sphere((0, 0, 0), 12.0, STEEL, inner_radius=10.0),
                      hc.Slab("x", 20.0, 30.0, STEEL), hc.Box((30.0, -5, -5), (40.0, 5, 5), WATER)])
    results = hc.calculate_flux_at(scene, hc.VolumeSource(scene.bodies[0], PHOTON), [(12.0, 0, 0), (40.0, 0, 0)])
    assert all(r.flux > 0 for r in results)


def test_wrong_types_are_type_errors():
    for call in (lambda: hc.Sphere("origin", 1.0), lambda: hc.Sphere((0, 0), 1.0), lambda: hc.Scene([hc.Layer(1.0)]),
                 lambda: hc.Scene(hc.Sphere((0, 0, 0), 1.0)), lambda: hc.VolumeSource(hc.Layer(1.0), PHOTON),
                 lambda: hc.calculate_flux_at(SCENE, hc.Source("photon", 1e6), (200, 0, 0)),
                 lambda: hc.calculate_flux_at(SCENE, IN_TANK, (200, 0, 0), quadrature=True),
                 lambda: hc.calculate_flux_at(SCENE, IN_TANK, [(200, 0)])):
        with pytest.raises(TypeError):
            call()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the child reads /proc/self/status")
def test_the_largest_quadrature_runs_in_bounded_memory():
    """A million source points for each of three detectors, with the address space capped 64 MB
    above what the child holds before the call: the points are made as they are used."""
    import multiprocessing
    import os
    import resource

    def run(connection):
        if "libasan" not in os.environ.get("LD_PRELOAD", ""):
            with open("/proc/self/status") as status:
                size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
            resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.RLIM_INFINITY))
        try:
            results = hc.calculate_flux_at(SCENE, IN_TANK, [(200, 0, 50), (0, 300, 0), (150, 150, 200)],
                                           quadrature=100)
            connection.send([r.flux for r in results])
        except MemoryError:
            connection.send("MemoryError")

    context = multiprocessing.get_context("fork")
    parent, child = context.Pipe()
    process = context.Process(target=run, args=(child,))
    process.start()
    got = parent.recv()
    process.join()
    assert isinstance(got, list) and all(f > 0 for f in got), got
    want = [r.flux for r in hc.calculate_flux_at(SCENE, IN_TANK, [(200, 0, 50), (0, 300, 0), (150, 150, 200)])]
    assert got == pytest.approx(want, rel=5e-3)
