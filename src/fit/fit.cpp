#include "fit/fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

// Fitted parameters must not depend on the target: keep every multiply and add separately
// rounded, even where the instruction set offers fused multiply-add.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace halcyte {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Score of a candidate whose objective is not finite (or infeasible): the search moves away.
constexpr double kRejected = 1e30;

// Ascending by value with NaN after every number, so the sort order is a strict weak
// order whatever the objective returns; on numbers it is plain `<`.
bool value_before(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// The largest finite-or-infinite value, NaN ignored, starting from minus infinity.
double max_ignoring_nan(std::span<const double> values) {
    double m = -kInf;
    for (double v : values) {
        if (v > m) m = v;
    }
    return m;
}

double shin_ishii_at(const Params3& p, double x) {
    const double first = p[0] * std::exp(-p[1] * x);
    const double second = (1.0 - p[0]) * std::exp(-p[2] * x);
    return first + second;
}

double power_saturator_at(const Params3& p, double x) {
    return p[0] * std::pow(std::fmax(x, 1e-12), p[1]) * (1.0 - std::exp(-p[2] * x));
}

// Sum of squared weighted residuals; nullopt as soon as the running sum is not finite.
template <class Curve>
std::optional<double> weighted_residuals(const Curve& curve, std::span<const double> x, std::span<const double> y,
                          std::span<const double> sigma) {
    double sum = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double r = (curve(x[i]) - y[i]) / sigma[i];
        sum += r * r;
        if (!std::isfinite(sum)) return std::nullopt;
    }
    return sum;
}

// Runs the search from each start in order and keeps the first strictly best finite score.
Params3 best_of_runs(const Objective3& objective, std::span<const Params3> starts, const Params3& steps) {
    Params3 best = starts[0];
    double best_value = kInf;
    for (const Params3& start : starts) {
        const Params3 vertex = nelder_mead(objective, start, steps);
        const double value = objective(vertex);
        if (std::isfinite(value) && value < best_value) {
            best = vertex;
            best_value = value;
        }
    }
    return best;
}

// Euclidean distance over `d` coordinates, summed in axis order.
double distance(const double* a, const double* b, size_t d) {
    double sum = 0.0;
    for (size_t j = 0; j < d; ++j) {
        const double diff = a[j] - b[j];
        sum += diff * diff;
    }
    return std::sqrt(sum);
}

double tps_kernel(double r) { return r < 1e-12 ? 0.0 : r * r * std::log(r); }

// Gaussian elimination with partial pivoting on the row-major N x N matrix `m`, in
// place; `b` becomes the solution. A pivot magnitude below 1e-15 stops the elimination
// and leaves `b` as transformed so far, which the caller takes as the coefficients.
bool solve_in_place(std::vector<double>& m, std::vector<double>& b, size_t N, const Interruption& interruption) {
    for (size_t k = 0; k < N; ++k) {
        // A row's elimination is N - k rows of N - k columns: about (N - k)^2 / 4096 units.
        if (interruption.poll((N - k) * (N - k) / 4096 + 1)) return false;
        size_t pivot = k;
        double largest = std::fabs(m[k * N + k]);
        for (size_t r = k + 1; r < N; ++r) {
            const double magnitude = std::fabs(m[r * N + k]);
            if (magnitude > largest) {
                largest = magnitude;
                pivot = r;
            }
        }
        if (largest < 1e-15) return true;
        if (pivot != k) {
            for (size_t c = 0; c < N; ++c) std::swap(m[pivot * N + c], m[k * N + c]);
            std::swap(b[pivot], b[k]);
        }
        for (size_t r = k + 1; r < N; ++r) {
            const double f = m[r * N + k] / m[k * N + k];
            for (size_t c = k; c < N; ++c) m[r * N + c] -= f * m[k * N + c];
            b[r] -= f * b[k];
        }
    }
    for (size_t i = N; i-- > 0;) {
        double sum = 0.0;
        for (size_t c = i + 1; c < N; ++c) sum += m[i * N + c] * b[c];
        b[i] = (b[i] - sum) / m[i * N + i];
    }
    return true;
}

