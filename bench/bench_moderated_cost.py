"""What the capture photons of moderated neutrons cost: calculate_secondary_photon_dose with
moderated=True beside the default, through the three-layer shield of bench_secondary_gamma.py.

    PYTHONPATH=<build dir> python bench/bench_moderated_cost.py

Shield: ordinary concrete 30 cm, carbon steel 5 cm, lead 5 cm (PNNL-15870 compositions), 14.1 MeV
neutrons, geometry AP. The two calls are timed in interleaved rounds in one run, and the ratio of
their medians printed. Target: the moderated call (the collided neutrons of the multigroup
field, every group's photons) at most 3 ms. The same with photon_buildup=BuildupModel.ans643("concrete")
is shown beside it.
"""
import statistics
import time

import halcyte_core as hc

from bench_secondary_gamma import SOURCE, shield

TARGET_MS = 3.0
BUILDUP = hc.BuildupModel.ans643("concrete")
ROUNDS = 15


def seconds_per_call(call, calls):
    start = time.perf_counter()
    for _ in range(calls):
        call()
    return (time.perf_counter() - start) / calls


def main():
    layers = shield()
    plain = hc.calculate_secondary_photon_dose(layers, SOURCE, "AP")
    moderated = hc.calculate_secondary_photon_dose(layers, SOURCE, "AP", moderated=True)
    print("shield: concrete 30 cm / carbon steel 5 cm / lead 5 cm, 14.1 MeV neutrons, AP")
    print(f"  secondary-photon dose, default      {plain.secondary_photon_dose:.6e} Sv per source neutron")
    print(f"  secondary-photon dose, moderated    {moderated.secondary_photon_dose:.6e} Sv per source neutron")
    calls = {
        "default": lambda: hc.calculate_secondary_photon_dose(layers, SOURCE, "AP"),
        "moderated": lambda: hc.calculate_secondary_photon_dose(layers, SOURCE, "AP", moderated=True),
        "moderated + build-up": lambda: hc.calculate_secondary_photon_dose(layers, SOURCE, "AP", moderated=True,
                                                                           photon_buildup=BUILDUP),
    }
    # Calls per round so that a round of the default takes about 0.2 s.
    one = seconds_per_call(calls["default"], 3)
    per_round = max(3, round(0.2 / one))
    times = {name: [] for name in calls}
    for _ in range(ROUNDS):
        for name, call in calls.items():
            times[name].append(seconds_per_call(call, per_round))
    medians = {name: statistics.median(t) for name, t in times.items()}
    for name, t in medians.items():
        print(f"  {name:20s} {1e3 * t:8.3f} ms per call (median of {ROUNDS} rounds of {per_round})")
    moderated_ms = 1e3 * medians["moderated"]
    verdict = "within" if moderated_ms <= TARGET_MS else "ABOVE"
    print(f"moderated: {moderated_ms:.2f} ms -- {verdict} the {TARGET_MS:g} ms target "
          f"({medians['moderated'] / medians['default']:.2f} times the default); with the photon build-up "
          f"of concrete as well: {1e3 * medians['moderated + build-up']:.2f} ms")


if __name__ == "__main__":
    main()
