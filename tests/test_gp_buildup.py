"""Geometric-progression build-up: the fixed-coefficient model, the built-in ANSI/ANS-6.4.3
exposure coefficients against the coefficient file itself and an Akima interpolation of it,
the 40-mfp continuation, where a G-P model is accepted and where it is refused."""
from __future__ import annotations

import csv
import decimal
import math
import sys
from pathlib import Path

import pytest

import halcyte_core as hc
from gp_form import IRON_GP_1MEV, gp_formula, gp_k

GP_FILE = Path(__file__).resolve().parents[1].parent / "shared" / "buildup" / "gp_exposure_ans643.csv"
needs_file = pytest.mark.skipif(not GP_FILE.exists(), reason=f"G-P coefficient file {GP_FILE} not present")
FOUR_PI = 12.566370614359172


def read_gp_file():
    """material -> list of (energy in eV, (b, c, a, xk, d)) in file order."""
    rows = [line for line in GP_FILE.read_text(encoding="utf-8").splitlines() if not line.startswith("#")]
    table: dict[str, list] = {}
    for rec in csv.DictReader(rows):
        coefficients = tuple(float(rec[k]) for k in ("b", "c", "a", "xk", "d"))
        table.setdefault(rec["material"], []).append((float(rec["energy_mev"]) * 1e6, coefficients))
    return table


GP = read_gp_file() if GP_FILE.exists() else {}


def coefficients_at(material, energy_ev):
    return dict(GP[material])[energy_ev]


def slab(material_name, thickness_cm=1.0):
    """A layer whose material matters only through its attenuation; B follows the model."""
    materials = {
        "iron": hc.Material({"Fe": 1.0}, 7.874),
        "lead": hc.Material({"Pb": 1.0}, 11.35),
        "water": hc.Material({"H2O": 1.0}, 1.0),
        "concrete": hc.Material({"H": 0.01, "O": 0.532, "Si": 0.337, "Al": 0.034, "Na": 0.029, "Ca": 0.044,
                                 "Fe": 0.014}, 2.3),
        "tungsten": hc.Material({"W": 1.0}, 19.3),
    }
    return hc.Layer(thickness_cm, materials.get(material_name, materials["iron"]))


def shield_of(material_name, energy_ev, mfp):
    """A void then a slab `mfp` mean free paths thick at `energy_ev`."""
    mu = -math.log(hc.calculate_photon_transmission_fraction([slab(material_name, 1e-3)], energy_ev)) / 1e-3
    return [hc.Layer(20.0), slab(material_name, mfp / mu)]


def photon_b(material, energy_ev, mfp):
    """(B, tau) from the module for a photon line through `mfp` mean free paths."""
    r = hc.calculate_photon_uncollided_flux(shield_of(material, energy_ev, mfp), energy_ev,
                                            hc.BuildupModel.ans643(material))
    return r.buildup_factor, r.optical_thickness


# ------------------------------------------------------------------ tabulated energies


@needs_file
@pytest.mark.parametrize("mfp", [1, 2, 4, 7, 10, 20, 40])
def test_iron_at_1_mev_equals_the_gp_formula(mfp):
    b, tau = photon_b("iron", 1e6, mfp)
    assert tau == pytest.approx(mfp, rel=1e-9, abs=0)
    assert b == pytest.approx(gp_formula(coefficients_at("iron", 1e6), tau), rel=1e-12, abs=0)


@pytest.mark.parametrize("mfp, standard", [(1, 1.84), (2, 2.86), (4, 5.32), (7, 9.99), (10, 15.7)])
def test_iron_at_1_mev_reproduces_the_printed_standard_factors(mfp, standard):
    b, _ = photon_b("iron", 1e6, mfp)
    assert b == pytest.approx(standard, rel=5e-3, abs=0)


@needs_file
@pytest.mark.parametrize("material, energy_ev", [
    ("lead", 1e5), ("lead", 5e5), ("lead", 3e6), ("lead", 88000.0), ("lead", 89000.0),
    ("water", 3e4), ("water", 1e6), ("water", 1e7),
    ("concrete", 1.5e5), ("concrete", 2e6), ("concrete", 15e6), ("concrete", 15000.0),
])
def test_tabulated_energies_equal_the_gp_formula(material, energy_ev):
    coefficients = coefficients_at(material, energy_ev)
    for mfp in (0.5, 3, 15, 40):
        b, tau = photon_b(material, energy_ev, mfp)
        assert b == pytest.approx(gp_formula(coefficients, tau), rel=1e-12, abs=0), mfp


