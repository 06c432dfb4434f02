"""The point kernel through the calculation functions: void stacks, the flux and dose
relations, spectra, rescaling and the order in which failures are reported."""
from __future__ import annotations

import math

import pytest

import halcyte_core as hc

FOUR_PI = 12.566370614359172


def iron(density=7.874):
    return hc.Material({"Fe": 1.0}, density)


def water():
    return hc.Material({"H2O": 1.0}, 1.0)


def spreading(radius_cm):
    return 1.0 / (radius_cm * (radius_cm * FOUR_PI))


SHIELD = [hc.Layer(3.0), hc.Layer(2.0, iron()), hc.Layer(5.0, water())]

# (name, call(layers, energy, buildup) -> CalcResult or float)
RESULT_CALLS = {
    "neutron flux": lambda L, e, b=None: hc.calculate_neutron_uncollided_flux(L, e, b),
    "photon flux": lambda L, e, b=None: hc.calculate_photon_uncollided_flux(L, e, b),
    "neutron dose": lambda L, e, b=None: hc.calculate_neutron_dose_rate(L, e, "AP", b),
    "photon dose": lambda L, e, b=None: hc.calculate_photon_dose_rate(L, e, "ISO", b),
    "neutron source flux": lambda L, e, b=None: hc.calculate_flux(L, hc.Source("neutron", e), b),
    "photon source dose": lambda L, e, b=None: hc.calculate_dose(L, hc.Source("photon", e), "PA", b),
}
TRANSMISSION_CALLS = {
    "neutron": lambda L, e: hc.calculate_neutron_transmission_fraction(L, e),
    "photon": lambda L, e: hc.calculate_photon_transmission_fraction(L, e),
    "neutron source": lambda L, e: hc.calculate_transmission(L, hc.Source("neutron", e)),
    "photon source": lambda L, e: hc.calculate_transmission(L, hc.Source("photon", e)),
}
ALL_CALLS = {**RESULT_CALLS, **{f"transmission {k}": v for k, v in TRANSMISSION_CALLS.items()}}


# ---- void stacks ----

@pytest.mark.parametrize("name", RESULT_CALLS)
def test_empty_stack(name):
    r = RESULT_CALLS[name]([], 1e6)
    assert (r.optical_thickness, r.transmission_fraction, r.total_distance_cm) == (0.0, 1.0, 0.0)
    assert r.buildup_factor == 1.0 and r.flux == math.inf and r.source_strength == 1.0
    assert r.dose is None if "flux" in name else r.dose == math.inf


@pytest.mark.parametrize("name", TRANSMISSION_CALLS)
def test_empty_stack_transmits_everything(name):
    t = TRANSMISSION_CALLS[name]([], 1e6)
    assert t == 1.0 and type(t) is float


@pytest.mark.parametrize("name", RESULT_CALLS)
def test_void_layers_only_add_distance(name):
    r = RESULT_CALLS[name]([hc.Layer(10.0)], 1e6)
    assert (r.optical_thickness, r.transmission_fraction, r.total_distance_cm) == (0.0, 1.0, 10.0)
    assert r.flux == 1.0 / (10.0 * (10.0 * FOUR_PI))
    several = RESULT_CALLS[name]([hc.Layer(0.5), hc.Layer(2.5), hc.Layer(7.0)], 1e6)
    assert several.total_distance_cm == 10.0 and several.flux == r.flux


def test_empty_stack_with_a_zero_buildup_gives_not_a_number():
    r = hc.calculate_photon_uncollided_flux([], 1e6, hc.BuildupModel.constant(0.0))
    assert math.isnan(r.flux)


# ---- the relations of one energy ----

@pytest.mark.parametrize("particle, energy", [("neutron", 1e6), ("neutron", 1.41e7), ("photon", 1e6),
                                              ("photon", 6.62e5)])
