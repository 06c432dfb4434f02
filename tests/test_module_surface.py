"""The module's names, docstrings, signatures and import behaviour."""
from __future__ import annotations

import importlib
import inspect
import os
import subprocess
import sys
import textwrap
import types

import pytest

import halcyte_core as hc

CLASSES = ["Material", "Layer", "CalcResult", "BuildupModel", "SecondaryGammaResult", "Source",
           "BuildupResult", "InterpolationResult", "BuildupFit", "Quantity", "WeightWindowPlan",
           "GridDiagnostics"]
FUNCTIONS = ["calculate_neutron_transmission_fraction", "calculate_photon_transmission_fraction",
             "calculate_neutron_uncollided_flux", "calculate_photon_uncollided_flux",
             "calculate_neutron_dose_rate", "calculate_photon_dose_rate", "calculate_secondary_photon_dose",
             "calculate_transmission", "calculate_flux", "calculate_dose", "build_radial_grid",
             "importance_at", "auto_energy_bounds", "build_weight_windows_maybe", "grid_diagnostics",
             "build_coupled_weight_windows_maybe"]
# The scene names follow the first lists.
SCENE_NAMES = ["Sphere", "Box", "Cylinder", "Slab", "Scene", "PointSource", "LineSource", "VolumeSource",
               "calculate_flux_at", "calculate_dose_at"]

CALCULATIONS = {
    "calculate_neutron_transmission_fraction": ("(layers, energy_ev)",
                                                "Calculate neutron transmission fraction through layers."),
    "calculate_photon_transmission_fraction": ("(layers, energy_ev)",
                                               "Calculate photon transmission fraction through layers."),
    "calculate_neutron_uncollided_flux": (
        "(layers, energy_ev, buildup=None)",
        "Calculate neutron uncollided flux per source particle at the outer surface."),
    "calculate_photon_uncollided_flux": (
        "(layers, energy_ev, buildup=None)",
        "Calculate photon uncollided flux per source particle at the outer surface."),
    "calculate_neutron_dose_rate": ("(layers, energy_ev, geometry, buildup=None)",
                                    "Calculate neutron dose per source particle at the outer surface."),
    "calculate_photon_dose_rate": ("(layers, energy_ev, geometry, buildup=None)",
                                   "Calculate photon dose per source particle at the outer surface."),
    "calculate_secondary_photon_dose": (
        "(layers, source, geometry, neutron_buildup=None, moderated=False, photon_buildup=None)",
        "Calculate coupled neutron → secondary photon dose per source particle."),
    "calculate_transmission": ("(layers, source)", "Calculate transmission fraction for a Source."),
    "calculate_flux": ("(layers, source, buildup=None)",
                       "Calculate uncollided flux per source particle for a Source."),
    "calculate_dose": ("(layers, source, geometry, buildup=None)",
                       "Calculate dose per source particle for a Source."),
    "calculate_flux_at": ("(scene, sources, detectors, buildup=None, quadrature=16)",
                          "Calculate flux per source particle at detectors anywhere in a Scene."),
    "calculate_dose_at": ("(scene, sources, detectors, geometry, buildup=None, quadrature=16)",
                          "Calculate dose per source particle at detectors anywhere in a Scene."),
}