# ------------------------------------------------------------------ between tabulated energies


def akima_reference(material):
    """B(E, x) with each coefficient Akima-interpolated in ln E (scipy's Akima1DInterpolator)."""
    interpolate = pytest.importorskip("scipy.interpolate")
    rows = GP[material]
    ln_e = [math.log(e) for e, _ in rows]
    splines = [interpolate.Akima1DInterpolator(ln_e, [c[j] for _, c in rows]) for j in range(5)]
    return lambda energy_ev, x: gp_formula([float(s(math.log(energy_ev))) for s in splines], x)


# K-shell binding energies, eV (X-ray Data Booklet).
K_EDGES_EV = {"molybdenum": 19999.5, "tin": 29200.1, "lanthanum": 38924.6, "gadolinium": 50239.1,
              "tungsten": 69525.0, "lead": 88004.5, "uranium": 115606.0}


def below_edge_pair(material, e0, e1):
    """The interval holds the material's K edge, or lies below it with fewer than three
    tabulated energies there (molybdenum: 15 and 19 keV)."""
    edge = K_EDGES_EV.get(material)
    if edge is None:
        return False
    below = [e for e, _ in GP[material] if e < edge]
    return e0 < edge <= e1 or (len(below) < 3 and e1 <= max(below))


@needs_file
def test_every_interval_midpoint_follows_akima_interpolation_of_the_coefficients():
    worst = 0.0
    for material, rows in GP.items():
        reference = akima_reference(material)
        for (e0, _), (e1, _) in zip(rows, rows[1:]):
            if below_edge_pair(material, e0, e1):
                continue
            energy = math.sqrt(e0 * e1)
            for mfp in (1, 10, 40):
                b, tau = photon_b(material, energy, mfp)
                worst = max(worst, abs(b / reference(energy, tau) - 1))
    assert worst < 1e-9


@needs_file
@pytest.mark.parametrize("material, energy_ev", [
    ("iron", 1.25e6), ("iron", 0.66e6), ("water", 0.35e6), ("concrete", 4.5e6), ("lead", 2.5e6),
    # lead K edge at 88.0 keV (tabulated at 88 and 89 keV)
    ("lead", 85000.0), ("lead", 87900.0), ("lead", 89200.0), ("lead", 95000.0),
    # tungsten K edge at 69.5 keV (tabulated at 69 and 70 keV)
    ("tungsten", 65000.0), ("tungsten", 68900.0), ("tungsten", 70300.0), ("tungsten", 72000.0),
])
def test_mid_energies_and_k_edges_stay_within_3_percent_of_akima(material, energy_ev):
    reference = akima_reference(material)
    for mfp in (1, 2, 5, 10, 20, 40):
        b, tau = photon_b(material, energy_ev, mfp)
        assert b == pytest.approx(reference(energy_ev, tau), rel=0.03, abs=0), mfp


@needs_file
@pytest.mark.parametrize("material", sorted(K_EDGES_EV))
def test_k_edge_pairs_step_at_the_edge(material):
    """Between the two energies around a K edge each side keeps its own tabulated values."""
    edge = K_EDGES_EV[material]
    rows = GP[material]
    (e0, below), (e1, above) = next((r0, r1) for r0, r1 in zip(rows, rows[1:]) if r0[0] < edge <= r1[0])
    for energy, coefficients in ((edge * (1 - 1e-6), below), (math.sqrt(e0 * edge), below),
                                 (edge, above), (math.sqrt(edge * e1), above)):
        if energy == e1:
            continue
        for mfp in (1, 10, 40):
            b, tau = photon_b(material, energy, mfp)
            assert b == pytest.approx(gp_formula(coefficients, tau), rel=1e-12, abs=0), (energy, mfp)


@needs_file
def test_molybdenum_below_its_k_edge_is_linear_in_ln_e():
    """Two tabulated energies below the edge: the coefficients run straight in ln E between
    them (an end extrapolation through the edge's jump would drive B below 1)."""
    (e0, c0), (e1, c1) = GP["molybdenum"][:2]
    for energy in (16000.0, 17480.0, 18800.0):
        f = math.log(energy / e0) / math.log(e1 / e0)
        coefficients = [a + f * (b - a) for a, b in zip(c0, c1)]
        for mfp in (1, 10, 40):
            b, tau = photon_b("molybdenum", energy, mfp)
            assert b == pytest.approx(gp_formula(coefficients, tau), rel=1e-9, abs=0)
            assert 1 < b < 1.1


