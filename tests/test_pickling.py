"""Pickling and copying of every class: pickle (each protocol), copy.copy and copy.deepcopy
give an object of the same class in the same state, and a pickle holds only the module's
classes and plain data: an unpickler that can find nothing else loads it."""

import copy
import io
import math
import pickle
import pickletools

import pytest

import halcyte_core as hc
from buildup_records import make_result

STEEL = hc.Material({"Fe": 0.98, "C": 0.02}, 7.85)
WATER = hc.Material({"H": 2.0, "O": 1.0}, 1.0, "atom")
SHIELD = [hc.Layer(20.0, WATER), hc.Layer(2.0), hc.Layer(10.0, STEEL)]
NEUTRON = hc.Source("neutron", 2e6)


def curve_fit():
    thicknesses = [5.0, 10.0, 20.0, 40.0]
    results = [make_result({"dose-AP-neutron": 1 + 0.1 * t + 0.002 * t * t, "dose-AP-coupled-photon": 1 + 0.05 * t,
                            "dose-AP-total": 2 + t}, {"dose-AP-neutron": 2.0, "dose-AP-coupled-photon": 0.0},
                           {"dose-AP-neutron": 0.02 * t}) for t in thicknesses]
    return hc.BuildupFit([{"t": t} for t in thicknesses], results)


def spline_fit():
    points = [{"t": t, "rho": rho} for t in (5.0, 10.0, 20.0) for rho in (1.0, 2.0)]
    results = [make_result({"flux-neutron": 1 + 0.1 * p["t"] * p["rho"]}) for p in points]
    return hc.BuildupFit(points, results)


def buildup_result():
    r = make_result({"dose-AP-neutron": 2.5, "k": 3}, {"dose-AP-neutron": 1e-12}, {"dose-AP-neutron": 0.1})
    r.mc = {"dose-AP-neutron": 2.5e-12, "nan": math.nan}
    r.optical_thickness = 4.5
    return r.scale(3.7e10)


def plan(particle):
    source = NEUTRON if particle == "neutron" else hc.Source("photon", 1.25e6)
    thick = [hc.Layer(60.0, hc.Material({"H2O": 1.0}, 1.0)), hc.Layer(20.0, STEEL)]
    # a neutron plan from the group solve: energy bins, bounds above 1 for neutrons worth less than the source's
    buildup = hc.BuildupModel.removal_diffusion() if particle == "neutron" else None
    made = hc.build_weight_windows_maybe(thick, source, hc.Quantity.flux(), particle, buildup=buildup)
    assert made is not None
    return made


