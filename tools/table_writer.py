"""The one writer of the built-in binary tables.

Every file is little-endian and 8-byte aligned, so the module reads it in
place (no parsing, no copying at import).  Offsets count doubles from the
start of the file's pool of doubles.  Identical arrays are stored once.

Energy-table set (magic b"HCTSET01"):
    u64 record_count, u64 double_count
    record_count x { char name[16] (NUL padded); u64 energies_offset;
                     u64 values_offset; u64 length }
    double_count x f64

Gamma production set (magic b"HCGAMMA1"):
    u64 nuclide_count, line_count, reaction_count, spectrum_count, double_count
    nuclide_count x { char name[16]; u64 line_grid_offset, line_grid_length,
                      first_line, line_count, first_reaction, reaction_count }
    line_count x { f64 photon_energy_ev; u64 xs_offset }   (length = the
                      nuclide's line grid length)
    reaction_count x { u64 grid_offset, grid_length, xs_offset,
                       first_spectrum, spectrum_count }
    spectrum_count x { f64 incident_energy_ev; u64 energies_offset,
                       probabilities_offset, length }
    double_count x f64

G-P build-up coefficient set (magic b"HCGPSET1"):
    u64 material_count, u64 double_count
    material_count x { char name[16]; u64 energies_offset;
                       u64 coefficients_offset; u64 slopes_offset; u64 length;
                       f64 k_edge_ev (0 for none) }
    double_count x f64
  coefficients and slopes hold `length` rows of five doubles (b, c, a, Xk, d),
  one row per energy.

Moderation set (magic b"HCMODER1"):
    u64 nuclide_count, u64 group_count
    (group_count + 1) x f64 group bounds, eV, ascending
    nuclide_count x { char name[16]; f64 thermal_absorption_b;
                      f64 thermal_transport_b; group_count x f64 transport_b;
                      group_count x f64 slowing_down_power_b }

Radionuclide set (magic b"HCRADNU1"):
    u64 nuclide_count, u64 progeny_count, u64 line_count
    nuclide_count x { char name[16] ("Cs-137", "Am-242m"); f64 half_life_s;
                      u64 first_progeny, progeny_count; u64 first_photon_line,
                      photon_line_count; u64 first_neutron_line, neutron_line_count }
    progeny_count x { u64 nuclide_index; f64 branching_fraction }
    line_count x { f64 energy_ev; f64 particles_per_decay }  (ascending energy
                      within each nuclide's photon and neutron runs)

Group set (magic b"HCGROUP2"):
    u64 nuclide_count, u64 group_count
    (group_count + 1) x f64 group bounds, eV, ascending (the thermal groups first)
    nuclide_count x { char name[16]; group_count x f64 transport_b;
                      group_count x f64 forward_b;
                      group_count (group_count + 1) / 2 x f64 transfer_b;
                      group_count (group_count - 1) / 2 x f64 upscatter_b }
  transfer_b holds, for each group g in ascending order, the g + 1 values into the groups
  0..g, the transport correction taken off the diagonal; upscatter_b, for each group g, the
  group_count - 1 - g values into the groups g + 1.. above it.

Records of every set are sorted by name in byte order.
"""
from __future__ import annotations

import math
import struct
from pathlib import Path
from typing import Iterable, Sequence

NAME_BYTES = 16


class DoublePool:
    """Appends arrays of doubles, storing each distinct array once."""

    def __init__(self) -> None:
        self._chunks: list[bytes] = []
        self._offsets: dict[bytes, int] = {}
        self.count = 0

    def add(self, values: Sequence[float]) -> int:
        for v in values:
            if not math.isfinite(v):
                raise ValueError(f"non-finite value in table: {v!r}")
        raw = struct.pack(f"<{len(values)}d", *values)
        found = self._offsets.get(raw)
        if found is not None:
            return found
        offset = self.count
        self._offsets[raw] = offset
        self._chunks.append(raw)
        self.count += len(values)
        return offset

    def payload(self) -> bytes:
        return b"".join(self._chunks)


def _name_field(name: str) -> bytes:
    raw = name.encode("ascii")
    if len(raw) >= NAME_BYTES:
        raise ValueError(f"table name too long: {name!r}")
    return raw.ljust(NAME_BYTES, b"\0")


def _check_table(name: str, energies: Sequence[float], values: Sequence[float]) -> None:
    if len(energies) != len(values) or len(energies) < 2:
        raise ValueError(f"{name}: grid and values must have the same length >= 2")
    for i in range(1, len(energies)):
        if energies[i] < energies[i - 1]:
            raise ValueError(f"{name}: energies decrease at index {i}")
        if i >= 2 and energies[i] == energies[i - 1] == energies[i - 2]:
            raise ValueError(f"{name}: energy repeated three times at index {i}")
    if any(v < 0 or not math.isfinite(v) for v in values):
        raise ValueError(f"{name}: negative or non-finite value")


def _sorted_by_name(items: Iterable, key) -> list:
    return sorted(items, key=lambda item: key(item).encode("ascii"))