def test_factors_are_finite_and_at_least_1_over_the_whole_range():
    iron = hc.Material({"Fe": 1.0}, 7.874)
    worst = math.inf
    for name in NAMES.replace("or ", "").split(", "):
        model = hc.BuildupModel.ans643(name)
        for energy in [15000.0 * 1.02 ** i for i in range(349)] + [15e6]:
            mu = -math.log(hc.calculate_photon_transmission_fraction([hc.Layer(1e-4, iron)], energy)) / 1e-4
            for mfp in (0.3, 3, 30, 60):
                b = hc.calculate_photon_uncollided_flux([hc.Layer(mfp / mu, iron)], energy, model).buildup_factor
                assert math.isfinite(b), (name, energy, mfp)
                worst = min(worst, b)
    assert worst >= 1


# ------------------------------------------------------------------ beyond 40 mfp


@needs_file
@pytest.mark.parametrize("material, energy_ev", [("iron", 1e6), ("lead", 5e5), ("water", 1e5)])
def test_beyond_40_mfp_k_keeps_its_40_mfp_value(material, energy_ev):
    coefficients = coefficients_at(material, energy_ev)
    b = coefficients[0]
    k40 = gp_k(coefficients, 40.0)
    previous = photon_b(material, energy_ev, 40)[0]
    assert previous == pytest.approx(gp_formula(coefficients, 40.0), rel=1e-9, abs=0)
    for mfp in (40.001, 45, 60, 100):
        factor, tau = photon_b(material, energy_ev, mfp)
        assert factor == pytest.approx(1 + (b - 1) * (k40 ** tau - 1) / (k40 - 1), rel=1e-11, abs=0)
        assert factor > previous
        previous = factor
    # continuous at 40 mfp, and the scattered flux still falls with depth
    assert photon_b(material, energy_ev, 40.0001)[0] == pytest.approx(photon_b(material, energy_ev, 40)[0], rel=1e-4, abs=0)
    assert k40 < math.e


def log_attenuated_gp(coefficients, x):
    """ln(e^-x B(x)) in decimal arithmetic, which neither overflows nor underflows: K^x of
    hundreds of mean free paths is formed exactly as written in the file header."""
    k = decimal.Decimal(max(gp_k(coefficients, min(x, 40.0)), 0.0))
    b, x = decimal.Decimal(coefficients[0]), decimal.Decimal(x)
    with decimal.localcontext() as context:
        context.prec = 40
        factor = 1 + (b - 1) * x if k == 1 else 1 + (b - 1) * ((k ** x) - 1) / (k - 1)
        return float(factor.ln() - x), float(factor)


def tabulated_energies_of(material):
    """The lowest tabulated energy (the largest K), the one of the largest K(40), and 1 MeV."""
    energies = [e for e, _ in GP[material]]
    steepest = max(GP[material], key=lambda row: gp_k(row[1], 40.0))[0]
    return sorted({energies[0], steepest, min(energies, key=lambda e: abs(e - 1e6))})


@needs_file
@pytest.mark.parametrize("material", sorted(GP))
def test_far_beyond_40_mfp_every_material_gives_the_product_of_attenuation_and_build_up(material):
    """At 100 mfp and beyond B passes the largest double for the heavy materials at low energy;
    e^-x B is still a finite number (0 where it underflows), as the formula gives it in decimal."""
    model = hc.BuildupModel.ans643(material)
    for energy in tabulated_energies_of(material):
        coefficients = coefficients_at(material, energy)
        for mfp in (100.0, 300.0, 1000.0, 1e4, 1e6):
            layers = shield_of(material, energy, mfp)
            r = hc.calculate_photon_dose_rate(layers, energy, "AP", model)
            tau, radius = r.optical_thickness, r.total_distance_cm
            log_product, b = log_attenuated_gp(coefficients, tau)
            expected = math.exp(log_product) / (FOUR_PI * radius * radius)
            assert math.isfinite(r.flux) and math.isfinite(r.dose) and r.dose >= 0, (material, energy, mfp)
            assert math.isclose(r.flux, expected, rel_tol=1e-9, abs_tol=1e-300), (material, energy, mfp)
            assert r.buildup_factor == pytest.approx(min(b, sys.float_info.max), rel=1e-9, abs=0)
            importance = hc.importance_at(layers, hc.Source("photon", energy), hc.Quantity.flux(), radius, model)
            assert math.isclose(importance, expected * FOUR_PI * radius * radius, rel_tol=1e-9, abs_tol=1e-300)


# ------------------------------------------------------------------ the fixed-coefficient model


