"""BuildupModel.layered: the G-P factors of a shield's layers combined in order."""
import json
import math
import pickle
from pathlib import Path

import pytest

import halcyte_core as hc

WATER = hc.Material({"H2O": 1.0}, 1.0)
IRON = hc.Material({"Fe": 1.0}, 7.874)
LEAD = hc.Material({"Pb": 1.0}, 11.35)
CONCRETE = hc.Material({"H": 0.01, "O": 0.532, "Si": 0.337, "Al": 0.034, "Na": 0.029, "Ca": 0.044, "Fe": 0.014}, 2.3)
REFERENCE = Path(__file__).resolve().parents[1] / "bench" / "layered_buildup_openmc.json"


def photon_b(layers, energy, model):
    return hc.calculate_photon_uncollided_flux(layers, energy, model).buildup_factor


@pytest.mark.parametrize("material, name", [(WATER, "water"), (IRON, "iron"), (LEAD, "lead"),
                                            (hc.Material({"W": 1.0}, 19.3), "tungsten")])
def test_one_material_is_its_ans643_factor(material, name):
    for energy in (2e4, 8.85e4, 5e5, 1.25e6, 1e7):
        for layers in ([hc.Layer(3.0, material)],
                       [hc.Layer(20.0), hc.Layer(1.0, material), hc.Layer(2.5, material), hc.Layer(4.0)]):
            expected = photon_b(layers, energy, hc.BuildupModel.ans643(name))
            for model in (hc.BuildupModel.layered(), hc.BuildupModel.layered([name, name])):
                assert photon_b(layers, energy, model) == pytest.approx(expected, rel=1e-12)
    lines = [(6e5, 1.0), (1.25e6, 2.0), (3e6, 0.5)]
    layers = [hc.Layer(4.0, material)]
    assert hc.calculate_dose(layers, hc.Source("photon", lines), "AP", hc.BuildupModel.layered()).dose == \
        pytest.approx(hc.calculate_dose(layers, hc.Source("photon", lines), "AP", hc.BuildupModel.ans643(name)).dose,
                      rel=1e-12)


# Z_eff written out independently: electron shares from standard atomic weights, the compounds
# of the built-in table by mass (air; ordinary concrete, NBS type 04).
WEIGHTS = {"H": (1, 1.008), "C": (6, 12.011), "N": (7, 14.007), "O": (8, 15.999), "Na": (11, 22.990),
           "Mg": (12, 24.305), "Al": (13, 26.982), "Si": (14, 28.085), "S": (16, 32.06), "Ar": (18, 39.948),
           "K": (19, 39.098), "Ca": (20, 40.078), "Cr": (24, 51.996), "Fe": (26, 55.845), "Ni": (28, 58.693),
           "Cu": (29, 63.546), "Pb": (82, 207.2)}
ELEMENT_Z = {"aluminum": 13, "argon": 18, "beryllium": 4, "boron": 5, "calcium": 20, "carbon": 6, "copper": 29,
             "gadolinium": 64, "iron": 26, "lanthanum": 57, "lead": 82, "magnesium": 12, "molybdenum": 42,
             "nitrogen": 7, "oxygen": 8, "phosphorus": 15, "potassium": 19, "silicon": 14, "sodium": 11,
             "sulfur": 16, "tin": 50, "tungsten": 74, "uranium": 92}
COMPOUNDS = {"air": {"C": 0.000124, "N": 0.755268, "O": 0.231781, "Ar": 0.012827},
             "concrete": {"H": 0.005558, "O": 0.498076, "Na": 0.017101, "Mg": 0.002565, "Al": 0.045746,
                          "Si": 0.315092, "S": 0.001283, "K": 0.019239, "Ca": 0.082941, "Fe": 0.012398},
             "water": {"H": 2 * 1.008 / 18.015, "O": 15.999 / 18.015}}


def z_eff(mass_fractions):
    electrons = {e: w * WEIGHTS[e][0] / WEIGHTS[e][1] for e, w in mass_fractions.items()}
    total = sum(electrons.values())
    return sum(n / total * WEIGHTS[e][0] ** 2.94 for e, n in electrons.items()) ** (1 / 2.94)


