"""calculate_dose through a three-layer shield against the lookup floor and a vectorised NumPy
version of the same physics on the same tables; cost against layers and lines; import time and
the size of the embedded data.

    python bench/bench_shield.py

Shield: concrete 30 cm, carbon steel 5 cm, lead 5 cm. Compositions (mass fractions) and densities
from the PNNL Compendium of Material Composition Data for Radiation Transport Modeling
(PNNL-15870 Rev. 1): "Concrete, Portland" at 2.3 g/cm³, "Steel, Carbon" at 7.82 g/cm³ and lead at
11.35 g/cm³.

Floor: a call of the module with the same arguments but no layers (binding, one dose lookup, the
result object), plus one located interpolation per element and layer timed in C++
(bench/floor_lookups.cpp, built here from the module's sources with the module's flags).

Threads: the module shares a spectrum of 1,024 lines or more among 4 threads it starts for
the call; the lines the bench reports are counted while the call repeats. The peer runs NumPy as
installed.

Peer: every table the shield reads (the elements' photon tables or the nuclides' removal tables,
and the dose table) concatenated into one sorted key array, so one numpy.searchsorted locates
every (table, energy) pair; the materials resolved once into a matrix of atom densities per
table and layer. All timings are interleaved in one run; read the ratios.
"""
import math
import random
import struct
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import timeit
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))
from table_files import read_nuclide_tables, read_table_set  # noqa: E402

import halcyte_core as hc  # noqa: E402

CONCRETE = {"H": 0.010000, "C": 0.001000, "O": 0.529107, "Na": 0.016000, "Mg": 0.002000,
            "Al": 0.033872, "Si": 0.337021, "K": 0.013000, "Ca": 0.044000, "Fe": 0.014000}
STEEL = {"C": 0.005, "Fe": 0.995}
LEAD = {"Pb": 1.0}
LAYERS = [(CONCRETE, 2.3, 30.0), (STEEL, 7.82, 5.0), (LEAD, 11.35, 5.0)]
AVOGADRO, BARN = 6.02214076e23, 1e-24


def element_of(nuclide):
    return nuclide.rstrip("0123456789")


class VectorisedPeer:
    """Point-kernel dose without build-up for one shield, particle and geometry, in NumPy.

    Everything that does not depend on the energy is done once: the materials become one
    coefficient per table (atoms per cm² of the whole stack, times 1e-24), and every interval of
    every grid gets its form (log-log or linear) and slope."""

    KEY_SPAN = 64.0  # ln E + 16 lies in (0, 64) for every grid: table t owns keys [64 t, 64 t + 64)

    def __init__(self, layers, particle, geometry="AP"):
        data = REPO / "data"
        masses, _ = read_nuclide_tables()
        xs = read_table_set(data / ("photon_xs.bin" if particle == "photon" else "neutron_removal.bin"))
        dose = read_table_set(data / f"{particle}_dose.bin")[geometry]
        per_layer = [hc.Material(c, d).nuclide_mass_fractions() for c, d, _ in layers]
        names = sorted({element_of(n) if particle == "photon" else n for f in per_layer for n in f})
        column = {name: i for i, name in enumerate(names)}
        self.coefficient = np.zeros(len(names))
        for (_, rho, thickness), fractions in zip(layers, per_layer):
            for nuclide, w in fractions.items():
                key = element_of(nuclide) if particle == "photon" else nuclide
                self.coefficient[column[key]] += thickness * rho * w * AVOGADRO * BARN / masses[nuclide]
        radius = sum(t for _, _, t in layers)
        self.spreading = 1.0 / (4 * math.pi * radius * radius)
        grids = [xs[name] for name in names] + [dose]
        lengths = np.array([len(e) for e, _ in grids])
        self.last = np.cumsum(lengths) - 2  # the last interval of each table
        self.low = max(e[0] for e, _ in grids)
        self.high = min(e[-1] for e, _ in grids)
        e = np.concatenate([e for e, _ in grids])
        v = np.concatenate([v for _, v in grids])
        with np.errstate(divide="ignore", invalid="ignore"):
            log_e, log_v = np.log(e), np.log(v)
            e0, e1, v0, v1 = e[:-1], e[1:], v[:-1], v[1:]
            step = e1 == e0
            self.loglog = (e0 > 0) & (e1 > 0) & (v0 > 0) & (v1 > 0) & ~step
            self.log_slope = np.where(self.loglog, (log_v[1:] - log_v[:-1]) / (log_e[1:] - log_e[:-1]), 0.0)
            self.slope = np.where(step | self.loglog, 0.0, (v1 - v0) / (e1 - e0))
        self.base = np.where(step, v1, v0)  # a step's interval gives the value above it
        self.e0, self.log_e0, self.log_v0 = e0, log_e[:-1], log_v[:-1]
        self.offset = np.arange(len(grids)) * self.KEY_SPAN + 16.0
        self.keys = np.repeat(self.offset, lengths) + log_e

    def lookup(self, x):
        """Every table at every energy: shape (tables, energies)."""
        if x.min() < self.low or x.max() > self.high:
            raise ValueError("energy outside a table's range")
        log_x = np.log(x)
        i = np.minimum(np.searchsorted(self.keys, self.offset[:, None] + log_x, side="right") - 1,
                       self.last[:, None])
        linear = self.base[i] + (x - self.e0[i]) * self.slope[i]
        return np.where(self.loglog[i], np.exp(self.log_v0[i] + (log_x - self.log_e0[i]) * self.log_slope[i]), linear)

    def dose(self, energies, weights):
        x = np.asarray(energies, dtype=float)
        w = np.asarray(weights, dtype=float)
        values = self.lookup(x)
        flux = np.exp(-(self.coefficient @ values[:-1])) * self.spreading
        return float(flux * values[-1] @ w) * 1e-12 / w.sum()


