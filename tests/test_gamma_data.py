"""The built-in secondary-photon production set, read straight from its file."""
from __future__ import annotations

import csv
import lzma
import math
import struct
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[1]
DATA_FILE = REPO / "data" / "gamma_production.bin"
NUCLEAR_DATA = Path(__file__).parents[1].parent / "shared" / "nuclear-data"


class GammaSet:
    """Minimal reader of the HCGAMMA1 layout."""

    def __init__(self, raw: bytes):
        assert raw[:8] == b"HCGAMMA1"
        n_nuc, n_line, n_reac, n_spectra, n_dbl = struct.unpack_from("<5Q", raw, 8)
        pos = 48
        self.nuclides = []
        for _ in range(n_nuc):
            name = raw[pos:pos + 16].rstrip(b"\0").decode()
            fields = struct.unpack_from("<6Q", raw, pos + 16)
            self.nuclides.append((name, *fields))
            pos += 64
        self.lines = [struct.unpack_from("<dQ", raw, pos + 16 * i) for i in range(n_line)]
        pos += 16 * n_line
        self.reactions = [struct.unpack_from("<5Q", raw, pos + 40 * i) for i in range(n_reac)]
        pos += 40 * n_reac
        self.spectra = [struct.unpack_from("<dQQQ", raw, pos + 32 * i) for i in range(n_spectra)]
        pos += 32 * n_spectra
        self.pool = np.frombuffer(raw, dtype="<f8", count=n_dbl, offset=pos)
        self.size_ok = pos + 8 * n_dbl == len(raw)

    def array(self, offset: int, length: int) -> np.ndarray:
        return self.pool[offset:offset + length]

    def record(self, name: str) -> dict | None:
        for nuc in self.nuclides:
            if nuc[0] == name:
                break
        else:
            return None
        _, grid_off, grid_len, first_line, n_lines, first_reac, n_reac = nuc
        grid = self.array(grid_off, grid_len) if grid_len else np.zeros(0)
        lines = [(e, self.array(off, grid_len)) for e, off in self.lines[first_line:first_line + n_lines]]
        continuum = []
        for g_off, g_len, xs_off, first, count in self.reactions[first_reac:first_reac + n_reac]:
            spectra = [(inc, self.array(e_off, n), self.array(p_off, n))
                       for inc, e_off, p_off, n in self.spectra[first:first + count]]
            continuum.append((self.array(g_off, g_len), self.array(xs_off, g_len), spectra))
        return {"grid": grid, "lines": lines, "continuum": continuum}


def rule(energies: np.ndarray, values: np.ndarray, x: float) -> float:
    """The module's interpolation rule; 0 outside the grid."""
    n = len(energies)
    if n < 2 or x < energies[0] or x > energies[-1]:
        return 0.0
    l = min(int(np.searchsorted(energies, x, side="right")) - 1, n - 2)
    x0, x1, y0, y1 = energies[l], energies[l + 1], values[l], values[l + 1]
    if x1 == x0:
        return float(values[-1]) if l == n - 2 else float(y1)
    if min(x0, x1, y0, y1) > 0:
        return float(math.exp(math.log(y0) + (math.log(x) - math.log(x0)) / (math.log(x1) - math.log(x0))
                              * (math.log(y1) - math.log(y0))))
    return float(y0 + (x - x0) / (x1 - x0) * (y1 - y0))


def line_xs(rec: dict, energy_ev: float, neutron_ev: float, rel: float = 2e-3) -> float:
    total = 0.0
    for e, xs in rec["lines"]:
        if abs(e - energy_ev) <= rel * energy_ev:
            total += rule(rec["grid"], xs, neutron_ev)
    return total


@pytest.fixture(scope="module")
def gamma() -> GammaSet:
    return GammaSet(DATA_FILE.read_bytes())


