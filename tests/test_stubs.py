"""python/halcyte_core.pyi against the live module: the generator's output, names, parameter
lists, defaults, properties and their setters, @final, the types of returned values, mypy's
stubtest, mypy --strict on typical use, and mypy on the examples."""
from __future__ import annotations

import ast
import inspect
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import halcyte_core as hc

ROOT = Path(__file__).resolve().parents[1]
STUB_PATH = ROOT / "python" / "halcyte_core.pyi"
STUB = ast.parse(STUB_PATH.read_text(encoding="utf-8"))

# ------------------------------------------------------------------ what the stub declares

STUB_CLASSES = {node.name: node for node in STUB.body
                if isinstance(node, ast.ClassDef) and not node.name.startswith("_")}
STUB_FUNCTIONS = {node.name: node for node in STUB.body if isinstance(node, ast.FunctionDef)}
STUB_TYPED_DICTS = {node.name: node for node in STUB.body
                    if isinstance(node, ast.ClassDef) and node.name.startswith("_")
                    and any(ast.unparse(base) == "TypedDict" for base in node.bases)}
STUB_ALIASES = {
    node.target.id: node.value
    for node in STUB.body
    if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and node.value is not None
}
# A type variable stands for its bound.
STUB_ALIASES.update({
    node.targets[0].id: next(k.value for k in node.value.keywords if k.arg == "bound")
    for node in STUB.body
    if isinstance(node, ast.Assign) and isinstance(node.value, ast.Call) and ast.unparse(node.value.func) == "TypeVar"
})


def decorator_names(node: ast.FunctionDef) -> list[str]:
    return [ast.unparse(d) for d in node.decorator_list]


def stub_members(cls: ast.ClassDef):
    """(methods, static methods, properties {name: has_setter}, __init__ or None)."""
    methods, statics, properties, init = {}, {}, {}, None
    for node in cls.body:
        if not isinstance(node, ast.FunctionDef):
            continue
        decorators = decorator_names(node)
        if node.name in ("__init__", "__new__"):
            init = node
        elif "property" in decorators:
            properties.setdefault(node.name, False)
        elif any(d.endswith(".setter") for d in decorators):
            properties[node.name] = True
        elif "staticmethod" in decorators:
            statics[node.name] = node
        else:
            methods[node.name] = node
    return methods, statics, properties, init


NO_DEFAULT = object()


