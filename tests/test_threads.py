"""The element and nuclide maps are built on first use; many threads making that first use
together must all see the same, complete maps. Each run is a fresh interpreter, so the maps
are really cold when the threads reach them."""
from __future__ import annotations

import json
import os
import subprocess
import sys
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
    return out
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
resolve_all = namespace["resolve_all"]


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
        assert abs(sum(float.fromhex(v) for v in values["fractions"].values()) - 1.0) < 1e-12, name
