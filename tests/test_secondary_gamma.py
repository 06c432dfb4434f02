"""The coupled neutron -> secondary-photon dose: edge cases, argument checks, a hand
calculation over the built-in tables, and the remembering evaluation (single call and
truncated copies) against the plain one, bit for bit, through a small C++ driver."""
from __future__ import annotations

import math
import os
import re
import shutil
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import halcyte_core as hc

sys.path.insert(0, str(Path(__file__).resolve().parent))
import table_files as tf  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
GAMMA_FILE = tf.DATA / "gamma_production.bin"
needs_gamma_data = pytest.mark.skipif(
    GAMMA_FILE.stat().st_size <= 48, reason="secondary-photon production data not generated yet")

AVOGADRO = 6.02214076e23
FOUR_PI = 12.566370614359172

WATER = hc.Material({"H2O": 1.0}, 1.0)
SALT = hc.Material({"NaCl": 1.0}, 2.16)
# Ordinary concrete, carbon steel and lead (PNNL-15870 Rev. 1 compositions, mass fractions).
CONCRETE = {"H": 0.022100, "C": 0.002484, "O": 0.574930, "Na": 0.015208, "Mg": 0.001266,
            "Al": 0.019953, "Si": 0.304627, "K": 0.010045, "Ca": 0.042951, "Fe": 0.006435}
STEEL = {"C": 0.005, "Fe": 0.995}


def coupled(layers, energy_ev, geometry="AP", buildup=None):
    return hc.calculate_secondary_photon_dose(layers, hc.Source("neutron", energy_ev), geometry, buildup)


# ---------------------------------------------------------------- edge cases


def test_void_stack_has_no_secondary_photons():
    r = coupled([hc.Layer(10.0), hc.Layer(5.0)], 1e6)
    direct = hc.calculate_neutron_dose_rate([hc.Layer(15.0)], 1e6, "AP")
    assert r.secondary_photon_dose == 0.0
    assert r.total_dose == r.neutron_dose == direct.dose
    assert r.total_distance_cm == 15.0


@needs_gamma_data
@pytest.mark.parametrize("nuclide", ["He4", "O18"])
def test_nuclide_without_production_data_emits_nothing(nuclide):
    r = coupled([hc.Layer(10.0, hc.Material({nuclide: 1.0}, 1.0))], 2e6)
    assert r.secondary_photon_dose == 0.0
    assert r.neutron_dose > 0


@needs_gamma_data
@pytest.mark.parametrize("buildup", [None, hc.BuildupModel.taylor(8.0, -0.08, 0.04)])
def test_water_secondary_dose_positive_and_neutron_part_unchanged(buildup):
    layers = [hc.Layer(30.0, WATER)]
    r = coupled(layers, 1e6, "AP", buildup)
    # Without build-up the uncollided 1 MeV neutrons fall by e^-17 over 30 cm while the
    # hydrogen capture photons born near the source fall by e^-1.3: the two doses are
    # then of one order, so only positivity is asked here.
    assert r.secondary_photon_dose > 0
    # The neutron part is the point-kernel dose with the same build-up, to the bit.
    model = buildup if buildup is not None else hc.BuildupModel.none()
    assert r.neutron_dose == hc.calculate_neutron_dose_rate(layers, 1e6, "AP", model).dose
    assert r.total_dose == r.neutron_dose + r.secondary_photon_dose


@needs_gamma_data
@pytest.mark.parametrize("energy_ev", [0.0253, 1e3, 5e5, 2e6, 1.4e7, 1.9e7])
def test_chlorine_bearing_material_gives_finite_doses(energy_ev):
    r = coupled([hc.Layer(10.0, SALT), hc.Layer(5.0, WATER)], energy_ev)
    assert all(math.isfinite(v) for v in (r.neutron_dose, r.secondary_photon_dose, r.total_dose))
    assert r.secondary_photon_dose > 0


@pytest.mark.parametrize("energy_ev, text", [(0.0, "0"), (-1.0, "-1")])
def test_non_positive_energy_is_refused_first(energy_ev, text):
    with pytest.raises(ValueError, match=re.escape(f"invalid energy: {text} eV (must be > 0)")):
        coupled([hc.Layer(5.0, WATER)], energy_ev)  # before any lookup, which would fail at this energy