def test_flux_transmission_and_distance_relations(particle, energy):
    flux = getattr(hc, f"calculate_{particle}_uncollided_flux")
    transmission = getattr(hc, f"calculate_{particle}_transmission_fraction")
    r = flux(SHIELD, energy, hc.BuildupModel.linear(0.5))
    assert r.total_distance_cm == 10.0
    assert r.optical_thickness > 0
    assert r.transmission_fraction == math.exp(-r.optical_thickness)
    assert r.buildup_factor == r.optical_thickness * 0.5 + 1.0
    assert r.flux == (r.transmission_fraction * spreading(10.0)) * r.buildup_factor
    assert transmission(SHIELD, energy) == r.transmission_fraction
    assert r.dose is None


@pytest.mark.parametrize("particle", ["neutron", "photon"])
def test_optical_thickness_scales_with_thickness_and_density(particle):
    tau = lambda layers: getattr(hc, f"calculate_{particle}_uncollided_flux")(layers, 2e6).optical_thickness
    one = tau([hc.Layer(1.0, iron())])
    assert one > 0
    assert tau([hc.Layer(2.0, iron())]) == 2 * one
    assert tau([hc.Layer(1.0, iron(2 * 7.874))]) == 2 * one
    assert tau([hc.Layer(1.0, iron()), hc.Layer(1.0, iron())]) == 2 * one
    assert tau([hc.Layer(1.0, iron()), hc.Layer(4.0)]) == one
    # stacking order changes neither tau nor R
    a = [hc.Layer(1.0, iron()), hc.Layer(3.0, water())]
    assert tau(a) == pytest.approx(tau(a[::-1]), rel=1e-15, abs=0)


def test_macroscopic_cross_section_of_one_nuclide_follows_its_mass():
    # photons see the element: per gram, pure Fe56 and pure Fe54 differ only by the nuclide's mass
    tau = lambda key: hc.calculate_photon_transmission_fraction([hc.Layer(1.0, hc.Material({key: 1.0}, 1.0))], 1e6)
    t54, t56 = -math.log(tau("Fe54")), -math.log(tau("Fe56"))
    assert t54 / t56 == pytest.approx(55.934936 / 53.939609, rel=1e-6, abs=0)


def test_photon_attenuation_in_iron_is_physical():
    # 1 MeV in iron: mu/rho is about 0.06 cm²/g (the coherent part is a few tenths of a percent)
    mu_rho = -math.log(hc.calculate_photon_transmission_fraction([hc.Layer(1.0, iron(1.0))], 1e6))
    assert 0.058 < mu_rho < 0.061


@pytest.mark.parametrize("particle, energy, geometry, coefficient", [
    ("photon", 1e6, "AP", 4.49),
    ("neutron", 0.025, "AP", 4.0),
    ("neutron", 1e-3, "ISO", 1.29),
    ("photon", 1e10, "AP", 90.4),
])
def test_dose_is_flux_times_coefficient(particle, energy, geometry, coefficient):
    r = getattr(hc, f"calculate_{particle}_dose_rate")(SHIELD, energy, geometry)
    assert r.dose == pytest.approx((r.flux * coefficient) * 1e-12, rel=1e-13, abs=0)
    flux_only = getattr(hc, f"calculate_{particle}_uncollided_flux")(SHIELD, energy)
    assert (flux_only.flux, flux_only.optical_thickness) == (r.flux, r.optical_thickness)


