"""Secondary-photon production tables (data/gamma_production.bin).

For every nuclide with photon production data in its evaluation: the discrete
lines (lines of equal photon energy merged, all on one incident-energy grid
per nuclide) and the continuum reactions with their spectra.  Nuclides
without an evaluation get no record; of those with one, only the nuclides
listed in WITHOUT_PHOTON_DATA may lack a record, and any other that produces
none, or fails to read, stops the run.
"""
from __future__ import annotations

import multiprocessing
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import gamma_check
import gamma_compact
import gamma_endf
import gamma_h5
import gamma_spectra
from gamma_check import CHECK_ENERGIES
from gamma_grid import evaluate_rule, union_samples
from gamma_sources import MIN_LINE_EV, widen_single
from manifest import ManifestRow, read_manifest
from report import Section
from table_writer import encode_gamma_set

OUTPUT = "gamma_production.bin"
MERGE_TOLERANCE = 1e-6
WORKERS = 15
# The weakest lines and reactions are left out as long as together they stay
# below this share of the nuclide's photon energy production at every
# incident energy.
DROP_SHARE = 0.04
# ... and below this share at the neutron energies of the production check.
CHECK_DROP_SHARE = 0.01
# Most doubles wanted for one nuclide's lines (lines x grid points).
LINE_BUDGET = 6000
SHARE_GRID = np.logspace(-5, np.log10(2e8), 400)
# Nuclides whose stored production may depart from the evaluation's at the
# check energies (gamma_check), with the reason; every other must agree.
CHECK_EXCEPTIONS: dict[str, str] = {}
# Evaluations in the inputs without any photon production data (no MF6 photon
# product, MF12, MF13, nor HDF5 photon product): the only nuclides with an
# evaluation that may end without a record.
WITHOUT_PHOTON_DATA = {
    "n1": "the free neutron",
    "H3": "ENDF/B-VIII.1 gives no photon data",
    "He4": "ENDF/B-VIII.1 gives no photon data",
    "O17": "ENDF/B-VIII.1 gives no photon data",
    "O18": "ENDF/B-VIII.1 gives no photon data",
    "Sr88": "ENDF/B-VIII.1 gives no photon data",
    "Ce140": "ENDF/B-VIII.1 gives no photon data",
    "Ce142": "ENDF/B-VIII.1 gives no photon data",
    "La139": "the ENDF/B-VII.1 HDF5 file has no photon products",
    "Th232": "the ENDF/B-IV (1974) evaluation has no photon data",
}


@dataclass
class Outcome:
    name: str
    record: dict | None
    source: str
    warnings: list = field(default_factory=list)
    notes: list = field(default_factory=list)
    raw_lines: int = 0
    low_lines: int = 0
    primary_lines: int = 0
    averaged_bins: int = 0
    averaging_level: int = 0
    dropped_lines: int = 0
    dropped_reactions: int = 0
    dropped_share: float = 0.0
    spectra: gamma_spectra.SharedStats = field(default_factory=gamma_spectra.SharedStats)
    worst_mix: float = 0.0
    check: gamma_check.CheckResult | None = None


def _read(row: ManifestRow):
    if row.format == "endf+pendf":
        if not gamma_endf.has_photon_data(row.evaluation):
            return None
        return gamma_endf.read_endf(row.evaluation, row.pendf)
    if row.format == "openmc-h5":
        return gamma_h5.read_h5(row.evaluation)
    return None


def _merge_lines(lines) -> list[tuple[float, np.ndarray, np.ndarray]]:
    """Sums lines whose photon energies agree within MERGE_TOLERANCE."""
    ordered = sorted(lines, key=lambda ln: (ln.energy_ev, ln.origin))
    groups: list[list] = []
    for ln in ordered:
        if groups and ln.energy_ev - groups[-1][0].energy_ev <= MERGE_TOLERANCE * ln.energy_ev:
            groups[-1].append(ln)
        else:
            groups.append([ln])
    merged = []
    for group in groups:
        if len(group) == 1:
            merged.append((group[0].energy_ev, group[0].x, group[0].y))
            continue
        grid, mat = union_samples([(g.x, g.y) for g in group])
        merged.append((group[0].energy_ev, grid, mat.sum(axis=0)))
    return merged


