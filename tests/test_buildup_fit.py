"""BuildupFit construction checks, quantity selection, queries, warnings and use
of the fitted value as the build-up of a dose calculation."""

import math
import warnings

import pytest

import halcyte_core as hc
from buildup_records import make_result

NO_QUANTITY = (
    "BuildupFit has no quantity with all-points non-zero build-up values. Either MC tallies returned 0 "
    "(re-run with more particles or use variance reduction), or the points dropped per quantity differ "
    "(this implementation requires the same kept-set across quantities)."
)


def flux_results(values, key="flux-neutron"):
    return [make_result({key: v}, {key: 1.0}, {key: 0.01 * v}) for v in values]


def simple_fit(ts=(10.0, 30.0, 50.0), key="flux-neutron"):
    return hc.BuildupFit([{"t": t} for t in ts], flux_results([1.0 + 0.02 * t for t in ts], key))


# ---- construction ----


def zero_results(n):
    return [hc.BuildupResult() for _ in range(n)]


# Results are made inside the tests (the tables hold their recipes), so collecting
# this module never builds a result.
@pytest.mark.parametrize(
    "points, results, message",
    [
        ([{"t": 1.0}, {"t": 2.0}], lambda: flux_results([1.1]), "points (2) and results (1) must have same length"),
        ([{"t": 1.0}], lambda: flux_results([1.1]), "Need at least 2 data points for interpolation"),
        ([], lambda: [], "Need at least 2 data points for interpolation"),
        (
            [{"t": 10.0}, {"t": 20.0}, {"t": 30.0, "u": 1.0}],
            lambda: flux_results([1.1, 1.2, 1.3]),
            'All points must have the same axes. Expected ["t"], got ["t", "u"]',
        ),
        (
            [{"t": 10.0, "u": 1.0}, {"u": 2.0}],
            lambda: flux_results([1.1, 1.2]),
            'All points must have the same axes. Expected ["t", "u"], got ["u"]',
        ),
        ([{"t": 1.0}, {"t": 2.0}], lambda: flux_results([1.1, 0.0]), NO_QUANTITY),
        ([{"t": 1.0}, {"t": 2.0}], lambda: zero_results(2), NO_QUANTITY),
    ],
)
def test_construction_errors(points, results, message):
    with pytest.raises(ValueError) as info:
        hc.BuildupFit(points, results())
    assert str(info.value) == message


def test_no_quantity_message_length():
    assert len(NO_QUANTITY) == 263


@pytest.mark.parametrize(
    "points, results",
    [
        ("tt", lambda: flux_results([1.1, 1.2])),
        ([{"t": 1.0}, 2.0], lambda: flux_results([1.1, 1.2])),
        ([{"t": 1.0}, {"t": 2.0}], lambda: [1.1, 1.2]),
        ([{"t": 1.0}, {"t": 2.0}], lambda: flux_results([1.1, 1.2])[0]),
        ([{"t": 1.0}, {1: 2.0}], lambda: flux_results([1.1, 1.2])),  # a non-str axis name
        ([{"t": 1.0}, {"t": 2.0}], lambda: [make_result({1: 1.0}), make_result({1: 1.0})]),  # a non-str quantity key
    ],
)
def test_construction_type_errors(points, results):
    with pytest.raises(TypeError):
        hc.BuildupFit(points, results())


def with_bad_entry(field, value):
    """A result whose `field` map holds a value that does not convert, put in behind the setter's back."""
    result = make_result({"flux-neutron": 1.2}, {"flux-neutron": 1.0}, {"flux-neutron": 0.01})
    getattr(result, field)["flux-neutron"] = value
    return result


