"""The multigroup removal-diffusion solve in concentric shells, through a small C++ driver
compiled against src/neutron/group_diffusion.cpp with made-up group constants: against an
independent vertex-centred finite-difference solve of the same equations (tests/vertex_diffusion.py), for one
homogeneous sphere, touching shells, a void gap, a void core, and thermal groups that scatter up
as well as down."""
from __future__ import annotations

import math

import pytest

from cpp_driver import build_driver

np = pytest.importorskip("numpy")
pytest.importorskip("scipy.linalg")

from vertex_diffusion import VertexMesh  # noqa: E402 - needs scipy

DRIVER = r"""
#include <cstdio>
#include <vector>
#include "neutron/group_diffusion.hpp"

using namespace halcyte;

// stdin: G n T, then per shell "thickness is_void" and for a material D[G] Σr[G] transfer[G(G+1)/2]
// up-scatter[T * T] (from * T + to, between the T thermal groups);
// then the beam: source_group, then per shell "removal fractions[G]".
// stdout: per group "outer_flux leakage", then "adjoint forward": the response Σ_g w_g φ_g(R),
// w_g = g + 1, through the importance and from the forward field.
int main() {
    size_t groups, n, thermal;
    if (std::scanf("%zu %zu %zu", &groups, &n, &thermal) != 3) return 1;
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
        m.thermal_groups = thermal;
        m.upscatter_per_cm.resize(thermal * thermal);
        for (double& v : m.diffusion_cm) std::scanf("%lf", &v);
        for (double& v : m.removal_per_cm) std::scanf("%lf", &v);
        for (double& v : m.transfer_per_cm) std::scanf("%lf", &v);
        for (double& v : m.upscatter_per_cm) std::scanf("%lf", &v);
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
        groups, thermal = stack["groups"], stack.get("thermal", 1)
        lines = [f"{groups} {len(stack['shells'])} {thermal}"]
        for shell in stack["shells"]:
            if shell is None or shell[1] is None:
                lines.append(f"{shell[0]!r} 1")
                continue
            t, m = shell
            up = m.get("up", {})
            values = [*m["D"], *m["sigma"], *triangle(m["transfer"]),
                      *(up.get((f, t), 0.0) for f in range(thermal) for t in range(thermal))]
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
    """Multigroup solve on the vertex mesh of tests/vertex_diffusion.py, groups from the top
    down, each fed by the first collisions of the beam and the down-scatter of the ones above;
    the thermal groups, which also scatter up, swept in turn until they settle. Returns the flux of each group at the outer radius of the stack (beyond a void outside the
    last material: 2 J⁺ (1 - √(1 - a²/R²)))."""
    groups, shells = stack["groups"], stack["shells"]
    mesh = VertexMesh([(t, None if m is None else stack["beam"][j][0]) for j, (t, m) in enumerate(shells)],
                      nodes_per_shell)
    fractions = np.array([stack["beam"][j][1] for j in mesh.owner])  # (n, G)
    flux = np.zeros((groups, mesh.n))
    thermal = stack.get("thermal", 1)

    def sweep(g):
        rhs = mesh.removed * fractions[:, g]
        for frm in range(g + 1, groups):
            transfer = np.array([shells[j][1]["transfer"][frm][g] for j in mesh.owner])
            rhs = rhs + transfer * flux[frm] * mesh.volume
        for frm in range(g):
            up = np.array([shells[j][1].get("up", {}).get((frm, g), 0.0) for j in mesh.owner])
            rhs = rhs + up * flux[frm] * mesh.volume
        flux[g] = mesh.solve({j: (shells[j][1]["D"][g], shells[j][1]["sigma"][g]) for j in mesh.material}, rhs)

    for g in reversed(range(thermal, groups)):
        sweep(g)
    for _ in range(400 if thermal > 1 else 1):
        before = flux[:thermal].copy()
        for g in reversed(range(thermal)):
            sweep(g)
        if np.max(np.abs(flux[:thermal] - before)) <= 1e-13 * np.max(np.abs(flux[:thermal])):
            break
    last_face = mesh.faces[mesh.material[-1]][1]
    a = mesh.r[last_face]
    out = []
    for g in range(groups):
        j_plus = flux[g][last_face] / 2
        ratio = a / mesh.outer_radius
        out.append(2 * j_plus * (1 - math.sqrt(1 - ratio * ratio)) if mesh.outer_radius > a else 2 * j_plus)
    return out


def medium(D, sigma, transfer, up=None):
    return {"D": D, "sigma": sigma, "transfer": transfer, "up": up or {}}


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
# Two thermal groups: a moderator that scatters them up and down often (the removal holds
# what leaves each group), and an absorber that hardens them.
MODERATING = medium([0.2, 0.3, 1.1, 1.6], [0.35, 0.4, 0.12, 0.06],
                    [[0.0], [0.3, 0.0], [0.05, 0.07, 0.0], [0.0, 0.01, 0.05, 0.0]], up={(0, 1): 0.32})
HARDENING = medium([0.3, 0.5, 1.4, 1.8], [0.3, 0.12, 0.02, 0.05],
                   [[0.0], [0.02, 0.0], [0.0, 0.015, 0.0], [0.0, 0.005, 0.04, 0.0]], up={(0, 1): 0.01})

STACKS = {
    "homogeneous sphere": {"shells": [(40.0, WATERISH)], "beam": [BEAM_W]},
    "touching shells": {"shells": [(25.0, WATERISH), (10.0, IRONISH), (15.0, THIN)],
                        "beam": [BEAM_W, BEAM_FE, BEAM_T]},
    "void gap": {"shells": [(20.0, WATERISH), (10.0, None), (8.0, IRONISH)], "beam": [BEAM_W, VOID, BEAM_FE]},
    "void core and void outside": {"shells": [(5.0, None), (30.0, THIN), (20.0, None)],
                                   "beam": [VOID, BEAM_T, VOID]},
    "thermal groups scattering up": {"shells": [(20.0, MODERATING), (10.0, HARDENING)], "thermal": 2,
                                     "beam": [(0.1, [0.3, 0.1, 0.2, 0.4]), BEAM_FE]},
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