def test_materials_chosen_by_effective_z():
    candidates = dict(ELEMENT_Z) | {name: z_eff(c) for name, c in COMPOUNDS.items()}
    cases = [{"H": 2 * 1.008 / 18.015, "O": 15.999 / 18.015}, {"Fe": 1.0}, {"Pb": 1.0}, {"Cu": 1.0},
             {"Fe": 0.7, "Cr": 0.19, "Ni": 0.11},                       # stainless steel
             {"Pb": 0.6, "Si": 0.2, "O": 0.2},                          # a leaded glass
             {"H": 0.01, "O": 0.532, "Si": 0.337, "Al": 0.034, "Na": 0.029, "Ca": 0.044, "Fe": 0.014},
             {"N": 0.755, "O": 0.232, "Ar": 0.013}]
    chosen = set()
    for fractions in cases:
        z = z_eff(fractions)
        name = min(candidates, key=lambda n: abs(candidates[n] - z))
        chosen.add(name)
        layers = [hc.Layer(2.0, hc.Material(fractions, 3.0))]
        assert photon_b(layers, 1e6, hc.BuildupModel.layered()) == photon_b(layers, 1e6, hc.BuildupModel.ans643(name))
    assert {"water", "iron", "lead", "copper", "air"} <= chosen


def test_order_matters_and_names_override_the_choice():
    light_heavy = [hc.Layer(40.0, WATER), hc.Layer(2.0, LEAD)]
    heavy_light = [hc.Layer(2.0, LEAD), hc.Layer(40.0, WATER)]
    model = hc.BuildupModel.layered()
    a, b = photon_b(light_heavy, 1e6, model), photon_b(heavy_light, 1e6, model)
    assert a != b and a >= 1 and b >= 1
    # The same depths with both layers named water: water's factor at the total depth.
    named = hc.BuildupModel.layered(["water", "water"])
    assert photon_b(light_heavy, 1e6, named) == pytest.approx(
        photon_b(light_heavy, 1e6, hc.BuildupModel.ans643("water")), rel=1e-12)


@pytest.mark.parametrize("first, second", [(WATER, LEAD), (LEAD, WATER), (CONCRETE, IRON), (IRON, CONCRETE)])
@pytest.mark.parametrize("energy", [0.3e6, 1.25e6, 6e6])
def test_a_vanishing_layer_changes_nothing_and_a_split_one_neither(first, second, energy):
    """As the second layer's thickness goes to 0 the factor goes to the first layer's own, in
    both orders (light then heavy, heavy then light); cutting a layer in two changes nothing."""
    model = hc.BuildupModel.layered()
    alone = photon_b([hc.Layer(20.0, first)], energy, model)
    nearly = photon_b([hc.Layer(20.0, first), hc.Layer(1e-7, second)], energy, model)
    assert nearly == pytest.approx(alone, rel=1e-5)
    whole = photon_b([hc.Layer(20.0, first), hc.Layer(3.0, second)], energy, model)
    cut = photon_b([hc.Layer(12.0, first), hc.Layer(8.0, first), hc.Layer(1.0, second), hc.Layer(2.0, second)],
                   energy, model)
    assert cut == pytest.approx(whole, rel=1e-12)


def test_refusals():
    layers = [hc.Layer(5.0, IRON), hc.Layer(5.0, LEAD)]
    model = hc.BuildupModel.layered()
    with pytest.raises(ValueError, match="BuildupModel.layered holds photon build-up factors and cannot be used "
                                         "with a neutron source"):
        hc.calculate_dose(layers, hc.Source("neutron", 1e6), "AP", model)
    with pytest.raises(ValueError, match="neutron build-up of the coupled dose"):
        hc.calculate_secondary_photon_dose(layers, hc.Source("neutron", 1e6), "AP", model)
    for energy in (1e4, 2e7):
        with pytest.raises(ValueError, match="outside the ans643 range"):
            hc.calculate_photon_uncollided_flux(layers, energy, model)
    with pytest.raises(ValueError, match='unknown ans643 material "steel"'):
        hc.BuildupModel.layered(["iron", "steel"])
    with pytest.raises(TypeError):
        hc.BuildupModel.layered("iron")
    with pytest.raises(ValueError, match="BuildupModel.layered names 1 materials for a shield of 2 layers"):
        hc.calculate_photon_uncollided_flux(layers, 1e6, hc.BuildupModel.layered(["iron"]))


def test_repr_and_pickle():
    for model, text in ((hc.BuildupModel.layered(), "BuildupModel.layered()"),
                        (hc.BuildupModel.layered(materials=("water", "lead")),
                         'BuildupModel.layered(materials=["water", "lead"])')):
        assert repr(model) == text
        assert repr(pickle.loads(pickle.dumps(model))) == text


