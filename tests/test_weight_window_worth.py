"""Plans whose importance is what a particle at each radius is worth to the outer surface:
neutrons from the removal-diffusion group solve's adjoint, photons of a laminate from the layered
build-up of the layers beyond; and neutron plans the uncollided importance cannot carry."""
from __future__ import annotations

import json
import math
import re
from pathlib import Path

import pytest

import halcyte_core as h
from shield_materials import concrete, three_layer_shield

Q = h.Quantity
RD = h.BuildupModel.removal_diffusion()
NEUTRON_14 = h.Source("neutron", 1.41e7)
WATER = h.Material({"H1": 2.0, "O16": 1.0}, 1.0, "atom")
PB208 = h.Material({"Pb208": 1.0}, 11.35, "atom")
FE54 = h.Material({"Fe54": 1.0}, 7.874, "atom")
RESULTS = Path(__file__).resolve().parents[1] / "bench" / "ww_openmc_results.json"


@pytest.mark.parametrize("layers, quantity", [
    ([h.Layer(100.0, WATER)], Q.flux()),
    ([h.Layer(50.0, PB208)], Q.flux()),
    ([h.Layer(100.0, concrete())], Q.dose("AP")),
])
def test_uncollided_neutron_plans_are_refused(layers, quantity):
    # photon windows of the same uncollided importance pass the depth gate: the refusal is the
    # group solve's verdict on the neutrons' importance
    assert h.build_weight_windows_maybe(layers, NEUTRON_14, quantity, "photon").tau_total > 3
    assert h.build_weight_windows_maybe(layers, NEUTRON_14, quantity, "neutron") is None


def test_removal_diffusion_plan_of_water_has_energy_bins_in_the_source_scale():
    plan = h.build_weight_windows_maybe([h.Layer(100.0, WATER)], NEUTRON_14, Q.flux(), "neutron", buildup=RD)
    edges = plan.energy_bounds
    assert edges[:6] == [1e-5, 1.0, 1e3, 1e5, 1e6, 5e6] and 5e6 < edges[6] < 1.41e7 < edges[7] == 1.1 * 1.41e7
    rows = plan.lower_bounds
    assert len(rows) == len(edges) - 1 and all(len(row) == len(plan.r_grid) - 1 for row in rows)
    assert all(1e-6 <= v <= 1e6 for row in rows for v in row)
    source_row = rows[-1]
    assert all(a > b for a, b in zip(source_row, source_row[1:]))  # worth rises outward
    assert 0.1 < source_row[0] < 1.0  # the source neutron (bound 1) sits inside its window
    assert rows[0][0] > 1e3  # a thermal neutron at the centre is worth little: rouletted
    # at every radius the source-energy neutrons are the most valuable
    assert all(source_row[i] <= min(row[i] for row in rows) for i in range(len(source_row)))
    one = h.build_weight_windows_maybe([h.Layer(100.0, WATER)], NEUTRON_14, Q.flux(), "neutron", buildup=RD,
                                       energy_bounds=h.auto_energy_bounds(NEUTRON_14, "neutron"))
    assert one.energy_bounds == h.auto_energy_bounds(NEUTRON_14, "neutron") and len(one.lower_bounds) == 1


def fw_cadis_spread(case):
    """Largest over smallest bound of OpenMC's FW-CADIS windows of a committed bench case."""
    notes = json.loads(RESULTS.read_text())["cases"][case]["notes"]
    (low, high), = [tuple(map(float, m.groups())) for n in notes
                    if (m := re.search(r"bounds ([0-9.e+-]+)-([0-9.e+-]+)$", n))]
    return high / low


@pytest.mark.parametrize("layers, energy_ev, case", [
    ([h.Layer(50.0, PB208)], 1.41e7, "Pb208-50cm"),
    ([h.Layer(50.0, PB208)], 2e6, "Pb208-50cm-2MeV"),
    ([h.Layer(30.0, FE54)], 1.41e7, "Fe54-30cm"),
    ([h.Layer(30.0, FE54)], 2e6, "Fe54-30cm-2MeV"),
])
def test_media_that_do_not_moderate_get_no_removal_diffusion_plan(layers, energy_ev, case):
    source = h.Source("neutron", energy_ev)
    assert h.build_weight_windows_maybe(layers, source, Q.flux(), "neutron", buildup=RD) is None
    # OpenMC's own transport adjoint agrees that there is little to gain: its windows span less
    # than the e^3 the plans ask for
    assert fw_cadis_spread(case) < math.exp(3)


@pytest.mark.parametrize("bounds, message", [
    ([1e6], "energy_bounds needs at least 2 edges, got 1"),
    ([1e-5, 0.0, 2e7], "energy_bounds edge 1 is 0.0, not a finite energy > 0 eV"),
    ([1e-5, math.inf], "energy_bounds edge 1 is inf, not a finite energy > 0 eV"),
    ([1e-5, 1e6, 1e6], r"energy_bounds must be strictly increasing: edge 2 \(1000000.0\) is not above edge 1 \(1000000.0\)"),
])
def test_energy_bounds_are_checked(bounds, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        h.build_weight_windows_maybe([h.Layer(100.0, WATER)], NEUTRON_14, Q.flux(), "neutron", energy_bounds=bounds)


def test_layered_plan_is_the_response_of_photons_starting_at_each_radius():
    """Bound of a bin: the flux at the outer radius of source photons leaving the centre of a void
    of the bin's mid-radius, through the layers beyond, over that of the whole shield."""
    layers, source, model = three_layer_shield(), h.Source("photon", 1.25e6), h.BuildupModel.layered()
    plan = h.build_weight_windows_maybe(layers, source, Q.flux(), "photon", buildup=model)
    whole = h.calculate_flux(layers, source, model).flux

    def behind_void(r):
        kept, inner = [h.Layer(r)], 0.0
        for layer in layers:
            outer = inner + layer.thickness
            if outer > r:
                kept.append(h.Layer(outer - max(inner, r), layer.material))
            inner = outer
        return kept

    (row,) = plan.lower_bounds
    for (a, b), bound in zip(zip(plan.r_grid, plan.r_grid[1:]), row):
        expected = min(1.0, whole / h.calculate_flux(behind_void((a + b) / 2), source, model).flux)
        assert bound == pytest.approx(expected, rel=1e-9)
    assert all(x > y for x, y in zip(row, row[1:]))
