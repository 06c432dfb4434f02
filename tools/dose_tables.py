"""ICRP Publication 116 fluence-to-effective-dose coefficients (pSv cm²).

dose/photons.txt and dose/neutrons.txt list the energy in MeV followed by the
six geometries in the column order AP PA LLAT RLAT ROT ISO.  Energies are
converted to eV in decimal arithmetic, so 2.5E-8 MeV becomes exactly 0.025 eV;
the coefficients are kept as printed.
"""
from __future__ import annotations

from decimal import Decimal
from pathlib import Path

from report import Section
from table_writer import encode_table_set

COLUMNS = ("AP", "PA", "LLAT", "RLAT", "ROT", "ISO")

# (file, grid points, first eV, last eV, [(geometry, eV, coefficient)])
SETS = {
    "photon_dose.bin": ("photons.txt", 55, 1e4, 1e10, [
        ("AP", 1e4, 0.0685), ("AP", 1e6, 4.49), ("AP", 1e10, 90.4),
        ("ISO", 1e4, 0.0288), ("ISO", 1e10, 276.0)]),
    "neutron_dose.bin": ("neutrons.txt", 68, 1e-3, 1e10, [
        ("AP", 1e-3, 3.09), ("AP", 0.025, 4.0), ("AP", 1e10, 933.0),
        ("ISO", 1e-3, 1.29), ("ISO", 1e10, 1320.0)]),
}
PHOTON_LINES_EV = (511000.0, 662000.0, 1117000.0, 1330000.0, 6129000.0)


def read_dose_file(path: Path) -> dict[str, tuple[list[float], list[float]]]:
    """geometry -> (energies in eV, coefficients in pSv cm²)."""
    energies: list[float] = []
    columns: dict[str, list[float]] = {g: [] for g in COLUMNS}
    for line in path.read_text(encoding="utf-8").splitlines():
        fields = line.split()
        if len(fields) != 7:
            continue
        try:
            energy_mev = Decimal(fields[0])
            numbers = [float(f) for f in fields[1:]]
        except (ArithmeticError, ValueError):
            continue  # title and header lines
        energies.append(float(energy_mev * Decimal(1000000)))
        for geometry, value in zip(COLUMNS, numbers):
            columns[geometry].append(value)
    return {g: (energies, columns[g]) for g in COLUMNS}


def build(nuclear_data: Path, section: Section) -> dict[str, bytes]:
    out = {}
    for filename, (source, points, first, last, telling) in SETS.items():
        tables = read_dose_file(nuclear_data / "dose" / source)
        for geometry, (energies, values) in tables.items():
            assert len(energies) == points, (source, geometry, len(energies))
            assert energies[0] == first and energies[-1] == last, (source, energies[0], energies[-1])
            assert all(b > a for a, b in zip(energies, energies[1:])), source
            assert all(v > 0 for v in values), (source, geometry)
        for geometry, energy, expected in telling:
            energies, values = tables[geometry]
            assert values[energies.index(energy)] == expected, (source, geometry, energy)
        if filename == "photon_dose.bin":
            assert all(e in tables["AP"][0] for e in PHOTON_LINES_EV)
        else:
            assert 0.025 in tables["AP"][0]
        out[filename] = encode_table_set((g, e, v) for g, (e, v) in tables.items())
        section.line(f"{filename}: ICRP 116 {source}, 6 geometries x {points} energies "
                     f"({first:g} to {last:g} eV)")
    return out