@pytest.mark.parametrize(
    "points, last_result",
    [
        ([{"t": 1.0}, {"t": "2"}], lambda: make_result({"flux-neutron": 1.2})),
        ([{"t": 1.0}, {"t": 2.0}], lambda: with_bad_entry("buildup", "x")),
        ([{"t": 1.0}, {"t": 2.0}], lambda: with_bad_entry("pk", None)),
        ([{"t": 1.0}, {"t": 2.0}], lambda: with_bad_entry("mc_std_dev", [])),
    ],
)
def test_unconvertible_values_raise_the_conversion_error(points, last_result):
    with pytest.raises(TypeError, match="must be real number"):
        hc.BuildupFit(points, [make_result({"flux-neutron": 1.1}), last_result()])


def test_arguments_by_keyword_and_as_tuples():
    fit = hc.BuildupFit(results=tuple(flux_results([1.1, 1.2])), points=({"t": 1}, {"t": 2.0}))
    assert fit.axis_ranges == {"t": (1.0, 2.0)}
    with pytest.raises(TypeError):
        hc.BuildupFit([{"t": 1.0}, {"t": 2.0}])


def test_axes_are_sorted_whatever_the_dict_order():
    points = [{"b": 1.0, "a": 5.0}, {"a": 6.0, "b": 2.0}, {"b": 3.0, "a": 9.0}]
    fit = hc.BuildupFit(points, flux_results([1.1, 1.2, 1.3]))
    assert fit.axis_names == ["a", "b"]
    assert fit.axis_ranges == {"a": (5.0, 9.0), "b": (1.0, 3.0)}
    assert list(fit.axis_ranges) == ["a", "b"]


def test_candidate_quantities_come_from_the_first_result_and_must_be_everywhere():
    points = [{"t": 1.0}, {"t": 2.0}, {"t": 3.0}]
    results = [
        make_result({"flux-neutron": 1.1, "flux-photon": 1.2, "dose-AP-neutron": 1.3}),
        make_result({"flux-neutron": 1.2, "flux-photon": 1.3, "dose-AP-neutron": 1.4, "dose-PA-neutron": 1.5}),
        make_result({"flux-neutron": 1.3, "dose-AP-neutron": 1.5, "dose-PA-neutron": 1.6}),
    ]
    fit = hc.BuildupFit(points, results)
    assert fit.available_quantities == ["dose-AP-neutron", "flux-neutron"]


def test_a_zero_at_one_point_drops_the_quantity_and_negatives_are_kept():
    points = [{"t": 1.0}, {"t": 2.0}, {"t": 3.0}]
    results = [
        make_result({"flux-neutron": 1.1, "flux-photon": 1.2, "dose-AP-neutron": -1.0}),
        make_result({"flux-neutron": 1.2, "flux-photon": 0.0, "dose-AP-neutron": -1.1}),
        make_result({"flux-neutron": 1.3, "flux-photon": 1.4, "dose-AP-neutron": -1.2}),
    ]
    fit = hc.BuildupFit(points, results)
    assert fit.available_quantities == ["dose-AP-neutron", "flux-neutron"]
    assert fit.interpolate("dose-AP-neutron", t=2.0).value < 0


def test_the_fit_keeps_its_own_copy_of_the_training_data():
    points = [{"t": 10.0}, {"t": 20.0}, {"t": 30.0}]
    results = flux_results([1.2, 1.4, 1.6])
    fit = hc.BuildupFit(points, results)
    before = fit.interpolate(t=15.0).value
    points[0]["t"] = 0.0
    results[0].buildup["flux-neutron"] = 99.0
    assert fit.interpolate(t=15.0).value == before
    assert fit.axis_ranges == {"t": (10.0, 30.0)}


# The uncertainty given to each point is observable through the spline's smoothing: data sets
# whose uncertainties agree must give bit-identical fits, whatever way they were stated.
SPLINE_POINTS = [{"a": a, "b": b} for a in (2.0, 4.0, 6.0) for b in (1.0, 3.0)]
BUMPY = [1.0, 1.4, 1.1, 0.8, 1.3, 1.0]


