"""Ctrl-C during a long call: the core polls the interpreter's signal handlers now and then,
so SIGINT sent into a call that would run for many seconds raises KeyboardInterrupt within a
fraction of a second, and the module works as before afterwards."""

import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Each case builds its arguments, prints "ready" and makes one call that takes many seconds
# uninterrupted (the sizes are a few times below the ones that take minutes).
CHILD = textwrap.dedent("""
    import math
    import signal
    import sys
    import halcyte_core as hc

    # Python's own Ctrl-C handler, whatever the runner left (a runner that ignores SIGINT
    # passes that on to its children, and Python then installs no handler).
    signal.signal(signal.SIGINT, signal.default_int_handler)

    water = hc.Material({"H2O": 1.0}, 1.0)
    steel = hc.Material({"Fe": 0.98, "C": 0.02}, 7.85)
    concrete = hc.Material({"H": 0.01, "O": 0.53, "Si": 0.34, "Ca": 0.044, "Al": 0.034, "Fe": 0.014,
                            "Na": 0.016}, 2.3)
    small = [hc.Layer(10.0, concrete), hc.Layer(5.0, steel)]
    before = hc.calculate_dose(small, hc.Source("neutron", 2e6), "AP").dose

    case = sys.argv[1]
    if case == "spectrum":
        lines = [(1e5 + i, 1.0) for i in range(2_000_000)]
        shield = [hc.Layer(1.0, concrete), hc.Layer(0.5, steel), hc.Layer(1.0, water)] * 20
        call = lambda: hc.calculate_photon_dose_rate(shield, lines, "AP")
    elif case == "spline_fit":
        def result():
            r = hc.BuildupResult()
            r.buildup, r.pk, r.mc_std_dev = {"flux-neutron": 2.0}, {"flux-neutron": 1.0}, {"flux-neutron": 0.02}
            return r
        points = [{"t": 1.0 + i % 50, "u": 1.0 + i // 50} for i in range(3_000)]
        results = [result() for _ in points]
        call = lambda: hc.BuildupFit(points, results)
    elif case == "radial_grid":
        lead = [hc.Layer(10.0, hc.Material({"Pb": 1.0}, 11.35))]
        photon = hc.Source("photon", 1e6)
        rise = math.log(hc.importance_at(lead, photon, hc.Quantity.flux(), 0.01 + 1e-6)
                        / hc.importance_at(lead, photon, hc.Quantity.flux(), 10.0))
        call = lambda: hc.build_radial_grid(lead, photon, hc.Quantity.flux(), rise / (1_000_000 - 1.5), 0.0)
    elif case == "weight_windows":
        layers = [hc.Layer(1.0, concrete) for i in range(100_000)]
        call = lambda: hc.build_weight_windows_maybe(layers, hc.Source("neutron", 1e6), hc.Quantity.flux(), "neutron")
    elif case == "secondary_photons":
        # thin enough that every layer counts (layers far below the detector are left out)
        layers = [hc.Layer(0.01, concrete) for i in range(10_000)]
        call = lambda: hc.calculate_secondary_photon_dose(layers, hc.Source("neutron", 2e6), "AP")
    elif case == "moderated_photons":
        layers = [hc.Layer(0.1, concrete) for i in range(3_000)]
        call = lambda: hc.calculate_secondary_photon_dose(layers, hc.Source("neutron", 2e6), "AP", moderated=True)
    elif case == "scene_volume_source":
        tank = hc.Cylinder((0, 0, 0), "z", 100.0, 300.0, water)
        scene = hc.Scene([tank, hc.Slab("x", 150.0, 200.0, concrete), hc.Slab("x", 140.0, 145.0, steel)])
        source = hc.VolumeSource(tank, hc.Source("photon", [(1.17e6, 1.0), (1.33e6, 1.0)]))
        detectors = [(300.0, 0.0, z) for z in range(0, 300, 2)]
        call = lambda: hc.calculate_dose_at(scene, source, detectors, "AP", quadrature=100)
    print("ready", flush=True)
    try:
        call()
        print("completed", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    after = hc.calculate_dose(small, hc.Source("neutron", 2e6), "AP").dose
    print("same" if after == before else f"changed {before!r} {after!r}", flush=True)
""")

# Generous (the machine may be busy, and the sanitizers slow everything about threefold); an
# unpolled call takes many seconds.
LATENCY_LIMIT_S = 8.0 if "libasan" in os.environ.get("LD_PRELOAD", "") else 2.0


def read_line(stream, deadline):
    remaining = deadline - time.monotonic()
    ready, _, _ = select.select([stream], [], [], max(remaining, 0))
    return stream.readline().strip() if ready else None


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or sys.platform == "win32", reason="sends SIGINT to a child")
@pytest.mark.parametrize("case", ["spectrum", "spline_fit", "radial_grid", "weight_windows", "secondary_photons",
                                  "moderated_photons", "scene_volume_source"])
def test_sigint_interrupts_a_long_call_promptly(case):
    # The child starts with SIGINT ignored, as under a background runner, whatever this runner's
    # own state: the test depends on the child restoring the handler, never on how pytest was started.
    child = subprocess.Popen([sys.executable, "-c", CHILD, case], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    try:
        assert read_line(child.stdout, time.monotonic() + 120) == "ready"
        time.sleep(0.3)  # well inside the call
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        answer = read_line(child.stdout, sent + 30)
        latency_s = time.monotonic() - sent
        assert answer == "interrupted", answer
        assert latency_s < LATENCY_LIMIT_S, latency_s
        assert read_line(child.stdout, time.monotonic() + 30) == "same"
    finally:
        child.kill()
        child.wait()