# Classes, static methods and methods of the shield model, results and materials.
MEMBERS = [
    (hc.Layer, "(thickness, material=None)",
     "A spherical shell layer with thickness (cm) and optional material."),
    (hc.Source, "(particle, energy)", "A radiation source with particle type and energy (eV)."),
    (hc.Material, "(composition, density, fraction='mass')",
     "A material defined by composition and density (g/cm³)."),
    (hc.BuildupModel.none, "()", "No build-up correction (B = 1)."),
    (hc.BuildupModel.linear, "(a)", "Linear build-up: B = 1 + a * mu_t."),
    (hc.BuildupModel.polynomial, "(coeffs)", "Polynomial build-up: B = 1 + a1*(mu_t) + a2*(mu_t)^2 + ..."),
    (hc.BuildupModel.taylor, "(a, alpha1, alpha2)",
     "Taylor build-up: B = A*exp(-alpha1*mu_t) + (1-A)*exp(-alpha2*mu_t)."),
    (hc.BuildupModel.constant, "(value)",
     "Constant build-up: B = value (fixed scalar, e.g. from MC-computed buildup)."),
    (hc.BuildupModel.geometric_progression, "(b, c, a, xk, d)",
     "Geometric-progression (G-P) build-up: B = 1 + (b-1)*(K^mu_t - 1)/(K - 1), or 1 + (b-1)*mu_t where K = 1, "
     "with K = c*mu_t^a + d*(tanh(mu_t/xk - 2) - tanh(-2))/(1 - tanh(-2))."),
    (hc.BuildupModel.ans643, "(material)",
     "ANSI/ANS-6.4.3-1991 G-P exposure build-up of a built-in material, for photons."),
    (hc.CalcResult.scale, "(self, /, strength)", "Scale"),
    (hc.Material.nuclide_mass_fractions, "(self, /)", "Get the resolved nuclide-level mass fractions as a dict."),
    (hc.Material.volume_mix, "(mat_a, frac_a, mat_b, frac_b)", "Mix two materials by volume fraction."),
    (hc.Material.mass_mix, "(mat_a, frac_a, mat_b, frac_b)", "Mix two materials by mass fraction."),
]

PROPERTY_DOCS = [
    (hc.Layer, "thickness", "Get the layer thickness in cm."),
    (hc.Layer, "material", "Get the material (None for void layers)."),
    (hc.Layer, "has_material", "Check if this layer has a material (False = void)."),
    (hc.Source, "particle", "Get the particle type"),
    (hc.Source, "energy", "Get the energy specification (eV)."),
    (hc.Material, "density", "Get the density in g/cm³."),
    (hc.Material, "composition", "Get the composition as a dict."),
    (hc.Material, "fraction", 'Get the fraction type ("mass" or "atom").'),
    (hc.CalcResult, "flux", "Flux at the outer surface (geometry × transmission × B)."),
    (hc.CalcResult, "dose", "Dose at the outer surface (None if dose conversion was not applied)."),
    (hc.CalcResult, "optical_thickness", "Total optical thickness (sum of Σ_r,i × t_i)."),
    (hc.CalcResult, "transmission_fraction", "Transmission fraction exp(-optical_thickness)."),
    (hc.CalcResult, "buildup_factor", "Build-up factor applied."),
    (hc.CalcResult, "total_distance_cm", "Total distance from source to outer surface (cm)."),
    (hc.CalcResult, "source_strength", "Source strength baked into `flux` and `dose`."),
]


def test_names_in_registration_order():
    assert hc.__all__ == CLASSES + FUNCTIONS + SCENE_NAMES
    assert type(hc.__all__) is list
    public = sorted(name for name in vars(hc) if not name.startswith("_"))
    assert public == sorted(CLASSES + FUNCTIONS + SCENE_NAMES)
    for name in CLASSES + SCENE_NAMES[:-2]:
        cls = getattr(hc, name)
        assert isinstance(cls, type) and cls.__name__ == name and cls.__qualname__ == name
    for name in FUNCTIONS + SCENE_NAMES[-2:]:
        assert isinstance(getattr(hc, name), types.BuiltinFunctionType)
        assert getattr(hc, name).__name__ == name


def test_module_docstring_is_empty():
    assert hc.__doc__ == ""


def test_second_import_returns_the_same_module():
    assert importlib.import_module("halcyte_core") is hc
    assert sys.modules["halcyte_core"] is hc


@pytest.mark.parametrize("name", sorted(CALCULATIONS))
def test_calculation_signature_and_docstring(name):
    fn = getattr(hc, name)
    text, first_line = CALCULATIONS[name]
    assert str(inspect.signature(fn)) == text
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in inspect.signature(fn).parameters.values())
    doc = fn.__doc__
    assert doc.splitlines()[0] == first_line
    assert "Args" in doc and "Returns" in doc


def test_dose_docstring_advises_scaling_afterwards():
    assert "CalcResult.scale(strength)" in hc.calculate_dose.__doc__


@pytest.mark.parametrize("member, text, doc_start", MEMBERS, ids=lambda m: getattr(m, "__qualname__", None))
def test_member_signature_and_docstring(member, text, doc_start):
    assert str(inspect.signature(member)) == text
    params = [p for p in inspect.signature(member).parameters.values() if p.name != "self"]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params)
    assert member.__doc__.startswith(doc_start)


