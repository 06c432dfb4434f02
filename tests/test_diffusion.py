"""The removal-diffusion solve in concentric shells, through a small C++ driver compiled
against src/neutron/diffusion.cpp: against the closed-form two-group solution of a homogeneous sphere,
and against an independent vertex-centred finite-difference solve of two- and three-shell
stacks (with a void gap, tests/vertex_diffusion.py)."""
from __future__ import annotations

import math

import pytest

from cpp_driver import build_driver

np = pytest.importorskip("numpy")
integrate = pytest.importorskip("scipy.integrate")
pytest.importorskip("scipy.linalg")

from vertex_diffusion import VertexMesh  # noqa: E402 - needs scipy

DRIVER = r"""
#include <cstdio>
#include <vector>
#include "neutron/diffusion.hpp"

using namespace halcyte;

// stdin: n, then n shells "thickness void removal D1 sigma1 D2 sigma_a", then m, then m pairs
// "shell radius"; stdout: "fast thermal" per pair, then "removal absorbed fast_leak thermal_leak".
int main() {
    size_t n, m;
    if (std::scanf("%zu", &n) != 1) return 1;
    std::vector<DiffusionShell> shells(n);
    for (auto& s : shells) {
        int is_void;
        std::scanf("%lf %d %lf %lf %lf %lf %lf", &s.thickness_cm, &is_void, &s.removal_per_cm,
                   &s.fast_diffusion_cm, &s.slowing_down_per_cm, &s.thermal_diffusion_cm,
                   &s.thermal_absorption_per_cm);
        s.is_void = is_void != 0;
    }
    const DiffusionSolution solution(shells);
    std::scanf("%zu", &m);
    for (size_t i = 0; i < m; ++i) {
        size_t shell;
        double r;
        std::scanf("%zu %lf", &shell, &r);
        std::printf("%.17g %.17g\n", solution.fast_flux(shell, r), solution.thermal_flux(shell, r));
    }
    std::printf("%.17g %.17g %.17g %.17g\n", solution.removal_source(), solution.thermal_absorptions(),
                solution.fast_leakage(), solution.thermal_leakage());
}
"""


@pytest.fixture(scope="module")
def solve(tmp_path_factory):
    driver = build_driver(tmp_path_factory, "diffusion", DRIVER, ["neutron/diffusion.cpp"])

    def run(shells, points):
        lines = [str(len(shells))]
        for s in shells:
            lines.append(" ".join(repr(float(v)) if k != 1 else str(int(v)) for k, v in enumerate(s)))
        lines.append(str(len(points)))
        lines += [f"{j} {r!r}" for j, r in points]
        out = driver("\n".join(lines) + "\n").split("\n")
        fluxes = [tuple(map(float, line.split())) for line in out[:len(points)]]
        balance = tuple(map(float, out[len(points)].split()))
        return fluxes, balance

    return run


# ---------------------------------------------------------------- closed form, homogeneous sphere

def one_group(D, sigma, removal, R, r, source_scale=1.0):
    """φ(r) of -D∇²φ + Σφ = s · Σ_rem e^(-Σ_rem r)/(4πr²) in a sphere of radius R with
    φ + 2Dφ' = 0 at R: the Green's function of the sphere integrated over the source."""
    k = math.sqrt(sigma / D)
    gamma = 2 * D * k / (1 - 2 * D / R)

    def h(x):
        return math.sinh(k * x)

    def g(x):
        return math.sinh(k * (R - x)) + gamma * math.cosh(k * (R - x))

    wronskian = -k * (math.sinh(k * R) + gamma * math.cosh(k * R))

    def density(x):  # e^(-Σ_rem x)/x times the Green's function without its 1/r
        return math.exp(-removal * x) / x

    inner = integrate.quad(lambda x: h(x) * density(x), 0, r, limit=200)[0] if r > 0 else 0.0
    outer = integrate.quad(lambda x: g(x) * density(x), r, R, limit=200)[0]
    value = -(removal * source_scale / (4 * math.pi * D * wronskian)) * (g(r) * inner + h(r) * outer)
    return value / r


def two_group(D1, s1, D2, sa, removal, R, r):
    """(φ₁, φ₂): φ₂ = c φ₁ + w, w the one-group solution of the source -c D₂/D₁ q plus the
    regular homogeneous solution that restores φ₂'s boundary condition."""
    phi1 = one_group(D1, s1, removal, R, r)
    k2 = math.sqrt(sa / D2)
    c = s1 / (D2 * (sa / D2 - s1 / D1))
    w0 = one_group(D2, sa, removal, R, r, source_scale=-c * D2 / D1)
    phi1_R = one_group(D1, s1, removal, R, R)
    b = c * (D2 - D1) * phi1_R / D1
    h_R = math.sinh(k2 * R) / R
    dh_R = k2 * math.cosh(k2 * R) / R - math.sinh(k2 * R) / R ** 2
    beta = b / (h_R + 2 * D2 * dh_R)
    return phi1, c * phi1 + w0 + beta * math.sinh(k2 * r) / r


