"""BuildupModel.removal_diffusion(): the neutron build-up of the shield's own multigroup field,
through every entry that takes a neutron build-up, its refusals, and its doses against the
committed OpenMC runs of bench/bench_neutron_openmc.py."""
from __future__ import annotations

import json
import math
import re
import sys
from pathlib import Path

import pytest

import halcyte_core as hc
from shield_materials import three_layer_shield

REPO = Path(__file__).resolve().parents[1]
REFERENCE = REPO / "bench" / "neutron_openmc_reference.json"
RD = hc.BuildupModel.removal_diffusion()

WATER = hc.Material({"H": 2, "O": 1}, 1.0, "atom")
CONCRETE = hc.Material({"H": 0.01, "O": 0.532, "Si": 0.337, "Al": 0.034, "Na": 0.029, "Ca": 0.044, "Fe": 0.014},
                       2.3)
IRON = hc.Material({"Fe": 1.0}, 7.874)
LEAD = hc.Material({"Pb": 1.0}, 11.35)
WATT = hc.Source.watt(0.988e6, 2.249e-6)


def neutron(energy_ev):
    return hc.Source("neutron", energy_ev)


# ---------------------------------------------------------------- the field of the whole shield

SPLITS = [
    ("water 30 cm", [(30.0, WATER)], [(10.0, WATER), (12.5, WATER), (7.5, WATER)]),
    ("concrete / iron / lead", [(30.0, CONCRETE), (5.0, IRON), (5.0, LEAD)],
     [(15.0, CONCRETE), (15.0, CONCRETE), (2.0, IRON), (3.0, IRON), (5.0, LEAD)]),
    ("void core, water, void outside", [(5.0, None), (20.0, WATER), (10.0, None)],
     [(2.0, None), (3.0, None), (8.0, WATER), (12.0, WATER), (10.0, None)]),
]


@pytest.mark.parametrize("name, whole, split", SPLITS, ids=[s[0] for s in SPLITS])
@pytest.mark.parametrize("source", [neutron(0.0253), neutron(1e3), neutron(2e6), neutron(14.1e6), WATT],
                         ids=["thermal", "1keV", "2MeV", "14.1MeV", "watt"])
def test_splitting_a_layer_changes_nothing(name, whole, split, source):
    def dose(parts):
        return hc.calculate_dose([hc.Layer(t, m) for t, m in parts], source, "AP", buildup=RD).dose

    assert dose(split) == pytest.approx(dose(whole), rel=1e-3, abs=0)


@pytest.mark.parametrize("energy_ev", [0.0253, 2e6, 14.1e6])
def test_splitting_layers_leaves_the_photons_of_the_collided_neutrons(energy_ev):
    # moderated=True: the collided flux at a radius must not depend on where layers begin.
    whole = three_layer_shield()
    split = [hc.Layer(layer.thickness / 8, layer.material) for layer in whole for _ in range(8)]
    doses = [hc.calculate_secondary_photon_dose(parts, neutron(energy_ev), "AP", neutron_buildup=RD,
                                                moderated=True) for parts in (whole, split)]
    assert doses[1].secondary_photon_dose == pytest.approx(doses[0].secondary_photon_dose, rel=1e-3, abs=0)
    assert doses[1].neutron_dose == pytest.approx(doses[0].neutron_dose, rel=1e-3, abs=0)


@pytest.mark.parametrize("thickness_cm", [1e-5, 1e-10, 1e-15, 1e-17])
def test_a_vanishing_inner_layer_changes_nothing(thickness_cm):
    # A cell far wider than its radius (the first of the iron behind a very thin water core)
    # must pass its current as the sphere does, not through its inner face's area alone:
    # otherwise the flux piles up in the thin layer (photon dose ~1/thickness, then overflow).
    iron = [hc.Layer(1.0, IRON)]
    thin = [hc.Layer(thickness_cm, WATER), *iron]
    for source in (neutron(1e6), neutron(14.1e6)):
        with_thin, alone = (hc.calculate_secondary_photon_dose(parts, source, "AP", moderated=True)
                            for parts in (thin, iron))
        assert with_thin.secondary_photon_dose == pytest.approx(alone.secondary_photon_dose, rel=1e-4)
        assert with_thin.neutron_dose == pytest.approx(alone.neutron_dose, rel=1e-4)
        deep = [hc.Layer(thickness_cm, WATER), hc.Layer(30.0, IRON)]
        assert hc.calculate_dose(deep, source, "AP", buildup=RD).dose == pytest.approx(
            hc.calculate_dose(deep[1:], source, "AP", buildup=RD).dose, rel=1e-4)


