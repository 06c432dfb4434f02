"""Energy bounds, the skip gate and weight-window plans."""
from __future__ import annotations

import math

import pytest

import halcyte_core as h
from gp_form import IRON_GP_1MEV, gp_formula
from shield_materials import concrete, lead, steel, three_layer_shield

Q = h.Quantity
NEUTRON_14 = h.Source("neutron", 1.41e7)


def deep_shield():
    return [h.Layer(100.0, concrete()), h.Layer(10.0), h.Layer(20.0, steel()), h.Layer(10.0, lead())]


def gate_depth(layers, source, quantity, from_peak=True, buildup=None):
    """The shield's depth ln(I_peak / I(R)) from importance_at, I_peak the largest importance at
    R·1e-6, the grid's reference radius and its profile samples past the centre; or, without
    `from_peak`, ln(I(R·1e-6) / I(R))."""
    R = sum(layer.thickness for layer in layers)
    peak = h.importance_at(layers, source, quantity, R * 1e-6, buildup)
    if from_peak:
        r_ref = max(layers[0].thickness, 1e-6) * 0.001 + 1e-6
        radii = [r_ref] + [j * R / 1024 for j in range(1, 1025)]
        peak = max([peak] + [h.importance_at(layers, source, quantity, r, buildup) for r in radii])
    outer = h.importance_at(layers, source, quantity, R, buildup)
    return max(0.0, math.log(max(peak, 1e-300) / max(outer, 1e-300)))


def reference_bounds(layers, source, quantity, r_grid, energy_bounds, buildup=None):
    """The normalised lower-bound table, from importance_at."""
    energies = [e for e, _ in source.energy] if isinstance(source.energy, list) else [source.energy]
    rows = []
    for lo, hi in zip(energy_bounds, energy_bounds[1:]):
        if any(lo <= e <= hi for e in energies):
            bin_source = source
        else:
            bin_source = h.Source(source.particle, math.sqrt(lo * hi))
        row = []
        for a, b in zip(r_grid, r_grid[1:]):
            try:
                v = h.importance_at(layers, bin_source, quantity, (a + b) * 0.5, buildup)
            except ValueError:
                v = 1e-300
            row.append(v if v >= 1e-300 else 1e-300)
        rows.append(row)
    c = max([1e-300, *(v for row in rows for v in row)])
    return [[max(v, 1e-6 * c) / c for v in row] for row in rows]


# ------------------------------------------------------------------ energy bounds


@pytest.mark.parametrize("source, target, expected", [
    (NEUTRON_14, "neutron", [1e-5, 1.1 * 1.41e7]),
    (NEUTRON_14, "photon", [1000.0, 1.1 * 1.41e7]),
    (h.Source("photon", 1e6), "photon", [1000.0, 1.1 * 1e6]),
    (h.Source("photon", 1e6), "neutron", [1e-5, 1e7]),
    (h.Source("neutron", 0.0253), "photon", [1000.0, 1e7]),
    (h.Source("neutron", 0.0253), "neutron", [1e-5, 1e7]),
    (h.Source("photon", 2e7), "photon", [1000.0, 1.1 * 2e7]),
    (h.Source("photon", [(6e5, 100.0), (3e6, 1e-9), (1e6, 5.0)]), "photon", [1000.0, 1.1 * 3e6]),
    (h.Source("neutron", [(2e7, 0.0), (1e6, 1.0)]), "neutron", [1e-5, 1.1 * 2e7]),
    (h.Source("photon", []), "photon", [1000.0, 0.0]),
])
def test_auto_energy_bounds(source, target, expected):
    assert h.auto_energy_bounds(source, target) == expected
    assert h.auto_energy_bounds(target_particle=target, source=source) == expected


TARGET_MESSAGE = "target_particle must be 'neutron' or 'photon', got '{}'"


@pytest.mark.parametrize("target", ["Neutron", "PHOTON", " photon", "", "gamma"])
def test_target_particle_is_checked_first(target):
    with pytest.raises(ValueError) as err:
        h.auto_energy_bounds(NEUTRON_14, target)
    assert str(err.value) == TARGET_MESSAGE.format(target)
    for layers in ([], three_layer_shield()):
        with pytest.raises(ValueError) as err:
            h.build_weight_windows_maybe(layers, NEUTRON_14, Q.dose("XX"), target)
        assert str(err.value) == TARGET_MESSAGE.format(target)


