"""Checks of the generated tables in data/: format, key sets, reference values,
and agreement with the evaluations and with independent references."""
from __future__ import annotations

import lzma
import re
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import table_files as tf  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
NUCLEAR_DATA = Path(__file__).parents[1].parent / "shared" / "nuclear-data"
needs_nuclear_data = pytest.mark.skipif(
    not (NUCLEAR_DATA / "README.md").exists(),
    reason=f"evaluated nuclear data not found at {NUCLEAR_DATA}")

SYMBOLS = (
    "H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn Fe Co Ni Cu Zn Ga Ge "
    "As Se Br Kr Rb Sr Y Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I Xe Cs Ba La Ce Pr Nd Pm "
    "Sm Eu Gd Tb Dy Ho Er Tm Yb Lu Hf Ta W Re Os Ir Pt Au Hg Tl Pb Bi Po At Rn Fr Ra Ac Th "
    "Pa U Np Pu Am Cm Bk Cf Es Fm").split()
GEOMETRIES = {"AP", "PA", "LLAT", "RLAT", "ROT", "ISO"}
SET_FILES = ("photon_dose.bin", "neutron_dose.bin", "photon_xs.bin", "neutron_removal.bin")
RECORD_COUNTS = {"photon_dose.bin": 6, "neutron_dose.bin": 6, "photon_xs.bin": 100,
                 "neutron_removal.bin": 557}
EXTRA_NUCLIDES = ("H3 Tc99 Pm147 Th230 Pa231 Pa233 U233 U236 Np237 Pu238 Pu239 Pu240 Pu241 "
                  "Pu242 Am241 Am243 Cm244 Cm245 Cm246").split()
REMOVAL_GRID_ENDS = {2e7, 3e7, 5e7, 6e7, 1.5e8, 2e8}


def table_set(name: str):
    return tf.read_table_set(tf.DATA / name)


# ---------------------------------------------------------------- format


@pytest.mark.parametrize("filename", SET_FILES)
def test_table_set_invariants(filename):
    tables = table_set(filename)
    names = list(tables)
    assert names == sorted(names, key=lambda n: n.encode("ascii"))
    assert len(names) == RECORD_COUNTS[filename]
    for name, (energies, values) in tables.items():
        assert len(energies) == len(values) >= 2, name
        assert np.all(np.diff(energies) >= 0), name
        assert not np.any((energies[2:] == energies[1:-1]) & (energies[1:-1] == energies[:-2])), name
        assert energies[-1] != energies[-2], f"{name} ends with a step"
        assert np.all(np.isfinite(values)) and np.all(values >= 0), name


def test_record_names():
    assert set(table_set("photon_dose.bin")) == GEOMETRIES
    assert set(table_set("neutron_dose.bin")) == GEOMETRIES
    assert list(table_set("photon_xs.bin")) == sorted(SYMBOLS, key=str.encode)
    masses, _ = tf.read_nuclide_tables()
    removal = table_set("neutron_removal.bin")
    assert set(masses) <= set(removal)
    assert "n1" in removal and list(removal)[-1] == "n1"
    assert "Ag110_m1" in removal and "Am242_m1" in removal


def test_photon_grids_span_exactly_1_ev_to_1e11_ev():
    for name, (energies, _) in table_set("photon_xs.bin").items():
        assert energies[0] == 1.0 and energies[-1] == 1e11, name


def test_removal_grids():
    for name, (energies, _) in table_set("neutron_removal.bin").items():
        assert energies[0] == 1e-5, name
        assert energies[-1] in REMOVAL_GRID_ENDS, (name, energies[-1])
        assert len(energies) <= 4000, name


# ---------------------------------------------------------------- dose coefficients