def check_table(energies: np.ndarray, values: np.ndarray) -> None:
    assert len(energies) == len(values) >= 2
    assert np.all(np.diff(energies) >= 0)
    triple = (energies[2:] == energies[1:-1]) & (energies[1:-1] == energies[:-2])
    assert not triple.any()
    assert np.all(np.isfinite(values)) and np.all(values >= 0)


def test_layout_and_invariants(gamma):
    assert gamma.size_ok
    names = [n[0].encode() for n in gamma.nuclides]
    assert names == sorted(names) and len(set(names)) == len(names)
    assert np.all(np.isfinite(gamma.pool))
    for name, *_ in gamma.nuclides:
        rec = gamma.record(name)
        assert rec["lines"] or rec["continuum"], name
        if rec["lines"]:
            check_table(rec["grid"], rec["lines"][0][1])
            energies = [e for e, _ in rec["lines"]]
            assert all(b > a for a, b in zip(energies, energies[1:])), name
            for _, xs in rec["lines"]:
                check_table(rec["grid"], xs)
                assert xs.max() > 0
        for grid, xs, spectra in rec["continuum"]:
            check_table(grid, xs)
            assert len(spectra) >= 2
            incident = [s[0] for s in spectra]
            assert all(b > a for a, b in zip(incident, incident[1:])), name
            for _, e, p in spectra:
                check_table(e, p)
                assert e[0] >= 0


def test_spectra_integrate_to_one(gamma):
    worst = 0.0
    for name, *_ in gamma.nuclides:
        for _, _, spectra in gamma.record(name)["continuum"]:
            for _, e, p in spectra:
                area = float(np.sum(np.diff(e) * 0.5 * (p[1:] + p[:-1])))
                worst = max(worst, abs(area - 1.0))
    assert worst < 0.03


def manifest_rows() -> list[dict]:
    with open(NUCLEAR_DATA / "neutron" / "MANIFEST.tsv", newline="") as handle:
        return list(csv.DictReader(handle, delimiter="\t"))


@pytest.mark.parametrize("name", ["O18", "Mn55", "Th232", "C13x", "fe56"])
def test_no_record_without_photon_data(gamma, name):
    assert gamma.record(name) is None


def test_no_record_for_nuclides_without_evaluation(gamma):
    if not NUCLEAR_DATA.exists():
        pytest.skip("shared nuclear data (../shared/nuclear-data) not present")
    missing = [r["nuclide"] for r in manifest_rows() if r["format"] == "none"]
    assert missing
    assert [n for n in missing if gamma.record(n) is not None] == []


# Binding energies from atomic masses (u): the capture gamma of hydrogen-2
# carries the neutron separation energy of tritium minus the recoil.
U_EV = 931.49410242e6
M_N, M_H2, M_H3 = 1.00866491595, 2.01410177812, 3.01604928132


def test_deuterium_capture_line(gamma):
    rec = gamma.record("H2")
    q = (M_N + M_H2 - M_H3) * U_EV
    e_gamma = q - q * q / (2 * M_H3 * U_EV)
    assert len(rec["lines"]) == 1
    energy, xs = rec["lines"][0]
    assert energy == pytest.approx(e_gamma, rel=2e-4, abs=0)
    # capture follows 1/v at low energies: ~0.5 mb at thermal
    assert rule(rec["grid"], xs, 0.0253) == pytest.approx(5.1e-4, rel=0.05, abs=0)
    assert rule(rec["grid"], xs, 1e-5) == pytest.approx(5.1e-4 * math.sqrt(0.0253 / 1e-5), rel=0.05, abs=0)


M_H1 = 1.00782503224


def capture_photon_ev(q_ev: float, m_target_u: float, neutron_ev: float) -> float:
    """Photon energy of A(n,γ)B for a photon emitted at right angles in the
    centre of mass, where the Doppler shift vanishes to first order:
    E_cm = (s − M_B²) / (2√s), times γ of the centre of mass (relativistic
    two-body kinematics)."""
    m_n, m_a = M_N * U_EV, m_target_u * U_EV
    m_b = m_n + m_a - q_ev
    s = (m_n + m_a) ** 2 + 2 * m_a * neutron_ev
    return (s - m_b ** 2) / (2 * math.sqrt(s)) * (neutron_ev + m_n + m_a) / math.sqrt(s)


