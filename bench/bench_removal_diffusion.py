"""What the removal-diffusion build-up costs, and how its dose converges with the groups.

    PYTHONPATH=<build dir> python bench/bench_removal_diffusion.py [--groups]

Cost: the three-layer shield of bench_secondary_gamma.py (ordinary concrete 30 cm, carbon steel
5 cm, lead 5 cm; PNNL-15870 compositions), AP, per call: calculate_dose with
BuildupModel.removal_diffusion() at 2 MeV and 14.1 MeV and for a Watt spectrum, beside the
uncollided call; the coupled dose with it as neutron_buildup and moderated=True, at one energy
and for the Watt spectrum (beside the sum of its lines' own evaluations); and the same
three layers cut into 2, 4 and 8 times as many layers (linear in layers). Targets: <= 1 ms at one
energy, <= 3 ms with the coupled photons.

--groups compiles the core with a small driver (g++, about a minute on four jobs) and prints
the dose of the working groups (the table's eight thermal groups and its others in pairs: 24
groups) beside the table's own groups (40) and its others in fours (16), for water, concrete, iron,
lead and the laminate at 2 and 14.1 MeV and the Watt spectrum and, through the thermal groups,
at 0.0253 eV and 1 keV: the dose has converged when the 24 and 40 groups agree within 5 %.
"""
from __future__ import annotations

import argparse
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
from pathlib import Path

import halcyte_core as hc

from bench_secondary_gamma import shield

RD = hc.BuildupModel.removal_diffusion()
REPO = Path(__file__).resolve().parents[1]
TARGET_MS = 1.0
TARGET_COUPLED_MS = 3.0


def per_call_ms(call, repeat=7):
    timer = timeit.Timer(call)
    number, _ = timer.autorange()
    return 1e3 * statistics.median(t / number for t in timer.repeat(repeat, number))


def cost() -> None:
    layers = shield()
    watt = hc.Source.watt(0.988e6, 2.249e-6)
    print("shield: concrete 30 cm / carbon steel 5 cm / lead 5 cm, AP; ms per call")
    for label, source in (("2 MeV", hc.Source("neutron", 2e6)), ("14.1 MeV", hc.Source("neutron", 14.1e6)),
                          (f"Watt ({len(watt.energy)} lines)", watt)):
        plain = per_call_ms(lambda: hc.calculate_dose(layers, source, "AP"))
        built = per_call_ms(lambda: hc.calculate_dose(layers, source, "AP", buildup=RD))
        print(f"  {label:20s} uncollided {plain:8.4f}   removal_diffusion {built:8.4f}")
    mono = hc.Source("neutron", 14.1e6)
    coupled = per_call_ms(lambda: hc.calculate_secondary_photon_dose(layers, mono, "AP", neutron_buildup=RD,
                                                                   moderated=True))
    default = per_call_ms(lambda: hc.calculate_secondary_photon_dose(layers, mono, "AP"))
    print(f"  coupled dose at 14.1 MeV: default {default:.3f}, neutron_buildup=removal_diffusion and "
          f"moderated=True {coupled:.3f} (target {TARGET_COUPLED_MS:g})")
    # A spectrum's collided photons: one field per source group, not one per line.
    timings = {}
    for label, moderated in (("moderated=False", False), ("moderated=True", True)):
        start = time.perf_counter()
        spectrum = hc.calculate_secondary_photon_dose(layers, watt, "AP", neutron_buildup=RD, moderated=moderated)
        timings[label] = (time.perf_counter() - start) * 1e3, spectrum.secondary_photon_dose
    total = sum(w for _, w in watt.energy)
    by_lines = sum(w / total * hc.calculate_secondary_photon_dose(layers, hc.Source("neutron", e), "AP",
                                                                  neutron_buildup=RD, moderated=True)
                   .secondary_photon_dose for e, w in watt.energy)
    print(f"  coupled dose of the Watt spectrum with removal_diffusion: {timings['moderated=False'][0]:.0f} ms "
          f"with moderated=False, {timings['moderated=True'][0]:.0f} ms with moderated=True; its photon dose "
          f"{timings['moderated=True'][1] / by_lines:.5f} x the sum of its lines' own evaluations")
    base = coupled_base = reference = None
    for per_cm in (None, 0.2, 0.4, 0.8):
        cut = shield(per_cm)
        ms = per_call_ms(lambda: hc.calculate_dose(cut, mono, "AP", buildup=RD), repeat=5)
        base = base or ms / len(cut)

        def call():
            return hc.calculate_secondary_photon_dose(cut, mono, "AP", neutron_buildup=RD, moderated=True)

        coupled_ms = per_call_ms(call, repeat=5)
        coupled_base = coupled_base or coupled_ms / len(cut)
        photons = call().secondary_photon_dose
        reference = reference or photons
        print(f"  {len(cut):3d} layers at 14.1 MeV: {ms:8.4f} ms ({ms / len(cut) / base:.2f} x the 3-layer cost "
              f"per layer); coupled, moderated=True: {coupled_ms:7.3f} ms ({coupled_ms / len(cut) / coupled_base:.2f}"
              f" x per layer), photon dose {photons / reference - 1:+.2e} from 3 layers")