def read_gp_table(material):
    """(energies eV, coefficients (n, 5), slopes per ln E (n, 5), K edge eV or 0) of one material of
    data/gp_buildup.bin (HCGPSET1: u64 count, u64 doubles; records of name[16], u64 energies,
    coefficients and slopes offsets, u64 length, f64 K edge; then the pool of doubles)."""
    raw = (REPO / "data" / "gp_buildup.bin").read_bytes()
    count, doubles = struct.unpack_from("<QQ", raw, 8)
    pool = np.frombuffer(raw, dtype="<f8", count=doubles, offset=24 + 56 * count)
    for i in range(count):
        name, e_off, c_off, s_off, n, edge = struct.unpack_from("<16sQQQQd", raw, 24 + 56 * i)
        if name.rstrip(b"\0").decode() == material:
            return (pool[e_off:e_off + n], pool[c_off:c_off + 5 * n].reshape(n, 5),
                    pool[s_off:s_off + 5 * n].reshape(n, 5), edge)
    raise KeyError(material)


class GpPeer(VectorisedPeer):
    """The same point kernel with the ANS-6.4.3 G-P build-up of one material: the five
    coefficients Akima-interpolated in ln E from the table's values and slopes (each side of a
    K edge keeping its own end's values), B from the G-P form at each line's τ, all as arrays."""

    TANH_M2 = math.tanh(-2.0)

    def __init__(self, layers, material, geometry="AP"):
        super().__init__(layers, "photon", geometry)
        self.gp_e, self.gp_c, self.gp_s, self.gp_edge = read_gp_table(material)
        self.gp_log_e = np.log(self.gp_e)
        self.gp_h = np.diff(self.gp_log_e)

    def coefficients(self, x):
        e, n = self.gp_e, len(self.gp_e)
        if x.min() < e[0] or x.max() > e[-1]:
            raise ValueError("energy outside the G-P table")
        l = np.minimum(np.searchsorted(e, x, side="right") - 1, n - 2)
        h = self.gp_h[l][:, None]
        u = ((np.log(x) - self.gp_log_e[l]) / self.gp_h[l])[:, None]
        u2, u3 = u * u, u * u * u
        y0, y1, s0, s1 = self.gp_c[l], self.gp_c[l + 1], self.gp_s[l] * h, self.gp_s[l + 1] * h
        v = (2 * u3 - 3 * u2 + 1) * y0 + (u3 - 2 * u2 + u) * s0 + (-2 * u3 + 3 * u2) * y1 + (u3 - u2) * s1
        edge_pair = (self.gp_edge > e[l]) & (self.gp_edge <= e[l + 1])
        exact = (x == e[l]) | edge_pair
        side = np.where(edge_pair & (x >= self.gp_edge), l + 1, l)
        return np.where(exact[:, None], self.gp_c[side], v)

    def dose(self, energies, weights):
        x = np.asarray(energies, dtype=float)
        w = np.asarray(weights, dtype=float)
        values = self.lookup(x)
        tau = self.coefficient @ values[:-1]
        b, c, a, xk, d = self.coefficients(x).T
        mfp = np.minimum(tau, 40.0)
        k = np.maximum(c * mfp ** a + d * (np.tanh(mfp / xk - 2.0) - self.TANH_M2) / (1.0 - self.TANH_M2), 0.0)
        with np.errstate(divide="ignore", invalid="ignore"):
            ratio = np.where(k == 1.0, tau, np.expm1(tau * np.log(k)) / (k - 1.0))
        buildup = np.where(tau == 0, 1.0, 1.0 + (b - 1.0) * ratio)
        flux = np.exp(-tau) * self.spreading * buildup
        return float(flux * values[-1] @ w) * 1e-12 / w.sum()


