"""Quantity, the importance function, radial grids and grid diagnostics."""
from __future__ import annotations

import bisect
import itertools
import math

import pytest

import halcyte_core as h
from gp_form import IRON_GP_1MEV, gp_formula
from shield_materials import concrete, lead, steel, three_layer_shield

Q = h.Quantity
FOUR_PI = 12.566370614359172
NEUTRON_14 = h.Source("neutron", 1.41e7)
PHOTON_1MEV = h.Source("photon", 1e6)


def attenuation_per_cm(material, source):
    """Σ of a material from the transmission through 1 cm of it."""
    return -math.log(h.calculate_transmission([h.Layer(1.0, material)], source))


# ------------------------------------------------------------------ a grid built in Python


def reference_grid(layers, source, quantity, a=1.0, b=0.5, from_peak=True, buildup=None):
    """The radial grid, computed from importance_at alone. Past the reference radius the depth
    counts from the highest importance met so far (`from_peak`), or always from the reference."""
    def imp(r):
        return h.importance_at(layers, source, quantity, r, buildup=buildup)

    outer = list(itertools.accumulate(layer.thickness for layer in layers))
    R = outer[-1] if outer else 0.0
    r_ref = max(outer[0] if outer else 0.0, 1e-6) * 0.001 + 1e-6
    m = max(imp(r_ref), 1e-300)
    s = [j * R / 1024 for j in range(1025)]
    tau = []
    for x in s:
        value = imp(x)
        if from_peak and x > r_ref:
            m = max(m, value)
        tau.append(max(0.0, math.log(m / max(value, 1e-300))))
    for j in range(1, 1025):
        tau[j] = max(tau[j], tau[j - 1])

    def depth(x):
        if x <= s[0]:
            return tau[0]
        if x >= s[-1]:
            return tau[-1]
        lo = bisect.bisect_right(s, x) - 1
        hi = lo + 1
        return tau[lo] + (x - s[lo]) / max(s[hi] - s[lo], 1e-30) * (tau[hi] - tau[lo])

    if not layers:
        return [0.0]
    if a > 0 and math.isfinite(a):
        edges = [0.0]
        r_in = 0.0
        for r_out in outer:
            v, w = depth(r_in), depth(r_out)
            if w - v > a:
                for k in range(1, math.floor((w - v) / a) + 1):
                    target = v + a * k
                    if abs(w - target) < 1e-9:
                        continue
                    lo, hi = r_in, r_out
                    for _ in range(64):
                        mid = (lo + hi) / 2
                        if target <= depth(mid):
                            hi = mid
                        else:
                            lo = mid
                        if hi - lo < 1e-12:
                            break
                    edges.append((lo + hi) / 2)
            edges.append(r_out)
            r_in = r_out
    else:
        edges = [0.0, *outer]
    if b > 0 and len(edges) >= 2:
        kept = [edges[0]]
        for e in edges[1:-1]:
            if e - kept[-1] >= b:
                kept.append(e)
        if edges[-1] - kept[-1] >= b or len(kept) == 1:
            kept.append(edges[-1])
        else:
            kept[-1] = edges[-1]
        edges = kept
    return edges


def thickness_for_rise(material, source, rise):
    """A single-layer thickness whose flux depth profile rises by `rise` (within 1e-12)."""
    sigma = attenuation_per_cm(material, source)
    t = rise / sigma
    for _ in range(50):
        layers = [h.Layer(t, material)]
        r_ref = max(t, 1e-6) * 0.001 + 1e-6
        got = math.log(h.importance_at(layers, source, Q.flux(), r_ref)
                       / h.importance_at(layers, source, Q.flux(), t))
        if abs(got - rise) < 1e-12:
            return t
        t += (rise - got) / sigma
    raise AssertionError("no thickness found")


# ------------------------------------------------------------------ Quantity


@pytest.mark.parametrize("quantity, text", [
    (Q.flux(), "Quantity.flux()"),
    (Q.dose("AP"), 'Quantity.dose("AP")'),
    (Q.dose("ap"), 'Quantity.dose("ap")'),
    (Q.secondary_photon_dose("ISO"), 'Quantity.secondary_photon_dose("ISO")'),
    (Q.dose('a"b\\c\td\n'), 'Quantity.dose("a\\"b\\\\c\\td\\n")'),
    (Q.secondary_photon_dose("\x01"), 'Quantity.secondary_photon_dose("\\u{1}")'),
])
def test_quantity_repr(quantity, text):
    assert repr(quantity) == text