@pytest.mark.parametrize("filename, points, first, last, rows", [
    ("photon_dose.bin", 55, 1e4, 1e10,
     [("AP", 1e4, 0.0685), ("AP", 1e6, 4.49), ("AP", 1e10, 90.4),
      ("ISO", 1e4, 0.0288), ("ISO", 1e10, 276.0)]),
    ("neutron_dose.bin", 68, 1e-3, 1e10,
     [("AP", 1e-3, 3.09), ("AP", 0.025, 4.0), ("AP", 1e10, 933.0),
      ("ISO", 1e-3, 1.29), ("ISO", 1e10, 1320.0)]),
])
def test_dose_tables(filename, points, first, last, rows):
    tables = table_set(filename)
    for energies, values in tables.values():
        assert len(energies) == points
        assert energies[0] == first and energies[-1] == last
        assert np.all(values > 0) and np.all(np.diff(energies) > 0)
    for geometry, energy, expected in rows:
        energies, values = tables[geometry]
        assert values[list(energies).index(energy)] == expected


def test_photon_dose_grid_holds_the_line_energies():
    energies = list(table_set("photon_dose.bin")["AP"][0])
    for line_ev in (511000.0, 662000.0, 1117000.0, 1330000.0, 6129000.0):
        assert line_ev in energies


@needs_nuclear_data
def test_dose_columns_follow_the_source_order():
    # The source lists AP PA LLAT RLAT ROT ISO; check one full row per particle.
    for filename, source in (("photon_dose.bin", "photons.txt"), ("neutron_dose.bin", "neutrons.txt")):
        row = (NUCLEAR_DATA / "dose" / source).read_text().splitlines()[3].split()
        tables = table_set(filename)
        for geometry, text in zip(("AP", "PA", "LLAT", "RLAT", "ROT", "ISO"), row[1:]):
            assert tables[geometry][1][0] == float(text)


# ---------------------------------------------------------------- nuclide data


def test_atomic_masses():
    masses, compositions = tf.read_nuclide_tables()
    assert len(masses) == 306
    natural = {n for comp in compositions.values() for n, _ in comp}
    assert len(natural) == 287
    assert set(masses) == natural | set(EXTRA_NUCLIDES)
    exact = {"H1": 1.007825, "H2": 2.014102, "He4": 4.002603, "C12": 12.0,
             "O16": 15.994915, "Fe56": 55.934936, "Pb208": 207.976652}
    for name, expected in exact.items():
        assert masses[name] == expected, name
    # AME2016 differs from older evaluations by 2e-6 u for these two.
    assert masses["U235"] == pytest.approx(235.04393, abs=2.5e-6)
    assert masses["U238"] == pytest.approx(238.050788, abs=2.5e-6)
    for name, mass in masses.items():
        assert abs(mass - int(re.search(r"\d+", name).group())) < 0.1, name
        assert round(mass, 6) == mass


def test_natural_abundances():
    masses, compositions = tf.read_nuclide_tables()
    assert len(compositions) == 83
    assert "Tc" not in compositions and "Pm" not in compositions
    assert list(compositions)[-3:] == ["Bi", "Th", "U"]
    assert compositions["H"] == [("H1", 0.999885), ("H2", 0.000115)]
    assert compositions["He"] == [("He3", 1.34e-06), ("He4", 0.99999866)]
    assert compositions["B"] == [("B10", 0.199), ("B11", 0.801)]
    assert compositions["Fe"] == [("Fe54", 0.05845), ("Fe56", 0.91754), ("Fe57", 0.02119),
                                  ("Fe58", 0.00282)]
    assert compositions["Th"] == [("Th232", 1.0)]
    assert compositions["U"] == [("U234", 5.4e-05), ("U235", 0.007204), ("U238", 0.992742)]
    assert [n for n, _ in compositions["Sn"]] == [f"Sn{a}" for a in
                                                  (112, 114, 115, 116, 117, 118, 119, 120, 122, 124)]
    for element, composition in compositions.items():
        numbers = [int(n[len(element):]) for n, _ in composition]
        assert numbers == sorted(numbers), element
        assert all(n.startswith(element) and n in masses for n, _ in composition)
        assert sum(f for _, f in composition) == pytest.approx(1.0, abs=2e-4), element


# ---------------------------------------------------------------- photon validation