def encode_table_set(tables: Iterable[tuple[str, Sequence[float], Sequence[float]]]) -> bytes:
    """tables: (name, energies_ev, values); returns the file contents."""
    pool = DoublePool()
    records = []
    for name, energies, values in _sorted_by_name(tables, key=lambda t: t[0]):
        _check_table(name, energies, values)
        records.append((name, pool.add(energies), pool.add(values), len(energies)))
    names = [r[0] for r in records]
    if len(set(names)) != len(names):
        raise ValueError("duplicate table names")
    out = [b"HCTSET01", struct.pack("<QQ", len(records), pool.count)]
    for name, e_off, v_off, n in records:
        out.append(_name_field(name) + struct.pack("<QQQ", e_off, v_off, n))
    out.append(pool.payload())
    return b"".join(out)


def encode_gamma_set(nuclides: Iterable[dict]) -> bytes:
    """nuclides: dicts with keys
        name: str
        line_grid: list of incident energies (eV), [] when no lines
        lines: list of (photon_energy_ev, xs_list) with len(xs_list) == len(line_grid),
               ascending photon energy
        continuum: list of dicts {grid, xs, spectra: [(incident_ev, energies, probabilities)]}
    """
    pool = DoublePool()
    nuc_rows, line_rows, reaction_rows, spectrum_rows = [], [], [], []
    for nuc in _sorted_by_name(nuclides, key=lambda n: n["name"]):
        grid = list(nuc["line_grid"])
        lines = nuc["lines"]
        if lines and len(grid) < 2:
            raise ValueError(f"{nuc['name']}: lines need a grid of at least 2 points")
        grid_off = pool.add(grid) if grid else 0
        first_line = len(line_rows)
        last_e = -math.inf
        for e_ph, xs in lines:
            if e_ph < last_e:
                raise ValueError(f"{nuc['name']}: line energies not ascending")
            last_e = e_ph
            _check_table(nuc["name"], grid, xs)
            line_rows.append(struct.pack("<dQ", float(e_ph), pool.add(xs)))
        first_reaction = len(reaction_rows)
        for reaction in nuc["continuum"]:
            _check_table(nuc["name"], reaction["grid"], reaction["xs"])
            spectra = reaction["spectra"]
            if len(spectra) < 2:
                raise ValueError(f"{nuc['name']}: a continuum reaction needs >= 2 spectra")
            first_spectrum = len(spectrum_rows)
            last_inc = -math.inf
            for incident, energies, probs in spectra:
                if not incident > last_inc:
                    raise ValueError(f"{nuc['name']}: spectra not strictly ascending")
                last_inc = incident
                _check_table(nuc["name"], energies, probs)
                spectrum_rows.append(struct.pack(
                    "<dQQQ", float(incident), pool.add(energies), pool.add(probs), len(energies)))
            reaction_rows.append(struct.pack(
                "<QQQQQ", pool.add(reaction["grid"]), len(reaction["grid"]), pool.add(reaction["xs"]),
                first_spectrum, len(spectra)))
        nuc_rows.append(_name_field(nuc["name"]) + struct.pack(
            "<QQQQQQ", grid_off, len(grid), first_line, len(lines),
            first_reaction, len(nuc["continuum"])))
    header = struct.pack("<QQQQQ", len(nuc_rows), len(line_rows), len(reaction_rows),
                         len(spectrum_rows), pool.count)
    return b"".join([b"HCGAMMA1", header, *nuc_rows, *line_rows, *reaction_rows,
                     *spectrum_rows, pool.payload()])


def encode_gp_set(materials: Iterable[tuple[str, Sequence[float], Sequence[float], Sequence[float], float]]) -> bytes:
    """materials: (name, energies_ev, coefficients, slopes, k_edge_ev), coefficients and
    slopes row-major with five values per energy, k_edge_ev 0 for none; returns the file
    contents."""
    pool = DoublePool()
    records = []
    for name, energies, coefficients, slopes, edge in _sorted_by_name(materials, key=lambda m: m[0]):
        n = len(energies)
        if n < 2 or len(coefficients) != 5 * n or len(slopes) != 5 * n:
            raise ValueError(f"{name}: need >= 2 energies and five coefficients and slopes per energy")
        if any(not b > a for a, b in zip(energies, energies[1:])) or not energies[0] > 0:
            raise ValueError(f"{name}: energies must be positive and rise strictly")
        if edge != 0 and not energies[0] < edge <= energies[-1]:
            raise ValueError(f"{name}: K edge {edge} eV outside the grid")
        records.append((name, pool.add(energies), pool.add(coefficients), pool.add(slopes), n, float(edge)))
    names = [r[0] for r in records]
    if len(set(names)) != len(names):
        raise ValueError("duplicate material names")
    out = [b"HCGPSET1", struct.pack("<QQ", len(records), pool.count)]
    for name, e_off, c_off, s_off, n, edge in records:
        out.append(_name_field(name) + struct.pack("<QQQQd", e_off, c_off, s_off, n, edge))
    out.append(pool.payload())
    return b"".join(out)


