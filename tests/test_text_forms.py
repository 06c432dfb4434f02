"""The text forms of numbers and strings, seen through the reprs and messages that use them.

Each form is checked against a reference written here from Python's own float and
string handling, plus the literal examples the forms are defined by.
"""
from __future__ import annotations

import math
import re
from decimal import Decimal

import pytest
from hypothesis import given, strategies as st

import halcyte_core as hc

# The keys and fraction sums Material warns of are its own tests' subject (test_composition_checks.py);
# here they are inputs.
pytestmark = pytest.mark.filterwarnings("ignore:mass fractions sum:UserWarning",
                                        "ignore:composition key:UserWarning")

SIX = '["AP", "PA", "RLAT", "LLAT", "ROT", "ISO"]'


# ---- references ----

def non_finite(x):
    return "NaN" if math.isnan(x) else ("inf" if x > 0 else "-inf")


def ref_plain(x: float) -> str:
    if not math.isfinite(x):
        return non_finite(x)
    if x == 0:
        return "-0" if math.copysign(1, x) < 0 else "0"
    text = format(Decimal(repr(x)), "f")  # repr: the shortest round-trip digits
    return text.rstrip("0").rstrip(".") if "." in text else text


def ref_list_element(x: float) -> str:
    mantissa, e, exponent = repr(x).partition("e")  # repr switches below 1e-4 and at 1e16
    return mantissa + (f"e{int(exponent)}" if e else "")


def ref_scientific(x: float) -> str:
    if not math.isfinite(x):
        return non_finite(x)
    mantissa, _, exponent = format(x, ".3e").partition("e")
    return f"{mantissa}e{int(exponent)}"


def ref_quoted(text: str) -> str:
    escapes = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
    out = []
    for ch in text:
        code = ord(ch)
        if ch in escapes:
            out.append(escapes[ch])
        elif code < 0x20 or 0x7F <= code <= 0x9F:
            out.append("\\u{%x}" % code)
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def geometry_message(text: str) -> str:
    with pytest.raises(ValueError) as info:
        hc.calculate_photon_dose_rate([], 1e6, text)
    return str(info.value)


finite = st.floats(allow_nan=False, allow_infinity=False)
positive = st.floats(min_value=5e-324, allow_infinity=False)
# text without lone surrogates (those cannot be encoded in a message)
texts = st.text(st.characters(exclude_categories=["Cs"]), max_size=12)


# ---- plain form: Layer repr, BuildupModel scalars, messages ----

@pytest.mark.parametrize("value, text", [
    (1.0, "1"), (10.0, "10"), (1e-7, "0.0000001"), (1e21, "1000000000000000000000"),
    (0.001, "0.001"), (-0.5, "-0.5"), (-0.0, "-0"), (0.1 + 0.2, "0.30000000000000004"),
    (math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "NaN"), (123456.789, "123456.789"),
    (2.5e-300, "0." + "0" * 299 + "25"),
])
def test_plain_examples(value, text):
    assert repr(hc.BuildupModel.constant(value)) == f"BuildupModel.constant(value={text})"
    if 0 < value < math.inf:
        assert repr(hc.Layer(value)) == f"Layer(thickness={text}, void)"


@given(st.floats())
def test_plain_form_of_any_double(x):
    assert repr(hc.BuildupModel.linear(x)) == f"BuildupModel.linear(a={ref_plain(x)})"
    assert repr(hc.BuildupModel.taylor(x, -x, 2.0)) == (
        f"BuildupModel.taylor(a={ref_plain(x)}, alpha1={ref_plain(-x)}, alpha2=2)")


@given(positive)
def test_plain_form_in_layer_repr(x):
    assert repr(hc.Layer(x)) == f"Layer(thickness={ref_plain(x)}, void)"
    assert repr(hc.Layer(x, hc.Material({"Fe": 1.0}, 7.87))) == f"Layer(thickness={ref_plain(x)}, material=...)"