def read_xcom(symbol: str) -> tuple[np.ndarray, np.ndarray]:
    """(energies eV, incoherent + photoelectric + pair cm²/g), sorted; energies
    listed twice (absorption edges) are returned once per side."""
    lines = (NUCLEAR_DATA / "photon" / "xcom" / f"{symbol}.mat").read_text().splitlines()
    blocks, current = [], None
    for line in lines:
        if re.search("[A-Za-z]{2}", line) and (current is not None or "ENERGY LIST" in line):
            current = []
            blocks.append(current)
        elif current is not None:
            current.extend(float(t) for t in line.split())
    energies_mev, _coherent, incoherent, photo, pair_n, pair_e = (np.array(b) for b in blocks[:6])
    order = np.argsort(energies_mev, kind="stable")
    return energies_mev[order] * 1e6, (incoherent + photo + pair_n + pair_e)[order]


# Mass numbers of the longest-lived isotopes, the usual atomic weights of
# elements without a natural composition; XCOM's plutonium refers to Pu-239.
CONVENTIONAL_WEIGHTS = {"Tc": 98, "Pm": 145, "Po": 209, "At": 210, "Rn": 222, "Fr": 223, "Ra": 226,
                        "Ac": 227, "Pa": 231.03588, "Np": 237, "Pu": 239.052, "Am": 243, "Cm": 247,
                        "Bk": 247, "Cf": 251, "Es": 252, "Fm": 257}


def atomic_weight(symbol: str) -> float:
    masses, compositions = tf.read_nuclide_tables()
    if symbol in compositions:
        return sum(f * masses[n] for n, f in compositions[symbol])
    return CONVENTIONAL_WEIGHTS[symbol]


@needs_nuclear_data
@pytest.mark.parametrize("symbol", SYMBOLS)
def test_photon_cross_sections_match_xcom(symbol):
    energies, values = table_set("photon_xs.bin")[symbol]
    edges = energies[1:][energies[1:] == energies[:-1]]
    xcom_e, xcom_mu = read_xcom(symbol)
    xcom_step = (xcom_e[1:] == xcom_e[:-1]) & (np.abs(xcom_mu[1:] / xcom_mu[:-1] - 1) > 1e-3)
    edges = np.concatenate([edges, xcom_e[1:][xcom_step]])
    weight = atomic_weight(symbol)
    for energy in (1e4, 1e5, 1e6, 1e7, 1e8):
        if np.any(np.abs(edges / energy - 1) < 0.01):
            continue
        reference_b = float(xcom_mu[np.isclose(xcom_e, energy, rtol=1e-9)][0]) * weight / 0.602214076
        assert tf.interpolate(energies, values, energy) == pytest.approx(reference_b, rel=0.01, abs=0), energy


# ---------------------------------------------------------------- fidelity to the evaluations


def photon_evaluation(z: int, symbol: str):
    path = NUCLEAR_DATA / "photon" / "endfb-viii.0" / f"Z{z:03d}_{symbol}.txt.xz"
    with lzma.open(path, "rt") as handle:
        data = np.loadtxt(handle, comments="#")
    return data[:, 0], data[:, 2:6].sum(axis=1)


def check_reproduction(energies, values, raw_e, raw_v, rel_tol, abs_floor):
    """Every raw point (except the middle of an energy listed three times and
    the lower side of a closing step) within the tolerance."""
    for i, (x, y) in enumerate(zip(raw_e, raw_v)):
        if i + 1 < len(raw_e) and raw_e[i + 1] == x:
            continue  # value below a step: checked from the left below
        got = tf.interpolate(energies, values, x)
        assert abs(got - y) <= rel_tol * abs(y) + abs_floor, (x, got, y)
    for i in np.nonzero(raw_e[1:] == raw_e[:-1])[0]:
        if i + 2 < len(raw_e) and i >= 1 and raw_e[i - 1] != raw_e[i]:
            left = np.nextafter(raw_e[i], -np.inf)
            got = tf.interpolate(energies, values, left)
            assert abs(got - raw_v[i]) <= (rel_tol + 1e-9) * abs(raw_v[i]) + abs_floor, raw_e[i]


@needs_nuclear_data
@pytest.mark.parametrize("z, symbol", [(1, "H"), (8, "O"), (26, "Fe"), (74, "W"), (82, "Pb"),
                                       (92, "U"), (100, "Fm")])
