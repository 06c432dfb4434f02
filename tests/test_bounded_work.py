"""Inputs at the edges of the arithmetic that once made a calculation's work grow without bound.
Each runs in a child interpreter with a memory cap, so a regression fails here instead of
exhausting the machine: an address-space limit, or under AddressSanitizer (which reserves
terabytes of shadow address space, so no such limit can be set) the sanitizer's largest
allocation, which a vector growing without bound passes before it holds twice as much."""
from __future__ import annotations

import json
import os
import resource
import subprocess
import sys

import pytest

CAP_BYTES = 2 << 30
SANITIZED_LARGEST_MB = 256
# A layer of a few subnormals inside the steel: its birth radii are some 1e-322 of the outer
# radius, where the angular panels of the shell integral once started at a width of 0.
CHILD = r"""
import json, sys
import halcyte_core as hc
steel = hc.Material({"Fe": 1.0}, 7.87)
water = hc.Material({"H2O": 1.0}, 1.0)
source = hc.Source("neutron", 1e6)
out = []
for inner_cm in json.loads(sys.argv[1]):
    for options in ({}, {"photon_buildup": hc.BuildupModel.ans643("iron")}):
        shield = [hc.Layer(inner_cm, water), hc.Layer(1.0, steel)]
        with_layer = hc.calculate_secondary_photon_dose(shield, source, "AP", **options)
        without = hc.calculate_secondary_photon_dose(shield[1:], source, "AP", **options)
        out.append([inner_cm, sorted(options), with_layer.secondary_photon_dose, without.secondary_photon_dose,
                    with_layer.neutron_dose, without.neutron_dose])
print(json.dumps(out))
"""


def capped_child(*args, script=CHILD, cap_bytes=CAP_BYTES):
    env = dict(os.environ)
    preexec = None
    if "asan" in env.get("LD_PRELOAD", ""):
        cap = f"max_allocation_size_mb={SANITIZED_LARGEST_MB}"
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), cap]))
    else:
        def preexec():
            resource.setrlimit(resource.RLIMIT_AS, (cap_bytes, cap_bytes))
    done = subprocess.run([sys.executable, "-c", script, *args], env=env, preexec_fn=preexec, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


def test_a_layer_of_a_few_subnormals_adds_nothing_and_costs_nothing():
    """A water layer of 5e-324 to 3e-321 cm before 1 cm of steel: the doses equal those of the
    steel alone (it holds no matter and stops nothing), within the child's memory cap."""
    rows = capped_child(json.dumps([5e-324, 1e-322, 3e-321]))
    assert len(rows) == 6
    for inner_cm, options, photon, photon_alone, neutron, neutron_alone in rows:
        assert photon_alone > 0 and neutron_alone > 0
        assert photon == pytest.approx(photon_alone, rel=1e-12, abs=0), (inner_cm, options)
        assert neutron == pytest.approx(neutron_alone, rel=1e-12, abs=0), (inner_cm, options)


# A Watt source (3,962 lines) through 1,000 thin layers, with removal-diffusion build-up: the
# dose, and the weight-window plan from the group solve's adjoint. Per-line arrays over the
# layers or the mesh cells once made these some 1 GB; within the cap they must stay per line.
SPECTRUM_CHILD = r"""
import json, sys
import halcyte_core as hc
water = hc.Material({"H2O": 1.0}, 1.0)
steel = hc.Material({"Fe": 1.0}, 7.87)
layers = [hc.Layer(0.1, water if j % 2 else steel) for j in range(int(sys.argv[1]))]
source = hc.Source.watt(0.988e6, 2.249e-6)
rd = hc.BuildupModel.removal_diffusion()
result = hc.calculate_dose(layers, source, "AP", buildup=rd)
plan = hc.build_weight_windows_maybe(layers, source, hc.Quantity.dose("AP"), "neutron", buildup=rd)
print(json.dumps([len(result.lines), result.dose, result.buildup_factor, plan.lower_bounds]))
"""


def test_a_many_line_spectrum_through_many_layers_stays_within_a_small_cap():
    """Lines x layers of work without lines x layers of memory: 512 MB of address space holds
    what once needed about twice that."""
    lines, dose, buildup, bounds = capped_child("1000", script=SPECTRUM_CHILD, cap_bytes=512 << 20)
    assert lines == 3962
    assert 0 < dose < 1e-10 and buildup > 1
    flat = [b for row in bounds for b in row]
    assert flat and all(1e-6 * 0.999 <= b <= 1e6 * 1.001 for b in flat)  # the plan's [floor, 1/floor]