@pytest.mark.parametrize("source", [neutron(0.0253), neutron(2e6), neutron(14.1e6), WATT],
                         ids=["thermal", "2MeV", "14.1MeV", "watt"])
def test_build_up_is_total_over_uncollided_in_every_entry(source):
    shield = three_layer_shield()
    plain = hc.calculate_dose(shield, source, "AP")
    built = hc.calculate_dose(shield, source, "AP", buildup=RD)
    assert built.buildup_factor > 1.0
    # The uncollided part is the kernel's, to the last digits.
    assert built.optical_thickness == pytest.approx(plain.optical_thickness, rel=1e-12, abs=0)
    assert built.transmission_fraction == pytest.approx(plain.transmission_fraction, rel=1e-12, abs=0)
    flux = hc.calculate_flux(shield, source, buildup=RD)
    plain_flux = hc.calculate_flux(shield, source)
    assert flux.buildup_factor > 1.0
    if isinstance(source.energy, float):
        assert built.dose == pytest.approx(plain.dose * built.buildup_factor, rel=1e-9, abs=0)
        assert flux.flux == pytest.approx(plain_flux.flux * flux.buildup_factor, rel=1e-9, abs=0)
    else:  # each line its own B, the rows summing to the result
        for result, reference, key in ((built, plain, "dose"), (flux, plain_flux, "flux")):
            rows, plain_rows = result.lines, reference.lines
            assert len(rows) == len(plain_rows) == len(source.energy)
            for row, plain_row in zip(rows, plain_rows):
                assert row["buildup_factor"] >= 1.0
                assert row[key] == pytest.approx(plain_row[key] * row["buildup_factor"], rel=1e-9, abs=0)
            assert sum(row[key] for row in rows) == pytest.approx(getattr(result, key), rel=1e-9, abs=0)
    # The energy-based twins give the same numbers.
    twin = hc.calculate_neutron_dose_rate(shield, source.energy, "AP", buildup=RD)
    assert twin.dose == built.dose
    twin_flux = hc.calculate_neutron_uncollided_flux(shield, source.energy, buildup=RD)
    assert twin_flux.flux == flux.flux


def test_spectrum_dose_is_the_weighted_sum_of_its_lines():
    """One solve carries all lines (the field is linear in its source)."""
    shield = [hc.Layer(20.0, CONCRETE), hc.Layer(5.0, IRON)]
    lines = [(1e5, 0.2), (2e6, 0.5), (14.1e6, 0.3)]
    together = hc.calculate_dose(shield, hc.Source("neutron", lines), "ISO", buildup=RD).dose
    apart = sum(w * hc.calculate_dose(shield, neutron(e), "ISO", buildup=RD).dose for e, w in lines)
    assert together == pytest.approx(apart, rel=1e-10, abs=0)


def test_deeper_shields_build_up_more_and_transmit_less():
    doses, factors = [], []
    for t in (10.0, 30.0, 60.0):
        r = hc.calculate_dose([hc.Layer(t, WATER)], neutron(2e6), "AP", buildup=RD)
        doses.append(r.dose)
        factors.append(r.buildup_factor)
    assert doses[0] > doses[1] > doses[2] > 0
    assert 1.0 < factors[0] < factors[1] < factors[2]


