"""Layer, Source and BuildupModel: construction, properties, reprs and B(tau)."""
from __future__ import annotations

import math
from collections import namedtuple

import pytest

import halcyte_core as hc

STEEL = {"Fe": 0.98, "C": 0.02}


def steel():
    return hc.Material(STEEL, 7.85)


class Number:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Index:
    def __index__(self):
        return 3


# ---- Layer ----

@pytest.mark.parametrize("thickness, expected", [(0.001, 0.001), (2, 2.0), (True, 1.0), (Number(4.5), 4.5),
                                                 (Index(), 3.0)])
def test_layer_thickness_conversions(thickness, expected):
    layer = hc.Layer(thickness)
    assert type(layer.thickness) is float and layer.thickness == expected
    assert layer.has_material is False and layer.material is None


@pytest.mark.parametrize("thickness, text", [(0, "0"), (-0.5, "-0.5"), (-0.0, "-0"), (-1, "-1"),
                                             (-math.inf, "-inf"), (False, "0"), (math.inf, "inf"),
                                             (math.nan, "NaN"), (-math.nan, "NaN")])
def test_layer_refuses_thickness_not_positive_and_finite(thickness, text):
    with pytest.raises(ValueError) as info:
        hc.Layer(thickness)
    assert str(info.value) == f"invalid layer thickness: {text} (must be > 0)"


def test_layer_type_errors_come_before_the_thickness_check():
    with pytest.raises(TypeError, match="material"):
        hc.Layer(-1.0, "steel")
    with pytest.raises(TypeError, match="thickness"):
        hc.Layer("1.0")


def test_void_layer():
    layer = hc.Layer(2.0, None)
    assert layer.has_material is False and layer.material is None
    assert repr(layer) == "Layer(thickness=2, void)"
    assert repr(hc.Layer(10.0)) == "Layer(thickness=10, void)"


def test_layer_material_is_a_fresh_copy_on_every_read():
    material = hc.Material({"Fe": 0.98, "C": 0.02}, 7.85, "atom")
    layer = hc.Layer(1.5, material)
    first, second = layer.material, layer.material
    assert layer.has_material is True
    assert first is not second and first is not material
    for copy in (first, second):
        assert isinstance(copy, hc.Material)
        assert copy.composition == {"Fe": 0.98, "C": 0.02}
        assert copy.density == 7.85 and copy.fraction == "atom"
    assert repr(layer) == "Layer(thickness=1.5, material=...)"


@pytest.mark.parametrize("obj, name", [(hc.Layer(1.0), "thickness"), (hc.Layer(1.0), "material"),
                                       (hc.Layer(1.0), "has_material"), (hc.Source("photon", 1.0), "particle"),
                                       (hc.Source("photon", 1.0), "energy")])
def test_properties_are_read_only(obj, name):
    with pytest.raises(AttributeError):
        setattr(obj, name, 1.0)
    with pytest.raises(AttributeError):
        delattr(obj, name)


def test_no_comparison_beyond_identity():
    a, b = hc.Layer(1.0), hc.Layer(1.0)
    assert a != b and a == a
    assert len({hc.Source("photon", 1.0), hc.Source("photon", 1.0)}) == 2


# ---- Source ----

@pytest.mark.parametrize("particle", ["Neutron", " photon", "photon ", "gamma", "", "NEUTRON", "néutron",
                                      "neutron\0"])
def test_unknown_particle_names(particle):
    with pytest.raises(ValueError) as info:
        hc.Source(particle, 1e6)
    assert str(info.value) == f"particle must be 'neutron' or 'photon', got '{particle}'"


def test_particle_is_checked_before_the_energy():
    with pytest.raises(ValueError, match="got 'Neutron'"):
        hc.Source("Neutron", "1e6")
    with pytest.raises(TypeError, match="particle"):
        hc.Source(b"neutron", 1e6)


Pair = namedtuple("Pair", "energy weight")