def spline_with(pk, std_dev):
    key = "flux-neutron"
    results = []
    for y in BUMPY:
        p = {} if pk is None else {key: pk}
        s = {} if std_dev is None else {key: std_dev}
        results.append(make_result({key: y}, p, s))
    fit = hc.BuildupFit(SPLINE_POINTS, results)
    return [fit.interpolate(a=a, b=b).value for a, b in [(2.0, 1.0), (3.0, 2.0), (6.0, 3.0)]]


@pytest.mark.parametrize(
    "stated, equivalent",
    [
        ((None, 0.5), (1.0, 0.01)),  # no pk: 1 %
        ((0.0, 0.5), (1.0, 0.01)),  # pk zero
        ((-2.0, 0.5), (1.0, 0.01)),  # pk negative
        ((2.0, None), (1.0, 0.005)),  # no std dev: 0.01 / pk
        ((1.0, 0.0), (1.0, 1e-10)),  # zero std dev: the 1e-10 floor
        ((1.0, 1e-20), (1.0, 1e-10)),
    ],
)
def test_sigma_rules(stated, equivalent):
    assert spline_with(*stated) == spline_with(*equivalent)


def test_sigma_rules_are_not_vacuous():
    assert spline_with(1.0, 0.01) != spline_with(1.0, 0.2)


# ---- composite totals ----

TS = [1.0, 3.0, 5.0, 8.0, 12.0]


def dose_results(drop_photon_at=None):
    results = []
    for i, t in enumerate(TS):
        neutron = 1.5 * math.exp(-0.02 * t) - 0.5 * math.exp(-0.3 * t)
        photon = 0.0 if i == drop_photon_at else 0.2 * t ** 0.8 * (1 - math.exp(-0.5 * t))
        total = 3.0 + 0.1 * t  # deliberately unrelated to the parts
        keys = {"dose-AP-neutron": neutron, "dose-AP-coupled-photon": photon, "dose-AP-total": total}
        results.append(make_result(keys, {k: 1.0 for k in keys}, {k: 1e-4 for k in keys}))
    return results


def test_total_is_the_sum_of_its_parts_when_both_are_fitted():
    fit = hc.BuildupFit([{"t": t} for t in TS], dose_results())
    assert fit.available_quantities == ["dose-AP-coupled-photon", "dose-AP-neutron", "dose-AP-total"]
    for t in (2.0, 6.0, 10.0):
        total = fit.interpolate("dose-AP-total", t=t).value
        parts = fit.interpolate("dose-AP-neutron", t=t).value + fit.interpolate("dose-AP-coupled-photon", t=t).value
        assert total == parts


def test_total_uses_its_own_fit_when_a_part_is_dropped():
    fit = hc.BuildupFit([{"t": t} for t in TS], dose_results(drop_photon_at=2))
    assert fit.available_quantities == ["dose-AP-neutron", "dose-AP-total"]
    assert fit.interpolate("dose-AP-total", t=6.0).value == pytest.approx(3.6, rel=0.01, abs=0)


# ---- queries ----


def test_single_quantity_is_the_default():
    result = simple_fit().interpolate(t=20.0)
    assert type(result) is hc.InterpolationResult
    assert result.value == pytest.approx(1.4, rel=0.01, abs=0)
    assert math.isnan(result.sigma)
    assert result.is_extrapolated is False
    assert result.extrapolated_axes == {}


