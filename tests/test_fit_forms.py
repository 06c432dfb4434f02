"""The fitted forms behind BuildupFit: the one-axis analytic forms and the
thin-plate spline, checked against exact synthetic data."""

import math

import pytest

import halcyte_core as hc
from buildup_records import make_result


def one_axis_fit(key, curve, xs, rel_sigma=1e-4):
    """A fit of `key` over points t in xs whose build-up follows `curve` exactly."""
    points = [{"t": x} for x in xs]
    results = [make_result({key: curve(x)}, pk={key: 1.0}, std_dev={key: rel_sigma}) for x in xs]
    return hc.BuildupFit(points, results)


def shin_ishii(A, a1, a2):
    return lambda x: A * math.exp(-a1 * x) + (1 - A) * math.exp(-a2 * x)


def power_saturator(a, p, c):
    return lambda x: a * max(x, 1e-12) ** p * (1 - math.exp(-c * x))


TRAIN_T = [1.0, 3.0, 5.0, 7.0, 9.0, 11.0, 13.0, 15.0]
# Between and beyond the training points: an exact recovery matches everywhere.
PROBE_T = [2.0, 6.5, 12.25, 20.0, 30.0]


@pytest.mark.parametrize(
    "params",
    [
        (1.8, 0.05, 0.2),  # build-up rising then falling
        (0.6, 0.1, 0.02),  # both terms decaying
        (2.5, -0.03, 0.15),  # a growing term, as for thick shields
    ],
)
def test_shin_ishii_recovers_the_generating_curve(params):
    curve = shin_ishii(*params)
    fit = one_axis_fit("flux-neutron", curve, TRAIN_T)
    for t in PROBE_T:
        got = fit.interpolate(t=t, warn=False).value
        assert got == pytest.approx(curve(t), rel=1e-6, abs=0)


def test_shin_ishii_is_one_at_zero_thickness():
    fit = one_axis_fit("dose-AP-neutron", shin_ishii(1.8, 0.05, 0.2), TRAIN_T)
    assert fit.interpolate(t=0.0, warn=False).value == pytest.approx(1.0, abs=1e-15)


@pytest.mark.parametrize("params", [(0.3, 1.2, 0.4), (0.05, 0.6, 1.5), (1.2, 0.0, 0.2)])
def test_power_saturator_recovers_the_generating_curve(params):
    curve = power_saturator(*params)
    fit = one_axis_fit("dose-AP-coupled-photon", curve, TRAIN_T)
    for t in PROBE_T:
        got = fit.interpolate(t=t, warn=False).value
        assert got == pytest.approx(curve(t), rel=1e-6, abs=0)


def test_power_saturator_is_zero_at_zero_thickness():
    fit = one_axis_fit("dose-ISO-coupled-photon", power_saturator(0.3, 1.2, 0.4), TRAIN_T)
    assert fit.interpolate(t=0.0, warn=False).value == 0.0


def test_coupled_photon_keys_use_the_saturating_form():
    # Data that rises from zero: only the saturating form can follow it and pass through 0 at t = 0;
    # the double exponential fitted to the same data under another key is 1 there.
    curve = power_saturator(0.3, 1.2, 0.4)
    photon = one_axis_fit("dose-AP-coupled-photon", curve, TRAIN_T)
    other = one_axis_fit("dose-AP-neutron", curve, TRAIN_T)
    assert photon.interpolate(t=0.0, warn=False).value == 0.0
    assert other.interpolate(t=0.0, warn=False).value == pytest.approx(1.0)


@pytest.mark.parametrize("key", ["flux-photon", "dose-PA-coupled-photon"])
def test_repeated_fits_are_identical(key):
    # Noisy data makes the search wander; the fixed starts and tie-breaks must still agree bit for bit.
    noise = [1.03, 0.97, 1.01, 0.99, 1.04, 0.98, 1.0, 1.02]
    curve = shin_ishii(1.8, 0.05, 0.2)
    xs, ys = TRAIN_T, [curve(x) * k for x, k in zip(TRAIN_T, noise)]
    fits = [
        hc.BuildupFit([{"t": x} for x in xs], [make_result({key: y}, {key: 1.0}, {key: 0.02}) for y in ys])
        for _ in range(2)
    ]
    for t in PROBE_T:
        a, b = (f.interpolate(t=t, warn=False).value for f in fits)
        assert a == b