def stub_parameters(node: ast.FunctionDef, drop_self: bool):
    """(name, kind, default) per parameter, as inspect would report them."""
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [NO_DEFAULT] * (len(positional) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    out = []
    for index, (arg, default) in enumerate(zip(positional, defaults)):
        kind = (inspect.Parameter.POSITIONAL_ONLY if index < len(args.posonlyargs)
                else inspect.Parameter.POSITIONAL_OR_KEYWORD)
        out.append((arg.arg, kind, default))
    if args.vararg:
        out.append((args.vararg.arg, inspect.Parameter.VAR_POSITIONAL, NO_DEFAULT))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        value = NO_DEFAULT if default is None else ast.literal_eval(default)
        out.append((arg.arg, inspect.Parameter.KEYWORD_ONLY, value))
    if args.kwarg:
        out.append((args.kwarg.arg, inspect.Parameter.VAR_KEYWORD, NO_DEFAULT))
    return out[1:] if drop_self else out


def live_parameters(obj, drop_self: bool):
    params = list(inspect.signature(obj).parameters.values())
    if drop_self:
        assert params and params[0].name == "self", f"{obj!r} does not take self first"
        params = params[1:]
    return [(p.name, p.kind, NO_DEFAULT if p.default is inspect.Parameter.empty else p.default) for p in params]


# ------------------------------------------------------------------ which parts have landed


def callable_landed(obj) -> bool:
    return getattr(obj, "__text_signature__", None) is not None


def class_landed(name: str) -> bool:
    """A class with a constructor has landed once it carries a text signature; one without,
    once it carries any member the stub declares."""
    cls = getattr(hc, name)
    methods, statics, properties, init = stub_members(STUB_CLASSES[name])
    if init is not None:
        return callable_landed(cls)
    return any(member in vars(cls) for member in [*methods, *statics, *properties])


def require_landed(name: str) -> None:
    if not class_landed(name):
        pytest.skip(f"{name} is not implemented in this build yet")


# ------------------------------------------------------------------ sample objects


def water():
    return hc.Material({"H2O": 1.0}, 1.0)


def fit_results():
    require_landed("BuildupResult")
    results = []
    for ratio in (1.5, 2.2, 3.1):
        results.append(hc.BuildupResult.from_dict({"buildup": {"flux-neutron": ratio}, "pk": {"flux-neutron": 1e-6}}))
    return results


def deep_plan():
    return hc.build_weight_windows_maybe([hc.Layer(100.0, water())], hc.Source("neutron", 1e6), hc.Quantity.flux(),
                                         "neutron", buildup=hc.BuildupModel.removal_diffusion())


SAMPLE_INSTANCES = {
    "Material": lambda: hc.Material({"Fe": 0.98, "C": 0.02}, 7.85),
    "Layer": lambda: hc.Layer(2.0, water()),
    "CalcResult": lambda: hc.calculate_dose([hc.Layer(10.0, water())], hc.Source("photon", 1e6), "AP"),
    "BuildupModel": lambda: hc.BuildupModel.linear(0.5),
    "SecondaryGammaResult": lambda: hc.calculate_secondary_photon_dose([hc.Layer(30.0, water())],
                                                                        hc.Source("neutron", 1e6), "AP"),
    "Source": lambda: hc.Source("photon", [(6.6e5, 0.85), (1.2e6, 0.15)]),
    "BuildupResult": lambda: fit_results()[0],
    "InterpolationResult": lambda: hc.InterpolationResult(1.25, 0.03, True, {"t": (60.0, 10.0, 50.0)}),
    "BuildupFit": lambda: hc.BuildupFit([{"t": 10.0}, {"t": 20.0}, {"t": 30.0}], fit_results()),
    "Quantity": lambda: hc.Quantity.dose("AP"),
    "WeightWindowPlan": deep_plan,
    "GridDiagnostics": lambda: hc.grid_diagnostics([0.0, 5.0, 10.0], [hc.Layer(5.0), hc.Layer(5.0, water())]),
    "Sphere": lambda: hc.Sphere((0, 0, 0), 10.0, water(), inner_radius=2.0),
    "Box": lambda: hc.Box((0, 0, 0), (1, 2, 3)),
    "Cylinder": lambda: hc.Cylinder((0, 0, 0), "z", 5.0, 10.0, water()),
    "Slab": lambda: hc.Slab("x", 1.0, 2.0, water()),
    "Scene": lambda: hc.Scene([hc.Sphere((0, 0, 0), 10.0, water()), hc.Slab("x", 20.0, 30.0)], water()),
    "PointSource": lambda: hc.PointSource((1, 2, 3), hc.Source("photon", 1e6)),
    "LineSource": lambda: hc.LineSource((0, 0, 0), (0, 0, 1), hc.Source("photon", 1e6)),
    "VolumeSource": lambda: hc.VolumeSource(hc.Cylinder((0, 0, 0), (1, 1, 0), 5.0, 10.0), hc.Source("photon", 1e6)),
}

LAYERS = [hc.Layer(5.0), hc.Layer(20.0, water())]
NEUTRON = hc.Source("neutron", 1e6)
SAMPLE_CALLS = {
    "calculate_neutron_transmission_fraction": lambda: hc.calculate_neutron_transmission_fraction(LAYERS, 1e6),
    "calculate_photon_transmission_fraction": lambda: hc.calculate_photon_transmission_fraction(LAYERS, [(1e6, 1)]),
    "calculate_neutron_uncollided_flux": lambda: hc.calculate_neutron_uncollided_flux(LAYERS, 1e6),
    "calculate_photon_uncollided_flux": lambda: hc.calculate_photon_uncollided_flux(LAYERS, 1e6),
    "calculate_neutron_dose_rate": lambda: hc.calculate_neutron_dose_rate(LAYERS, 1e6, "AP"),
    "calculate_photon_dose_rate": lambda: hc.calculate_photon_dose_rate(LAYERS, 1e6, "ISO"),
    "calculate_secondary_photon_dose": lambda: hc.calculate_secondary_photon_dose(LAYERS, NEUTRON, "AP"),
    "calculate_transmission": lambda: hc.calculate_transmission(LAYERS, NEUTRON),
    "calculate_flux": lambda: hc.calculate_flux(LAYERS, NEUTRON),
    "calculate_dose": lambda: hc.calculate_dose(LAYERS, NEUTRON, "PA"),
    "build_radial_grid": lambda: hc.build_radial_grid(LAYERS, NEUTRON, hc.Quantity.flux()),
    "importance_at": lambda: hc.importance_at(LAYERS, NEUTRON, hc.Quantity.flux(), 10),
    "auto_energy_bounds": lambda: hc.auto_energy_bounds(NEUTRON, "photon"),
    "build_weight_windows_maybe": deep_plan,
    "grid_diagnostics": lambda: hc.grid_diagnostics([0.0, 5.0, 25.0], LAYERS),
    "build_coupled_weight_windows_maybe": lambda: hc.build_coupled_weight_windows_maybe(
        [hc.Layer(100.0, water())], hc.Source("neutron", 1.41e7), "AP"),
    "calculate_flux_at": lambda: hc.calculate_flux_at(hc.Scene([hc.Sphere((0, 0, 0), 5.0, water())]),
                                                      hc.PointSource((0, 0, 0), NEUTRON), [(10, 0, 0)]),
    "calculate_dose_at": lambda: hc.calculate_dose_at(
        hc.Scene([hc.Sphere((0, 0, 0), 5.0, water())]),
        hc.VolumeSource(hc.Sphere((0, 0, 0), 5.0, water()), NEUTRON), [(10, 0, 0), (0, 20, 0)], "AP", quadrature=4),
}


def sample(name: str):
    try:
        return SAMPLE_INSTANCES[name]()
    except NotImplementedError as error:
        pytest.skip(f"a sample {name} needs a part that is not implemented yet: {error}")


# ------------------------------------------------------------------ runtime check of an annotation


def conforms(value, annotation: ast.expr) -> bool:
    """Whether `value` is an instance of the stub type `annotation` (returned values only:
    float means exactly float, int excludes bool)."""
    if isinstance(annotation, ast.Constant) and annotation.value is None:
        return value is None
    if isinstance(annotation, ast.BinOp) and isinstance(annotation.op, ast.BitOr):
        return conforms(value, annotation.left) or conforms(value, annotation.right)
    if isinstance(annotation, ast.Name):
        name = annotation.id
        if name in STUB_ALIASES:
            return conforms(value, STUB_ALIASES[name])
        if name in STUB_CLASSES:
            return type(value) is getattr(hc, name)
        if name in STUB_TYPED_DICTS:
            fields = {n.target.id: n.annotation for n in STUB_TYPED_DICTS[name].body if isinstance(n, ast.AnnAssign)}
            return (type(value) is dict and list(value) == list(fields)
                    and all(conforms(value[k], fields[k]) for k in fields))
        if name in {"float", "int", "bool", "str"}:
            return type(value) is {"float": float, "int": int, "bool": bool, "str": str}[name]
        if name == "Any":
            return True
        raise AssertionError(f"unhandled name in a return annotation: {name}")
    if isinstance(annotation, ast.Subscript):
        head = ast.unparse(annotation.value)
        items = annotation.slice.elts if isinstance(annotation.slice, ast.Tuple) else [annotation.slice]
        if head in STUB_CLASSES:  # a generic result: CalcResult[float] has a float dose
            return type(value) is getattr(hc, head) and conforms(value.dose, items[0])
        if head == "Literal":
            return value in [ast.literal_eval(item) for item in items]
        if head == "list":
            return type(value) is list and all(conforms(v, items[0]) for v in value)
        if head == "dict":
            return type(value) is dict and all(conforms(k, items[0]) and conforms(v, items[1])
                                               for k, v in value.items())
        if head == "tuple":
            return type(value) is tuple and len(value) == len(items) and all(map(conforms, value, items))
        raise AssertionError(f"unhandled generic in a return annotation: {head}")
    raise AssertionError(f"unhandled return annotation: {ast.unparse(annotation)}")


# ------------------------------------------------------------------ the tests


def test_committed_stub_is_what_the_generator_writes():
    sys.path.insert(0, str(ROOT / "tools"))
    try:
        import generate_stubs
    finally:
        sys.path.remove(str(ROOT / "tools"))
    assert STUB_PATH.read_text(encoding="utf-8") == generate_stubs.render(), (
        "python/halcyte_core.pyi is out of date: run python tools/generate_stubs.py")


def test_stub_carries_the_docstrings():
    documented = {node.name: ast.get_docstring(node) for node in STUB.body if isinstance(node, ast.FunctionDef)}
    for name, doc in documented.items():
        assert doc == inspect.cleandoc(getattr(hc, name).__doc__), name
    for name, node in STUB_CLASSES.items():
        assert ast.get_docstring(node) == inspect.cleandoc(getattr(hc, name).__doc__), name
        _, statics, properties, _ = stub_members(node)
        getters = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef) and "property" in decorator_names(n)}
        for member in [*statics, *properties]:
            stub_doc = ast.get_docstring(statics.get(member) or getters[member])
            assert stub_doc == inspect.cleandoc(getattr(getattr(hc, name), member).__doc__ or ""), f"{name}.{member}"


