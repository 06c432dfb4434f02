"""Every entry point, on success and on its failure paths, called in a loop, keeps its
memory flat: no references kept to its arguments, no Python objects left behind (tracemalloc)
and no C++ heap left behind (glibc's allocator statistics).

Without a debug interpreter there is no total reference count; the three measures together
catch the same faults: a leaked reference to an argument shows in that argument's count, a
leaked result, exception or temporary in tracemalloc, a leaked core value in the heap."""
from __future__ import annotations

import ctypes
import gc
import json
import math
import os
import pickle
import sys
import time
import tracemalloc
import warnings

import pytest

import halcyte_core as hc

BYTES_PER_CALL = 16  # below the smallest leak: one float is 24 bytes, one heap chunk 32
FILE_CALLS = 10  # per round, for the calls that write or read a file (saving syncs to disk)
FILE_ROUNDS = 64  # the interpreter settles after a number of calls, not of rounds (3.11: ~500 saves)


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_meter():
    """Bytes in use in the C heap, or None where glibc's mallinfo2 is not available."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = MallInfo2

    def in_use() -> int:
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    return in_use


HEAP_IN_USE = heap_meter()

# Under AddressSanitizer every allocation goes through its own allocator (PYTHONMALLOC=malloc,
# quarantined frees): the interpreter's memory never settles the way these checks expect, and
# the sanitized run looks for memory errors, not leaks.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="memory growth is measured in the ordinary build, not under AddressSanitizer")

# ------------------------------------------------------------------ sample arguments

WATER = hc.Material({"H2O": 1.0}, 1.0)
STEEL = hc.Material({"Fe": 0.98, "C": 0.02}, 7.85)
LAYERS = [hc.Layer(5.0), hc.Layer(20.0, WATER), hc.Layer(2.0, STEEL)]
DEEP = [hc.Layer(100.0, WATER)]
FAST = hc.Source("neutron", 1e9)  # beyond hydrogen's removal table
NEUTRON = hc.Source("neutron", 1e6)
PHOTON = hc.Source("photon", 1.25e6)
SPECTRUM = hc.Source("photon", [(6.6e5, 0.85), (1.2e6, 0.15)])
LINES = [(1e6, 1.0), (2e6, 3.0)]
FLUX_Q = hc.Quantity.flux()
DOSE_Q = hc.Quantity.dose("AP")
BAD_Q = hc.Quantity.dose("XY")
LINEAR = hc.BuildupModel.linear(0.5)
INTERP = hc.InterpolationResult(2.5, 0.1)


def result_with(buildup):
    return hc.BuildupResult.from_dict({"buildup": dict(buildup), "pk": {k: 1e-6 for k in buildup},
                                       "mc": {k: 2e-6 for k in buildup}, "mc_std_dev": {k: 1e-8 for k in buildup}})


MC = result_with({"flux-neutron": 1.7, "dose-AP-neutron": 1.5})
FIT_RESULTS = [result_with({"flux-neutron": b}) for b in (1.5, 2.2, 3.1)]
FIT_POINTS = [{"t": 10.0}, {"t": 20.0}, {"t": 30.0}]
FIT = hc.BuildupFit(FIT_POINTS, FIT_RESULTS)
FLUX_RESULT = hc.calculate_flux(LAYERS, NEUTRON)
SECONDARY = hc.calculate_secondary_photon_dose(LAYERS, NEUTRON, "AP")
PLAN = hc.build_weight_windows_maybe(DEEP, NEUTRON, FLUX_Q, "photon")
DIAGNOSTICS = hc.grid_diagnostics([0.0, 5.0, 25.0, 27.0], LAYERS)
assert PLAN is not None


def with_str_value():
    """A result whose mc map was given a str through its getter (accepted, not validated)."""
    result = hc.BuildupResult()
    result.mc["flux-neutron"] = "1"
    return result


class Unconvertible:
    def __float__(self):
        raise ArithmeticError("no float")


def warned_material(composition, action="ignore"):
    with warnings.catch_warnings():
        warnings.simplefilter(action)
        return hc.Material(composition, 1.0)


def read_all_properties(obj):
    getset = type(hc.Layer.thickness)
    return [getattr(obj, name) for name in dir(type(obj)) if isinstance(getattr(type(obj), name), getset)]


def pickle_round_trip(obj):
    return pickle.loads(pickle.dumps(obj, pickle.HIGHEST_PROTOCOL))


def delete(obj, name):
    delattr(obj, name)


def assign(obj, name, value):
    setattr(obj, name, value)


# ------------------------------------------------------------------ the cases
# (id, expected exception or None, callable, arguments..., optional Keywords). The arguments
# are passed as given, so their reference counts can be watched.


class Keywords(dict):
    """Keyword arguments of a case, written last."""


C = hc.calculate_neutron_dose_rate
CASES = [
    # Material
    ("Material", None, hc.Material, {"Fe": 0.98, "C": 0.02}, 7.85),
    ("Material atom", None, hc.Material, {"H": 2.0, "O": 1.0}, 1.0, "atom"),
    ("Material not a dict", TypeError, hc.Material, [("Fe", 1.0)], 7.85),
    ("Material key", TypeError, hc.Material, {1: 1.0}, 7.85),
    ("Material value", TypeError, hc.Material, {"Fe": "1"}, 7.85),
    ("Material density", TypeError, hc.Material, {"Fe": 1.0}, Unconvertible()),
    ("Material fraction type", TypeError, hc.Material, {"Fe": 1.0}, 7.85, b"mass"),
    ("Material density 0", ValueError, hc.Material, {"Fe": 1.0}, 0.0),
    ("Material fraction 0", ValueError, hc.Material, {"Fe": 1.0, "C": 0.0}, 7.85),
    ("nuclide_mass_fractions", None, STEEL.nuclide_mass_fractions),
    ("Material unknown", ValueError, hc.Material, {"Xx": 1.0}, 1.0),
    ("Material suggestion", ValueError, hc.Material, {"FE": 1.0}, 1.0),
    ("Material mode", ValueError, hc.Material, {"Fe": 1.0}, 7.87, "volume"),
    ("Material formula", ValueError, hc.Material, {"H2O)": 1.0}, 1.0),
    ("Material warning", None, warned_material, {"PB": 1.0, "H2": 1.0, "C": 5.0}),
    ("Material warning as error", UserWarning, warned_material, {"PB": 1.0}, "error"),
    ("mass_mix", None, hc.Material.mass_mix, WATER, 0.5, STEEL, 0.5),
    ("mass_mix type", TypeError, hc.Material.mass_mix, WATER, 0.5, "steel", 0.5),
    ("mass_mix weight", ValueError, hc.Material.mass_mix, WATER, -1.0, STEEL, 0.5),
    ("volume_mix", None, hc.Material.volume_mix, WATER, 1.0, STEEL, 3.0),
    ("volume_mix weights", ValueError, hc.Material.volume_mix, WATER, 0.0, STEEL, 0.0),
    ("Material properties", None, read_all_properties, STEEL),
    ("Material repr", None, repr, STEEL),
    # Layer, Source, BuildupModel
    ("Layer", None, hc.Layer, 2.0, STEEL),
    ("Layer thickness type", TypeError, hc.Layer, "2", STEEL),
    ("Layer material type", TypeError, hc.Layer, 2.0, {"Fe": 1.0}),
    ("Layer thickness 0", ValueError, hc.Layer, 0.0, STEEL),
    ("Layer properties", None, read_all_properties, LAYERS[2]),
    ("Layer repr", None, repr, LAYERS[1]),
    ("Source mono", None, hc.Source, "neutron", 1.41e7),
    ("Source spectrum", None, hc.Source, "photon", LINES),
    ("Source particle", ValueError, hc.Source, "Neutron", 1e6),
    ("Source particle type", TypeError, hc.Source, 1, 1e6),
    ("Source energy", TypeError, hc.Source, "photon", [[1e6, 1.0, 2.0]]),
    ("Source energy rows", None, hc.Source, "photon", [[1e6, 1.0], [2e6, 3.0]]),
    ("Source energy item", TypeError, hc.Source, "photon", [(1e6, Unconvertible())]),
    ("Source properties", None, read_all_properties, SPECTRUM),
    ("Source repr", None, repr, SPECTRUM),
    ("BuildupModel polynomial", None, hc.BuildupModel.polynomial, [1.0, 0.05]),
    ("BuildupModel taylor", None, hc.BuildupModel.taylor, 1.0, 0.5, 9.0),
    ("BuildupModel polynomial type", TypeError, hc.BuildupModel.polynomial, "1.0"),
    ("BuildupModel polynomial item", TypeError, hc.BuildupModel.polynomial, [1.0, Unconvertible()]),
    ("BuildupModel constant type", TypeError, hc.BuildupModel.constant, None),
    ("BuildupModel()", TypeError, hc.BuildupModel),
    ("BuildupModel repr", None, repr, hc.BuildupModel.polynomial([1.0, 1e-5])),
    ("BuildupModel geometric_progression", None, hc.BuildupModel.geometric_progression, 1.8, 1.2, -0.05, 19.5, 0.01),
    ("BuildupModel ans643", None, hc.BuildupModel.ans643, "lead"),
    ("BuildupModel ans643 unknown", ValueError, hc.BuildupModel.ans643, "steel"),
    ("BuildupModel ans643 repr", None, repr, hc.BuildupModel.ans643("water")),
    ("photon_dose_rate ans643 spectrum", None, hc.calculate_photon_dose_rate, LAYERS, LINES, "AP",
     hc.BuildupModel.ans643("iron")),
    ("dose_rate ans643 neutron", ValueError, hc.calculate_neutron_dose_rate, LAYERS, 1e6, "AP",
     hc.BuildupModel.ans643("iron")),
    ("photon_flux ans643 range", ValueError, hc.calculate_photon_uncollided_flux, LAYERS, 2e7,
     hc.BuildupModel.ans643("iron")),
    # results of calculations
    ("CalcResult.scale", None, FLUX_RESULT.scale, 3.6e9),
    ("CalcResult.scale 0", ValueError, FLUX_RESULT.scale, 0.0),
    ("CalcResult.scale type", TypeError, FLUX_RESULT.scale, "1"),
    ("CalcResult properties", None, read_all_properties, FLUX_RESULT),
    ("CalcResult repr", None, repr, FLUX_RESULT),
    ("CalcResult()", TypeError, hc.CalcResult),
    ("SecondaryGammaResult.scale", None, SECONDARY.scale, 2.0),
    ("SecondaryGammaResult.scale nan", ValueError, SECONDARY.scale, float("nan")),
    ("SecondaryGammaResult properties", None, read_all_properties, SECONDARY),
    ("SecondaryGammaResult repr", None, repr, SECONDARY),
    # the calculation functions
    ("neutron_transmission", None, hc.calculate_neutron_transmission_fraction, LAYERS, 1e6),
    ("photon_transmission spectrum", None, hc.calculate_photon_transmission_fraction, LAYERS, LINES),
    ("transmission energy", ValueError, hc.calculate_photon_transmission_fraction, LAYERS, -1.0),
    ("transmission layers", TypeError, hc.calculate_neutron_transmission_fraction, iter(LAYERS), 1e6),
    ("transmission layer item", TypeError, hc.calculate_neutron_transmission_fraction, [LAYERS[0], 1.0], 1e6),
    ("neutron_flux", None, hc.calculate_neutron_uncollided_flux, LAYERS, 1e6, LINEAR),
    ("photon_flux spectrum", None, hc.calculate_photon_uncollided_flux, LAYERS, LINES),
    ("flux buildup type", TypeError, hc.calculate_neutron_uncollided_flux, LAYERS, 1e6, MC),
    ("flux energy type", TypeError, hc.calculate_photon_uncollided_flux, LAYERS, "1e6"),
    ("flux out of range", ValueError, hc.calculate_photon_uncollided_flux, LAYERS, 1e12),
    ("neutron_dose_rate", None, C, LAYERS, 1e6, "AP"),
    ("photon_dose_rate spectrum", None, hc.calculate_photon_dose_rate, LAYERS, LINES, "ISO", LINEAR),
    ("dose_rate geometry", ValueError, C, LAYERS, 1e6, "ap"),
    ("dose_rate geometry type", TypeError, C, LAYERS, 1e6, None),
    ("dose_rate out of range", ValueError, C, LAYERS, 1e11, "AP"),
    ("dose_rate empty spectrum", ValueError, C, LAYERS, [], "AP"),
    ("secondary", None, hc.calculate_secondary_photon_dose, LAYERS, NEUTRON, "AP", INTERP),
    ("secondary photon source", ValueError, hc.calculate_secondary_photon_dose, LAYERS, PHOTON, "AP"),
    ("secondary spectrum", None, hc.calculate_secondary_photon_dose, LAYERS, hc.Source("neutron", LINES), "AP"),
    ("secondary spectrum weights", ValueError, hc.calculate_secondary_photon_dose, LAYERS,
     hc.Source("neutron", [(1e6, 0.0)]), "AP"),
    ("secondary missing key", ValueError, hc.calculate_secondary_photon_dose, LAYERS, NEUTRON, "PA", MC),
    ("secondary out of range", ValueError, hc.calculate_secondary_photon_dose, LAYERS, FAST, "AP"),
    ("transmission", None, hc.calculate_transmission, LAYERS, SPECTRUM),
    ("transmission source type", TypeError, hc.calculate_transmission, LAYERS, 1e6),
    ("flux", None, hc.calculate_flux, LAYERS, NEUTRON, MC),
    ("flux interpolation", None, hc.calculate_flux, LAYERS, SPECTRUM, INTERP),
    ("flux missing key", ValueError, hc.calculate_flux, LAYERS, PHOTON, MC),
    ("flux buildup kind", TypeError, hc.calculate_flux, LAYERS, NEUTRON, 1.5),
    ("dose", None, hc.calculate_dose, LAYERS, NEUTRON, "AP", MC),
    ("dose geometry", ValueError, hc.calculate_dose, LAYERS, NEUTRON, "XX"),
    ("dose keywords", TypeError, hc.calculate_dose, LAYERS, NEUTRON, "AP", Keywords(buildup=None, bogus=1)),
    ("dose by keyword", None, hc.calculate_dose, Keywords(layers=LAYERS, source=SPECTRUM, geometry="ROT")),
    # BuildupResult and InterpolationResult
    ("BuildupResult()", None, hc.BuildupResult),
    ("BuildupResult(1)", TypeError, hc.BuildupResult, 1),
    ("BuildupResult setter", None, assign, hc.BuildupResult(), "mc", {"flux-neutron": 1.0}),
    ("BuildupResult setter type", TypeError, assign, hc.BuildupResult(), "pk", [1.0]),
    ("BuildupResult setter value", TypeError, assign, hc.BuildupResult(), "buildup", {"flux-neutron": "x"}),
    ("BuildupResult delete", AttributeError, delete, hc.BuildupResult(), "mc"),
    ("BuildupResult read-only", AttributeError, assign, hc.BuildupResult(), "source_strength", 2.0),
    ("BuildupResult optical_thickness", None, assign, hc.BuildupResult(), "optical_thickness", 3),
    ("BuildupResult.scale", None, MC.scale, 4.0),
    ("BuildupResult.scale -1.5", ValueError, MC.scale, -1.5),
    ("BuildupResult.scale strength type", TypeError, MC.scale, None),
    ("BuildupResult.scale value", TypeError, with_str_value().scale, 2.0),
    ("BuildupResult.to_dict", None, MC.to_dict),
    ("from_dict", None, hc.BuildupResult.from_dict, {"mc": {"flux-neutron": 3}, "optical_thickness": 2}),
    ("from_dict missing", ValueError, hc.BuildupResult.from_dict, {}),
    ("from_dict map type", TypeError, hc.BuildupResult.from_dict, {"mc": None}),
    ("from_dict value", TypeError, hc.BuildupResult.from_dict, {"buildup": {"flux-neutron": "x"}}),
    ("from_dict scalar", TypeError, hc.BuildupResult.from_dict, {"pk": {}, "optical_thickness": "x"}),
    ("from_dict not a dict", TypeError, hc.BuildupResult.from_dict, [("mc", {})]),
    ("synthesize_dose_totals", None, result_with({"dose-AP-neutron": 1.0, "dose-AP-coupled-photon": 0.5})
     .synthesize_dose_totals),
    ("BuildupResult repr", None, repr, MC),
    ("InterpolationResult", None, hc.InterpolationResult, 1.25, 0.03, True, {"t": (1.0, 2.0, 3.0)}),
    ("InterpolationResult bool", TypeError, hc.InterpolationResult, 1.25, 0.03, 1),
    ("InterpolationResult axes", TypeError, hc.InterpolationResult, 1.25, 0.03, False, []),
    ("InterpolationResult setter", None, assign, hc.InterpolationResult(1.0, 2.0), "value", 3.0),
    ("InterpolationResult setter type", TypeError, assign, hc.InterpolationResult(1.0, 2.0), "sigma", "x"),
    ("InterpolationResult delete", AttributeError, delete, hc.InterpolationResult(1.0, 2.0), "value"),
    ("InterpolationResult repr", None, repr, INTERP),
    # BuildupFit
    ("BuildupFit", None, hc.BuildupFit, FIT_POINTS, FIT_RESULTS),
    ("BuildupFit lengths", ValueError, hc.BuildupFit, FIT_POINTS, FIT_RESULTS[:2]),
    ("BuildupFit one point", ValueError, hc.BuildupFit, FIT_POINTS[:1], FIT_RESULTS[:1]),
    ("BuildupFit axes", ValueError, hc.BuildupFit, [{"t": 1.0}, {"u": 2.0}], FIT_RESULTS[:2]),
    ("BuildupFit axis value", TypeError, hc.BuildupFit, [{"t": 1.0}, {"t": "2"}], FIT_RESULTS[:2]),
    ("BuildupFit no quantity", ValueError, hc.BuildupFit, FIT_POINTS[:2], [hc.BuildupResult(), hc.BuildupResult()]),
    ("BuildupFit types", TypeError, hc.BuildupFit, FIT_POINTS, [1, 2, 3]),
    ("interpolate", None, FIT.interpolate, "flux-neutron", True, Keywords(t=15.0)),
    ("interpolate extrapolated", None, FIT.interpolate, None, False, Keywords(t=60.0)),
    ("interpolate warning as error", UserWarning, FIT.interpolate, None, True, Keywords(t=60.0)),
    ("interpolate quantity", ValueError, FIT.interpolate, "flux", True, Keywords(t=15.0)),
    ("interpolate axes", ValueError, FIT.interpolate, None, True, Keywords(u=15.0)),
    ("interpolate value", TypeError, FIT.interpolate, None, True, Keywords(t="15")),
    ("interpolate warn type", TypeError, FIT.interpolate, None, 1, Keywords(t=15.0)),
    ("BuildupFit properties", None, read_all_properties, FIT),
    ("BuildupFit repr", None, repr, FIT),
    # weight-window planning
    ("Quantity.dose", None, hc.Quantity.dose, "ISO"),
    ("Quantity.secondary_photon_dose type", TypeError, hc.Quantity.secondary_photon_dose, b"AP"),
    ("Quantity repr", None, repr, hc.Quantity.secondary_photon_dose('A"\\\n')),
    ("importance_at", None, hc.importance_at, LAYERS, NEUTRON, DOSE_Q, 12.5),
    ("importance_at geometry", ValueError, hc.importance_at, LAYERS, NEUTRON, BAD_Q, 12.5),
    ("importance_at type", TypeError, hc.importance_at, LAYERS, NEUTRON, "flux", 12.5),
    ("build_radial_grid", None, hc.build_radial_grid, LAYERS, NEUTRON, FLUX_Q, 0.5, 0.1),
    ("build_radial_grid geometry", ValueError, hc.build_radial_grid, LAYERS, NEUTRON, BAD_Q),
    ("auto_energy_bounds", None, hc.auto_energy_bounds, SPECTRUM, "neutron"),
    ("auto_energy_bounds target", ValueError, hc.auto_energy_bounds, SPECTRUM, "Photon"),
    ("build_weight_windows_maybe", None, hc.build_weight_windows_maybe, DEEP, NEUTRON, FLUX_Q, "photon"),
    ("build_weight_windows_maybe thin", None, hc.build_weight_windows_maybe, LAYERS[:1], NEUTRON, FLUX_Q, "neutron"),
    ("build_weight_windows_maybe target", ValueError, hc.build_weight_windows_maybe, [], NEUTRON, FLUX_Q, "n"),
    ("build_weight_windows_maybe out of range", ValueError, hc.build_weight_windows_maybe, LAYERS, FAST, DOSE_Q,
     "neutron"),
    ("WeightWindowPlan properties", None, read_all_properties, PLAN),
    ("WeightWindowPlan repr", None, repr, PLAN),
    ("grid_diagnostics", None, hc.grid_diagnostics, [0.0, 5.0, 25.0, 27.0], LAYERS),
    ("grid_diagnostics type", TypeError, hc.grid_diagnostics, [0.0, "5"], LAYERS),
    ("grid_diagnostics unsorted", ValueError, hc.grid_diagnostics, [0.0, 25.0, 5.0, 27.0], LAYERS),
    ("importance_at NaN radius", ValueError, hc.importance_at, LAYERS, NEUTRON, DOSE_Q, math.nan),
    ("GridDiagnostics properties", None, read_all_properties, DIAGNOSTICS),
    # pickled forms, each dumped and loaded again, and the refusals of the classes without a constructor
    *[(f"pickle {type(obj).__name__}", None, pickle_round_trip, obj)
      for obj in (STEEL, LAYERS[2], SPECTRUM, LINEAR, hc.BuildupModel.ans643("lead"), FLUX_RESULT, SECONDARY, MC,
                  INTERP, FIT, DOSE_Q, PLAN, DIAGNOSTICS)],
    ("CalcResult pickled form", TypeError, hc.CalcResult, (1.0, 2.0)),
    ("CalcResult call", TypeError, hc.CalcResult),
    ("BuildupModel pickled kind", ValueError, hc.BuildupModel, ("cubic", 1.0)),
    ("WeightWindowPlan pickled row", TypeError, hc.WeightWindowPlan, ([0.0, 1.0], [1.0, 2.0], [["x"]], 1.0, "neutron")),
    ("BuildupResult setstate", TypeError, MC.__setstate__, {"mc": {"k": "x"}}),
    ("WeightWindowPlan pickled ragged", ValueError, hc.WeightWindowPlan,
     ([0.0, 1.0, 2.0], [1.0, 2.0], [[1.0]], 1.0, "neutron")),
    ("BuildupResult.from_dict int key", TypeError, hc.BuildupResult.from_dict, {"mc": {1: 2.0}}),
    ("huge message", ValueError, hc.Source, "x" * 100_000, 1.0),
]


def caller(case):
    """A no-argument function making the call once; it returns the exception type met."""
    name, expected, function, *positional = case
    keywords = positional.pop() if positional and isinstance(positional[-1], Keywords) else {}

    def call():
        try:
            function(*positional, **keywords)
        except Exception as error:  # noqa: BLE001 - the type is compared by the test
            return type(error)
        return None

    return call


def growth_per_round(call, n: int, meter, max_rounds: int = 8) -> list[int]:
    """Growth of `meter` over rounds of n calls, ending at the first round that grew by less
    than the limit: a leak grows every round, the interpreter's own settling (free lists,
    caches, tracemalloc itself) stops after a few."""
    out = []
    for _ in range(n):  # unmeasured calls once the meter runs: it warms up too
        call()
    for _ in range(max_rounds):
        # With automatic collection off, whatever a round leaves in cycles (json's encoder
        # makes some) is still in the youngest generation, which is quick to collect; a full
        # collection per round would be too slow here.
        gc.collect(0)
        gc.disable()
        try:
            before = meter()
            for _ in range(n):
                call()
            gc.collect(0)
            out.append(meter() - before)
        finally:
            gc.enable()
        if out[-1] < n * BYTES_PER_CALL:
            break
    return out


def python_bytes() -> int:
    return tracemalloc.get_traced_memory()[0]


def watched_objects(case):
    """The arguments and the objects inside them whose counts a leak would raise."""
    out = []
    for arg in case[2:]:
        out.append(arg)
        if isinstance(arg, (list, tuple)):
            out.extend(arg)
        elif isinstance(arg, dict):
            out.extend(arg.values())
    return [obj for obj in out if not isinstance(obj, (int, float, str, bool, type(None)))]


@pytest.mark.parametrize("case", CASES, ids=[case[0] for case in CASES])
def test_no_growth(case):
    call = caller(case)
    with warnings.catch_warnings():
        warnings.simplefilter("error" if case[1] is UserWarning else "ignore")
        assert call() is case[1], f"{case[0]}: the path under test is not the one taken"
        start = time.perf_counter()
        for _ in range(5):
            call()
        per_call = (time.perf_counter() - start) / 5
        n = int(min(max(0.005 / max(per_call, 1e-9), 8), 400))  # about 5 ms a round

        watched = watched_objects(case)
        gc.collect()  # garbage of earlier tests (instances in cycles hold their class) must not go mid-count
        counts = [sys.getrefcount(obj) for obj in watched]
        heap = growth_per_round(call, n, HEAP_IN_USE) if HEAP_IN_USE else None
        tracemalloc.start()
        try:
            python = growth_per_round(call, n, python_bytes)
        finally:
            tracemalloc.stop()
        assert [sys.getrefcount(obj) for obj in watched] == counts, "references to arguments kept"

    limit = n * BYTES_PER_CALL
    assert min(python) < limit, f"Python memory grew by {python} bytes per {n} calls"
    if heap is not None:
        assert min(heap) < limit, f"C heap grew by {heap} bytes per {n} calls"


def test_save_and_load_keep_memory_flat(tmp_path):
    path = tmp_path / "results.json"
    directory = tmp_path / "a directory"
    directory.mkdir()
    not_json = tmp_path / "not.json"
    not_json.write_text("{")
    an_object = tmp_path / "object.json"
    an_object.write_text(json.dumps({"mc": {}}))
    results = [MC, hc.BuildupResult()]
    cases = [
        (None, lambda: hc.BuildupResult.save(results, path)),
        (None, lambda: hc.BuildupResult.load(path)),
        (OSError, lambda: hc.BuildupResult.save(results, directory)),
        (OSError, lambda: hc.BuildupResult.load(tmp_path / "missing.json")),
        (OSError, lambda: hc.BuildupResult.load(directory)),
        (ValueError, lambda: hc.BuildupResult.load(not_json)),
        (TypeError, lambda: hc.BuildupResult.load(an_object)),
        (TypeError, lambda: hc.BuildupResult.save(results, b"bytes path")),
        (TypeError, lambda: hc.BuildupResult.save("results", path)),
        (ValueError, lambda: hc.BuildupResult.save([result_with({"k": float("nan")})], "\0")),
    ]
    for expected, action in cases:
        call = caller(("save/load", expected, action))
        met = call()
        assert met is expected or (expected is not None and met is not None and issubclass(met, expected)), met
        tracemalloc.start()
        try:
            python = growth_per_round(call, FILE_CALLS, python_bytes, FILE_ROUNDS)
        finally:
            tracemalloc.stop()
        assert min(python) < FILE_CALLS * BYTES_PER_CALL, f"Python memory grew by {python} bytes per {FILE_CALLS} calls"
        if HEAP_IN_USE:
            heap = growth_per_round(call, FILE_CALLS, HEAP_IN_USE, FILE_ROUNDS)
            assert min(heap) < FILE_CALLS * BYTES_PER_CALL, f"C heap grew by {heap} bytes per {FILE_CALLS} calls"
