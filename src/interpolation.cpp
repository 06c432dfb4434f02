#include "interpolation.hpp"

#include <algorithm>
#include <cmath>

namespace halcyte {

std::optional<double> interpolate_on_grid(std::span<const double> energies, std::span<const double> values,
                                          double x) {
    const size_t n = std::min(energies.size(), values.size());
    if (n < 2) return std::nullopt;
    if (!(x >= energies[0]) || !(x <= energies[n - 1])) return std::nullopt;  // also refuses NaN
    // Last index with energies[l] <= x, at most n - 2.
    const auto upper = std::upper_bound(energies.begin(), energies.begin() + static_cast<long>(n), x);
    size_t l = static_cast<size_t>(upper - energies.begin()) - 1;
    if (l > n - 2) l = n - 2;
    const double x0 = energies[l], x1 = energies[l + 1];
    const double y0 = values[l], y1 = values[l + 1];
    if (x1 == x0) return values[l + 1];  // zero-width closing interval: the last value
    if (x0 > 0 && x1 > 0 && y0 > 0 && y1 > 0) {
        return std::exp(std::log(y0) + (std::log(x) - std::log(x0)) / (std::log(x1) - std::log(x0)) *
                                           (std::log(y1) - std::log(y0)));
    }
    return y0 + (x - x0) / (x1 - x0) * (y1 - y0);
}

}  // namespace halcyte
