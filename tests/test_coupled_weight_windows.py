"""Weight windows for both particles of a coupled neutron -> photon run, in one weight scale."""
from __future__ import annotations

import math

import pytest

import halcyte_core as h
from shield_materials import concrete, steel

NEUTRON_14 = h.Source("neutron", 1.41e7)
PHOTON_BINS = [1e3, 1e5, 5e5, 1e6, 2e6, 4e6, 7e6, 1.1 * 1.41e7]
GP = h.BuildupModel.ans643("concrete")


def laminate():
    return [h.Layer(60.0, concrete()), h.Layer(10.0, steel()), h.Layer(40.0, concrete())]


def beyond(layers, r):
    """The shield past radius r behind a void of radius r, written out here."""
    out, inner = ([h.Layer(r)] if r > 0 else []), 0.0
    for layer in layers:
        outer = inner + layer.thickness
        if outer > r + 1e-12:
            out.append(h.Layer(outer - max(inner, r), layer.material))
        inner = outer
    return out


def bin_energy(lo, hi):
    return math.sqrt(max(lo, 1e4) * hi)


@pytest.mark.parametrize("layers, buildup", [([h.Layer(100.0, concrete())], GP), (laminate(), GP),
                                             (laminate(), None)])
def test_bounds_are_the_source_neutrons_importance_over_each_particles(layers, buildup):
    plans = h.build_coupled_weight_windows_maybe(layers, NEUTRON_14, "AP", photon_buildup=buildup)
    assert plans is not None
    neutron, photon = plans
    assert (neutron.particle, photon.particle) == ("neutron", "photon")
    assert neutron.r_grid == photon.r_grid and neutron.tau_total == photon.tau_total >= 3
    assert neutron.energy_bounds == h.auto_energy_bounds(NEUTRON_14, "neutron")
    assert photon.energy_bounds == pytest.approx(PHOTON_BINS, rel=1e-15)
    radius = sum(layer.thickness for layer in layers)
    boundaries = [sum(layer.thickness for layer in layers[:k + 1]) for k in range(len(layers))]
    assert all(any(abs(b - e) < 1e-9 for e in neutron.r_grid) for b in boundaries)

    def neutron_importance(r):
        return h.calculate_secondary_photon_dose(beyond(layers, r), NEUTRON_14, "AP", moderated=True,
                                                 photon_buildup=buildup).secondary_photon_dose

    scale = neutron_importance(0.0)
    mids = [(a + b) / 2 for a, b in zip(neutron.r_grid, neutron.r_grid[1:])]
    clamp = lambda v: min(max(v, 1e-6), 1e6)  # noqa: E731
    assert neutron.lower_bounds[0] == pytest.approx([clamp(scale / neutron_importance(m)) for m in mids], rel=1e-12)
    for row, lo, hi in zip(photon.lower_bounds, PHOTON_BINS, PHOTON_BINS[1:]):
        source = h.Source("photon", bin_energy(lo, hi))
        expected = [clamp(scale / max(h.calculate_dose(beyond(layers, m), source, "AP", buildup).dose, 1e-300))
                    for m in mids]
        assert row == pytest.approx(expected, rel=1e-12)
    assert radius == neutron.r_grid[-1]


def test_photon_bounds_of_one_bin_fall_with_the_remaining_path():
    """Without build-up in one medium, a photon's importance is e^(-mu (R - r)) times a
    constant: the log of the bound ratio of two bins is mu times the distance of their middles."""
    layers = [h.Layer(100.0, concrete())]
    _, photon = h.build_coupled_weight_windows_maybe(layers, NEUTRON_14, "AP")
    mids = [(a + b) / 2 for a, b in zip(photon.r_grid, photon.r_grid[1:])]
    for k in (3, 5, 6):  # 1-2, 4-7 and 7-15.5 MeV
        energy = bin_energy(PHOTON_BINS[k], PHOTON_BINS[k + 1])
        mu = -math.log(h.calculate_transmission([h.Layer(1.0, concrete())], h.Source("photon", energy)))
        row = photon.lower_bounds[k]
        for i, j in ((0, len(mids) - 1), (1, 4)):
            assert math.log(row[i] / row[j]) == pytest.approx(mu * (mids[j] - mids[i]), rel=1e-9)


def test_grid_follows_the_steeper_of_the_two_importances():
    """Edges every e^1 of the larger rise: on one medium, the 1-2 MeV photons' fall of
    mu ~ 0.13/cm sets bins of about 1/mu, far finer than the neutron importance alone asks."""
    layers = [h.Layer(100.0, concrete())]
    neutron, _ = h.build_coupled_weight_windows_maybe(layers, NEUTRON_14, "AP", photon_buildup=GP)
    coarse, _ = h.build_coupled_weight_windows_maybe(layers, NEUTRON_14, "AP", log_ratio_per_bin=2.0,
                                                     photon_buildup=GP)
    assert 6 <= len(neutron.r_grid) - 1 <= 20
    assert len(coarse.r_grid) - 1 == pytest.approx((len(neutron.r_grid) - 1) / 2, abs=1)
    widths = [b - a for a, b in zip(neutron.r_grid, neutron.r_grid[1:])]
    assert min(widths) >= 0.5


@pytest.mark.parametrize("layers, planned", [([h.Layer(30.0, concrete())], False),
                                             ([h.Layer(60.0, concrete())], True),
                                             ([h.Layer(10.0), h.Layer(5.0, concrete())], False)])
def test_gate_on_the_depth_of_the_coupled_response(layers, planned):
    plans = h.build_coupled_weight_windows_maybe(layers, NEUTRON_14, "AP", photon_buildup=GP)
    assert (plans is not None) == planned


def test_tally_margin_keeps_the_outer_shell_in_one_bin():
    layers = [h.Layer(100.0, concrete())]
    full, _ = h.build_coupled_weight_windows_maybe(layers, NEUTRON_14, "AP", photon_buildup=GP)
    cut, _ = h.build_coupled_weight_windows_maybe(layers, NEUTRON_14, "AP", photon_buildup=GP, tally_margin_cm=15.0)
    assert cut.r_grid == [e for e in full.r_grid if e <= 85.0] + [100.0]
    assert len(cut.r_grid) < len(full.r_grid)


@pytest.mark.parametrize("call, error, text", [
    (lambda: h.build_coupled_weight_windows_maybe([h.Layer(100.0, concrete())], h.Source("photon", 1e6), "AP"),
     ValueError, "requires a neutron source"),
    (lambda: h.build_coupled_weight_windows_maybe([h.Layer(100.0, concrete())], NEUTRON_14, "XX"),
     ValueError, 'invalid geometry "XX"'),
    (lambda: h.build_coupled_weight_windows_maybe([h.Layer(100.0, concrete())], NEUTRON_14, "AP", floor=0.0),
     ValueError, "floor must be in (0, 1], got 0.0"),
    (lambda: h.build_coupled_weight_windows_maybe([h.Layer(100.0, concrete())], NEUTRON_14, "AP",
                                                  tally_margin_cm=-1.0),
     ValueError, "tally_margin_cm must be a finite thickness >= 0, got -1.0"),
    (lambda: h.build_coupled_weight_windows_maybe([h.Layer(100.0, concrete())], NEUTRON_14, "AP", moderated=1),
     TypeError, "moderated"),
    (lambda: h.build_coupled_weight_windows_maybe([h.Layer(100.0, concrete())], NEUTRON_14, "AP",
                                                  photon_buildup=1.0),
     TypeError, "photon_buildup"),
])
def test_refusals(call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert text in str(raised.value)