def test_photon_tables_reproduce_the_evaluation(z, symbol):
    raw_e, raw_v = photon_evaluation(z, symbol)
    energies, values = table_set("photon_xs.bin")[symbol]
    check_reproduction(energies, values, raw_e, raw_v, 1e-3, 0.0)


def pendf_mt1(path: Path) -> tuple[np.ndarray, np.ndarray]:
    """The pointwise total cross-section of a PENDF file, read independently."""
    numbers = []
    with lzma.open(path, "rt") as handle:
        lines = [ln for ln in handle if ln[70:75] == " 3  1"]
    for line in lines[3:]:
        for k in range(6):
            field = line[11 * k:11 * k + 11].strip()
            if field:
                mantissa_end = max(field.rfind("+"), field.rfind("-"))
                numbers.append(float(field[:mantissa_end] + "e" + field[mantissa_end:])
                               if mantissa_end > 0 and "e" not in field.lower() else float(field))
    pairs = np.array(numbers)
    return pairs[0::2], pairs[1::2]


@needs_nuclear_data
@pytest.mark.parametrize("nuclide, pendf", [
    ("H1", "endfb-viii.1/pendf/n-001_H_001.pendf.xz"),
    ("H2", "endfb-viii.1/pendf/n-001_H_002.pendf.xz"),
])
def test_hydrogen_removal_is_the_total_cross_section(nuclide, pendf):
    raw_e, raw_v = pendf_mt1(NUCLEAR_DATA / "neutron" / pendf)
    energies, values = table_set("neutron_removal.bin")[nuclide]
    assert energies[-1] == raw_e[-1]
    check_reproduction(energies, values, raw_e, raw_v, 5e-3, 1e-6)


@needs_nuclear_data
@pytest.mark.parametrize("nuclide, rel_tol", [
    ("Be9", 5e-3), ("B10", 5e-3), ("C12", 5e-3), ("O16", 5e-3), ("Al27", 5e-3), ("Mn55", 5e-3),
    ("Zr90", 5e-3), ("Pb208", 5e-3),
    ("C13", 5e-3), ("Fe58", 1.5e-2),  # extended above 2e7 eV: below it, still their own evaluation
    ("Th232", 1.5e-2),  # 36158 resonance points: 0.5 % would need more than 4000 points
])
def test_removal_tables_reproduce_the_evaluation(nuclide, rel_tol):
    sys.path.insert(0, str(REPO / "tools"))
    import removal_tables
    from manifest import read_manifest
    row = {r.nuclide: r for r in read_manifest(NUCLEAR_DATA)}[nuclide]
    if row.format == "openmc-h5":
        pytest.importorskip("h5py", reason="h5py reads the HDF5 evaluations (pip install -r tools/requirements.txt)")
    raw_e, raw_v, _ = removal_tables.removal_curve(row, removal_tables.split_name(nuclide)[0])
    energies, values = table_set("neutron_removal.bin")[nuclide]
    assert raw_e[0] == pytest.approx(energies[0], rel=1e-12, abs=0)
    raw_e[0] = energies[0]  # HDF5 grids hold 1e-5 eV as 9.999999999999999e-06
    check_reproduction(energies, values, raw_e, raw_v, rel_tol, 1e-6)


@needs_nuclear_data
def test_removal_lies_below_the_total_cross_section():
    # Removal never exceeds the total (beyond the table tolerance) and stays
    # positive; elastic scattering on aluminium at 2 to 14 MeV is forward-peaked,
    # so there removal lies well below the total.
    raw_e, raw_t = pendf_mt1(NUCLEAR_DATA / "neutron" / "endfb-viii.1/pendf/n-013_Al_027.pendf.xz")
    energies, values = table_set("neutron_removal.bin")["Al27"]
    removal = np.array([tf.interpolate(energies, values, e) for e in raw_e])
    assert np.all(removal > 0)
    assert np.all(removal <= raw_t * 1.005 + 1e-6)
    for energy in (2e6, 5e6, 1.4e7):
        total = float(np.interp(energy, raw_e, raw_t))
        assert tf.interpolate(energies, values, energy) < 0.85 * total, energy


