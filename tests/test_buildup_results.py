"""BuildupResult and InterpolationResult: defaults, dicts held by reference, setter
validation (also against hostile values, keys and dict subclasses), scale, to_dict,
from_dict, synthesize_dose_totals, reprs, deletion rules, subclasses and cycles."""

import fractions
import gc
import math
import os
import sys
import tracemalloc
import weakref

import math

import pytest

import halcyte_core as hc

MAPS = ("mc", "mc_std_dev", "pk", "buildup")
MISSING_ALL = (
    "BuildupResult.from_dict: dict missing all of 'mc', 'mc_std_dev', 'pk', 'buildup' - looks like a "
    "malformed or wrong-shape payload."
)


def value_error_text(field, key_text, type_text):
    return f"BuildupResult.{field} value at key {key_text} must be float, got {type_text}"


# ---- hostile objects ----


class FloatRaises:
    def __float__(self):
        raise ValueError("no float for you")


class FloatReturnsStr:
    def __float__(self):
        return "1.0"


class Indexable:
    def __index__(self):
        return 7


class ReprRaises:
    def __hash__(self):
        return 1

    def __repr__(self):
        raise RuntimeError("no repr")


class NamelessMeta(type):
    @property
    def __name__(cls):
        raise RuntimeError("no name")


class Nameless(metaclass=NamelessMeta):
    pass


class Interrupts:
    def __float__(self):
        raise KeyboardInterrupt


class TrackedDict(dict):
    """A dict subclass whose overrides the record must not need."""

    def __iter__(self):
        raise AssertionError("iterated through the override")

    def items(self):
        raise AssertionError("items() through the override")


# ---- construction and defaults ----


def test_new_result_has_fresh_defaults():
    a, b = hc.BuildupResult(), hc.BuildupResult()
    for name in MAPS:
        assert getattr(a, name) == {}
        assert getattr(a, name) is not getattr(b, name)
    assert a.optical_thickness == 0.0 and type(a.optical_thickness) is float
    assert a.source_strength == 1.0 and type(a.source_strength) is float
    assert repr(a) == "BuildupResult(mc={}, mc_std_dev={}, pk={}, buildup={}, optical_thickness=0, source_strength=1)"


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"mc": {}})])
def test_constructor_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        hc.BuildupResult(*args, **kwargs)


def test_maps_are_held_by_reference():
    r = hc.BuildupResult()
    for name in MAPS:
        d = {"flux-neutron": 1.5}
        setattr(r, name, d)
        assert getattr(r, name) is d
        d["dose-AP-neutron"] = 2  # later changes show through, unvalidated
        assert getattr(r, name)["dose-AP-neutron"] == 2
    r.mc["bad"] = "text"  # accepted silently through the getter
    assert r.mc["bad"] == "text"
    with pytest.raises(TypeError) as info:
        r.scale(2.0)
    assert "BuildupResult" not in str(info.value)  # Python's own conversion error


def test_repr_shows_maps_and_plain_numbers():
    r = hc.BuildupResult()
    r.mc = {"flux-neutron": 3, "dose-AP-neutron": 1e-7}
    r.buildup = {"flux-neutron": 1.0}
    r.optical_thickness = 1e21
    assert repr(r) == (
        "BuildupResult(mc={'flux-neutron': 3, 'dose-AP-neutron': 1e-07}, mc_std_dev={}, pk={}, "
        "buildup={'flux-neutron': 1.0}, optical_thickness=1000000000000000000000, source_strength=1)"
    )
    r.optical_thickness = -0.0
    assert "optical_thickness=-0," in repr(r)


def test_repr_survives_maps_that_hold_the_result_or_fail_to_repr():
    r = hc.BuildupResult()
    r.mc["self"] = r
    assert repr(r).startswith("BuildupResult(mc={'self': BuildupResult(...)}")
    r.mc = {ReprRaises(): 1.0}
    assert repr(r).startswith("BuildupResult(mc=, mc_std_dev={}")


def test_repr_of_an_entry_that_replaces_the_map():
    r = hc.BuildupResult()

    class Replaces:
        def __repr__(self):
            r.mc = {}
            return "replaced"

    r.mc = {"k": 1.0}
    r.mc["k"] = Replaces()
    assert repr(r).startswith("BuildupResult(mc={'k': replaced}, mc_std_dev={}")
    assert r.mc == {}