def test_quantity_has_no_constructor_and_no_attributes():
    with pytest.raises(TypeError):
        Q()
    assert not hasattr(Q.dose("AP"), "geometry")
    with pytest.raises(TypeError, match="geometry"):
        Q.dose(1)
    with pytest.raises(TypeError, match="geometry"):
        Q.secondary_photon_dose(geometry=None)
    with pytest.raises(TypeError):
        Q.flux("AP")


def test_unknown_geometry_surfaces_only_when_used():
    quantity = Q.dose("XX")  # accepted as given
    layers = [h.Layer(10.0)]
    assert h.importance_at(layers, NEUTRON_14, quantity, 0.0) == 1.0  # nothing computed at r <= 0
    message = "unknown dose geometry: XX (expected AP, PA, RLAT, LLAT, ROT, or ISO)"
    with pytest.raises(ValueError) as err:
        h.importance_at(layers, NEUTRON_14, quantity, 5.0)
    assert str(err.value) == message
    with pytest.raises(ValueError) as err:
        h.build_radial_grid(layers, NEUTRON_14, quantity)
    assert str(err.value) == message


def test_lower_case_geometry_is_computed():
    layers = [h.Layer(10.0)]
    assert h.importance_at(layers, NEUTRON_14, Q.dose("ap"), 5.0) == \
        h.importance_at(layers, NEUTRON_14, Q.dose("AP"), 5.0)


# ------------------------------------------------------------------ importance


@pytest.mark.parametrize("layers, r", [
    ([], 5.0), ([h.Layer(10.0)], 0.0), ([h.Layer(10.0)], -0.0), ([h.Layer(10.0)], 1e-13),
])
def test_importance_is_one_where_nothing_is_kept(layers, r):
    assert h.importance_at(layers, NEUTRON_14, Q.flux(), r) == 1.0


@pytest.mark.parametrize("r, shown", [(-3.0, "-3.0"), (-1e-300, "-1e-300"), (math.nan, "NaN"), (-math.inf, "-inf")])
def test_importance_refuses_radii_that_are_not_radii(r, shown):
    for quantity in (Q.flux(), Q.dose("AP"), Q.secondary_photon_dose("AP")):
        with pytest.raises(ValueError, match=rf"^r_cm must be a radius >= 0 cm, got {shown}$"):
            h.importance_at([h.Layer(10.0)], NEUTRON_14, quantity, r)


@pytest.mark.parametrize("r", [1e-3, 0.7, 5.0, 9.999])
def test_flux_importance_is_flat_through_voids(r):
    assert h.importance_at([h.Layer(10.0)], PHOTON_1MEV, Q.flux(), r) == pytest.approx(1.0, rel=1e-14, abs=0)


@pytest.mark.parametrize("source", [NEUTRON_14, PHOTON_1MEV])
def test_flux_importance_in_a_material_is_the_transmission(source):
    sigma = attenuation_per_cm(concrete(), source)
    layers = [h.Layer(40.0, concrete())]
    for r in (0.5, 7.25, 39.0):
        assert h.importance_at(layers, source, Q.flux(), r) == pytest.approx(math.exp(-sigma * r), rel=1e-12, abs=0)


def test_dose_importance_is_four_pi_r_squared_times_the_dose():
    layers = three_layer_shield()
    r = 33.0
    dose = h.calculate_dose([layers[0], h.Layer(3.0, steel())], NEUTRON_14, "AP").dose
    assert h.importance_at(layers, NEUTRON_14, Q.dose("AP"), r) == r * (r * (dose * FOUR_PI))


def test_importance_beyond_the_surface_uses_the_whole_shield():
    layers = three_layer_shield()
    flux = h.calculate_flux(layers, NEUTRON_14).flux
    for r in (40.0, 55.0, 400.0):
        assert h.importance_at(layers, NEUTRON_14, Q.flux(), r) == r * (r * (flux * FOUR_PI))


@pytest.mark.parametrize("offset", [-9e-13, 0.0, 9e-13])
def test_radius_within_tolerance_of_a_boundary_takes_no_sliver(offset):
    layers = [h.Layer(10.0, concrete()), h.Layer(10.0, lead())]
    r = 10.0 + offset
    flux = h.calculate_flux(layers[:1], NEUTRON_14).flux
    assert h.importance_at(layers, NEUTRON_14, Q.flux(), r) == r * (r * (flux * FOUR_PI))


