"""Threads: the long calls run without the interpreter lock, so a batch spread over threads
runs in parallel and other Python threads keep running meanwhile.

    python bench/bench_threads.py [--designs 48] [--threads 1,2,4,8]

Prints, for a batch of coupled (neutron -> secondary photon) doses and a batch of photon
spectrum doses, the wall time on 1 thread and on each thread count through a
ThreadPoolExecutor (best of 3 rounds, the rounds alternating between thread counts) and the
speed-up; that every thread count gives the same bits; and how long a 1 ms heartbeat thread
waits at most while the main thread makes one long call.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import os
import threading
import time

import halcyte_core as hc

WATER = hc.Material({"H2O": 1.0}, 1.0)
CONCRETE = hc.Material({"H": 0.01, "O": 0.532, "Si": 0.337, "Ca": 0.044, "Al": 0.034, "Fe": 0.014, "Na": 0.029}, 2.3)
STEEL = hc.Material({"Fe": 0.98, "C": 0.02}, 7.85)


def designs(count):
    """Water, then alternating concrete and steel slabs (a few dozen layers), a source energy each."""
    out = []
    for i in range(count):
        layers = [hc.Layer(10.0 + 2.0 * (i % 7), WATER)]
        layers += [hc.Layer(1.0 + 0.1 * (i % 5), CONCRETE if k % 2 else STEEL) for k in range(24 + i % 8)]
        out.append((layers, hc.Source("neutron", 1e6 + 2.5e5 * (i % 9))))
    return out


def coupled_dose(design):
    layers, source = design
    return hc.calculate_secondary_photon_dose(layers, source, "AP", moderated=True).total_dose


LINES = [(2e4 + 450.0 * k, 1.0 + k % 7) for k in range(20_000)]  # 20 keV to 9 MeV


def spectrum_dose(design):
    layers, _ = design
    return hc.calculate_dose(layers, hc.Source("photon", LINES), "AP", hc.BuildupModel.ans643("concrete")).dose


def run(work, batch, threads):
    start = time.perf_counter()
    if threads == 1:
        values = [work(d) for d in batch]
    else:
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            values = list(pool.map(work, batch))
    return time.perf_counter() - start, values


def heartbeat_stall(call):
    """The longest gap between beats of a thread that wakes every 1 ms, while `call` runs."""
    beats, done = [], threading.Event()

    def beat():
        while not done.is_set():
            beats.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=beat)
    thread.start()
    time.sleep(0.05)
    start = time.perf_counter()
    call()
    elapsed = time.perf_counter() - start
    done.set()
    thread.join()
    inside = [t for t in beats if t >= start - 0.002]
    gaps = [b - a for a, b in zip(inside, inside[1:])]
    return elapsed, max(gaps) if gaps else elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--designs", type=int, default=48)
    parser.add_argument("--threads", type=lambda s: [int(x) for x in s.split(",")], default=[1, 2, 4])
    args = parser.parse_args()
    batch = designs(args.designs)
    print(f"{os.cpu_count()} CPUs; load average {os.getloadavg()[0]:.1f}")
    for name, work in (("coupled doses (moderated)", coupled_dose),
                       ("photon spectra of 20,000 lines with G-P build-up", spectrum_dose)):
        work(batch[0])  # tables warm
        best, reference = {}, None
        for _ in range(3):
            for threads in args.threads:
                elapsed, values = run(work, batch, threads)
                best[threads] = min(best.get(threads, elapsed), elapsed)
                reference = reference or values
                assert values == reference, f"{name}: {threads} threads gave other numbers"
        one = best[args.threads[0]]
        print(f"\n{name}: {len(batch)} designs, the same bits on every thread count")
        print(f"{'threads':>8s} {'wall s':>8s} {'speed-up':>9s}")
        for threads in args.threads:
            print(f"{threads:8d} {best[threads]:8.3f} {one / best[threads]:8.2f}x")
    long_shield = [hc.Layer(0.05, CONCRETE) for _ in range(2_000)]
    elapsed, stall = heartbeat_stall(
        lambda: hc.calculate_secondary_photon_dose(long_shield, hc.Source("neutron", 2e6), "AP", moderated=True))
    print(f"\nheartbeat (1 ms) during one {elapsed:.2f} s coupled dose: longest wait {stall * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