# ---- setters ----


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("mc", {"flux-neutron": "1.0"}, value_error_text("mc", "'flux-neutron'", "str")),
        ("mc_std_dev", {"a": 1.0, "b": None}, value_error_text("mc_std_dev", "'b'", "NoneType")),
        ("pk", {3: [1.0]}, value_error_text("pk", "3", "list")),
        ("buildup", {("x", 1): FloatRaises()}, value_error_text("buildup", "('x', 1)", "FloatRaises")),
        ("mc", {"k": FloatReturnsStr()}, value_error_text("mc", "'k'", "FloatReturnsStr")),
        ("mc", {ReprRaises(): "x"}, value_error_text("mc", "<unrepr>", "str")),
        ("pk", {"k": Nameless()}, value_error_text("pk", "'k'", "<unknown>")),
        ("buildup", {"é\n": b"1"}, value_error_text("buildup", repr("é\n"), "bytes")),
    ],
)
def test_setter_refuses_values_that_do_not_convert(field, value, message):
    r = hc.BuildupResult()
    old = getattr(r, field)
    with pytest.raises(TypeError) as info:
        setattr(r, field, value)
    assert str(info.value) == message
    # A TypeError of the conversion is replaced; any other exception the value raised is the cause.
    (raised,) = [e for e in value.values() if not isinstance(e, float)]
    try:
        math.isfinite(raised)  # the C API's float conversion, as the module uses it
    except TypeError:
        assert info.value.__cause__ is None and info.value.__context__ is None
    except Exception as error:
        assert type(info.value.__cause__) is type(error) and str(info.value.__cause__) == str(error)
    assert getattr(r, field) is old


@pytest.mark.parametrize(
    "value",
    [{"a": 1}, {"a": True}, {"a": Indexable()}, {"a": fractions.Fraction(1, 3)}, {"a": float("nan")}, {}],
)
def test_setter_accepts_anything_float_converts_and_stores_it_unchanged(value):
    r = hc.BuildupResult()
    r.pk = value
    assert r.pk is value
    if value:
        assert type(r.pk["a"]) is type(value["a"])


def test_setter_accepts_dict_subclass_without_calling_its_overrides():
    d = TrackedDict(k=2.0)
    r = hc.BuildupResult()
    r.buildup = d
    assert r.buildup is d
    bad = TrackedDict(k="x")
    with pytest.raises(TypeError, match="buildup value at key 'k'"):
        r.buildup = bad


@pytest.mark.parametrize("value", [None, [("a", 1.0)], "abc", 3.0])
def test_setter_requires_a_dict(value):
    r = hc.BuildupResult()
    with pytest.raises(TypeError, match="'value'"):
        r.mc = value


def test_setter_lets_base_exceptions_through():
    r = hc.BuildupResult()
    with pytest.raises(KeyboardInterrupt):
        r.mc = {"k": Interrupts()}
    assert r.mc == {}


def test_optical_thickness_setter():
    r = hc.BuildupResult()
    r.optical_thickness = 3
    assert r.optical_thickness == 3.0 and type(r.optical_thickness) is float
    r.optical_thickness = -2.5  # no range check
    assert r.optical_thickness == -2.5
    with pytest.raises(TypeError, match="'value'"):
        r.optical_thickness = "1.0"
    assert r.optical_thickness == -2.5


@pytest.mark.parametrize("cls, args, name", [
    *[(hc.BuildupResult, (), n) for n in (*MAPS, "optical_thickness")],
    *[(hc.InterpolationResult, (1.0, 0.1), n) for n in ("value", "sigma", "is_extrapolated", "extrapolated_axes")],
])
def test_deleting_a_writable_property(cls, args, name):
    obj = cls(*args)
    with pytest.raises(AttributeError) as info:
        delattr(obj, name)
    assert str(info.value) == "can't delete attribute"


def test_source_strength_is_read_only():
    r = hc.BuildupResult()
    for action in (lambda: setattr(r, "source_strength", 2.0), lambda: delattr(r, "source_strength")):
        with pytest.raises(AttributeError) as info:
            action()
        assert str(info.value) != "can't delete attribute"
    assert r.source_strength == 1.0
    assert hc.BuildupResult.source_strength.__doc__.startswith(
        "Source strength baked into `mc`, `mc_std_dev`, and `pk`.")