def test_docstrings_that_must_say_more():
    assert "Returns a new CalcResult; the original is unchanged." in hc.CalcResult.scale.__doc__
    assert "Fractions are normalised if they don't sum to 1." in hc.Material.volume_mix.__doc__
    assert "Fractions are normalised if they don't sum to 1." in hc.Material.mass_mix.__doc__
    assert "(1 / rho_mix = w_a / rho_a + w_b / rho_b)" in hc.Material.mass_mix.__doc__
    assert hc.Layer.__doc__.split("\n\n")[1].startswith(
        "Layers stack outward from the source. A layer with no material is void.")
    for example in ('"Fe"', '"Fe56"', '"H2O"', '"mass"', '"atom"'):
        assert example in hc.Material.__doc__
    assert hc.BuildupModel.__doc__ == "Build-up factor model."
    assert hc.CalcResult.__doc__ == "Result of a flux or dose calculation."
    dose_doc = hc.CalcResult.dose.__doc__
    assert all(unit in dose_doc for unit in ("Sv/s", "Sv/hr", "Sv/shot"))


@pytest.mark.parametrize("cls, name, doc_start", PROPERTY_DOCS, ids=lambda x: x if isinstance(x, str) else None)
def test_property_docstrings(cls, name, doc_start):
    assert vars(cls)[name].__doc__.startswith(doc_start)


@pytest.mark.parametrize("name", ["BuildupModel", "CalcResult", "SecondaryGammaResult"])
def test_classes_without_constructor(name):
    cls = getattr(hc, name)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)


def test_keyword_calls_follow_the_parameter_names():
    layers, source = [hc.Layer(2.0)], hc.Source("photon", 1e6)
    by_position = hc.calculate_dose(layers, source, "AP", None)
    by_keyword = hc.calculate_dose(buildup=None, geometry="AP", source=source, layers=layers)
    assert by_keyword.dose == by_position.dose
    assert hc.calculate_photon_dose_rate(geometry="AP", energy_ev=1e6, layers=layers).dose == by_position.dose
    assert hc.calculate_neutron_transmission_fraction(energy_ev=1e6, layers=[]) == 1.0
    assert hc.Layer(material=None, thickness=3).thickness == 3.0
    assert hc.Source(energy=1.0, particle="photon").particle == "photon"
    assert hc.BuildupModel.taylor(alpha2=3, a=1, alpha1=2).__repr__() == "BuildupModel.taylor(a=1, alpha1=2, alpha2=3)"
    assert hc.calculate_flux(layers, source).scale(strength=2.0).source_strength == 2.0


SUBINTERPRETER = textwrap.dedent("""
    import sys
    try:
        import _interpreters as interpreters
    except ImportError:
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            sys.exit(77)
    sys.path[:0] = {path!r}
    import halcyte_core  # loaded in the main interpreter first
    script = "import sys; sys.path[:0] = {path!r}; import halcyte_core"
    configs = ["isolated", "legacy"] if hasattr(interpreters, "new_config") else [None]
    for name in configs:
        iid = interpreters.create(interpreters.new_config(name)) if name else interpreters.create()
        if hasattr(interpreters, "exec"):
            failure = interpreters.exec(iid, script)
            kind = failure.type.__name__ if failure else "loaded"
        else:  # CPython 3.11 and 3.12: run_string raises "<class 'Type'>: message" or "Type: message"
            try:
                interpreters.run_string(iid, script)
                kind = "loaded"
            except Exception as error:
                kind = str(error).split(":", 1)[0].removeprefix("<class '").removesuffix("'>")
        interpreters.destroy(iid)
        print(name, kind)
""")


def test_sub_interpreter_import_is_refused():
    path = [p for p in sys.path if p]
    done = subprocess.run([sys.executable, "-c", SUBINTERPRETER.format(path=path)], capture_output=True,
                          text=True, env={**os.environ, "PYTHONWARNINGS": "ignore"}, timeout=120)
    if done.returncode == 77:
        pytest.skip("this interpreter offers no sub-interpreter module")
    assert done.returncode == 0, done.stderr
    results = [line.split()[1] for line in done.stdout.splitlines()]
    assert results and all(r == "ImportError" for r in results), done.stdout
