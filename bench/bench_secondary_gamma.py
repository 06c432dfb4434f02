"""calculate_secondary_photon_dose: time per call through a three-layer shield, and how the time
grows with the number of layers.

    PYTHONPATH=<build dir> python bench/bench_secondary_gamma.py

Shield: ordinary concrete 30 cm, carbon steel 5 cm, lead 5 cm, 14.1 MeV neutrons, geometry AP.
Compositions (mass fractions) and densities from the PNNL Compendium of Material Composition
Data for Radiation Transport Modeling (PNNL-15870 Rev. 1): "Concrete, Ordinary" at 2.3 g/cm³,
"Steel, Carbon" at 7.82 g/cm³ and lead at 11.35 g/cm³. Target: 2 ms per call.

Layer count: the same 40 cm shield cut into 64 and into 128 equal layers (48/8/8 and 96/16/16 of
concrete, steel and lead). Target: 128 layers at most 2.2 times the 64-layer time.
"""
import statistics
import time
import timeit

import halcyte_core as hc

CONCRETE = {"H": 0.022100, "C": 0.002484, "O": 0.574930, "Na": 0.015208, "Mg": 0.001266,
            "Al": 0.019953, "Si": 0.304627, "K": 0.010045, "Ca": 0.042951, "Fe": 0.006435}
STEEL = {"C": 0.005, "Fe": 0.995}
LEAD = {"Pb": 1.0}
TARGET_MS = 2.0
TARGET_RATIO = 2.2
MATERIALS = [(30.0, hc.Material(CONCRETE, 2.3)), (5.0, hc.Material(STEEL, 7.82)),
             (5.0, hc.Material(LEAD, 11.35))]
SOURCE = hc.Source("neutron", 14.1e6)


def shield(layers_per_cm=None):
    """The three layers, or each cut into pieces of 1 / layers_per_cm cm."""
    if layers_per_cm is None:
        return [hc.Layer(t, m) for t, m in MATERIALS]
    return [hc.Layer(1.0 / layers_per_cm, m) for t, m in MATERIALS for _ in range(round(t * layers_per_cm))]


def per_call_ms(layers, repeat=7):
    timer = timeit.Timer(lambda: hc.calculate_secondary_photon_dose(layers, SOURCE, "AP"))
    calls, _ = timer.autorange()
    times = [1e3 * t / calls for t in timer.repeat(repeat=repeat, number=calls)]
    return statistics.median(times), min(times), calls


def main():
    layers = shield()
    result = hc.calculate_secondary_photon_dose(layers, SOURCE, "AP")
    print("shield: concrete 30 cm / carbon steel 5 cm / lead 5 cm, 14.1 MeV neutrons, AP")
    print(f"  neutron dose            {result.neutron_dose:.6e} Sv per source neutron")
    print(f"  secondary-photon dose   {result.secondary_photon_dose:.6e} Sv per source neutron")
    print(f"  total dose              {result.total_dose:.6e} Sv per source neutron")
    median, best, calls = per_call_ms(layers)
    verdict = "within" if median <= TARGET_MS else "ABOVE"
    print(f"calculate_secondary_photon_dose: {median:.3f} ms per call (median of 7 x {calls} calls; "
          f"best {best:.3f} ms) -- {verdict} the {TARGET_MS:g} ms target")

    # The two layer counts in alternating rounds, so that a change of the machine's load falls
    # on both.
    cuts = {count: shield(per_cm) for count, per_cm in [(64, 1.6), (128, 3.2)]}
    rounds = {count: [] for count in cuts}
    for _ in range(9):
        for count, cut in cuts.items():
            assert len(cut) == count
            start = time.perf_counter()
            hc.calculate_secondary_photon_dose(cut, SOURCE, "AP")
            rounds[count].append(1e3 * (time.perf_counter() - start))
    times = {count: statistics.median(values) for count, values in rounds.items()}
    for count, cut in cuts.items():
        dose = hc.calculate_secondary_photon_dose(cut, SOURCE, "AP").secondary_photon_dose
        print(f"  {count:3d} layers: {times[count]:8.2f} ms per call (median of 9 rounds, the two counts "
              f"alternating); secondary-photon dose {dose:.6e} Sv "
              f"({dose / result.secondary_photon_dose - 1:+.2e} against 3 layers)")
    ratio = times[128] / times[64]
    verdict = "within" if ratio <= TARGET_RATIO else "ABOVE"
    print(f"128 / 64 layers: {ratio:.2f} -- {verdict} the {TARGET_RATIO:g} target")


ALTERNATING_COUNTS = (64, 128, 256, 512, 1024)
ALTERNATING_PAIRS = {
    "water / iron": (hc.Material({"H2O": 1.0}, 1.0), hc.Material({"Fe": 1.0}, 7.87)),
    "concrete / lead": (hc.Material(CONCRETE, 2.3), hc.Material(LEAD, 11.35)),
}


def alternating():
    """Shields of 1 cm layers of two materials in turn: every layer its own run of one medium."""
    print("alternating 1 cm layers, 14.1 MeV neutrons, AP (one call each; the ratio to 64 layers)")
    for name, (a, b) in ALTERNATING_PAIRS.items():
        times = {}
        for count in ALTERNATING_COUNTS:
            layers = [hc.Layer(1.0, a if i % 2 == 0 else b) for i in range(count)]
            start = time.perf_counter()
            dose = hc.calculate_secondary_photon_dose(layers, SOURCE, "AP").secondary_photon_dose
            times[count] = time.perf_counter() - start
            print(f"  {name:16s} {count:5d} layers: {times[count]:8.3f} s ({times[count] / times[64]:6.1f} x); "
                  f"secondary-photon dose {dose:.6e} Sv")


if __name__ == "__main__":
    main()
    alternating()
