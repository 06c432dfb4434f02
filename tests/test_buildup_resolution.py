"""Build-up arguments of calculate_flux, calculate_dose and calculate_secondary_photon_dose:
None, models, interpolation answers and Monte Carlo results looked up under the key of the
quantity being calculated, the missing-key listing, and the refusal of other objects."""

import fractions

import pytest

import halcyte_core as hc

IRON = hc.Material({"Fe": 1.0}, 7.874)
LAYERS = [hc.Layer(5.0, IRON), hc.Layer(20.0)]
NEUTRON = hc.Source("neutron", 1e6)
PHOTON = hc.Source("photon", 1e6)
WRONG_KIND = "buildup must be BuildupModel, BuildupResult, or InterpolationResult"


def flux(source, buildup):
    return hc.calculate_flux(LAYERS, source, buildup).flux


def dose(source, buildup, geometry="AP"):
    return hc.calculate_dose(LAYERS, source, geometry, buildup).dose


def secondary(buildup, geometry="AP"):
    return hc.calculate_secondary_photon_dose(LAYERS, NEUTRON, geometry, neutron_buildup=buildup).neutron_dose


def direct(key, model):
    """The same quantity from the energy-based functions, which take a model as it is."""
    kind, *rest = key.split("-")
    if kind == "flux":
        fn = hc.calculate_neutron_uncollided_flux if rest[0] == "neutron" else hc.calculate_photon_uncollided_flux
        return fn(LAYERS, 1e6, model).flux
    fn = hc.calculate_neutron_dose_rate if rest[1] == "neutron" else hc.calculate_photon_dose_rate
    return fn(LAYERS, 1e6, rest[0], model).dose


# Each calculation with a build-up argument, and the quantity key it looks up.
CALLS = [
    pytest.param(lambda b: flux(NEUTRON, b), "flux-neutron", id="flux-neutron"),
    pytest.param(lambda b: flux(PHOTON, b), "flux-photon", id="flux-photon"),
    pytest.param(lambda b: dose(NEUTRON, b), "dose-AP-neutron", id="dose-AP-neutron"),
    pytest.param(lambda b: dose(PHOTON, b, "RLAT"), "dose-RLAT-photon", id="dose-RLAT-photon"),
    pytest.param(lambda b: secondary(b), "dose-AP-neutron", id="secondary-AP"),
    pytest.param(lambda b: secondary(b, "ISO"), "dose-ISO-neutron", id="secondary-ISO"),
]


def mc_result(buildup):
    r = hc.BuildupResult()
    r.buildup = dict(buildup)
    return r


def missing(key, available):
    return f"BuildupResult doesn't contain '{key}'. Available: {available}"


@pytest.mark.parametrize("call, key", CALLS)
def test_none_and_omitted_mean_no_buildup(call, key):
    plain = call(hc.BuildupModel.none())
    assert call(None) == plain
    assert plain == pytest.approx(call(hc.BuildupModel.constant(2.0)) / 2.0, rel=1e-15, abs=0)


def test_omitted_buildup_arguments():
    assert hc.calculate_flux(LAYERS, NEUTRON).flux == flux(NEUTRON, hc.BuildupModel.none())
    assert hc.calculate_dose(LAYERS, PHOTON, "PA").dose == dose(PHOTON, hc.BuildupModel.none(), "PA")
    assert (hc.calculate_secondary_photon_dose(LAYERS, NEUTRON, "AP").neutron_dose
            == secondary(hc.BuildupModel.none()))


@pytest.mark.parametrize("call, key", CALLS)
@pytest.mark.parametrize("model", [hc.BuildupModel.linear(0.3), hc.BuildupModel.taylor(10.0, -0.1, 0.05),
                                   hc.BuildupModel.polynomial([0.1, 0.02])])
def test_models_are_used_as_given(call, key, model):
    assert call(model) != call(None)
    assert call(model) == direct(key, model)


@pytest.mark.parametrize("call, key", CALLS)
@pytest.mark.parametrize("sigma, extrapolated", [(0.0, False), (float("nan"), True), (99.0, False)])
def test_interpolation_result_is_a_constant_factor(call, key, sigma, extrapolated):
    answer = hc.InterpolationResult(2.5, sigma, extrapolated, {"t": (1.0, 2.0, 3.0)})
    assert call(answer) == call(hc.BuildupModel.constant(2.5))


@pytest.mark.parametrize("call, key", CALLS)
@pytest.mark.parametrize("stored, factor", [(1.7, 1.7), (2, 2.0), (True, 1.0), (fractions.Fraction(3, 2), 1.5)])
def test_monte_carlo_result_is_looked_up_under_the_quantity_key(call, key, stored, factor):
    others = {k: 100.0 for k in ("flux-neutron", "flux-photon", "dose-AP-neutron", "dose-AP-photon",
                                 "dose-AP-coupled-photon", "dose-AP-total") if k != key}
    r = mc_result({**others, key: stored})
    r.mc = {key: 1e9}  # only the buildup map is read
    r.pk = {key: 1e-9}
    r.optical_thickness = 50.0
    assert call(r) == call(hc.BuildupModel.constant(factor))