def test_stub_declares_the_module_names_in_order():
    declared = next(node for node in STUB.body if isinstance(node, ast.Assign) and node.targets[0].id == "__all__")
    stub_all = ast.literal_eval(declared.value)
    assert stub_all == hc.__all__
    assert set(stub_all) == set(STUB_CLASSES) | set(STUB_FUNCTIONS)
    for name in STUB_CLASSES:
        assert isinstance(getattr(hc, name), type), name


@pytest.mark.parametrize("name", sorted(STUB_FUNCTIONS))
def test_function_parameters_match(name):
    live = getattr(hc, name)
    if not callable_landed(live):
        pytest.skip(f"{name} is not implemented in this build yet")
    assert live_parameters(live, drop_self=False) == stub_parameters(STUB_FUNCTIONS[name], drop_self=False)


@pytest.mark.parametrize("name", sorted(STUB_CLASSES))
def test_class_members_match(name):
    require_landed(name)
    cls = getattr(hc, name)
    methods, statics, properties, init = stub_members(STUB_CLASSES[name])
    live_members = {k: v for k, v in vars(cls).items() if not k.startswith("_")}
    assert set(live_members) == set(methods) | set(statics) | set(properties)
    for member in methods:
        assert type(live_members[member]).__name__ == "method_descriptor", member
        assert live_parameters(getattr(cls, member), drop_self=True) == stub_parameters(methods[member], drop_self=True)
    for member in statics:
        assert isinstance(live_members[member], staticmethod), member
        assert (live_parameters(getattr(cls, member), drop_self=False)
                == stub_parameters(statics[member], drop_self=False))
    for member in properties:
        assert type(live_members[member]).__name__ == "getset_descriptor", member
    if init is None:
        with pytest.raises(TypeError):
            cls()
    else:
        assert live_parameters(cls, drop_self=False) == stub_parameters(init, drop_self=True)


