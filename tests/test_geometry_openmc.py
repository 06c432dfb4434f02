"""The tank of bench/bench_geometry_openmc.py against its committed OpenMC runs: the module's
uncollided flux in the detector ring, computed here, within 2 % of OpenMC's flux of photons still
at a source energy, with and without the concrete wall."""
from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
REFERENCE = ROOT / "bench" / "geometry_openmc_reference.json"
sys.path.insert(0, str(ROOT / "bench"))
import bench_geometry_openmc as tank  # noqa: E402


@pytest.mark.parametrize("case", list(tank.CASES))
def test_uncollided_flux_beside_the_tank_matches_openmc(case):
    openmc = json.loads(REFERENCE.read_text(encoding="utf-8"))["openmc"][case]
    flux = tank.module_fluxes(tank.CASES[case])
    want, sd = openmc["at_source_energy"], openmc["at_source_energy_sd"]
    assert sd / want < 0.015, "the committed run is too short to test 2 %"
    assert flux == pytest.approx(want, rel=0.02)