# ---- scale ----


def filled(mc=None, std=None, pk=None, buildup=None, tau=0.0):
    r = hc.BuildupResult()
    r.mc = dict(mc or {})
    r.mc_std_dev = dict(std or {})
    r.pk = dict(pk or {})
    r.buildup = dict(buildup or {})
    r.optical_thickness = tau
    return r


def test_scale_multiplies_strength_dependent_maps_only():
    r = filled({"f": 3, "g": 2.0}, {"f": 0.5}, {"f": 1.5}, {"f": 2, "g": 1.0}, tau=4.5)
    s = r.scale(4.0)
    assert list(s.mc.items()) == [("f", 12.0), ("g", 8.0)] and type(s.mc["f"]) is float
    assert s.mc_std_dev == {"f": 2.0} and s.pk == {"f": 6.0}
    assert s.buildup == {"f": 2, "g": 1.0} and type(s.buildup["f"]) is int  # copied, not converted
    assert s.buildup is not r.buildup
    assert s.optical_thickness == 4.5 and s.source_strength == 4.0
    assert r.source_strength == 1.0 and r.mc == {"f": 3, "g": 2.0}  # the original is unchanged


def test_scale_replaces_rather_than_compounds():
    r = filled({"f": 3.0}, {"f": 0.3}, {"f": 1.5})
    twice = r.scale(1e10).scale(5e9)
    once = r.scale(5e9)
    assert twice.source_strength == once.source_strength == 5e9
    for name in ("mc", "mc_std_dev", "pk"):
        assert getattr(twice, name) == pytest.approx(getattr(once, name), rel=1e-15, abs=0)


@pytest.mark.parametrize("strength, shown", [(0, "0"), (-1.5, "-1.5"), (float("nan"), "NaN"),
                                             (-0.0, "-0"), (float("-inf"), "-inf"), (-1e-7, "-0.0000001")])
def test_scale_refuses_strength_not_above_zero(strength, shown):
    with pytest.raises(ValueError) as info:
        hc.BuildupResult().scale(strength)
    assert str(info.value) == f"invalid source strength: {shown} (must be > 0)"


@pytest.mark.parametrize("call", [lambda r: r.scale("2"), lambda r: r.scale(), lambda r: r.scale(1.0, 2.0),
                                  lambda r: r.scale(factor=2.0)])
def test_scale_argument_errors(call):
    with pytest.raises(TypeError):
        call(hc.BuildupResult())


def test_scale_keyword_and_int_strength():
    assert hc.BuildupResult().scale(strength=3).source_strength == 3.0


# ---- to_dict / from_dict ----


def test_to_dict_passes_the_stored_maps_through():
    r = filled({"f": 1.0}, tau=2.0).scale(3.0)
    d = r.to_dict()
    assert list(d) == [*MAPS, "optical_thickness", "source_strength"]
    for name in MAPS:
        assert d[name] is getattr(r, name)
    assert d["optical_thickness"] == 2.0 and d["source_strength"] == 3.0
    back = hc.BuildupResult.from_dict(d)
    for name in MAPS:
        assert getattr(back, name) is d[name]
    assert (back.optical_thickness, back.source_strength) == (2.0, 3.0)


@pytest.mark.parametrize("payload", [{}, {"optical_thickness": 1.0}, {"MC": {}}, {"source_strength": 2.0}])
def test_from_dict_needs_one_of_the_maps(payload):
    with pytest.raises(ValueError) as info:
        hc.BuildupResult.from_dict(payload)
    assert str(info.value) == MISSING_ALL


@pytest.mark.parametrize("key", MAPS)
def test_from_dict_with_one_map_present(key):
    r = hc.BuildupResult.from_dict({key: {}, "extra": object()})
    for name in MAPS:
        assert getattr(r, name) == {}
    assert (r.optical_thickness, r.source_strength) == (0.0, 1.0)