def encode_moderation_set(bounds: Sequence[float],
                          nuclides: Iterable[tuple[str, float, float, Sequence[float], Sequence[float]]]) -> bytes:
    """nuclides: (name, thermal absorption, thermal transport, group transport,
    group slowing-down power), barns; returns the file contents."""
    groups = len(bounds) - 1
    if groups < 1 or any(not b > a for a, b in zip(bounds, bounds[1:])) or not bounds[0] > 0:
        raise ValueError("group bounds must be positive and rise strictly")
    records = _sorted_by_name(nuclides, key=lambda n: n[0])
    names = [r[0] for r in records]
    if len(set(names)) != len(names):
        raise ValueError("duplicate nuclide names")
    out = [b"HCMODER1", struct.pack("<QQ", len(records), groups), struct.pack(f"<{groups + 1}d", *bounds)]
    for name, absorption, transport, group_transport, group_slowing in records:
        values = [absorption, transport, *group_transport, *group_slowing]
        if len(group_transport) != groups or len(group_slowing) != groups:
            raise ValueError(f"{name}: need {groups} group values")
        if any(not (math.isfinite(v) and v >= 0) for v in values):
            raise ValueError(f"{name}: cross-sections must be finite and >= 0")
        out.append(_name_field(name) + struct.pack(f"<{len(values)}d", *values))
    return b"".join(out)


def encode_group_set(bounds: Sequence[float],
                     nuclides: Iterable[tuple[str, Sequence[float], Sequence[float], Sequence[float],
                                              Sequence[float]]]) -> bytes:
    """nuclides: (name, transport, forward, transfer lower triangle, up-scatter upper triangle),
    barns; returns the file contents."""
    groups = len(bounds) - 1
    if groups < 1 or any(not b > a for a, b in zip(bounds, bounds[1:])) or not bounds[0] > 0:
        raise ValueError("group bounds must be positive and rise strictly")
    records = _sorted_by_name(nuclides, key=lambda n: n[0])
    names = [r[0] for r in records]
    if len(set(names)) != len(names):
        raise ValueError("duplicate nuclide names")
    out = [b"HCGROUP2", struct.pack("<QQ", len(records), groups), struct.pack(f"<{groups + 1}d", *bounds)]
    triangle = groups * (groups + 1) // 2
    upper = groups * (groups - 1) // 2
    for name, transport, forward, transfer, upscatter in records:
        if len(transport) != groups or len(forward) != groups or len(transfer) != triangle or len(upscatter) != upper:
            raise ValueError(f"{name}: need {groups} group values, {triangle} transfers and {upper} up-scatters")
        values = [*transport, *forward, *transfer, *upscatter]
        if any(not math.isfinite(v) for v in values) or any(v < 0 for v in transport):
            raise ValueError(f"{name}: cross-sections must be finite, transport >= 0")
        out.append(_name_field(name) + struct.pack(f"<{len(values)}d", *values))
    return b"".join(out)


def write_if_changed(path: Path, payload: bytes) -> bool:
    """Writes payload unless the file already holds it; returns True if written."""
    if path.exists() and path.read_bytes() == payload:
        return False
    path.write_bytes(payload)
    return True


def encode_radionuclide_set(nuclides: Iterable[dict]) -> bytes:
    """nuclides: dicts with keys name, half_life_s, progeny [(name, branching fraction)],
    photon_lines and neutron_lines [(energy_ev, yield per decay)] ascending in energy;
    progeny must name nuclides of the set.  Returns the file contents."""
    records = _sorted_by_name(nuclides, key=lambda n: n["name"])
    index = {n["name"]: i for i, n in enumerate(records)}
    if len(index) != len(records):
        raise ValueError("duplicate nuclide names")
    rows, progeny_rows, line_rows = [], [], []
    for nuc in records:
        name = nuc["name"]
        if not (nuc["half_life_s"] > 0 and math.isfinite(nuc["half_life_s"])):
            raise ValueError(f"{name}: half-life must be positive and finite")
        first_progeny = len(progeny_rows)
        for progeny, fraction in nuc["progeny"]:
            if progeny not in index or not 0 < fraction <= 1:
                raise ValueError(f"{name}: bad progeny {progeny!r} with branching {fraction}")
            progeny_rows.append(struct.pack("<Qd", index[progeny], float(fraction)))
        starts = []
        for key in ("photon_lines", "neutron_lines"):
            starts.append(len(line_rows))
            last = 0.0
            for energy, per_decay in nuc[key]:
                if not (energy > last and per_decay > 0 and math.isfinite(energy) and math.isfinite(per_decay)):
                    raise ValueError(f"{name}: {key} must have positive yields at strictly rising energies")
                last = energy
                line_rows.append(struct.pack("<dd", float(energy), float(per_decay)))
        rows.append(_name_field(name) + struct.pack(
            "<dQQQQQQ", float(nuc["half_life_s"]), first_progeny, len(nuc["progeny"]),
            starts[0], len(nuc["photon_lines"]), starts[1], len(nuc["neutron_lines"])))
    header = struct.pack("<QQQ", len(rows), len(progeny_rows), len(line_rows))
    return b"".join([b"HCRADNU1", header, *rows, *progeny_rows, *line_rows])
