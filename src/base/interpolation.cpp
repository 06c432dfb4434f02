#include "base/interpolation.hpp"

#include <algorithm>

namespace halcyte {

std::optional<size_t> find_interval(std::span<const double> energies, double x) {
    const size_t n = energies.size();
    if (!grid_covers(energies, x)) return std::nullopt;
    const auto upper = std::upper_bound(energies.begin(), energies.end(), x);
    return std::min(static_cast<size_t>(upper - energies.begin()) - 1, n - 2);
}

std::optional<size_t> search_interval(std::span<const double> energies, double x, size_t& hint) {
    const size_t n = energies.size();
    if (!grid_covers(energies, x)) return std::nullopt;
    // upper_bound, narrowed first by a galloping search forward from the hint.
    auto first = energies.begin();
    auto last = energies.end();
    if (hint < n && energies[hint] <= x) {
        size_t below = hint, step = 1, above = n;
        while (below + step < n) {
            if (energies[below + step] > x) {
                above = below + step;
                break;
            }
            below += step;
            step *= 2;
        }
        first = energies.begin() + static_cast<long>(below + 1);
        last = energies.begin() + static_cast<long>(above);
    }
    const auto upper = std::upper_bound(first, last, x);
    hint = std::min(static_cast<size_t>(upper - energies.begin()) - 1, n - 2);
    return hint;
}

std::optional<double> interpolate_on_grid(std::span<const double> energies, std::span<const double> values,
                                          double x) {
    const size_t n = std::min(energies.size(), values.size());
    const auto l = find_interval(energies.first(n), x);
    if (!l) return std::nullopt;
    const double x0 = energies[*l], x1 = energies[*l + 1];
    const double y0 = values[*l], y1 = values[*l + 1];
    return interval_value(x, x0, x1, y0, y1, [&] {
        return FiveLogs{std::log(x), std::log(x0), std::log(x1), std::log(y0), std::log(y1)};
    });
}

std::optional<GridPoint> GridPoint::locate(std::span<const double> energies, double x) {
    const auto l = find_interval(energies, x);
    if (!l) return std::nullopt;
    GridPoint p;
    p.energies_ = energies;
    p.l_ = *l;
    p.x_ = x;
    p.log_x_ = std::log(x);
    p.log_x0_ = std::log(energies[*l]);
    p.log_x1_ = std::log(energies[*l + 1]);
    return p;
}

double GridPoint::value(std::span<const double> values) const {
    if (values.size() != energies_.size()) return interpolate_on_grid(energies_, values, x_).value_or(0.0);
    const double y0 = values[l_], y1 = values[l_ + 1];
    return interval_value(x_, energies_[l_], energies_[l_ + 1], y0, y1, [&] {
        return FiveLogs{log_x_, log_x0_, log_x1_, std::log(y0), std::log(y1)};
    });
}

void take_logs(std::span<const double> values, std::vector<double>& out) {
    out.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = std::log(values[i]);
}

LogTable::LogTable(std::span<const double> energies, std::span<const double> values)
    : energies_(energies.first(std::min(energies.size(), values.size()))),
      values_(values.first(energies_.size())) {
    const size_t n = values_.size();
    if (n < 2) return;
    forms_.resize(n - 1);
    intervals_.resize(n - 1);
    for (size_t l = 0; l + 1 < n; ++l) {
        forms_[l] = interval_form(energies_[l], energies_[l + 1], values_[l], values_[l + 1]);
        if (forms_[l] != IntervalForm::LogLog) continue;
        const double log_x0 = std::log(energies_[l]), log_x1 = std::log(energies_[l + 1]);
        const double log_y0 = std::log(values_[l]), log_y1 = std::log(values_[l + 1]);
        intervals_[l] = {log_x0, log_x1 - log_x0, log_y0, log_y1 - log_y0};
    }
}

}  // namespace halcyte
