"""Every entry point of the shield model, materials and calculations given bad input:
the documented exception, never a crash, and nothing left behind."""
from __future__ import annotations

import gc
import inspect
import math
import re
import sys
import tracemalloc

import pytest

import halcyte_core as hc

# The keys and fraction sums Material warns of are its own tests' subject (test_composition_checks.py);
# here they are inputs.
pytestmark = pytest.mark.filterwarnings("ignore:mass fractions sum:UserWarning",
                                        "ignore:composition key:UserWarning")

STEEL = hc.Material({"Fe": 0.98, "C": 0.02}, 7.85)
LAYERS = [hc.Layer(1.0), hc.Layer(2.0, STEEL)]
NEUTRON = hc.Source("neutron", 1e6)
RESULT = hc.calculate_photon_dose_rate(LAYERS, 1e6, "AP")

# entry point -> valid arguments by parameter name
ENTRY_POINTS = {
    "Layer": (hc.Layer, {"thickness": 1.0, "material": STEEL}),
    "Source": (hc.Source, {"particle": "photon", "energy": 1e6}),
    "Material": (hc.Material, {"composition": {"Fe": 1.0}, "density": 7.87, "fraction": "mass"}),
    "Material.mass_mix": (hc.Material.mass_mix, {"mat_a": STEEL, "frac_a": 1.0, "mat_b": STEEL, "frac_b": 1.0}),
    "Material.volume_mix": (hc.Material.volume_mix, {"mat_a": STEEL, "frac_a": 1.0, "mat_b": STEEL, "frac_b": 1.0}),
    "Material.nuclide_mass_fractions": (STEEL.nuclide_mass_fractions, {}),
    "BuildupModel.none": (hc.BuildupModel.none, {}),
    "BuildupModel.linear": (hc.BuildupModel.linear, {"a": 1.0}),
    "BuildupModel.polynomial": (hc.BuildupModel.polynomial, {"coeffs": [1.0]}),
    "BuildupModel.taylor": (hc.BuildupModel.taylor, {"a": 1.0, "alpha1": 0.1, "alpha2": 0.2}),
    "BuildupModel.constant": (hc.BuildupModel.constant, {"value": 1.0}),
    "BuildupModel.geometric_progression": (hc.BuildupModel.geometric_progression,
                                           {"b": 1.841, "c": 1.25, "a": -0.048, "xk": 19.49, "d": 0.014}),
    "BuildupModel.ans643": (hc.BuildupModel.ans643, {"material": "iron"}),
    "CalcResult.scale": (RESULT.scale, {"strength": 2.0}),
    "calculate_neutron_transmission_fraction": (hc.calculate_neutron_transmission_fraction,
                                                {"layers": LAYERS, "energy_ev": 1e6}),
    "calculate_photon_transmission_fraction": (hc.calculate_photon_transmission_fraction,
                                               {"layers": LAYERS, "energy_ev": 1e6}),
    "calculate_neutron_uncollided_flux": (hc.calculate_neutron_uncollided_flux,
                                          {"layers": LAYERS, "energy_ev": 1e6, "buildup": None}),
    "calculate_photon_uncollided_flux": (hc.calculate_photon_uncollided_flux,
                                         {"layers": LAYERS, "energy_ev": 1e6, "buildup": None}),
    "calculate_neutron_dose_rate": (hc.calculate_neutron_dose_rate,
                                    {"layers": LAYERS, "energy_ev": 1e6, "geometry": "AP", "buildup": None}),
    "calculate_photon_dose_rate": (hc.calculate_photon_dose_rate,
                                   {"layers": LAYERS, "energy_ev": 1e6, "geometry": "AP", "buildup": None}),
    "calculate_secondary_photon_dose": (hc.calculate_secondary_photon_dose,
                                        {"layers": LAYERS, "source": NEUTRON, "geometry": "AP",
                                         "neutron_buildup": None, "moderated": False,
                                         "photon_buildup": None}),
    "calculate_transmission": (hc.calculate_transmission, {"layers": LAYERS, "source": NEUTRON}),
    "calculate_flux": (hc.calculate_flux, {"layers": LAYERS, "source": NEUTRON, "buildup": None}),
    "calculate_dose": (hc.calculate_dose, {"layers": LAYERS, "source": NEUTRON, "geometry": "AP",
                                           "buildup": None}),
}
# the arguments that may be anything (resolved elsewhere) or have their own refusal message
FREE = {("calculate_flux", "buildup"), ("calculate_dose", "buildup"),
        ("calculate_secondary_photon_dose", "neutron_buildup")}