def interleaved_ns(calls, seconds=0.002, rounds=60):
    """Best time per call of each function, the functions taking turns in every round."""
    numbers = {name: max(1, int(seconds / max(timeit.timeit(fn, number=1), 1e-7))) for name, fn in calls.items()}
    best = dict.fromkeys(calls, math.inf)
    for _ in range(rounds):
        for name, fn in calls.items():
            best[name] = min(best[name], timeit.timeit(fn, number=numbers[name]) / numbers[name] * 1e9)
    return best


def threads_per_call(call, seconds=0.3):
    """The most threads one call runs at once: `call` repeats on a thread of its own while this
    one counts the process's threads (Linux /proc); None where that cannot be read."""
    tasks = Path("/proc/self/task")
    if not tasks.is_dir():
        return None
    before = len(list(tasks.iterdir()))
    stop = threading.Event()

    def repeat():
        while not stop.is_set():
            call()
    runner = threading.Thread(target=repeat)
    runner.start()
    most, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        most = max(most, len(list(tasks.iterdir())))
    stop.set()
    runner.join()
    return max(1, most - before)  # the runner itself is the calling thread of each call


def build_floor():
    compiler = shutil.which("g++")
    if compiler is None:
        return None
    build = Path(tempfile.mkdtemp(prefix="halcyte_floor_"))
    flags = ["-std=c++20", "-O2", "-ffp-contract=off", f"-I{REPO / 'src'}", f"-I{REPO / 'data'}",
             f"-DHALCYTE_DATA_DIR={REPO / 'data'}"]
    sources = sorted(p for p in (REPO / "src").glob("*/*.cpp") if p.parent.name != "python") + [REPO / "bench" / "floor_lookups.cpp"]
    jobs = [subprocess.Popen([compiler, *flags, "-c", str(s), "-o", str(build / f"{s.stem}.o")]) for s in sources]
    if any(job.wait() != 0 for job in jobs):
        return None
    exe = build / "floor_lookups"
    subprocess.run([compiler, *[str(build / f"{s.stem}.o") for s in sources], "-o", str(exe)], check=True)
    return exe


def floor_lookup_ns(exe, energy_ev):
    symbols = [symbol for composition, _, _ in LAYERS for symbol in composition]
    out = subprocess.run([str(exe), repr(energy_ev), "5000", *symbols], capture_output=True, text=True, check=True)
    plain, stored = map(float, out.stdout.split())
    return plain, stored, len(symbols)


def spectrum(rng, n):
    return [(10 ** rng.uniform(5, math.log10(5e6)), rng.uniform(0.1, 1.0)) for _ in range(n)]


