"""The committed OpenMC results of bench/bench_ww_openmc.py: complete enough for its table to be
recomputed without OpenMC (--reuse), every figure of merit from independent replicates."""
from __future__ import annotations

import importlib.util
import math
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
RESULTS = ROOT / "bench" / "ww_openmc_results.json"


def load_bench():
    spec = importlib.util.spec_from_file_location("bench_ww_openmc", ROOT / "bench" / "bench_ww_openmc.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up
    spec.loader.exec_module(module)
    return module


bench = load_bench()


def outcomes():
    loaded, meta = bench.load(RESULTS, [c.name for c in bench.CASES])
    return loaded, meta


def test_every_default_case_has_replicated_methods():
    loaded, meta = outcomes()
    assert {o.case for o in loaded} >= set(bench.DEFAULT_CASES)
    for o in loaded:
        assert "analog" in o.methods and len(o.methods) >= 3, o.case
        for name, method in o.methods.items():
            seeds = [t.seed for t in method.runs]
            assert len(seeds) >= 4 and len(set(seeds)) == len(seeds), (o.case, name)
            # an analog run of a deep shield may score nothing; the replicates together must
            assert all(t.mean >= 0 and t.seconds > 0 and t.particles > 0 for t in method.runs), (o.case, name)
            assert method.mean > 0, (o.case, name)
            assert math.isfinite(method.fom()) and method.fom() > 0, (o.case, name)


def test_generated_windows_count_their_generation():
    loaded, _ = outcomes()
    generated = [(o.case, k, m) for o in loaded for k, m in o.methods.items() if k in ("MAGIC", "FW-CADIS")]
    assert generated
    for case, name, method in generated:
        assert method.generation_s > 0, (case, name)
        assert method.fom(with_generation=True) < method.fom(), (case, name)
    assert any(name == "FW-CADIS" for _, name, _ in generated)


def test_table_recomputes_from_the_file(capsys):
    loaded, meta = outcomes()
    bench.report(loaded, meta)
    table = capsys.readouterr().out
    for o in loaded:
        assert f"| {o.case} |" in table
    assert "coupled plan" in table and "FW-CADIS incl. gen" in table


@pytest.mark.parametrize("name", ["concrete-100cm-n-gamma", "laminate-110cm-n-gamma"])
def test_coupled_cases_carry_the_old_and_the_new_windows(name):
    loaded, _ = outcomes()
    (o,) = [x for x in loaded if x.case == name]
    assert {"analog", "coupled plan", "MAGIC"} <= set(o.methods)


def ratio(o, name, with_generation=False):
    return o.methods[name].fom(with_generation) / o.methods["analog"].fom()


def test_removal_diffusion_plan_of_water_beats_analog_and_openmc_generators():
    """The committed replicates: the adjoint plan's energy bins pay on water, beyond one bin and
    beyond MAGIC's and FW-CADIS's windows with their generation, without moving the mean."""
    loaded, _ = outcomes()
    (water,) = [o for o in loaded if o.case == "water-100cm"]
    assert ratio(water, "plan+RD") >= 1.5
    assert ratio(water, "plan+RD") > ratio(water, "plan+RD 1 bin") >= 0.8
    assert ratio(water, "plan+RD") > max(ratio(water, "FW-CADIS", True), ratio(water, "MAGIC", True))
    assert bench.pull(water.methods["plan+RD"], water.methods["analog"]) < 3
    assert "plan" not in water.methods  # the uncollided neutron plan is refused


def test_returned_plans_of_the_flux_cases_are_not_below_analog():
    loaded, _ = outcomes()
    plans = ("plan", "plan+B", "plan+layered B", "plan+RD", "plan+RD 1 bin")
    checked = [(o.case, k) for o in loaded for k in plans if k in o.methods]
    assert len(checked) >= 9
    for case, name in checked:
        (o,) = [x for x in loaded if x.case == case]
        assert ratio(o, name) >= 0.8, (case, name)