def _mean_energy(spectra) -> float:
    return float(np.mean([np.sum(np.diff(e) * 0.5 * (e[1:] * p[1:] + e[:-1] * p[:-1]))
                          for _, e, p in spectra]))


def _drop_weakest(merged, continua):
    """Leaves out the weakest lines and continuum reactions (see DROP_SHARE).

    Weight of an item: its production cross-section times its photon energy
    (mean energy for a continuum), on a fixed incident-energy grid.
    """
    rules = [(e, x, y, ("line", i)) for i, (e, x, y) in enumerate(merged)]
    rules += [(_mean_energy(c.spectra), c.grid, c.xs, ("cont", i)) for i, c in enumerate(continua)]
    # an item narrower than the spacing of SHARE_GRID is seen at its peak
    unseen = [x[np.argmax(y)] for _, x, y, _ in rules if not np.any(evaluate_rule(x, y, SHARE_GRID) > 0)]
    grid = np.union1d(np.union1d(SHARE_GRID, unseen), CHECK_ENERGIES)
    at_check = np.isin(grid, CHECK_ENERGIES)
    items = [(e * evaluate_rule(x, y, grid), key) for e, x, y, key in rules]
    if not items:
        return merged, continua, (0, 0, 0.0)
    weights = np.array([w for w, _ in items])
    total = weights.sum(axis=0)
    active = total > 0
    share = np.where(active, weights / np.where(active, total, 1.0), 0.0)
    peak = share.max(axis=1)
    dropped = np.zeros(len(grid))
    gone = set()
    for k in np.argsort(peak, kind="stable"):
        trial = dropped + share[k]
        if trial.max() > DROP_SHARE or trial[at_check].max() > CHECK_DROP_SHARE:
            break
        dropped = trial
        gone.add(items[k][1])
    kept_lines = [m for i, m in enumerate(merged) if ("line", i) not in gone]
    kept_cont = [c for i, c in enumerate(continua) if ("cont", i) not in gone]
    return kept_lines, kept_cont, (len(merged) - len(kept_lines), len(continua) - len(kept_cont),
                                   float(dropped.max()))


def build_nuclide(row: ManifestRow) -> Outcome:
    source = f"{row.library} ({row.format})"
    prod = _read(row)
    out = Outcome(row.nuclide, None, source)
    if prod is None or not (prod.lines or prod.continua or prod.omissions):
        return out
    out.warnings += [f"{row.nuclide}: left out {text}" for text in prod.omissions]
    out.notes += [f"{row.nuclide}: {text}" for text in prod.notes]
    out.raw_lines = len(prod.lines)
    out.low_lines = prod.low_lines_dropped
    out.primary_lines = prod.primary_lines
    stats = gamma_compact.CompactStats()
    record = {"name": row.nuclide, "line_grid": [], "lines": [], "continuum": []}
    merged = _merge_lines(prod.lines)
    merged, continua, dropped = _drop_weakest(merged, prod.continua)
    out.dropped_lines, out.dropped_reactions, out.dropped_share = dropped
    if merged:
        grid, mat = union_samples([(x, y) for _, x, y in merged])
        grid, mat = gamma_compact.compact(grid, mat, stats, LINE_BUDGET, pinned=CHECK_ENERGIES)
        record["line_grid"] = grid.tolist()
        record["lines"] = [(e, mat[i].tolist()) for i, (e, _, _) in enumerate(merged)]
    for c in continua:
        real = [s for s in c.spectra if not gamma_spectra.is_placeholder(s[1])]
        shared = gamma_spectra.share_grid(gamma_compact.thin_spectra(real, CHECK_ENERGIES), out.spectra)
        out.spectra.placeholders += len(c.spectra) - len(real)
        if len(shared) == 1:
            shared = widen_single(shared, c.grid)
        if len(shared) < 2:
            out.warnings.append(f"{row.nuclide}: left out {c.origin}: no spectrum but placeholders")
            continue
        out.worst_mix = max(out.worst_mix, abs(gamma_spectra.worst_midway_integral(shared) - 1.0))
        g, m = gamma_compact.compact(c.grid, c.xs[None, :], stats, pinned=CHECK_ENERGIES)
        spectra = [(incident, e.tolist(), p.tolist()) for incident, e, p in shared]
        record["continuum"].append({"grid": g.tolist(), "xs": m[0].tolist(), "spectra": spectra})
    out.averaged_bins = stats.averaged_bins
    out.averaging_level = stats.level
    if stats.averaged_span is not None:
        lo, hi = stats.averaged_span
        out.notes.append(f"{row.nuclide}: resonance structure averaged in {stats.averaged_bins} "
                         f"bins between {lo:.3g} and {hi:.3g} eV")
    if record["lines"] or record["continuum"]:
        out.record = record
        out.check = gamma_check.check(prod, record)
    else:
        out.warnings.append(f"{row.nuclide}: photon data present but nothing usable")
    return out