def test_energy_above_water_removal_table_names_h1():
    with pytest.raises(ValueError) as info:
        coupled([hc.Layer(30.0, WATER)], 3e7)
    assert re.fullmatch(r"energy 30000000 eV is outside data range \[[\d.]+, 20000000\] for nuclide H1",
                        str(info.value))


def test_empty_stack():
    r = coupled([], 1e6)
    assert r.secondary_photon_dose == 0.0
    assert r.neutron_dose == math.inf and r.total_dose == math.inf
    assert r.total_distance_cm == 0.0


def test_scale_replaces_the_strength():
    r = coupled([hc.Layer(20.0, WATER)], 2e6)
    s = r.scale(10.0)
    assert s.neutron_dose == 10.0 * r.neutron_dose
    assert s.secondary_photon_dose == 10.0 * r.secondary_photon_dose
    assert s.total_dose == 10.0 * r.total_dose
    assert s.total_distance_cm == r.total_distance_cm and s.source_strength == 10.0
    assert r.source_strength == 1.0
    again = s.scale(5.0)
    assert again.total_dose == pytest.approx(5.0 * r.total_dose, rel=1e-15, abs=0)
    assert again.source_strength == 5.0
    assert repr(again).endswith("source_strength=5.000e0)")
    with pytest.raises(ValueError, match=re.escape("invalid source strength: 0 (must be > 0)")):
        r.scale(0)


# ---------------------------------------------------------------- argument checks from Python

NEUTRON_ONLY = "calculate_secondary_photon_dose requires a neutron source"
NO_WEIGHT = "invalid spectrum: weights sum to 0 (must be > 0)"
BAD_GEOMETRY = 'invalid geometry "ap": must be one of ["AP", "PA", "RLAT", "LLAT", "ROT", "ISO"]'


@pytest.mark.parametrize("source, geometry, buildup, message", [
    (hc.Source("photon", 1e6), "AP", None, NEUTRON_ONLY),
    (hc.Source("photon", [(1e6, 1.0), (2e6, 1.0)]), "AP", None, NEUTRON_ONLY),
    (hc.Source("photon", 1e6), "AP", object(), NEUTRON_ONLY),
    (hc.Source("neutron", [(1e6, 0.0)]), "AP", None, NO_WEIGHT),
    (hc.Source("neutron", [(1e6, 1.0), (2e6, -1.0)]), "ap", None, BAD_GEOMETRY),
    (hc.Source("photon", -1.0), "ap", None, BAD_GEOMETRY),
    (hc.Source("neutron", -1.0), "ap", None, BAD_GEOMETRY),
])
def test_order_of_python_checks(source, geometry, buildup, message):
    with pytest.raises(ValueError) as info:
        hc.calculate_secondary_photon_dose([hc.Layer(5.0, WATER)], source, geometry, buildup)
    assert str(info.value) == message


# ---------------------------------------------------------------- truncated copies, bit for bit

DRIVER_SOURCE = r"""
// Evaluates one case from standard input: the public calculation, then an evaluator over
// truncated copies next to the public calculation on the same copies. One line per result;
// doubles in hexadecimal.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "coupled/secondary_gamma.hpp"

using namespace halcyte;

static std::string describe(const Result<SecondaryGammaResult>& r) {
    if (!r) return "error " + r.error().message();
    char text[256];
    std::snprintf(text, sizeof text, "ok %a %a %a %a %a", r->neutron_dose, r->secondary_photon_dose,
                  r->total_dose, r->total_distance_cm, r->source_strength);
    return text;
}

int main() {
    std::vector<Layer> layers;
    std::vector<std::pair<size_t, double>> cuts;
    std::string geometry = "AP";
    BuildupModel buildup;
    double energy_ev = 1e6;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "energy") {
            in >> energy_ev;
        } else if (word == "geometry") {
            in >> geometry;
        } else if (word == "taylor") {
            double a, a1, a2;
            in >> a >> a1 >> a2;
            buildup = BuildupModel::taylor(a, a1, a2);
        } else if (word == "layer") {  // layer <cm> void | layer <cm> <mode> <density> (<key> <fraction>)...
            Layer layer;
            std::string mode;
            in >> layer.thickness_cm >> mode;
            if (mode != "void") {
                Material m;
                m.fraction = mode;
                in >> m.density_g_cm3;
                std::string key;
                double fraction;
                while (in >> key >> fraction) m.composition.push_back({key, fraction});
                layer.material = m;
            }
            layers.push_back(layer);
        } else if (word == "cut") {
            size_t count;
            double thickness;
            in >> count >> thickness;
            cuts.emplace_back(count, thickness);
        }
    }
    std::cout << "full " << describe(calculate_secondary_photon_dose_rate(layers, geometry, buildup, energy_ev))
              << "\n";
    CoupledDoseEvaluator evaluator(layers, geometry, buildup, energy_ev);
    for (const auto& [count, thickness] : cuts) {
        std::vector<Layer> copy(layers.begin(), layers.begin() + static_cast<long>(std::min(count, layers.size())));
        if (!copy.empty()) copy.back().thickness_cm = thickness;
        std::cout << "cut " << describe(evaluator.evaluate(count, thickness)) << "\ncutplain "
                  << describe(calculate_secondary_photon_dose_rate(copy, geometry, buildup, energy_ev)) << "\n";
    }
}
"""


