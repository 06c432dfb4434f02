"""CalcResult.lines and to_dict: each line's share against a one-energy calculation of that line,
the shares summing to the totals, the table pandas takes, and what has no lines."""
from __future__ import annotations

import copy
import pickle

import pytest

import halcyte_core as hc

SHIELD = [hc.Layer(20.0, hc.Material.named("concrete")), hc.Layer(3.0, hc.Material.named("lead")), hc.Layer(77.0)]
COLUMNS = ["energy_ev", "intensity", "optical_thickness", "transmission_fraction", "buildup_factor", "flux", "dose"]


@pytest.mark.parametrize("source", [
    hc.Source("photon", [(1.25e6, 3.0), (3e5, 1.0), (6.62e5, 2.0)]),
    hc.Source.radionuclides({"Co60": 1.0, "Cs137": 2.0}, unit="mCi"),
    # long enough that its lines are shared among threads
    hc.Source.radionuclides({"Ra226": 1.0, "Th228": 1.0, "Eu152": 1.0, "Eu154": 1.0, "Am241": 1.0}),
], ids=["plain", "radionuclides", "long"])
@pytest.mark.parametrize("buildup", [None, hc.BuildupModel.ans643("concrete")], ids=["none", "ans643"])
def test_each_line_is_its_own_one_energy_calculation(source, buildup):
    result = hc.calculate_dose(SHIELD, source, "AP", buildup)
    lines = result.lines
    weights = [w for _, w in source.energy]
    assert [line["energy_ev"] for line in lines] == [e for e, _ in source.energy]
    strength = result.source_strength
    for line, weight in zip(lines, weights):
        assert line["intensity"] == pytest.approx(weight / sum(weights) * strength, rel=1e-14)
        alone = hc.calculate_dose(SHIELD, hc.Source("photon", line["energy_ev"]), "AP", buildup)
        assert line["optical_thickness"] == alone.optical_thickness
        assert line["buildup_factor"] == alone.buildup_factor
        assert line["transmission_fraction"] == alone.transmission_fraction
        assert line["flux"] == pytest.approx(alone.flux * line["intensity"], rel=1e-14)
        assert line["dose"] == pytest.approx(alone.dose * line["intensity"], rel=1e-14)
    assert sum(line["flux"] for line in lines) == pytest.approx(result.flux, rel=1e-13)
    assert sum(line["dose"] for line in lines) == pytest.approx(result.dose, rel=1e-13)
    flux_only = hc.calculate_flux(SHIELD, source, buildup)
    assert [line["dose"] for line in flux_only.lines] == [None] * len(weights)


def test_to_dict_is_a_table_of_columns():
    result = hc.calculate_dose(SHIELD, hc.Source.radionuclides({"Ra226": 1.0}, unit="uCi"), "AP")
    table = result.to_dict()
    assert list(table) == COLUMNS
    assert {len(column) for column in table.values()} == {len(result.lines)}
    assert table["flux"] == [line["flux"] for line in result.lines]
    scaled = result.scale(2 * result.source_strength).to_dict()
    assert scaled["dose"] == pytest.approx([2 * d for d in table["dose"]], rel=1e-15)
    pandas = pytest.importorskip("pandas", reason="pandas not installed")
    frame = pandas.DataFrame(table)
    assert list(frame.columns) == COLUMNS and len(frame) == len(result.lines)
    assert frame["dose"].sum() == pytest.approx(result.dose, rel=1e-12)


def test_one_energy_results_have_one_line_and_pickles_keep_lines():
    mono = hc.calculate_dose(SHIELD, hc.Source("photon", 1e6), "AP")
    [line] = mono.lines
    assert line == {"energy_ev": 1e6, "intensity": 1.0, "optical_thickness": mono.optical_thickness,
                    "transmission_fraction": mono.transmission_fraction, "buildup_factor": mono.buildup_factor,
                    "flux": mono.flux, "dose": mono.dose}
    assert hc.calculate_photon_dose_rate(SHIELD, 1e6, "AP").lines == mono.lines
    # pickles and copies keep the lines after the seven totals of old; a pickle of those alone
    # (a result from before lines were kept) loads with none
    spectrum = hc.calculate_dose(SHIELD, hc.Source.radionuclides({"Co60": 1.0}), "AP")
    for result in (mono, spectrum):
        for back in (pickle.loads(pickle.dumps(result)), copy.copy(result), copy.deepcopy(result)):
            assert back.lines == result.lines and repr(back) == repr(result)
        cls, (totals,) = result.__reduce__()
        assert totals[:7] == (result.flux, result.optical_thickness, result.transmission_fraction,
                              result.buildup_factor, result.total_distance_cm, result.source_strength, result.dose)
        old = cls(totals[:7])
        assert old.lines is None and old.dose == result.dose
        with pytest.raises(ValueError, match="no lines"):
            old.to_dict()
