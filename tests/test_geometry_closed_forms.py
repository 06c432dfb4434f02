"""Extended sources against closed forms and integrals worked out here with scipy, uncollided and
with build-up per ray: the line source seen bare and through a slab (the Sievert integral), a disk
and a thin cylinder on their axis, a uniform self-absorbing sphere seen from outside, a point off
the axis behind a slab (sec θ). The default quadrature is within 0.5 % of each answer and the
check setting (48 points per coordinate) within 0.2 %."""
from __future__ import annotations

import math

import pytest

import halcyte_core as hc

integrate = pytest.importorskip("scipy.integrate", reason="scipy is in the test extra")

WATER = hc.Material({"H2O": 1.0}, 1.0)
IRON = hc.Material({"Fe54": 1.0}, 7.874)
CONCRETE = hc.Material({"H": 0.01, "O": 0.53, "Si": 0.34, "Ca": 0.044, "Al": 0.034, "Fe": 0.014, "Na": 0.016,
                        "Mg": 0.002}, 2.3)
PHOTON = hc.Source("photon", 1.25e6)
NEUTRON = hc.Source("neutron", 2e6)
TAYLOR = (8.0, -0.09, 0.04)  # A, alpha1, alpha2


def mu(material, source):
    """Σ of a material from the shell function: the test's own attenuation coefficient."""
    return -math.log(hc.calculate_transmission([hc.Layer(1.0, material)], source))


def taylor(tau):
    a, alpha1, alpha2 = TAYLOR
    return a * math.exp(-alpha1 * tau) + (1 - a) * math.exp(-alpha2 * tau)


def quad(f, lo, hi):
    return integrate.quad(f, lo, hi, epsabs=0.0, epsrel=1e-11, limit=400)[0]


def line_bare(length, h, z0):
    """A line from z = -L/2 to L/2 seen from (h, 0, z0): (θ2 - θ1) / (4π h L)."""
    theta1, theta2 = math.atan2(-length / 2 - z0, h), math.atan2(length / 2 - z0, h)
    scene = hc.Scene([])
    source = hc.LineSource((0, 0, -length / 2), (0, 0, length / 2), PHOTON)
    return scene, source, (h, 0.0, z0), None, (theta2 - theta1) / (4 * math.pi * h * length)


def line_end_on(length, gap):
    """A line seen along itself from `gap` beyond its end: (1/near - 1/far) / (4π L)."""
    source = hc.LineSource((0, 0, 0), (0, 0, length), PHOTON)
    value = (1 / gap - 1 / (gap + length)) / (4 * math.pi * length)
    return hc.Scene([]), source, (0.0, 0.0, length + gap), None, value


def line_behind_slab(length, h, z0, thickness, source=PHOTON, buildup=False):
    """The Sievert integral: ∫ B(μt secθ) exp(-μt secθ) dθ / (4π h L) over the line's angles."""
    scene = hc.Scene([hc.Slab("x", 0.4 * h, 0.4 * h + thickness, IRON)], filler=None)
    tau0 = mu(IRON, source) * thickness
    factor = taylor if buildup else (lambda tau: 1.0)
    theta1, theta2 = math.atan2(-length / 2 - z0, h), math.atan2(length / 2 - z0, h)
    value = quad(lambda t: factor(tau0 / math.cos(t)) * math.exp(-tau0 / math.cos(t)), theta1, theta2)
    model = hc.BuildupModel.taylor(*TAYLOR) if buildup else None
    line = hc.LineSource((0, 0, -length / 2), (0, 0, length / 2), source)
    return scene, line, (h, 0.0, z0), model, value / (4 * math.pi * h * length)


def disk_on_axis(radius, height, z, material=None):
    """A cylinder of height `height` below z = 0 seen from (0, 0, z): each depth's disk gives
    ∫ exp(-Σ (depth) secθ) 2πρ dρ / (4π r²), integrated over the depth."""
    sigma = mu(material, PHOTON) if material else 0.0
    cylinder = hc.Cylinder((0, 0, -height), "z", radius, height, material)

    def disk(depth):
        far = z + depth
        return quad(lambda rho: math.exp(-sigma * depth * math.hypot(far, rho) / far) * rho / (far * far + rho * rho),
                    0.0, radius) / 2

    value = quad(disk, 0.0, height) / (math.pi * radius * radius * height)
    return hc.Scene([cylinder]), hc.VolumeSource(cylinder, PHOTON), (0.0, 0.0, z), None, value