def test_radius_beyond_tolerance_takes_a_sliver():
    layers = [h.Layer(10.0, concrete()), h.Layer(10.0, lead())]
    r = 10.0 + 1e-9
    flux = h.calculate_flux([layers[0], h.Layer(r - 10.0, lead())], NEUTRON_14).flux
    assert h.importance_at(layers, NEUTRON_14, Q.flux(), r) == r * (r * (flux * FOUR_PI))


def test_spectrum_importance_weights_the_lines():
    layers = [h.Layer(20.0, concrete())]
    spectrum = h.Source("photon", [(6.6e5, 1.0), (1.25e6, 3.0)])
    r = 12.0
    flux = h.calculate_flux([h.Layer(r, concrete())], spectrum).flux
    assert h.importance_at(layers, spectrum, Q.flux(), r) == r * (r * (flux * FOUR_PI))


def test_importance_arguments():
    assert h.importance_at.__text_signature__ == "(layers, source, quantity, r_cm, buildup=None)"
    assert h.importance_at.__doc__.startswith("Evaluate the importance function at a single radius")
    assert h.importance_at(r_cm=2.0, quantity=Q.flux(), source=NEUTRON_14, layers=[h.Layer(4.0)]) == \
        pytest.approx(1.0, rel=1e-14, abs=0)
    with pytest.raises(TypeError, match="quantity"):
        h.importance_at([], NEUTRON_14, "flux", 1.0)
    with pytest.raises(TypeError, match="r_cm"):
        h.importance_at([], NEUTRON_14, Q.flux(), "1")
    with pytest.raises(TypeError):
        h.importance_at([], NEUTRON_14, Q.flux())


# ------------------------------------------------------------------ radial grid


def test_grid_signature_and_doc():
    assert h.build_radial_grid.__text_signature__ == \
        "(layers, source, quantity, log_ratio_per_bin=1.0, min_bin_width_cm=0.5, buildup=None)"
    assert h.build_radial_grid.__doc__.startswith("Build the radial mesh only.")
    assert "1000000 edges" in h.build_radial_grid.__doc__


@pytest.mark.parametrize("layers, kwargs, expected", [
    ([], {}, [0.0]),
    ([h.Layer(10.0)], {}, [0.0, 10.0]),
    ([h.Layer(10.0), h.Layer(0.3), h.Layer(10.0)], {}, [0.0, 10.0, 20.3]),
    ([h.Layer(10.0), h.Layer(0.3), h.Layer(10.0)], {"min_bin_width_cm": 0.0}, [0.0, 10.0, 10.3, 20.3]),
    ([h.Layer(10.0), h.Layer(0.3), h.Layer(10.0)], {"min_bin_width_cm": float("nan")},
     [0.0, 10.0, 10.3, 20.3]),
    ([h.Layer(10.0), h.Layer(10.0)], {"min_bin_width_cm": 25.0}, [0.0, 20.0]),
    ([h.Layer(10.0), h.Layer(10.0)], {"min_bin_width_cm": float("inf")}, [0.0, 20.0]),
    ([h.Layer(10.0), h.Layer(10.0), h.Layer(0.2)], {}, [0.0, 10.0, 20.2]),
])
def test_void_grids(layers, kwargs, expected):
    assert h.build_radial_grid(layers, NEUTRON_14, Q.flux(), **kwargs) == expected


@pytest.mark.parametrize("rise, n_edges", [(3.5, 5), (3.0, 4), (3.0 + 5e-10, 4), (3.0 - 5e-10, 4), (3.0 + 1e-8, 5),
                                           (2.5, 4), (0.9, 2)])
def test_one_material_layer_gets_an_edge_per_unit_of_depth(rise, n_edges):
    t = thickness_for_rise(lead(), PHOTON_1MEV, rise)
    layers = [h.Layer(t, lead())]
    grid = h.build_radial_grid(layers, PHOTON_1MEV, Q.flux(), 1.0, 0.0)
    assert len(grid) == n_edges
    assert grid[0] == 0.0 and grid[-1] == t
    # the depth grows linearly in a uniform layer: interior edges sit where it reaches 1, 2, 3
    sigma = attenuation_per_cm(lead(), PHOTON_1MEV)
    r_ref = t * 0.001 + 1e-6
    for k, edge in enumerate(grid[1:-1], start=1):
        assert edge == pytest.approx(r_ref + k / sigma, abs=t / 1024 * 0.01)