@given(st.floats(max_value=0.0))
def test_plain_form_in_messages(x):
    plain = ref_plain(x)
    with pytest.raises(ValueError, match=re.escape(f"invalid layer thickness: {plain} (must be > 0)")):
        hc.Layer(x)
    with pytest.raises(ValueError, match=re.escape(f"invalid density: {plain} g/cm³ (must be > 0)")):
        hc.Material({"Fe": 1.0}, x)
    with pytest.raises(ValueError, match=re.escape(f"invalid energy: {plain} eV (must be > 0)")):
        hc.calculate_neutron_transmission_fraction([], x)
    with pytest.raises(ValueError, match=re.escape(f"invalid source strength: {plain} (must be > 0)")):
        hc.calculate_flux([hc.Layer(1.0)], hc.Source("photon", 1e6)).scale(x)


def test_plain_form_in_a_range_message():
    with pytest.raises(ValueError) as info:
        hc.calculate_photon_dose_rate([hc.Layer(1.0)], 5000.5, "ISO")
    assert str(info.value) == "energy 5000.5 eV is outside data range [10000, 10000000000] for nuclide photon dose ISO"


# ---- list-element and float-list forms ----

@pytest.mark.parametrize("coeffs, text", [
    ([], "[]"),
    ([1, 0.05], "[1.0, 0.05]"),
    ([0.00001, 2.5e16, 1e16, 1e-4, 9999999999999998.0], "[1e-5, 2.5e16, 1e16, 0.0001, 9999999999999998.0]"),
    ([-0.0, -3, 1.5e-7], "[-0.0, -3.0, 1.5e-7]"),
])
def test_float_list_examples(coeffs, text):
    assert repr(hc.BuildupModel.polynomial(coeffs)) == f"BuildupModel.polynomial(coeffs={text})"


@given(st.lists(finite, max_size=5))
def test_float_list_form(coeffs):
    text = "[" + ", ".join(ref_list_element(c) for c in coeffs) + "]"
    assert repr(hc.BuildupModel.polynomial(coeffs)) == f"BuildupModel.polynomial(coeffs={text})"


# A fraction near the largest float overflows the expansion of its element and is refused.
@given(st.floats(min_value=5e-324, max_value=1e300), positive)
def test_list_element_form_in_material_repr(a, density):
    material = hc.Material({"Fe": a, "C": 0.02}, density)
    assert repr(material) == (f'Material(composition=[("Fe", {ref_list_element(a)}), ("C", 0.02)], '
                              f"density={ref_plain(density)}, fraction='mass')")


# ---- fixed form: Source repr ----

@pytest.mark.parametrize("energy, text", [
    (1.41e7, "14100000"), (0.0253, "0"), (1, "1"), (0.5, "0"), (1.5, "2"), (2.5, "2"),
    (999.5, "1000"), (-5.0, "-5"), (1e22, "10000000000000000000000"),
])
def test_fixed_examples(energy, text):
    assert repr(hc.Source("neutron", energy)) == f"Source(particle='neutron', energy={text} eV)"


@given(finite)
def test_fixed_form(x):
    assert repr(hc.Source("photon", x)) == f"Source(particle='photon', energy={format(x, '.0f')} eV)"


@pytest.mark.parametrize("lines, text", [([], "0 lines"), ([(1e6, 1.0)], "1 lines"),
                                         ([(1e6, 1.0), (2e6, 3.0)], "2 lines")])
def test_spectrum_source_repr(lines, text):
    assert repr(hc.Source("neutron", lines)) == f"Source(particle='neutron', energy={text})"


# ---- three-decimal scientific form: CalcResult repr ----

def void_result(radius_cm=1.0, buildup=None):
    return hc.calculate_photon_uncollided_flux([hc.Layer(radius_cm)], 1e6, buildup)


@pytest.mark.parametrize("strength, text", [
    (1.0, "1.000e0"), (0.5, "5.000e-1"), (1e-12, "1.000e-12"), (3.6e9, "3.600e9"),
    (12345.0, "1.234e4"), (12355.0, "1.236e4"), (9.9996, "1.000e1"), (1.7976931348623157e308, "1.798e308"),
    (5e-324, "4.941e-324"),
])
def test_scientific_examples(strength, text):
    assert repr(void_result().scale(strength)).endswith(f", source_strength={text})")


