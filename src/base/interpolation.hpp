// The one interpolation rule used on every table, and the forms of it that reuse work: a
// located interval read for several value columns, stored logarithms, a search hint.
// Every form performs the same floating-point operations on the same values as
// interpolate_on_grid, so all give the same bits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halcyte {

// Whether the rule has a value at x: a grid of at least two points from its first energy to
// its last (false for a NaN x).
inline bool grid_covers(std::span<const double> energies, double x) {
    const size_t n = energies.size();
    return n >= 2 && x >= energies[0] && x <= energies[n - 1];
}

// The interval the rule uses at x: the last index l with energies[l] <= x, at most n - 2,
// n the number of grid points. None when n < 2 or x lies outside the grid (or is NaN).
std::optional<size_t> find_interval(std::span<const double> energies, double x);
// The same, searched forward from `hint` (an interval found before) when x lies at or after
// its start, so ascending x walk the grid once; the interval found is left in `hint`.
std::optional<size_t> search_interval(std::span<const double> energies, double x, size_t& hint);
inline std::optional<size_t> find_interval(std::span<const double> energies, double x, size_t& hint) {
    // x in the hinted interval or the next one, below its right end: that is the last index
    // with energies[l] <= x, and it is at most n - 2.
    const size_t n = energies.size();
    if (n >= 2 && hint <= n - 2 && energies[hint] <= x) {
        if (x < energies[hint + 1]) return hint;
        if (hint + 1 <= n - 2 && x < energies[hint + 2]) return ++hint;
    }
    return search_interval(energies, x, hint);
}