ENERGY_ARGS = {("Source", "energy"), *((n, "energy_ev") for n in ENTRY_POINTS if n.startswith("calculate_"))}
CHEAP = [n for n in ENTRY_POINTS if n != "calculate_secondary_photon_dose"]


def required(fn):
    return [p.name for p in inspect.signature(fn).parameters.values() if p.default is p.empty]


# ---- binding ----

@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_valid_call_by_position_and_by_keyword(name):
    if name == "calculate_secondary_photon_dose" and not hasattr(hc.SecondaryGammaResult, "total_dose"):
        pytest.skip("no coupled dose in this build")
    fn, args = ENTRY_POINTS[name]
    assert list(inspect.signature(fn).parameters) == list(args)
    fn(*args.values())
    fn(**args)


@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_argument_count_and_keyword_errors(name):
    fn, args = ENTRY_POINTS[name]
    values = list(args.values())
    with pytest.raises(TypeError):
        fn(*values, 1.0)
    with pytest.raises(TypeError, match="bogus"):
        fn(*values, bogus=1)
    with pytest.raises(TypeError):
        fn(**args, **{"": 1})
    for missing in required(fn):
        with pytest.raises(TypeError, match=missing):
            fn(**{k: v for k, v in args.items() if k != missing})
    if values:
        first = next(iter(args))
        with pytest.raises(TypeError, match=first):
            fn(*values, **{first: values[0]})


WRONG_TYPES = [object(), b"1", [1.0], {"a": 1}, "x", hc.Layer(1.0)]


@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_wrong_types_name_the_argument(name):
    fn, args = ENTRY_POINTS[name]
    for param, good in args.items():
        for bad in WRONG_TYPES:
            if (name, param) in FREE or type(bad) is type(good):
                continue
            with pytest.raises(TypeError) as info:
                fn(**{**args, param: bad})
            if (name, param) in ENERGY_ARGS:
                assert "must be a float or list of (energy_eV, weight) tuples" in str(info.value)
            else:
                assert param in str(info.value), (param, bad, str(info.value))


@pytest.mark.parametrize("name, param", sorted(FREE))
def test_unknown_buildup_objects_are_refused(name, param):
    fn, args = ENTRY_POINTS[name]
    if name == "calculate_secondary_photon_dose" and not hasattr(hc.SecondaryGammaResult, "total_dose"):
        pytest.skip("no coupled dose in this build")
    with pytest.raises(TypeError):
        fn(**{**args, param: object()})


# ---- odd numbers and objects ----

class Raising:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


class NotAFloat:
    def __float__(self):
        return "1.0"


class F(float):
    pass


class I(int):
    pass


class S(str):
    pass


class L(list):
    pass


NUMERIC = [(n, p) for n, (fn, a) in ENTRY_POINTS.items() for p, v in a.items() if type(v) is float]


@pytest.mark.parametrize("name, param", NUMERIC)
@pytest.mark.parametrize("bad", [Raising(ValueError("no")), Raising(OverflowError()), NotAFloat(), 10 ** 400],
                         ids=["raises", "overflow", "not-a-float", "huge-int"])
def test_failing_float_conversions(name, param, bad):
    fn, args = ENTRY_POINTS[name]
    with pytest.raises(TypeError) as info:
        fn(**{**args, param: bad})
    text = str(info.value)
    assert param in text or "must be a float or list of (energy_eV, weight) tuples" in text


@pytest.mark.parametrize("name, param", NUMERIC)
def test_interrupts_inside_a_conversion_pass_through(name, param):
    fn, args = ENTRY_POINTS[name]
    with pytest.raises(KeyboardInterrupt):
        fn(**{**args, param: Raising(KeyboardInterrupt())})


