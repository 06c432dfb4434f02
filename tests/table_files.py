"""Reader of the built-in energy-table sets in data/ (format HCTSET01) and of
data/nuclide_tables.inc, for the data tests."""
from __future__ import annotations

import math
import re
import struct
from pathlib import Path

import numpy as np

DATA = Path(__file__).resolve().parents[1] / "data"
HEADER = struct.Struct("<8sQQ")
RECORD = struct.Struct("<16sQQQ")


def read_table_set(path: Path) -> dict[str, tuple[np.ndarray, np.ndarray]]:
    """name -> (energies, values), in stored order."""
    raw = path.read_bytes()
    magic, count, doubles = HEADER.unpack_from(raw, 0)
    if magic != b"HCTSET01":
        raise ValueError(f"{path.name}: bad magic {magic!r}")
    pool_start = HEADER.size + count * RECORD.size
    if len(raw) != pool_start + 8 * doubles:
        raise ValueError(f"{path.name}: size does not match its header")
    pool = np.frombuffer(raw, dtype="<f8", count=doubles, offset=pool_start)
    tables = {}
    for i in range(count):
        name, e_off, v_off, n = RECORD.unpack_from(raw, HEADER.size + i * RECORD.size)
        if e_off + n > doubles or v_off + n > doubles:
            raise ValueError(f"{path.name}: record {i} points outside the pool")
        tables[name.rstrip(b"\0").decode("ascii")] = (pool[e_off:e_off + n], pool[v_off:v_off + n])
    return tables


def interpolate(energies, values, x: float) -> float | None:
    """The module's rule: log-log where both energies and values are > 0,
    else linear; the right-hand value at a step; None outside the grid."""
    n = len(energies)
    if n < 2 or not energies[0] <= x <= energies[-1]:
        return None
    l = min(int(np.searchsorted(energies, x, side="right")) - 1, n - 2)
    x0, x1, y0, y1 = energies[l], energies[l + 1], values[l], values[l + 1]
    if x1 == x0:
        return float(values[n - 1])
    if x0 > 0 and x1 > 0 and y0 > 0 and y1 > 0:
        return math.exp(math.log(y0) + (math.log(x) - math.log(x0))
                        / (math.log(x1) - math.log(x0)) * (math.log(y1) - math.log(y0)))
    return float(y0 + (x - x0) / (x1 - x0) * (y1 - y0))


def read_nuclide_tables(path: Path = DATA / "nuclide_tables.inc"):
    """(masses {nuclide: u}, compositions {element: [(nuclide, fraction)]})."""
    text = path.read_text(encoding="ascii")
    masses_part, abundance_part = text.split("kNaturalAbundanceTable")
    masses = {m[1]: float(m[2]) for m in re.finditer(r'\{"(\w+)", ([-+.\deE]+)\}', masses_part)}
    compositions: dict[str, list[tuple[str, float]]] = {}
    for m in re.finditer(r'\{"(\w+)", "(\w+)", ([-+.\deE]+)\}', abundance_part):
        compositions.setdefault(m[1], []).append((m[2], float(m[3])))
    return masses, compositions