def two_quantity_fit():
    points = [{"t": 1.0}, {"t": 2.0}]
    results = [
        make_result({"flux-photon": 1.1, "flux-neutron": 1.2}),
        make_result({"flux-photon": 1.2, "flux-neutron": 1.3}),
    ]
    return hc.BuildupFit(points, results)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (
            {"t": 1.5},
            'Fit has multiple quantities ["flux-neutron", "flux-photon"]; pass quantity= to disambiguate.',
        ),
        (
            {"quantity": "flux", "t": 1.5},
            "Quantity 'flux' not available. Available: [\"flux-neutron\", \"flux-photon\"]",
        ),
        ({"quantity": "flux-photon"}, 'Expected axes ["t"], got none'),
        ({"quantity": "flux-photon", "u": 1.0}, 'Expected axes ["t"], got ["u"]'),
        ({"quantity": "flux-photon", "u": 1.0, "t": 1.0}, 'Expected axes ["t"], got ["t", "u"]'),
    ],
)
def test_query_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        two_quantity_fit().interpolate(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("flux-neutron", 1), {"t": 1.5}),  # warn must be a bool, not an int
        ((3,), {"t": 1.5}),  # quantity must be a str
        ((), {"quantity": "flux-neutron", "t": "1.5"}),  # axis values must convert to float
        (("flux-neutron", True, 3), {"t": 1.5}),  # only two positional arguments
    ],
)
def test_query_type_errors(args, kwargs):
    with pytest.raises(TypeError):
        two_quantity_fit().interpolate(*args, **kwargs)


def test_quantity_and_warn_can_be_positional():
    fit = two_quantity_fit()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = fit.interpolate("flux-photon", False, t=5.0)
    assert result.is_extrapolated is True


def test_an_axis_named_like_a_parameter_cannot_be_queried():
    fit = hc.BuildupFit([{"warn": 1.0}, {"warn": 2.0}], flux_results([1.1, 1.2]))
    assert fit.axis_names == ["warn"]
    with pytest.raises(ValueError, match="got none"):
        fit.interpolate(warn=True)
    with pytest.raises(TypeError):
        fit.interpolate(warn=1.5)


@pytest.mark.parametrize("t", [10.0, 30.0, 50.0, 10, 50])
def test_queries_on_or_inside_the_range_do_not_warn(t):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = simple_fit().interpolate(t=t)
    assert result.is_extrapolated is False
    assert result.extrapolated_axes == {}


def test_nan_query_is_never_flagged():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = simple_fit().interpolate(t=float("nan"))
    assert result.is_extrapolated is False


@pytest.mark.parametrize(
    "t, text",
    [
        (60, "t=60 is outside simulated range [10, 50]"),
        (9.5, "t=9.5 is outside simulated range [10, 50]"),
        (50.000000001, "t=50.000000001 is outside simulated range [10, 50]"),
    ],
)
def test_extrapolation_warns_and_is_recorded(t, text):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = simple_fit().interpolate(t=t)
    assert [w.category for w in caught] == [UserWarning]
    assert str(caught[0].message) == f"Extrapolating: {text}. Build-up factor may be inaccurate."
    assert result.is_extrapolated is True
    assert result.extrapolated_axes == {"t": (float(t), 10.0, 50.0)}


def test_extrapolation_on_several_axes_joins_the_texts_in_axis_order():
    points = [{"b": b, "a": a} for a in (1.0, 2.0) for b in (10.0, 20.0)]
    fit = hc.BuildupFit(points, flux_results([1.1, 1.2, 1.3, 1.4]))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fit.interpolate(b=25.0, a=0.5)
    assert str(caught[0].message) == (
        "Extrapolating: a=0.5 is outside simulated range [1, 2]; "
        "b=25 is outside simulated range [10, 20]. Build-up factor may be inaccurate."
    )
    assert list(result.extrapolated_axes.items()) == [("a", (0.5, 1.0, 2.0)), ("b", (25.0, 10.0, 20.0))]


def test_warn_false_fills_the_record_without_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = simple_fit().interpolate(t=60.0, warn=False)
    assert result.is_extrapolated is True
    assert result.extrapolated_axes == {"t": (60.0, 10.0, 50.0)}


def test_a_filter_that_makes_the_warning_an_error_ends_the_query():
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning, match=r"^Extrapolating: t=60 is outside"):
            simple_fit().interpolate(t=60.0)


# ---- fit quality ----


