"""Generated arguments for every function, constructor, method, property and setter of the
module: each call returns a value or raises one of the exceptions that entry point can raise,
and whatever it returns can be shown and read. Nothing crashes, nothing raises SystemError or
the module's internal-failure exception.

The values are hostile on purpose: wrong types, NaN, infinities, subnormals, huge and empty
sequences, dict subclasses, objects whose __float__, __index__, __repr__, __eq__ or __hash__
raise, objects that empty the container being read, non-ASCII, surrogate and NUL-bearing
strings, directories and missing files as paths.

The default run is a quick pass; bench/fuzz_long.py drives the same entry points for long.
"""
from __future__ import annotations

import atexit
import contextlib
import functools
import math
import os
import pathlib
import shutil
import tempfile
import warnings
from dataclasses import dataclass, field

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import halcyte_core as hc

# Materials drawn for other entry points may have keys or sums Material warns of (its own tests:
# test_composition_checks.py); the Material entry point itself is run under its own filters.
pytestmark = pytest.mark.filterwarnings("ignore:mass fractions sum:UserWarning",
                                        "ignore:composition key:UserWarning")

QUICK_EXAMPLES = int(os.environ.get("HALCYTE_FUZZ_EXAMPLES", "25"))

# ------------------------------------------------------------------ hostile objects


class HostileError(Exception):
    """Raised by the hostile objects below; user code's exceptions may propagate."""


class RaisingFloat:
    def __float__(self):
        raise HostileError("__float__")


class RaisingIndex:
    def __index__(self):
        raise HostileError("__index__")


class HugeIndex:
    def __index__(self):
        return 10**400


class FloatReturningStr:
    def __float__(self):
        return "1.0"


class GoodFloat:
    def __float__(self):
        return 2.5


class RaisingRepr:
    def __repr__(self):
        raise HostileError("__repr__")

    __str__ = __repr__


ARMED = [False]  # hostile comparisons only while the module is called, not while generating


