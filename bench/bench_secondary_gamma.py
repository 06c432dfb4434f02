"""calculate_secondary_photon_dose through a three-layer shield: time per call.

    PYTHONPATH=<build dir> python bench/bench_secondary_gamma.py

Shield: ordinary concrete 30 cm, carbon steel 5 cm, lead 5 cm, 14.1 MeV neutrons, geometry AP.
Compositions (mass fractions) and densities from the PNNL Compendium of Material Composition
Data for Radiation Transport Modeling (PNNL-15870 Rev. 1): "Concrete, Ordinary" at 2.3 g/cm³,
"Steel, Carbon" at 7.82 g/cm³ and lead at 11.35 g/cm³. Target: 2 ms per call.
"""
import statistics
import timeit

import halcyte_core as hc

CONCRETE = {"H": 0.022100, "C": 0.002484, "O": 0.574930, "Na": 0.015208, "Mg": 0.001266,
            "Al": 0.019953, "Si": 0.304627, "K": 0.010045, "Ca": 0.042951, "Fe": 0.006435}
STEEL = {"C": 0.005, "Fe": 0.995}
LEAD = {"Pb": 1.0}
TARGET_MS = 2.0


def main():
    layers = [hc.Layer(30.0, hc.Material(CONCRETE, 2.3)), hc.Layer(5.0, hc.Material(STEEL, 7.82)),
              hc.Layer(5.0, hc.Material(LEAD, 11.35))]
    source = hc.Source("neutron", 14.1e6)
    result = hc.calculate_secondary_photon_dose(layers, source, "AP")
    print("shield: concrete 30 cm / carbon steel 5 cm / lead 5 cm, 14.1 MeV neutrons, AP")
    print(f"  neutron dose            {result.neutron_dose:.6e} Sv per source neutron")
    print(f"  secondary-photon dose   {result.secondary_photon_dose:.6e} Sv per source neutron")
    print(f"  total dose              {result.total_dose:.6e} Sv per source neutron")

    timer = timeit.Timer(lambda: hc.calculate_secondary_photon_dose(layers, source, "AP"))
    calls, _ = timer.autorange()
    per_call_ms = [1e3 * t / calls for t in timer.repeat(repeat=7, number=calls)]
    best, median = min(per_call_ms), statistics.median(per_call_ms)
    verdict = "within" if median <= TARGET_MS else "ABOVE"
    print(f"calculate_secondary_photon_dose: {median:.3f} ms per call (median of 7 x {calls} calls; "
          f"best {best:.3f} ms) -- {verdict} the {TARGET_MS:g} ms target")


if __name__ == "__main__":
    main()