@pytest.mark.parametrize("a", [0.0, -1.0, float("inf"), float("nan")])
def test_no_subdivision_without_a_positive_finite_log_ratio(a):
    layers = three_layer_shield()
    assert h.build_radial_grid(layers, NEUTRON_14, Q.flux(), a) == [0.0, 30.0, 35.0, 40.0]
    assert h.build_radial_grid(layers, NEUTRON_14, Q.flux(), a, 6.0) == [0.0, 30.0, 40.0]


def test_thin_material_layers_merge_outward():
    layers = [h.Layer(0.2, lead()), h.Layer(0.2, steel()), h.Layer(0.2, lead()), h.Layer(20.0, concrete())]
    grid = h.build_radial_grid(layers, PHOTON_1MEV, Q.flux(), 1.0, 0.5)
    assert grid[0] == 0.0 and grid[-1] == 20.6
    assert 0.2 not in grid and 0.4 not in grid
    assert all(b - a >= 0.5 for a, b in zip(grid, grid[1:]))


SHIELDS = {
    "concrete-steel-lead": three_layer_shield,
    "void-gap": lambda: [h.Layer(15.0, concrete()), h.Layer(12.0), h.Layer(8.0, steel())],
    "thin-first": lambda: [h.Layer(0.3, lead()), h.Layer(60.0, concrete())],
}


@pytest.mark.parametrize("shield", SHIELDS)
@pytest.mark.parametrize("source, quantity", [
    (NEUTRON_14, Q.flux()),
    (NEUTRON_14, Q.dose("AP")),
    (PHOTON_1MEV, Q.dose("ROT")),
    (h.Source("photon", [(6.6e5, 0.85), (1.17e6, 1.0), (1.33e6, 1.0)]), Q.flux()),
])
@pytest.mark.parametrize("a, b", [(1.0, 0.5), (0.37, 0.01)])
def test_grid_equals_the_one_built_from_importance_at(shield, source, quantity, a, b):
    layers = SHIELDS[shield]()
    grid = h.build_radial_grid(layers, source, quantity, a, b)
    assert grid == reference_grid(layers, source, quantity, a, b)
    # the flux and dose fall from the centre: counting from the peak changes nothing
    assert grid == reference_grid(layers, source, quantity, a, b, from_peak=False)


def test_secondary_photon_grid_equals_the_one_built_from_importance_at():
    # thick enough for the secondary photons to fall off, with a void and a steel skin
    layers = [h.Layer(250.0, concrete()), h.Layer(5.0), h.Layer(5.0, steel())]
    quantity = Q.secondary_photon_dose("AP")
    if h.importance_at(layers, NEUTRON_14, quantity, 10.0) == 0.0:
        pytest.skip("no secondary-photon production data in this build")
    assert h.build_radial_grid(layers, NEUTRON_14, quantity, 0.25, 0.1) == \
        reference_grid(layers, NEUTRON_14, quantity, 0.25, 0.1)


@pytest.mark.parametrize("layers", [
    [h.Layer(50.0, h.Material({"Pb208": 1.0}, 11.35))],
    [h.Layer(20.0), h.Layer(100.0, lead())],                 # no photon is born in the void
])
def test_secondary_photon_grid_counts_from_the_peak(layers):
    quantity = Q.secondary_photon_dose("AP")
    R = sum(layer.thickness for layer in layers)
    if h.importance_at(layers, NEUTRON_14, quantity, R / 2) == 0.0:
        pytest.skip("no secondary-photon production data in this build")
    grid = h.build_radial_grid(layers, NEUTRON_14, quantity, 1.0, 0.0)
    assert grid == reference_grid(layers, NEUTRON_14, quantity, 1.0, 0.0)
    # every unit of fall from the peak gets an edge; counted from the reference radius near
    # the centre, where few photons are born yet, several would be missing
    peak = max(h.importance_at(layers, NEUTRON_14, quantity, j * R / 1024) for j in range(1, 1025))
    fall = math.floor(math.log(peak / h.importance_at(layers, NEUTRON_14, quantity, R)))
    assert fall >= 5
    assert len(grid) - 2 >= fall > len(reference_grid(layers, NEUTRON_14, quantity, 1.0, 0.0, from_peak=False)) - 2


# ------------------------------------------------------------------ diagnostics


def diagnostics_tuple(d):
    return (d.n_bins, d.min_bin_width_cm, d.max_bin_width_cm, d.bins_in_voids, d.total_thickness_cm)