def test_scientific_zero_infinity_and_flux_only_repr():
    # a constant build-up of 0 gives flux 0; an empty stack gives an infinite flux
    zero = hc.calculate_photon_uncollided_flux([hc.Layer(1.0)], 1e6, hc.BuildupModel.constant(0))
    assert repr(zero) == ("CalcResult(flux=0.000e0, transmission=1.000e0, buildup_factor=0.000e0, "
                          "source_strength=1.000e0)")
    infinite = hc.calculate_photon_uncollided_flux([], 1e6)
    assert repr(infinite) == ("CalcResult(flux=inf, transmission=1.000e0, buildup_factor=1.000e0, "
                              "source_strength=1.000e0)")
    nan = hc.calculate_photon_uncollided_flux([], 1e6, hc.BuildupModel.constant(0))
    assert repr(nan) == ("CalcResult(flux=NaN, transmission=1.000e0, buildup_factor=0.000e0, "
                         "source_strength=1.000e0)")


@given(st.floats(min_value=1e-300, max_value=1e300))
def test_scientific_form(strength):
    r = hc.calculate_photon_dose_rate([hc.Layer(2.0)], 1e6, "AP").scale(strength)
    assert repr(r) == (f"CalcResult(flux={ref_scientific(r.flux)}, dose={ref_scientific(r.dose)}, "
                       f"transmission=1.000e0, buildup_factor=1.000e0, source_strength={ref_scientific(strength)})")


def test_repr_shows_the_build_up_factor_applied():
    iron = [hc.Layer(10.0, hc.Material({"Fe": 1.0}, 7.87))]
    r = hc.calculate_dose(iron, hc.Source("photon", 6.62e5), "AP", hc.BuildupModel.ans643("iron"))
    assert r.buildup_factor > 2
    assert f", buildup_factor={ref_scientific(r.buildup_factor)}, " in repr(r)


# ---- quoted-string and quoted-string list forms ----

@pytest.mark.parametrize("text, quoted", [
    ("ap", '"ap"'),
    ("", '""'),
    ('a"b', '"a\\"b"'),
    ("back\\slash", '"back\\\\slash"'),
    ("\t\r\n\0", '"\\t\\r\\n\\0"'),
    ("\x01\x1b\x7f\x9f", '"\\u{1}\\u{1b}\\u{7f}\\u{9f}"'),
    ("\xa0é€😀\u200b", '"\xa0é€😀\u200b"'),
    ("Iso ", '"Iso "'),
])
def test_quoted_examples_in_geometry_message(text, quoted):
    assert geometry_message(text) == f"invalid geometry {quoted}: must be one of {SIX}"


@given(texts.filter(lambda t: t not in ("AP", "PA", "RLAT", "LLAT", "ROT", "ISO")))
def test_quoted_form_in_geometry_message(text):
    assert geometry_message(text) == f"invalid geometry {ref_quoted(text)}: must be one of {SIX}"


# Keys that resolve (any other is refused at construction).
keys = st.sampled_from(["Fe", "Fe56", "H2O", "C2H5OH", "H2.5O", "U235O2", "Pb", "B4C", "H.5O", "Fe55"])


@given(st.lists(keys, min_size=1, max_size=4, unique=True))
def test_quoted_form_in_material_repr(keys):
    material = hc.Material({k: 1.0 for k in keys}, 2.0, "atom")
    pairs = ", ".join(f"({ref_quoted(k)}, 1.0)" for k in keys)
    assert repr(material) == f"Material(composition=[{pairs}], density=2, fraction='atom')"


@given(texts.filter(lambda t: t not in ("mass", "atom")))
def test_quoted_form_in_fraction_mode_message(mode):
    with pytest.raises(ValueError) as info:
        hc.Material({"Fe": 1}, 1, mode)
    assert str(info.value) == f'invalid fraction mode {ref_quoted(mode)} (expected "mass" or "atom")'