@pytest.mark.parametrize("particle", ["neutron", "photon"])
@pytest.mark.parametrize("energy", [2e6, [(1e6, 1.0), (3e6, 2.0)]])
def test_source_functions_match_the_energy_functions(particle, energy):
    model = hc.BuildupModel.taylor(2.0, 0.1, 0.3)
    source = hc.Source(particle, energy)
    pairs = [
        (hc.calculate_dose(SHIELD, source, "RLAT", model),
         getattr(hc, f"calculate_{particle}_dose_rate")(SHIELD, energy, "RLAT", model)),
        (hc.calculate_flux(SHIELD, source, model),
         getattr(hc, f"calculate_{particle}_uncollided_flux")(SHIELD, energy, model)),
    ]
    for a, b in pairs:
        assert (a.dose, a.flux, a.optical_thickness, a.transmission_fraction, a.buildup_factor,
                a.total_distance_cm) == (b.dose, b.flux, b.optical_thickness, b.transmission_fraction,
                                         b.buildup_factor, b.total_distance_cm)
    assert hc.calculate_transmission(SHIELD, source) == getattr(
        hc, f"calculate_{particle}_transmission_fraction")(SHIELD, energy)


# ---- spectra ----

def test_spectrum_weights_are_normalised():
    a = hc.calculate_photon_dose_rate(SHIELD, [(1e6, 1), (2e6, 3)], "AP")
    b = hc.calculate_photon_dose_rate(SHIELD, [(1e6, 0.25), (2e6, 0.75)], "AP")
    assert (a.dose, a.flux, a.optical_thickness, a.transmission_fraction) == (
        b.dose, b.flux, b.optical_thickness, b.transmission_fraction)
    assert hc.calculate_neutron_transmission_fraction(SHIELD, [(1e6, 2), (2e6, 2)]) == \
        hc.calculate_neutron_transmission_fraction(SHIELD, [(1e6, 1), (2e6, 1)])


@pytest.mark.parametrize("particle", ["neutron", "photon"])
def test_spectrum_values_are_weighted_means_of_the_lines(particle):
    lines = [(1e6, 0.25), (5e6, 0.75)]
    model = hc.BuildupModel.linear(0.3)
    dose_rate = getattr(hc, f"calculate_{particle}_dose_rate")
    mono = [dose_rate(SHIELD, e, "LLAT", model) for e, _ in lines]
    spectral = dose_rate(SHIELD, lines, "LLAT", model)
    for field in ("dose", "flux", "optical_thickness", "transmission_fraction", "buildup_factor"):
        expected = 0.0
        for r, (_, w) in zip(mono, lines):
            expected += getattr(r, field) * w
        assert getattr(spectral, field) == expected, field
    assert spectral.total_distance_cm == 10.0 and spectral.source_strength == 1.0
    # the transmission is the mean of exp(-tau_i), not exp(-mean tau)
    t = getattr(hc, f"calculate_{particle}_transmission_fraction")(SHIELD, lines)
    assert t == pytest.approx(0.25 * math.exp(-mono[0].optical_thickness)
                              + 0.75 * math.exp(-mono[1].optical_thickness), rel=1e-15, abs=0)
    assert t != pytest.approx(math.exp(-spectral.optical_thickness), rel=1e-6, abs=0)


def test_negative_weights_are_allowed_when_the_sum_is_positive():
    lines = [(1e6, 2.0), (2e6, -1.0)]
    one, two = (hc.calculate_photon_uncollided_flux(SHIELD, e) for e in (1e6, 2e6))
    spectral = hc.calculate_photon_uncollided_flux(SHIELD, lines)
    assert spectral.flux == pytest.approx(2 * one.flux - two.flux, rel=1e-14, abs=0)
    assert hc.calculate_photon_transmission_fraction([], lines) == 1.0


@pytest.mark.parametrize("name", ALL_CALLS)
@pytest.mark.parametrize("lines, fault", [
    ([], "no lines"),
    ([(1e6, 0.0)], "weights sum to 0 (must be > 0)"),
    ([(1e6, 1.0), (2e6, -1.0)], "weights sum to 0 (must be > 0)"),
    ([(1e6, -1.0)], "weights sum to -1 (must be > 0)"),
    ([(1e6, math.nan)], "weights sum to NaN (must be > 0)"),
    ([(1e6, 1.0), (2e6, math.nan)], "weights sum to NaN (must be > 0)"),
    # infinite weights cannot normalise either (finite weights whose sum overflows can:
    # tests/test_bad_input.py)
    ([(1e6, math.inf)], "weights sum to inf (must be > 0)"),
    ([(1e6, 1e308), (2e6, math.inf)], "weights sum to inf (must be > 0)"),
    ([(1e6, -math.inf), (2e6, math.inf)], "weights sum to NaN (must be > 0)"),
])
def test_spectra_without_a_positive_weight_sum(name, lines, fault):
    with pytest.raises(ValueError) as info:
        ALL_CALLS[name](SHIELD, lines)
    assert str(info.value) == f"invalid spectrum: {fault}"