def sphere_outside(radius, distance, material=WATER, source=PHOTON, buildup=False):
    """Rays from the detector at distance d: along each, ∫ B(Σs) exp(-Σs) ds over the chord
    c(θ) = 2 sqrt(R² - d² sin²θ), times S_v / (4π) dΩ."""
    sigma = mu(material, source)
    sphere = hc.Sphere((1.0, -2.0, 3.0), radius, material)
    volume = 4.0 / 3.0 * math.pi * radius ** 3

    def along(theta):
        chord = 2 * math.sqrt(max(radius * radius - (distance * math.sin(theta)) ** 2, 0.0))
        if not buildup:
            return -math.expm1(-sigma * chord) / sigma
        return quad(lambda s: taylor(sigma * s) * math.exp(-sigma * s), 0.0, chord)

    value = 2 * math.pi * quad(lambda t: math.sin(t) * along(t), 0.0, math.asin(radius / distance))
    detector = (1.0 + distance / math.sqrt(3), -2.0 + distance / math.sqrt(3), 3.0 + distance / math.sqrt(3))
    model = hc.BuildupModel.taylor(*TAYLOR) if buildup else None
    return hc.Scene([sphere]), hc.VolumeSource(sphere, source), detector, model, value / (4 * math.pi * volume)


def box_near_a_face(gap):
    """A void box 20 x 10 x 6 cm seen from `gap` cm off the middle of its large face: the
    integral of 1 / (4π r²) over its volume (scipy's tplquad)."""
    box = hc.Box((0, 0, 0), (20, 10, 6))
    detector = (10.0, 5.0, 6.0 + gap)
    value = integrate.tplquad(lambda z, y, x: 1.0 / ((x - 10) ** 2 + (y - 5) ** 2 + (z - 6 - gap) ** 2),
                              0, 20, 0, 10, 0, 6, epsabs=0, epsrel=1e-10)[0]
    return hc.Scene([box]), hc.VolumeSource(box, PHOTON), detector, None, value / (4 * math.pi * 1200.0)


def annulus_on_axis(inner, outer, height, z):
    """A void annulus seen from its axis `z` cm above its top: ∫ 2πρ dρ dh / (4π (ρ² + h²))."""
    ring = hc.Cylinder((0, 0, 0), "z", outer, height, inner_radius=inner)
    value = quad(lambda h: 0.25 * math.log((outer ** 2 + h ** 2) / (inner ** 2 + h ** 2)), z, z + height)
    return (hc.Scene([ring]), hc.VolumeSource(ring, PHOTON), (0.0, 0.0, height + z), None,
            value / (math.pi * (outer ** 2 - inner ** 2) * height))


def shell_outside(inner, outer, distance):
    """A void spherical shell: the shell theorem, 1/(4π) ⟨1/r²⟩ over the shell of uniform points,
    from each radius' sphere: (1 / (2 r d)) ln((d + r) / (d - r)) averaged with weight r²."""
    shell = hc.Sphere((0, 0, 0), outer, inner_radius=inner)
    value = quad(lambda r: r * r * math.log((distance + r) / (distance - r)) / (2 * r * distance), inner, outer)
    volume = (outer ** 3 - inner ** 3) / 3.0
    return hc.Scene([shell]), hc.VolumeSource(shell, PHOTON), (0.0, distance, 0.0), None, value / (4 * math.pi * volume)


def point_off_axis(offset, thickness, source=PHOTON):
    """exp(-Σ t secθ) / (4π r²) through a slab between the point and a detector off its axis."""
    distance = math.hypot(60.0, offset)
    value = math.exp(-mu(CONCRETE, source) * thickness * distance / 60.0) / (4 * math.pi * distance ** 2)
    scene = hc.Scene([hc.Slab("z", 20.0, 20.0 + thickness, CONCRETE)])
    return scene, hc.PointSource((0, 0, 0), source), (offset, 0.0, 60.0), None, value