std::optional<double> predict_spline(const ThinPlateSpline& s, std::span<const double> query) {
    if (query.size() < s.n_dims) return std::nullopt;
    std::vector<double> q(s.n_dims);
    for (size_t j = 0; j < s.n_dims; ++j) q[j] = query[j] / s.scales[j];
    double v = s.poly[0];
    for (size_t j = 0; j < s.n_dims; ++j) v += s.poly[j + 1] * q[j];
    for (size_t k = 0; k < s.n_centres; ++k) {
        v += s.weights[k] * tps_kernel(distance(q.data(), s.centres.data() + k * s.n_dims, s.n_dims));
    }
    return s.log_space ? std::exp(v) : v;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Parameters a form fitted to its points: three for the analytic forms; a spline
// interpolates (one weight per centre), so it leaves no degree of freedom.
size_t fitted_parameters(const FitForm& form) {
    if (const auto* s = std::get_if<ThinPlateSpline>(&form.alternative)) return s->n_centres;
    return 3;
}

// The larger of a running figure and a new value; NaN, once met, stays.
double worse(double running, double value) {
    if (std::isnan(running) || std::isnan(value)) return std::numeric_limits<double>::quiet_NaN();
    return std::fmax(running, value);
}

}  // namespace

Params3 nelder_mead(const Objective3& objective, const Params3& start, const Params3& steps) {
    constexpr size_t m = 3;
    std::array<Params3, m + 1> vertex;
    std::array<double, m + 1> value;
    vertex[0] = start;
    for (size_t j = 0; j < m; ++j) {
        vertex[j + 1] = start;
        vertex[j + 1][j] += steps[j];
    }
    for (size_t i = 0; i <= m; ++i) value[i] = objective(vertex[i]);

    for (int pass = 0; pass < 1000; ++pass) {
        std::array<size_t, m + 1> order{0, 1, 2, 3};
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return value_before(value[a], value[b]); });
        std::array<Params3, m + 1> sorted_vertex;
        std::array<double, m + 1> sorted_value;
        for (size_t i = 0; i <= m; ++i) {
            sorted_vertex[i] = vertex[order[i]];
            sorted_value[i] = value[order[i]];
        }
        vertex = sorted_vertex;
        value = sorted_value;

        if (std::fabs(value[m] - value[0]) < (std::fabs(value[0]) + 1.0) * 1e-10) break;

        Params3 c{};
        for (size_t j = 0; j < m; ++j) {
            double sum = 0.0;
            for (size_t i = 0; i < m; ++i) sum += vertex[i][j];
            c[j] = sum / static_cast<double>(m);
        }
        const Params3& worst = vertex[m];
        Params3 xr;
        for (size_t j = 0; j < m; ++j) xr[j] = c[j] + 1.0 * (c[j] - worst[j]);
        const double fr = objective(xr);

        if (fr < value[0]) {
            Params3 xe;
            for (size_t j = 0; j < m; ++j) xe[j] = c[j] + 2.0 * (xr[j] - c[j]);
            const double fe = objective(xe);
            if (fe < fr) {
                vertex[m] = xe;
                value[m] = fe;
            } else {
                vertex[m] = xr;
                value[m] = fr;
            }
        } else if (fr < value[m - 1]) {
            vertex[m] = xr;
            value[m] = fr;
        } else {
            Params3 xc;
            for (size_t j = 0; j < m; ++j) xc[j] = c[j] + 0.5 * (worst[j] - c[j]);
            const double fc = objective(xc);
            if (fc < value[m]) {
                vertex[m] = xc;
                value[m] = fc;
            } else {
                for (size_t i = 1; i <= m; ++i) {
                    for (size_t j = 0; j < m; ++j) vertex[i][j] = vertex[0][j] + 0.5 * (vertex[i][j] - vertex[0][j]);
                    value[i] = objective(vertex[i]);
                }
            }
        }
    }

    // The simplex is unsorted when the pass limit ended the search: scan the current order.
    size_t best = 0;
    for (size_t i = 1; i <= m; ++i) {
        if (value_before(value[i], value[best])) best = i;
    }
    return vertex[best];
}

FitForm fit_shin_ishii(std::span<const double> x, std::span<const double> y, std::span<const double> sigma) {
    const double x_max = max_ignoring_nan(x);
    std::array<double, 100> grid;
    for (size_t k = 0; k < grid.size(); ++k) grid[k] = (static_cast<double>(k) / 99.0) * 3.0 * x_max;

    const Objective3 objective = [&](const Params3& p) {
        const auto residuals = weighted_residuals([&](double xi) { return shin_ishii_at(p, xi); }, x, y, sigma);
        if (!residuals) return kRejected;
        double penalty = 0.0;
        for (double g : grid) {
            const double b = shin_ishii_at(p, g);
            if (b < 0.0) penalty += b * b;
        }
        const double total = *residuals + 1000.0 * penalty;
        return std::isfinite(total) ? total : kRejected;
    };

    static constexpr Params3 starts[] = {
        {0.5, 0.1, 0.1},  {0.5, -0.1, 0.1}, {0.5, -0.3, 0.3},  {0.7, -0.1, -0.05},
        {0.7, 0.3, 0.5},  {0.8, -0.2, 0.4}, {0.5, -0.05, 0.0}, {0.3, 0.0, 0.2},
    };
    const Params3 best = best_of_runs(objective, starts, {0.2, 0.3, 0.3});
    return FitForm{ShinIshii{best[0], best[1], best[2]}};
}