@pytest.mark.parametrize(
    "call, buildup, message",
    [
        (lambda b: dose(NEUTRON, b), {"flux-neutron": 1.7}, missing("dose-AP-neutron", '["flux-neutron"]')),
        (lambda b: flux(PHOTON, b), {}, missing("flux-photon", "[]")),
        (lambda b: flux(NEUTRON, b), {"flux-neutron ": 1.0, "Flux-neutron": 1.0},
         missing("flux-neutron", '["Flux-neutron", "flux-neutron "]')),
        (lambda b: flux(PHOTON, b), {"flux-neutron": 1.0, "dose-AP-neutron": 1.0},
         missing("flux-photon", '["dose-AP-neutron", "flux-neutron"]')),
        (lambda b: dose(PHOTON, b, "LLAT"), {"dose-LLAT-Photon": 1.0, "dose-llat-photon": 1.0},
         missing("dose-LLAT-photon", '["dose-LLAT-Photon", "dose-llat-photon"]')),
        # Code-point order and the quoted form of awkward keys.
        (lambda b: dose(NEUTRON, b), {"\u00e9": 1.0, "z": 1.0, "\U0001f600": 1.0, "\uffff": 1.0, "Z": 1.0},
         missing("dose-AP-neutron", '["Z", "z", "\u00e9", "\uffff", "\U0001f600"]')),
        (lambda b: dose(NEUTRON, b), {'a"b\\c': 1.0, "t\tn\nr\r": 1.0, "nul\0": 1.0, "bell\x07": 1.0},
         missing("dose-AP-neutron", r'["a\"b\\c", "bell\u{7}", "nul\0", "t\tn\nr\r"]')),
        # The secondary-photon dose only looks for the neutron key of its geometry.
        (lambda b: secondary(b), {"dose-AP-coupled-photon": 1.0, "dose-AP-total": 1.0, "dose-PA-neutron": 1.0},
         missing("dose-AP-neutron", '["dose-AP-coupled-photon", "dose-AP-total", "dose-PA-neutron"]')),
        (lambda b: secondary(b, "ROT"), {"dose-ROT-photon": 1.0}, missing("dose-ROT-neutron",
                                                                          '["dose-ROT-photon"]')),
    ],
)
def test_missing_key_lists_the_available_keys_sorted(call, buildup, message):
    with pytest.raises(ValueError) as info:
        call(mc_result(buildup))
    assert str(info.value) == message


class FloatRaises:
    def __float__(self):
        raise ArithmeticError("cannot convert")


@pytest.mark.parametrize("call, key", CALLS)
@pytest.mark.parametrize("entry, error", [("1.7", TypeError), (None, TypeError), (FloatRaises(), ArithmeticError)])
def test_entry_that_does_not_convert_raises_the_conversion_error(call, key, entry, error):
    r = hc.BuildupResult()
    r.buildup[key] = entry  # through the getter, so not validated
    with pytest.raises(error) as info:
        call(r)
    assert "BuildupResult" not in str(info.value)


@pytest.mark.parametrize("call, key", CALLS)
def test_non_str_key_met_while_listing_keys(call, key):
    r = mc_result({"other": 1.0, 3: 1.0})
    with pytest.raises(TypeError):
        call(r)
    found = mc_result({key: 1.5, 3: 1.0})  # a non-str key does not matter when the key is found
    assert call(found) == call(hc.BuildupModel.constant(1.5))


@pytest.mark.parametrize("call, key", CALLS)
@pytest.mark.parametrize("obj", [2.5, 2, {"flux-neutron": 1.0}, "flux-neutron", hc.Layer(1.0), [1.0],
                                 hc.BuildupModel, hc.BuildupResult])
def test_other_objects_are_refused(call, key, obj):
    with pytest.raises(TypeError) as info:
        call(obj)
    assert str(info.value) == WRONG_KIND


class MyResult(hc.BuildupResult):
    pass


class MyAnswer(hc.InterpolationResult):
    pass


class MyDict(dict):
    def __getitem__(self, key):
        raise AssertionError("looked up through the override")

    def __contains__(self, key):
        raise AssertionError("looked up through the override")


@pytest.mark.parametrize("call, key", CALLS)
def test_subclasses_are_accepted(call, key):
    r = MyResult()
    r.buildup = MyDict({key: 3.0})
    assert call(r) == call(hc.BuildupModel.constant(3.0))
    assert call(MyAnswer(3.0, 0.1)) == call(hc.BuildupModel.constant(3.0))


def test_resolution_does_not_change_the_argument():
    r = mc_result({"flux-neutron": 2})
    answer = hc.InterpolationResult(1.5, 0.1)
    flux(NEUTRON, r)
    flux(NEUTRON, answer)
    assert r.buildup == {"flux-neutron": 2} and type(r.buildup["flux-neutron"]) is int
    assert repr(answer) == "InterpolationResult(value=1.5, sigma=0.1, is_extrapolated=false)"


def test_energy_based_functions_take_only_models():
    r = mc_result({"flux-neutron": 1.0})
    with pytest.raises(TypeError) as info:
        hc.calculate_neutron_uncollided_flux(LAYERS, 1e6, buildup=r)
    assert "'buildup'" in str(info.value)
    assert flux(NEUTRON, r) == flux(NEUTRON, hc.BuildupModel.constant(1.0))