def test_every_photon_entry_takes_it():
    layers = [hc.Layer(30.0, CONCRETE), hc.Layer(5.0, IRON), hc.Layer(3.0, LEAD)]
    model = hc.BuildupModel.layered()
    source = hc.Source("photon", 1.25e6)
    plain = hc.calculate_dose(layers, source, "AP")
    built = hc.calculate_dose(layers, source, "AP", model)
    assert built.dose == pytest.approx(plain.dose * built.buildup_factor, rel=1e-12)
    r = 30.0 + 5.0 + 3.0
    assert hc.importance_at(layers, source, hc.Quantity.dose("AP"), r, model) == pytest.approx(
        4 * math.pi * r * r * built.dose, rel=1e-12)
    plan = hc.build_weight_windows_maybe(layers, source, hc.Quantity.dose("AP"), "photon", buildup=model)
    assert plan is not None
    neutron = hc.Source("neutron", 2e6)
    without = hc.calculate_secondary_photon_dose(layers, neutron, "AP")
    with_b = hc.calculate_secondary_photon_dose(layers, neutron, "AP", photon_buildup=model)
    assert with_b.secondary_photon_dose > without.secondary_photon_dose


def test_coupled_photons_of_one_material_take_its_ans643_factors():
    """Each birth point's line of sight through the rest of its layer and the layers outside:
    for one material throughout, the ans643 factor of the radial depth."""
    neutron = hc.Source("neutron", 2e6)
    for layers, name in (([hc.Layer(30.0, WATER)], "water"),
                         ([hc.Layer(10.0, WATER), hc.Layer(5.0), hc.Layer(15.0, WATER)], "water"),
                         ([hc.Layer(20.0, CONCRETE)], "magnesium")):
        expected = hc.calculate_secondary_photon_dose(layers, neutron, "AP",
                                                      photon_buildup=hc.BuildupModel.ans643(name))
        got = hc.calculate_secondary_photon_dose(layers, neutron, "AP", photon_buildup=hc.BuildupModel.layered())
        assert got.secondary_photon_dose == pytest.approx(expected.secondary_photon_dose, rel=1e-12)


def test_against_the_committed_openmc_runs():
    """bench/bench_layered_buildup.py: OpenMC's dose build-up in a void shell beyond two and
    three layers, 66 cases. Layered is within 20 % on at least three cases in four, on more
    cases than even the best single material of each case (chosen knowing the answer), and its
    worst case is closer than that choice's worst."""
    if not REFERENCE.exists():
        pytest.skip("no committed OpenMC reference")
    import sys

    sys.path.insert(0, str(REFERENCE.parent))
    import bench_layered_buildup as bench

    results = json.loads(REFERENCE.read_text())
    layered_within = best_within = 0
    layered_worst = best_worst = 0.0
    within_by_energy = {}
    lows = []
    for name, (shield, energy) in bench.CASES.items():
        b_mc = results[name]["b_dose"]
        factors = bench.module_factors(shield, energy)
        best = min((factors[m] / b_mc for m, _ in shield), key=lambda r: abs(math.log(r)))
        layered = factors["layered"] / b_mc
        layered_within += abs(layered - 1) <= 0.2
        best_within += abs(best - 1) <= 0.2
        layered_worst = max(layered_worst, abs(math.log(layered)))
        best_worst = max(best_worst, abs(math.log(best)))
        lows.append(layered)
        counts = within_by_energy.setdefault(energy, [0, 0])
        counts[0] += abs(layered - 1) <= 0.2
        counts[1] += 1
    assert layered_within >= 0.75 * len(bench.CASES)
    assert layered_within > best_within
    assert layered_worst < best_worst
    # Nine in ten within 20 %, and at each energy, the 1.25 MeV cases (held back when the rule
    # was chosen) as well as the others, four in five; none beyond 30 %, and none low by more
    # than 20 % (an underestimate is the unsafe side).
    assert layered_within >= 0.9 * len(bench.CASES)
    assert all(within >= 0.8 * count for within, count in within_by_energy.values())
    assert layered_worst < math.log(1.3)
    assert min(lows) >= 0.8


def test_against_the_openmc_runs_the_rule_was_not_chosen_on():
    """bench/bench_layered_buildup.py --extra: 25 further cases (other energies, pairs and
    thicknesses, a four-layer shield). Three in four within 20 %, more than the best single
    material of each case, and none low by more than 20 %."""
    extra = REFERENCE.with_name("layered_buildup_openmc_extra.json")
    if not extra.exists():
        pytest.skip("no committed OpenMC reference for the extra cases")
    import sys

    sys.path.insert(0, str(REFERENCE.parent))
    import bench_layered_buildup as bench

    results = json.loads(extra.read_text())
    ratios, best = [], []
    for name, (shield, energy) in bench.EXTRA_CASES.items():
        factors = bench.module_factors(shield, energy)
        b_mc = results[name]["b_dose"]
        ratios.append(factors["layered"] / b_mc)
        best.append(min((factors[m] / b_mc for m, _ in shield), key=lambda r: abs(math.log(r))))
    within = sum(abs(r - 1) <= 0.2 for r in ratios)
    assert within >= 0.75 * len(ratios)
    assert within > sum(abs(r - 1) <= 0.2 for r in best)
    assert min(ratios) >= 0.8
