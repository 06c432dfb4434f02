"""Natural elements above the end of a minor isotope's evaluation: the minor
isotope's removal table continues with its major isotope's, scaled to meet at
the junction; an element whose major isotope (or a large share) stops there
stays out of range."""
from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np
import pytest

import halcyte_core as hc

sys.path.insert(0, str(Path(__file__).resolve().parent))
import table_files as tf  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
NUCLEAR_DATA = REPO.parent / "shared" / "nuclear-data"
MINOR_ABUNDANCE = 0.05
# (minor isotope, its element's major isotope) whose evaluations end at 2e7 eV and 1.5e8 eV
EXTENSIONS = [("C13", "C12"), ("N15", "N14"), ("O17", "O16"), ("O18", "O16"), ("Fe58", "Fe56")]
JUNCTION_EV = 2e7
AVOGADRO_PER_BARN = 0.602214076  # N_A * 1e-24 cm^2


def removal_tables():
    return tf.read_table_set(tf.DATA / "neutron_removal.bin")


def evaluation_end(nuclide: str) -> tuple[float, float]:
    """(last energy, removal there) of the nuclide's own evaluation."""
    sys.path.insert(0, str(REPO / "tools"))
    pytest.importorskip("h5py", reason="h5py reads the HDF5 evaluations (pip install -r tools/requirements.txt)")
    import removal_tables as generator
    from manifest import read_manifest
    row = {r.nuclide: r for r in read_manifest(NUCLEAR_DATA)}[nuclide]
    energies, values, _ = generator.removal_curve(row, generator.split_name(nuclide)[0])
    return float(energies[-1]), float(values[-1])


@pytest.mark.skipif(not (NUCLEAR_DATA / "README.md").exists(),
                    reason=f"evaluated nuclear data not found at {NUCLEAR_DATA}")
@pytest.mark.parametrize("minor, major", EXTENSIONS)
def test_minor_isotope_continues_as_its_scaled_major_above_its_evaluation(minor, major):
    tables = removal_tables()
    end_ev, end_b = evaluation_end(minor)
    energies, values = tables[minor]
    major_e, major_v = tables[major]
    assert end_ev == JUNCTION_EV < energies[-1] == major_e[-1]
    # At the junction the record is its own evaluation (ratio 1) ...
    assert tf.interpolate(energies, values, end_ev) / end_b == pytest.approx(1.0, abs=1e-12)
    below = tf.interpolate(energies, values, math.nextafter(end_ev, 0.0))
    above = tf.interpolate(energies, values, math.nextafter(end_ev, math.inf))
    assert above / below == pytest.approx(1.0, abs=1e-9)
    # ... and above it the major isotope's curve times one factor.
    scale = end_b / tf.interpolate(major_e, major_v, end_ev)
    for energy in np.geomspace(end_ev * (1 + 1e-9), major_e[-1], 157):
        ratio = tf.interpolate(energies, values, energy) / tf.interpolate(major_e, major_v, energy)
        assert ratio == pytest.approx(scale, rel=1e-9, abs=0), energy


def test_no_minor_isotope_stops_below_its_major_and_the_report_names_each_extension():
    tables = removal_tables()
    _, compositions = tf.read_nuclide_tables()
    for element, composition in compositions.items():
        major = max(composition, key=lambda item: item[1])[0]
        for nuclide, fraction in composition:
            if fraction < MINOR_ABUNDANCE:
                assert tables[nuclide][0][-1] >= tables[major][0][-1], (element, nuclide)
    report = (tf.DATA / "REPORT.txt").read_text()
    removal_part = report.split("== removal ==")[1].split("\n== ")[0]
    extended = {line.split()[1] for line in removal_part.splitlines() if "EXTENDED" in line}
    assert extended == {minor for minor, _ in EXTENSIONS}


def transmission(element: str, density: float, thickness_cm: float, energy_ev: float) -> float:
    return hc.calculate_transmission([hc.Layer(thickness_cm, hc.Material({element: 1.0}, density))],
                                     hc.Source("neutron", energy_ev))


@pytest.mark.parametrize("element, density", [("Fe", 7.874), ("C", 1.7), ("O", 1.141), ("N", 0.808)])
def test_natural_element_computes_above_20_mev_and_is_continuous_at_the_junction(element, density):
    tables = removal_tables()
    masses, compositions = tf.read_nuclide_tables()
    composition = compositions[element]
    atoms_per_b_cm = density * AVOGADRO_PER_BARN / sum(f * masses[n] for n, f in composition)
    thickness_cm = 10.0
    for energy in (1.41e7, 3e7, 5e7, 1e8, 1.5e8):
        sigma_b = sum(f * tf.interpolate(*tables[n], energy) for n, f in composition)
        expected = math.exp(-atoms_per_b_cm * sigma_b * thickness_cm)
        assert transmission(element, density, thickness_cm, energy) == pytest.approx(expected, rel=1e-12, abs=0)
    below = transmission(element, density, thickness_cm, math.nextafter(JUNCTION_EV, 0.0))
    above = transmission(element, density, thickness_cm, math.nextafter(JUNCTION_EV, math.inf))
    assert above / below == pytest.approx(1.0, abs=1e-9)


@pytest.mark.parametrize("element, stopping", [
    ("H", "H1"),    # the major isotope ends at 2e7 eV, H2 runs to 1.5e8 eV
    ("Ni", "Ni58"),  # the major isotope ends at 2e7 eV, Ni60 to Ni64 run to 1.5e8 eV
    ("Pd", "Pd105"),  # 22 % of the element: too large a share to borrow another isotope's shape
])
def test_element_whose_major_or_large_isotope_stops_keeps_the_out_of_range_error(element, stopping):
    assert 0.0 < transmission(element, 1.0, 1.0, JUNCTION_EV) < 1.0
    for energy in (math.nextafter(JUNCTION_EV, math.inf), 2.5e7):  # Pd106 and the rest run to 3e7 eV
        with pytest.raises(ValueError, match=f"outside data range .* for nuclide {stopping}$"):
            transmission(element, 1.0, 1.0, energy)
