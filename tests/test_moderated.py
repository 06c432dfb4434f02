"""calculate_secondary_photon_dose(..., moderated=True): the photons of collided neutrons (every
group of the removal-diffusion field), added to the photons of the uncollided neutrons."""
from __future__ import annotations

import math
import struct
from pathlib import Path

import pytest

import halcyte_core as hc

CONCRETE = hc.Material({"H": 0.022100, "C": 0.002484, "O": 0.574930, "Na": 0.015208, "Mg": 0.001266,
                        "Al": 0.019953, "Si": 0.304627, "K": 0.010045, "Ca": 0.042951, "Fe": 0.006435}, 2.3)
STEEL = hc.Material({"C": 0.005, "Fe": 0.995}, 7.82)
LEAD = hc.Material({"Pb": 1.0}, 11.35)
WATER = hc.Material({"H1": 2.0, "O16": 1.0}, 1.0, "atom")

SHIELDS = {
    "concrete": [hc.Layer(30.0, CONCRETE)],
    "concrete steel lead": [hc.Layer(30.0, CONCRETE), hc.Layer(5.0, STEEL), hc.Layer(5.0, LEAD)],
    "void core, gap": [hc.Layer(3.0), hc.Layer(20.0, WATER), hc.Layer(2.0), hc.Layer(4.0, STEEL)],
}


def dose(layers, energy_ev, **options):
    return hc.calculate_secondary_photon_dose(layers, hc.Source("neutron", energy_ev), "AP", **options)


def fields(result):
    return [float(getattr(result, k)).hex() for k in
            ("neutron_dose", "secondary_photon_dose", "total_dose", "total_distance_cm", "source_strength")]


@pytest.mark.parametrize("name", sorted(SHIELDS))
@pytest.mark.parametrize("energy_ev", [2e6, 14.1e6])
def test_default_is_the_uncollided_model_and_the_option_only_adds(name, energy_ev):
    layers = SHIELDS[name]
    plain = dose(layers, energy_ev)
    assert fields(dose(layers, energy_ev, moderated=False)) == fields(plain)
    assert fields(hc.calculate_secondary_photon_dose(layers, hc.Source("neutron", energy_ev), "AP", None,
                                                     False)) == fields(plain)
    moderated = dose(layers, energy_ev, moderated=True)
    assert moderated.neutron_dose == plain.neutron_dose
    assert moderated.total_distance_cm == plain.total_distance_cm
    assert moderated.secondary_photon_dose > plain.secondary_photon_dose
    assert moderated.total_dose == pytest.approx(moderated.neutron_dose + moderated.secondary_photon_dose,
                                                 rel=1e-15, abs=0)


def test_capture_photons_of_slowed_neutrons_dominate_at_2_mev_in_concrete():
    # 2 MeV neutrons make almost no photons uncollided (no inelastic channel of O16 or Si28 that
    # low), while two thirds of them are captured in 30 cm of concrete.
    layers = SHIELDS["concrete"]
    assert dose(layers, 2e6, moderated=True).secondary_photon_dose > 50 * dose(layers, 2e6).secondary_photon_dose


def test_void_stack_and_empty_stack_stay_empty():
    for layers in ([], [hc.Layer(5.0)]):
        result = dose(layers, 2e6, moderated=True)
        assert result.secondary_photon_dose == 0.0


@pytest.mark.parametrize("bad", [1, 0, None, "yes", 1.0])
def test_the_option_takes_a_bool_only(bad):
    with pytest.raises(TypeError, match="moderated"):
        dose(SHIELDS["concrete"], 2e6, moderated=bad)


def test_a_thicker_moderator_in_front_lowers_the_capture_dose_behind_it():
    thin = dose([hc.Layer(10.0, WATER), hc.Layer(2.0, STEEL)], 2e6, moderated=True)
    thick = dose([hc.Layer(40.0, WATER), hc.Layer(2.0, STEEL)], 2e6, moderated=True)
    assert thick.secondary_photon_dose < thin.secondary_photon_dose


# ---- photon build-up of the secondary photons

@pytest.mark.parametrize("name", sorted(SHIELDS))
@pytest.mark.parametrize("moderated", [False, True])
def test_a_constant_photon_buildup_scales_the_photon_dose_alone(name, moderated):
    layers = SHIELDS[name]
    plain = dose(layers, 14.1e6, moderated=moderated)
    assert fields(dose(layers, 14.1e6, moderated=moderated, photon_buildup=None)) == fields(plain)
    assert fields(dose(layers, 14.1e6, moderated=moderated,
                       photon_buildup=hc.BuildupModel.constant(1.0))) == fields(plain)
    tripled = dose(layers, 14.1e6, moderated=moderated, photon_buildup=hc.BuildupModel.constant(3.0))
    assert tripled.neutron_dose == plain.neutron_dose
    assert tripled.secondary_photon_dose == pytest.approx(3.0 * plain.secondary_photon_dose, rel=1e-9, abs=0)


def test_photon_buildup_grows_with_the_depth_of_the_birth_point():
    # B = 1 + P: a birth point at optical depth P below the surface counts 1 + P times, so the
    # dose rises by more than 1 and by less than 1 + the largest radial path of any photon.
    layers = SHIELDS["concrete"]
    plain = dose(layers, 2e6, moderated=True).secondary_photon_dose
    linear = dose(layers, 2e6, moderated=True, photon_buildup=hc.BuildupModel.linear(1.0)).secondary_photon_dose
    deepest = -math.log(hc.calculate_photon_transmission_fraction(layers, 15e3))
    assert plain < linear < (1 + deepest) * plain
    ans643 = dose(layers, 2e6, moderated=True, photon_buildup=hc.BuildupModel.ans643("concrete"))
    assert ans643.secondary_photon_dose > plain