@pytest.mark.parametrize("name", sorted(STUB_CLASSES))
def test_final_matches_subclassability(name):
    require_landed(name)
    is_final = "final" in [ast.unparse(d) for d in STUB_CLASSES[name].decorator_list]
    subclassable = bool(getattr(hc, name).__flags__ & (1 << 10))  # Py_TPFLAGS_BASETYPE
    assert is_final == (not subclassable)


@pytest.mark.parametrize("name", sorted(STUB_CLASSES))
def test_property_types_and_setters_match(name):
    require_landed(name)
    _, _, properties, _ = stub_members(STUB_CLASSES[name])
    if not properties:
        pytest.skip(f"{name} has no properties")
    instance = sample(name)
    getters = {n.name: n for n in STUB_CLASSES[name].body
               if isinstance(n, ast.FunctionDef) and "property" in decorator_names(n)}
    for member, has_setter in properties.items():
        value = getattr(instance, member)
        assert conforms(value, getters[member].returns), f"{name}.{member} gave {value!r}"
        if has_setter:
            setattr(instance, member, value)
        else:
            with pytest.raises(AttributeError):
                setattr(instance, member, value)


@pytest.mark.parametrize("name", sorted(SAMPLE_CALLS))
def test_function_results_have_the_declared_type(name):
    if not callable_landed(getattr(hc, name)):
        pytest.skip(f"{name} is not implemented in this build yet")
    try:
        value = SAMPLE_CALLS[name]()
    except NotImplementedError as error:
        pytest.skip(f"{name} needs a part that is not implemented yet: {error}")
    assert conforms(value, STUB_FUNCTIONS[name].returns), f"{name} gave {value!r}"