FitForm fit_power_saturator(std::span<const double> x, std::span<const double> y, std::span<const double> sigma) {
    const double y_max = std::max(max_ignoring_nan(y), 1e-12);
    const double x_max = std::max(max_ignoring_nan(x), 1e-12);
    const double a0 = y_max / x_max;

    const Objective3 objective = [&](const Params3& p) {
        if (!(p[0] > 0.0) || !(p[1] >= 0.0) || !(p[2] > 0.0) || !std::isfinite(p[0]) || !std::isfinite(p[1]) ||
            !std::isfinite(p[2])) {
            return kRejected;
        }
        return weighted_residuals([&](double xi) { return power_saturator_at(p, xi); }, x, y, sigma)
            .value_or(kRejected);
    };

    const Params3 starts[] = {
        {a0, 1.0, 1.0}, {a0, 1.5, 0.5}, {a0, 0.5, 2.0}, {2.0 * a0, 1.2, 1.0}, {0.5 * a0, 0.8, 3.0}, {a0, 2.0, 0.3},
    };
    const Params3 best = best_of_runs(objective, starts, {0.5 * a0, 0.3, 0.5});
    return FitForm{PowerSaturator{best[0], best[1], best[2]}};
}

std::optional<FitForm> fit_thin_plate_spline(std::span<const double> points, size_t n, size_t d,
                                             std::span<const double> y, std::span<const double> sigma,
                                             const Interruption& interruption) {
    ThinPlateSpline s;
    s.n_centres = n;
    s.n_dims = d;
    s.log_space = true;
    s.scales.assign(d, 0.0);
    for (size_t j = 0; j < d; ++j) {
        double largest = 0.0;
        for (size_t k = 0; k < n; ++k) {
            const double magnitude = std::fabs(points[k * d + j]);
            if (magnitude > largest) largest = magnitude;
        }
        s.scales[j] = std::max(largest, 1.0);
    }
    s.centres.resize(n * d);
    for (size_t k = 0; k < n; ++k) {
        for (size_t j = 0; j < d; ++j) s.centres[k * d + j] = points[k * d + j] / s.scales[j];
    }

    const size_t N = n + d + 1;
    std::vector<double> m(N * N, 0.0);
    std::vector<double> b(N, 0.0);
    for (size_t i = 0; i < n; ++i) {
        if (interruption.poll(n / 256 + 1)) return std::nullopt;
        const double* zi = s.centres.data() + i * d;
        for (size_t j = 0; j < n; ++j) m[i * N + j] = tps_kernel(distance(zi, s.centres.data() + j * d, d));
    }
    for (size_t i = 0; i < n; ++i) {
        // Smoothing by the squared relative uncertainty; a value at or below 1e-30 (or NaN) gets 5 %.
        const double relative = y[i] > 1e-30 ? sigma[i] / y[i] : 0.05;
        m[i * N + i] += relative * relative;
    }
    for (size_t i = 0; i < n; ++i) {
        m[i * N + n] = 1.0;
        for (size_t j = 0; j < d; ++j) m[i * N + n + 1 + j] = s.centres[i * d + j];
    }
    for (size_t j = 0; j < n; ++j) {
        m[n * N + j] = 1.0;
        for (size_t k = 0; k < d; ++k) m[(n + 1 + k) * N + j] = s.centres[j * d + k];
    }
    for (size_t i = 0; i < n; ++i) b[i] = std::log(std::fmax(y[i], 1e-30));

    if (!solve_in_place(m, b, N, interruption)) return std::nullopt;
    s.weights.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    s.poly.assign(b.begin() + static_cast<std::ptrdiff_t>(n), b.end());
    return FitForm{std::move(s)};
}

std::optional<double> FitForm::predict(std::span<const double> query) const {
    if (const auto* si = std::get_if<ShinIshii>(&alternative)) {
        if (query.empty()) return std::nullopt;
        return shin_ishii_at({si->A, si->alpha1, si->alpha2}, query[0]);
    }
    if (const auto* ps = std::get_if<PowerSaturator>(&alternative)) {
        if (query.empty()) return std::nullopt;
        return power_saturator_at({ps->a, ps->p, ps->c}, query[0]);
    }
    return predict_spline(std::get<ThinPlateSpline>(alternative), query);
}

