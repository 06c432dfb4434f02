"""Flux, transmission and dose behind a small concrete + lead shield.

Run after installing: python examples/shield_example.py
"""
import halcyte_core as hc

concrete = hc.Material({"H": 0.01, "O": 0.532, "Si": 0.337, "Ca": 0.044, "Al": 0.034, "Na": 0.029,
                        "Fe": 0.014, "C": 0.001}, density=2.3)
lead = hc.Material({"Pb": 1.0}, density=11.35)
shield = [hc.Layer(100.0), hc.Layer(30.0, concrete), hc.Layer(5.0, lead)]

for source in (hc.Source("photon", 1.25e6), hc.Source("neutron", 2.0e6)):
    flux = hc.calculate_flux(shield, source)
    dose = hc.calculate_dose(shield, source, "AP", hc.BuildupModel.none())
    per_hour = dose.scale(1e9 * 3600)  # a 1e9 particles/s source, dose per hour
    print(source)
    print(f"  transmission      {hc.calculate_transmission(shield, source):.4e}")
    print(f"  optical thickness {flux.optical_thickness:.4f}")
    print(f"  uncollided flux   {flux.flux:.4e} per cm² per source particle")
    print(f"  dose (AP)         {dose.dose:.4e} Sv per source particle")
    print(f"  dose rate         {per_hour.dose:.4e} Sv/h for 1e9 particles/s")