# ---------------------------------------------------------------- neutron validation

# Classical fission-neutron removal cross-sections (barns per atom).
CLASSICAL_REMOVAL_B = {"H": 1.00, "C": 0.81, "O": 0.99, "Fe": 1.98, "Pb": 3.53}


def watt_spectrum(energy_ev):
    """Watt fission spectrum of U-235 thermal fission (a = 0.988 MeV, b = 2.249 /MeV)."""
    e_mev = np.asarray(energy_ev) / 1e6
    return np.exp(-e_mev / 0.988) * np.sinh(np.sqrt(2.249 * e_mev))


def element_removal_b(symbol: str, energies_ev) -> np.ndarray:
    masses, compositions = tf.read_nuclide_tables()
    tables = table_set("neutron_removal.bin")
    return sum(fraction * np.array([tf.interpolate(*tables[n], e) for e in energies_ev])
               for n, fraction in compositions[symbol])


@pytest.mark.parametrize("symbol", sorted(CLASSICAL_REMOVAL_B))
def test_removal_matches_classical_values(symbol):
    # Removal cross-sections describe the fission neutrons that survive deep in a
    # hydrogenous shield, those of about 8 to 12 MeV: compare the Watt-spectrum
    # average over that band.
    energies = np.linspace(8e6, 12e6, 801)
    weights = watt_spectrum(energies)
    average = np.trapezoid(element_removal_b(symbol, energies) * weights, energies) / np.trapezoid(
        weights, energies)
    assert average == pytest.approx(CLASSICAL_REMOVAL_B[symbol], rel=0.25, abs=0)


# ---------------------------------------------------------------- the thinning helper


def test_thin_grid_keeps_steps_and_meets_tolerance():
    sys.path.insert(0, str(REPO / "tools"))
    from thinning import thin_grid
    rng = np.random.default_rng(7)
    energies = np.sort(rng.uniform(0, 6, 3000))
    energies = 10 ** np.concatenate([energies[:1500], [energies[1500]], energies[1500:]])
    values = np.exp(np.sin(3 * np.log(energies))) * (energies > 30)
    values[1501:] *= 2.0  # a step at the repeated energy
    keep = thin_grid(energies, [values], 1e-3, 1e-9)
    kept_e, kept_v = energies[keep], values[keep]
    assert len(keep) < len(energies) // 3
    assert 1500 in keep and 1501 in keep
    check_reproduction(kept_e, kept_v, energies, values, 1e-3, 1e-9)


@pytest.mark.parametrize("awr", [1.5, 11.9, 55.5, 206.0])
def test_mean_lab_cosine_of_isotropic_centre_of_mass_scattering(awr):
    sys.path.insert(0, str(REPO / "tools"))
    import removal_tables
    expected = 2.0 / (3.0 * awr)  # textbook result for isotropic CM scattering
    assert removal_tables.mean_cosine_legendre(np.array([]), awr, True) == pytest.approx(expected, rel=1e-4, abs=0)
    flat = removal_tables.mean_cosine_table(np.array([-1.0, 0.0, 1.0]), np.array([0.5, 0.5, 0.5]),
                                            2, awr, True)
    assert flat == pytest.approx(expected, rel=1e-4, abs=0)


def test_mean_lab_cosine_of_anisotropic_scattering():
    sys.path.insert(0, str(REPO / "tools"))
    import removal_tables
    # In the lab frame the mean cosine is the first Legendre coefficient itself.
    assert removal_tables.mean_cosine_legendre(np.array([0.3, 0.1]), 50.0, False) == 0.3
    # A very heavy target leaves the cosine unchanged by the frame change.
    assert removal_tables.mean_cosine_legendre(np.array([0.3, 0.1]), 1e6, True) == pytest.approx(0.3, abs=1e-5)
    # Linear density f = (1 + mu)/2 on [-1, 1]: mean CM cosine 1/3.
    heavy = removal_tables.mean_cosine_table(np.array([-1.0, 1.0]), np.array([0.0, 1.0]), 2, 1e6, True)
    assert heavy == pytest.approx(1 / 3, abs=1e-5)