@pytest.mark.parametrize("call, annotation", [
    (lambda: sample("Material").nuclide_mass_fractions(), "dict[str, float]"),
    (lambda: hc.Material.mass_mix(water(), 1, sample("Material"), 1), "Material"),
    (lambda: sample("CalcResult").scale(2.0), "CalcResult"),
    (lambda: sample("SecondaryGammaResult").scale(2.0), "SecondaryGammaResult"),
    (lambda: sample("BuildupResult").to_dict(), "dict[str, dict[str, float] | float]"),
    (lambda: sample("BuildupResult").synthesize_dose_totals(), "None"),
    (lambda: sample("BuildupFit").interpolate(t=15.0), "InterpolationResult"),
    (lambda: sample("Source").energy, "list[tuple[float, float]]"),
], ids=["nuclide_mass_fractions", "mass_mix", "CalcResult.scale", "SecondaryGammaResult.scale", "to_dict",
        "synthesize_dose_totals", "interpolate", "spectrum energy"])
def test_method_results_have_the_declared_type(call, annotation):
    try:
        value = call()
    except NotImplementedError as error:
        pytest.skip(f"needs a part that is not implemented yet: {error}")
    assert conforms(value, ast.parse(annotation, mode="eval").body), repr(value)


# ------------------------------------------------------------------ mypy

MYPY_CONFIG = """\
[mypy]
check_untyped_defs = True
warn_unused_ignores = True
[mypy-halcyte_core]
disallow_untyped_defs = True
disallow_incomplete_defs = True
disallow_any_unimported = True
# The examples' optional packages (the examples extra), which the test extra need not install.
[mypy-dask.*,distributed.*,matplotlib.*]
ignore_missing_imports = True
"""