def lines_at(rec: dict, neutron_ev: float) -> list[tuple[float, float]]:
    out = [(e, rule(rec["grid"], xs, neutron_ev)) for e, xs in rec["lines"]]
    return [(e, v) for e, v in out if v > 0]


def test_hydrogen_capture_line(gamma):
    """H1 emits one photon per capture: the deuteron binding energy less the
    recoil for slow neutrons, rising with the neutron energy above."""
    rec = gamma.record("H1")
    assert rec is not None and not rec["continuum"]
    q = (M_N + M_H1 - M_H2) * U_EV
    slow = lines_at(rec, 0.0253)
    assert len(slow) == 1
    # the evaluation's Q (2.224648 MeV) lies 82 eV above the one of the atomic masses
    assert slow[0][0] == pytest.approx(q - q * q / (2 * M_H2 * U_EV), rel=5e-5, abs=0)
    assert slow[0][0] == pytest.approx(2.2233e6, rel=2e-5, abs=0)
    # 1/v capture: 0.332 b at thermal
    assert slow[0][1] == pytest.approx(0.332, rel=0.01, abs=0)
    for neutron_ev in [1e4, 1e5, 1e6, 2e6, 1.41e7, 1.99e7]:
        here = lines_at(rec, neutron_ev)
        assert len(here) == 1, neutron_ev
        assert here[0][0] == pytest.approx(capture_photon_ev(q, M_H1, neutron_ev), rel=0.0101, abs=0), neutron_ev


def test_iron56_first_level_line(gamma):
    rec = gamma.record("Fe56")
    level_ev, awr = 846778.0, 55.454
    threshold = level_ev * (awr + 1) / awr
    assert line_xs(rec, level_ev, 0.98 * threshold) == 0.0
    assert line_xs(rec, level_ev, 1.1 * threshold) > 0.0
    # the first level decays once per cascade, so at 14 MeV the line can not
    # exceed the nonelastic cross-section of iron (about 1.4 b); the direct
    # and cascade feeding of discrete levels alone gives a few tenths of a barn
    assert 0.05 < line_xs(rec, level_ev, 1.4e7) < 1.45


@pytest.mark.parametrize("name, energy_ev", [
    ("C12", 4438900.0),      # first excited state of carbon-12
    ("O16", 6129000.0),      # the 6.13 MeV state of oxygen-16
    ("Pb208", 2614500.0),    # the 2.61 MeV state of lead-208
])
def test_inelastic_lines_at_14_mev(gamma, name, energy_ev):
    rec = gamma.record(name)
    assert rec is not None
    present = [e for e, _ in rec["lines"] if abs(e - energy_ev) < 2e-3 * energy_ev]
    if name == "Pb208" and not present:
        # the lead-208 library gives its photons as tabulated continua
        assert rec["continuum"]
        return
    assert present
    assert line_xs(rec, energy_ev, 1.4e7) > 0.01
    assert line_xs(rec, energy_ev, 0.5 * energy_ev) == 0.0