def _build_named(row: ManifestRow) -> Outcome:
    """build_nuclide, with the nuclide named when its evaluation cannot be read.

    A missing module is no fault of one evaluation and propagates as it is."""
    try:
        return build_nuclide(row)
    except ImportError:
        raise
    except Exception as exc:
        raise RuntimeError(f"{row.nuclide}: reading {row.evaluation.name} failed: {exc!r}") from exc


def build_all(nuclear_data: Path, workers: int = WORKERS) -> list[Outcome]:
    rows = [r for r in read_manifest(nuclear_data) if r.format in ("endf+pendf", "openmc-h5")]
    # largest files first so the pool ends together
    order = sorted(rows, key=lambda r: -(r.evaluation.stat().st_size + (r.pendf.stat().st_size if r.pendf else 0)))
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        done = pool.map(_build_named, order, chunksize=1)
    by_name = {o.name: o for o in done}
    return [by_name[r.nuclide] for r in rows]


def build(nuclear_data: Path, section: Section) -> dict[str, bytes]:
    manifest = read_manifest(nuclear_data)
    outcomes = build_all(nuclear_data)
    _require_records(outcomes)
    records = [o.record for o in outcomes if o.record is not None]
    payload = encode_gamma_set(records)
    _report(section, manifest, outcomes, records, payload)
    _report_checks(section, outcomes)
    _require_checks(outcomes)
    return {OUTPUT: payload}


def _require_checks(outcomes: list[Outcome]) -> None:
    """Mixed spectra keep their integral; production agrees with the evaluation."""
    low, high = gamma_spectra.MIX_BOUNDS
    text = [f"{o.name}: a spectrum mixed midway integrates to 1{o.worst_mix:+.3g} at worst"
            for o in outcomes if o.record is not None and not low <= 1 + o.worst_mix <= high]
    text += [f"{o.name}: {f}" for o in outcomes if o.check is not None and o.name not in CHECK_EXCEPTIONS
             for f in o.check.failures]
    text += [f"{name}: listed in CHECK_EXCEPTIONS, yet agrees with its evaluation" for name in CHECK_EXCEPTIONS
             if not any(o.name == name and o.check is not None and o.check.failures for o in outcomes)]
    if text:
        raise RuntimeError("secondary-photon tables not written:\n  " + "\n  ".join(text))


def _report_checks(section: Section, outcomes: list[Outcome]) -> None:
    checked = [o for o in outcomes if o.check is not None]
    spectra = gamma_spectra.SharedStats()
    for o in checked:
        for key in ("placeholders", "spectra", "loosened", "untilted"):
            setattr(spectra, key, getattr(spectra, key) + getattr(o.spectra, key))
        spectra.worst_tilt = max(spectra.worst_tilt, o.spectra.worst_tilt)
    section.line(f"spectra: {spectra.spectra} on one photon grid per reaction; {spectra.placeholders} "
                 f"placeholder spectra (all photons below {gamma_spectra.PLACEHOLDER_EV:g} eV) dropped; "
                 f"largest linear correction of a spectrum's moments {spectra.worst_tilt:.3g}; "
                 f"{spectra.loosened} reactions on a loosened grid; {spectra.untilted} spectra without "
                 f"the moment correction")
    section.line(f"mixed spectra midway between incident energies: integral within "
                 f"1 ± {max((o.worst_mix for o in checked), default=0.0):.2g}")
    section.line(f"photon-energy production against the evaluation, {len(checked)} nuclides "
                 f"(total within {gamma_check.TOTAL_TOLERANCE:.0%}, lines carrying "
                 f"{gamma_check.LINE_SHARE:.0%} within {gamma_check.LINE_TOLERANCE:.0%}):")
    for k, e in enumerate(CHECK_ENERGIES):
        devs = [(abs(o.check.totals[k][2] / o.check.totals[k][1] - 1), o.name)
                for o in checked if o.check.totals[k][1] > 0]
        worst = max(devs, default=(0.0, "-"))
        section.line(f"  {e:g} eV: {len(devs)} nuclides with production, largest deviation "
                     f"{worst[0]:.2%} ({worst[1]})")
    lines = [(abs(st / ev - 1), o.name, e, eg) for o in checked for e, eg, ev, st in o.check.lines]
    if lines:
        worst = max(lines)
        section.line(f"  lines carrying {gamma_check.LINE_SHARE:.0%} or more: {len(lines)}, largest deviation "
                     f"{worst[0]:.2%} ({worst[1]}, {worst[3] / 1e6:.5g} MeV at {worst[2]:g} eV)")
    for o in checked:
        if o.check.failures and o.name in CHECK_EXCEPTIONS:
            section.warn(f"{o.name}: excepted from the production check, {CHECK_EXCEPTIONS[o.name]}: "
                         + "; ".join(o.check.failures))


