"""The interpolation rule on hand-made grids.

The built-in tables hold no steps at the right places for these cases, so a small
C++ driver is compiled against src/base/interpolation.cpp and fed custom grids.
"""
from __future__ import annotations

import math
import random

import pytest

from cpp_driver import build_driver

DRIVER = r"""
#include <cstdio>
#include <cstring>
#include <vector>
#include "base/interpolation.hpp"

using namespace halcyte;

bool same_bits(std::optional<double> a, std::optional<double> b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

// stdin: cases of "n e_1 .. e_n v_1 .. v_n m x_1 .. x_m"; stdout: one line per x, the value
// as 17 significant digits or "none", then "differs" when a form that reuses work (a located
// point, stored logarithms or interval records, a search hint carried along the x's, a grid
// read by index) gives
// other bits than interpolate_on_grid.
int main() {
    size_t n, m;
    while (std::scanf("%zu", &n) == 1) {
        std::vector<double> e(n), v(n);
        for (auto& x : e) std::scanf("%lf", &x);
        for (auto& x : v) std::scanf("%lf", &x);
        std::scanf("%zu", &m);
        const LogTable table(e, v);
        std::vector<double> log_e, log_v;
        take_logs(e, log_e);
        take_logs(v, log_v);
        const LogTableView columns{e, v, log_e, log_v};
        size_t hint = 0, column_hint = 0;
        for (size_t i = 0; i < m; ++i) {
            double x;
            std::scanf("%lf", &x);
            const auto r = interpolate_on_grid(e, v, x);
            const auto point = GridPoint::locate(e, x);
            const auto by_index = find_interval_in(n, [&](size_t k) { return e[k]; }, x);
            bool same = same_bits(r, table.at(x, std::log(x))) &&
                        same_bits(r, table.at(x, std::log(x), hint)) &&
                        same_bits(r, columns.at(x, std::log(x), column_hint)) &&
                        same_bits(r, point ? std::optional<double>(point->value(v)) : std::nullopt) &&
                        by_index == find_interval(e, x);
            if (r) std::printf("%.17g", *r); else std::printf("none");
            std::printf(same ? "\n" : " differs\n");
        }
    }
}
"""


@pytest.fixture(scope="module")
def interpolate(tmp_path_factory):
    driver = build_driver(tmp_path_factory, "interpolation", DRIVER, ["base/interpolation.cpp"],
                          flags=["-ffp-contract=off"])

    def run(energies, values, xs):
        case = " ".join([str(len(energies))] + [repr(float(e)) for e in energies]
                        + [repr(float(v)) for v in values] + [str(len(xs))] + [repr(float(x)) for x in xs])
        out = driver(case + "\n").splitlines()
        assert not [line for line in out if line.endswith("differs")], "the forms of the rule disagree"
        return [None if t == "none" else float(t) for t in out]

    return run


def loglog(x, x0, x1, y0, y1):
    return math.exp(math.log(y0) + (math.log(x) - math.log(x0)) / (math.log(x1) - math.log(x0))
                    * (math.log(y1) - math.log(y0)))


STEP_E, STEP_V = [1e6, 2e7, 2e7, 1.5e8], [1, 2, 0, 0]
CLOSING_E, CLOSING_V = [1e5, 8.3e6, 8.5e6, 8.5e6], [1e-7, 1e-7, 2e-7, 0]
below = math.nextafter


@pytest.mark.parametrize("energies, values, x, expected", [
    # at a step the value just above it; just below, log-log towards the value below it
    (STEP_E, STEP_V, 2e7, 0.0),
    (STEP_E, STEP_V, below(2e7, 0), loglog(below(2e7, 0), 1e6, 2e7, 1, 2)),
    (STEP_E, STEP_V, 5e7, 0.0),
    (STEP_E, STEP_V, 1.5e8, 0.0),
    # a grid closing with a repeated energy: the last value at the end, never NaN
    (CLOSING_E, CLOSING_V, 8.5e6, 0.0),
    (CLOSING_E, CLOSING_V, below(8.5e6, 0), loglog(below(8.5e6, 0), 8.3e6, 8.5e6, 1e-7, 2e-7)),
    (CLOSING_E, CLOSING_V, 8.3e6, 1e-7),
    # zero values and zero energies make an interval linear
    ([1, 3], [0, 4], 2, 2.0),
    ([1, 3], [4, 0], 2.5, 1.0),
    ([0, 2], [1, 3], 0.5, 1.5),
    ([1, 2, 4], [5, 5, 0], 3, 2.5),
    # positive intervals are log-log
    ([1, 100], [1, 1e4], 10, 100.0),
    ([2, 8], [3, 12], 4, loglog(4, 2, 8, 3, 12)),
])
def test_rule(interpolate, energies, values, x, expected):
    (got,) = interpolate(energies, values, [x])
    assert got == pytest.approx(expected, rel=1e-14, abs=1e-300)


def test_grid_ends_are_inside_and_one_ulp_beyond_is_outside(interpolate):
    energies, values = [1e4, 3e5, 1e10], [0.0685, 1.2, 90.4]
    lo, hi = energies[0], energies[-1]
    got = interpolate(energies, values, [lo, hi, math.nextafter(lo, 0), math.nextafter(hi, math.inf)])
    assert got[0] == pytest.approx(0.0685, rel=1e-14, abs=0)
    assert got[1] == pytest.approx(90.4, rel=1e-14, abs=0)
    assert got[2:] == [None, None]


@pytest.mark.parametrize("energies, values, x", [
    ([], [], 1.0),
    ([1.0], [2.0], 1.0),
    ([1.0, 2.0], [1.0, 2.0], math.nan),
    ([1.0, 2.0], [1.0, 2.0], -math.inf),
    ([1.0, 2.0], [1.0, 2.0], math.inf),
])
def test_no_value(interpolate, energies, values, x):
    assert interpolate(energies, values, [x]) == [None]


def test_steps_inside_a_longer_grid(interpolate):
    # threshold at 5: zero below, a jump to 3 at the step, log-log above it
    energies, values = [1, 5, 5, 10, 20], [0, 0, 3, 6, 6]
    got = interpolate(energies, values, [2, 5, 7, 10, 15, 20])
    assert got[0] == 0.0
    assert got[1] == pytest.approx(3.0, rel=1e-14, abs=0)
    assert got[2] == pytest.approx(loglog(7, 5, 10, 3, 6), rel=1e-14, abs=0)
    assert got[3] == pytest.approx(6.0, rel=1e-14, abs=0)
    assert got[4] == pytest.approx(6.0, rel=1e-14, abs=0)
    assert got[5] == pytest.approx(6.0, rel=1e-14, abs=0)


def test_every_form_of_the_rule_gives_the_same_bits(interpolate):
    # Grids with steps, zero runs and a closing pair, read at their own points, between
    # them and beyond, in ascending runs (the hint walks forward) and in random order.
    rng = random.Random(7)
    for _ in range(40):
        energies = sorted(10 ** rng.uniform(-5, 11) for _ in range(rng.randint(2, 40)))
        for _ in range(rng.randint(0, 3)):
            k = rng.randrange(len(energies))
            energies.insert(k, energies[k])
        values = [0.0 if rng.random() < 0.2 else 10 ** rng.uniform(-8, 5) for _ in energies]
        xs = energies + [10 ** rng.uniform(-6, 12) for _ in range(60)]
        interpolate(energies, values, sorted(xs) + xs)