def test_argument_types():
    with pytest.raises(TypeError, match="target_particle"):
        h.auto_energy_bounds(NEUTRON_14, None)
    with pytest.raises(TypeError, match="quantity"):
        h.build_weight_windows_maybe([], NEUTRON_14, None, "neutron")
    with pytest.raises(TypeError, match="source"):
        h.build_weight_windows_maybe([], 1.41e7, Q.flux(), "neutron")
    # every argument is converted before the target particle is parsed
    with pytest.raises(TypeError, match="min_bin_width_cm"):
        h.build_weight_windows_maybe([], NEUTRON_14, Q.flux(), "Neutron", 1.0, "wide")


def test_signatures_and_docs():
    assert h.auto_energy_bounds.__text_signature__ == "(source, target_particle)"
    assert h.auto_energy_bounds.__doc__ == "Auto energy bounds \u2014 see `halcyte/ww-plan.md \u00a73`."
    assert h.build_weight_windows_maybe.__text_signature__ == \
        "(layers, source, quantity, target_particle, log_ratio_per_bin=1.0, min_bin_width_cm=0.5, buildup=None, " \
        "floor=1e-06, tally_margin_cm=0.0, energy_bounds=None)"
    assert "every bound lies in [floor, 1]" in h.build_weight_windows_maybe.__doc__
    assert h.build_weight_windows_maybe.__doc__.startswith(
        "Top-level plan builder \u2014 returns None if the geometry is too thin to\n"
        "benefit from WW (skip-gate, \u00a75).")
    assert "1000000 edges" in h.build_weight_windows_maybe.__doc__
    assert Q.flux.__text_signature__ == "()"
    assert Q.dose.__text_signature__ == "(geometry)"
    assert Q.secondary_photon_dose.__text_signature__ == "(geometry)"
    assert Q.__doc__.startswith("The tally quantity driving the WW map.")
    assert h.WeightWindowPlan.__doc__ == \
        "Concrete, ready-to-attach WW plan returned by `build_weight_windows_maybe`."
    assert h.WeightWindowPlan.r_grid.__doc__ == "Radial bin edges (cm), strictly increasing, starting at 0."
    assert h.WeightWindowPlan.energy_bounds.__doc__ == "Energy bin edges (eV), strictly increasing."
    assert h.WeightWindowPlan.lower_bounds.__doc__.startswith("Lower WW bounds, shape `(nE, nr)`.")
    assert h.WeightWindowPlan.tau_total.__doc__ == "Effective \u03c4 across the shield (for diagnostics)."
    assert h.WeightWindowPlan.particle.__doc__.startswith("The particle whose weights the windows control")
    with pytest.raises(TypeError):
        h.WeightWindowPlan()


# ------------------------------------------------------------------ the skip gate


@pytest.mark.parametrize("layers", [[], [h.Layer(10.0)], [h.Layer(10.0), h.Layer(30.0)]])
def test_no_plan_without_attenuation(layers):
    assert h.build_weight_windows_maybe(layers, NEUTRON_14, Q.flux(), "neutron") is None


def concrete_of_depth(depth):
    """One concrete layer whose gate depth is `depth` (to 1e-12) for the 14.1 MeV flux."""
    sigma = -math.log(h.calculate_transmission([h.Layer(1.0, concrete())], NEUTRON_14))
    t = depth / sigma
    for _ in range(50):
        got = gate_depth([h.Layer(t, concrete())], NEUTRON_14, Q.flux())
        if abs(got - depth) < 1e-12:
            return t
        t += (depth - got) / sigma
    raise AssertionError("no thickness found")


@pytest.mark.parametrize("depth, planned", [(3.0 - 1e-9, False), (2.9, False), (3.0 + 1e-9, True), (3.2, True)])
def test_gate_at_a_depth_of_three(depth, planned):
    layers = [h.Layer(concrete_of_depth(depth), concrete())]
    # photon windows from the neutrons' uncollided depth: the gate alone (a neutron plan of it
    # also meets the group solve's check, below)
    plan = h.build_weight_windows_maybe(layers, NEUTRON_14, Q.flux(), "photon", 1.0, 0.0)
    # the grid alone would allow a plan: it has at least 3 bins either way
    assert len(h.build_radial_grid(layers, NEUTRON_14, Q.flux(), 1.0, 0.0)) >= 4
    assert (plan is not None) == planned
    if planned:
        assert plan.tau_total == gate_depth(layers, NEUTRON_14, Q.flux())