// find_interval over a grid whose n energies are read as energy_at(i), for grids not stored
// side by side.
template <class EnergyAt>
std::optional<size_t> find_interval_in(size_t n, const EnergyAt& energy_at, double x) {
    if (n < 2) return std::nullopt;
    if (!(x >= energy_at(0)) || !(x <= energy_at(n - 1))) return std::nullopt;
    size_t first = 0, count = n;  // upper_bound
    while (count > 0) {
        const size_t step = count / 2;
        if (!(x < energy_at(first + step))) {
            first += step + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return first - 1 < n - 2 ? first - 1 : n - 2;
}

// The rule's two forms: ln y of the log-log form from ln x, ln x0, ln x1 − ln x0, ln y0 and
// ln y1 − ln y0; and the linear form.
inline double log_log_logarithm(double log_x, double log_x0, double log_span_x, double log_y0, double log_span_y) {
    return log_y0 + (log_x - log_x0) / log_span_x * log_span_y;
}
inline double linear_value(double x, double x0, double x1, double y0, double y1) {
    return y0 + (x - x0) / (x1 - x0) * (y1 - y0);
}
// The rule's choice of form for the interval from (x0, y0) to (x1, y1).
enum class IntervalForm : unsigned char { Step, LogLog, Linear };
inline IntervalForm interval_form(double x0, double x1, double y0, double y1) {
    if (x1 == x0) return IntervalForm::Step;  // zero width: the value just above the step
    if (x0 > 0 && x1 > 0 && y0 > 0 && y1 > 0) return IntervalForm::LogLog;
    return IntervalForm::Linear;
}

struct FiveLogs {
    double x, x0, x1, y0, y1;
};

// The rule on the interval from (x0, y0) to (x1, y1): the value just above a zero-width step,
// log-log where the energies and values are all positive, else linear. `logs()` returns
// {ln x, ln x0, ln x1, ln y0, ln y1}, asked for only in the log-log case.
template <class Logs>
double interval_value(double x, double x0, double x1, double y0, double y1, const Logs& logs) {
    switch (interval_form(x0, x1, y0, y1)) {
        case IntervalForm::Step:
            return y1;
        case IntervalForm::LogLog: {
            const auto [log_x, log_x0, log_x1, log_y0, log_y1] = logs();
            return std::exp(log_log_logarithm(log_x, log_x0, log_x1 - log_x0, log_y0, log_y1 - log_y0));
        }
        case IntervalForm::Linear:
            break;
    }
    return linear_value(x, x0, x1, y0, y1);
}

// Log-log where the interval's energies and values are all positive, else linear;
// the value just above a step at a repeated energy; no value outside the grid
// (or for a NaN x).
std::optional<double> interpolate_on_grid(std::span<const double> energies, std::span<const double> values,
                                          double x);

// A grid located at x once, then read for any column of values on that grid (the lines of a
// nuclide share one grid): ln x and the logarithms of the interval's energies are taken once.
class GridPoint {
public:
    static std::optional<GridPoint> locate(std::span<const double> energies, double x);
    // The rule's value for `values`; a column of another length than the grid is
    // interpolated on its own (0 where it has no value).
    double value(std::span<const double> values) const;

private:
    std::span<const double> energies_;
    size_t l_ = 0;
    double x_ = 0, log_x_ = 0, log_x0_ = 0, log_x1_ = 0;
};

// A table with the logarithms of its energies and values stored beside it, interpolated at x
// given with ln x: no logarithm is taken per lookup.
struct LogTableView {
    std::span<const double> energies, values, log_energies, log_values;

    double value_in(size_t l, double x, double log_x) const {
        return interval_value(x, energies[l], energies[l + 1], values[l], values[l + 1], [&] {
            return FiveLogs{log_x, log_energies[l], log_energies[l + 1], log_values[l], log_values[l + 1]};
        });
    }
    std::optional<double> at(double x, double log_x) const {
        const auto l = find_interval(energies, x);
        if (!l) return std::nullopt;
        return value_in(*l, x, log_x);
    }
    std::optional<double> at(double x, double log_x, size_t& hint) const {
        const auto l = find_interval(energies, x, hint);
        if (!l) return std::nullopt;
        return value_in(*l, x, log_x);
    }
};

// The rule's value at the grid energy energies[k] of a table with n >= 2 points: the value
// tabulated there, the last one at a repeated energy (the value just above the step); the
// log-log form's exp(ln y) is y to rounding. None for a grid of fewer than two points.
inline std::optional<double> value_at_grid_point(std::span<const double> energies, std::span<const double> values,
                                                 size_t k) {
    const size_t n = std::min(energies.size(), values.size());
    if (n < 2 || k >= n) return std::nullopt;
    while (k + 1 < n && energies[k + 1] == energies[k]) ++k;
    return values[k];
}

// A table read at ascending x: each search goes on from the interval found before, and the
// logarithms of an interval's energies and values are taken when the log-log form first needs
// them there. The same operations on the same values as interpolate_on_grid.
class AscendingReader {
public:
    AscendingReader(std::span<const double> energies, std::span<const double> values)
        : energies_(energies.first(std::min(energies.size(), values.size()))),
          values_(values.first(energies_.size())) {}
    std::optional<double> at(double x) {
        const auto l = find_interval(energies_, x, hint_);
        if (!l) return std::nullopt;
        const double x0 = energies_[*l], x1 = energies_[*l + 1], y0 = values_[*l], y1 = values_[*l + 1];
        return interval_value(x, x0, x1, y0, y1, [&] {
            if (logged_ != *l) {
                logged_ = *l;
                log_x0_ = std::log(x0);
                log_x1_ = std::log(x1);
                log_y0_ = std::log(y0);
                log_y1_ = std::log(y1);
            }
            return FiveLogs{std::log(x), log_x0_, log_x1_, log_y0_, log_y1_};
        });
    }

private:
    std::span<const double> energies_, values_;
    size_t hint_ = SIZE_MAX, logged_ = SIZE_MAX;
    double log_x0_ = 0, log_x1_ = 0, log_y0_ = 0, log_y1_ = 0;
};

// The element-wise natural logarithm (-inf for 0, as std::log gives).
void take_logs(std::span<const double> values, std::vector<double>& out);

// A table interpolated many times: each interval's form, and for the log-log ones the
// logarithm of its start and the spans of the logarithms, taken once, side by side, so a
// lookup given ln x takes no logarithm and reads one record.
class LogTable {
public:
    LogTable(std::span<const double> energies, std::span<const double> values);
    std::span<const double> energies() const { return energies_; }

    double value_in(size_t l, double x, double log_x) const {
        switch (forms_[l]) {
            case IntervalForm::Step:
                return values_[l + 1];
            case IntervalForm::LogLog: {
                const LogInterval& i = intervals_[l];
                return std::exp(log_log_logarithm(log_x, i.log_x0, i.log_span_x, i.log_y0, i.log_span_y));
            }
            case IntervalForm::Linear:
                break;
        }
        return linear_value(x, energies_[l], energies_[l + 1], values_[l], values_[l + 1]);
    }
    // log_x is std::log(x); no value outside the grid.
    std::optional<double> at(double x, double log_x) const {
        const auto l = find_interval(energies_, x);
        if (!l) return std::nullopt;
        return value_in(*l, x, log_x);
    }
    std::optional<double> at(double x, double log_x, size_t& hint) const {
        // The interval as a plain index (SIZE_MAX for none): an optional index built and read
        // back through memory stalls the hot loops that call this.
        const size_t n = energies_.size();
        size_t l = SIZE_MAX;
        if (n >= 2 && hint <= n - 2 && energies_[hint] <= x && x < energies_[hint + 1]) {
            l = hint;
        } else if (const auto found = find_interval(energies_, x, hint)) {
            l = *found;
        }
        if (l == SIZE_MAX) return std::nullopt;
        return value_in(l, x, log_x);
    }

private:
    struct LogInterval {
        double log_x0, log_span_x, log_y0, log_span_y;
    };
    std::span<const double> energies_, values_;
    std::vector<IntervalForm> forms_;
    std::vector<LogInterval> intervals_;
};

// A LogTable of one's own that remembers the interval found last as the next lookup's hint.
class LogTableWithHint {
public:
    LogTableWithHint(std::span<const double> energies, std::span<const double> values) : table_(energies, values) {}
    std::optional<double> at(double x, double log_x) const { return table_.at(x, log_x, hint_); }

private:
    LogTable table_;
    mutable size_t hint_ = SIZE_MAX;
};

}  // namespace halcyte