CASES = {
    "line bare, foot inside": lambda: line_bare(100.0, 10.0, 0.0),
    "line bare, close and off the middle": lambda: line_bare(100.0, 2.0, 30.0),
    "line bare, foot beyond the end": lambda: line_bare(100.0, 50.0, 80.0),
    "line seen end-on": lambda: line_end_on(100.0, 5.0),
    "sievert, iron 5 cm": lambda: line_behind_slab(100.0, 30.0, 0.0, 5.0),
    "sievert, iron 3 cm, off the middle": lambda: line_behind_slab(200.0, 20.0, 50.0, 3.0),
    "sievert, iron 5 cm, taylor build-up": lambda: line_behind_slab(100.0, 30.0, 10.0, 5.0, buildup=True),
    "sievert, neutrons through iron": lambda: line_behind_slab(150.0, 25.0, 0.0, 8.0, source=NEUTRON),
    "disk 0.1 cm, wide and near": lambda: disk_on_axis(50.0, 0.1, 10.0),
    "thin water cylinder": lambda: disk_on_axis(20.0, 2.0, 15.0, WATER),
    "sphere of water, near": lambda: sphere_outside(10.0, 15.0),
    "sphere of water, large and near": lambda: sphere_outside(30.0, 35.0),
    "sphere of iron, far": lambda: sphere_outside(5.0, 100.0, IRON),
    "sphere of water, taylor build-up": lambda: sphere_outside(10.0, 25.0, buildup=True),
    "sphere of concrete, neutrons": lambda: sphere_outside(15.0, 40.0, CONCRETE, NEUTRON),
    "box, 2 cm off its face": lambda: box_near_a_face(2.0),
    "box, 20 cm off its face": lambda: box_near_a_face(20.0),
    "annulus on its axis": lambda: annulus_on_axis(10.0, 30.0, 50.0, 5.0),
    "spherical shell": lambda: shell_outside(20.0, 25.0, 30.0),
    "point behind a slab, 40 cm off axis": lambda: point_off_axis(40.0, 20.0),
    "point behind a slab, neutrons, 80 cm off axis": lambda: point_off_axis(80.0, 15.0, NEUTRON),
}


@pytest.mark.parametrize("name", CASES)
def test_extended_sources_match_their_closed_forms(name):
    scene, source, detector, buildup, want = CASES[name]()
    [default] = hc.calculate_flux_at(scene, source, detector, buildup)
    [fine] = hc.calculate_flux_at(scene, source, detector, buildup, quadrature=48)
    assert default.flux == pytest.approx(want, rel=5e-3)
    assert fine.flux == pytest.approx(want, rel=2e-3)
    if not isinstance(source, hc.PointSource):
        assert default.optical_thickness is None and default.transmission_fraction is None


def test_sources_add_and_dose_follows_the_lines():
    """Two sources sum; a spectrum's dose is its lines' flux times their coefficients, per ray."""
    scene, line, detector, _, _ = line_behind_slab(100.0, 30.0, 0.0, 5.0)
    lines = hc.Source("photon", [(6.62e5, 0.85), (1.25e6, 0.3)])
    one = hc.LineSource(line.start, line.end, lines)
    other = hc.PointSource((0.0, 0.0, 20.0), PHOTON)
    [both] = hc.calculate_dose_at(scene, [one, other], detector, "AP")
    [a] = hc.calculate_dose_at(scene, one, detector, "AP")
    [b] = hc.calculate_dose_at(scene, other, detector, "AP")
    assert both.dose == pytest.approx(a.dose + b.dose, rel=1e-14)
    assert both.flux == pytest.approx(a.flux + b.flux, rel=1e-14)
    # Each line on its own, weighted by its share of the emissions.
    parts = [hc.calculate_dose_at(scene, hc.LineSource(line.start, line.end, hc.Source("photon", e)), detector,
                                  "AP")[0].dose * w / 1.15 for e, w in [(6.62e5, 0.85), (1.25e6, 0.3)]]
    assert a.dose == pytest.approx(sum(parts), rel=1e-13)
    # Results are per source particle: scale gives a rate.
    assert a.scale(3.7e10).dose == pytest.approx(a.dose * 3.7e10, rel=1e-15)