def figures_from_answers(fit, quantity, points, values, sigmas, parameters):
    """The quality figures worked out here from the fit's own answers at its training points."""
    fitted = [fit.interpolate(quantity, warn=False, **point).value for point in points]
    pulls = [(f - y) / s for f, y, s in zip(fitted, values, sigmas)]
    chi2 = sum(p * p for p in pulls)
    dof = max(len(points) - parameters, 0)
    return {
        "max_relative_deviation": max(abs(f / y - 1.0) for f, y in zip(fitted, values)),
        "max_pull": max(abs(p) for p in pulls),
        "worst_point": max(range(len(pulls)), key=lambda i: abs(pulls[i])),
        "chi2": chi2,
        "dof": dof,
        "chi2_per_dof": chi2 / dof if dof else math.nan,
    }


def rising(t):
    # Steeper than a double exponential can follow at the deep end.
    return 1.0 + t + 0.1 * t * t


QUALITY_TS = [1.0, 2.0, 3.0, 5.0, 7.0, 10.0, 12.0, 15.0]


def quality_case_shin_ishii():
    points = [{"t": t} for t in QUALITY_TS]
    values = [rising(t) for t in QUALITY_TS]
    # sigma of a point = mc_std_dev / pk: 0.5 % of the factor
    results = [make_result({"flux-photon": y}, {"flux-photon": 2.0}, {"flux-photon": 0.01 * y}) for y in values]
    return points, results, {"flux-photon": (values, [0.005 * y for y in values], 3)}


def quality_case_composite():
    points = [{"t": t} for t in QUALITY_TS]
    series = {}
    for key, curve in [
        ("dose-AP-neutron", lambda t: 1.5 * math.exp(-0.02 * t) - 0.5 * math.exp(-0.3 * t)),
        ("dose-AP-coupled-photon", lambda t: 0.2 * t ** 0.8 * (1 - math.exp(-0.5 * t))),
        ("dose-AP-total", lambda t: 1.05 * (1.5 * math.exp(-0.02 * t) - 0.5 * math.exp(-0.3 * t)
                                            + 0.2 * t ** 0.8 * (1 - math.exp(-0.5 * t)))),
    ]:
        series[key] = [curve(t) for t in QUALITY_TS]
    results = [make_result({k: v[i] for k, v in series.items()}, {k: 1.0 for k in series},
                           {k: 0.01 * v[i] for k, v in series.items()}) for i in range(len(points))]
    parameters = {"dose-AP-neutron": 3, "dose-AP-coupled-photon": 3, "dose-AP-total": 6}  # a total: both parts
    return points, results, {k: (v, [0.01 * y for y in v], parameters[k]) for k, v in series.items()}


def quality_case_spline():
    # No point-kernel value: every sigma is 1 %; a spline leaves no degree of freedom.
    results = [make_result({"flux-neutron": y}) for y in BUMPY]
    return SPLINE_POINTS, results, {"flux-neutron": (BUMPY, [0.01] * len(BUMPY), len(BUMPY))}


@pytest.mark.parametrize("case", [quality_case_shin_ishii, quality_case_composite, quality_case_spline],
                         ids=["shin-ishii", "composite", "spline"])
def test_fit_quality_agrees_with_the_fits_own_answers(case):
    points, results, expected = case()
    fit = hc.BuildupFit(points, results)
    quality = fit.fit_quality
    assert list(quality) == fit.available_quantities
    for quantity, (values, sigmas, parameters) in expected.items():
        figures = figures_from_answers(fit, quantity, points, values, sigmas, parameters)
        assert list(quality[quantity]) == list(figures)
        assert quality[quantity] == pytest.approx(figures, rel=1e-9, abs=0, nan_ok=True)