SAMPLES = {
    "Material": lambda: STEEL,
    "Material atom": lambda: WATER,
    "Layer": lambda: SHIELD[0],
    "Layer void": lambda: SHIELD[1],
    "Source mono": lambda: NEUTRON,
    "Source lines": lambda: hc.Source("photon", [(1e6, 0.25), (6e5, 3)]),
    "Source no lines": lambda: hc.Source("photon", []),
    "BuildupModel none": hc.BuildupModel.none,
    "BuildupModel linear": lambda: hc.BuildupModel.linear(0.5),
    "BuildupModel polynomial": lambda: hc.BuildupModel.polynomial([1.0, -0.25, 1e-3]),
    "BuildupModel taylor": lambda: hc.BuildupModel.taylor(10.0, -0.1, 0.05),
    "BuildupModel constant": lambda: hc.BuildupModel.constant(1.7),
    "BuildupModel geometric_progression": lambda: hc.BuildupModel.geometric_progression(1.6, 1.2, -0.07, 14.0, 0.03),
    "BuildupModel ans643": lambda: hc.BuildupModel.ans643("iron"),
    "CalcResult dose": lambda: hc.calculate_dose(SHIELD, NEUTRON, "AP").scale(1e9),
    "CalcResult flux": lambda: hc.calculate_flux(SHIELD, NEUTRON),
    "SecondaryGammaResult": lambda: hc.calculate_secondary_photon_dose(SHIELD, NEUTRON, "ISO").scale(5.0),
    "BuildupResult": buildup_result,
    "InterpolationResult": lambda: hc.InterpolationResult(1.5, math.nan, True, {"t": (50.0, 5.0, 40.0)}),
    "Quantity flux": hc.Quantity.flux,
    "Quantity dose": lambda: hc.Quantity.dose("AP"),
    "Quantity secondary": lambda: hc.Quantity.secondary_photon_dose("ISO"),
    "WeightWindowPlan neutron": lambda: plan("neutron"),
    "WeightWindowPlan photon": lambda: plan("photon"),
    "GridDiagnostics": lambda: hc.grid_diagnostics([0.0, 1.0, 21.0, 22.5, 32.0], SHIELD),
    "BuildupFit one axis": curve_fit,
    "BuildupFit spline": spline_fit,
    "Sphere shell": lambda: hc.Sphere((1.0, -2.0, 0.5), 10.0, WATER, inner_radius=2.5),
    "Box void": lambda: hc.Box((0, 0, 0), (1, 2, 3)),
    "Cylinder named axis": lambda: hc.Cylinder((0, 0, 0), "y", 5.0, 10.0, STEEL),
    "Cylinder vector axis": lambda: hc.Cylinder((0, 0, 0), (1.0, 1.0, 0.0), 5.0, 10.0, inner_radius=1.0),
    "Slab": lambda: hc.Slab("z", -1.0, 2.0, STEEL),
    "Scene": lambda: hc.Scene([hc.Sphere((0, 0, 0), 10.0, WATER), hc.Slab("x", 20.0, 30.0, STEEL)], WATER),
    "PointSource": lambda: hc.PointSource((1, 2, 3), NEUTRON),
    "LineSource": lambda: hc.LineSource((0, 0, 0), (0, 0, 10), hc.Source("photon", [(1e6, 0.25), (6e5, 3)])),
    "VolumeSource": lambda: hc.VolumeSource(hc.Sphere((0, 0, 0), 10.0, WATER), NEUTRON),
    "CalcResult extended": lambda: hc.calculate_dose_at(
        hc.Scene([hc.Sphere((0, 0, 0), 10.0, WATER)]), hc.VolumeSource(hc.Sphere((0, 0, 0), 10.0, WATER), NEUTRON),
        (30.0, 0.0, 0.0), "AP", quadrature=4)[0].scale(1e6),
}


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return type(a) is type(b) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if type(a).__module__ == "halcyte_core":
        return type(a) is type(b) and same(state(a), state(b))
    return type(a) is type(b) and a == b


def state(obj):
    """Everything a user can read of the object: repr, properties and method answers."""
    found = {} if " object at 0x" in repr(obj) else {"repr": repr(obj)}  # a default repr shows the address
    for name in dir(type(obj)):
        if type(getattr(type(obj), name)).__name__ == "getset_descriptor" and not name.startswith("__"):
            found[name] = getattr(obj, name)
    if isinstance(obj, hc.Material):
        found["fractions"] = obj.nuclide_mass_fractions()
    if isinstance(obj, hc.BuildupModel):
        found["dose"] = hc.calculate_photon_dose_rate([hc.Layer(5.0, STEEL)], 1e6, "AP", obj).dose
    if isinstance(obj, hc.Scene):
        found["segments"] = [(repr(m), length) for m, length in obj.segments((-50, 1, 1), (50, 2, 2))]
    if isinstance(obj, hc.Quantity):
        found["importance"] = hc.importance_at([hc.Layer(5.0, STEEL)], NEUTRON, obj, 4.0)
    if isinstance(obj, hc.BuildupFit):
        for quantity in obj.available_quantities:
            query = {axis: 12.5 for axis in obj.axis_names}
            found[quantity] = obj.interpolate(quantity=quantity, warn=False, **query).value
    return found


def round_trips(obj):
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        yield f"pickle {protocol}", pickle.loads(pickle.dumps(obj, protocol))
    yield "copy", copy.copy(obj)
    yield "deepcopy", copy.deepcopy(obj)