@pytest.mark.parametrize("energy, expected", [
    (1, 1.0),
    (1.41e7, 1.41e7),
    (Number(2e6), 2e6),
    (-5.0, -5.0),
    (((6.6e5, 0.85),), [(660000.0, 0.85)]),
    ([(1e6, 1), (2e6, Number(3.0))], [(1e6, 1.0), (2e6, 3.0)]),
    ([], []),
    ([Pair(1e6, 2)], [(1e6, 2.0)]),
    ([(0.0, -1.0), (-3.0, 0.0)], [(0.0, -1.0), (-3.0, 0.0)]),
])
def test_source_energy_forms(energy, expected):
    source = hc.Source("neutron", energy)
    got = source.energy
    assert got == expected
    if isinstance(expected, float):
        assert type(got) is float
    else:
        assert type(got) is list and all(type(p) is tuple and list(map(type, p)) == [float, float] for p in got)
        assert source.energy is not got  # a new list on every read


@pytest.mark.parametrize("energy", ["1e6", [[1e6, 1.0, 2.0]], [[1e6]], [(1e6,)], [(1e6, 1.0, 2.0)], [(1e6, "1")],
                                    [(1e6, 1.0), 5.0], {1e6: 1.0}, iter([(1e6, 1.0)]), None, b"12",
                                    ((x, 1.0) for x in (1.0,)), 10 ** 400])
def test_source_energy_refusals(energy):
    with pytest.raises(TypeError) as info:
        hc.Source("photon", energy)
    assert str(info.value) == "energy must be a float or list of (energy_eV, weight) tuples"


def test_source_particle_and_repr():
    assert hc.Source("photon", 1.0).particle == "photon"
    assert hc.Source("neutron", 1.0).particle == "neutron"
    assert repr(hc.Source("neutron", 1.41e7)) == "Source(particle='neutron', energy=14100000 eV)"
    assert repr(hc.Source("photon", [(6.6e5, 1)])) == "Source(particle='photon', energy=1 lines)"


# ---- BuildupModel ----

@pytest.mark.parametrize("model, text", [
    (hc.BuildupModel.none(), "BuildupModel.none()"),
    (hc.BuildupModel.linear(1.0), "BuildupModel.linear(a=1)"),
    (hc.BuildupModel.linear(-0.25), "BuildupModel.linear(a=-0.25)"),
    (hc.BuildupModel.polynomial([1, 0.05]), "BuildupModel.polynomial(coeffs=[1.0, 0.05])"),
    (hc.BuildupModel.polynomial(()), "BuildupModel.polynomial(coeffs=[])"),
    (hc.BuildupModel.polynomial(range(3)), "BuildupModel.polynomial(coeffs=[0.0, 1.0, 2.0])"),
    (hc.BuildupModel.taylor(1, 0.5, 9), "BuildupModel.taylor(a=1, alpha1=0.5, alpha2=9)"),
    (hc.BuildupModel.constant(math.nan), "BuildupModel.constant(value=NaN)"),
    (hc.BuildupModel.constant(Number(2.5)), "BuildupModel.constant(value=2.5)"),
])
def test_buildup_model_reprs(model, text):
    assert repr(model) == text
    assert type(model) is hc.BuildupModel


def test_buildup_model_has_no_readable_properties():
    assert not [n for n in dir(hc.BuildupModel.linear(1.0)) if not n.startswith("_")
                and n not in ("none", "linear", "polynomial", "taylor", "constant",
                                 "geometric_progression", "ans643", "layered", "removal_diffusion")]


@pytest.mark.parametrize("factory, args, arg", [
    (hc.BuildupModel.linear, ("a",), "a"),
    (hc.BuildupModel.polynomial, ("12",), "coeffs"),
    (hc.BuildupModel.polynomial, ([1.0, "x"],), "coeffs"),
    (hc.BuildupModel.polynomial, (5.0,), "coeffs"),
    (hc.BuildupModel.taylor, (1.0, None, 2.0), "alpha1"),
    (hc.BuildupModel.constant, ([1.0],), "value"),
])
def test_buildup_model_argument_errors(factory, args, arg):
    with pytest.raises(TypeError, match=arg):
        factory(*args)


