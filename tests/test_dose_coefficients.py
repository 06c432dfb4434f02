"""Fluence-to-effective-dose coefficients seen through the dose functions.

Behind one void layer of radius R the flux is exactly 1/(4 pi R^2), so dose / flux / 1e-12
is the coefficient the calculation looked up.
"""
from __future__ import annotations

import math

import pytest

import halcyte_core as hc
from table_files import DATA, interpolate, read_table_set

GEOMETRIES = ["AP", "PA", "RLAT", "LLAT", "ROT", "ISO"]
VOID = [hc.Layer(1.0)]


def coefficient(particle, energy, geometry):
    r = getattr(hc, f"calculate_{particle}_dose_rate")(VOID, energy, geometry)
    assert r.flux == 1.0 / 12.566370614359172
    return r.dose / r.flux / 1e-12


# ICRP Publication 116, pSv cm²
@pytest.mark.parametrize("particle, geometry, energy, value", [
    ("photon", "AP", 1e4, 0.0685),
    ("photon", "AP", 1e6, 4.49),
    ("photon", "AP", 1e10, 90.4),
    ("photon", "ISO", 1e4, 0.0288),
    ("photon", "ISO", 1e10, 276.0),
    ("neutron", "AP", 1e-3, 3.09),
    ("neutron", "AP", 0.025, 4.0),
    ("neutron", "AP", 1e10, 933.0),
    ("neutron", "ISO", 1e-3, 1.29),
    ("neutron", "ISO", 1e10, 1320.0),
])
def test_telling_rows(particle, geometry, energy, value):
    assert coefficient(particle, energy, geometry) == pytest.approx(value, rel=1e-12, abs=0)
    by_source = hc.calculate_dose(VOID, hc.Source(particle, energy), geometry)
    assert by_source.dose == pytest.approx(value * 1e-12 / 12.566370614359172, rel=1e-12, abs=0)


@pytest.mark.parametrize("particle", ["photon", "neutron"])
def test_each_geometry_has_its_own_table(particle):
    values = [coefficient(particle, 1e6, g) for g in GEOMETRIES]
    assert len(set(values)) == 6
    assert all(v > 0 for v in values)


@pytest.mark.parametrize("particle", ["photon", "neutron"])
@pytest.mark.parametrize("geometry", GEOMETRIES)
def test_between_grid_points_the_table_is_interpolated_log_log(particle, geometry):
    energies, values = read_table_set(DATA / f"{particle}_dose.bin")[geometry]
    for i in (0, len(energies) // 3, len(energies) - 2):
        x = math.sqrt(energies[i] * energies[i + 1])
        expected = interpolate(energies, values, x)
        assert coefficient(particle, x, geometry) == pytest.approx(expected, rel=1e-12, abs=0)
        assert min(values[i], values[i + 1]) <= expected <= max(values[i], values[i + 1])


@pytest.mark.parametrize("particle, energy, shown, low", [
    ("photon", 5000.0, "5000", "10000"),
    ("photon", math.nextafter(1e4, 0), "9999.999999999998", "10000"),
    ("photon", math.nextafter(1e10, math.inf), "10000000000.000002", "10000"),
    ("photon", 2e10, "20000000000", "10000"),
    ("photon", math.inf, "inf", "10000"),
    ("neutron", 1e-4, "0.0001", "0.001"),
    ("neutron", math.nextafter(1e-3, 0), "0.0009999999999999998", "0.001"),
    ("neutron", 1.5e10, "15000000000", "0.001"),
])
@pytest.mark.parametrize("geometry", ["AP", "ISO"])
def test_out_of_range_messages(particle, energy, shown, low, geometry):
    for call in (lambda: getattr(hc, f"calculate_{particle}_dose_rate")(VOID, energy, geometry),
                 lambda: hc.calculate_dose(VOID, hc.Source(particle, energy), geometry),
                 lambda: getattr(hc, f"calculate_{particle}_dose_rate")(VOID, [(1e6, 1.0), (energy, 1.0)],
                                                                          geometry)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == (f"energy {shown} eV is outside data range [{low}, 10000000000] "
                                   f"for nuclide {particle} dose {geometry}")


def test_not_a_number_energy_is_refused_by_the_lookup():
    with pytest.raises(ValueError, match=r"^energy NaN eV is outside data range \[10000, 10000000000\] "
                                         r"for nuclide photon dose AP$"):
        hc.calculate_photon_dose_rate(VOID, math.nan, "AP")


def test_geometry_lookup_matches_every_byte():
    # Quantity.dose does not validate its text: the table lookup alone must refuse a name
    # that only matches the stored one when a trailing NUL is ignored.
    layers = [hc.Layer(5.0)]
    source = hc.Source("photon", 1e6)
    assert hc.importance_at(layers, source, hc.Quantity.dose("ap"), 2.0) > 0
    with pytest.raises(ValueError, match=r"^unknown dose geometry: AP\x00 \(expected"):
        hc.importance_at(layers, source, hc.Quantity.dose("AP\x00"), 2.0)
