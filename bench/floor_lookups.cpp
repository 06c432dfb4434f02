// The lookup floor of a shield calculation: one located interpolation per element and layer,
// nothing else. Built and run by bench_shield.py against the module's own sources and tables.
//
//   floor_lookups ENERGY_EV REPEATS SYMBOL...    (one symbol per element and layer)
//
// Prints the best time of one set of lookups, in ns, with the plain rule (interpolate_on_grid:
// a binary search and the logarithms taken per lookup) and with the logarithms stored
// (LogTable, a binary search but no logarithm per lookup).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/tables.hpp"
#include "base/interpolation.hpp"

using namespace halcyte;

template <class Lookups>
double best_ns_per_set(long repeats, Lookups&& lookups) {
    double best = 1e300;
    volatile double sink = 0.0;
    for (int round = 0; round < 61; ++round) {  // short rounds: the best escapes a loaded machine
        const auto start = std::chrono::steady_clock::now();
        double sum = 0.0;
        for (long i = 0; i < repeats; ++i) sum += lookups(i);
        const auto stop = std::chrono::steady_clock::now();
        sink = sink + sum;
        best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(repeats));
    }
    return best;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: floor_lookups ENERGY_EV REPEATS SYMBOL...\n");
        return 2;
    }
    const double energy_ev = std::atof(argv[1]);
    const long repeats = std::atol(argv[2]);
    std::vector<EnergyTable> tables;
    std::vector<LogTable> logged;
    for (int a = 3; a < argc; ++a) {
        const auto table = photon_xs_tables().find(argv[a]);
        if (!table) {
            std::fprintf(stderr, "no photon table for %s\n", argv[a]);
            return 2;
        }
        tables.push_back(*table);
        logged.emplace_back(table->energies, table->values);
    }
    // The energy moves by a few ulps per call, as a real argument would, so nothing is hoisted.
    const auto energy_at = [&](long i) { return energy_ev * (1.0 + 1e-15 * static_cast<double>(i & 7)); };
    const double plain = best_ns_per_set(repeats, [&](long i) {
        const double e = energy_at(i);
        double sum = 0.0;
        for (const EnergyTable& t : tables) sum += *interpolate_on_grid(t.energies, t.values, e);
        return sum;
    });
    const double stored = best_ns_per_set(repeats, [&](long i) {
        const double e = energy_at(i);
        const double log_e = std::log(e);
        double sum = 0.0;
        for (const LogTable& t : logged) sum += *t.at(e, log_e);
        return sum;
    });
    std::printf("%.1f %.1f\n", plain, stored);
}