def test_interrupts_inside_spectrum_lines_and_compositions_pass_through():
    with pytest.raises(KeyboardInterrupt):
        hc.Source("photon", [(1e6, Raising(KeyboardInterrupt()))])
    with pytest.raises(KeyboardInterrupt):
        hc.calculate_photon_transmission_fraction([], [(Raising(KeyboardInterrupt()), 1.0)])
    with pytest.raises(KeyboardInterrupt):
        hc.Material({"Fe": Raising(KeyboardInterrupt())}, 1.0)
    with pytest.raises(KeyboardInterrupt):
        hc.BuildupModel.polynomial([1.0, Raising(KeyboardInterrupt())])


@pytest.mark.parametrize("name, param", [p for p in NUMERIC if p[0] in CHEAP])
@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, -0.0, 5e-324, 1.7976931348623157e308,
                                   F(2.0), I(3), True])
def test_any_double_gives_a_result_or_a_value_error(name, param, value):
    fn, args = ENTRY_POINTS[name]
    try:
        fn(**{**args, param: value})
    except ValueError as error:
        assert str(error)


@pytest.mark.parametrize("name", [n for n in CHEAP if n.startswith("calculate_") and "energy_ev" in
                                  ENTRY_POINTS[n][1]])
@pytest.mark.parametrize("lines", [[(math.nan, 1.0)], [(math.inf, 1.0)], [(1e6, 1.0), (math.nan, 0.0)],
                                   [(1e6, 1e300), (2e6, -1e300), (3e6, 1.0)]])
def test_odd_spectra_give_a_result_or_a_value_error(name, lines):
    fn, args = ENTRY_POINTS[name]
    try:
        r = fn(**{**args, "energy_ev": lines})
    except ValueError as error:
        assert str(error).startswith(("invalid energy", "energy "))
    else:
        value = r if isinstance(r, float) else r.flux
        assert not math.isnan(value)


# ---- arithmetic that overflows on the way: finite numbers, as the parts computed apart give ----

LEAD = hc.Material({"Pb": 1.0}, 11.35)
LEAD_GP = hc.BuildupModel.ans643("lead")


def line_dose(layers, energy, model=LEAD_GP):
    return hc.calculate_dose(layers, hc.Source("photon", energy), "AP", model).dose


def spectrum_of(layers, lines, scale=1.0):
    """The spectrum's dose as the weighted mean of its lines computed one by one (weights
    divided by `scale` first, so weights near the largest double can be summed)."""
    weights = [w / scale for _, w in lines]
    return sum(w * line_dose(layers, e) for (e, _), w in zip(lines, weights)) / sum(weights)


WEAK_LINE = [(1e5, 1e-6), (6.617e5, 0.85)]
HUGE_WEIGHTS = [(6.617e5, 1e308), (1.25e6, 1e308), (1e5, 5e307)]
OVERFLOWS = {
    # a low-energy line whose build-up factor passes the largest double: small, but not 0
    "20 cm lead at 100 keV": (lambda: line_dose([hc.Layer(20.0, LEAD)], 1e5) / line_dose([hc.Layer(10.0, LEAD)], 1e5),
                              None),
    "one weak line spoils no spectrum": (
        lambda: hc.calculate_dose([hc.Layer(40.0, LEAD)], hc.Source("photon", WEAK_LINE), "AP", LEAD_GP).dose,
        lambda: spectrum_of([hc.Layer(40.0, LEAD)], WEAK_LINE)),
    "weights of 1e308": (
        lambda: hc.calculate_dose([hc.Layer(5.0, LEAD)], hc.Source("photon", HUGE_WEIGHTS), "AP", LEAD_GP).dose,
        lambda: spectrum_of([hc.Layer(5.0, LEAD)], HUGE_WEIGHTS, scale=1e300)),
    "importance through 40 cm of lead at 100 keV": (
        lambda: hc.importance_at([hc.Layer(40.0, LEAD)], hc.Source("photon", 1e5), hc.Quantity.dose("AP"), 30.0,
                                 LEAD_GP),
        lambda: 4 * math.pi * 30.0 ** 2 * line_dose([hc.Layer(30.0, LEAD)], 1e5)),
    "weight windows through 40 cm of lead at 100 keV reach the outer surface": (
        lambda: hc.build_weight_windows_maybe([hc.Layer(40.0, LEAD)], hc.Source("photon", 1e5),
                                              hc.Quantity.dose("AP"), "photon", buildup=LEAD_GP).r_grid[-1],
        lambda: 40.0),
}