def test_gate_refuses_a_coarse_grid_of_a_deep_shield():
    layers = deep_shield()
    assert gate_depth(layers, NEUTRON_14, Q.flux()) > 3
    assert len(h.build_radial_grid(layers, NEUTRON_14, Q.flux(), 1.0, 60.0)) == 3
    assert h.build_weight_windows_maybe(layers, NEUTRON_14, Q.flux(), "photon", 1.0, 60.0) is None
    assert h.build_weight_windows_maybe(layers, NEUTRON_14, Q.flux(), "photon", 1.0, 40.0) is not None


def test_core_errors_surface_as_value_errors():
    with pytest.raises(ValueError) as err:
        h.build_weight_windows_maybe(three_layer_shield(), NEUTRON_14, Q.dose("XX"), "neutron")
    assert str(err.value) == "unknown dose geometry: XX (expected AP, PA, RLAT, LLAT, ROT, or ISO)"
    with pytest.raises(ValueError, match=r"^invalid energy: -5 eV \(must be > 0\)$"):
        h.build_weight_windows_maybe(three_layer_shield(), h.Source("neutron", -5.0), Q.flux(), "neutron")


# ------------------------------------------------------------------ plans


PLANS = [
    (deep_shield, NEUTRON_14, Q.flux(), "photon"),
    (deep_shield, NEUTRON_14, Q.dose("AP"), "photon"),
    (three_layer_shield, h.Source("photon", 1.25e6), Q.dose("ISO"), "photon"),
    (three_layer_shield, h.Source("photon", [(6.6e5, 0.85), (1.17e6, 1.0), (1.33e6, 1.0)]), Q.flux(), "photon"),
    # no source energy inside [1000, 1e7]: the bounds use a 1e5 eV neutron
    (deep_shield, h.Source("neutron", 0.0253), Q.flux(), "photon"),
]


@pytest.mark.parametrize("shield, source, quantity, target", PLANS)
def test_plan_matches_its_parts(shield, source, quantity, target):
    layers = shield()
    plan = h.build_weight_windows_maybe(layers, source, quantity, target)
    assert plan is not None
    assert plan.r_grid == h.build_radial_grid(layers, source, quantity)
    assert plan.r_grid[0] == 0.0 and plan.r_grid[-1] == sum(layer.thickness for layer in layers)
    assert plan.energy_bounds == h.auto_energy_bounds(source, target)
    assert plan.particle == target
    # the flux and dose peak at the centre: the depth is the one measured from R·1e-6
    assert plan.tau_total == gate_depth(layers, source, quantity) == \
        gate_depth(layers, source, quantity, from_peak=False) >= 3
    # bit for bit the table computed from importance_at on truncated copies
    assert plan.lower_bounds == reference_bounds(layers, source, quantity, plan.r_grid, plan.energy_bounds)
    (row,) = plan.lower_bounds
    assert len(row) == len(plan.r_grid) - 1
    assert max(row) == 1.0


def test_deep_shield_bounds_span_six_decades():
    plan = h.build_weight_windows_maybe(deep_shield(), h.Source("photon", 1e6), Q.flux(), "photon", 1.0, 0.5)
    (row,) = plan.lower_bounds
    assert plan.tau_total > 20
    assert max(row) == 1.0 and row[0] == 1.0
    assert min(row) >= 1e-6 and row.count(1e-6) >= 1     # the floor is reached
    assert all(a >= b for a, b in zip(row, row[1:]))    # importance only falls outward here


IRON = h.Material({"Fe": 1.0}, 7.874)


