"""Published benchmark problems (ANSI/ANS-6.6.1 reference problems I.1 and II.1, ESIS problems 1
and 2), built from their descriptions in bench/bench_geometry_published.py: the module's air
dose within 15 % of each published acceptable range (9 of the 11 answers lie inside it)."""
from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
import bench_geometry_published as published  # noqa: E402


@pytest.mark.parametrize("problem", [published.ans_i_1, published.ans_ii_1, published.esis_1, published.esis_2],
                         ids=["ANS I.1", "ANS II.1", "ESIS 1", "ESIS 2"])
def test_answers_lie_at_the_published_ranges(problem):
    for name, value, (low, high), _ in problem():
        assert low / 1.15 <= value <= high * 1.15, name
