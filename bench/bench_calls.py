"""Cost per call of the calculation entry points, beside a trivial built-in call.

    python bench/bench_calls.py
"""
import timeit

import halcyte_core as hc


def per_call_ns(stmt, number=200_000, **names):
    best = min(timeit.repeat(stmt, globals=names, number=number, repeat=5))
    return best / number * 1e9


def main():
    source = hc.Source("photon", 1e6)
    empty = []
    voids = [hc.Layer(10.0), hc.Layer(5.0), hc.Layer(1.0)]
    print(f"{'call':45s} {'ns/call':>10s}")
    print(f"{'abs(1.0)':45s} {per_call_ns('abs(1.0)'):10.0f}")
    for label, layers in (("empty stack", empty), ("three void layers", voids)):
        names = dict(hc=hc, layers=layers, source=source)
        for fn in ("calculate_transmission(layers, source)", "calculate_flux(layers, source)",
                   "calculate_dose(layers, source, 'AP')"):
            print(f"{fn.split('(')[0] + ', ' + label:45s} {per_call_ns('hc.' + fn, **names):10.0f}")


if __name__ == "__main__":
    main()