@pytest.mark.parametrize(
    "payload, error, text",
    [
        ({"mc": None}, TypeError, None),
        ({"mc": {}, "pk": [1.0]}, TypeError, None),
        ({"buildup": {"flux-neutron": "x"}}, TypeError, value_error_text("buildup", "'flux-neutron'", "str")),
        # Maps are validated in field order: the first bad one is reported.
        ({"pk": {"a": "x"}, "mc": {"b": None}}, TypeError, value_error_text("mc", "'b'", "NoneType")),
        ({"mc": {}, "optical_thickness": "1"}, TypeError,
         "BuildupResult.from_dict value at key 'optical_thickness' must be float, got str"),
        ({"mc": {}, "source_strength": None}, TypeError,
         "BuildupResult.from_dict value at key 'source_strength' must be float, got NoneType"),
        # a key a save would write as the str '1', which a load would not read back as the same key
        ({"mc": {1: 2.0}}, TypeError, "BuildupResult.mc key 1 must be str, got int"),
        ({"mc": {"a": 1.0}, "pk": {("x", 1): 1.0}}, TypeError, "BuildupResult.pk key ('x', 1) must be str, got tuple"),
    ],
)
def test_from_dict_failures(payload, error, text):
    with pytest.raises(error) as info:
        hc.BuildupResult.from_dict(payload)
    if text is not None:
        assert str(info.value) == text


def test_from_dict_keeps_values_unchanged_and_scalars_unchecked():
    r = hc.BuildupResult.from_dict({"mc": {"flux-neutron": 3}, "optical_thickness": -1, "source_strength": -2})
    assert r.mc["flux-neutron"] == 3 and type(r.mc["flux-neutron"]) is int
    assert (r.optical_thickness, r.source_strength) == (-1.0, -2.0)
    assert hc.BuildupResult.from_dict({"mc": {"flux-neutron": 3}}).scale(2.0).mc["flux-neutron"] == 6.0


class ContainsRaises(dict):
    def __contains__(self, key):
        raise RuntimeError("no membership")


class ContainsOnlyPk(dict):
    def __contains__(self, key):
        return key == "pk"


def test_from_dict_membership_goes_through_the_mapping_protocol():
    with pytest.raises(ValueError) as info:  # a raising membership test counts as absent
        hc.BuildupResult.from_dict(ContainsRaises(mc={}))
    assert str(info.value) == MISSING_ALL
    r = hc.BuildupResult.from_dict(ContainsOnlyPk(mc={"a": "not read"}, pk={"b": 1.0}))
    assert r.mc == {} and r.pk == {"b": 1.0}


@pytest.mark.parametrize("d", [None, [("mc", {})], "mc"])
def test_from_dict_requires_a_dict(d):
    with pytest.raises(TypeError, match="'d'"):
        hc.BuildupResult.from_dict(d)


def test_from_dict_is_static_and_gives_a_base_instance():
    class Sub(hc.BuildupResult):
        pass

    r = Sub().from_dict({"mc": {}})
    assert type(r) is hc.BuildupResult
    assert type(Sub().scale(2.0)) is hc.BuildupResult


# ---- synthesize_dose_totals ----


def test_synthesize_adds_totals_from_neutron_and_coupled_photon():
    r = filled({"dose-AP-neutron": 3e-12, "dose-AP-coupled-photon": 1e-12},
               {"dose-AP-neutron": 3e-13, "dose-AP-coupled-photon": 4e-13},
               {"dose-AP-neutron": 2e-12})
    assert r.synthesize_dose_totals() is None
    assert r.mc["dose-AP-total"] == pytest.approx(4e-12, rel=1e-15, abs=0)
    assert r.mc_std_dev["dose-AP-total"] == pytest.approx(5e-13, rel=1e-15, abs=0)
    assert r.pk["dose-AP-total"] == 2e-12 and r.pk["dose-AP-coupled-photon"] == 2e-12
    assert r.buildup["dose-AP-total"] == pytest.approx(2.0, rel=1e-15, abs=0)
    assert r.buildup["dose-AP-coupled-photon"] == pytest.approx(0.5, rel=1e-15, abs=0)
    before = {name: dict(getattr(r, name)) for name in MAPS}
    r.synthesize_dose_totals()  # idempotent
    assert {name: getattr(r, name) for name in MAPS} == before