def test_geometric_progression_is_the_formula_at_the_optical_thickness():
    model = hc.BuildupModel.geometric_progression(*IRON_GP_1MEV)
    assert repr(model) == "BuildupModel.geometric_progression(b=1.841, c=1.25, a=-0.048, xk=19.49, d=0.014)"
    layers = [hc.Layer(10.0), slab("iron", 3.0)]
    for energy in (2e5, 1e6, 5e6):
        r = hc.calculate_photon_uncollided_flux(layers, energy, model)
        assert r.buildup_factor == pytest.approx(gp_formula(IRON_GP_1MEV, r.optical_thickness), rel=1e-12, abs=0)
    # like the other fixed kinds it applies to neutrons too, at the neutron optical thickness
    n = hc.calculate_neutron_uncollided_flux(layers, 2e6, model)
    assert n.buildup_factor == pytest.approx(gp_formula(IRON_GP_1MEV, n.optical_thickness), rel=1e-12, abs=0)


def test_geometric_progression_special_points():
    # K = 1 everywhere: B = 1 + (b - 1) x
    flat = hc.BuildupModel.geometric_progression(2.5, 1.0, 0.0, 14.0, 0.0)
    r = hc.calculate_photon_uncollided_flux([slab("iron", 2.0)], 1e6, flat)
    assert r.buildup_factor == pytest.approx(1 + 1.5 * r.optical_thickness, rel=1e-14, abs=0)
    # K < 0 (here beyond about 6 mfp) counts as 0: B = b
    negative = hc.BuildupModel.geometric_progression(1.5, 0.01, 0.0, 14.0, -1.0)
    r = hc.calculate_photon_uncollided_flux([slab("iron", 20.0)], 1e6, negative)
    assert gp_k((1.5, 0.01, 0.0, 14.0, -1.0), r.optical_thickness) < 0
    assert r.buildup_factor == 1.5
    # a void shield has x = 0 and B = 1, even where K(0) is infinite (a < 0)
    void = hc.calculate_photon_uncollided_flux([hc.Layer(5.0)], 1e6, hc.BuildupModel.geometric_progression(*IRON_GP_1MEV))
    assert void.buildup_factor == 1.0
    ans = hc.calculate_photon_uncollided_flux([hc.Layer(5.0)], 1e6, hc.BuildupModel.ans643("iron"))
    assert ans.buildup_factor == 1.0


# ------------------------------------------------------------------ where a model is accepted


@needs_file
def test_accepted_by_every_photon_calculation_mono_and_spectrum():
    model = hc.BuildupModel.ans643("lead")
    layers = [hc.Layer(30.0), slab("lead", 4.0)]
    lines = [(6.62e5, 0.85), (1.17e6, 1.0), (1.33e6, 1.0)]
    reference = {}
    for energy, _ in lines:
        plain = hc.calculate_photon_dose_rate(layers, energy, "AP")
        reference[energy] = (plain, akima_reference("lead")(energy, plain.optical_thickness))
    total = sum(w for _, w in lines)
    expected_b = sum(w * reference[e][1] for e, w in lines) / total
    expected_flux = sum(w * reference[e][0].flux * reference[e][1] for e, w in lines) / total
    expected_dose = sum(w * reference[e][0].dose * reference[e][1] for e, w in lines) / total
    spectrum = hc.Source("photon", lines)
    for r in (hc.calculate_dose(layers, spectrum, "AP", model),
              hc.calculate_photon_dose_rate(layers, lines, "AP", model)):
        assert r.buildup_factor == pytest.approx(expected_b, rel=1e-9, abs=0)
        assert r.dose == pytest.approx(expected_dose, rel=1e-9, abs=0)
    for r in (hc.calculate_flux(layers, spectrum, model), hc.calculate_photon_uncollided_flux(layers, lines, model)):
        assert r.buildup_factor == pytest.approx(expected_b, rel=1e-9, abs=0)
        assert r.flux == pytest.approx(expected_flux, rel=1e-9, abs=0)
    mono = hc.Source("photon", 1.17e6)
    plain, b = reference[1.17e6]
    for r in (hc.calculate_dose(layers, mono, "AP", model), hc.calculate_photon_dose_rate(layers, 1.17e6, "AP", model),
              hc.calculate_flux(layers, mono, model), hc.calculate_photon_uncollided_flux(layers, 1.17e6, model)):
        assert r.buildup_factor == pytest.approx(b, rel=1e-9, abs=0)
        assert r.flux == pytest.approx(plain.flux * b, rel=1e-9, abs=0)