@pytest.fixture(scope="session")
def core_objects(tmp_path_factory):
    """The core compiled once for the C++ drivers of these tests: (compiler, flags, objects)."""
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("g++ is needed to build the C++ drivers")
    build = tmp_path_factory.mktemp("core")
    flags = ["-std=c++20", "-O2", f"-I{REPO / 'src'}", f"-I{REPO / 'data'}",
             f"-DHALCYTE_DATA_DIR={REPO / 'data'}"]
    sources = sorted(p for p in (REPO / "src").glob("*/*.cpp") if p.parent.name != "python")
    objects = [build / f"{src.stem}.o" for src in sources]
    # A few compilers at a time, without the sanitizer runtime a sanitized test run preloads:
    # one compiler per source at once took ~20 GB under it and the machine killed the run.
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}

    def compile_one(pair):
        src, obj = pair
        job = subprocess.run([compiler, *flags, "-c", str(src), "-o", str(obj)], stderr=subprocess.PIPE, text=True,
                             env=env)
        return src, job

    with ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        for src, job in pool.map(compile_one, zip(sources, objects)):
            assert job.returncode == 0, f"{src.name}: {job.stderr}"
    return compiler, flags, objects


def link_driver(core_objects, tmp_path_factory, name, source):
    compiler, flags, objects = core_objects
    build = tmp_path_factory.mktemp(name)
    (build / "driver.cpp").write_text(source)
    exe = build / "driver"
    subprocess.run([compiler, *flags, str(build / "driver.cpp"), *map(str, objects), "-o", str(exe)], check=True)
    return exe


@pytest.fixture(scope="session")
def driver(core_objects, tmp_path_factory):
    return link_driver(core_objects, tmp_path_factory, "coupled_driver", DRIVER_SOURCE)


def layer_line(thickness, composition=None, density=None, mode="mass"):
    if composition is None:
        return f"layer {thickness!r} void"
    return f"layer {thickness!r} {mode} {density!r} " + " ".join(f"{k} {v!r}" for k, v in composition.items())


