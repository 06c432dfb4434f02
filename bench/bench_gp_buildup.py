"""Cost of G-P build-up: calculate_dose with BuildupModel.ans643 (coefficients interpolated
per photon line) and with a fixed geometric_progression model, beside the same call without
build-up, as ratios measured in one run.

    python bench/bench_gp_buildup.py
"""
import timeit

import halcyte_core as hc


def per_call_ns(stmt, names, number):
    best = min(timeit.repeat(stmt, globals=names, number=number, repeat=7))
    return best / number * 1e9


def main():
    lead = hc.Material({"Pb": 1.0}, 11.35)
    concrete = hc.Material({"H": 0.01, "O": 0.532, "Si": 0.337, "Al": 0.034, "Na": 0.029, "Ca": 0.044,
                            "Fe": 0.014}, 2.3)
    iron = hc.Material({"Fe": 1.0}, 7.874)
    cases = [
        ("1 MeV, 5 cm lead + void", [hc.Layer(5.0, lead), hc.Layer(95.0)], hc.Source("photon", 1e6), "lead"),
        ("Co-60 lines, 5 cm lead + void", [hc.Layer(5.0, lead), hc.Layer(95.0)],
         hc.Source("photon", [(1.173e6, 1.0), (1.332e6, 1.0)]), "lead"),
        ("1.25 MeV, 30 cm concrete", [hc.Layer(30.0, concrete)], hc.Source("photon", 1.25e6), "concrete"),
        ("20 lines 0.1-3 MeV, iron + concrete", [hc.Layer(10.0, iron), hc.Layer(40.0, concrete)],
         hc.Source("photon", [(1e5 * 1.2 ** i, 1.0) for i in range(20)]), "concrete"),
    ]
    print(f"{'case':40s} {'none ns':>9s} {'ans643 ns':>10s} {'ratio':>6s} {'G-P fixed':>10s} {'ratio':>6s}")
    worst = 0.0
    for label, layers, source, material in cases:
        names = dict(hc=hc, layers=layers, source=source, ans=hc.BuildupModel.ans643(material),
                     gp=hc.BuildupModel.geometric_progression(1.841, 1.25, -0.048, 19.49, 0.014))
        number = 50_000 if isinstance(source.energy, float) else 5_000
        base = per_call_ns("hc.calculate_dose(layers, source, 'AP')", names, number)
        ans = per_call_ns("hc.calculate_dose(layers, source, 'AP', ans)", names, number)
        gp = per_call_ns("hc.calculate_dose(layers, source, 'AP', gp)", names, number)
        worst = max(worst, ans / base)
        print(f"{label:40s} {base:9.0f} {ans:10.0f} {ans / base:6.2f} {gp:10.0f} {gp / base:6.2f}")
    print(f"largest ans643 / no build-up ratio: {worst:.2f}")


if __name__ == "__main__":
    main()