def test_in_the_coupled_dose_and_weight_window_importance():
    shield = three_layer_shield()
    coupled = hc.calculate_secondary_photon_dose(shield, neutron(2e6), "AP", neutron_buildup=RD)
    assert coupled.neutron_dose == pytest.approx(hc.calculate_dose(shield, neutron(2e6), "AP", buildup=RD).dose,
                                                 rel=1e-12, abs=0)
    # Importance at the outer surface is the response itself; inside, B of the shield cut there.
    r_out = sum(layer.thickness for layer in shield)
    quantity = hc.Quantity.dose("AP")
    at_surface = hc.importance_at(shield, neutron(2e6), quantity, r_out, buildup=RD)
    plain_surface = hc.importance_at(shield, neutron(2e6), quantity, r_out)
    assert at_surface > plain_surface > 0
    inner = hc.importance_at(shield, neutron(2e6), quantity, 20.0, buildup=RD)
    assert inner > at_surface


# ---------------------------------------------------------------- the thermal groups

def group_table():
    """(bounds, {nuclide: (transport, forward, lower triangle, upper triangle)}) of data/groups.bin."""
    import struct

    blob = (REPO / "data" / "groups.bin").read_bytes()
    assert blob[:8] == b"HCGROUP2"
    count, groups = struct.unpack_from("<QQ", blob, 8)
    offset = 24
    bounds = struct.unpack_from(f"<{groups + 1}d", blob, offset)
    offset += 8 * (groups + 1)
    sizes = (groups, groups, groups * (groups + 1) // 2, groups * (groups - 1) // 2)
    records = {}
    for _ in range(count):
        name = blob[offset:offset + 16].rstrip(b"\0").decode()
        offset += 16
        parts = []
        for size in sizes:
            parts.append(struct.unpack_from(f"<{size}d", blob, offset))
            offset += 8 * size
        records[name] = parts
    return bounds, records


@pytest.mark.parametrize("nuclide", ["H1", "C12", "O16", "Fe54"])
def test_thermal_scattering_keeps_a_maxwellian(nuclide):
    # Detailed balance: scattering on a free gas at 293.6 K leaves the Maxwellian flux
    # E e^(-E/kT) as it is, so the thermal groups' transfers (the forward part given back to
    # the diagonal) balance the Maxwellian's share of each group.
    bounds, records = group_table()
    transport, forward, lower, upper = records[nuclide]
    groups = len(bounds) - 1
    thermal = sum(1 for b in bounds[1:] if b <= 0.625 * (1 + 1e-9))
    assert thermal >= 4
    scatter = [[0.0] * thermal for _ in range(thermal)]  # [from][to]
    k = 0
    for f in range(groups):
        for t in range(f + 1):
            if f < thermal:
                scatter[f][t] = lower[k] + (forward[f] if t == f else 0.0)
            k += 1
    k = 0
    for f in range(groups):
        for t in range(f + 1, groups):
            if f < thermal and t < thermal:
                scatter[f][t] = upper[k]
            k += 1
    kt = 8.617333262e-5 * 293.6
    maxwellian = [(1 + a / kt) * math.exp(-a / kt) - (1 + b / kt) * math.exp(-b / kt)
                  for a, b in zip(bounds[:thermal], bounds[1:thermal + 1])]
    # The flux of each group per unit Maxwellian: the group's cross-sections are averages over
    # it, so its collision rates are σ(g → g') times the Maxwellian's share of g.
    for g in range(thermal - 1):  # the top group also keeps what would leave the thermal range
        if maxwellian[g] < 1e-3:
            continue
        out_rate = maxwellian[g] * sum(scatter[g][t] for t in range(thermal) if t != g)
        in_rate = sum(maxwellian[f] * scatter[f][g] for f in range(thermal) if f != g)
        assert in_rate == pytest.approx(out_rate, rel=0.05), (nuclide, g)


# ---------------------------------------------------------------- refusals

@pytest.mark.parametrize("call, message", [
    (lambda: hc.calculate_dose([hc.Layer(10.0, WATER)], hc.Source("photon", 1e6), "AP", buildup=RD),
     "BuildupModel.removal_diffusion holds neutron build-up factors and cannot be used with a photon source"),
    (lambda: hc.calculate_flux([hc.Layer(10.0, WATER)], hc.Source("photon", 1e6), buildup=RD),
     "cannot be used with a photon source"),
    # Iron's removal table reaches 1.5e8 eV, the groups 2e7 eV; water's table stops at 2e7 eV itself.
    (lambda: hc.calculate_dose([hc.Layer(10.0, IRON)], neutron(3e7), "AP", buildup=RD),
     "BuildupModel.removal_diffusion covers source energies from 0.00001 to 20000000 eV, not 30000000 eV"),
    (lambda: hc.calculate_dose([hc.Layer(10.0, IRON)], hc.Source("neutron", [(1e6, 1.0), (2.5e7, 1.0)]), "AP",
                               buildup=RD), "to 20000000 eV, not 25000000 eV"),
    (lambda: hc.calculate_dose([hc.Layer(10.0, WATER)], neutron(3e7), "AP", buildup=RD),
     "energy 30000000 eV is outside data range [0.00001, 20000000] for nuclide H1"),
    (lambda: hc.calculate_secondary_photon_dose([hc.Layer(10.0, WATER)], neutron(2e6), "AP",
                                                photon_buildup=RD), "cannot be the photon build-up"),
    (lambda: hc.calculate_dose([hc.Layer(10.0, WATER)], neutron(2e6), "XX", buildup=RD), "invalid geometry"),
    (lambda: hc.calculate_dose([hc.Layer(-1.0, WATER)], neutron(2e6), "AP", buildup=RD), "thickness"),
])
def test_refusals_name_the_problem(call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call()


def test_the_model_pickles_and_shows_itself():
    import copy
    import pickle

    assert repr(RD) == "BuildupModel.removal_diffusion()"
    again = pickle.loads(pickle.dumps(RD))
    assert repr(again) == repr(RD) and repr(copy.deepcopy(RD)) == repr(RD)
    shield = [hc.Layer(20.0, WATER)]
    assert (hc.calculate_dose(shield, neutron(2e6), "AP", buildup=again).dose
            == hc.calculate_dose(shield, neutron(2e6), "AP", buildup=RD).dose)


# ---------------------------------------------------------------- continuous spectra

def watt_density(e, a=0.988e6, b=2.249e-6):
    return math.exp(-e / a) * math.sinh(math.sqrt(b * e))


def test_watt_lines_integrate_the_density():
    integrate = pytest.importorskip("scipy.integrate")
    lines = WATT.energy
    total = sum(w for _, w in lines)
    # Probability between 1 and 3 MeV by quadrature of the density, against the lines' weights.
    whole = integrate.quad(watt_density, 1e3, 2e7, limit=400, points=[1e6, 5e6])[0]
    part = integrate.quad(watt_density, 1e6, 3e6, limit=200)[0]
    inside = sum(w for e, w in lines if 1e6 <= e <= 3e6)
    assert inside / total == pytest.approx(part / whole, rel=1e-2)
    # The mean energy of a Watt spectrum is 3a/2 + a²b/4.
    mean = sum(e * w for e, w in lines) / total
    assert mean == pytest.approx(1.5 * 0.988e6 + 0.988e6 ** 2 * 2.249e-6 / 4, rel=2e-3)
    assert min(e for e, _ in lines) > 1e3 and max(e for e, _ in lines) < 2e7


def test_tabulated_spectrum_keeps_the_bin_probabilities():
    source = hc.Source.tabulated([1e5, 1e6, 1e7], [2.0, 0.1])
    lines = source.energy
    below = sum(w for e, w in lines if e < 1e6)
    above = sum(w for e, w in lines if e > 1e6)
    assert below / above == pytest.approx(2.0 * 9e5 / (0.1 * 9e6), rel=1e-12)
    assert hc.Source.tabulated([1.0, 2.0], [1.0], particle="photon").particle == "photon"


def test_results_do_not_depend_on_where_the_lines_fall():
    """A Watt spectrum as histograms of 400 and of 437 bins (other edges, other lines) and from
    its own constructor: the doses through 50 cm of concrete, whose uncollided part the removal
    cross-section's windows dominate, agree. (Lines one per bin of 25 % moved it by 2.5 times.)"""
    def histogram(bins):
        edges = [1e3 * (2e4) ** (k / bins) for k in range(bins + 1)]
        density = [(watt_density(a) + 4 * watt_density(math.sqrt(a * b)) + watt_density(b)) / 6
                   for a, b in zip(edges, edges[1:])]
        return hc.Source.tabulated(edges, density)

    shield = [hc.Layer(50.0, CONCRETE)]
    for model in (None, RD):
        doses = [hc.calculate_dose(shield, s, "AP", buildup=model).dose for s in (histogram(400), histogram(437), WATT)]
        assert max(doses) / min(doses) < 1.005, (model, doses)


@pytest.mark.parametrize("call, message", [
    (lambda: hc.Source.watt(-1.0, 2e-6), "Watt a must be a positive number of eV"),
    (lambda: hc.Source.watt(1e6, 0.0), "Watt b must be a positive number per eV"),
    (lambda: hc.Source.tabulated([1.0, 2.0, 3.0], [1.0]), "need one more edge than densities"),
    (lambda: hc.Source.tabulated([2.0, 1.0], [1.0]), "edges must be positive eV rising strictly"),
    (lambda: hc.Source.tabulated([1.0, 2.0], [-1.0]), "densities must be finite and >= 0"),
    (lambda: hc.Source.tabulated([1.0, 2.0], [0.0]), "integrate to 0"),
    (lambda: hc.Source.tabulated([1e-300, 1e300], [1.0]), "lines, more than 100000"),
    (lambda: hc.Source.tabulated([1.0, 2.0], [1.0], particle="proton"), "particle must be"),
])
def test_spectrum_refusals(call, message):
    with pytest.raises(ValueError, match=message):
        call()


# ---------------------------------------------------------------- against Monte Carlo

def reference_cases():
    if not REFERENCE.exists():
        return []
    sys.path.insert(0, str(REPO / "bench"))
    import bench_neutron_openmc as bench

    stored = json.loads(REFERENCE.read_text())
    return [(name, shield, source, stored[name]) for name, shield, source in bench.CASES if name in stored]


# Where the method is known to fall short (module / OpenMC): a thermal source in 20 cm of iron, a
# strong absorber that scatters too little for diffusion (errs high).
KNOWN_SHORT = {"Fe54-20-thermal": (1.0, 3.0)}


@pytest.mark.skipif(not REFERENCE.exists(), reason="no committed OpenMC reference (bench/bench_neutron_openmc.py)")
def test_neutron_doses_within_a_factor_two_of_openmc():
    reference = reference_cases()
    import bench_neutron_openmc as bench

    checked = 0
    for name, shield, source, mc in reference:
        # The module's dose at the outer surface against OpenMC's in the outermost 0.1 cm.
        if mc["neutron_skin_rel"] > bench.UNCERTAIN:
            continue
        dose = hc.calculate_dose(bench.module_layers(shield), bench.module_source(source), "AP", buildup=RD).dose
        low, high = KNOWN_SHORT.get(name, (0.5, 2.0))
        assert low <= dose / mc["neutron_skin"] <= high, (name, dose / mc["neutron_skin"])
        checked += 1
    assert checked >= 60


@pytest.mark.skipif(not REFERENCE.exists(), reason="no committed OpenMC reference (bench/bench_neutron_openmc.py)")
def test_coupled_photon_doses_with_the_collided_field_within_a_factor_two_of_openmc():
    # moderated=True: the photons of every group of the collided field (inelastic scattering and
    # capture of neutrons still fast or epithermal, as in iron and lead), not only of thermal ones.
    reference = reference_cases()
    import bench_neutron_openmc as bench

    # The lines of the Watt spectrum (a solve each) are left to the bench.
    checked = 0
    for name, shield, source, mc in reference:
        if mc["photon_rel"] > bench.UNCERTAIN or not mc["photon"] > 0 or bench.SOURCES[source] is None:
            continue
        photon = hc.calculate_secondary_photon_dose(bench.module_layers(shield), bench.module_source(source), "AP",
                                                    neutron_buildup=RD, moderated=True,
                                                    photon_buildup=hc.BuildupModel.ans643("concrete"))
        ratio = photon.secondary_photon_dose / mc["photon"]
        assert 0.5 <= ratio <= 2.0, (name, ratio)
        checked += 1
    assert checked >= 50