def test_fit_quality_shows_a_fit_that_misses_its_points():
    points, results, _ = quality_case_shin_ishii()
    quality = hc.BuildupFit(points, results).fit_quality["flux-photon"]
    assert quality["max_pull"] > 3.0 and quality["chi2_per_dof"] > 1.0
    exact = [1.6 * math.exp(-0.05 * t) - 0.6 * math.exp(-0.4 * t) for t in QUALITY_TS]
    on_form = hc.BuildupFit(points, [make_result({"flux-photon": y}, {"flux-photon": 1.0},
                                                 {"flux-photon": 0.01 * y}) for y in exact])
    assert on_form.fit_quality["flux-photon"]["max_relative_deviation"] < 1e-3


def test_fit_quality_of_a_nan_point_is_nan():
    fit = hc.BuildupFit([{"t": 1.0}, {"t": 2.0}, {"t": 3.0}, {"t": 4.0}], flux_results([1.1, math.nan, 1.3, 1.4]))
    quality = fit.fit_quality["flux-neutron"]
    assert all(math.isnan(quality[k]) for k in ("max_relative_deviation", "max_pull", "chi2", "chi2_per_dof"))
    assert quality["dof"] == 1


# ---- properties and repr ----


def test_properties_return_new_objects_and_are_read_only():
    fit = simple_fit(ts=(10.0, 50.0, 30.0))
    assert fit.axis_ranges == {"t": (10.0, 50.0)}
    for name in ("axis_names", "axis_ranges", "available_quantities", "fit_quality"):
        first = getattr(fit, name)
        assert getattr(fit, name) is not first
        first.clear()
        assert getattr(fit, name)
        with pytest.raises(AttributeError):
            setattr(fit, name, first)
        with pytest.raises(AttributeError):
            delattr(fit, name)


def test_repr():
    points = [{"t": 1.0, "u": 2.0}, {"t": 2.0, "u": 3.0}, {"t": 3.0, "u": 5.0}]
    results = [make_result({"flux-neutron": 1.1, 'dose-"AP"-neutron': 1.2}) for _ in points]
    fit = hc.BuildupFit(points, results)
    assert repr(fit) == (
        'BuildupFit(axes=["t", "u"], n_points=3, quantities=["dose-\\"AP\\"-neutron", "flux-neutron"])'
    )


def test_signatures_and_docstrings():
    assert hc.BuildupFit.__text_signature__ == "(points, results)"
    assert hc.BuildupFit.__doc__.startswith("Analytical-form fit of build-up factor across a set of MC points.")
    assert hc.BuildupFit.interpolate.__text_signature__ == "($self, quantity=None, warn=True, **kwargs)"
    assert hc.BuildupFit.interpolate.__doc__.startswith("Predict the build-up factor at the query point.")


# ---- end to end ----


def test_the_interpolated_factor_drives_a_dose_calculation():
    iron = hc.Material({"Fe": 1.0}, density=7.87)
    source = hc.Source("neutron", 2e6)
    thicknesses = [5.0, 10.0, 20.0, 30.0]
    results = []
    for t in thicknesses:
        uncollided = hc.calculate_dose([hc.Layer(t, iron)], source, "AP").dose
        factor = 1.6 * math.exp(-0.01 * t) - 0.6 * math.exp(-0.2 * t)
        result = hc.BuildupResult()
        result.mc = {"dose-AP-neutron": factor * uncollided}
        result.pk = {"dose-AP-neutron": uncollided}
        result.mc_std_dev = {"dose-AP-neutron": 0.001 * factor * uncollided}
        result.buildup = {"dose-AP-neutron": factor}
        results.append(result)
    fit = hc.BuildupFit([{"t": t} for t in thicknesses], results)
    answer = fit.interpolate(t=15.0)
    layers = [hc.Layer(15.0, iron)]
    with_fit = hc.calculate_dose(layers, source, "AP", answer)
    with_constant = hc.calculate_dose(layers, source, "AP", hc.BuildupModel.constant(answer.value))
    assert with_fit.dose == with_constant.dose
    assert with_fit.buildup_factor == pytest.approx(1.6 * math.exp(-0.15) - 0.6 * math.exp(-3.0), rel=1e-3, abs=0)