@pytest.mark.parametrize("layers, source, quantity, model", [
    ([h.Layer(25.0, IRON)], h.Source("photon", 1e6), Q.flux(), h.BuildupModel.ans643("iron")),
    ([h.Layer(5.0), h.Layer(100.0, concrete())], h.Source("photon", 1.25e6), Q.dose("AP"),
     h.BuildupModel.ans643("concrete")),
    ([h.Layer(100.0, concrete())], NEUTRON_14, Q.flux(), h.BuildupModel.polynomial([1.0, 0.8, 0.05])),
    ([h.Layer(300.0, concrete())], NEUTRON_14, Q.secondary_photon_dose("AP"), h.BuildupModel.linear(0.5)),
])
def test_plan_with_build_up_matches_its_parts(layers, source, quantity, model):
    plan = h.build_weight_windows_maybe(layers, source, quantity, source.particle, buildup=model)
    assert plan is not None
    assert plan.r_grid == h.build_radial_grid(layers, source, quantity, buildup=model)
    assert plan.tau_total == gate_depth(layers, source, quantity, buildup=model) >= 3
    assert plan.lower_bounds == reference_bounds(layers, source, quantity, plan.r_grid, plan.energy_bounds, model)
    # the bounds fall more slowly than those of the uncollided response (photon windows of a
    # neutron source: a neutron plan without build-up is refused there)
    plain = h.build_weight_windows_maybe(layers, source, quantity, "photon", buildup=None)
    assert plain.tau_total > plan.tau_total
    assert repr(plain) == repr(h.build_weight_windows_maybe(layers, source, quantity, "photon"))


def test_plan_lists_are_fresh_copies_and_read_only():
    plan = h.build_weight_windows_maybe(deep_shield(), h.Source("photon", 1e6), Q.flux(), "photon")
    grid, bounds = plan.r_grid, plan.lower_bounds
    grid.append(1e9)
    bounds[0][0] = -1.0
    plan.energy_bounds.clear()
    assert plan.r_grid == grid[:-1]
    assert plan.lower_bounds[0][0] == 1.0
    assert len(plan.energy_bounds) == 2
    assert plan.r_grid is not plan.r_grid and plan.lower_bounds[0] is not plan.lower_bounds[0]
    with pytest.raises(AttributeError):
        plan.tau_total = 1.0


def test_plan_repr():
    plan = h.build_weight_windows_maybe(deep_shield(), NEUTRON_14, Q.flux(), "neutron",
                                        buildup=h.BuildupModel.removal_diffusion())
    assert repr(plan) == (f"WeightWindowPlan(n_r_bins={len(plan.r_grid) - 1}, n_e_bins={len(plan.energy_bounds) - 1}, "
                          f"tau_total={plan.tau_total:.3f}, particle=\"neutron\")")
    photon_plan = h.build_weight_windows_maybe(deep_shield(), NEUTRON_14, Q.flux(), "photon")
    assert photon_plan.particle == "photon" and repr(photon_plan).endswith(', particle="photon")')


def test_secondary_photon_plan_matches_its_parts():
    # the secondary photons of a thick concrete wall fall off by far more than e^3
    layers = [h.Layer(300.0, concrete())]
    quantity = Q.secondary_photon_dose("AP")
    if h.importance_at(layers, NEUTRON_14, quantity, 150.0) == 0.0:
        pytest.skip("no secondary-photon production data in this build")
    plan = h.build_weight_windows_maybe(layers, NEUTRON_14, quantity, "photon")
    assert plan is not None
    assert plan.tau_total == gate_depth(layers, NEUTRON_14, quantity) >= 3
    assert plan.r_grid == h.build_radial_grid(layers, NEUTRON_14, quantity)
    assert plan.energy_bounds == [1000.0, 1.1 * 1.41e7]
    assert plan.lower_bounds == reference_bounds(layers, NEUTRON_14, quantity, plan.r_grid, plan.energy_bounds)
    assert max(plan.lower_bounds[0]) == 1.0


@pytest.mark.parametrize("layers", [
    [h.Layer(50.0, h.Material({"Pb208": 1.0}, 11.35))],
    [h.Layer(60.0, concrete()), h.Layer(10.0, steel()), h.Layer(40.0, concrete())],
    [h.Layer(20.0), h.Layer(100.0, lead())],
])
def test_secondary_photon_depth_counts_from_the_peak(layers):
    # few photons are born near the centre (none in a void): measured from R·1e-6 these
    # shields look shallower than 3 and got no plan
    quantity = Q.secondary_photon_dose("AP")
    if h.importance_at(layers, NEUTRON_14, quantity, 55.0) == 0.0:
        pytest.skip("no secondary-photon production data in this build")
    assert gate_depth(layers, NEUTRON_14, quantity, from_peak=False) < 3
    plan = h.build_weight_windows_maybe(layers, NEUTRON_14, quantity, "photon")
    assert plan is not None and plan.particle == "photon"
    assert plan.tau_total == gate_depth(layers, NEUTRON_14, quantity) > 5


