"""The neutron key set and how to open its evaluations."""
from __future__ import annotations

import csv
import lzma
from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class ManifestRow:
    nuclide: str
    reachable: bool          # resolvable from a material (a key of the atomic masses)
    library: str             # "ENDF/B-VIII.1", ... or "-"
    format: str              # "endf+pendf", "pendf", "openmc-h5" or "none"
    evaluation: Path | None  # ENDF-6 file (xz) or HDF5 file
    pendf: Path | None       # PENDF file (xz)


def read_manifest(nuclear_data: Path) -> list[ManifestRow]:
    neutron = nuclear_data / "neutron"
    rows = []
    with open(neutron / "MANIFEST.tsv", newline="") as handle:
        for rec in csv.DictReader(handle, delimiter="\t"):
            rows.append(ManifestRow(
                nuclide=rec["nuclide"],
                reachable=rec["in_natural_or_listed_masses"] == "yes",
                library=rec["library"],
                format=rec["format"],
                evaluation=None if rec["evaluation"] == "-" else neutron / rec["evaluation"],
                pendf=None if rec["pendf"] == "-" else neutron / rec["pendf"],
            ))
    return rows


def read_text(path: Path) -> str:
    """Whole text of a plain or xz-compressed file."""
    if path.suffix == ".xz":
        with lzma.open(path, "rt", encoding="ascii", errors="replace") as handle:
            return handle.read()
    return path.read_text(encoding="ascii", errors="replace")