@pytest.mark.parametrize("case", OVERFLOWS)
def test_overflowing_intermediates_give_finite_numbers(case):
    call, reference = OVERFLOWS[case]
    value = call()
    assert math.isfinite(value) and value >= 0
    if reference is None:
        assert 0 < value < 1e-50
    else:
        assert value == pytest.approx(reference(), rel=1e-12, abs=1e-300)


def test_subclasses_of_the_accepted_types():
    r = hc.calculate_photon_dose_rate(L(LAYERS), F(1e6), S("AP"), None)
    assert r.dose == RESULT.dose
    assert hc.calculate_photon_dose_rate(tuple(LAYERS), I(1000000), "AP").dose == RESULT.dose
    assert hc.Layer(F(2.0), STEEL).thickness == 2.0
    assert hc.Source(S("photon"), I(5)).energy == 5.0
    assert hc.Material({S("Fe"): F(1.0)}, I(8), S("atom")).fraction == "atom"


class BrokenSequence:
    def __len__(self):
        raise RuntimeError("broken")

    def __getitem__(self, i):
        raise RuntimeError("broken")


class EndlessLength:
    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        raise IndexError


@pytest.mark.parametrize("bad", [BrokenSequence(), iter(LAYERS), "layers", {0: LAYERS[0]},
                                 [LAYERS[0], None], [STEEL], range(3)],
                         ids=["broken", "iterator", "str", "dict", "none-item", "material", "range"])
@pytest.mark.parametrize("name", [n for n in CHEAP if "layers" in ENTRY_POINTS[n][1]])
def test_bad_layer_sequences(name, bad):
    fn, args = ENTRY_POINTS[name]
    with pytest.raises(TypeError, match="layers"):
        fn(**{**args, "layers": bad})


@pytest.mark.parametrize("name", [n for n in CHEAP if "layers" in ENTRY_POINTS[n][1]])
def test_a_memory_error_while_reading_layers_is_not_hidden(name):
    # tuple() of a sequence claiming sys.maxsize items fails with MemoryError; so does the call.
    fn, args = ENTRY_POINTS[name]
    with pytest.raises(MemoryError):
        tuple(EndlessLength())
    with pytest.raises(MemoryError):
        fn(**{**args, "layers": EndlessLength()})


@pytest.mark.parametrize("bad", [BrokenSequence(), "1.0", {1.0: 2.0}, [1.0, "2"], iter([1.0]), 1.0])
def test_bad_polynomial_coefficients(bad):
    with pytest.raises(TypeError, match="coeffs"):
        hc.BuildupModel.polynomial(bad)


def test_huge_sequences():
    many = [hc.Layer(0.001)] * 100_000
    r = hc.calculate_photon_uncollided_flux(many, 1e6)
    assert r.total_distance_cm == pytest.approx(100.0, rel=1e-9, abs=0)
    lines = [(1e6, 1.0)] * 100_000
    assert hc.calculate_photon_dose_rate(LAYERS, lines, "AP").dose == pytest.approx(RESULT.dose, rel=1e-9, abs=0)
    assert repr(hc.Source("neutron", lines)) == "Source(particle='neutron', energy=100000 lines)"
    assert repr(hc.BuildupModel.polynomial([0.0] * 100_000)).count("0.0") == 100_000
    # Fe54 ... Fe58 are nuclides, every other Fe<n> is n atoms of natural iron
    big = hc.Material({f"Fe{i}": 1.0 for i in range(1, 5000)}, 1.0).nuclide_mass_fractions()
    assert sorted(big) == ["Fe54", "Fe56", "Fe57", "Fe58"]
    assert sum(big.values()) == pytest.approx(1.0, rel=1e-12, abs=0)


