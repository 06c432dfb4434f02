#include "model/source.hpp"

#include <algorithm>

namespace halcyte {

double EnergySpec::max_energy_ev() const {
    if (is_mono) return energy_ev;
    if (lines.empty()) return 0.0;
    double best = lines.front().energy_ev;
    for (const auto& line : lines) best = std::max(best, line.energy_ev);
    return best;
}

}  // namespace halcyte