DRIVER = r"""
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>
#include "model/spectrum_density.hpp"
#include "neutron/removal_diffusion.hpp"

using namespace halcyte;

// stdin: layers "thickness mode density n key fraction ..." then "end", then "energy_ev" or 0 for
// Watt; stdout: the AP dose with the groups merged 4, 2 and 1 at a time.
int main() {
    std::vector<Layer> layers;
    std::string word;
    while (std::cin >> word && word != "end") {
        Layer layer;
        layer.thickness_cm = std::stod(word);
        Material m;
        size_t n;
        std::cin >> m.fraction >> m.density_g_cm3 >> n;
        for (size_t i = 0; i < n; ++i) {
            CompositionEntry e;
            std::cin >> e.key >> e.fraction;
            m.composition.push_back(e);
        }
        layer.material = m;
        layers.push_back(layer);
    }
    double energy;
    std::cin >> energy;
    Source source;
    source.particle = Particle::Neutron;
    source.energy = energy > 0 ? EnergySpec::mono(energy) : *watt_spectrum(0.988e6, 2.249e-6);
    for (size_t merge : {4, 2, 1}) {
        const auto r = removal_diffusion_result(layers, source, "AP", Interruption::never(), merge);
        if (!r) { std::printf("error %s\n", r.error().message().c_str()); continue; }
        std::printf("%.10g\n", *r->dose);
    }
}
"""

SHIELDS = {
    "water 30 cm": [(30.0, "atom", 1.0, {"H": 2, "O": 1})],
    "concrete 60 cm": [(60.0, "mass", 2.3, {"H": 0.01, "O": 0.532, "Si": 0.337, "Al": 0.034, "Na": 0.029,
                                              "Ca": 0.044, "Fe": 0.014})],
    "iron 20 cm": [(20.0, "mass", 7.874, {"Fe": 1.0})],
    "lead 20 cm": [(20.0, "mass", 11.35, {"Pb": 1.0})],
    "concrete 30 / iron 5 / lead 5": [
        (30.0, "mass", 2.3, {"H": 0.01, "O": 0.532, "Si": 0.337, "Al": 0.034, "Na": 0.029, "Ca": 0.044,
                             "Fe": 0.014}),
        (5.0, "mass", 7.874, {"Fe": 1.0}), (5.0, "mass", 11.35, {"Pb": 1.0})],
}


def groups() -> None:
    compiler = shutil.which("g++")
    if compiler is None:
        print("g++ is needed for --groups")
        return
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        flags = ["-std=c++20", "-O2", f"-I{REPO / 'src'}", f"-I{REPO / 'data'}", f"-DHALCYTE_DATA_DIR={REPO / 'data'}"]
        sources = sorted(p for p in (REPO / "src").glob("*/*.cpp") if p.parent.name != "python")
        objects = []
        jobs = []
        for src in sources:
            obj = work / f"{src.parent.name}_{src.stem}.o"
            objects.append(obj)
            jobs.append(subprocess.Popen([compiler, *flags, "-c", str(src), "-o", str(obj)]))
            while sum(job.poll() is None for job in jobs) >= 4:
                jobs[0].wait() if jobs[0].poll() is None else next(j for j in jobs if j.poll() is None).wait()
        for job in jobs:
            if job.wait() != 0:
                raise SystemExit("core did not compile")
        (work / "driver.cpp").write_text(DRIVER)
        exe = work / "driver"
        subprocess.run([compiler, *flags, str(work / "driver.cpp"), *map(str, objects), "-o", str(exe)], check=True)
        print("dose (Sv per source neutron, AP) with 16, 24 (the module's) and 40 groups; ratios to 40")
        worst = 1.0
        for name, layers in SHIELDS.items():
            lines = []
            for t, mode, density, composition in layers:
                lines.append(f"{t} {mode} {density} {len(composition)} "
                             + " ".join(f"{k} {v}" for k, v in composition.items()))
            for label, energy in (("thermal", 0.0253), ("1 keV", 1e3), ("2 MeV", 2e6), ("14.1 MeV", 14.1e6),
                                  ("Watt", 0.0)):
                out = subprocess.run([str(exe)], input="\n".join(lines + ["end", str(energy)]) + "\n",
                                     capture_output=True, text=True, check=True).stdout.split()
                d16, d24, d40 = map(float, out)
                worst = max(worst, d24 / d40, d40 / d24)
                print(f"  {name:30s} {label:9s} {d16:.4e} {d24:.4e} {d40:.4e}   16: {d16 / d40:.3f}  24: "
                      f"{d24 / d40:.3f}")
        print(f"largest difference of 24 groups from 40: {100 * (worst - 1):.1f} % (target 5 %)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--groups", action="store_true", help="the dose with 9, 17 and 33 groups")
    args = parser.parse_args()
    cost()
    if args.groups:
        groups()
    return 0


if __name__ == "__main__":
    sys.exit(main())