@pytest.mark.parametrize(
    "mc, std, pk, expected",
    [
        # Only the neutron dose: nothing to add.
        ({"dose-AP-neutron": 1.0}, {}, {}, {"mc": {}, "mc_std_dev": {}, "pk": {}, "buildup": {}}),
        # Both doses, no point-kernel value: totals in mc and mc_std_dev (missing deviations count 0).
        ({"dose-AP-neutron": 1, "dose-AP-coupled-photon": 2}, {"dose-AP-coupled-photon": 0.5}, {},
         {"mc": {"dose-AP-total": 3.0}, "mc_std_dev": {"dose-AP-total": 0.5}, "pk": {}, "buildup": {}}),
        # A zero neutron point-kernel value: pk total 0.0 and no build-up, photon pk untouched.
        ({"dose-ISO-neutron": 1.0, "dose-ISO-coupled-photon": 2.0}, {}, {"dose-ISO-neutron": 0,
                                                                           "dose-ISO-coupled-photon": 9},
         {"mc": {"dose-ISO-total": 3.0}, "mc_std_dev": {"dose-ISO-total": 0.0}, "pk": {"dose-ISO-total": 0.0},
          "buildup": {}}),
        # Geometries in canonical order; a geometry missing its photon dose is skipped.
        ({"dose-ROT-neutron": 1.0, "dose-ROT-coupled-photon": 1.0, "dose-PA-neutron": 2.0,
          "dose-PA-coupled-photon": 2.0, "dose-LLAT-neutron": 5.0}, {}, {},
         {"mc": {"dose-PA-total": 4.0, "dose-ROT-total": 2.0},
          "mc_std_dev": {"dose-PA-total": 0.0, "dose-ROT-total": 0.0}, "pk": {}, "buildup": {}}),
    ],
)
def test_synthesize_cases(mc, std, pk, expected):
    r = filled(mc, std, pk)
    r.synthesize_dose_totals()
    for name in MAPS:
        original = {"mc": mc, "mc_std_dev": std, "pk": pk, "buildup": {}}[name]
        added = {k: v for k, v in getattr(r, name).items() if k not in original or k.endswith("-total")}
        assert added == expected[name], name
        assert list(added) == list(expected[name]), name
    if "dose-ISO-coupled-photon" in pk:
        assert r.pk["dose-ISO-coupled-photon"] == 9


def test_synthesize_failure_keeps_earlier_entries():
    r = filled({"dose-AP-neutron": 1.0, "dose-AP-coupled-photon": 1.0, "dose-PA-neutron": 1.0})
    r.mc["dose-PA-coupled-photon"] = "x"
    with pytest.raises(TypeError):
        r.synthesize_dose_totals()
    assert r.mc["dose-AP-total"] == 2.0 and "dose-PA-total" not in r.mc


def test_synthesize_survives_a_conversion_that_replaces_the_maps():
    r = hc.BuildupResult()

    class Swapper:
        def __float__(self):
            r.mc = {}
            r.pk = {}
            return 1.0

    r.mc["dose-AP-neutron"] = Swapper()
    held = r.mc
    held["dose-AP-coupled-photon"] = 2.0
    r.synthesize_dose_totals()
    assert held["dose-AP-total"] == 3.0  # written into the maps the call started with
    assert r.mc == {}


def test_conversions_that_empty_the_dict_being_read():
    d = {}

    class Clears:
        def __float__(self):
            d.clear()
            return 1.0

    d.update(a=Clears(), b=2.0)
    r = hc.BuildupResult()
    r.mc = d  # every entry is still checked, from the entries the call started with
    assert r.mc is d and d == {}
    d.update(a=Clears(), b=2.0)
    scaled = r.scale(2.0)
    assert list(scaled.mc.items()) == [("a", 2.0), ("b", 4.0)]
    d.update(a=Clears(), b="x")
    with pytest.raises(TypeError, match="key 'b'"):
        r.pk = d

# ---- InterpolationResult ----


def test_interpolation_result_defaults_and_repr():
    i = hc.InterpolationResult(1.25, 0.03)
    assert (i.value, i.sigma, i.is_extrapolated, i.extrapolated_axes) == (1.25, 0.03, False, {})
    assert repr(i) == "InterpolationResult(value=1.25, sigma=0.03, is_extrapolated=false)"
    j = hc.InterpolationResult(value=2, sigma=float("nan"), is_extrapolated=True, extrapolated_axes=None)
    assert repr(j) == "InterpolationResult(value=2, sigma=NaN, is_extrapolated=true)"
    assert hc.InterpolationResult(1.0, 0.0).extrapolated_axes is not i.extrapolated_axes


