"""The shapes users hold their inputs in: JSON lists of [energy, weight] rows, NumPy (N, 2) arrays
and NumPy scalars wherever a float is taken, each giving the same bits as tuples and floats."""
from __future__ import annotations

import json

import pytest

import halcyte_core as hc

np = pytest.importorskip("numpy")

IRON = hc.Material({"Fe": 1.0}, 7.87)
SHIELD = [hc.Layer(5.0), hc.Layer(4.0, IRON)]
PAIRS = [(6.62e5, 0.85), (1.25e6, 0.5), (2.0e6, 0.25)]
EXACT = [(65536.0, 0.5), (1048576.0, 0.25), (2097152.0, 0.125)]  # float32 holds these exactly


def spectra(pairs):
    array = np.array(pairs, dtype=np.float64)
    wide = np.zeros((len(pairs), 4))
    wide[:, 0], wide[:, 2] = array[:, 0], array[:, 1]
    return {
        "list of lists": [list(p) for p in pairs],
        "JSON": json.loads(json.dumps(pairs)),
        "tuple of lists": tuple(list(p) for p in pairs),
        "float64 array": array,
        "Fortran-order array": np.asfortranarray(array),
        "strided columns": wide[:, ::2],
        "reversed rows": array[::-1][::-1],
        "big-endian array": array.astype(">f8"),
        "list of array rows": list(array),
    }


@pytest.mark.parametrize("shape", list(spectra(PAIRS)))
def test_spectrum_shapes_give_the_bits_of_tuples(shape):
    given = spectra(PAIRS)[shape]
    reference = hc.calculate_dose(SHIELD, hc.Source("photon", PAIRS), "AP")
    got = hc.calculate_dose(SHIELD, hc.Source("photon", given), "AP")
    assert hc.Source("photon", given).energy == PAIRS
    assert (got.dose, got.flux, got.transmission_fraction) == (reference.dose, reference.flux,
                                                               reference.transmission_fraction)
    twin = hc.calculate_photon_dose_rate(SHIELD, given, "AP")
    assert twin.dose == reference.dose


def test_float32_and_integer_arrays():
    assert hc.Source("photon", np.array(EXACT, dtype=np.float32)).energy == EXACT
    integers = np.array([[1_000_000, 3], [2_000_000, 1]])
    assert hc.Source("neutron", integers).energy == [(1e6, 3.0), (2e6, 1.0)]


@pytest.mark.parametrize("energy", [np.array([1e6, 1.0]), np.zeros((2, 3)), np.zeros((2, 2, 2)),
                                    [[1e6, 1.0, 2.0]], [[1e6]], np.array([["1e6", "1"]])])
def test_shapes_that_are_no_spectrum_are_still_refused(energy):
    with pytest.raises(TypeError, match="^energy must be a float or list of"):
        hc.Source("photon", energy)


def test_an_empty_array_is_an_empty_spectrum():
    with pytest.raises(ValueError, match="^invalid spectrum: no lines$"):
        hc.calculate_dose(SHIELD, hc.Source("photon", np.zeros((0, 2))), "AP")


@pytest.mark.parametrize("scalar", [np.float64, np.float32, np.int64, np.int32, lambda v: np.array(v)])
def test_numpy_scalars_wherever_a_float_is_taken(scalar):
    def f(value):
        return scalar(value)

    plain = hc.calculate_dose([hc.Layer(5.0), hc.Layer(4.0, hc.Material({"Fe": 1.0}, 8.0))],
                              hc.Source("photon", 2e6), "AP", hc.BuildupModel.taylor(8.0, -0.1, 0.05))
    numpy = hc.calculate_dose([hc.Layer(f(5.0)), hc.Layer(f(4.0), hc.Material({"Fe": f(1.0)}, f(8.0)))],
                              hc.Source("photon", f(2e6)), "AP", hc.BuildupModel.taylor(f(8.0), -0.1, 0.05))
    assert numpy.dose == plain.dose
    assert numpy.scale(f(4.0)).dose == plain.scale(4.0).dose
    mix = hc.Material.mass_mix(IRON, f(1.0), hc.Material({"H2O": 1.0}, 1.0), f(3.0))
    assert mix.density == hc.Material.mass_mix(IRON, 1.0, hc.Material({"H2O": 1.0}, 1.0), 3.0).density
    assert hc.importance_at(SHIELD, hc.Source("photon", 1e6), hc.Quantity.flux(), f(6.0)) == \
        hc.importance_at(SHIELD, hc.Source("photon", 1e6), hc.Quantity.flux(), 6.0)


def test_numpy_integers_and_arrays_in_scenes():
    water = hc.Material({"H2O": 1.0}, 1.0)
    plain = hc.calculate_dose_at(hc.Scene([hc.Sphere((0, 0, 0), 10.0, water)]),
                                 hc.PointSource((0, 0, 0), hc.Source("photon", 1e6)), [(20.0, 0, 0), (30.0, 0, 0)],
                                 "AP", quadrature=8)
    numpy = hc.calculate_dose_at(hc.Scene([hc.Sphere(np.zeros(3), np.float32(10.0), water)]),
                                 hc.PointSource(np.zeros(3), hc.Source("photon", np.float64(1e6))),
                                 np.array([[20.0, 0, 0], [30.0, 0, 0]]), "AP", quadrature=np.int64(8))
    assert [r.dose for r in numpy] == [r.dose for r in plain]
    assert [r.dose for r in hc.calculate_dose_at(hc.Scene([hc.Sphere((0, 0, 0), 10.0, water)]),
                                                 hc.PointSource((0, 0, 0), hc.Source("photon", 1e6)),
                                                 [(20.0, 0, 0), (30.0, 0, 0)], "AP",
                                                 quadrature=(np.int32(8),) * 3)] == [r.dose for r in plain]
    for refused in (np.True_, np.float64(8.0), 8.0):
        with pytest.raises(TypeError, match="quadrature"):
            hc.calculate_dose_at(hc.Scene([]), hc.PointSource((0, 0, 0), hc.Source("photon", 1e6)), [(1.0, 0, 0)],
                                 "AP", quadrature=refused)
