"""Capture photons given as a two-body MF6 law (LAW=2): A(n,γ)B with one photon.

The photon's energy follows from the kinematics: in the centre of mass it is
(s − M_B²) / (2√s), and in the laboratory its mean over the emission angle is
γ (1 + β⟨μ⟩) times that, ⟨μ⟩ being the first Legendre coefficient of the
law.  It rises with the neutron energy (by about E·A/(A+1)), while a stored
line has one energy.  The line is therefore cut into bands of incident energy:
the first band, from the lowest energy, keeps the slow-neutron photon energy
as long as the true one is within BAND_SHIFT of it; each further band spans at
most a factor (1 + BAND_SHIFT)² of photon energy and stores the geometric
mean, so the stored energy is never off by more than BAND_SHIFT.  The Doppler
spread of the photon energy over the emission angle (±β) is not kept.
"""
from __future__ import annotations

import numpy as np

NEUTRON_MASS_EV = 939.56542052e6
BAND_SHIFT = 0.01
FINE_POINTS_PER_DECADE = 400


def mean_photon_energy(incident_ev, awr: float, q_ev: float, mean_mu_cm) -> np.ndarray:
    """Mean laboratory photon energy of capture at the given neutron energies."""
    e = np.asarray(incident_ev, dtype=float)
    m_n = NEUTRON_MASS_EV
    m_a = awr * m_n
    m_b = m_a + m_n - q_ev
    total = e + m_n + m_a
    s = (m_n + m_a) ** 2 + 2.0 * m_a * e
    root_s = np.sqrt(s)
    e_cm = (s - m_b * m_b) / (2.0 * root_s)
    momentum = np.sqrt(e * e + 2.0 * e * m_n)
    beta = momentum / total
    gamma = total / root_s
    return gamma * e_cm * (1.0 + beta * np.asarray(mean_mu_cm, dtype=float))


def bands(lo_ev: float, hi_ev: float, energy_of) -> list[tuple[float, float, float]]:
    """(start, end, stored photon energy) of each band covering [lo_ev, hi_ev].

    energy_of: mean photon energy as a function of incident energy (arrays)."""
    decades = np.log10(hi_ev / lo_ev)
    fine = np.logspace(np.log10(lo_ev), np.log10(hi_ev), max(int(decades * FINE_POINTS_PER_DECADE), 2))
    fine[0], fine[-1] = lo_ev, hi_ev
    eg = energy_of(fine)
    out = []
    start = 0
    first = True
    while start < len(fine) - 1:
        ratio = eg / eg[start]
        limit = (1.0 + BAND_SHIFT) if first else (1.0 + BAND_SHIFT) ** 2
        ok = (ratio <= limit) & (ratio >= 1.0 / limit)
        ok[:start + 1] = True
        breaks = np.nonzero(~ok)[0]
        end = max(start + 1, int(breaks[0]) - 1) if len(breaks) else len(fine) - 1
        seg = eg[start:end + 1]
        stored = float(eg[start]) if first else float(np.sqrt(seg.min() * seg.max()))
        out.append((float(fine[start]), float(fine[end]), stored))
        start = end
        first = False
    return out