@pytest.mark.parametrize("grid, layers, expected", [
    ([0.0], [], (0, 0.0, 0.0, 0, 0.0)),
    ([], [h.Layer(3.0)], (0, 0.0, 0.0, 0, 3.0)),
    ([0, 5, 10], [h.Layer(5.0), h.Layer(5.0, lead())], (2, 5.0, 5.0, 1, 10.0)),
    ([0, 10], [h.Layer(5.0), h.Layer(5.0, lead())], (1, 10.0, 10.0, 0, 10.0)),   # midpoint on a boundary
    ([0, 10], [h.Layer(5.0, lead()), h.Layer(5.0)], (1, 10.0, 10.0, 1, 10.0)),
    ([0, 2, 50, 60], [h.Layer(4.0)], (3, 2.0, 48.0, 1, 4.0)),                     # midpoints beyond the layers
    ([0, 4, 10], [], (2, 4.0, 6.0, 0, 0.0)),
    ([0, 1, 10 * (1 - 1e-10)], [h.Layer(10.0)], (2, 1.0, 10 * (1 - 1e-10) - 1, 2, 10.0)),  # reaches R within 1e-9
])
def test_grid_diagnostics(grid, layers, expected):
    assert diagnostics_tuple(h.grid_diagnostics(grid, layers)) == expected


def test_grid_diagnostics_counts_voids_as_one_scan_of_every_bin_would():
    """The walk through the layers against a direct search for each midpoint's layer."""
    layers = [h.Layer(t, lead() if i % 3 else None) for i, t in enumerate([0.5, 2.0, 0.25, 1.0, 3.0, 0.75] * 40)]
    radius = sum(layer.thickness for layer in layers)
    grid = [radius * (i / 997) ** 1.5 for i in range(998)]
    voids = 0
    for a, b in zip(grid, grid[1:]):
        mid, inner = (a + b) * 0.5, 0.0
        for layer in layers:
            if inner <= mid < inner + layer.thickness:
                voids += layer.material is None
                break
            inner += layer.thickness
    assert h.grid_diagnostics(grid, layers).bins_in_voids == voids > 0


@pytest.mark.parametrize("grid, message", [
    ([0, 5, 3], r"r_grid must be strictly increasing: edge 2 \(3.0\) is not above edge 1 \(5.0\)"),   # width -2
    ([0, 5, 5, 10], r"r_grid must be strictly increasing: edge 2 \(5.0\) is not above edge 1 \(5.0\)"),
    ([5, 3], r"r_grid must start at 0 cm, starts at 5.0"),
    ([-20, 0, 10], r"r_grid must start at 0 cm, starts at -20.0"),                            # min width -20
    ([0, math.nan, 10], r"r_grid edge 1 is NaN"), ([0, 5, math.inf], r"r_grid edge 2 is inf"),
    ([0, 2, 4], r"r_grid must reach the outer radius 5.0 cm, ends at 4.0"),                     # does not cover
])
def test_grid_diagnostics_refuses_grids_that_are_not_radial_grids(grid, message):
    with pytest.raises(ValueError, match=rf"^{message}$"):
        h.grid_diagnostics(grid, [h.Layer(5.0)])


def test_grid_diagnostics_arguments():
    assert h.grid_diagnostics.__text_signature__ == "(r_grid, layers)"
    assert h.grid_diagnostics.__doc__.startswith("Diagnostics on a grid.")
    d = h.grid_diagnostics(layers=[h.Layer(1.0)], r_grid=(0, 1))
    assert type(d).__name__ == "GridDiagnostics" and isinstance(d.n_bins, int)
    with pytest.raises(TypeError):
        type(d)()
    with pytest.raises(AttributeError):
        d.n_bins = 3
    with pytest.raises(TypeError, match="r_grid"):
        h.grid_diagnostics([0.0, "1"], [])


def test_too_fine_a_grid_is_refused_not_truncated():
    water = h.Material({"H": 0.111894, "O": 0.888106}, 1.0)
    layers = [h.Layer(30.0, water)]
    neutron = h.Source("neutron", 1e6)
    # about 1.64 million bins of 1e-5 in depth, and 1.6e16 of 1e-15: refused before any is placed
    for a, needed in [(1e-5, r"16\d{5}"), (1e-15, r"16\d{15}")]:
        with pytest.raises(ValueError, match=rf"^radial grid would need {needed} edges, more than the limit "
                                             r"of 1000000; raise log_ratio_per_bin$"):
            h.build_radial_grid(layers, neutron, Q.flux(), a, 0.0)
        with pytest.raises(ValueError, match="radial grid would need"):
            h.build_weight_windows_maybe(layers, neutron, Q.flux(), "neutron", a, 0.5)