def _require_records(outcomes: list[Outcome]) -> None:
    """Every nuclide with an evaluation has a record, except those listed."""
    missing = [o for o in outcomes if o.record is None and o.name not in WITHOUT_PHOTON_DATA]
    stale = [o.name for o in outcomes if o.record is not None and o.name in WITHOUT_PHOTON_DATA]
    if missing or stale:
        text = [f"{o.name}: {o.source} produced no record ({'; '.join(o.warnings) or 'no photon data'})"
                for o in missing]
        text += [f"{name}: listed as without photon data, yet has a record" for name in stale]
        raise RuntimeError("secondary-photon tables not written:\n  " + "\n  ".join(text))


def _report(section: Section, manifest, outcomes, records, payload: bytes) -> None:
    n_lines = sum(len(r["lines"]) for r in records)
    n_cont = sum(len(r["continuum"]) for r in records)
    n_spectra = sum(len(c["spectra"]) for r in records for c in r["continuum"])
    both = sum(1 for r in records if r["lines"] and r["continuum"])
    only_lines = sum(1 for r in records if r["lines"] and not r["continuum"])
    only_cont = sum(1 for r in records if r["continuum"] and not r["lines"])
    line_doubles = sum(len(r["line_grid"]) * (len(r["lines"]) + 1) for r in records)
    section.line(f"nuclides with records: {len(records)} ({only_lines} lines only, "
                 f"{only_cont} continuum only, {both} both)")
    section.line(f"lines: {n_lines} (from {sum(o.raw_lines for o in outcomes)} before merging equal "
                 f"energies); continuum reactions: {n_cont}; spectra: {n_spectra}")
    grids = [len(r["line_grid"]) for r in records if r["lines"]]
    if grids:
        section.line(f"line grids: {min(grids)} to {max(grids)} points; "
                     f"{line_doubles} doubles before sharing")
    section.line(f"lines below {int(MIN_LINE_EV)} eV left out: "
                 f"{sum(o.low_lines for o in outcomes)}")
    section.line(f"primary photons (energy rises with the neutron energy) stored at their "
                 f"zero-energy value: {sum(o.primary_lines for o in outcomes)}")
    section.line(f"file size: {len(payload)} bytes")
    for row in manifest:
        if row.format == "none":
            section.warn(f"{row.nuclide}: no evaluation in the inputs, no photon record")
        elif row.format == "pendf":
            section.warn(f"{row.nuclide}: PENDF only ({row.library}), no photon data, no record")
    for o in outcomes:
        if o.record is None:
            section.warn(f"{o.name}: {o.source}: no record, {WITHOUT_PHOTON_DATA[o.name]} "
                         f"(listed in WITHOUT_PHOTON_DATA)")
    for o in outcomes:
        if o.record is not None:
            r = o.record
            section.line(f"{o.name}: {o.source}: {len(r['lines'])} lines on {len(r['line_grid'])} "
                         f"points, {len(r['continuum'])} continuum reactions")
    for o in outcomes:
        for text in o.warnings:
            section.warn(text)
        for text in o.notes:
            section.line(text)