std::optional<BuildupFit> BuildupFit::create(std::vector<std::string> axis_names, std::span<const double> points,
                                             size_t n, size_t d, const TrainingData& data,
                                             const Interruption& interruption) {
    BuildupFit fit;
    fit.axis_names = std::move(axis_names);
    fit.n_dims = d;
    fit.axis_ranges.assign(d, {kInf, -kInf});
    for (size_t k = 0; k < n; ++k) {
        for (size_t j = 0; j < d; ++j) {
            const double v = points[k * d + j];
            auto& [lo, hi] = fit.axis_ranges[j];
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
    }

    for (const auto& [key, series] : data) {
        // A one-axis fit is some 10^5 evaluations of its form over the points.
        if (interruption.poll(d == 1 ? 64 * n + 64 : 1)) return std::nullopt;
        if (d == 1) {
            fit.fits.emplace(key, ends_with(key, "-coupled-photon")
                                      ? fit_power_saturator(points.first(n), series.values, series.sigmas)
                                      : fit_shin_ishii(points.first(n), series.values, series.sigmas));
        } else {
            std::optional<FitForm> spline =
                fit_thin_plate_spline(points, n, d, series.values, series.sigmas, interruption);
            if (!spline) return std::nullopt;
            fit.fits.emplace(key, std::move(*spline));
        }
    }

    // A total dose whose neutron and coupled-photon parts are both fitted is their sum.
    constexpr std::string_view prefix = "dose-";
    constexpr std::string_view suffix = "-total";
    for (const auto& [key, series] : data) {
        const std::string_view k = key;
        if (k.size() < prefix.size() + suffix.size() || !k.starts_with(prefix) || !ends_with(k, suffix)) continue;
        const std::string geometry(k.substr(prefix.size(), k.size() - prefix.size() - suffix.size()));
        std::string neutron = "dose-" + geometry + "-neutron";
        std::string photon = "dose-" + geometry + "-coupled-photon";
        if (fit.fits.contains(neutron) && fit.fits.contains(photon)) {
            fit.fits.erase(fit.fits.find(k));
            fit.composites.emplace(key, std::vector<std::string>{std::move(neutron), std::move(photon)});
        }
    }

    for (const auto& [key, series] : data) fit.quality.emplace(key, fit.quality_on(key, points, n, series));
    return fit;
}

FitQuality BuildupFit::quality_on(std::string_view quantity, std::span<const double> points, size_t n,
                                  const TrainingSeries& series) const {
    size_t parameters = 0;
    if (const auto composite = composites.find(quantity); composite != composites.end()) {
        for (const std::string& part : composite->second) parameters += fitted_parameters(fits.find(part)->second);
    } else {
        parameters = fitted_parameters(fits.find(quantity)->second);
    }

    FitQuality q;
    for (size_t k = 0; k < n; ++k) {
        const double fitted = predict(quantity, points.subspan(k * n_dims, n_dims)).value;
        const double pull = (fitted - series.values[k]) / series.sigmas[k];
        if (std::fabs(pull) > q.max_pull) q.worst_point = k;
        q.max_pull = worse(q.max_pull, std::fabs(pull));
        q.max_relative_deviation = worse(q.max_relative_deviation, std::fabs(fitted / series.values[k] - 1.0));
        q.chi2 += pull * pull;
    }
    q.dof = n > parameters ? n - parameters : 0;
    q.chi2_per_dof = q.dof > 0 ? q.chi2 / static_cast<double>(q.dof) : std::numeric_limits<double>::quiet_NaN();
    return q;
}

Prediction BuildupFit::predict(std::string_view quantity, std::span<const double> query) const {
    if (const auto composite = composites.find(quantity); composite != composites.end()) {
        double sum = 0.0;
        for (const std::string& part : composite->second) {
            const auto form = fits.find(part);
            if (form == fits.end()) return {Prediction::Status::UnknownQuantity, 0.0};
            const auto v = form->second.predict(query);
            if (!v) return {Prediction::Status::ShortQuery, 0.0};
            sum += *v;
        }
        return {Prediction::Status::Ok, sum};
    }
    const auto form = fits.find(quantity);
    if (form == fits.end()) return {Prediction::Status::UnknownQuantity, 0.0};
    const auto v = form->second.predict(query);
    if (!v) return {Prediction::Status::ShortQuery, 0.0};
    return {Prediction::Status::Ok, *v};
}

std::vector<ExtrapolationRecord> BuildupFit::is_extrapolated(std::span<const double> query) const {
    std::vector<ExtrapolationRecord> records;
    const size_t axes = std::min(n_dims, query.size());
    for (size_t j = 0; j < axes; ++j) {
        const auto [lo, hi] = axis_ranges[j];
        if (query[j] < lo || query[j] > hi) records.push_back({j, query[j], lo, hi});
    }
    return records;
}

}  // namespace halcyte