@pytest.mark.parametrize("text", ["ÄP", "\ud800", "A\udcffP", "ap\0", "\U0010ffff"])
def test_non_ascii_and_surrogate_text(text):
    with pytest.raises(ValueError) as info:
        hc.calculate_photon_dose_rate(LAYERS, 1e6, text)
    assert str(info.value).startswith("invalid geometry")
    assert text.replace("\0", "\\0") in str(info.value)
    with pytest.raises(ValueError) as info:
        hc.Source(text, 1.0)
    assert str(info.value) == f"particle must be 'neutron' or 'photon', got '{text}'"
    with pytest.raises(ValueError) as info:
        hc.Material({"Fe": 1.0}, 1.0, text)
    assert str(info.value).startswith("invalid fraction mode") and text.replace("\0", "\\0") in str(info.value)
    with pytest.raises(ValueError):
        hc.Material({text: 1.0}, 1.0)


# ---- huge inputs are not repeated whole in messages ----

HUGE_TEXT = "\u00e9x" * 500_000  # a million characters, 1.5 MB of UTF-8
# name -> (call with the huge text, how the message starts, how it ends)
HUGE_TEXT_CALLS = {
    "geometry": (lambda t: hc.calculate_dose(LAYERS, NEUTRON, t), "invalid geometry \"éx",
                 'must be one of ["AP", "PA", "RLAT", "LLAT", "ROT", "ISO"]'),
    "particle": (lambda t: hc.Source(t, 1.0), "particle must be 'neutron' or 'photon', got 'éx", "éx'"),
    "composition key": (lambda t: hc.Material({t: 1.0}, 1.0).nuclide_mass_fractions(),
                        "failed to parse chemical formula: unexpected character 'é'", "éx'"),
    "ans643 material": (lambda t: hc.BuildupModel.ans643(t), "invalid build-up model: unknown ans643 material",
                        "uranium, or water)"),
    "fraction mode": (lambda t: hc.Material({"H": 1.0}, 1.0, t), "", '(expected "mass" or "atom")'),
    "target particle": (lambda t: hc.build_weight_windows_maybe(LAYERS, NEUTRON, hc.Quantity.flux(), t),
                        "target_particle must be 'neutron' or 'photon', got 'éx", "éx'"),
    "keyword": (lambda t: hc.calculate_dose(LAYERS, NEUTRON, "AP", **{t: 1}),
                "calculate_dose() got an unexpected keyword argument 'éx", "éx'"),
    "result key": (lambda t: hc.BuildupResult.from_dict({"mc": {t: "1"}}), "BuildupResult.mc value at key 'éx",
                   "' must be float, got str"),
}


@pytest.mark.parametrize("name", HUGE_TEXT_CALLS)
def test_messages_show_an_excerpt_of_a_huge_input(name):
    call, start, end = HUGE_TEXT_CALLS[name]
    with pytest.raises((TypeError, ValueError)) as info:
        call(HUGE_TEXT)
    text = str(info.value)
    assert len(text.encode()) < 2100 and text.startswith(start) and text.endswith(end), text[:200]
    head, left_out, tail = re.fullmatch(r"(.*)\.\.\. \((\d+) bytes left out\) \.\.\.(.*)", text, re.S).groups()
    assert len(head.encode()) + int(left_out) + len(tail.encode()) > len(HUGE_TEXT.encode())


# ---- nothing left behind ----