def test_interpolation_result_holds_axes_by_reference():
    axes = {"t": (60.0, 10.0, 50.0)}
    i = hc.InterpolationResult(1.0, 0.1, True, axes)
    assert i.extrapolated_axes is axes
    other = {}
    i.extrapolated_axes = other
    assert i.extrapolated_axes is other


@pytest.mark.parametrize(
    "args, kwargs, name",
    [
        ((1.0, 0.1, 1), {}, "is_extrapolated"),
        ((1.0, 0.1), {"is_extrapolated": None}, "is_extrapolated"),
        (("1.0", 0.1), {}, "value"),
        ((1.0, None), {}, "sigma"),
        ((1.0, 0.1, False, [1]), {}, "extrapolated_axes"),
        ((1.0,), {}, "sigma"),
        ((1.0, 0.1), {"axes": {}}, "axes"),
    ],
)
def test_interpolation_result_argument_errors(args, kwargs, name):
    with pytest.raises(TypeError) as info:
        hc.InterpolationResult(*args, **kwargs)
    assert f"'{name}'" in str(info.value)


@pytest.mark.parametrize("name, good, bad", [("value", 3, "3"), ("sigma", -1.0, None),
                                              ("is_extrapolated", True, 1), ("extrapolated_axes", {}, [])])
def test_interpolation_result_setters(name, good, bad):
    i = hc.InterpolationResult(1.0, 0.1)
    setattr(i, name, good)
    assert getattr(i, name) == good
    with pytest.raises(TypeError):
        setattr(i, name, bad)
    assert getattr(i, name) == good


# ---- subclasses, cycles and references ----


def test_subclasses_with_their_own_init():
    class Tagged(hc.BuildupResult):
        def __init__(self, tag):
            super().__init__()
            self.tag = tag

    class Named(hc.InterpolationResult):
        def __init__(self, name, value):
            super().__init__(value, 0.0)
            self.name = name

    t = Tagged("run-1")
    t.buildup = {"flux-neutron": 2.0}
    assert t.tag == "run-1" and t.buildup == {"flux-neutron": 2.0}
    n = Named("q", 1.5)
    assert (n.name, n.value, n.is_extrapolated) == ("q", 1.5, False)


@pytest.mark.parametrize("make", [
    lambda probe: hc.BuildupResult(),
    lambda probe: hc.InterpolationResult(1.0, 0.0),
    lambda probe: type("Sub", (hc.BuildupResult,), {})(),
])
def test_cycles_through_held_dicts_are_collected(make):
    class Probe:
        pass

    probe = Probe()
    obj = make(probe)
    held = obj.mc if isinstance(obj, hc.BuildupResult) else obj.extrapolated_axes
    held["self"] = obj
    held["probe"] = probe
    alive = weakref.ref(probe)
    del obj, held, probe
    gc.collect()
    assert alive() is None


def test_hostile_contents_do_not_leak():
    key, value = ReprRaises(), FloatRaises()
    bad = {key: value}
    payload = {"mc": bad}
    r = hc.BuildupResult()
    counts = [sys.getrefcount(x) for x in (key, value, bad, payload)]

    def round_of_failures():
        for action in (lambda: setattr(r, "mc", bad), lambda: hc.BuildupResult.from_dict(payload),
                       lambda: setattr(r, "pk", {"k": FloatReturnsStr()}), lambda: r.scale(-1.0),
                       lambda: setattr(r, "buildup", {"k": Nameless()})):
            with pytest.raises((TypeError, ValueError)):
                action()
        r.mc = {"dose-AP-neutron": 1, "dose-AP-coupled-photon": 2}
        r.synthesize_dose_totals()
        repr(r)
        r.scale(2.0).to_dict()

    for _ in range(50):
        round_of_failures()
    gc.collect()
    tracemalloc.start()
    try:
        start, _ = tracemalloc.get_traced_memory()
        for _ in range(2000):
            round_of_failures()
        gc.collect()
        end, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(x) for x in (key, value, bad, payload)] == counts
    # Under the sanitized run Python allocates through plain malloc, whose traced sizes are
    # not comparable; the reference counts above still hold there.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert end - start < 64 * 1024

