"""The element and nuclide maps are built on first use; many threads making that first use
together must all see the same, complete maps. Each run is a fresh interpreter, so the maps
are really cold when the threads reach them."""
from __future__ import annotations

import concurrent.futures
import json
import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import halcyte_core as hc

THREADS = 16
# Element symbols, nuclide names and formulas.
COMPOSITIONS = [{"H2O": 1.0}, {"Fe": 0.98, "C": 0.02}, {"Pb208": 0.5, "Bi": 0.5}, {"CaCO3": 0.7, "U235": 0.3},
                {"B4C": 1.0}, {"Am241": 0.1, "Cl": 0.9}]

# The work of one thread, also run warm in the test process for reference.
WORK = r"""
def resolve_all(hc, compositions):
    out = {}
    for composition in compositions:
        material = hc.Material(composition, 2.5)
        layers = [hc.Layer(5.0), hc.Layer(10.0, material)]
        out[",".join(composition)] = {
            "fractions": {k: v.hex() for k, v in sorted(material.nuclide_mass_fractions().items())},
            "neutron": hc.calculate_dose(layers, hc.Source("neutron", 2e6), "AP").dose.hex(),
            "photon": hc.calculate_dose(layers, hc.Source("photon", 1.25e6), "ISO").dose.hex(),
        }
    out["long calls"] = long_calls(hc)
    return out


def long_calls(hc):
    # Every entry point that runs without the interpreter lock, each on its own copy of the shield.
    water, lead = hc.Material({"H2O": 1.0}, 1.0), hc.Material({"Pb": 1.0}, 11.35)
    shield = [hc.Layer(20.0, water), hc.Layer(30.0, lead)]
    gp = hc.BuildupModel.ans643("lead")
    spectrum = hc.Source("photon", [(1e5, 1e-6), (6.617e5, 0.85), (1.25e6, 0.5)])
    neutron = hc.Source("neutron", 2e6)
    plan = hc.build_weight_windows_maybe(shield, neutron, hc.Quantity.dose("AP"), "neutron",
                                         buildup=hc.BuildupModel.removal_diffusion())
    buildup = hc.BuildupResult()
    buildup.buildup, buildup.pk = {"flux-neutron": 1.5}, {"flux-neutron": 1.0}
    fit = hc.BuildupFit([{"t": float(t)} for t in (10, 20, 30, 40)], [buildup] * 4)
    values = [
        hc.calculate_dose(shield, spectrum, "AP", gp).dose,
        hc.calculate_flux(shield, spectrum, gp).flux,
        hc.calculate_transmission(shield, spectrum),
        hc.calculate_photon_dose_rate(shield, 1e5, "PA", gp).dose,
        hc.calculate_secondary_photon_dose(shield, neutron, "AP", moderated=True).total_dose,
        hc.importance_at(shield, neutron, hc.Quantity.flux(), 35.0),
        plan.tau_total, *plan.r_grid, *plan.lower_bounds[0],
        *hc.build_radial_grid(shield, spectrum, hc.Quantity.dose("AP"), 2.0, 0.5, gp),
        hc.grid_diagnostics(plan.r_grid, shield).min_bin_width_cm,
        fit.interpolate(t=25.0).value,
    ]
    return [v.hex() for v in values]
"""

# Runs in a fresh interpreter: nothing touches the maps before the barrier opens.
SCRIPT = WORK + r"""
import json, sys, threading
import halcyte_core as hc

n_threads, compositions = int(sys.argv[1]), json.loads(sys.argv[2])
sys.setswitchinterval(1e-6)  # hand the interpreter lock around as often as possible
barrier = threading.Barrier(n_threads)
results = [None] * n_threads
errors = []

def work(index):
    try:
        barrier.wait()
        shift = index % len(compositions)  # each thread starts on a different key
        results[index] = resolve_all(hc, compositions[shift:] + compositions[:shift])
    except BaseException as error:  # reported to the parent, which fails on it
        errors.append(f"thread {index}: {type(error).__name__}: {error}")

threads = [threading.Thread(target=work, args=(i,)) for i in range(n_threads)]
for t in threads:
    t.start()
for t in threads:
    t.join()
json.dump({"errors": errors, "results": results}, sys.stdout)
"""

namespace: dict = {}
exec(WORK, namespace)
resolve_all, long_calls = namespace["resolve_all"], namespace["long_calls"]


def run_fresh_interpreter(n_threads: int) -> dict:
    env = dict(os.environ)
    # The folder holding the module: the package's parent once installed, the build folder itself.
    module_dir = str(Path(hc.__file__).resolve().parents[1 if hasattr(hc, "__path__") else 0])
    env["PYTHONPATH"] = module_dir + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    run = subprocess.run([sys.executable, "-c", SCRIPT, str(n_threads), json.dumps(COMPOSITIONS)],
                         capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


@pytest.mark.parametrize("attempt", range(3))
def test_first_use_from_many_threads_gives_identical_results(attempt):
    report = run_fresh_interpreter(THREADS)
    assert report["errors"] == []
    results = report["results"]
    assert len(results) == THREADS
    warm = resolve_all(hc, COMPOSITIONS)
    for index, result in enumerate(results):
        assert result == warm, f"thread {index}"
    for name, values in warm.items():
        if name != "long calls":
            assert abs(sum(float.fromhex(v) for v in values["fractions"].values()) - 1.0) < 1e-12, name


def test_calls_running_without_the_interpreter_lock_agree_bit_for_bit():
    """16 threads at once through every entry point that releases the lock, in this process."""
    expected = long_calls(hc)
    barrier = threading.Barrier(THREADS)

    def work(_):
        barrier.wait()
        return [long_calls(hc) for _ in range(2)]

    with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
        for rounds in pool.map(work, range(THREADS)):
            assert rounds == [expected, expected]