@pytest.mark.parametrize("name", ALL_CALLS)
@pytest.mark.parametrize("energy, text", [(0.0, "0"), (-1.0, "-1"), (-0.0, "-0"), (-math.inf, "-inf"),
                                          ([(1e6, 1.0), (-1.0, 1.0)], "-1"), ([(0.0, 5.0)], "0")])
def test_energies_not_above_zero(name, energy, text):
    for layers in ([], SHIELD):
        with pytest.raises(ValueError) as info:
            ALL_CALLS[name](layers, energy)
        assert str(info.value) == f"invalid energy: {text} eV (must be > 0)"


def test_flux_only_spectrum_result():
    r = hc.calculate_flux(SHIELD, hc.Source("neutron", [(1e6, 1), (2e6, 1)]))
    assert r.dose is None and "dose" not in repr(r)


# ---- failures from the data, and their order ----

def test_out_of_range_energy_names_the_first_nuclide():
    with pytest.raises(ValueError, match=r"^energy 1000000000 eV is outside data range \[.*\] for nuclide Fe54$"):
        hc.calculate_neutron_transmission_fraction([hc.Layer(1.0, iron())], 1e9)
    with pytest.raises(ValueError) as info:
        hc.calculate_photon_uncollided_flux([hc.Layer(1.0), hc.Layer(1.0, iron())], 1e12)
    assert str(info.value) == "energy 1000000000000 eV is outside data range [1, 100000000000] for nuclide Fe"