class CollidingKey:
    """Hashes like a name the module looks up, then refuses to compare."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if ARMED[0]:
            raise HostileError("__eq__")
        return self is other

    def __repr__(self):
        raise HostileError("__repr__")


class RaisingHash:
    def __hash__(self):
        raise HostileError("__hash__")


class Emptier:
    """Empties a container when it is converted: the caller must not hold borrowed items."""

    def __init__(self):
        self.target = None

    def __float__(self):
        if self.target is not None:
            self.target.clear()
        return 1.0

    __index__ = None


class LyingDict(dict):
    """A dict subclass whose Python-level views lie or fail; the C API sees the real items."""

    def __iter__(self):
        raise HostileError("__iter__")

    def keys(self):
        raise HostileError("keys")

    def items(self):
        return iter([("H2O", 1.0)])

    def __getitem__(self, key):
        raise HostileError("__getitem__")

    def __len__(self):
        return 10**6


class LyingSequence:
    """A sequence whose length and items disagree."""

    def __len__(self):
        return 3

    def __getitem__(self, index):
        if index >= 1:
            raise IndexError(index)
        return 1.0


class RaisingSequence(list):
    def __getitem__(self, index):
        raise HostileError("__getitem__")

    def __iter__(self):
        raise HostileError("__iter__")

    def __len__(self):
        raise HostileError("__len__")


class RaisingPathLike:
    def __fspath__(self):
        raise HostileError("__fspath__")


@dataclass
class PathLikeOf:
    value: object

    def __fspath__(self):
        return self.value


def with_emptier(container_kind):
    """A list or dict holding an Emptier that clears that same container."""
    emptier = Emptier()
    if container_kind == "spectrum":
        target = [(1e6, 1.0), (emptier, 1.0), (2e6, emptier)]
    elif container_kind == "floats":
        target = [1.0, emptier, 2.0, emptier]
    else:
        target = {"Fe": 1.0, "C": emptier, "H2O": emptier}
    emptier.target = target
    return target


# ------------------------------------------------------------------ value strategies

SPECIAL_FLOATS = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300, 1e300, 1.7976931348623157e308,
                  -1.7976931348623157e308, math.inf, -math.inf, math.nan, -math.nan, 1e-12, 1e21, 1.41e7, 0.0253]
floats = st.one_of(st.sampled_from(SPECIAL_FLOATS),
                   st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True), st.floats(1e-5, 1e11))
positive = st.one_of(st.floats(1e-3, 1e3), st.sampled_from([1e-9, 5e-324, 1e300, math.inf, math.nan]))
numbers = st.one_of(floats, st.integers(-(2**70), 2**70), st.sampled_from([10**400, -(10**400), True, False]),
                    st.builds(GoodFloat))
nasty_text = st.one_of(
    st.sampled_from(["", "\x00", "A\x00P", "AP\x00", "é", "Fe\u0301", "\ud800", "\udfff", "\U0001f600", "\u2028",
                     '"\\', "\t\r\n", "\x7f\x1b", "neutron\x00", "photon ", "Neutron", "ap", "iso", "ISO",
                     "dose-AP-neutron"]),
    st.integers(100, 5000).map(lambda n: "x" * n),
    st.text(max_size=12),
    st.text(alphabet=st.characters(codec=None, categories=None), max_size=8),
)
hostile_scalars = st.one_of(
    st.none(), numbers, nasty_text, st.binary(max_size=8), st.sampled_from([b"AP", bytearray(b"1.0"), 1j, object()]),
    st.builds(RaisingFloat), st.builds(RaisingIndex), st.builds(HugeIndex), st.builds(FloatReturningStr),
    st.builds(RaisingRepr), st.builds(RaisingHash), st.sampled_from(["mc", "t", "flux-neutron"]).map(CollidingKey),
    st.builds(LyingSequence), st.builds(RaisingSequence), st.builds(LyingDict), st.builds(RaisingPathLike),
    st.sampled_from([hc.Layer, hc.Material, hc, len, Ellipsis, NotImplemented]),
)


@functools.lru_cache(maxsize=None)
def hostile(huge: int):
    """Anything at all; `huge` bounds the longest sequence it makes."""
    def containers(children):
        return st.one_of(
            st.lists(children, max_size=4), st.lists(children, max_size=3).map(tuple),
            st.dictionaries(st.one_of(nasty_text, st.integers(),
                                      st.sampled_from(["mc", "buildup", "t"]).map(CollidingKey)), children, max_size=3),
            st.tuples(children, children), st.lists(children, max_size=3).map(iter),
            st.sampled_from(["spectrum", "floats", "dict"]).map(with_emptier),
        )
    # Made afresh for every example: a setter may keep a dict, a later call may write into it.
    huge_lists = st.sampled_from([lambda: [1e6] * huge, lambda: [(1e6, 1.0)] * huge,
                                  lambda: [hc.Layer(1.0)] * min(huge, 300), lambda: list(range(huge)), list, tuple,
                                  dict, lambda: "x" * huge]).map(lambda make: make())
    return st.one_of(hostile_scalars, huge_lists, st.recursive(hostile_scalars, containers, max_leaves=6))


# ------------------------------------------------------------------ plausible values, so calls reach deep

GEOMETRIES = ["AP", "PA", "RLAT", "LLAT", "ROT", "ISO"]
KEYS = ["H", "O", "Fe", "Pb", "Cl", "U", "B", "C", "Si", "Xx", "Fe56", "U235", "H1", "Am241", "Ag110_m1", "H2O",
        "CaCO3", "B4C", "C6H12O6", "Fe2O3", "H2O)", "Ca(OH)2", "", "fe", "Fe 2", "H2O2H2O"]
QUANTITY_KEYS = ["flux-neutron", "flux-photon"] + [f"dose-{g}-{p}" for g in GEOMETRIES[:2]
                                                   for p in ("neutron", "photon", "coupled-photon", "total")]

geometry = st.one_of(st.sampled_from(GEOMETRIES), nasty_text)
particle = st.one_of(st.sampled_from(["neutron", "photon"]), nasty_text)
energy_value = st.one_of(st.floats(1e4, 2e7), st.floats(1e-3, 2e7), st.floats(1e4, 1e10), floats,
                         st.integers(-5, 10**8))


def spectrum(max_lines):
    return st.lists(st.tuples(energy_value, st.one_of(positive, floats, st.integers(-2, 3))), max_size=max_lines)


def energy(max_lines):
    return st.one_of(energy_value, spectrum(max_lines), spectrum(max_lines).map(tuple))


composition = st.one_of(
    st.dictionaries(st.one_of(st.sampled_from(KEYS), nasty_text), st.one_of(positive, numbers), min_size=1, max_size=4),
    st.sampled_from([dict, lambda: {"H2O": 1.0}]).map(lambda make: make()),
)


def build_or(fallback, builder, *args):
    try:
        return builder(*args)
    except (TypeError, ValueError, OverflowError, HostileError):
        return fallback()


def good_water():
    return hc.Material({"H2O": 1.0}, 1.0)


# Densities of near-void media, and thicknesses at the edges of the arithmetic: an inner layer whose
# outer radius is above DBL_MAX / 2 or √DBL_MAX, one just above or at the shield-radius limit, a
# layer thinner than √DBL_MIN, one of a few subnormals.
EDGE_DENSITIES = [1e-20, 1e-300]
EDGE_THICKNESSES = [9e307, 2e154, 1.0000000000000002e100, 1e100, 1e-160, 1e-200, 1e-322]
materials = st.builds(lambda c, d, f: build_or(good_water, hc.Material, c, d, f), composition,
                      st.one_of(positive, floats, st.sampled_from(EDGE_DENSITIES)),
                      st.sampled_from(["mass", "atom", "Mass", "volume", ""]))
# Dense G-P materials, whose build-up factor passes the largest double within a few tens of cm
# at low photon energies.
GP_SHIELDS = {"lead": ({"Pb": 1.0}, 11.35), "tungsten": ({"W": 1.0}, 19.3), "uranium": ({"U": 1.0}, 18.9),
              "iron": ({"Fe": 1.0}, 7.874), "water": ({"H2O": 1.0}, 1.0), "tin": ({"Sn": 1.0}, 7.29)}
thick_layer = st.builds(lambda name, t: hc.Layer(t, hc.Material(*GP_SHIELDS[name])), st.sampled_from(sorted(GP_SHIELDS)),
                        st.one_of(st.floats(5.0, 200.0), st.floats(200.0, 1e6)))
layer = st.one_of(st.builds(lambda t, m: build_or(lambda: hc.Layer(1.0), hc.Layer, t, m),
                            st.one_of(st.floats(1e-3, 100.0), floats, st.sampled_from(EDGE_THICKNESSES)),
                            st.one_of(st.none(), materials)),
                  thick_layer)


def layers(max_layers):
    return st.one_of(st.lists(layer, max_size=max_layers), st.lists(layer, max_size=max_layers).map(tuple))


def sources(max_lines):
    return st.builds(lambda p, e: build_or(lambda: hc.Source("neutron", 1e6), hc.Source, p, e),
                     st.sampled_from(["neutron", "photon"]), energy(max_lines))


models = st.one_of(
    st.just(hc.BuildupModel.none()),
    st.builds(hc.BuildupModel.linear, floats), st.builds(hc.BuildupModel.taylor, floats, floats, floats),
    st.builds(hc.BuildupModel.constant, floats), st.builds(hc.BuildupModel.polynomial, st.lists(floats, max_size=5)),
    st.builds(hc.BuildupModel.geometric_progression, floats, floats, floats, floats, floats),
    st.sampled_from(["iron", "lead", "water"]).map(hc.BuildupModel.ans643),
    st.just(hc.BuildupModel.removal_diffusion()),
)
map_values = st.one_of(floats, st.integers(-3, 3), st.booleans())
quantity_maps = st.dictionaries(st.one_of(st.sampled_from(QUANTITY_KEYS), nasty_text), map_values, max_size=4)


def buildup_result_from(maps, optical_thickness, str_value):
    result = build_or(hc.BuildupResult, hc.BuildupResult.from_dict, {**maps, "optical_thickness": optical_thickness})
    if str_value:
        result.mc["flux-neutron"] = "not a number"  # accepted by the getter's dict, refused when read
    return result


buildup_results = st.builds(
    buildup_result_from,
    st.fixed_dictionaries({}, optional={name: quantity_maps for name in ("mc", "mc_std_dev", "pk", "buildup")}),
    floats, st.booleans())
interpolation_results = st.builds(
    lambda v, s, x, a: build_or(lambda: hc.InterpolationResult(1.0, 0.1), hc.InterpolationResult, v, s, x, a),
    floats, floats, st.booleans(), st.one_of(st.none(), st.dictionaries(nasty_text, st.tuples(floats, floats, floats),
                                                                        max_size=2)))
buildup_arguments = st.one_of(st.none(), models, buildup_results, interpolation_results)
quantities = st.one_of(st.just(hc.Quantity.flux()), st.builds(hc.Quantity.dose, geometry),
                       st.builds(hc.Quantity.secondary_photon_dose, geometry))
axis_names = st.sampled_from(["t", "u", "w", "quantity", "warn", "é"])
FIT_SIZE = 3  # coherent training sets: this many points on the axis t, results with one key
coherent_points = st.lists(st.builds(lambda t: {"t": t}, st.one_of(st.floats(0, 100), floats)),
                           min_size=FIT_SIZE, max_size=FIT_SIZE)
coherent_results = st.lists(st.builds(lambda b, pk, sd: hc.BuildupResult.from_dict(
    {"buildup": {"flux-neutron": b, "dose-AP-neutron": b}, "pk": {"flux-neutron": pk},
     "mc_std_dev": {"flux-neutron": sd}}),
    st.one_of(st.floats(0.5, 5), floats), st.one_of(st.floats(1e-9, 1), floats), floats),
    min_size=FIT_SIZE, max_size=FIT_SIZE)
points = st.one_of(coherent_points, st.lists(st.dictionaries(axis_names, st.one_of(st.floats(0, 100), floats),
                                                             max_size=2), max_size=6))
fit_results = st.one_of(coherent_results, st.lists(buildup_results, max_size=6))


def good_fit():
    results = [hc.BuildupResult.from_dict({"buildup": {"flux-neutron": b, "dose-AP-neutron": b / 2}})
               for b in (1.5, 2.5)]
    return hc.BuildupFit([{"t": 10.0}, {"t": 20.0}], results)


fits = st.builds(lambda p, r: build_or(good_fit, hc.BuildupFit, p, r), points, fit_results)
small_layers = layers(4)
small_sources = sources(4)
calc_results = st.builds(
    lambda l, s, g, b: build_or(lambda: hc.calculate_flux([], hc.Source("photon", 1e6)), hc.calculate_dose, l, s, g, b),
    small_layers, small_sources, geometry, buildup_arguments)
secondary_results = st.builds(
    lambda l, e: build_or(lambda: hc.calculate_secondary_photon_dose([], hc.Source("neutron", 1e6), "AP"),
                          hc.calculate_secondary_photon_dose, l, hc.Source("neutron", e), "AP"),
    small_layers, st.floats(1e-3, 2e7))


def good_plan():
    return hc.build_weight_windows_maybe([hc.Layer(100.0, good_water())], hc.Source("neutron", 1e6), hc.Quantity.flux(),
                                         "neutron")


plans = st.builds(lambda l: build_or(good_plan, lambda x: hc.build_weight_windows_maybe(x, hc.Source("neutron", 1e6),
                                                                                      hc.Quantity.flux(), "photon")
                                     or good_plan(), l), small_layers)
edges = st.lists(st.one_of(st.floats(0, 100), floats), max_size=8)
diagnostics = st.builds(lambda g, l: build_or(lambda: hc.grid_diagnostics([], []), hc.grid_diagnostics, g, l),
                        edges, small_layers)

coordinate = st.one_of(st.floats(-50, 50), floats)
point = st.one_of(st.tuples(coordinate, coordinate, coordinate), st.lists(coordinate, min_size=2, max_size=4))
size = st.one_of(st.floats(1e-3, 40), floats)
body_axis = st.one_of(st.sampled_from(["x", "y", "z", "w", ""]), point)
# Bodies met again and again, so a volume source's body is often one of the scene's.
COMMON_BODIES = [hc.Sphere((0, 0, 0), 5.0, good_water()), hc.Box((10, 10, 10), (12, 12, 12)),
                 hc.Cylinder((0, 0, 20), "x", 3.0, 4.0, good_water(), inner_radius=1.0)]
bodies = st.one_of(
    st.sampled_from(COMMON_BODIES),
    st.builds(lambda c, r, m: build_or(lambda: hc.Sphere((0, 0, 0), 1.0), hc.Sphere, c, r, m), point, size,
              st.one_of(st.none(), materials)),
    st.builds(lambda a, b: build_or(lambda: hc.Box((0, 0, 0), (1, 1, 1)), hc.Box, a, b), point, point),
    st.builds(lambda c, a, r, h: build_or(lambda: hc.Cylinder((0, 0, 0), "z", 1.0, 1.0), hc.Cylinder, c, a, r, h),
              point, body_axis, size, size),
    st.builds(lambda a, lo, hi: build_or(lambda: hc.Slab("x", 2.0, 3.0), hc.Slab, a, lo, hi),
              st.sampled_from(["x", "y", "z", "q"]), coordinate, coordinate),
)
scenes = st.builds(lambda b, f: build_or(lambda: hc.Scene([]), hc.Scene, b, f), st.lists(bodies, max_size=3),
                   st.one_of(st.none(), materials))
scene_sources = st.one_of(
    st.builds(lambda p, s: build_or(lambda: hc.PointSource((0, 0, 0), s), hc.PointSource, p, s), point, sources(3)),
    st.builds(lambda a, b, s: build_or(lambda: hc.LineSource((0, 0, 0), (0, 0, 1), s), hc.LineSource, a, b, s),
              point, point, sources(3)),
    st.builds(lambda b, s: build_or(lambda: hc.VolumeSource(hc.Sphere((0, 0, 0), 1.0), s), hc.VolumeSource, b, s),
              bodies, sources(3)),
)
quadrature = st.one_of(st.integers(1, 6), st.tuples(st.integers(0, 6), st.integers(1, 6), st.integers(1, 6)),
                       st.sampled_from([0, -1, 1001, 2**70, True, 4.0, (2, 2), "8"]))

INSTANCES = {
    "Material": materials, "Layer": layer, "CalcResult": calc_results, "BuildupModel": models,
    "SecondaryGammaResult": secondary_results, "Source": small_sources, "BuildupResult": buildup_results,
    "InterpolationResult": interpolation_results, "BuildupFit": fits, "Quantity": quantities,
    "WeightWindowPlan": plans, "GridDiagnostics": diagnostics,
    "Sphere": bodies, "Box": bodies, "Cylinder": bodies, "Slab": bodies, "Scene": scenes,
    "PointSource": scene_sources, "LineSource": scene_sources, "VolumeSource": scene_sources,
}
any_instance = st.one_of(*INSTANCES.values())

TEMP = pathlib.Path(tempfile.mkdtemp(prefix="halcyte-fuzz-"))
atexit.register(shutil.rmtree, TEMP, ignore_errors=True)


def prepare_files():
    """Files for load and save to meet: never anywhere but under TEMP."""
    (TEMP / "a directory").mkdir(exist_ok=True)
    (TEMP / "valid.json").write_text('[{"mc": {"flux-neutron": 1.0}, "optical_thickness": 2}]')
    samples = {"object.json": '{"mc": {}}', "empty.json": "", "not-json.json": "{",
               "nan.json": '[{"pk": {"k": NaN}}]',
               "nested.json": "[" * 100000, "element.json": "[1]", "missing-maps.json": "[{}]",
               "bad-value.json": '[{"mc": {"k": "x"}}]', "big.json": "[" + ",".join(['{"pk": {}}'] * 2000) + "]"}
    for name, text in samples.items():
        (TEMP / name).write_text(text)
    (TEMP / "latin1.json").write_bytes(b'[{"mc": {"\xe9": 1.0}}]')
    return sorted(TEMP.iterdir())


EXISTING = prepare_files()
file_name = st.text(max_size=10).filter(lambda s: "/" not in s and s not in ("", ".", ".."))
paths = st.one_of(
    st.sampled_from(EXISTING), st.sampled_from(EXISTING).map(str),
    st.sampled_from([TEMP / "missing" / "x.json", TEMP / ("n" * 300), TEMP / ("long/" * 900), str(TEMP) + "/a\x00b",
                     TEMP / "a directory", b"bytes.json", PathLikeOf(b"x.json"), PathLikeOf(3),
                     PathLikeOf(str(TEMP / "via-fspath.json")), RaisingPathLike(), None, 3]),
    file_name.map(lambda name: TEMP / name), file_name.map(lambda name: str(TEMP / name)),
)

not_text = hostile_scalars.filter(lambda value: not isinstance(value, (str, bytes, bytearray)))
paths_or_hostile = st.one_of(paths, not_text)

# What a parameter of each name usually gets. `huge` and `lines` bound sizes where the
# cost of a call grows with them (the planner evaluates a whole shield about a thousand times).


@functools.lru_cache(maxsize=None)
class FakeInventory:
    """What Source.radionuclides asks of an Inventory: activities(unit) -> dict."""

    def __init__(self, value):
        self.value = value

    def activities(self, unit):
        return {"Co-60": self.value, unit: 1.0} if isinstance(self.value, bool) else {"Co-60": self.value}


def plausible_table(cheap):
    n_layers, n_lines = (12, 64) if cheap else (4, 4)
    return {
        "layers": layers(n_layers), "source": sources(n_lines), "geometry": geometry, "buildup": buildup_arguments,
        "neutron_buildup": buildup_arguments, "energy_ev": energy(n_lines), "quantity": quantities,
        "r_cm": floats, "log_ratio_per_bin": st.one_of(st.floats(0.05, 5), floats),
        "min_bin_width_cm": st.one_of(st.floats(0, 20), floats), "target_particle": particle,
        "r_grid": st.one_of(edges, st.lists(floats, max_size=2000)), "composition": composition,
        "density": st.one_of(positive, numbers), "fraction": st.sampled_from(["mass", "atom", "Mass", "", "\x00"]),
        "thickness": st.one_of(st.floats(1e-3, 100.0), numbers), "material": st.one_of(st.none(), materials),
        "particle": particle, "energy": energy(n_lines), "coeffs": st.lists(numbers, max_size=2000),
        "a": numbers, "alpha1": numbers, "alpha2": numbers, "value": numbers, "sigma": numbers, "strength": numbers,
        "mat_a": materials, "mat_b": materials, "frac_a": numbers, "frac_b": numbers,
        "d": st.one_of(st.fixed_dictionaries({}, optional={k: quantity_maps for k in ("mc", "mc_std_dev", "pk",
                                                                                   "buildup")}),
                       st.dictionaries(st.sampled_from(["mc", "pk", "optical_thickness", "source_strength"]),
                                       st.one_of(quantity_maps, numbers, st.none()), max_size=3)),
        "results": st.one_of(fit_results, st.lists(buildup_results, max_size=3).map(tuple)), "path": paths,
        "points": points, "is_extrapolated": st.booleans(),
        "extrapolated_axes": st.one_of(st.none(), st.dictionaries(nasty_text, hostile_scalars, max_size=2)),
        "warn": st.booleans(),
        "gp_material": st.one_of(st.sampled_from(["iron", "lead", "concrete", "Iron", "steel", ""]), nasty_text),
        "activities": st.one_of(st.dictionaries(st.one_of(st.sampled_from(["Co60", "Cs-137", "Ra226", "Cf252", "H3",
                                                                             "Ba137m", "60Co", "Xx"]), nasty_text),
                                                st.one_of(positive, numbers), max_size=4), st.builds(FakeInventory,
                                                                                                   map_values)),
        "library_name": st.one_of(st.sampled_from(["concrete", "Carbon Steel", "aluminium", "concret", ""]),
                                  nasty_text),
        "openmc_name": st.one_of(st.none(), st.sampled_from(["shield", ""]), nasty_text),
        "nuclides": st.one_of(st.none(), st.lists(st.sampled_from(["H1", "O16", "Fe54", "Pb208", "Xx1"]), max_size=4),
                              nasty_text),
        "progeny": st.one_of(st.sampled_from(["none", "equilibrium", "Equilibrium"]), nasty_text),
        "unit": st.one_of(st.none(), st.sampled_from(["Bq", "Ci", "mCi", "µCi", "bq"]), nasty_text),
        "min_energy_ev": st.one_of(st.none(), positive, numbers),
        "point": point, "center": point, "base_center": point, "radius": size, "inner_radius": size,
        "height": size, "axis": body_axis, "slab_axis": st.sampled_from(["x", "y", "z", "X", ""]),
        "coordinate": coordinate, "bodies": st.lists(bodies, max_size=3), "body": bodies, "scene": scenes,
        "sources": st.one_of(scene_sources, st.lists(scene_sources, max_size=3)),
        "detectors": st.one_of(point, st.lists(point, max_size=3)), "quadrature": quadrature,
        "interpolate_quantity": st.one_of(st.sampled_from(["flux-neutron", "dose-AP-neutron"]), st.none(),
                                          st.sampled_from(QUANTITY_KEYS), nasty_text),
    }


def plausible(name, cheap=True):
    table = plausible_table(cheap)
    return table[name] if name in table else hostile(2000 if cheap else 50)


# ------------------------------------------------------------------ entry points


@dataclass
class Entry:
    name: str
    call: object  # call(*args, **kwargs)
    params: list[str]
    required: int
    raises: tuple = ()  # beyond TypeError, ValueError and the hostile objects' own error
    cheap: bool = True  # False: keep shields and spectra small
    self_class: str | None = None  # methods: the class of the first argument
    var_keywords: bool = False
    plausible_names: dict = field(default_factory=dict)  # parameter -> key of plausible()


BASE_RAISES = (TypeError, ValueError, HostileError)
CONVERSION = (OverflowError,)  # Python's own float() of a huge int, where it propagates unchanged


def method(cls_name, method_name):
    return lambda self, *args, **kwargs: getattr(getattr(hc, cls_name), method_name)(self, *args, **kwargs)


ENTRIES = [
    # the calculation functions
    Entry("calculate_neutron_transmission_fraction", hc.calculate_neutron_transmission_fraction,
          ["layers", "energy_ev"], 2),
    Entry("calculate_photon_transmission_fraction", hc.calculate_photon_transmission_fraction,
          ["layers", "energy_ev"], 2),
    Entry("calculate_neutron_uncollided_flux", hc.calculate_neutron_uncollided_flux,
          ["layers", "energy_ev", "buildup"], 2),
    Entry("calculate_photon_uncollided_flux", hc.calculate_photon_uncollided_flux,
          ["layers", "energy_ev", "buildup"], 2),
    Entry("calculate_neutron_dose_rate", hc.calculate_neutron_dose_rate, ["layers", "energy_ev", "geometry", "buildup"],
          3),
    Entry("calculate_photon_dose_rate", hc.calculate_photon_dose_rate,
          ["layers", "energy_ev", "geometry", "buildup"], 3),
    Entry("calculate_secondary_photon_dose", hc.calculate_secondary_photon_dose,
          ["layers", "source", "geometry", "neutron_buildup"], 3, CONVERSION),
    Entry("calculate_transmission", hc.calculate_transmission, ["layers", "source"], 2),
    Entry("calculate_flux", hc.calculate_flux, ["layers", "source", "buildup"], 2, CONVERSION),
    Entry("calculate_dose", hc.calculate_dose, ["layers", "source", "geometry", "buildup"], 3, CONVERSION),
    # weight-window planning
    Entry("build_radial_grid", hc.build_radial_grid,
          ["layers", "source", "quantity", "log_ratio_per_bin", "min_bin_width_cm"], 3, cheap=False),
    Entry("importance_at", hc.importance_at, ["layers", "source", "quantity", "r_cm"], 4),
    Entry("auto_energy_bounds", hc.auto_energy_bounds, ["source", "target_particle"], 2),
    Entry("build_weight_windows_maybe", hc.build_weight_windows_maybe,
          ["layers", "source", "quantity", "target_particle", "log_ratio_per_bin", "min_bin_width_cm"], 4, cheap=False),
    Entry("grid_diagnostics", hc.grid_diagnostics, ["r_grid", "layers"], 2),
    Entry("build_coupled_weight_windows_maybe", hc.build_coupled_weight_windows_maybe,
          ["layers", "source", "geometry", "log_ratio_per_bin", "min_bin_width_cm"], 3, cheap=False),
    Entry("Quantity.flux", hc.Quantity.flux, [], 0),
    Entry("Quantity.dose", hc.Quantity.dose, ["geometry"], 1),
    Entry("Quantity.secondary_photon_dose", hc.Quantity.secondary_photon_dose, ["geometry"], 1),
    # materials and the shield model
    Entry("Material", hc.Material, ["composition", "density", "fraction"], 2, (UserWarning,)),  # keys it warns of
    Entry("Material.nuclide_mass_fractions", method("Material", "nuclide_mass_fractions"), ["self"], 1,
          self_class="Material"),
    Entry("Material.mass_mix", hc.Material.mass_mix, ["mat_a", "frac_a", "mat_b", "frac_b"], 4),
    Entry("Material.volume_mix", hc.Material.volume_mix, ["mat_a", "frac_a", "mat_b", "frac_b"], 4),
    Entry("Material.named", hc.Material.named, ["name"], 1, plausible_names={"name": "library_name"}),
    Entry("Material.library", hc.Material.library, [], 0),
    Entry("Material.from_openmc", hc.Material.from_openmc, ["material"], 1),
    Entry("Material.to_openmc", method("Material", "to_openmc"), ["self", "name", "nuclides"], 1, (ImportError,),
          self_class="Material", plausible_names={"name": "openmc_name"}),
    Entry("Layer", hc.Layer, ["thickness", "material"], 1),
    Entry("Source", hc.Source, ["particle", "energy"], 2),
    Entry("Source.radionuclides", hc.Source.radionuclides, ["activities", "particle", "progeny", "unit",
                                                            "min_energy_ev"], 1, CONVERSION),
    Entry("BuildupModel.none", hc.BuildupModel.none, [], 0),
    Entry("BuildupModel.linear", hc.BuildupModel.linear, ["a"], 1),
    Entry("BuildupModel.polynomial", hc.BuildupModel.polynomial, ["coeffs"], 1),
    Entry("BuildupModel.taylor", hc.BuildupModel.taylor, ["a", "alpha1", "alpha2"], 3),
    Entry("BuildupModel.constant", hc.BuildupModel.constant, ["value"], 1),
    Entry("BuildupModel.geometric_progression", hc.BuildupModel.geometric_progression, ["b", "c", "a", "xk", "d"], 5,
          plausible_names={"b": "a", "c": "a", "xk": "a", "d": "a"}),
    Entry("BuildupModel.ans643", hc.BuildupModel.ans643, ["material"], 1,
          plausible_names={"material": "gp_material"}),
    Entry("BuildupModel.layered", hc.BuildupModel.layered, ["materials"], 0),
    Entry("BuildupModel.removal_diffusion", hc.BuildupModel.removal_diffusion, [], 0),
    Entry("Source.watt", hc.Source.watt, ["a", "b"], 2, plausible_names={"a": "energy_ev", "b": "a"}),
    Entry("Source.tabulated", hc.Source.tabulated, ["edges", "density", "particle"], 2,
          plausible_names={"edges": "coeffs", "density": "coeffs"}),
    Entry("CalcResult.scale", method("CalcResult", "scale"), ["self", "strength"], 2, self_class="CalcResult"),
    Entry("CalcResult.to_dict", method("CalcResult", "to_dict"), ["self"], 1, self_class="CalcResult"),
    Entry("SecondaryGammaResult.scale", method("SecondaryGammaResult", "scale"), ["self", "strength"], 2,
          self_class="SecondaryGammaResult"),
    # build-up results and fits
    Entry("BuildupResult", hc.BuildupResult, [], 0),
    Entry("BuildupResult.scale", method("BuildupResult", "scale"), ["self", "strength"], 2, CONVERSION,
          self_class="BuildupResult"),
    Entry("BuildupResult.to_dict", method("BuildupResult", "to_dict"), ["self"], 1, self_class="BuildupResult"),
    Entry("BuildupResult.synthesize_dose_totals", method("BuildupResult", "synthesize_dose_totals"), ["self"], 1,
          CONVERSION, self_class="BuildupResult"),
    Entry("BuildupResult.from_dict", hc.BuildupResult.from_dict, ["d"], 1, CONVERSION),
    Entry("BuildupResult.save", hc.BuildupResult.save, ["results", "path"], 2, (OSError, RecursionError)),
    Entry("BuildupResult.load", hc.BuildupResult.load, ["path"], 1, (OSError, RecursionError, OverflowError)),
    Entry("InterpolationResult", hc.InterpolationResult, ["value", "sigma", "is_extrapolated", "extrapolated_axes"], 2),
    Entry("BuildupFit", hc.BuildupFit, ["points", "results"], 2, (KeyError, OverflowError)),
    Entry("BuildupFit.interpolate", method("BuildupFit", "interpolate"), ["self", "quantity", "warn"], 1,
          (KeyError, OverflowError, UserWarning), self_class="BuildupFit", var_keywords=True,
          plausible_names={"quantity": "interpolate_quantity"}),
]
# scenes, their sources and the calculations at detectors (small quadratures keep calls cheap)
ENTRIES += [
    Entry("Sphere", hc.Sphere, ["center", "radius", "material", "inner_radius"], 2),
    Entry("Box", hc.Box, ["lower", "upper", "material"], 2, plausible_names={"lower": "point", "upper": "point"}),
    Entry("Cylinder", hc.Cylinder, ["base_center", "axis", "radius", "height", "material", "inner_radius"], 4),
    Entry("Slab", hc.Slab, ["axis", "lower", "upper", "material"], 3,
          plausible_names={"axis": "slab_axis", "lower": "coordinate", "upper": "coordinate"}),
    Entry("Scene", hc.Scene, ["bodies", "filler"], 1, plausible_names={"filler": "material"}),
    Entry("Scene.segments", method("Scene", "segments"), ["self", "start", "end"], 3, self_class="Scene",
          plausible_names={"start": "point", "end": "point"}),
    Entry("PointSource", hc.PointSource, ["position", "source"], 2, plausible_names={"position": "point"}),
    Entry("LineSource", hc.LineSource, ["start", "end", "source"], 3,
          plausible_names={"start": "point", "end": "point"}),
    Entry("VolumeSource", hc.VolumeSource, ["body", "source"], 2),
    Entry("calculate_flux_at", hc.calculate_flux_at, ["scene", "sources", "detectors", "buildup", "quadrature"], 3),
    Entry("calculate_dose_at", hc.calculate_dose_at,
          ["scene", "sources", "detectors", "geometry", "buildup", "quadrature"], 4),
]
# Classes without a constructor refuse every call but their pickled form (one tuple).
for _name in ("CalcResult", "SecondaryGammaResult", "BuildupModel", "Quantity", "WeightWindowPlan", "GridDiagnostics"):
    ENTRIES.append(Entry(_name, getattr(hc, _name), ["a", "b"], 0))

ENTRY_BY_NAME = {entry.name: entry for entry in ENTRIES}


def rarely(draw, one_in):
    """True about once in `one_in` draws (hypothesis favours the first choice, False)."""
    return draw(st.sampled_from([False] * (one_in - 1) + [True]))


@st.composite
def arguments(draw, entry):
    """Positional and keyword arguments for one call: mostly plausible values, sometimes
    anything; now and then a missing, surplus, repeated or unknown argument."""
    huge = 2000 if entry.cheap else 50
    args, kwargs = [], {}
    by_keyword_from = draw(st.integers(0, len(entry.params)).map(lambda n: len(entry.params) - n))
    for index, name in enumerate(entry.params):
        if name == "self":
            value = draw(hostile(huge) if rarely(draw, 10) else INSTANCES[entry.self_class])
        elif name == "path":
            value = draw(paths_or_hostile)  # never a generated text: it could name any file
        elif rarely(draw, 6):
            value = draw(hostile(huge))
        else:
            value = draw(plausible(entry.plausible_names.get(name, name), entry.cheap))
        if index >= entry.required and rarely(draw, 4):
            continue  # leave an optional argument out
        if (index < by_keyword_from or name == "self") and not kwargs:
            args.append(value)
        else:
            kwargs[name] = value
    mischief = draw(st.sampled_from(["none"] * 17 + ["missing", "surplus", "keyword"]))
    if mischief == "missing" and (args or kwargs):
        (args.pop() if args else kwargs.popitem())
    elif mischief == "surplus":
        args.append(draw(hostile_scalars))
    elif mischief == "keyword":
        keyword = draw(st.sampled_from(["bogus", "self", "kwargs", ""] + entry.params))
        kwargs[keyword] = draw(paths_or_hostile if keyword == "path" else hostile_scalars)
    if entry.var_keywords:
        if not rarely(draw, 4):
            kwargs["t"] = draw(st.one_of(st.floats(-10, 110), floats))
        for _ in range(draw(st.integers(0, 2))):
            kwargs[draw(axis_names)] = draw(st.one_of(floats, hostile_scalars))
    return args, kwargs


PROPERTY_TYPE = type(hc.Layer.thickness)
MODULE_CLASSES = {getattr(hc, name) for name in hc.__all__ if isinstance(getattr(hc, name), type)}


def properties_of(obj):
    cls = type(obj)
    return [name for name in dir(cls) if isinstance(getattr(cls, name, None), PROPERTY_TYPE)]


def inspect_result(value):
    """Whatever a call returns can be shown and its properties read, without any exception.
    Returns the number of reprs and property reads made."""
    calls = 0
    for obj in value[:20] if isinstance(value, list) else [value]:
        if isinstance(obj, tuple(MODULE_CLASSES)):
            assert isinstance(repr(obj), str)
            calls += 1
            for name in properties_of(obj):
                calls += 1 + inspect_result(getattr(obj, name))
    return calls


@contextlib.contextmanager
def inside_temp():
    """Runs a call from TEMP: a generated text that reaches a path argument (through a
    hostile value or an unknown keyword) names a file there, not in the checkout."""
    previous = os.getcwd()
    os.chdir(TEMP)
    try:
        yield
    finally:
        os.chdir(previous)


def exercise(entry, args, kwargs, warnings_as_errors):
    """Makes the call; returns the number of calls made into the module. Raises
    AssertionError for an exception the entry point may not raise."""
    with warnings.catch_warnings(), inside_temp():
        warnings.simplefilter("error" if warnings_as_errors else "ignore")
        ARMED[0] = True
        try:
            value = entry.call(*args, **kwargs)
        except BASE_RAISES + entry.raises as error:
            str(error)  # the message can be rendered
            if isinstance(error, UserWarning) and not warnings_as_errors:
                raise AssertionError(f"{entry.name}: a warning escaped a filter that ignores it") from error
            return 1
        except BaseException as error:  # noqa: BLE001 - what may not happen
            raise AssertionError(f"{entry.name} raised {type(error).__name__}: {error!r}") from error
        finally:
            ARMED[0] = False
    return 1 + inspect_result(value)


# ------------------------------------------------------------------ properties: get, set, delete


def setter_entry(warnings_as_errors, obj, name, value, delete):
    ARMED[0] = True
    try:
        with warnings.catch_warnings(), inside_temp():
            warnings.simplefilter("error" if warnings_as_errors else "ignore")
            if delete:
                delattr(obj, name)
            else:
                setattr(obj, name, value)
    except (AttributeError, TypeError, HostileError) as error:
        str(error)
    except BaseException as error:  # noqa: BLE001
        raise AssertionError(f"setting {type(obj).__name__}.{name} raised {type(error).__name__}: {error!r}") from error
    finally:
        ARMED[0] = False
    return 1 + inspect_result(obj)


attribute_names = st.one_of(st.sampled_from(["mc", "mc_std_dev", "pk", "buildup", "optical_thickness",
                                             "source_strength", "value", "sigma", "is_extrapolated",
                                             "extrapolated_axes", "thickness", "dose", "r_grid", "n_bins"]),
                            st.sampled_from(["__dict__", "__class__", "bogus", "é"]))
hostile_keys = st.one_of(st.sampled_from(["flux-neutron", "mc"]).map(CollidingKey), st.builds(RaisingRepr))
setter_values = st.one_of(quantity_maps, st.dictionaries(hostile_keys,
                                                         map_values, max_size=1),
                          st.builds(LyingDict), st.dictionaries(nasty_text, hostile_scalars, max_size=2),
                          floats, st.booleans(), hostile_scalars)

# ------------------------------------------------------------------ the quick pass

# The same examples on every run (derandomize): the suite's pass is reproducible, and a run
# cannot meet by chance a case no earlier run met; bench/fuzz_long.py explores at random.
QUICK = settings(max_examples=QUICK_EXAMPLES, deadline=None, database=None, derandomize=True,
                 suppress_health_check=list(HealthCheck))


@pytest.mark.parametrize("entry", ENTRIES, ids=[entry.name for entry in ENTRIES])
def test_entry_point_survives_generated_arguments(entry):
    @QUICK
    @given(arguments(entry), st.booleans())
    def run(call_arguments, warnings_as_errors):
        exercise(entry, *call_arguments, warnings_as_errors)

    run()


@QUICK
@given(any_instance, attribute_names, setter_values, st.booleans(), st.booleans())
def test_setting_and_deleting_attributes(obj, name, value, delete, warnings_as_errors):
    setter_entry(warnings_as_errors, obj, name, value, delete)


@QUICK
@given(any_instance)
def test_generated_objects_show_and_read(obj):
    inspect_result(obj)


gp_photon_energy = st.one_of(st.floats(1.5e4, 1.5e7), st.sampled_from([1.5e4, 8.9e4, 1e5, 1.16e5, 1.5e7]))


@QUICK
@given(st.lists(thick_layer, min_size=1, max_size=3), st.sampled_from(sorted(GP_SHIELDS)),
       st.one_of(gp_photon_energy.map(lambda e: hc.Source("photon", e)),
                 st.lists(st.tuples(gp_photon_energy, st.floats(1e-9, 1.0)), min_size=1, max_size=4)
                 .map(lambda lines: hc.Source("photon", lines))),
       st.sampled_from(GEOMETRIES), st.floats(0.0, 1.0))
def test_built_in_build_up_through_thick_shields_stays_finite(layers, material, source, geometry, depth):
    """Finite shields and built-in G-P factors give finite, non-negative numbers, however far
    the factor itself overflows."""
    model = hc.BuildupModel.ans643(material)
    radius = sum(layer.thickness for layer in layers)
    dose = hc.calculate_dose(layers, source, geometry, model)
    flux = hc.calculate_flux(layers, source, model)
    importance = hc.importance_at(layers, source, hc.Quantity.dose(geometry), depth * radius, model)
    for value in (dose.dose, dose.flux, dose.buildup_factor, flux.flux, importance):
        assert math.isfinite(value) and value >= 0, (layers, source, value)


def test_every_entry_point_is_driven():
    """Each function, constructor and method of the module has an entry above."""
    driven = set(ENTRY_BY_NAME)
    expected = set()
    for name in hc.__all__:
        obj = getattr(hc, name)
        if not isinstance(obj, type):
            expected.add(name)
            continue
        expected.add(name)
        for member, value in vars(obj).items():
            if not member.startswith("_") and not isinstance(value, PROPERTY_TYPE):
                expected.add(f"{name}.{member}")
    assert expected - driven == set()