def run_driver(driver, lines):
    out = subprocess.run([str(driver)], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    return [row.split(" ", 1) for row in out.stdout.splitlines()]


def paired(rows):
    """(evaluator, fresh calculation) pairs, one per cut, after the full call."""
    assert rows[0][0] == "full"
    pairs = []
    for cut, fresh in zip(rows[1::2], rows[2::2]):
        assert cut[0] == "cut" and fresh[0] == "cutplain"
        pairs.append((cut[1], fresh[1]))
    return pairs


SHIELD = [layer_line(30.0, CONCRETE, 2.3), layer_line(5.0, STEEL, 7.82), layer_line(2.0),
          layer_line(5.0, {"Pb": 1.0}, 11.35)]


def cuts_through(thicknesses, points=40, seed=7):
    """Truncations at radii through the whole stack, in shuffled order, with repeats."""
    edges = np.cumsum(thicknesses)
    radii = np.random.default_rng(seed).permutation(np.linspace(0.1, edges[-1] + 1.0, points))
    cuts = []
    for r in list(radii) + list(radii[:5]):
        count = min(int(np.searchsorted(edges, r)) + 1, len(thicknesses))
        inner = edges[count - 2] if count > 1 else 0.0
        cuts.append(f"cut {count} {min(r, edges[-1]) - inner!r}")
    return cuts + ["cut 0 1.0", f"cut {len(thicknesses) + 3} 0.25"]


@needs_gamma_data
@pytest.mark.parametrize("case", [
    ["energy 14100000"] + SHIELD,
    ["energy 2000000", "geometry iso", "taylor 8 -0.08 0.04", layer_line(3.0),
     layer_line(10.0, {"NaCl": 1.0}, 2.16), layer_line(20.0, {"H2O": 1.0}, 1.0),
     layer_line(4.0, {"Fe": 0.7, "Cr": 0.18, "Ni": 0.12}, 7.9, "atom")],
    ["energy 0.0253", layer_line(15.0, {"H2O": 0.9, "B": 0.1}, 1.1), layer_line(5.0, {"Cd": 1.0}, 8.65)],
], ids=["concrete-steel-void-lead", "salt-water-steel", "thermal"])
def test_evaluator_over_truncations_matches_fresh_calculations_bit_for_bit(driver, case):
    thicknesses = [float(line.split()[1]) for line in case if line.startswith("layer")]
    rows = run_driver(driver, case + cuts_through(thicknesses))
    for remembered, fresh in paired(rows):
        assert remembered == fresh
    assert all(row[1].startswith("ok") for row in rows)
    assert float.fromhex(rows[0][1].split()[2]) > 0  # photons were counted


@pytest.mark.parametrize("case, cuts", [
    # The water layer's H1 table ends at 2e7 eV: only cuts that reach it fail.
    (["energy 25000000", layer_line(5.0, {"Al": 1.0}, 2.7), layer_line(10.0, {"H2O": 1.0}, 1.0)],
     ["cut 1 2.5", "cut 2 4.0", "cut 1 5.0"]),
    # A composition that cannot be resolved, beyond the cut, never surfaces.
    (["energy 1000000", layer_line(5.0, {"H2O": 1.0}, 1.0), layer_line(3.0, {"Xx": 1.0}, 1.0)],
     ["cut 1 1.0", "cut 2 1.0", "cut 1 5.0"]),
    # An unknown geometry is reported after the neutron attenuation has succeeded.
    (["energy 1000000", "geometry XY", layer_line(5.0, {"H2O": 1.0}, 1.0)], ["cut 1 2.0"]),
    (["energy 25000000", "geometry XY", layer_line(5.0, {"H2O": 1.0}, 1.0)], ["cut 1 2.0"]),
])
def test_errors_match_fresh_calculations_and_stay_within_the_cut(driver, case, cuts):
    rows = run_driver(driver, case + cuts)
    for remembered, fresh in paired(rows):
        assert remembered == fresh
    results = [rows[0][1]] + [pair[0] for pair in paired(rows)]
    if "geometry XY" in case:
        expected = ("error unknown dose geometry: XY" if "energy 1000000" in case
                    else "error energy 25000000 eV is outside data range")
        assert all(r.startswith(expected) for r in results)
    elif "energy 25000000" in case:
        assert [r.split()[0] for r in results] == ["error", "ok", "error", "ok"]
        assert results[0].endswith("for nuclide H1")
    else:
        assert [r.split()[0] for r in results] == ["error", "ok", "error", "ok"]


@needs_gamma_data
def test_module_agrees_with_driver_and_lower_case_geometry(driver):
    """The module's result is the driver's to the bit; the core accepts "iso" as "ISO"."""
    module_built = Path(hc.__file__).stat().st_mtime
    if any(f.stat().st_mtime > module_built for f in tf.DATA.glob("*.bin")):
        pytest.skip("the module was built before the current tables; rebuild it to compare")
    case = ["energy 14100000", "geometry iso"] + SHIELD
    [_, neutron, gamma, total, radius, _] = run_driver(driver, case)[0][1].split()
    layers = [hc.Layer(30.0, hc.Material(CONCRETE, 2.3)), hc.Layer(5.0, hc.Material(STEEL, 7.82)),
              hc.Layer(2.0), hc.Layer(5.0, hc.Material({"Pb": 1.0}, 11.35))]
    r = coupled(layers, 1.41e7, "ISO")
    assert (r.neutron_dose, r.secondary_photon_dose, r.total_dose, r.total_distance_cm) == tuple(
        float.fromhex(v) for v in (neutron, gamma, total, radius))


# ---------------------------------------------------------------- the shell integral against independent integrations

TRANSPORT_DRIVER = r"""
// One case per line: <uniform 0|1|2> <n> t_1..t_n mu_1..mu_n sigma_1..sigma_n source_1..source_n.
// Prints the flux at the detector from layer j's source density source_j e^(-tau(r)) / (4 pi r^2)
// (uniform 0; tau linear through each layer) or source_j per cm^3 (uniform 1), summed over layers;
// 2: the first along rays from the detector, layers of one (mu, sigma) a run.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "coupled/ray_transport.hpp"
#include "coupled/shell_transport.hpp"

using namespace halcyte;

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        int uniform;
        size_t n;
        in >> uniform >> n;
        std::vector<double> t(n), mu(n), sigma(n), source(n);
        for (auto* column : {&t, &mu, &sigma, &source})
            for (double& v : *column) in >> v;
        std::vector<size_t> media(n);
        for (size_t j = 0; j < n; ++j) {
            media[j] = j;
            if (j > 0 && mu[j] == mu[j - 1] && sigma[j] == sigma[j - 1]) media[j] = media[j - 1];
        }
        const ShellStack stack(t, uniform == 2 ? std::span<const size_t>(media) : std::span<const size_t>());
        std::vector<double> tau_inner(n + 1, 0.0), inner(n + 1, 0.0);
        for (size_t j = 0; j < n; ++j) {
            tau_inner[j + 1] = tau_inner[j] + sigma[j] * t[j];
            inner[j + 1] = inner[j] + t[j];
        }
        const auto density = [&](size_t j, double r) {
            if (uniform == 1) return source[j];
            return source[j] * std::exp(-(tau_inner[j] + sigma[j] * (r - inner[j]))) / (12.566370614359172 * r * r);
        };
        const double flux = uniform == 2 ? flux_along_rays(stack, mu, density, sigma)
                                         : flux_from_shells(stack, mu, density);
        std::printf("%a\n", flux);
    }
}
"""


@pytest.fixture(scope="session")
def transport_driver(tmp_path_factory):
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("g++ is needed to build the transport driver")
    build = tmp_path_factory.mktemp("transport_driver")
    (build / "driver.cpp").write_text(TRANSPORT_DRIVER)
    exe = build / "driver"
    subprocess.run([compiler, "-std=c++20", "-O2", f"-I{REPO / 'src'}", str(build / "driver.cpp"),
                    str(REPO / "src" / "coupled" / "shell_transport.cpp"),
                    str(REPO / "src" / "coupled" / "ray_transport.cpp"), "-o", str(exe)], check=True)
    return exe


def transport_fluxes(driver, cases, uniform=False):
    """cases: (thicknesses, mu, sigma, sources) per case; uniform 2: the 1/r² source along rays."""
    lines = [f"{int(uniform)} {len(t)} " + " ".join(repr(float(v)) for v in [*t, *m, *g, *q])
             for t, m, g, q in cases]
    out = subprocess.run([str(driver)], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    return [float.fromhex(v) for v in out.stdout.split()]


ATTENUATIONS = [0.001, 0.03, 1.0]  # per cm, for both the neutrons (sigma) and the photons (mu)
RADII = [1.0, 10.0, 100.0, 300.0]


def test_homogeneous_sphere_matches_the_e1_integral(transport_driver):
    shell_reference = pytest.importorskip("shell_reference")
    cases = [(radius, mu, sigma) for radius in RADII for mu in ATTENUATIONS for sigma in ATTENUATIONS]
    got = transport_fluxes(transport_driver, [([r], [m], [g], [1.0]) for r, m, g in cases])
    for (radius, mu, sigma), flux in zip(cases, got):
        expected = shell_reference.homogeneous_sphere_flux(radius, mu, sigma)
        assert flux == pytest.approx(expected, rel=1e-3, abs=0), (radius, mu, sigma)


@pytest.mark.parametrize("radius, core_share", [(1.0, 0.5), (30.0, 0.9), (300.0, 0.5)])
def test_hollow_shell_with_void_core_matches_independent_integration(transport_driver, radius, core_share):
    shell_reference = pytest.importorskip("shell_reference")
    cases = [([radius * core_share, radius * (1 - core_share)], [0.0, mu], [0.0, sigma], [0.0, 1.0])
             for mu, sigma in [(0.001, 0.001), (0.03, 1.0), (1.0, 0.03), (1.0, 1.0)]]
    for case, flux in zip(cases, transport_fluxes(transport_driver, cases)):
        assert flux == pytest.approx(shell_reference.shell_flux(*case), rel=5e-3, abs=0), case


def test_sphere_average_without_attenuation_is_the_closed_form(transport_driver):
    """A uniform source in a shell of a void sphere: the flux is the integral of
    4 pi r^2 ln((R + r)/(R - r)) / (8 pi r R) over the shell."""
    integrate = pytest.importorskip("scipy.integrate")
    cases = [(1.0, 0.0, 1.0), (100.0, 0.0, 100.0), (100.0, 99.0, 100.0), (100.0, 10.0, 20.0), (300.0, 0.0, 1.0)]
    runs = []
    for radius, a, b in cases:
        thicknesses = [t for t in (a, b - a, radius - b) if t > 0]
        sources = ([0.0] if a > 0 else []) + [1.0] + ([0.0] if radius > b else [])
        runs.append((thicknesses, [0.0] * len(thicknesses), [0.0] * len(thicknesses), sources))
    for (radius, a, b), flux in zip(cases, transport_fluxes(transport_driver, runs, uniform=True)):
        def closed(r):
            return 4 * math.pi * r * r * math.log((radius + r) / (radius - r)) / (8 * math.pi * r * radius)
        expected = integrate.quad(closed, a, b, limit=200, epsrel=1e-12)[0]
        assert flux == pytest.approx(expected, rel=1e-4, abs=0), (radius, a, b)


def split_layer(column, j, parts):
    """Layer j's entry repeated `parts` times."""
    return [v for k, v in enumerate(column) for _ in range(parts if k == j else 1)]


@pytest.mark.parametrize("parts", [2, 5, 16])
def test_splitting_a_layer_leaves_the_transport_unchanged(transport_driver, parts):
    """Sub-layers of the same material: layer j cut into `parts` equal pieces, each layer with
    its own mu and sigma, every layer a source."""
    base, split = [], []
    for thicknesses, j in [([10.0], 0), ([50.0, 5.0], 0), ([50.0, 5.0], 1), ([20.0, 30.0, 10.0], 1),
                           ([300.0], 0)]:
        for mu, sigma in [(0.001, 0.001), (0.1, 0.1), (1.0, 0.03), (0.03, 1.0)]:
            n = len(thicknesses)
            mus, sigmas = [mu * (k + 1) for k in range(n)], [sigma * (k + 1) for k in range(n)]
            base.append((thicknesses, mus, sigmas, [1.0] * n))
            pieces = [v / parts if k == j else v for k, v in enumerate(thicknesses)]
            split.append((split_layer(pieces, j, parts), split_layer(mus, j, parts), split_layer(sigmas, j, parts),
                          [1.0] * (n + parts - 1)))
    for before, after, case in zip(transport_fluxes(transport_driver, base),
                                   transport_fluxes(transport_driver, split), base):
        assert after == pytest.approx(before, rel=1e-3, abs=0), case


@needs_gamma_data
@pytest.mark.parametrize("parts", [3, 10])
def test_splitting_shield_layers_leaves_the_secondary_dose_unchanged(parts):
    materials = [(30.0, hc.Material(CONCRETE, 2.3)), (5.0, hc.Material(STEEL, 7.82)),
                 (5.0, hc.Material({"Pb": 1.0}, 11.35))]
    whole = coupled([hc.Layer(t, m) for t, m in materials], 1.41e7)
    for j in range(len(materials)):
        layers = []
        for k, (t, m) in enumerate(materials):
            layers += [hc.Layer(t / parts, m)] * parts if k == j else [hc.Layer(t, m)]
        split = coupled(layers, 1.41e7)
        assert split.secondary_photon_dose == pytest.approx(whole.secondary_photon_dose, rel=1e-3, abs=0), j
        assert split.neutron_dose == pytest.approx(whole.neutron_dose, rel=1e-12, abs=0)


# ---------------------------------------------------------------- every emitted photon on its own

PHOTON_LIST_DRIVER = r"""
// Reads: <energy eV> <geometry> <density> (<nuclide or element> <mass fraction>)...
// Prints "sigma <Σ per cm>" and then, for every photon the material emits at that neutron energy
// with a dose coefficient, "<photon eV> <born per cm^3 per unit fluence> <pSv cm^2> <mu per cm>":
// each line of get_gamma_lines and each bin of get_gamma_continuum at its mid-energy.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "data/tables.hpp"
#include "model/material.hpp"
#include "data/nuclide_data.hpp"
#include "kernel/physics.hpp"

using namespace halcyte;

int main() {
    double energy, density;
    std::string geometry, key;
    std::cin >> energy >> geometry >> density;
    Material material;
    material.density_g_cm3 = density;
    material.fraction = "mass";
    double fraction;
    while (std::cin >> key >> fraction) material.composition.push_back({key, fraction});
    const auto fractions = mass_fractions(material);
    if (!fractions) return 1;
    std::printf("sigma %a\n", *macro_xs_of_fractions(*fractions, density, Particle::Neutron, energy));
    const auto emit = [&](double e, double born) {
        const Result<double> h = get_dose_coefficient(Particle::Photon, geometry, e);
        const Result<double> mu = macro_xs_of_fractions(*fractions, density, Particle::Photon, e);
        if (h && mu) std::printf("%a %a %a %a\n", e, born, *h, *mu);
    };
    for (const auto& [nuclide, w] : *fractions) {
        const double atoms = density * w * 6.02214076e23 / *atomic_mass(nuclide);
        for (const auto& [e, xs] : get_gamma_lines(nuclide, energy)) emit(e, atoms * xs * 1e-24);
        for (const GammaContinuum& reaction : get_gamma_continuum(nuclide, energy)) {
            const auto& x = reaction.energies;
            const auto& p = reaction.probabilities;
            for (size_t k = 0; k + 1 < x.size() && k + 1 < p.size(); ++k) {
                if (!(x[k + 1] - x[k] > 0) || !((x[k] + x[k + 1]) / 2 > 0)) continue;
                emit((x[k] + x[k + 1]) / 2, atoms * reaction.cross_section * 1e-24 * (x[k + 1] - x[k]) * (p[k] + p[k + 1]) / 2);
            }
        }
    }
}
"""


@pytest.fixture(scope="session")
def photon_list_driver(core_objects, tmp_path_factory):
    return link_driver(core_objects, tmp_path_factory, "photon_list_driver", PHOTON_LIST_DRIVER)


@needs_gamma_data
@pytest.mark.parametrize("composition, density, radius, energy_ev", [
    (CONCRETE, 2.3, 20.0, 1.41e7),
    (CONCRETE, 2.3, 150.0, 2e6),
    ({"Pb": 1.0}, 11.35, 0.5, 0.0253),
    ({"Fe": 1.0}, 7.87, 10.0, 5e6),
    ({"H2O": 1.0}, 1.0, 30.0, 0.0253),
], ids=["concrete-20cm-14MeV", "concrete-150cm-2MeV", "lead-5mm-thermal", "iron-10cm-5MeV", "water-30cm-thermal"])
def test_dose_of_a_sphere_is_the_sum_over_every_emitted_photon(photon_list_driver, composition, density,
                                                                radius, energy_ev):
    """The coupled dose of a homogeneous sphere against every emitted photon carried to the
    surface on its own by the E1 integral (cells, interpolation and shell quadrature all left out)."""
    shell_reference = pytest.importorskip("shell_reference")
    text = f"{energy_ev!r} AP {density!r} " + " ".join(f"{k} {v!r}" for k, v in composition.items())
    out = subprocess.run([str(photon_list_driver)], input=text, capture_output=True, text=True, check=True)
    rows = out.stdout.split("\n")
    sigma = float.fromhex(rows[0].split()[1])
    photons = np.array([[float.fromhex(v) for v in row.split()] for row in rows[1:] if row])
    fluxes = shell_reference.homogeneous_sphere_fluxes(radius, photons[:, 3], sigma)
    expected = np.sum(photons[:, 1] * photons[:, 2] * 1e-12 * fluxes)
    got = coupled([hc.Layer(radius, hc.Material(composition, density))], energy_ev).secondary_photon_dose
    assert got == pytest.approx(expected, rel=2e-4, abs=0), (len(photons), got / expected - 1)


# ---------------------------------------------------------------- spectra

SPECTRUM_STACK = [hc.Layer(10.0, WATER), hc.Layer(5.0, hc.Material(STEEL, 7.85))]


@pytest.mark.parametrize("options", [{}, {"moderated": True},
                                     {"photon_buildup": hc.BuildupModel.ans643("iron"), "geometry": "ISO"}])
def test_a_spectrum_is_the_weighted_mean_of_its_lines(options):
    options = dict(options)
    geometry = options.pop("geometry", "AP")
    lines = [(2.0e6, 3.0), (1.4e7, 1.0), (5.0e5, 4.0)]
    total = sum(w for _, w in lines)
    mono = [hc.calculate_secondary_photon_dose(SPECTRUM_STACK, hc.Source("neutron", e), geometry, **options)
            for e, _ in lines]
    r = hc.calculate_secondary_photon_dose(SPECTRUM_STACK, hc.Source("neutron", lines), geometry, **options)
    for field in ("neutron_dose", "secondary_photon_dose"):
        expected = sum(w / total * getattr(m, field) for (_, w), m in zip(lines, mono))
        # With moderated neutrons a spectrum's collided photons are carried once per source group
        # (each line here has its own), beside its uncollided ones: the photon energies computed
        # rather than interpolated differ from a line's own evaluation, in the eighth digit.
        rel = 1e-6 if options.get("moderated") and field == "secondary_photon_dose" else 1e-14
        assert getattr(r, field) == pytest.approx(expected, rel=rel, abs=0), field
    assert r.total_dose == r.neutron_dose + r.secondary_photon_dose
    assert r.total_distance_cm == 15.0 and r.source_strength == 1.0


def test_a_one_line_spectrum_is_its_energy_bit_for_bit():
    one = hc.calculate_secondary_photon_dose(SPECTRUM_STACK, hc.Source("neutron", [(2.5e6, 7.0)]), "AP")
    mono = coupled(SPECTRUM_STACK, 2.5e6)
    assert (one.neutron_dose, one.secondary_photon_dose, one.total_dose) == \
        (mono.neutron_dose, mono.secondary_photon_dose, mono.total_dose)


def test_the_first_failing_line_in_list_order_is_reported():
    with pytest.raises(ValueError, match=r"^energy 30000000 eV is outside data range .* for nuclide H1$"):
        hc.calculate_secondary_photon_dose(SPECTRUM_STACK, hc.Source("neutron", [(1e6, 1), (3e7, 1), (-1.0, 1)]),
                                           "AP")
    with pytest.raises(ValueError, match=r"^invalid energy: -1 eV"):
        hc.calculate_secondary_photon_dose(SPECTRUM_STACK, hc.Source("neutron", [(1e6, 1), (-1.0, 1), (3e7, 1)]),
                                           "AP")


def test_many_runs_along_rays_match_independent_integration(transport_driver):
    """Seventeen alternating 1 cm layers (more runs than the coupled dose takes along shells, so it
    integrates along rays), sources in the outermost layer and next to the centre, against the
    nested adaptive integration of tests/shell_reference.py."""
    shell_reference = pytest.importorskip("shell_reference")
    n, mu, sigma = 17, (0.5, 5.0), (0.1, 0.1)
    case = ([1.0] * n, [mu[k % 2] for k in range(n)], [sigma[k % 2] for k in range(n)],
            [1.0 if k in (1, n - 1) else 0.0 for k in range(n)])
    [flux] = transport_fluxes(transport_driver, [case], uniform=2)
    assert flux == pytest.approx(shell_reference.shell_flux(*case), rel=5e-3, abs=0)


# (layers, thickness cm, mu of the two media, sigma of the two media); every layer a source
ALTERNATING_STACKS = [
    (17, 1.0, (0.07, 0.45), (0.1, 0.17)), (20, 1.0, (0.5, 5.0), (0.1, 0.1)), (24, 2.0, (0.02, 0.04), (0.3, 0.01)),
    (40, 0.5, (0.06, 0.5), (0.1, 0.12)), (33, 5.0, (0.01, 0.2), (0.05, 0.2)), (64, 0.25, (1.0, 0.1), (0.5, 0.05)),
]


@pytest.mark.parametrize("n, t, mu, sigma", ALTERNATING_STACKS)
def test_many_runs_along_rays_match_the_shell_integral(transport_driver, n, t, mu, sigma):
    """The two rules of the coupled dose agree on stacks of many runs (the shell integral is checked
    against independent integrations above): within 0.5 %."""
    case = ([t] * n, [mu[k % 2] for k in range(n)], [sigma[k % 2] for k in range(n)], [1.0] * n)
    [along_rays] = transport_fluxes(transport_driver, [case], uniform=2)
    [along_shells] = transport_fluxes(transport_driver, [case])
    assert along_rays == pytest.approx(along_shells, rel=5e-3, abs=0)