def test_a_grid_at_the_edge_limit_is_built_whole():
    layers = [h.Layer(10.0, lead())]
    rise = math.log(h.importance_at(layers, PHOTON_1MEV, Q.flux(), 10.0 * 0.001 + 1e-6)
                    / h.importance_at(layers, PHOTON_1MEV, Q.flux(), 10.0))
    a = rise / (1_000_000 - 2 + 0.5)       # 999,998 interior edges, plus 0 and the outer radius
    grid = h.build_radial_grid(layers, PHOTON_1MEV, Q.flux(), a, 0.0)
    assert len(grid) == 1_000_000 and grid[-1] == 10.0
    assert all(x < y for x, y in zip(grid, grid[1:]))
    with pytest.raises(ValueError, match="more than the limit"):
        h.build_radial_grid(layers, PHOTON_1MEV, Q.flux(), rise / (1_000_000 - 1 + 0.5), 0.0)


# ------------------------------------------------------------------ build-up in the importance


@pytest.mark.parametrize("model, factor", [
    (h.BuildupModel.linear(0.7), lambda x: 1 + 0.7 * x),
    (h.BuildupModel.geometric_progression(*IRON_GP_1MEV), lambda x: gp_formula(IRON_GP_1MEV, x)),
])
def test_build_up_is_evaluated_at_the_depth_of_each_radius(model, factor):
    iron = h.Material({"Fe": 1.0}, 7.874)
    layers = [h.Layer(2.0), h.Layer(40.0, iron)]                    # a void first: depth 0 there
    sigma = attenuation_per_cm(iron, PHOTON_1MEV)
    for r in (1.0, 2.5, 10.0, 30.0, 41.9):
        x = sigma * max(r - 2.0, 0.0)
        expected = math.exp(-x) * factor(x)
        assert h.importance_at(layers, PHOTON_1MEV, Q.flux(), r, model) == pytest.approx(expected, rel=1e-12, abs=0)
        assert h.importance_at(layers, PHOTON_1MEV, Q.flux(), r, buildup=None) == \
            h.importance_at(layers, PHOTON_1MEV, Q.flux(), r) == pytest.approx(math.exp(-x), rel=1e-12, abs=0)


@pytest.mark.parametrize("source, geometry, model", [
    (PHOTON_1MEV, None, h.BuildupModel.ans643("iron")),
    (h.Source("photon", [(6.6e5, 0.85), (1.25e6, 1.0)]), "AP", h.BuildupModel.ans643("concrete")),
    (NEUTRON_14, "AP", h.BuildupModel.taylor(3.0, -0.05, 0.02)),
])
def test_grid_with_build_up_equals_the_one_built_from_importance_at(source, geometry, model):
    layers = [h.Layer(30.0, concrete()), h.Layer(15.0, steel())]
    quantity = Q.dose(geometry) if geometry else Q.flux()
    grid = h.build_radial_grid(layers, source, quantity, 0.5, 0.1, model)
    assert grid == reference_grid(layers, source, quantity, 0.5, 0.1, buildup=model)
    # build-up slows the fall, so fewer bins of the same depth fit
    assert len(grid) < len(h.build_radial_grid(layers, source, quantity, 0.5, 0.1))
    # at the outer surface the importance is the whole shield's response with the same model
    R = 45.0
    whole = h.calculate_dose(layers, source, geometry, model).dose if geometry else \
        h.calculate_flux(layers, source, model).flux
    assert h.importance_at(layers, source, quantity, R, model) == R * (R * (whole * FOUR_PI))


def test_build_up_errors_surface_as_the_kernels_do():
    layers = [h.Layer(10.0, concrete())]
    photon_only = h.BuildupModel.ans643("iron")
    with pytest.raises(ValueError) as expected:
        h.calculate_flux(layers, NEUTRON_14, photon_only)
    for call in (lambda: h.importance_at(layers, NEUTRON_14, Q.flux(), 5.0, photon_only),
                 lambda: h.build_radial_grid(layers, NEUTRON_14, Q.flux(), buildup=photon_only)):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == str(expected.value)
    with pytest.raises(TypeError, match="buildup"):
        h.importance_at(layers, PHOTON_1MEV, Q.flux(), 5.0, "iron")