def reference_factor(kind, params, tau):
    """B(tau) with the operations in the documented order."""
    if kind == "none":
        return 1.0
    if kind == "linear":
        return tau * params[0] + 1.0
    if kind == "polynomial":
        b, p = 1.0, tau
        for c in params:
            b = b + p * c
            p = tau * p
        return b
    if kind == "taylor":
        a, alpha1, alpha2 = params
        return a * math.exp(-(alpha1 * tau)) + (1.0 - a) * math.exp(-(alpha2 * tau))
    return params[0]


MODELS = [("none", ()), ("linear", (0.5,)), ("linear", (-2.0,)), ("polynomial", ()),
          ("polynomial", (1.0, 0.05)), ("polynomial", (0.3, -0.02, 0.001, 1e-5)), ("taylor", (1.0, 0.5, 9.0)),
          ("taylor", (0.0, 0.5, 9.0)), ("taylor", (12.0, -0.1, 0.2)), ("constant", (0.0,)),
          ("constant", (3.7,)), ("constant", (-1.0,))]


@pytest.mark.parametrize("kind, params", MODELS)
def test_buildup_factor_at_the_shield_optical_thickness(kind, params):
    factory = getattr(hc.BuildupModel, kind)
    model = factory(list(params)) if kind == "polynomial" else factory(*params)
    layers = [hc.Layer(4.0, steel())]
    plain = hc.calculate_photon_dose_rate(layers, 1e6, "AP")
    r = hc.calculate_photon_dose_rate(layers, 1e6, "AP", model)
    tau = r.optical_thickness
    assert tau == plain.optical_thickness and 1.0 < tau < 4.0
    b = reference_factor(kind, params, tau)
    assert r.buildup_factor == b
    geometric = 1.0 / (4.0 * (4.0 * 12.566370614359172))
    assert r.flux == (r.transmission_fraction * geometric) * b
    assert r.dose == pytest.approx(plain.dose * b, rel=1e-15, abs=0)
    assert r.transmission_fraction == plain.transmission_fraction


def test_named_buildup_shapes():
    layers = [hc.Layer(4.0, steel())]
    tau = hc.calculate_photon_uncollided_flux(layers, 1e6).optical_thickness
    assert hc.calculate_photon_uncollided_flux(layers, 1e6, hc.BuildupModel.taylor(1, 0.5, 9)).buildup_factor == \
        pytest.approx(math.exp(-0.5 * tau), rel=1e-15, abs=0)
    assert hc.calculate_photon_uncollided_flux(layers, 1e6, hc.BuildupModel.taylor(0, 0.5, 9)).buildup_factor == \
        pytest.approx(math.exp(-9 * tau), rel=1e-15, abs=0)
    assert hc.calculate_photon_uncollided_flux(layers, 1e6, hc.BuildupModel.polynomial([])).buildup_factor == 1.0
    zero = hc.calculate_photon_dose_rate(layers, 1e6, "AP", hc.BuildupModel.constant(0))
    assert zero.flux == 0.0 and zero.dose == 0.0 and zero.buildup_factor == 0.0


def test_buildup_without_attenuation_is_its_value_at_zero():
    # a void stack has tau = 0, so linear and polynomial models give exactly 1
    for model in (hc.BuildupModel.linear(7.0), hc.BuildupModel.polynomial([3.0, 4.0])):
        assert hc.calculate_neutron_uncollided_flux([hc.Layer(1.0)], 1e6, model).buildup_factor == 1.0
    nan_model = hc.BuildupModel.linear(math.nan)
    assert math.isnan(hc.calculate_neutron_uncollided_flux([hc.Layer(1.0)], 1e6, nan_model).flux)