def test_all_negative_coupled_photon_data_still_fits():
    fit = one_axis_fit("dose-AP-coupled-photon", lambda x: -0.5 - x, TRAIN_T)
    assert isinstance(fit.interpolate(t=4.0).value, float)


def test_all_points_at_zero_thickness_fit_without_error():
    fit = one_axis_fit("flux-neutron", lambda x: 1.0, [0.0, 0.0, 0.0])
    assert fit.interpolate(t=0.0).value == pytest.approx(1.0)


# ---- thin-plate spline (two or more axes) ----


def grid_fit(surface, a_values, b_values, key="flux-neutron", std_dev=1e-12):
    points, results = [], []
    for a in a_values:
        for b in b_values:
            points.append({"a": a, "b": b})
            results.append(make_result({key: surface(a, b)}, {key: 1.0}, {key: std_dev}))
    return hc.BuildupFit(points, results), points


A_GRID = [5.0, 10.0, 15.0, 20.0, 25.0]
B_GRID = [2.0, 4.0, 6.0, 8.0]


def test_spline_reproduces_a_log_linear_surface_exactly():
    # ln B linear in the axes lies in the spline's polynomial tail: no radial part is needed.
    surface = lambda a, b: math.exp(0.02 * a - 0.05 * b + 0.3)  # noqa: E731
    fit, _ = grid_fit(surface, A_GRID, B_GRID)
    for a, b in [(7.5, 3.0), (12.0, 7.0), (24.0, 2.5)]:
        assert fit.interpolate(a=a, b=b).value == pytest.approx(surface(a, b), rel=1e-9, abs=0)


def test_spline_passes_through_its_points_and_follows_a_smooth_surface():
    surface = lambda a, b: 1.0 + 0.01 * a * b + 0.002 * a * a  # noqa: E731
    fit, points = grid_fit(surface, A_GRID, B_GRID)
    for p in points:
        assert fit.interpolate(**p).value == pytest.approx(surface(p["a"], p["b"]), rel=1e-9, abs=0)
    for a, b in [(7.5, 3.0), (12.5, 5.0), (22.5, 7.0)]:
        assert fit.interpolate(a=a, b=b).value == pytest.approx(surface(a, b), rel=0.02, abs=0)


def test_spline_smooths_points_with_large_uncertainty():
    # One point bumped by 50 %: a near-exact fit goes through it, a 30 % uncertainty pulls the surface back.
    def bumped(a, b):
        return 1.5 if (a, b) == (15.0, 4.0) else 1.0

    exact, _ = grid_fit(bumped, A_GRID, B_GRID)
    smooth, _ = grid_fit(bumped, A_GRID, B_GRID, std_dev=0.3)
    assert exact.interpolate(a=15.0, b=4.0).value == pytest.approx(1.5, rel=1e-9, abs=0)
    assert 1.0 < smooth.interpolate(a=15.0, b=4.0).value < 1.45


def test_spline_is_invariant_to_the_units_of_axes_beyond_one():
    # Axes reaching past 1 are divided by their largest magnitude, so a change of units is invisible.
    surface = lambda a, b: 1.0 + 0.01 * a * b  # noqa: E731
    fit_cm, _ = grid_fit(surface, A_GRID, B_GRID)
    fit_mm, _ = grid_fit(lambda a, b: surface(a / 10, b / 10), [10 * a for a in A_GRID], [10 * b for b in B_GRID])
    for a, b in [(7.5, 3.0), (21.0, 6.5)]:
        cm = fit_cm.interpolate(a=a, b=b).value
        mm = fit_mm.interpolate(a=10 * a, b=10 * b).value
        assert mm == pytest.approx(cm, rel=1e-12, abs=0)