def failing_calls():
    return [
        lambda: hc.Layer(-1.0),
        lambda: hc.Layer("x"),
        lambda: hc.Source("gamma", 1.0),
        lambda: hc.Source("photon", [[1.0, 1.0, 1.0]]),
        lambda: hc.Material({"Fe": 0.0}, 1.0),
        lambda: hc.Material({"Fe": 1.0}, 1.0, 5),
        lambda: hc.Material({"Xx": 1.0}, 1.0),
        lambda: hc.Material({"FE": 1.0}, 1.0),
        lambda: hc.Material({"Ca(OH)2": 1.0}, 1.0),
        lambda: hc.Material.mass_mix(STEEL, -1, STEEL, 1),
        lambda: hc.BuildupModel.polynomial([1.0, "x"]),
        lambda: RESULT.scale(-1.0),
        lambda: hc.calculate_photon_dose_rate(LAYERS, 1e6, "ap"),
        lambda: hc.calculate_photon_dose_rate(LAYERS, 5000.0, "AP"),
        lambda: hc.calculate_neutron_dose_rate(LAYERS, 1e9, "AP"),
        lambda: hc.calculate_photon_uncollided_flux(LAYERS, [(1e6, 1.0), (-1.0, 1.0)]),
        lambda: hc.calculate_flux(LAYERS, hc.Source("photon", []), object()),
        lambda: hc.calculate_transmission(LAYERS, "source"),
        lambda: hc.calculate_dose(LAYERS, NEUTRON, "AP", bogus=1),
        lambda: hc.calculate_photon_transmission_fraction(LAYERS, Raising(ValueError("no"))),
    ]


def test_failing_calls_leak_nothing():
    calls = failing_calls()
    watched = [STEEL, RESULT, NEUTRON, *LAYERS]

    def run(times):
        for _ in range(times):
            for call in calls:
                try:
                    call()
                except (TypeError, ValueError):
                    pass

    run(50)
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        run(20)
        gc.collect()
        before, _ = tracemalloc.get_traced_memory()
        run(1000)
        gc.collect()
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert after - before < 20_000, f"{after - before} bytes kept by 1000 rounds of failing calls"
    assert [sys.getrefcount(o) for o in watched] == counts


# ---- shields at the edges of the arithmetic: refused with the limit, or a number ----

WATER = hc.Material({"H2O": 1.0}, 1.0)
LIMIT_TEXT = "is above the limit of 1e100 cm"
# name -> (layers, refused): an outer radius above 1e100 cm is refused by every entry point that
# takes a shield; below it every result is a number (inf where 1/R² overflows), never NaN.
EDGE_SHIELDS = {
    "inner-radius-above-half-max": ([hc.Layer(9e307, STEEL), hc.Layer(10.0, WATER)], True),
    "sum-overflows": ([hc.Layer(1e308, STEEL), hc.Layer(1e308)], True),
    "above-sqrt-max": ([hc.Layer(2e154, STEEL)], True),
    "void-above-the-limit": ([hc.Layer(1e200), hc.Layer(10.0, WATER)], True),
    "just-above-the-limit": ([hc.Layer(1e100, STEEL), hc.Layer(1e90)], True),
    "at-the-limit": ([hc.Layer(1e100, STEEL)], False),
    "thin-inner-layer": ([hc.Layer(1e-160, WATER), hc.Layer(10.0, STEEL)], False),
    "subnormal-inner-layer": ([hc.Layer(5e-324, WATER), hc.Layer(1.0, STEEL)], False),
    "near-void-inner-layer": ([hc.Layer(10.0, hc.Material({"H2O": 1.0}, 1e-20)), hc.Layer(10.0, STEEL)], False),
    "tiny-shield": ([hc.Layer(1e-200, STEEL)], False),
    "near-void-thin-shield": ([hc.Layer(1e-20, hc.Material({"H2O": 1.0}, 1e-300))], False),
    # more than 16 runs (taken along rays), one layer below the rounding of its radius
    "many-runs-below-rounding": ([hc.Layer(1e50, WATER)] + [hc.Layer(1e-9 if k % 5 == 2 else 1.0, STEEL if k % 2 else WATER)
                                                         for k in range(20)], False),
}
SECONDARY = hc.Quantity.secondary_photon_dose("AP")


def outer_radius(layers):
    return sum(layer.thickness for layer in layers)


