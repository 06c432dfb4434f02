"""The multigroup removal-diffusion solve in concentric shells, through a small C++ driver
compiled against src/neutron/group_diffusion.cpp with made-up group constants: against an
independent vertex-centred finite-difference solve of the same equations written here, for one
homogeneous sphere, touching shells, a void gap and a void core."""
from __future__ import annotations

import math

import pytest

from cpp_driver import build_driver

np = pytest.importorskip("numpy")
linalg = pytest.importorskip("scipy.linalg")

DRIVER = r"""
#include <cstdio>
#include <vector>
#include "neutron/group_diffusion.hpp"

using namespace halcyte;

// stdin: G n, then per shell "thickness is_void" and for a material D[G] Σr[G] transfer[G(G+1)/2];
// then the beam: source_group, then per shell "removal fractions[G]".
// stdout: per group "outer_flux leakage", then "adjoint forward": the response Σ_g w_g φ_g(R),
// w_g = g + 1, through the importance and from the forward field.
int main() {
    size_t groups, n;
    if (std::scanf("%zu %zu", &groups, &n) != 2) return 1;
    std::vector<MaterialGroups> materials(n);
    std::vector<GroupShell> shells(n);
    for (size_t s = 0; s < n; ++s) {
        int is_void;
        std::scanf("%lf %d", &shells[s].thickness_cm, &is_void);
        if (is_void) continue;
        MaterialGroups& m = materials[s];
        m.groups = groups;
        m.diffusion_cm.resize(groups);
        m.removal_per_cm.resize(groups);
        m.transfer_per_cm.resize(groups * (groups + 1) / 2);
        for (double& v : m.diffusion_cm) std::scanf("%lf", &v);
        for (double& v : m.removal_per_cm) std::scanf("%lf", &v);
        for (double& v : m.transfer_per_cm) std::scanf("%lf", &v);
        shells[s].material = &m;
    }
    GroupBeam beam;
    std::scanf("%zu", &beam.source_group);
    beam.removal_per_cm.resize(n);
    beam.first_collision.assign(n, std::vector<double>(groups, 0.0));
    for (size_t s = 0; s < n; ++s) {
        std::scanf("%lf", &beam.removal_per_cm[s]);
        for (double& v : beam.first_collision[s]) std::scanf("%lf", &v);
    }
    const GroupDiffusion diffusion(shells, groups);
    const auto field = diffusion.solve({&beam, 1});
    for (size_t g = 0; g < groups; ++g) std::printf("%.17g %.17g\n", field.outer_flux[g], field.leakage[g]);
    std::vector<double> weights(groups);
    double forward = 0.0;
    for (size_t g = 0; g < groups; ++g) {
        weights[g] = static_cast<double>(g + 1);
        forward += weights[g] * field.outer_flux[g];
    }
    std::printf("%.17g %.17g\n", diffusion.response(beam, diffusion.importance(weights)), forward);
}
"""


@pytest.fixture(scope="module")
def solve(tmp_path_factory):
    driver = build_driver(tmp_path_factory, "group-diffusion", DRIVER, ["neutron/group_diffusion.cpp"])

    def run(stack):
        groups = stack["groups"]
        lines = [f"{groups} {len(stack['shells'])}"]
        for shell in stack["shells"]:
            if shell is None or shell[1] is None:
                lines.append(f"{shell[0]!r} 1")
                continue
            t, m = shell
            values = [*m["D"], *m["sigma"], *triangle(m["transfer"])]
            lines.append(f"{t!r} 0 " + " ".join(repr(float(v)) for v in values))
        lines.append(str(stack["source_group"]))
        for shell, (removal, fractions) in zip(stack["shells"], stack["beam"]):
            lines.append(" ".join(repr(float(v)) for v in (removal, *fractions)))
        out = driver("\n".join(lines) + "\n").split("\n")
        return ([tuple(map(float, line.split())) for line in out[:groups]],
                tuple(map(float, out[groups].split())))

    return run


def triangle(transfer):
    """transfer[from][to] (to <= from) as the lower triangle, row by row."""
    return [transfer[f][t] for f in range(len(transfer)) for t in range(f + 1)]