@pytest.mark.parametrize("constants", [
    # removal, D1, Σ1, D2, Σa, R: water-like at 2 MeV, concrete-like at 14 MeV, a thin strong absorber
    (0.23, 1.2, 0.05, 0.55, 0.022, 30.0),
    (0.09, 1.6, 0.02, 0.45, 0.008, 60.0),
    (0.30, 0.9, 0.10, 0.30, 0.40, 8.0),
])
def test_homogeneous_sphere_matches_the_closed_form(solve, constants):
    removal, D1, s1, D2, sa, R = constants
    radii = [0.05 * R, 0.3 * R, 0.6 * R, 0.9 * R, R]
    fluxes, (q, absorbed, fast_leak, thermal_leak) = solve([(R, 0, removal, D1, s1, D2, sa)],
                                                          [(0, r) for r in radii])
    for r, (fast, thermal) in zip(radii, fluxes):
        phi1, phi2 = two_group(D1, s1, D2, sa, removal, R, r)
        assert fast == pytest.approx(phi1, rel=2e-3, abs=0), r
        assert thermal == pytest.approx(phi2, rel=2e-3, abs=0), r
    # Every removed neutron is absorbed thermally or leaks from one group or the other.
    assert q == pytest.approx(1 - math.exp(-removal * R), rel=1e-12, abs=0)
    assert absorbed + fast_leak + thermal_leak == pytest.approx(q, rel=1e-10, abs=0)


# ---------------------------------------------------------------- independent finite differences

def finite_difference(shells, nodes_per_shell=3000):
    """Two-group solve on the vertex mesh of tests/vertex_diffusion.py: the fast group fed by the
    removal source, the thermal group by the fast group's slowing down. Returns a function
    (shell, r) → (φ₁, φ₂)."""
    mesh = VertexMesh([(t, None if void else removal) for t, void, removal, *_rest in shells], nodes_per_shell)
    phi1 = mesh.solve({j: (shells[j][3], shells[j][4]) for j in mesh.material}, mesh.removed)
    s1 = np.array([shells[j][4] for j in mesh.owner])
    phi2 = mesh.solve({j: (shells[j][5], shells[j][6]) for j in mesh.material}, s1 * phi1 * mesh.volume)

    def at(j, radius):
        a, b = mesh.faces[j]
        return (float(np.interp(radius, mesh.r[a:b + 1], phi1[a:b + 1])),
                float(np.interp(radius, mesh.r[a:b + 1], phi2[a:b + 1])))

    return at


STACKS = {
    # water-like 20 cm then concrete-like 40 cm
    "two shells": [(20.0, 0, 0.23, 1.2, 0.05, 0.55, 0.022), (40.0, 0, 0.09, 1.6, 0.02, 0.45, 0.008)],
    # concrete-like 30 cm, a 10 cm void gap, steel-like 5 cm
    "three shells with a gap": [(30.0, 0, 0.09, 1.6, 0.02, 0.45, 0.008), (10.0, 1, 0, 0, 0, 0, 0),
                                (5.0, 0, 0.16, 3.0, 0.002, 0.30, 0.22)],
    # three touching shells: water-like 15 cm, concrete-like 20 cm, steel-like 5 cm
    "three touching shells": [(15.0, 0, 0.23, 1.2, 0.05, 0.55, 0.022), (20.0, 0, 0.09, 1.6, 0.02, 0.45, 0.008),
                              (5.0, 0, 0.16, 3.0, 0.002, 0.30, 0.22)],
    # void core, polyethylene-like 10 cm, lead-like 10 cm
    "void core and two shells": [(5.0, 1, 0, 0, 0, 0, 0), (10.0, 0, 0.30, 0.9, 0.10, 0.30, 0.03),
                                 (10.0, 0, 0.10, 4.0, 0.0005, 0.60, 0.005)],
}


@pytest.mark.parametrize("name", sorted(STACKS))
def test_layered_stacks_match_an_independent_finite_difference_solve(solve, name):
    shells = STACKS[name]
    reference = finite_difference(shells)
    points = []
    r0 = 0.0
    for j, (t, void, *_rest) in enumerate(shells):
        if not void:
            points += [(j, r0 + f * t) for f in (0.02, 0.25, 0.5, 0.75, 0.98, 1.0)]
        r0 += t
    fluxes, (q, absorbed, fast_leak, thermal_leak) = solve(shells, points)
    for (j, radius), (fast, thermal) in zip(points, fluxes):
        want_fast, want_thermal = reference(j, radius)
        if j == 0 and radius < 1.0 and shells[0][1] == 0:
            continue  # the fast flux of a point source is log-singular at the centre
        assert fast == pytest.approx(want_fast, rel=2e-3, abs=0), (j, radius)
        assert thermal == pytest.approx(want_thermal, rel=2e-3, abs=0), (j, radius)
    assert absorbed + fast_leak + thermal_leak == pytest.approx(q, rel=1e-10, abs=0)


def test_void_shells_carry_no_flux_and_an_empty_stack_is_empty(solve):
    fluxes, balance = solve([(5.0, 1, 0, 0, 0, 0, 0), (10.0, 0, 0.2, 1.0, 0.05, 0.5, 0.02)],
                            [(0, 2.0), (1, 4.0), (1, 20.0)])
    assert fluxes[0] == (0.0, 0.0) and fluxes[1] == (0.0, 0.0) and fluxes[2] == (0.0, 0.0)
    assert solve([], [])[1] == (0.0, 0.0, 0.0, 0.0)