# Each line marked "# rejected" must draw exactly one mypy error; nothing else may.
TYPED_USE = '''\
from pathlib import Path
import halcyte_core as hc

steel = hc.Material({"Fe": 0.98, "C": 0.02}, density=7.85)
shield = [hc.Layer(50.0), hc.Layer(10.0, steel)]
source = hc.Source("photon", [(6.6e5, 0.85), (1.2e6, 0.15)])
dose: float | None = hc.calculate_dose(shield, source, "AP", hc.BuildupModel.taylor(1, 0.5, 9)).dose
t: float = hc.calculate_transmission((hc.Layer(1.0),), hc.Source("neutron", 1))
result = hc.BuildupResult()
result.optical_thickness = 2
hc.BuildupResult.save([result], Path("x.json"))
loaded: list[hc.BuildupResult] = hc.BuildupResult.load("x.json")
again = hc.BuildupResult.from_dict(result.to_dict())
plan = hc.build_weight_windows_maybe(shield, source, hc.Quantity.dose("AP"), "photon")
bounds: list[list[float]] = plan.lower_bounds if plan else []
scene = hc.Scene([hc.Cylinder((0, 0, 0), "z", 50.0, 100.0, steel), hc.Slab("x", 80.0, 110.0)])
[one] = hc.calculate_dose_at(scene, hc.PointSource((0, 0, 50), source), (150.0, 0.0, 50.0), "AP")
near: float = one.dose
many: list[hc.CalcResult[None]] = hc.calculate_flux_at(scene, [hc.LineSource((0, 0, 0), (0, 0, 99), source)],
                                                 [(150, 0, 50), (200, 0, 50)], quadrature=(32, 1, 1))
wrong: str = hc.calculate_transmission(shield, source)  # rejected
hc.calculate_flux(shield, source, buildup=1.5)  # rejected
hc.Layer(1.0).thickness = 2.0  # rejected
hc.Source("photon", "1e6")  # rejected
'''


def stub_env(tmp_path) -> dict:
    """Points mypy at the committed stub, whichever build of the module is imported, with an
    empty configuration file in tmp_path."""
    (tmp_path / "none.ini").write_text("[mypy]\n")
    return dict(os.environ, MYPYPATH=str(STUB_PATH.parent))


def test_stubtest_finds_the_stub_consistent_with_the_module(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed")
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "halcyte_core", "--mypy-config-file",
                          str(tmp_path / "none.ini")], capture_output=True, text=True, env=stub_env(tmp_path), cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


STRICT_USE = '''\
import halcyte_core as hc

water = hc.Material({"H2O": 1.0}, 1.0)
shield = [hc.Layer(10.0, water)]
dose = hc.calculate_dose(shield, hc.Source("photon", 1e6), "AP", hc.BuildupModel.ans643("water"))
per_hour: float = dose.dose * 3600
twice: float = dose.scale(2.0).dose * 2
flux_only = hc.calculate_flux(shield, hc.Source("photon", 1e6))
results: list[hc.CalcResult] = [dose, flux_only]
maybe: float | None = results[1].dose
version: str = hc.__version__
missing: float = flux_only.dose * 2  # rejected
'''


def test_mypy_strict_types_what_is_always_present(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed")
    (tmp_path / "strict_use.py").write_text(STRICT_USE)
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                          "--no-error-summary", "--config-file", str(tmp_path / "none.ini"), "strict_use.py"],
                         capture_output=True, text=True, env=stub_env(tmp_path), cwd=tmp_path)
    flagged = sorted(int(line.split(":")[1]) for line in run.stdout.splitlines() if ": error:" in line)
    expected = [i + 1 for i, line in enumerate(STRICT_USE.splitlines()) if line.endswith("# rejected")]
    assert flagged == expected, run.stdout + run.stderr


def test_mypy_accepts_the_examples_and_catches_misuse(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed")
    (tmp_path / "mypy.ini").write_text(MYPY_CONFIG)
    (tmp_path / "typed_use.py").write_text(TYPED_USE)
    examples = sorted(str(p) for p in (ROOT / "examples").glob("*.py"))
    env = stub_env(tmp_path)
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(tmp_path / "mypy.ini"),
         "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", "--hide-error-context", str(STUB_PATH), str(tmp_path / "typed_use.py"), *examples],
        capture_output=True, text=True, env=env, cwd=tmp_path,
    )
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    expected = [i + 1 for i, line in enumerate(TYPED_USE.splitlines()) if line.endswith("# rejected")]
    flagged = sorted(int(line.split(":")[1]) for line in errors if line.startswith("typed_use.py:"))
    unexpected = [line for line in errors if not line.startswith("typed_use.py:")]
    assert unexpected == [], "\n".join(unexpected) + run.stderr
    assert flagged == expected, textwrap.indent(run.stdout, "  ")