# every entry point that takes a shield, and the variants of the coupled dose
SHIELD_CALLS = {
    "neutron-transmission": lambda l: hc.calculate_neutron_transmission_fraction(l, 1e6),
    "photon-transmission-spectrum": lambda l: hc.calculate_photon_transmission_fraction(l, [(1e6, 1.0), (2e6, 1.0)]),
    "neutron-flux": lambda l: hc.calculate_neutron_uncollided_flux(l, 1e6),
    "photon-flux": lambda l: hc.calculate_photon_uncollided_flux(l, 1e6, hc.BuildupModel.linear(1.0)),
    "neutron-dose": lambda l: hc.calculate_neutron_dose_rate(l, 1e6, "AP"),
    "photon-dose": lambda l: hc.calculate_photon_dose_rate(l, 1e6, "AP"),
    "transmission": lambda l: hc.calculate_transmission(l, NEUTRON),
    "flux-spectrum": lambda l: hc.calculate_flux(l, hc.Source("photon", [(1e6, 1.0), (3e6, 1.0)])),
    "dose": lambda l: hc.calculate_dose(l, NEUTRON, "AP"),
    "secondary": lambda l: hc.calculate_secondary_photon_dose(l, NEUTRON, "AP"),
    "secondary-moderated": lambda l: hc.calculate_secondary_photon_dose(l, NEUTRON, "AP", moderated=True),
    "secondary-built-up": lambda l: hc.calculate_secondary_photon_dose(
        l, NEUTRON, "AP", photon_buildup=hc.BuildupModel.ans643("iron")),
    "importance-flux": lambda l: hc.importance_at(l, NEUTRON, hc.Quantity.flux(), 5.0),
    "importance-secondary": lambda l: hc.importance_at(l, NEUTRON, SECONDARY, 15.0),
    "radial-grid-secondary": lambda l: hc.build_radial_grid(l, NEUTRON, SECONDARY, 3.0, 0.0),
    "plan-secondary": lambda l: hc.build_weight_windows_maybe(l, NEUTRON, SECONDARY, "photon", 3.0, 0.0),
    "grid-diagnostics": lambda l: hc.grid_diagnostics([0.0, 0.5 * outer_radius(l), outer_radius(l)], l),
}


def numbers_in(value):
    if isinstance(value, float):
        return [value]
    if isinstance(value, (list, tuple)):
        return [x for item in value for x in numbers_in(item)]
    if value is None:
        return []
    return [getattr(value, name) for name in dir(value)
            if not name.startswith("_") and isinstance(getattr(value, name), float)] + [
        x for name in ("r_grid", "lower_bounds") if hasattr(value, name) for x in numbers_in(getattr(value, name))]


def edge_outcome(call, layers):
    try:
        value = call(layers)
    except ValueError as error:
        return "refused" if LIMIT_TEXT in str(error) else f"ValueError: {error}"
    nan = [x for x in numbers_in(value) if math.isnan(x)]
    return "NaN" if nan else "number"


def edge_outcomes_in_a_child(cases):
    """Runs each (shield, call) with the address space capped 2 GB above the parent's (a call that
    grew without bound dies of MemoryError there); the sanitized build cannot be capped."""
    import multiprocessing
    import os
    import resource

    def run(connection):
        if "libasan" not in os.environ.get("LD_PRELOAD", ""):
            with open("/proc/self/status") as status:
                size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
            resource.setrlimit(resource.RLIMIT_AS, (size + 2 * 2**30, resource.RLIM_INFINITY))
        out = {}
        for shield, call in cases:
            try:
                out[shield, call] = edge_outcome(SHIELD_CALLS[call], EDGE_SHIELDS[shield][0])
            except MemoryError:
                out[shield, call] = "MemoryError"
        connection.send(out)

    context = multiprocessing.get_context("fork")
    parent, child = context.Pipe()
    process = context.Process(target=run, args=(child,))
    process.start()
    outcomes = parent.recv()
    process.join()
    return outcomes


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the child reads /proc/self/status")
def test_shields_at_the_edges_are_refused_with_the_limit_or_give_numbers():
    cases = [(shield, call) for shield in EDGE_SHIELDS for call in SHIELD_CALLS]
    outcomes = edge_outcomes_in_a_child(cases)
    expected = {case: "refused" if EDGE_SHIELDS[case[0]][1] else "number" for case in cases}
    assert {case: got for case, got in outcomes.items() if got != expected[case]} == {}