@pytest.mark.parametrize("call, error, text", [
    # the geometry name before the energy, whatever is wrong with it
    (lambda: hc.calculate_photon_dose_rate(SHIELD, -1.0, "XX"), ValueError, 'invalid geometry "XX"'),
    (lambda: hc.calculate_photon_dose_rate(SHIELD, "1e6", "XX"), ValueError, 'invalid geometry "XX"'),
    (lambda: hc.calculate_photon_dose_rate(SHIELD, "1e6", "AP"), TypeError, "energy_ev must be a float"),
    # argument conversion, in parameter order, before the geometry name
    (lambda: hc.calculate_photon_dose_rate("bad", "1e6", 5), TypeError, "layers"),
    (lambda: hc.calculate_photon_dose_rate(SHIELD, 1e6, 5), TypeError, "geometry"),
    (lambda: hc.calculate_photon_dose_rate(SHIELD, "1e6", "XX", 5), TypeError, "buildup"),
    (lambda: hc.calculate_neutron_uncollided_flux(SHIELD, "1e6", 5), TypeError, "buildup"),
    (lambda: hc.calculate_dose(SHIELD, 1e6, "XX"), TypeError, "source"),
    (lambda: hc.calculate_dose(SHIELD, hc.Source("photon", -1.0), "XX", 5), ValueError, 'invalid geometry "XX"'),
    # the energy before the cross-sections
    (lambda: hc.calculate_neutron_dose_rate(SHIELD, -2.0, "AP"), ValueError, "invalid energy: -2 eV"),
    # the cross-sections before the dose coefficient
    (lambda: hc.calculate_photon_dose_rate(SHIELD, 1e12, "AP"), ValueError, "for nuclide Fe"),
    (lambda: hc.calculate_photon_dose_rate(SHIELD, 5000.0, "AP"), ValueError, "for nuclide photon dose AP"),
    (lambda: hc.calculate_neutron_dose_rate(SHIELD, 1e-4, "ISO"), ValueError, "for nuclide neutron dose ISO"),
    # a spectrum finishes each line, coefficient included, before the next
    (lambda: hc.calculate_photon_dose_rate(SHIELD, [(5000.0, 1), (1e12, 1)], "AP"), ValueError,
     "for nuclide photon dose AP"),
    (lambda: hc.calculate_photon_dose_rate(SHIELD, [(1e12, 1), (5000.0, 1)], "AP"), ValueError, "for nuclide Fe"),
    (lambda: hc.calculate_photon_dose_rate(SHIELD, [(1e6, 1), (5000.0, 1), (-1.0, 1)], "AP"), ValueError,
     "for nuclide photon dose AP"),
    # ... and the first failing line in list order is reported, whatever the energies' order
    (lambda: hc.calculate_transmission(SHIELD, hc.Source("photon", [(2e6, 1), (1e12, 1), (0.5, 1)])), ValueError,
     "energy 1000000000000 eV"),
    (lambda: hc.calculate_flux(SHIELD, hc.Source("neutron", [(1e6, 1), (3e8, 1), (1e-6, 1), (-1.0, 1)])),
     ValueError, "energy 300000000 eV"),
    # (also where a long spectrum's lines are shared among threads: the lowest energy fails too)
    (lambda: hc.calculate_flux(SHIELD, hc.Source("photon", [(1e12, 1)] + [(1e5 + 1e3 * i, 1) for i in range(2000)]
                                                  + [(0.5, 1)])), ValueError, "energy 1000000000000 eV"),
    # secondary-photon dose: geometry, then particle, then the energy form
    (lambda: hc.calculate_secondary_photon_dose(SHIELD, hc.Source("photon", [(1e6, 1)]), "ap"), ValueError,
     'invalid geometry "ap"'),
    (lambda: hc.calculate_secondary_photon_dose(SHIELD, hc.Source("photon", [(1e6, 1)]), "AP"), ValueError,
     "calculate_secondary_photon_dose requires a neutron source"),
    (lambda: hc.calculate_secondary_photon_dose(SHIELD, hc.Source("photon", 1e6), "AP"), ValueError,
     "calculate_secondary_photon_dose requires a neutron source"),
    (lambda: hc.calculate_secondary_photon_dose(SHIELD, hc.Source("neutron", [(1e6, 0)]), "AP"), ValueError,
     "invalid spectrum: weights sum to 0"),
])
def test_order_of_checks(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert text in str(info.value)


@pytest.mark.parametrize("name", [n for n in ALL_CALLS if "source" not in n])
def test_energy_refusal_is_the_documented_type_error(name):
    for energy in ("1e6", [[1e6, 1.0, 2.0]], None, {1e6: 1.0}):
        with pytest.raises(TypeError) as info:
            ALL_CALLS[name]([], energy)
        assert str(info.value) == "energy_ev must be a float or list of (energy_eV, weight) tuples"


def test_energy_based_functions_take_only_buildup_models():
    with pytest.raises(TypeError, match="buildup"):
        hc.calculate_neutron_uncollided_flux(SHIELD, 1e6, buildup=object())
    with pytest.raises(TypeError, match="buildup"):
        hc.calculate_photon_dose_rate(SHIELD, 1e6, "AP", buildup=hc.Source("photon", 1.0))
    try:
        result = hc.BuildupResult()
        result.buildup = {"flux-neutron": 2.0}
    except (TypeError, AttributeError, NotImplementedError):
        pytest.skip("BuildupResult cannot be filled in this build")
    with pytest.raises(TypeError, match="buildup"):
        hc.calculate_neutron_uncollided_flux(SHIELD, 1e6, buildup=result)
    assert hc.calculate_flux(SHIELD, hc.Source("neutron", 1e6), result).buildup_factor == 2.0


# ---- rescaling ----

def test_scale_multiplies_flux_and_dose_only():
    r = hc.calculate_photon_dose_rate(SHIELD, 1e6, "AP")
    s = r.scale(3.6e9)
    assert (s.flux, s.dose, s.source_strength) == (3.6e9 * r.flux, 3.6e9 * r.dose, 3.6e9)
    assert (s.optical_thickness, s.transmission_fraction, s.buildup_factor, s.total_distance_cm) == (
        r.optical_thickness, r.transmission_fraction, r.buildup_factor, r.total_distance_cm)
    assert r.source_strength == 1.0 and s is not r
    back = s.scale(1.0)
    assert back.source_strength == 1.0
    assert back.flux == pytest.approx(r.flux, rel=2.3e-16, abs=0) and back.dose == pytest.approx(r.dose, rel=2.3e-16, abs=0)
    again = r.scale(10).scale(5)
    assert again.source_strength == 5.0 and again.flux == pytest.approx(r.scale(5).flux, rel=2.3e-16, abs=0)
    assert r.scale(Index()).source_strength == 3.0


class Index:
    def __index__(self):
        return 3


def test_scale_keeps_a_missing_dose_missing():
    s = hc.calculate_neutron_uncollided_flux(SHIELD, 1e6).scale(2.0)
    assert s.dose is None and repr(s).endswith("source_strength=2.000e0)")


@pytest.mark.parametrize("strength, text", [(0, "0"), (0.0, "0"), (-1, "-1"), (math.nan, "NaN"),
                                            (-math.inf, "-inf"), (-1e-300, "-0." + "0" * 299 + "1")])
def test_scale_refuses_non_positive_strengths(strength, text):
    r = hc.calculate_photon_dose_rate(SHIELD, 1e6, "AP")
    with pytest.raises(ValueError) as info:
        r.scale(strength)
    assert str(info.value) == f"invalid source strength: {text} (must be > 0)"


@pytest.mark.parametrize("strength", ["2", None, [2.0]])
def test_scale_type_errors(strength):
    with pytest.raises(TypeError, match="strength"):
        hc.calculate_photon_dose_rate(SHIELD, 1e6, "AP").scale(strength)


def test_results_are_immutable():
    r = hc.calculate_photon_dose_rate(SHIELD, 1e6, "AP")
    for name in ("flux", "dose", "optical_thickness", "transmission_fraction", "buildup_factor",
                 "total_distance_cm", "source_strength"):
        with pytest.raises(AttributeError):
            setattr(r, name, 1.0)


# ---- a photon outside the dose coefficients' range (ICRP 116: 10 keV to 10 GeV) ----

@pytest.mark.parametrize("stack", [[], SHIELD])
@pytest.mark.parametrize("energy", [5e3, 9999.0, 1.5e10, 0.5, [(1e6, 1.0), (5e3, 1.0), (2e10, 1.0)],
                                    [(2e10, 1.0), (1e12, 1.0)], [(1e6, 0.0)]])
def test_transmission_and_dose_refuse_the_same_photon_alike(stack, energy):
    source = hc.Source("photon", energy)
    with pytest.raises(ValueError) as dose:
        hc.calculate_dose(stack, source, "AP")
    with pytest.raises(ValueError) as transmission:
        hc.calculate_transmission(stack, source)
    assert str(transmission.value) == str(dose.value).removesuffix(" AP")


def test_photons_inside_the_dose_range_and_the_energy_twins_are_unchanged():
    assert hc.calculate_transmission(SHIELD, hc.Source("photon", 1e4)) == \
        hc.calculate_photon_transmission_fraction(SHIELD, 1e4)
    # the energy form has no dose coefficients to agree with and keeps the cross-sections' range
    assert hc.calculate_photon_transmission_fraction([], 5e3) == 1.0
    assert hc.calculate_transmission([], hc.Source("neutron", 1e-4)) == 1.0