# ---- the capture photons of a water sphere against the closed form

SHARED_H1 = Path(__file__).resolve().parents[1].parent / "shared" / "nuclear-data" / "openmc" / "neutron" / \
    "H1-FENDL3.1d.h5"
MODERATION = Path(__file__).resolve().parents[1] / "data" / "moderation.bin"
WATER_MASS_U = {"H1": 1.00782503224, "O16": 15.99491461957}


def moderation_records():
    data = MODERATION.read_bytes()
    count, groups = struct.unpack_from("<QQ", data, 8)
    bounds = struct.unpack_from(f"<{groups + 1}d", data, 24)
    size, offset, records = 16 + 8 * (2 + 2 * groups), 24 + 8 * (groups + 1), {}
    for i in range(count):
        raw = data[offset + i * size:offset + (i + 1) * size]
        values = struct.unpack_from(f"<{2 + 2 * groups}d", raw, 16)
        records[raw[:16].rstrip(b"\0").decode()] = (values[0], values[1], values[2:2 + groups], values[2 + groups:])
    return bounds, records


def water_constants(energy_ev):
    """(D1, Σ1, D2, Σa) of water: Fermi age over the slowing-down groups below the source energy."""
    bounds, records = moderation_records()
    molecules = 1.0 * 0.602214076 / (2 * WATER_MASS_U["H1"] + WATER_MASS_U["O16"])  # per b cm
    atoms = {"H1": 2 * molecules, "O16": molecules}
    groups = len(bounds) - 1
    tr = [sum(n * records[k][2][g] for k, n in atoms.items()) for g in range(groups)]
    xs = [sum(n * records[k][3][g] for k, n in atoms.items()) for g in range(groups)]
    age = weight = 0.0
    for g in range(groups):
        if bounds[g] >= energy_ev:
            break
        du = math.log(min(bounds[g + 1], energy_ev) / bounds[g])
        age += du / (3 * tr[g] * xs[g])
        weight += du / xs[g]
    absorption = sum(n * records[k][0] for k, n in atoms.items())
    transport = sum(n * records[k][1] for k, n in atoms.items())
    return age / weight, 1 / weight, 1 / (3 * transport), absorption, atoms["H1"]


@pytest.mark.skipif(not SHARED_H1.exists(), reason="no H1 evaluation in ../shared/nuclear-data/openmc")
def test_water_capture_photons_match_the_closed_form_thermal_flux_and_the_e1_kernel():
    # Hydrogen's 2.2233 MeV line of the thermal flux of a 30 cm water sphere: the two-group
    # closed form of the homogeneous sphere, H1's capture cross-section at 0.0253 eV from its
    # evaluation, and the sphere average [E1(μ(R - r)) - E1(μ(R + r))] / (8π R r) of the kernel.
    # The module's thermal flux is the thermal group of its multigroup solve (2 MeV neutrons in
    # water make no other photons once collided: O16's inelastic threshold is above 6 MeV), which
    # the two groups' closed form follows within a few per cent.
    h5py = pytest.importorskip("h5py")
    np = pytest.importorskip("numpy")
    integrate = pytest.importorskip("scipy.integrate")
    special = pytest.importorskip("scipy.special")
    from test_diffusion import two_group

    radius, energy_ev, line_ev = 30.0, 2e6, 2.2233e6
    layers = [hc.Layer(radius, WATER)]
    added = dose(layers, energy_ev, moderated=True).secondary_photon_dose - dose(layers, energy_ev).secondary_photon_dose

    with h5py.File(SHARED_H1) as f:
        temperature = next(iter(f["H1/energy"]))
        grid = f[f"H1/energy/{temperature}"][()]
        capture_b = float(np.interp(0.0253, grid, f[f"H1/reactions/reaction_102/{temperature}/xs"][()]))
    D1, s1, D2, sa, hydrogen_per_b_cm = water_constants(energy_ev)
    removal = -math.log(hc.calculate_neutron_transmission_fraction(layers, energy_ev)) / radius
    mu = -math.log(hc.calculate_photon_transmission_fraction(layers, line_ev)) / radius
    void = [hc.Layer(10.0)]
    coefficient = hc.calculate_photon_dose_rate(void, line_ev, "AP").dose / hc.calculate_flux(
        void, hc.Source("photon", line_ev)).flux

    def integrand(r):
        thermal = two_group(D1, s1, D2, sa, removal, radius, r)[1]
        kernel = (special.exp1(mu * (radius - r)) - special.exp1(mu * (radius + r))) / (8 * math.pi * radius * r)
        return hydrogen_per_b_cm * capture_b * thermal * kernel * 4 * math.pi * r * r

    flux = integrate.quad(integrand, 1e-6, radius, points=[radius - 1, radius - 0.01], limit=200)[0]
    assert added == pytest.approx(flux * coefficient, rel=0.04, abs=0)


@pytest.mark.parametrize("parts", [2, 6])
def test_splitting_layers_leaves_the_capture_dose_unchanged(parts):
    # The diffusion solve joins sub-layers of one material by continuity of flux and current,
    # so cutting a shield into pieces changes the moderated dose only by discretisation.
    whole = [hc.Layer(30.0, CONCRETE), hc.Layer(5.0, STEEL)]
    cut = [hc.Layer(30.0 / parts, CONCRETE) for _ in range(parts)] + [hc.Layer(5.0, STEEL)]
    for energy_ev in (2e6, 14.1e6):
        want = dose(whole, energy_ev, moderated=True).secondary_photon_dose
        assert dose(cut, energy_ev, moderated=True).secondary_photon_dose == pytest.approx(want, rel=1e-3, abs=0)
