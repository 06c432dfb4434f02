"""Transmission, flux and dose behind a small concrete + lead shield, with build-up.

Without a build-up model a calculation counts only the uncollided particles; for photons the
scattered ones add several times that (here the build-up factor), so the photon dose below uses
the ANSI/ANS-6.4.3 G-P factors of both layers (BuildupModel.layered). The neutron dose is the
uncollided one: neutron build-up comes from Monte Carlo (docs/monte_carlo_loop.md).

Run after installing: python examples/shield_example.py
"""
import halcyte_core as hc

concrete = hc.Material.named("concrete")  # ordinary concrete, 2.3 g/cm³ (PNNL-15870)
lead = hc.Material.named("lead")
shield = [hc.Layer(100.0), hc.Layer(30.0, concrete), hc.Layer(5.0, lead)]  # 1 m of void (no air) first
strength = 1e9  # particles per second

for source, buildup in ((hc.Source("photon", 1.25e6), hc.BuildupModel.layered()),
                        (hc.Source("neutron", 2.0e6), hc.BuildupModel.none())):
    uncollided = hc.calculate_dose(shield, source, "AP")
    dose = hc.calculate_dose(shield, source, "AP", buildup)
    per_hour = dose.scale(strength * 3600)  # sets the strength: particles per hour gives Sv/h
    print(source, "with", buildup)
    print(f"  transmission      {hc.calculate_transmission(shield, source):.4e}")
    print(f"  optical thickness {dose.optical_thickness:.4f}")
    print(f"  build-up factor   {dose.buildup_factor:.3f}")
    print(f"  flux              {dose.flux:.4e} per cm² per source particle")
    print(f"  dose (AP)         {dose.dose:.4e} Sv per source particle "
          f"({uncollided.dose:.4e} uncollided)")
    print(f"  dose rate         {per_hour.dose:.4e} Sv/h for {strength:.0e} particles/s")