# ------------------------------------------------------------------ build-up and the floor of the bounds


PHOTON_1MEV = h.Source("photon", 1e6)


def iron_sigma_per_cm():
    """Σ of iron at 1 MeV from the transmission through 1 cm of it."""
    return -math.log(h.calculate_transmission([h.Layer(1.0, IRON)], PHOTON_1MEV))


@pytest.mark.parametrize("model, factor", [
    (h.BuildupModel.linear(0.7), lambda x: 1 + 0.7 * x),
    (h.BuildupModel.geometric_progression(*IRON_GP_1MEV), lambda x: gp_formula(IRON_GP_1MEV, x)),
    (h.BuildupModel.ans643("iron"), lambda x: gp_formula(IRON_GP_1MEV, x)),
])
def test_plan_bounds_follow_the_build_up_at_each_depth(model, factor):
    # a bare iron sphere: the importance at r is e^(-Σr) B(Σr), Σ and B computed here
    R = 30.0
    sigma = iron_sigma_per_cm()
    plan = h.build_weight_windows_maybe([h.Layer(R, IRON)], PHOTON_1MEV, Q.flux(), "photon", buildup=model)
    plain = h.build_weight_windows_maybe([h.Layer(R, IRON)], PHOTON_1MEV, Q.flux(), "photon")
    expected = [math.exp(-sigma * (a + b) / 2) * factor(sigma * (a + b) / 2) for a, b in zip(plan.r_grid, plan.r_grid[1:])]
    (row,) = plan.lower_bounds
    for got, want in zip(row, expected):
        assert got == pytest.approx(max(want / max(expected), 1e-6), rel=1e-9, abs=0)
    # e^(-x) B(x) falls from the centre here, so the depth counts from R·1e-6
    def importance(r):
        return math.exp(-sigma * r) * factor(sigma * r)
    assert plan.tau_total == pytest.approx(math.log(importance(R * 1e-6) / importance(R)), rel=1e-9, abs=0)
    # build-up slows the fall: fewer bins of one unit of depth, a shallower plan
    assert len(plan.r_grid) < len(plain.r_grid) and plan.tau_total < plain.tau_total


@pytest.mark.parametrize("shield, source, quantity, target", PLANS)
def test_no_build_up_is_bit_for_bit_the_plan_without_the_keyword(shield, source, quantity, target):
    layers = shield()
    for plan in (h.build_weight_windows_maybe(layers, source, quantity, target, 1.0, 0.5, None),
                 h.build_weight_windows_maybe(layers, source, quantity, target, buildup=None, floor=1e-6)):
        base = h.build_weight_windows_maybe(layers, source, quantity, target)
        assert (plan.r_grid, plan.energy_bounds, plan.lower_bounds, plan.tau_total, plan.particle) == \
            (base.r_grid, base.energy_bounds, base.lower_bounds, base.tau_total, base.particle)
    assert h.build_radial_grid(layers, source, quantity, buildup=None) == h.build_radial_grid(layers, source, quantity)


@pytest.mark.parametrize("layers, quantity, reference", [
    ([h.Layer(30.0, concrete())], Q.flux(), h.calculate_flux),
    ([h.Layer(30.0, concrete())], Q.dose("AP"), lambda *a: h.calculate_dose(a[0], a[1], "AP", a[2])),
    ([h.Layer(300.0, concrete())], Q.secondary_photon_dose("AP"),
     lambda *a: h.calculate_secondary_photon_dose(a[0], a[1], "AP", a[2])),
])
def test_a_photon_build_up_is_refused_for_neutrons(layers, quantity, reference):
    # G-P factors are photon data: refused for the neutron kernels and for the neutron
    # build-up of the coupled dose, with the message the dose calculation gives
    photon_only = h.BuildupModel.ans643("iron")
    source = NEUTRON_14
    with pytest.raises(ValueError) as expected:
        reference(layers, source, photon_only)
    for target in ("neutron", "photon"):
        with pytest.raises(ValueError) as err:
            h.build_weight_windows_maybe(layers, source, quantity, target, buildup=photon_only)
        assert str(err.value) == str(expected.value)
    with pytest.raises(TypeError, match="buildup"):
        h.build_weight_windows_maybe(layers, source, quantity, "neutron", buildup="iron")


