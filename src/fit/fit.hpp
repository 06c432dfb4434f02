// Build-up factor fits across Monte Carlo points: the one-axis analytic forms
// (Shin-Ishii double exponential, power saturator) fitted by a Nelder-Mead
// search, the thin-plate spline used for several axes, and BuildupFit, which
// fits every kept quantity and answers queries.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/interruption.hpp"

namespace halcyte {

using Params3 = std::array<double, 3>;
using Objective3 = std::function<double(const Params3&)>;

// Derivative-free simplex minimiser over three parameters; returns the best vertex.
Params3 nelder_mead(const Objective3& objective, const Params3& start, const Params3& steps);

// B(x) = A exp(-alpha1 x) + (1 - A) exp(-alpha2 x); 1 at x = 0.
struct ShinIshii {
    double A = 0.0;
    double alpha1 = 0.0;
    double alpha2 = 0.0;
};

// B(x) = a max(x, 1e-12)^p (1 - exp(-c x)); 0 at x = 0.
struct PowerSaturator {
    double a = 0.0;
    double p = 0.0;
    double c = 0.0;
};

// Radial-basis interpolant of ln B over scaled axis coordinates with a linear tail.
struct ThinPlateSpline {
    std::vector<double> centres;  // n_centres * n_dims, point-major, scaled
    std::vector<double> weights;  // one per centre
    std::vector<double> poly;     // constant term, then one coefficient per axis
    std::vector<double> scales;   // divisor of each axis
    size_t n_centres = 0;
    size_t n_dims = 0;
    bool log_space = true;
};

struct FitForm {
    std::variant<ShinIshii, PowerSaturator, ThinPlateSpline> alternative;

    // The form at `query` (one value per axis, in axis order). nullopt when the query
    // holds fewer values than the form reads: a caller's broken precondition.
    std::optional<double> predict(std::span<const double> query) const;
};

// One-axis fits over (x, y, sigma) of equal length; they never fail.
FitForm fit_shin_ishii(std::span<const double> x, std::span<const double> y, std::span<const double> sigma);
FitForm fit_power_saturator(std::span<const double> x, std::span<const double> y, std::span<const double> sigma);

// Thin-plate spline through n points of d axes (`points` point-major, n * d values); nothing
// when `interruption` says stop.
std::optional<FitForm> fit_thin_plate_spline(std::span<const double> points, size_t n, size_t d,
                                             std::span<const double> y, std::span<const double> sigma,
                                             const Interruption& interruption = Interruption::never());

// Build-up values and their absolute standard deviations, one per point.
struct TrainingSeries {
    std::vector<double> values;
    std::vector<double> sigmas;
};

using TrainingData = std::map<std::string, TrainingSeries, std::less<>>;

struct ExtrapolationRecord {
    size_t axis = 0;
    double value = 0.0;
    double lo = 0.0;
    double hi = 0.0;
};

struct Prediction {
    enum class Status { Ok, UnknownQuantity, ShortQuery };
    Status status = Status::Ok;
    double value = 0.0;
};

// How closely a fitted quantity reproduces its own training points, with
// pull = (fit - value) / sigma. A NaN anywhere makes the figures it enters NaN.
struct FitQuality {
    double max_relative_deviation = 0.0;  // largest |fit / value - 1|
    double max_pull = 0.0;                // largest |pull|
    size_t worst_point = 0;               // the point of the largest |pull| (the first of equals)
    double chi2 = 0.0;                    // sum of pull^2
    size_t dof = 0;                       // points minus fitted parameters; 0 when none are left
    double chi2_per_dof = 0.0;            // chi2 / dof; NaN when dof is 0
};

struct BuildupFit {
    std::vector<std::string> axis_names;                 // sorted ascending
    std::vector<std::pair<double, double>> axis_ranges;  // (lo, hi) per axis
    std::map<std::string, FitForm, std::less<>> fits;
    std::map<std::string, std::vector<std::string>, std::less<>> composites;  // total = sum of parts
    std::map<std::string, FitQuality, std::less<>> quality;  // every quantity of the training data
    size_t n_dims = 0;

    // Fits every quantity of `data` over the n points of d axes (`points` point-major);
    // polls `interruption` for every quantity and every row of a spline's elimination, and
    // returns nothing once it says stop.
    static std::optional<BuildupFit> create(std::vector<std::string> axis_names, std::span<const double> points,
                                            size_t n, size_t d, const TrainingData& data,
                                            const Interruption& interruption = Interruption::never());

    Prediction predict(std::string_view quantity, std::span<const double> query) const;
    // The axes on which `query` lies outside the training range, in axis order.
    std::vector<ExtrapolationRecord> is_extrapolated(std::span<const double> query) const;
    // The quality of the fitted `quantity` on its n training points (`points` point-major).
    FitQuality quality_on(std::string_view quantity, std::span<const double> points, size_t n,
                          const TrainingSeries& series) const;
};

}  // namespace halcyte