def test_spline_over_three_axes_follows_a_smooth_surface():
    surface = lambda x, y, z: math.exp(0.01 * x + 0.02 * y - 0.01 * z + 0.0004 * x * y)  # noqa: E731
    points, results = [], []
    for x in (2.0, 6.0, 10.0):
        for y in (1.0, 5.0, 9.0):
            for z in (3.0, 8.0):
                points.append({"x": x, "y": y, "z": z})
                results.append(make_result({"flux-photon": surface(x, y, z)}, {"flux-photon": 1.0}, {}))
    fit = hc.BuildupFit(points, results)
    assert fit.axis_names == ["x", "y", "z"]
    assert fit.interpolate(x=4.0, y=3.0, z=5.0).value == pytest.approx(surface(4.0, 3.0, 5.0), rel=0.01, abs=0)


def test_points_on_one_line_still_build_a_spline():
    # Collinear points leave the polynomial part undetermined; construction must not fail.
    points = [{"a": float(k), "b": 2.0 * k} for k in range(1, 5)]
    results = [make_result({"flux-neutron": 1.0 + 0.1 * k}, {"flux-neutron": 1.0}, {}) for k in range(1, 5)]
    fit = hc.BuildupFit(points, results)
    assert isinstance(fit.interpolate(a=2.0, b=4.0).value, float)


def test_points_without_axes_build_a_fit_that_cannot_be_queried():
    results = [make_result({"flux-neutron": v}, {"flux-neutron": 1.0}, {}) for v in (1.2, 1.4)]
    fit = hc.BuildupFit([{}, {}], results)
    assert fit.axis_names == []
    with pytest.raises(ValueError, match=r"^Expected axes \[\], got none$"):
        fit.interpolate()


def reference_spline(points, ys, rel_sigmas, axes):
    """The smoothed thin-plate system of ln B solved independently with numpy."""
    np = pytest.importorskip("numpy")
    x = np.array([[p[a] for a in axes] for p in points], dtype=float)
    scales = np.maximum(np.abs(x).max(axis=0), 1.0)
    z = x / scales
    n, d = z.shape

    def kernel(r):
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(r < 1e-12, 0.0, r * r * np.log(np.where(r < 1e-12, 1.0, r)))

    m = np.zeros((n + d + 1, n + d + 1))
    m[:n, :n] = kernel(np.linalg.norm(z[:, None, :] - z[None, :, :], axis=2)) + np.diag(np.square(rel_sigmas))
    m[:n, n] = m[n, :n] = 1.0
    m[:n, n + 1 :] = z
    m[n + 1 :, :n] = z.T
    coeffs = np.linalg.solve(m, np.concatenate([np.log(ys), np.zeros(d + 1)]))

    def predict(query):
        q = np.array([query[a] for a in axes]) / scales
        v = coeffs[n] + coeffs[n + 1 :] @ q + coeffs[:n] @ kernel(np.linalg.norm(z - q, axis=1))
        return float(np.exp(v))

    return predict


def test_spline_matches_an_independent_solution_of_the_smoothed_system():
    axes = ["a", "b"]
    points = [{"a": 3.0 + 4.0 * i + (i % 2), "b": 0.5 + 0.3 * ((3 * i) % 7)} for i in range(9)]
    ys = [1.0 + 0.1 * i + 0.05 * (i % 3) for i in range(9)]
    rel = [0.02 + 0.01 * (i % 4) for i in range(9)]
    # pk 2 and std dev 2 r y give each point the relative uncertainty r.
    key = "flux-neutron"
    results = [make_result({key: y}, {key: 2.0}, {key: 2.0 * r * y}) for y, r in zip(ys, rel)]
    fit = hc.BuildupFit(points, results)
    reference = reference_spline(points, ys, rel, axes)
    for query in [{"a": 5.0, "b": 1.0}, {"a": 20.0, "b": 2.2}, points[4]]:
        assert fit.interpolate(**query).value == pytest.approx(reference(query), rel=1e-9, abs=0)
