"""A vertex-centred finite-difference diffusion solve in concentric shells, written apart from
the core for its diffusion tests: a node on every material face (the flux there is a node
value), control volumes between midpoints, the removal source e^(-τ) integrated exactly over
each control volume (τ linear in each shell); void gaps couple their two face nodes through the
partial currents of isotropic emission, I = 4π (φa − φb) / (2 (1/a² − 1/b²)); the outer face
leaks J = φ/2; nodes that coincide across touching shells are joined by a large conductance."""
from __future__ import annotations

import math

import numpy as np
from scipy import linalg


class VertexMesh:
    """The nodes of a stack of shells, each (thickness_cm, removal_per_cm), removal None for a
    void, with nodes_per_shell + 1 nodes on every material shell."""

    def __init__(self, shells, nodes_per_shell):
        radii, owner, depths, self.faces = [], [], [], []
        r0, depth = 0.0, 0.0
        for j, (t, removal) in enumerate(shells):
            if removal is not None:
                x = np.linspace(r0, r0 + t, nodes_per_shell + 1)
                self.faces.append((len(radii), len(radii) + len(x) - 1))
                radii.extend(x)
                owner.extend([j] * len(x))
                depths.extend(depth + removal * (x - r0))
                depth += removal * t
            else:
                self.faces.append(None)
            r0 += t
        self.outer_radius = r0
        self.r, self.tau, self.owner = np.array(radii), np.array(depths), owner
        self.n = len(self.r)
        self.material = [j for j, f in enumerate(self.faces) if f is not None]
        self.lo_edge, self.hi_edge = np.empty(self.n), np.empty(self.n)
        for j in self.material:
            a, b = self.faces[j]
            mid = (self.r[a + 1:b + 1] + self.r[a:b]) / 2
            self.lo_edge[a:b + 1] = np.concatenate(([self.r[a]], mid))
            self.hi_edge[a:b + 1] = np.concatenate((mid, [self.r[b]]))
        self.volume = 4 * math.pi / 3 * (self.hi_edge ** 3 - self.lo_edge ** 3)
        # The removals in each control volume: e^(-τ) at its two edges.
        self.removed = np.exp(-np.interp(self.lo_edge, self.r, self.tau)) - np.exp(-np.interp(self.hi_edge, self.r,
                                                                                             self.tau))

    def solve(self, constants, source):
        """The flux at every node of -∇·D∇φ + Σφ = source (per control volume), constants[j] the
        (D, Σ) of material shell j."""
        r, n = self.r, self.n
        main, off = np.zeros(n), np.zeros(n - 1)  # off: conductance between node i and i + 1
        for idx, j in enumerate(self.material):
            a, b = self.faces[j]
            diffusion, sigma = constants[j]
            x = r[a:b + 1]
            mid = (x[1:] + x[:-1]) / 2
            main[a:b + 1] += sigma * self.volume[a:b + 1]
            conductance = 4 * math.pi * mid ** 2 * diffusion / np.diff(x)
            off[a:b] += conductance
            main[a:b] += conductance
            main[a + 1:b + 1] += conductance
            if idx + 1 < len(self.material):
                nxt = self.faces[self.material[idx + 1]][0]
                ra, rb = r[b], r[nxt]
                if rb > ra:
                    gap = 4 * math.pi / (2 * (1 / ra ** 2 - 1 / rb ** 2))
                    off[b] += gap
                    main[b] += gap
                    main[nxt] += gap
            else:
                main[b] += 4 * math.pi * r[b] ** 2 / 2
        for i in range(n - 1):
            if r[i + 1] == r[i]:
                off[i] += 1e12
                main[i] += 1e12
                main[i + 1] += 1e12
        banded = np.zeros((3, n))
        banded[0, 1:], banded[1], banded[2, :-1] = -off, main, -off
        return linalg.solve_banded((1, 1), banded, source)
