"""An independent integration of the uncollided photon flux at a point on the outer surface of
a sphere from photons born in it: adaptive Gauss-Kronrod (scipy.integrate.quad) over the birth
radius and over the birth sphere, the photon path worked out from the segment's intersections
with the spheres. Homogeneous spheres also have the one-dimensional form with E1."""
from __future__ import annotations

import math

import numpy as np
from scipy import integrate, special

FOUR_PI = 4 * math.pi


def homogeneous_sphere_flux(radius, mu, sigma):
    """Source density e^(-sigma r) / (4 pi r^2): the sphere average of e^(-mu d)/(4 pi d^2) is
    [E1(mu (R - r)) - E1(mu (R + r))] / (8 pi R r)."""
    def integrand(z):  # z = ln(R - r)
        s = math.exp(z)
        r = radius - s
        if r <= 0:
            return 0.0
        kernel = (special.exp1(mu * s) - special.exp1(mu * (radius + r))) / (8 * math.pi * radius * r)
        return math.exp(-sigma * r) * kernel * s
    return integrate.quad(integrand, math.log(radius * 1e-15), math.log(radius), limit=400,
                          epsabs=0, epsrel=1e-10)[0]


def homogeneous_sphere_fluxes(radius, mu, sigma):
    """The E1 form of homogeneous_sphere_flux for many mu at once, the integral
    over the birth radius r split at R/2: composite Gauss-Legendre in ln r below (where the
    neutrons fall off as e^(-sigma r)) and in ln(R - r) above (the log singularity at the surface),
    60 panels of 8 points each."""
    nodes, weights = np.polynomial.legendre.leggauss(8)

    def rule(lo, hi):
        edges = np.linspace(lo, hi, 61)
        half = np.diff(edges)[:, None] / 2
        return ((edges[:-1, None] + edges[1:, None]) / 2 + half * nodes).ravel(), (half * weights).ravel()

    u, wu = rule(math.log(radius * 1e-14), math.log(radius / 2))
    z, wz = rule(math.log(radius * 1e-15), math.log(radius / 2))
    r = np.concatenate([np.exp(u), radius - np.exp(z)])
    dr = np.concatenate([np.exp(u) * wu, np.exp(z) * wz])
    mu = np.asarray(mu)[:, None]
    kernel = (special.exp1(mu * (radius - r)) - special.exp1(mu * (radius + r))) / (8 * math.pi * radius * r)
    return (np.exp(-sigma * r) * kernel) @ dr


def segment_path(boundaries, mu, r, d):
    """Optical path from a birth point at radius r to the detector at R = boundaries[-1], d apart."""
    big_r = boundaries[-1]
    along = (big_r ** 2 + d ** 2 - r ** 2) / (2 * d)  # detector to the foot of the perpendicular
    b2 = max(big_r ** 2 - along ** 2, 0.0)
    previous, path = 0.0, 0.0
    for k, m in enumerate(mu):
        a = boundaries[k + 1]
        if k == len(mu) - 1:
            inside = d
        elif a * a <= b2:
            inside = 0.0
        else:
            h = math.sqrt(a * a - b2)
            inside = max(0.0, min(d, along + h) - max(0.0, along - h)) if along - h < d else 0.0
        path += m * (inside - previous)
        previous = inside
    return path


def shell_flux(thicknesses, mu, sigma, sources):
    """Flux at the detector from source densities sources[j] e^(-tau(r)) / (4 pi r^2) in layer j,
    tau linear through each layer (sigma per layer)."""
    boundaries = np.concatenate([[0.0], np.cumsum(thicknesses)])
    big_r = boundaries[-1]
    tau_inner = np.concatenate([[0.0], np.cumsum(np.asarray(sigma) * np.asarray(thicknesses))])
    total = 0.0
    for j, strength in enumerate(sources):
        if strength == 0:
            continue
        lo, hi = boundaries[j], boundaries[j + 1]

        def angular(r):
            u_min, u_max = math.log(big_r - r), math.log(big_r + r)
            # Kinks where the segment grazes a boundary inside the birth sphere.
            kinks = []
            for a in boundaries[1:j + 1]:
                if 0 < a < r:
                    d_t = math.sqrt(max(big_r ** 2 - a ** 2, 0)) + math.sqrt(max(r ** 2 - a ** 2, 0))
                    if u_min < math.log(d_t) < u_max:
                        kinks.append(math.log(d_t))
            f = lambda u: math.exp(-segment_path(boundaries, mu, r, math.exp(u)))
            return integrate.quad(f, u_min, u_max, points=kinks or None, limit=200, epsabs=0, epsrel=1e-9)[0]

        def radial(z, from_outer):  # z = ln of the distance to a face
            s = math.exp(z)
            r = hi - s if from_outer else lo + s
            density = strength * math.exp(-(tau_inner[j] + sigma[j] * (r - lo))) / (FOUR_PI * r * r)
            return density * r / (2 * big_r) * angular(r) * s

        half = (hi - lo) / 2
        for from_outer in (True, False):
            total += integrate.quad(radial, math.log(half * 1e-13), math.log(half), args=(from_outer,),
                                    limit=200, epsabs=0, epsrel=1e-8)[0]
    return total
