"""Material shields through the whole point kernel: tables, materials and dose coefficients."""
import math

import numpy as np
import pytest

import halcyte_core as hc
from test_data_tables import NUCLEAR_DATA, read_xcom

FOUR_PI = 12.566370614359172

needs_xcom = pytest.mark.skipif(not (NUCLEAR_DATA / "photon" / "xcom").is_dir(),
                                reason="../shared/nuclear-data (NIST XCOM reference) is absent")

WATER = hc.Material({"H2O": 1.0}, 1.0)
# Portland concrete and carbon steel, mass fractions of the PNNL-15870 compendium.
CONCRETE = hc.Material({"H": 0.01, "C": 0.001, "O": 0.529107, "Na": 0.016, "Mg": 0.002, "Al": 0.033872,
                        "Si": 0.337021, "K": 0.013, "Ca": 0.044, "Fe": 0.014}, 2.3)
STEEL = hc.Material({"C": 0.005, "Fe": 0.995}, 7.82)


def xcom_mu_cm2_g(symbol, energy_ev):
    energies, mu = read_xcom(symbol)
    keep = np.concatenate([[True], energies[1:] != energies[:-1]])
    return float(np.exp(np.interp(np.log(energy_ev), np.log(energies[keep]), np.log(mu[keep]))))


@needs_xcom
def test_photon_through_iron_then_void_matches_xcom():
    iron = hc.Material({"Fe": 1.0}, 7.874)
    result = hc.calculate_photon_uncollided_flux([hc.Layer(10.0, iron), hc.Layer(90.0)], 1e6)
    expected = math.exp(-xcom_mu_cm2_g("Fe", 1e6) * 7.874 * 10.0) / (FOUR_PI * 100.0**2)
    assert result.total_distance_cm == 100.0
    assert result.flux == pytest.approx(expected, rel=0.01, abs=0)


@needs_xcom
@pytest.mark.parametrize("material, elements", [
    (WATER, {"H": 0.111894, "O": 0.888106}),
    (STEEL, {"C": 0.005, "Fe": 0.995}),
])
def test_photon_attenuation_of_compounds_follows_the_mixture_rule(material, elements):
    energy = 1.25e6
    mu_rho = sum(w * xcom_mu_cm2_g(symbol, energy) for symbol, w in elements.items())
    result = hc.calculate_photon_uncollided_flux([hc.Layer(20.0, material)], energy)
    assert result.optical_thickness == pytest.approx(mu_rho * material.density * 20.0, rel=0.01, abs=0)


def dose_coefficient(particle, energy_ev, geometry="AP"):
    """pSv cm² at the energy, read back through a void layer where the flux is exact."""
    void = hc.calculate_dose(layers=[hc.Layer(1.0)], source=hc.Source(particle, energy_ev), geometry=geometry)
    return void.dose / void.flux * 1e12


@pytest.mark.parametrize("material", [WATER, CONCRETE, STEEL], ids=["water", "concrete", "steel"])
@pytest.mark.parametrize("particle, energy_ev, sigma_range_per_cm", [
    ("photon", 1.25e6, (0.05, 0.5)),
    ("neutron", 2e6, (0.04, 0.4)),
    ("neutron", 1.41e7, (0.02, 0.25)),
])
def test_common_shields_give_plausible_finite_numbers(material, particle, energy_ev, sigma_range_per_cm):
    thickness = 20.0
    layers = [hc.Layer(thickness, material)]
    source = hc.Source(particle, energy_ev)
    result = hc.calculate_dose(layers, source, "AP")
    sigma = result.optical_thickness / thickness
    assert sigma_range_per_cm[0] < sigma < sigma_range_per_cm[1]
    assert result.transmission_fraction == pytest.approx(math.exp(-result.optical_thickness), rel=1e-15, abs=0)
    assert result.flux == pytest.approx(result.transmission_fraction / (FOUR_PI * thickness**2), rel=1e-14, abs=0)
    assert result.dose == pytest.approx(result.flux * dose_coefficient(particle, energy_ev) * 1e-12, rel=1e-12, abs=0)
    assert hc.calculate_transmission(layers, source) == result.transmission_fraction


def test_neutron_energies_end_at_the_first_table_that_ends():
    assert 0 < hc.calculate_neutron_transmission_fraction([hc.Layer(5.0, WATER)], 2e7) < 1
    with pytest.raises(ValueError, match=r"^energy 30000000 eV is outside data range \[0.00001, 20000000\] "
                                         r"for nuclide H1$"):
        hc.calculate_neutron_transmission_fraction([hc.Layer(5.0, WATER)], 3e7)


def test_denser_and_thicker_shields_attenuate_more():
    source = hc.Source("photon", 6.6e5)
    thin = hc.calculate_transmission([hc.Layer(5.0, CONCRETE)], source)
    thick = hc.calculate_transmission([hc.Layer(10.0, CONCRETE)], source)
    assert thick == pytest.approx(thin * thin, rel=1e-12, abs=0)
    assert hc.calculate_transmission([hc.Layer(5.0, STEEL)], source) < thin
