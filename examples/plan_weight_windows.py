"""Plan radial weight windows for a 14.1 MeV neutron point source at the centre of a concrete
and steel shield, print the plan and its grid diagnostics, and write the arrays an OpenMC run
needs: ww_plan.npz (with NumPy) or ww_plan.json (without), the lower bounds transposed to
(nr, 1, 1, nE) as openmc.WeightWindows takes them for a spherical mesh.

    python examples/plan_weight_windows.py [output directory]

OpenMC is not needed here; docs/weight_windows.md shows how to load the file into it.
"""
import json
import sys
from pathlib import Path

import halcyte_core as hc

CONCRETE = hc.Material({"H": 0.010, "C": 0.001, "O": 0.529107, "Na": 0.016, "Mg": 0.002, "Al": 0.033872,
                        "Si": 0.337021, "K": 0.013, "Ca": 0.044, "Fe": 0.014}, density=2.3)
STEEL = hc.Material({"C": 0.005, "Fe": 0.995}, density=7.82)

SHIELD = [hc.Layer(60.0, CONCRETE), hc.Layer(10.0, STEEL), hc.Layer(40.0, CONCRETE)]
SOURCE = hc.Source("neutron", 1.41e7)
QUANTITY = hc.Quantity.dose("AP")
TARGET = "neutron"


def openmc_arrays(plan):
    """Plain lists shaped for openmc: bounds (nE, nr) -> (nr, 1, 1, nE)."""
    n_e, n_r = len(plan.lower_bounds), len(plan.r_grid) - 1
    lower = [[[[plan.lower_bounds[k][i] for k in range(n_e)]]] for i in range(n_r)]
    return {"r_grid": plan.r_grid, "energy_bounds": plan.energy_bounds, "lower_ww_bounds": lower,
            "particle_type": plan.particle, "tau_total": plan.tau_total}


def write(arrays, directory):
    try:
        import numpy as np
    except ImportError:
        path = directory / "ww_plan.json"
        path.write_text(json.dumps(arrays, indent=1))
        return path
    path = directory / "ww_plan.npz"
    np.savez(path, r_grid=np.array(arrays["r_grid"]), energy_bounds=np.array(arrays["energy_bounds"]),
             lower_ww_bounds=np.array(arrays["lower_ww_bounds"]), particle_type=np.array(arrays["particle_type"]),
             tau_total=np.array(arrays["tau_total"]))
    return path


def main():
    directory = Path(sys.argv[1]) if len(sys.argv) > 1 else Path.cwd()
    directory.mkdir(parents=True, exist_ok=True)
    # neutron windows from the removal-diffusion adjoint, in energy bins
    plan = hc.build_weight_windows_maybe(SHIELD, SOURCE, QUANTITY, TARGET, log_ratio_per_bin=1.0,
                                         min_bin_width_cm=0.5, buildup=hc.BuildupModel.removal_diffusion())
    if plan is None:
        print("shield too thin for weight windows: run the Monte Carlo without them")
        return
    print(plan)
    diagnostics = hc.grid_diagnostics(plan.r_grid, SHIELD)
    print(f"  bins {diagnostics.n_bins}, widths {diagnostics.min_bin_width_cm:.3f} to "
          f"{diagnostics.max_bin_width_cm:.3f} cm, {diagnostics.bins_in_voids} in voids, "
          f"shield {diagnostics.total_thickness_cm:g} cm")
    print("  energy bounds " + ", ".join(f"{e:g}" for e in plan.energy_bounds) + " eV")
    print(f"  {'r_in':>8s} {'r_out':>8s}  lower bound per energy bin, lowest first")
    for i, (r_in, r_out) in enumerate(zip(plan.r_grid, plan.r_grid[1:])):
        print(f"  {r_in:8.3f} {r_out:8.3f}  " + " ".join(f"{row[i]:.2e}" for row in plan.lower_bounds))
    print(f"wrote {write(openmc_arrays(plan), directory)}")


if __name__ == "__main__":
    main()