@pytest.mark.parametrize("floor", [1e-12, 1e-9, 1e-3, 1.0])
def test_floor_of_the_bounds(floor):
    layers = [h.Layer(60.0, IRON)]                       # about 25 mfp: the fall passes 1e-9
    model = h.BuildupModel.ans643("iron")
    plan = h.build_weight_windows_maybe(layers, PHOTON_1MEV, Q.flux(), "photon", buildup=model, floor=floor)
    default = h.build_weight_windows_maybe(layers, PHOTON_1MEV, Q.flux(), "photon", buildup=model)
    assert (plan.r_grid, plan.tau_total) == (default.r_grid, default.tau_total)   # the floor moves only bounds
    values = [h.importance_at(layers, PHOTON_1MEV, Q.flux(), (a + b) / 2, model)
              for a, b in zip(plan.r_grid, plan.r_grid[1:])]
    assert plan.lower_bounds == [[max(max(v, floor * max(values)) / max(values), floor) for v in values]]
    assert min(plan.lower_bounds[0]) == floor or min(values) / max(values) > floor
    assert default.lower_bounds == [[max(max(v, 1e-6 * max(values)) / max(values), 1e-6) for v in values]]


@pytest.mark.parametrize("floor, text", [(0.0, "0.0"), (-1e-3, "-0.001"), (1.5, "1.5"), (math.nan, "NaN"),
                                         (math.inf, "inf")])
def test_floor_out_of_range_is_refused(floor, text):
    with pytest.raises(ValueError) as err:
        h.build_weight_windows_maybe(deep_shield(), NEUTRON_14, Q.flux(), "neutron", floor=floor)
    assert str(err.value) == f"floor must be in (0, 1], got {text}"
    with pytest.raises(TypeError, match="floor"):
        h.build_weight_windows_maybe(deep_shield(), NEUTRON_14, Q.flux(), "neutron", floor="low")


@pytest.mark.parametrize("margin", [0.6, 1.0, 5.0])
def test_tally_margin_keeps_edges_off_the_outer_shell(margin):
    """The uncollided importance of 14.1 MeV neutrons in Pb-208 puts an edge 0.58 cm inside the
    surface; a margin drops every edge inside the last `margin` cm, and the bounds are those of
    the grid that remains (photon windows: a neutron plan of that importance is refused)."""
    pb = h.Material({"Pb208": 1.0}, 11.35, "atom")
    layers = [h.Layer(50.0, pb)]
    full = h.build_weight_windows_maybe(layers, NEUTRON_14, Q.flux(), "photon")
    plan = h.build_weight_windows_maybe(layers, NEUTRON_14, Q.flux(), "photon", tally_margin_cm=margin)
    assert any(50.0 - margin < e < 50.0 for e in full.r_grid)
    assert plan.r_grid == [e for e in full.r_grid if e <= 50.0 - margin] + [50.0]
    assert plan.tau_total == full.tau_total
    assert plan.lower_bounds == reference_bounds(layers, NEUTRON_14, Q.flux(), plan.r_grid, plan.energy_bounds)
    same = h.build_weight_windows_maybe(layers, NEUTRON_14, Q.flux(), "photon", tally_margin_cm=0.0)
    assert (same.r_grid, same.lower_bounds) == (full.r_grid, full.lower_bounds)


@pytest.mark.parametrize("margin, text", [(-0.5, "-0.5"), (math.nan, "NaN"), (math.inf, "inf")])
def test_tally_margin_out_of_range_is_refused(margin, text):
    with pytest.raises(ValueError) as err:
        h.build_weight_windows_maybe(deep_shield(), NEUTRON_14, Q.flux(), "neutron", tally_margin_cm=margin)
    assert str(err.value) == f"tally_margin_cm must be a finite thickness >= 0, got {text}"