@needs_file
def test_cobalt_60_through_5_cm_of_lead():
    """1.173 and 1.332 MeV lines, 5 cm of lead, the detector 100 cm from the source behind a void."""
    lead = hc.Material({"Pb": 1.0}, 11.35)
    layers = [hc.Layer(5.0, lead), hc.Layer(95.0)]
    source = hc.Source("photon", [(1.173e6, 1.0), (1.332e6, 1.0)])
    with_b = hc.calculate_dose(layers, source, "AP", hc.BuildupModel.ans643("lead"))
    reference = akima_reference("lead")
    dose = 0.0
    for energy in (1.173e6, 1.332e6):
        line = hc.calculate_photon_dose_rate(layers, energy, "AP")
        dose += 0.5 * line.dose * reference(energy, line.optical_thickness)
    assert with_b.dose == pytest.approx(dose, rel=1e-9, abs=0)
    assert 1.8 < with_b.buildup_factor < 2.4
    assert with_b.total_distance_cm == 100.0


# ------------------------------------------------------------------ refusals


NAMES = ("air, aluminum, argon, beryllium, boron, calcium, carbon, concrete, copper, gadolinium, iron, lanthanum, "
         "lead, magnesium, molybdenum, nitrogen, oxygen, phosphorus, potassium, silicon, sodium, sulfur, tin, "
         "tungsten, uranium, or water")


def test_unknown_material_lists_the_26_names():
    for name in ("steel", "Iron", "", "lead "):
        with pytest.raises(ValueError) as caught:
            hc.BuildupModel.ans643(name)
        assert str(caught.value) == (f"invalid build-up model: unknown ans643 material \"{name}\" "
                                     f"(expected {NAMES})")
    with pytest.raises(TypeError, match="material"):
        hc.BuildupModel.ans643(None)
    if GP:
        assert NAMES.replace("or ", "").split(", ") == sorted(GP)
    assert NAMES.replace("or ", "").replace(".", "") in hc.BuildupModel.ans643.__doc__.replace("\n", " ")
    assert repr(hc.BuildupModel.ans643(material="tungsten")) == 'BuildupModel.ans643(material="tungsten")'


@pytest.mark.parametrize("energy", [14999.0, 10000.0, 15000001.0, 2e7, math.nan])
def test_photon_energy_outside_15_kev_to_15_mev_is_refused(energy):
    layers = [slab("iron", 1.0)]
    model = hc.BuildupModel.ans643("iron")
    message = (f"invalid build-up model: photon energy {energy:.0f} eV is outside the ans643 range "
               "[15000, 15000000] eV of iron")
    if math.isnan(energy):
        # the cross-section lookup refuses a NaN energy first
        with pytest.raises(ValueError):
            hc.calculate_photon_uncollided_flux(layers, energy, model)
        return
    with pytest.raises(ValueError) as caught:
        hc.calculate_photon_uncollided_flux(layers, energy, model)
    assert str(caught.value) == message
    with pytest.raises(ValueError, match="outside the ans643 range"):
        hc.calculate_dose(layers, hc.Source("photon", [(1e6, 1.0), (energy, 1e-9)]), "AP", model)
    for edge in (15000.0, 15e6):  # the ends are in range
        assert hc.calculate_photon_uncollided_flux(layers, edge, model).buildup_factor > 1


def test_neutron_uses_are_refused():
    model = hc.BuildupModel.ans643("water")
    layers = [slab("water", 10.0)]
    neutron = "invalid build-up model: BuildupModel.ans643 holds photon build-up factors and cannot be used " \
              "with a neutron source"
    calls = [
        lambda: hc.calculate_dose(layers, hc.Source("neutron", 2e6), "AP", model),
        lambda: hc.calculate_dose(layers, hc.Source("neutron", [(2e6, 1.0)]), "AP", model),
        lambda: hc.calculate_flux(layers, hc.Source("neutron", 2e6), model),
        lambda: hc.calculate_neutron_dose_rate(layers, 2e6, "AP", model),
        lambda: hc.calculate_neutron_uncollided_flux(layers, [(2e6, 1.0)], model),
    ]
    for call in calls:
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == neutron
    with pytest.raises(ValueError) as caught:
        hc.calculate_secondary_photon_dose(layers, hc.Source("neutron", 2e6), "AP", model)
    assert str(caught.value) == ("invalid build-up model: BuildupModel.ans643 holds photon build-up factors and "
                                 "cannot be the neutron build-up of the coupled dose")