def main():
    shield = [hc.Layer(t, hc.Material(c, d)) for c, d, t in LAYERS]
    rng = random.Random(14)
    exe = build_floor()

    print("3-layer shield, photon 1 MeV, calculate_dose AP")
    source = hc.Source("photon", 1e6)
    peer = VectorisedPeer(LAYERS, "photon")
    ours = hc.calculate_dose(shield, source, "AP").dose
    theirs = peer.dose([1e6], [1.0])
    t = interleaved_ns({"ours": lambda: hc.calculate_dose(shield, source, "AP"),
                        "call": lambda: hc.calculate_dose([], source, "AP"),
                        "peer": lambda: peer.dose([1e6], [1.0])})
    t_ours, t_call, t_peer = t["ours"], t["call"], t["peer"]
    print(f"  module                      {t_ours:9.0f} ns")
    if exe:
        plain, stored, count = floor_lookup_ns(exe, 1e6)
        floor = t_call + plain
        print(f"  floor: call {t_call:.0f} ns + {count} lookups {plain:.0f} ns = {floor:.0f} ns"
              f"  (with stored logs {t_call + stored:.0f} ns)")
        print(f"  module / floor              {t_ours / floor:9.2f}   (target <= 2)")
    print(f"  vectorised NumPy peer       {t_peer:9.0f} ns   peer / module {t_peer / t_ours:6.1f}   (target >= 10)"
          f"   rel. diff {abs(ours - theirs) / theirs:.1e}")

    print("\nphoton spectra (lines in random order), same shield, calculate_dose AP")
    print(f"  {'lines':>6s} {'module ns':>11s} {'ns/line':>8s} {'peer ns':>11s} {'peer/module':>12s} {'rel. diff':>10s}")
    for n in (1, 20, 100, 1000):
        lines = spectrum(rng, n)
        src = hc.Source("photon", lines)
        energies, weights = [e for e, _ in lines], [w for _, w in lines]
        ours = hc.calculate_dose(shield, src, "AP").dose
        theirs = peer.dose(energies, weights)
        t = interleaved_ns({"ours": lambda: hc.calculate_dose(shield, src, "AP"),
                            "peer": lambda: peer.dose(energies, weights)})
        t_ours, t_peer = t["ours"], t["peer"]
        target = "   (target >= 3)" if n in (20, 1000) else ""
        threads = threads_per_call(lambda: hc.calculate_dose(shield, src, "AP"))
        print(f"  {n:6d} {t_ours:11.0f} {t_ours / n:8.0f} {t_peer:11.0f} {t_peer / t_ours:12.1f} "
              f"{abs(ours - theirs) / theirs:10.1e}{target}   module threads {threads or '?'}")

    print("\ncost against layers: the 3-layer set repeated, photon 1 MeV")
    stacks = {repeat: shield * repeat for repeat in (1, 2, 4, 8)}
    t = interleaved_ns({repeat: (lambda s=s: hc.calculate_dose(s, source, "AP")) for repeat, s in stacks.items()})
    for repeat in stacks:
        print(f"  {3 * repeat:3d} layers {t[repeat]:9.0f} ns  ({t[repeat] / t[1]:.2f} x the 3-layer time)")

    print("\nneutron 2 MeV, same shield, calculate_dose AP")
    source = hc.Source("neutron", 2e6)
    peer = VectorisedPeer(LAYERS, "neutron")
    ours = hc.calculate_dose(shield, source, "AP").dose
    theirs = peer.dose([2e6], [1.0])
    t = interleaved_ns({"ours": lambda: hc.calculate_dose(shield, source, "AP"),
                        "peer": lambda: peer.dose([2e6], [1.0])})
    t_ours, t_peer = t["ours"], t["peer"]
    print(f"  module {t_ours:.0f} ns, peer {t_peer:.0f} ns, peer / module {t_peer / t_ours:.1f},"
          f" rel. diff {abs(ours - theirs) / theirs:.1e}")

    print("\nradionuclide source through the same shield, G-P build-up (ans643 concrete), calculate_dose AP")
    nuclides = {"Ra226": 1e9, "Th228": 1e9, "Eu152": 1e9, "Eu154": 1e9, "Co60": 1e9, "Cs137": 1e9, "Am241": 1e9}
    src = hc.Source.radionuclides(nuclides)
    energies, weights = [e for e, _ in src.energy], [w for _, w in src.energy]
    model = hc.BuildupModel.ans643("concrete")
    gp_peer = GpPeer(LAYERS, "concrete")
    ours = hc.calculate_dose(shield, src, "AP", model).dose / src.emission_rate
    theirs = gp_peer.dose(energies, weights)
    t = interleaved_ns({"ours": lambda: hc.calculate_dose(shield, src, "AP", model),
                        "peer": lambda: gp_peer.dose(energies, weights)})
    threads = threads_per_call(lambda: hc.calculate_dose(shield, src, "AP", model))
    print(f"  {len(energies)} lines (Ra-226 and Th-228 with progeny, Eu-152, Eu-154, Co-60, Cs-137, Am-241):"
          f" module {t['ours'] / 1e3:.1f} us on {threads or '?'} threads, peer {t['peer'] / 1e3:.1f} us"
          f" (NumPy as installed), peer / module {t['peer'] / t['ours']:.1f}   (target >= 3)"
          f"   rel. diff {abs(ours - theirs) / theirs:.1e}")
    inventory = {n: 1e9 for n in ("Co-60", "Cs-137", "Mn-54", "Fe-59", "Co-58", "Zn-65", "Cr-51", "Sb-124",
                                  "Sb-125", "Ag-110m", "Nb-95", "Zr-95", "Ce-144", "Ru-106", "Cs-134", "Eu-152",
                                  "Eu-154", "Ta-182", "Sc-46", "Na-24")}
    t = interleaved_ns({"build": lambda: hc.Source.radionuclides(inventory)})
    print(f"  Source.radionuclides of 20 activation and fission products ({len(hc.Source.radionuclides(inventory).energy)}"
          f" lines): {t['build'] / 1e3:.1f} us   (target <= 100)")

    code = "import time; t=time.perf_counter(); import halcyte_core; print((time.perf_counter()-t)*1e3)"
    runs = [float(subprocess.check_output([sys.executable, "-c", code], text=True)) for _ in range(5)]
    print(f"\nimport halcyte_core: {min(runs):.1f} ms (best of 5 fresh interpreters)")
    size = sum(p.stat().st_size for p in (REPO / "data").glob("*.bin"))
    print(f"embedded tables: {size / 1e6:.1f} MB in data/*.bin; module file {Path(hc.__file__).stat().st_size / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