def read_pendf_mf3(path: Path, mt: int) -> tuple[np.ndarray, np.ndarray]:
    with lzma.open(path, "rt") as handle:
        text = [ln for ln in handle if ln[70:72] == " 3" and int(ln[72:75]) == mt]
    head = text[1]
    nr, npts = int(head[44:55]), int(head[55:66])
    body = text[2 + (nr + 2) // 3:]
    nums = []
    for ln in body:
        for k in range(6):
            f = ln[11 * k:11 * k + 11].strip()
            if f:
                f = f[0] + f[1:].replace("+", "e+").replace("-", "e-")
                nums.append(float(f))
    data = np.array(nums[:2 * npts]).reshape(-1, 2)
    return data[:, 0], data[:, 1]


def test_hydrogen2_capture_matches_pendf(gamma):
    """The capture line of H2 is its whole capture cross-section (one photon)."""
    if not NUCLEAR_DATA.exists():
        pytest.skip("shared nuclear data (../shared/nuclear-data) not present")
    row = next(r for r in manifest_rows() if r["nuclide"] == "H2")
    e, sigma = read_pendf_mf3(NUCLEAR_DATA / "neutron" / row["pendf"], 102)
    rec = gamma.record("H2")
    _, xs = rec["lines"][0]
    for energy in [1e-5, 0.0253, 1.0, 1e3, 1e5, 1e6, 1e7]:
        expected = float(np.interp(energy, e, sigma))
        assert rule(rec["grid"], xs, energy) == pytest.approx(expected, rel=0.01, abs=0), energy


@pytest.mark.parametrize("name", ["H1", "He3"])
def test_two_body_capture_matches_pendf(gamma, name):
    """The two-body capture photon carries the whole capture cross-section."""
    if not NUCLEAR_DATA.exists():
        pytest.skip("shared nuclear data (../shared/nuclear-data) not present")
    row = next(r for r in manifest_rows() if r["nuclide"] == name)
    e, sigma = read_pendf_mf3(NUCLEAR_DATA / "neutron" / row["pendf"], 102)
    rec = gamma.record(name)
    for energy in [1e-5, 0.0253, 1.0, 1e3, 1e5, 1e6, 2e6, 1.41e7]:
        expected = float(np.interp(energy, e, sigma))
        assert sum(v for _, v in lines_at(rec, energy)) == pytest.approx(expected, rel=0.01, abs=0), energy


def test_iron56_inelastic_level_matches_pendf(gamma):
    """Above threshold the 847 keV line is at least the MT51 cross-section
    (every first-level excitation emits it) and, away from averaged
    resonance bands, smooth at 14 MeV."""
    if not NUCLEAR_DATA.exists():
        pytest.skip("shared nuclear data (../shared/nuclear-data) not present")
    row = next(r for r in manifest_rows() if r["nuclide"] == "Fe56")
    e, sigma = read_pendf_mf3(NUCLEAR_DATA / "neutron" / row["pendf"], 51)
    rec = gamma.record("Fe56")
    for energy in [1.4e7, 1.9e7]:
        assert line_xs(rec, 846778.0, energy) >= 0.99 * float(np.interp(energy, e, sigma))


def test_no_line_below_one_kev(gamma):
    assert min(e for e, _ in gamma.lines) >= 1e3


def fake_nuclear_data(root: Path, endf_text: str) -> Path:
    """A one-nuclide input set whose evaluation holds the given ENDF text."""
    neutron = root / "neutron"
    neutron.mkdir(parents=True)
    (root / "README.md").write_text("test inputs\n")
    for name in ("eval.endf.xz", "eval.pendf.xz"):
        with lzma.open(neutron / name, "wt") as handle:
            handle.write(endf_text)
    (neutron / "MANIFEST.tsv").write_text(
        "nuclide\tin_natural_or_listed_masses\tlibrary\tformat\tevaluation\tpendf\n"
        "Xx1\tno\ttest\tendf+pendf\teval.endf.xz\teval.pendf.xz\n")
    return root


def endf_line(numbers: str, mf: int, mt: int) -> str:
    return f"{numbers:<66}{9999:4d}{mf:2d}{mt:3d}{1:5d}\n"


@pytest.mark.parametrize("text, message", [
    # no photon data at all: only a nuclide on the explicit list may end without a record
    (endf_line(" 1.001000+3 9.991673-1", 1, 451), r"Xx1: .*produced no record"),
    # photon data that cannot be read: the run stops and names the nuclide
    (endf_line(" 1.001000+3 9.991673-1 garbage", 12, 102), r"Xx1: reading eval.endf.xz failed"),
])
def test_generator_refuses_to_drop_an_evaluation(tmp_path, text, message):
    pytest.importorskip("endf", reason="the generator's ENDF reader (pip install -r tools/requirements.txt)")
    import sys
    sys.path.insert(0, str(REPO / "tools"))
    import gamma_tables
    from report import Section
    inputs = fake_nuclear_data(tmp_path, text)
    with pytest.raises(RuntimeError, match=message):
        gamma_tables.build(inputs, Section("gamma"))


def test_generator_without_its_endf_reader_stops_at_import():
    import subprocess
    import sys
    code = ("import sys; sys.modules['endf'] = None; sys.path.insert(0, 'tools'); import gamma_tables")
    run = subprocess.run([sys.executable, "-c", code], cwd=REPO, capture_output=True, text=True)
    assert run.returncode != 0
    assert "ModuleNotFoundError" in run.stderr or "ImportError" in run.stderr


# ---------------------------------------------------------------- photon-energy production
CHECK_ENERGIES = (0.0253, 1e3, 2e6, 1.41e7)


def module_photon_energy(rec: dict, neutron_ev: float) -> tuple[float, dict[float, float]]:
    """eV·b the module emits at a neutron energy, and eV·b per line: lines on their grid,
    each continuum reaction's bracketing spectra mixed on the grid of the longer one and
    binned at mid-energies."""
    lines = {e: rule(rec["grid"], xs, neutron_ev) * e for e, xs in rec["lines"]}
    total = sum(lines.values())
    for grid, xs, spectra in rec["continuum"]:
        sigma = rule(grid, xs, neutron_ev)
        if not sigma > 0:
            continue
        incident = [s[0] for s in spectra]
        if neutron_ev <= incident[0] or neutron_ev >= incident[-1]:
            lo = hi = spectra[0] if neutron_ev <= incident[0] else spectra[-1]
            t = 0.0
        else:
            k = int(np.searchsorted(incident, neutron_ev, side="right")) - 1
            lo, hi = spectra[k], spectra[k + 1]
            t = (neutron_ev - lo[0]) / (hi[0] - lo[0])
        e = hi[1] if len(hi[1]) > len(lo[1]) else lo[1]
        p_lo = np.array([rule(lo[1], lo[2], x) for x in e])
        p_hi = np.array([rule(hi[1], hi[2], x) for x in e])
        p = p_lo + t * (p_hi - p_lo)
        total += sigma * float(np.sum(np.diff(e) * 0.5 * (p[1:] + p[:-1]) * 0.5 * (e[1:] + e[:-1])))
    return total, lines


def hdf5_photon_energy(path: Path, neutron_ev: float) -> tuple[float, dict[float, float]]:
    """eV·b of the photon products of an HDF5 incident-neutron file: yield × σ × mean photon
    energy, tables of outgoing energy mixed linearly in incident energy; primary photons at
    their energy for this neutron energy."""
    h5py = pytest.importorskip("h5py")
    total, lines = 0.0, {}
    with h5py.File(path, "r") as f:
        nuc = f[next(iter(f))]
        awr = float(nuc.attrs["atomic_weight_ratio"])
        temp = next(iter(nuc["kTs"]))
        grid = nuc["energy"][temp][()]
        for reaction in nuc["reactions"].values():
            photons = [reaction[p] for p in reaction if p.startswith("product_")
                       and reaction[p].attrs["particle"] == b"photon"]
            if not photons:
                continue
            xs = reaction[temp]["xs"]
            start = int(xs.attrs.get("threshold_idx", 0))
            e_xs = grid[start:start + len(xs[()])]
            if not e_xs[0] <= neutron_ev <= e_xs[-1]:
                continue
            sigma = float(np.interp(neutron_ev, e_xs, xs[()]))
            for p in photons:
                y = p["yield"]
                if y.attrs["type"] == b"Tabulated1D":
                    yx, yy = y[()]
                    yld = float(np.interp(neutron_ev, yx, yy, left=0.0, right=0.0))
                else:
                    yld = float(np.polynomial.polynomial.polyval(neutron_ev, y[()]))
                dist = p["distribution_0"]["energy"]
                if dist.attrs["type"] == b"discrete_photon":
                    eg = float(dist.attrs["energy"])
                    if int(dist.attrs.get("primary_flag", 0)):
                        eg += awr / (awr + 1) * neutron_ev
                    lines[eg] = lines.get(eg, 0.0) + yld * sigma * eg
                    total += yld * sigma * eg
                    continue
                incident = dist["energy"][()]
                data = dist["distribution"][()]
                offsets = list(dist["distribution"].attrs["offsets"]) + [data.shape[1]]
                laws = dist["distribution"].attrs["interpolation"]
                nd = dist["distribution"].attrs["n_discrete_lines"]
                k = min(max(int(np.searchsorted(incident, neutron_ev, side="right")) - 1, 0), len(incident) - 2)
                t = min(max((neutron_ev - incident[k]) / (incident[k + 1] - incident[k]), 0.0), 1.0)
                for i, w in ((k, 1 - t), (k + 1, t)):
                    ep, pdf = data[0, offsets[i]:offsets[i + 1]], data[1, offsets[i]:offsets[i + 1]]
                    n = int(nd[i])
                    for eg, prob in zip(ep[:n], pdf[:n]):
                        lines[eg] = lines.get(eg, 0.0) + w * yld * sigma * prob * eg
                        total += w * yld * sigma * prob * eg
                    ce, cp = ep[n:], pdf[n:]
                    if len(ce) > 1:
                        a, b, pa, pb = ce[:-1], ce[1:], cp[:-1], cp[1:]
                        if int(laws[i]) == 1:
                            first = pa * (b * b - a * a) / 2
                        else:
                            first = (b - a) * (pa * (2 * a + b) + pb * (a + 2 * b)) / 6
                        total += w * yld * sigma * float(np.sum(first))
    return total, lines


@pytest.mark.parametrize("name", ["O16", "Ca40", "Fe54", "Cr52", "Pb208", "Zn67"])
def test_photon_energy_production_matches_the_evaluation(gamma, name):
    """Lines plus continuum within 3 % of the evaluation, and every line carrying 5 % of it
    within 5 %, at the neutron energies users run most."""
    if not NUCLEAR_DATA.exists():
        pytest.skip("shared nuclear data (../shared/nuclear-data) not present")
    row = next(r for r in manifest_rows() if r["nuclide"] == name)
    rec = gamma.record(name)
    for energy in CHECK_ENERGIES:
        expected, lines = hdf5_photon_energy(NUCLEAR_DATA / "neutron" / row["evaluation"], energy)
        stored, stored_lines = module_photon_energy(rec, energy)
        if expected == 0:
            assert stored == 0
            continue
        assert stored == pytest.approx(expected, rel=0.03, abs=0), energy
        for eg, value in lines.items():
            if value >= 0.05 * expected:
                near = sum(v for e, v in stored_lines.items() if abs(e - eg) <= 1e-5 * eg)
                assert near == pytest.approx(value, rel=0.05, abs=0), (energy, eg)


def test_spectra_of_a_reaction_share_one_grid_and_mix_to_unit_integral(gamma):
    for name, *_ in gamma.nuclides:
        for _, _, spectra in gamma.record(name)["continuum"]:
            grids = {s[1].tobytes() for s in spectra}
            assert len(grids) == 1, name
            for lo, hi in zip(spectra[:-1], spectra[1:]):
                e, p = lo[1], 0.5 * (lo[2] + hi[2])
                assert float(np.sum(np.diff(e) * 0.5 * (p[1:] + p[:-1]))) == pytest.approx(1.0, abs=0.005)
            # no placeholder spectra (every photon below 1 eV)
            assert all(s[1][-1] > 1.0 for s in spectra), name
