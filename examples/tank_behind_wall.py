"""Dose rate beside a steel-clad water tank holding 1 Ci of Co-60, with and without a concrete wall.

    python examples/tank_behind_wall.py [--plot tank_behind_wall.png]

The tank: a water cylinder of radius 100 cm and height 300 cm standing on z = 0, clad in 1 cm of
carbon steel (side and lids), the Co-60 spread evenly through the water, which shields its own
photons. The wall: 50 cm of ordinary concrete, the slab 200 <= x <= 250 cm. Air everywhere else.
Detectors at mid-height along the x axis, from just behind the wall to 10 m from the tank's axis.

Printed: the effective dose rate (ICRP 116, AP) in µSv/h, uncollided and with build-up per ray
(ANS-6.4.3 G-P factors of concrete, and the layered build-up that follows each ray's water, steel
and concrete in turn), behind the wall and in the open. Written: a picture of the scene (a cut at
y = 0) beside the dose rate against distance.
"""
from __future__ import annotations

import argparse

import halcyte_core as hc

WATER = hc.Material.named("water")
STEEL = hc.Material.named("carbon_steel")
CONCRETE = hc.Material.named("concrete")
AIR = hc.Material.named("air")

TANK_RADIUS_CM, TANK_HEIGHT_CM, CLAD_CM = 100.0, 300.0, 1.0
WALL_CM = (200.0, 250.0)
DISTANCES_CM = [260.0, 300.0, 350.0, 400.0, 500.0, 600.0, 800.0, 1000.0]
MICROSIEVERT_PER_HOUR = 1e6 * 3600.0


def tank_scene(wall: bool) -> tuple[hc.Scene, hc.Cylinder]:
    tank = hc.Cylinder((0, 0, 0), "z", TANK_RADIUS_CM, TANK_HEIGHT_CM, WATER)
    outer = TANK_RADIUS_CM + CLAD_CM
    bodies: list[hc.Sphere | hc.Box | hc.Cylinder | hc.Slab] = [
        tank,
        hc.Cylinder((0, 0, 0), "z", outer, TANK_HEIGHT_CM, STEEL, inner_radius=TANK_RADIUS_CM),
        hc.Cylinder((0, 0, -CLAD_CM), "z", outer, CLAD_CM, STEEL),
        hc.Cylinder((0, 0, TANK_HEIGHT_CM), "z", outer, CLAD_CM, STEEL),
    ]
    if wall:
        bodies.append(hc.Slab("x", WALL_CM[0], WALL_CM[1], CONCRETE))
    return hc.Scene(bodies, filler=AIR), tank


def dose_rates(wall: bool, buildup: hc.BuildupModel | None) -> list[float]:
    """µSv/h at each distance: a radionuclide source gives its results per second."""
    scene, tank = tank_scene(wall)
    source = hc.VolumeSource(tank, hc.Source.radionuclides({"Co60": 1.0}, unit="Ci"))
    detectors = [(x, 0.0, TANK_HEIGHT_CM / 2) for x in DISTANCES_CM]
    return [r.dose * MICROSIEVERT_PER_HOUR for r in hc.calculate_dose_at(scene, source, detectors, "AP", buildup)]


def plot(path: str, table: dict[str, list[float]]) -> None:
    import matplotlib  # type: ignore[import-not-found, unused-ignore]

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # type: ignore[import-not-found, unused-ignore]
    from matplotlib.patches import Rectangle  # type: ignore[import-not-found, unused-ignore]

    figure, (scene_axes, dose_axes) = plt.subplots(1, 2, figsize=(12, 4.8), gridspec_kw={"width_ratios": [1, 1.3]})
    outer = TANK_RADIUS_CM + CLAD_CM
    scene_axes.add_patch(Rectangle((-outer, -CLAD_CM), 2 * outer, TANK_HEIGHT_CM + 2 * CLAD_CM, color="0.35",
                                   label="carbon steel"))
    scene_axes.add_patch(Rectangle((-TANK_RADIUS_CM, 0), 2 * TANK_RADIUS_CM, TANK_HEIGHT_CM, color="#7fb3e0",
                                   label="water + Co-60"))
    scene_axes.add_patch(Rectangle((WALL_CM[0], -150), WALL_CM[1] - WALL_CM[0], 600, color="#c8b99a",
                                   label="concrete"))
    scene_axes.plot(DISTANCES_CM, [TANK_HEIGHT_CM / 2] * len(DISTANCES_CM), "k^", label="detectors")
    scene_axes.set(xlim=(-150, 1050), ylim=(-100, 400), xlabel="x (cm)", ylabel="z (cm)", aspect="equal",
                   title="Cut at y = 0 (the slab goes on for ever)")
    scene_axes.legend(loc="upper right", fontsize=8)
    for label, rates in table.items():
        dose_axes.semilogy([d / 100 for d in DISTANCES_CM], rates, "o-" if "behind" in label else "s--", label=label)
    dose_axes.set(xlabel="distance from the tank's axis (m)", ylabel="dose rate, AP (µSv/h)",
                  title="1 Ci of Co-60 in the tank")
    dose_axes.grid(True, which="both", alpha=0.3)
    dose_axes.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    print(f"plot written to {path}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plot", default="tank_behind_wall.png", help="where to write the picture ('' for none)")
    args = parser.parse_args()
    table = {
        "behind the wall, uncollided": dose_rates(True, None),
        "behind the wall, G-P concrete": dose_rates(True, hc.BuildupModel.ans643("concrete")),
        "behind the wall, layered": dose_rates(True, hc.BuildupModel.layered()),
        "no wall, uncollided": dose_rates(False, None),
        "no wall, layered": dose_rates(False, hc.BuildupModel.layered()),
    }
    print("Effective dose rate (AP) beside the tank, µSv/h")
    print(f"{'distance (m)':>12s}" + "".join(f"{label:>31s}" for label in table))
    for i, distance in enumerate(DISTANCES_CM):
        print(f"{distance / 100:12.1f}" + "".join(f"{rates[i]:31.4g}" for rates in table.values()))
    if args.plot:
        try:
            plot(args.plot, table)
        except ImportError:
            print("matplotlib is not installed: no plot")


if __name__ == "__main__":
    main()