@pytest.mark.parametrize("name", SAMPLES)
def test_pickle_and_copies_give_an_equal_object(name):
    original = SAMPLES[name]()
    for how, twin in round_trips(original):
        assert type(twin) is type(original), how
        assert same(state(twin), state(original)), how


class OnlyTheModule(pickle.Unpickler):
    def find_class(self, module, name):
        if module == "halcyte_core" and isinstance(getattr(hc, name, None), type):
            return getattr(hc, name)
        raise pickle.UnpicklingError(f"refused {module}.{name}")


@pytest.mark.parametrize("name", SAMPLES)
def test_pickles_hold_only_the_module_classes_and_plain_data(name):
    original = SAMPLES[name]()
    data = pickle.dumps(original, pickle.HIGHEST_PROTOCOL)
    names = {arg for op, arg, _ in pickletools.genops(data) if op.name in ("SHORT_BINUNICODE", "BINUNICODE", "GLOBAL")}
    assert "copyreg" not in names and "builtins" not in names
    assert same(state(OnlyTheModule(io.BytesIO(data)).load()), state(original))


def test_buildup_result_copies_share_or_copy_the_maps_as_copy_does():
    r = buildup_result()
    assert copy.copy(r).mc is r.mc
    deep = copy.deepcopy(r)
    assert deep.mc is not r.mc and same(deep.mc, r.mc)


PLAN_STATE = ([0.0, 1.0, 2.0, 3.0], [1.0, 1e6, 2e7], [[1.0, 0.5, 0.1], [0.9, 0.4, 0.01]], 4.6, "neutron")


def plan_state(**changes):
    names = ("r_grid", "energy_bounds", "lower_bounds", "tau_total", "particle")
    return tuple(changes.get(name, value) for name, value in zip(names, PLAN_STATE))


@pytest.mark.parametrize("state, message", [
    (plan_state(r_grid=[0.0, 2.0, 1.0, 3.0]), "r_grid must be strictly increasing"),
    (plan_state(r_grid=[0.0, math.nan, 2.0, 3.0]), "r_grid edge 1 is NaN"),
    (plan_state(r_grid=[1.0, 2.0, 3.0, 4.0]), "r_grid must start at 0 cm"),
    (plan_state(r_grid=[0.0]), "r_grid needs at least two edges"),
    (plan_state(energy_bounds=[1e6, 1.0, 2e7]), "energy_bounds must be finite, positive and strictly increasing"),
    (plan_state(lower_bounds=[[1.0, 0.5, 0.1], [0.9, 0.4]]), "row 1 has 2 values, 3 radial bins"),  # ragged
    (plan_state(lower_bounds=[[1.0, 0.5, 0.1]]), "lower_bounds has 1 rows, 2 energy bins"),
    (plan_state(lower_bounds=[[1.0, math.nan, 0.1], [0.9, 0.4, 0.01]]), r"lower bound \[0\]\[1\] is NaN"),
    (plan_state(lower_bounds=[[1.0, 0.5, 0.1], [0.9, -0.4, 0.01]]), r"lower bound \[1\]\[1\] is -0.4"),
    (plan_state(tau_total=-1.0), "tau_total must be finite and >= 0, got -1.0"),
    (plan_state(tau_total=math.nan), "tau_total must be finite and >= 0, got NaN"),
])
def test_pickled_plans_that_no_plan_builder_makes_are_refused(state, message):
    hc.WeightWindowPlan(PLAN_STATE)  # the consistent state is accepted
    with pytest.raises(ValueError, match=message):
        hc.WeightWindowPlan(state)


@pytest.mark.parametrize("cls", [hc.BuildupModel, hc.CalcResult, hc.SecondaryGammaResult, hc.Quantity,
                                 hc.WeightWindowPlan, hc.GridDiagnostics])
def test_classes_without_constructor_take_only_their_pickled_form(cls):
    for call in (lambda: cls(), lambda: cls.__new__(cls), lambda: cls(1.0), lambda: cls((), extra=1)):
        with pytest.raises(TypeError, match=f"cannot create '{cls.__name__}' instances"):
            call()
    with pytest.raises((TypeError, ValueError)):
        cls(("not", "a", "state"))