def finite_difference(stack, nodes_per_shell=2000):
    """Vertex-centred multigroup solve: a node on every material face, control volumes between
    midpoints, the first-collision source integrated exactly over each control volume, void
    gaps coupling their two face nodes through the partial currents of isotropic emission, the
    outer face leaking J = φ/2; groups from the top down, each fed by the down-scatter of the
    ones above. Returns the flux of each group at the outer radius of the stack (beyond a void
    outside the last material: 2 J⁺ (1 - √(1 - a²/R²)))."""
    groups, shells = stack["groups"], stack["shells"]
    radii, owner, depth_at, faces = [], [], [], []
    r0, depth = 0.0, 0.0
    for j, (t, m) in enumerate(shells):
        removal = stack["beam"][j][0]
        if m is not None:
            x = np.linspace(r0, r0 + t, nodes_per_shell + 1)
            faces.append((len(radii), len(radii) + len(x) - 1))
            radii.extend(x)
            owner.extend([j] * len(x))
            depth_at.extend(depth + removal * (x - r0))
            depth += removal * t
        else:
            faces.append(None)
        r0 += t
    outer_radius = r0
    r, tau = np.array(radii), np.array(depth_at)
    n = len(r)
    material = [j for j, f in enumerate(faces) if f is not None]
    lo_edge, hi_edge = np.empty(n), np.empty(n)
    for j in material:
        a, b = faces[j]
        x = r[a:b + 1]
        mid = (x[1:] + x[:-1]) / 2
        lo_edge[a:b + 1] = np.concatenate(([x[0]], mid))
        hi_edge[a:b + 1] = np.concatenate((mid, [x[-1]]))
    volume = 4 * math.pi / 3 * (hi_edge ** 3 - lo_edge ** 3)
    lost = np.exp(-np.interp(lo_edge, r, tau)) - np.exp(-np.interp(hi_edge, r, tau))
    fractions = np.array([stack["beam"][j][1] for j in owner])  # (n, G)
    last_face = faces[material[-1]][1]

    def operator(g):
        main, off = np.zeros(n), np.zeros(n - 1)
        for idx, j in enumerate(material):
            a, b = faces[j]
            m = shells[j][1]
            x = r[a:b + 1]
            mid = (x[1:] + x[:-1]) / 2
            main[a:b + 1] += m["sigma"][g] * volume[a:b + 1]
            conductance = 4 * math.pi * mid ** 2 * m["D"][g] / np.diff(x)
            off[a:b] += conductance
            main[a:b] += conductance
            main[a + 1:b + 1] += conductance
            if idx + 1 < len(material):
                nxt = faces[material[idx + 1]][0]
                ra, rb = r[b], r[nxt]
                if rb > ra:
                    c = 4 * math.pi / (2 * (1 / ra ** 2 - 1 / rb ** 2))
                    off[b] += c
                    main[b] += c
                    main[nxt] += c
            else:
                main[b] += 4 * math.pi * r[b] ** 2 / 2
        for i in range(n - 1):
            if r[i + 1] == r[i]:
                off[i] += 1e12
                main[i] += 1e12
                main[i + 1] += 1e12
        ab = np.zeros((3, n))
        ab[0, 1:], ab[1], ab[2, :-1] = -off, main, -off
        return ab

    flux = np.zeros((groups, n))
    for g in reversed(range(groups)):
        rhs = lost * fractions[:, g]
        for frm in range(g + 1, groups):
            transfer = np.array([shells[j][1]["transfer"][frm][g] for j in owner])
            rhs = rhs + transfer * flux[frm] * volume
        flux[g] = linalg.solve_banded((1, 1), operator(g), rhs)
    a = r[last_face]
    out = []
    for g in range(groups):
        j_plus = flux[g][last_face] / 2
        ratio = a / outer_radius
        out.append(2 * j_plus * (1 - math.sqrt(1 - ratio * ratio)) if outer_radius > a else 2 * j_plus)
    return out


def medium(D, sigma, transfer):
    return {"D": D, "sigma": sigma, "transfer": transfer}


# Four groups, thermal first: a water-like and an iron-like medium, and a weak absorber.
WATERISH = medium([0.25, 0.6, 1.1, 1.6], [0.02, 0.35, 0.12, 0.06],
                  [[0.0], [0.3, 0.0], [0.02, 0.1, 0.0], [0.0, 0.01, 0.05, 0.0]])
IRONISH = medium([0.35, 0.9, 1.4, 1.8], [0.25, 0.03, 0.02, 0.05],
                 [[0.0], [0.02, 0.0], [0.0, 0.015, 0.0], [0.0, 0.005, 0.04, 0.0]])
THIN = medium([0.5, 1.5, 2.5, 3.0], [0.005, 0.04, 0.02, 0.015],
              [[0.0], [0.03, 0.0], [0.0, 0.015, 0.0], [0.0, 0.0, 0.012, 0.0]])
BEAM_W = (0.1, [0.0, 0.05, 0.25, 0.6])
BEAM_FE = (0.15, [0.0, 0.02, 0.1, 0.8])
BEAM_T = (0.05, [0.0, 0.0, 0.2, 0.7])
VOID = (0.0, [0.0] * 4)

STACKS = {
    "homogeneous sphere": {"shells": [(40.0, WATERISH)], "beam": [BEAM_W]},
    "touching shells": {"shells": [(25.0, WATERISH), (10.0, IRONISH), (15.0, THIN)],
                        "beam": [BEAM_W, BEAM_FE, BEAM_T]},
    "void gap": {"shells": [(20.0, WATERISH), (10.0, None), (8.0, IRONISH)], "beam": [BEAM_W, VOID, BEAM_FE]},
    "void core and void outside": {"shells": [(5.0, None), (30.0, THIN), (20.0, None)],
                                   "beam": [VOID, BEAM_T, VOID]},
}
for _stack in STACKS.values():
    _stack.update(groups=4, source_group=3)


@pytest.mark.parametrize("name", sorted(STACKS))
def test_group_fluxes_match_an_independent_finite_difference_solve(solve, name):
    stack = STACKS[name]
    got, (adjoint, forward) = solve(stack)
    want = finite_difference(stack)
    # The adjoint solve is the transposed system: the same response to rounding.
    assert adjoint == pytest.approx(forward, rel=1e-10, abs=0)
    for g, ((outer, leakage), reference) in enumerate(zip(got, want)):
        assert outer == pytest.approx(reference, rel=2e-3, abs=0), (name, g)
        assert leakage > 0, (name, g)
