#include "kernel/gp_buildup.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "kernel/buildup.hpp"
#include "data/tables.hpp"
#include "base/text.hpp"

namespace halcyte {

namespace {

// K with x^a = power(x, a) and tanh(y) = hyperbolic(y).
template <class Power, class Hyperbolic>
double gp_k_with(const GpCoefficients& gp, double mfp, Power&& power, Hyperbolic&& hyperbolic) {
    const double tanh_m2 = std::tanh(-2.0);
    return gp.c * power(mfp, gp.a) + gp.d * (hyperbolic(mfp / gp.xk - 2.0) - tanh_m2) / (1.0 - tanh_m2);
}

}  // namespace

double gp_k(const GpCoefficients& gp, double mfp) {
    return gp_k_with(gp, mfp, [](double x, double a) { return std::pow(x, a); }, [](double y) { return std::tanh(y); });
}

namespace {

// The G-P factor with K = k_of(x) and K^x - 1 = growth(x ln K).
template <class KOf, class Growth>
double gp_factor_with(const GpCoefficients& gp, double mfp, KOf&& k_of, Growth&& growth) {
    // K(0) may be infinite (a < 0); the sum of no terms is 0. With b = 1 every term is 0, also
    // where K^x overflows.
    if (mfp == 0 || gp.b == 1) return 1.0;
    // K is the ratio of successive build-up increments; a negative value (coefficients
    // interpolated between strongly absorbing energies can give one) counts as none.
    const double k = std::max(k_of(std::min(mfp, kGpLastMfp)), 0.0);
    if (k == 1) return 1.0 + (gp.b - 1.0) * mfp;
    return 1.0 + (gp.b - 1.0) * (growth(mfp * std::log(k)) / (k - 1.0));
}

}  // namespace

double gp_factor(const GpCoefficients& gp, double mfp) {
    // (K^x - 1)/(K - 1) without the cancellation of K^x - 1 when K is close to 1.
    return gp_factor_with(gp, mfp, [&](double x) { return gp_k(gp, x); }, [](double y) { return std::expm1(y); });
}

namespace {

// gp_factor_quick at x = `mfp` from ln min(x, 40) and e^(2 min(x, 40)/Xk - 4), the two numbers
// its x^a and tanh are made from.
struct QuickDepth {
    double mfp;
    double log_x;
    double tanh_exp;
};

QuickDepth quick_depth(const GpCoefficients& gp, double mfp) {
    const double x = std::min(mfp, kGpLastMfp);
    return {mfp, std::log(x), std::exp(2.0 * (x / gp.xk - 2.0))};
}

// The coefficients as the quick form takes them: with tanh y = 1 - 2/(e^2y + 1) (y within
// [-2, 2], so nothing cancels), K = c x^a + d - q/(e^2y + 1), q = 2d/(1 - tanh(-2)).
struct QuickCoefficients {
    double c, a, d, q, b_minus_1;
};

QuickCoefficients quick_coefficients(const GpCoefficients& gp) {
    return {gp.c, gp.a, gp.d, 2.0 * gp.d / (1.0 - std::tanh(-2.0)), gp.b - 1.0};
}

double quick_factor(const QuickCoefficients& gp, const QuickDepth& at) {
    // x^a = e^(a ln x), and e^y - 1, which loses at most a few units in the last place once
    // |y| >= 1/16. B(0) = 1 and b = 1 are the caller's.
    const double k = std::max(gp.c * std::exp(gp.a * at.log_x) + gp.d - gp.q / (at.tanh_exp + 1.0), 0.0);
    if (k == 1) return 1.0 + gp.b_minus_1 * at.mfp;
    const double y = at.mfp * std::log(k);
    return 1.0 + gp.b_minus_1 * ((std::fabs(y) >= 0.0625 ? std::exp(y) - 1.0 : std::expm1(y)) / (k - 1.0));
}

}  // namespace

double gp_factor_quick(const GpCoefficients& gp, double mfp) {
    if (mfp == 0 || gp.b == 1) return 1.0;
    return quick_factor(quick_coefficients(gp), quick_depth(gp, mfp));
}

QuickLayerFactors gp_layer_factors_quick(const GpCoefficients& gp, double depth, double log_depth, double mfp) {
    const double outer = depth + mfp;
    const double x_outer = std::min(outer, kGpLastMfp);
    const QuickDepth inner{depth, log_depth, std::exp(2.0 * (std::min(depth, kGpLastMfp) / gp.xk - 2.0))};
    const QuickDepth fresh = mfp > 0 ? quick_depth(gp, mfp) : QuickDepth{0.0, 0.0, 0.0};
    // e^(2(X + x)/Xk - 4) = e^(2X/Xk - 4) e^(2x/Xk - 4) e^4 where nothing is held at 40 mfp.
    const double tanh_exp = outer <= kGpLastMfp && mfp > 0 ? inner.tanh_exp * fresh.tanh_exp * std::exp(4.0)
                                                           : std::exp(2.0 * (x_outer / gp.xk - 2.0));
    const QuickDepth exit{outer, std::log(x_outer), tanh_exp};
    if (gp.b == 1) return {1.0, 1.0, 1.0, exit.log_x};
    const QuickCoefficients quick = quick_coefficients(gp);
    return {quick_factor(quick, inner), mfp == 0 ? 1.0 : quick_factor(quick, fresh), quick_factor(quick, exit),
            exit.log_x};
}

SignedLog gp_log_attenuated_factor(const GpCoefficients& gp, double mfp) {
    const auto of = [](double b, double mfp) { return SignedLog{b < 0 ? -1.0 : 1.0, std::log(std::fabs(b)) - mfp}; };
    if (std::isfinite(mfp)) {
        const double b = gp_factor(gp, mfp);
        if (std::isfinite(b)) return of(b, mfp);
    }
    // B overflows (or x is infinite): K > 1 and b != 1, or an infinite x.
    const double k = std::max(gp_k(gp, std::min(mfp, kGpLastMfp)), 0.0);
    const double bm1 = gp.b - 1.0;
    if (bm1 == 0) return {1.0, -mfp};  // B = 1
    if (k < 1) return of(1.0 - bm1 / (k - 1.0), mfp);  // B at infinite x: 1 - q
    if (k == 1) return {bm1 < 0 ? -1.0 : 1.0, -mfp};    // 1 + (b - 1) x, outrun by e^-x
    // B = q K^x (1 + (1 - q)/q · K^-x) with q = (b - 1)/(K - 1): its logarithm without K^x.
    // The rate ln K - 1 is taken first, so an infinite x gives ±inf rather than inf - inf.
    const double q = bm1 / (k - 1.0);
    const double log_k = std::log(k);
    const double rate = log_k - 1.0;
    const double exponent = rate == 0 ? 0.0 : mfp * rate;
    const double tail = std::log1p((1.0 - q) / q * std::exp(-mfp * log_k));
    return {q < 0 ? -1.0 : 1.0, std::log(std::fabs(q)) + exponent + tail};
}

namespace {

CalcError unknown_material(std::string_view material) {
    const GpSet& set = gp_buildup_tables();
    std::string names;
    for (size_t i = 0; i < set.size(); ++i) {
        names += std::string(set.at(i).name);
        if (i + 2 < set.size()) names += ", ";
        else if (i + 2 == set.size()) names += ", or ";
    }
    return invalid_buildup("unknown ans643 material " + quoted(material) + " (expected " + names + ")");
}

// Cubic Hermite polynomial on [0, 1] in u with end values y0, y1 and end slopes (per unit u) s0, s1.
double hermite(double u, double y0, double y1, double s0, double s1) {
    const double u2 = u * u, u3 = u2 * u;
    return (2 * u3 - 3 * u2 + 1) * y0 + (u3 - 2 * u2 + u) * s0 + (-2 * u3 + 3 * u2) * y1 + (u3 - u2) * s1;
}

CalcError outside_gp_range(const GpTable& table, std::string_view material, double energy_ev) {
    const auto e = table.energies;
    return invalid_buildup("photon energy " + plain(energy_ev) + " eV is outside the ans643 range [" +
                           plain(e.front()) + ", " + plain(e.back()) + "] eV of " + std::string(material));
}

// The coefficients of one table at a photon energy in interval l (the last index with
// e[l] <= E, at most n - 2) of ln E width h = ln(e[l + 1] / e[l]).
// The same with the energy's place u in the interval (in ln E, 0 to 1) from place(), asked
// for only where the coefficients are interpolated.
template <class Place>
GpCoefficients coefficients_in_with(const GpTable& table, size_t l, double h, double energy_ev, Place&& place) {
    const auto e = table.energies;
    // Inside the pair of energies around a K edge the coefficients jump at the edge: each
    // side keeps the tabulated values of its own end of the pair.
    const double edge = table.k_edge_ev;
    const bool edge_pair = edge > e[l] && edge <= e[l + 1];
    if (energy_ev == e[l] || edge_pair) {
        const double* y = &table.coefficients[5 * (edge_pair && energy_ev >= edge ? l + 1 : l)];
        return GpCoefficients{y[0], y[1], y[2], y[3], y[4]};
    }
    const double* y0 = &table.coefficients[5 * l];
    const double* y1 = y0 + 5;
    const double* s0 = &table.slopes[5 * l];
    const double* s1 = s0 + 5;
    const double u = place();
    double v[5];
    for (int j = 0; j < 5; ++j) v[j] = hermite(u, y0[j], y1[j], h * s0[j], h * s1[j]);
    return GpCoefficients{v[0], v[1], v[2], v[3], v[4]};
}

GpCoefficients coefficients_in(const GpTable& table, size_t l, double h, double energy_ev) {
    return coefficients_in_with(table, l, h, energy_ev, [&] { return std::log(energy_ev / table.energies[l]) / h; });
}

double log_width(const GpTable& table, size_t l) { return std::log(table.energies[l + 1] / table.energies[l]); }

// The coefficients of one table at a photon energy; `material` names it in the range message.
Result<GpCoefficients> coefficients_of(const GpTable& table, std::string_view material, double energy_ev) {
    const auto e = table.energies;
    if (!(energy_ev >= e.front() && energy_ev <= e.back())) return outside_gp_range(table, material, energy_ev);
    size_t l = static_cast<size_t>(std::upper_bound(e.begin(), e.end(), energy_ev) - e.begin()) - 1;
    l = std::min(l, e.size() - 2);
    return coefficients_in(table, l, log_width(table, l), energy_ev);
}

}  // namespace

Result<GpCoefficients> ans643_coefficients(std::string_view material, double energy_ev) {
    const auto table = gp_buildup_tables().find(material);
    if (!table) return unknown_material(material);
    return coefficients_of(*table, material, energy_ev);
}

GpLookup::GpLookup(std::string_view material) : material_(material), table_(gp_buildup_tables().find(material)) {}

Result<GpCoefficients> GpLookup::at(double energy_ev) const {
    if (!table_) return unknown_material(material_);
    const auto e = table_->energies;
    if (!(energy_ev >= e.front() && energy_ev <= e.back())) return outside_gp_range(*table_, material_, energy_ev);
    const size_t l = *find_interval(e, energy_ev, hint_);  // inside the grid: always found
    enter_interval(l);
    return coefficients_in(*table_, l, width_, energy_ev);
}

Result<GpCoefficients> GpLookup::at(double energy_ev, double log_energy_ev) const {
    if (!table_) return unknown_material(material_);
    const auto e = table_->energies;
    if (!(energy_ev >= e.front() && energy_ev <= e.back())) return outside_gp_range(*table_, material_, energy_ev);
    const size_t l = *find_interval(e, energy_ev, hint_);
    enter_interval(l);
    if (l != log_low_of_) {
        log_low_ = std::log(e[l]);
        inverse_width_ = 1.0 / width_;
        log_low_of_ = l;
    }
    return coefficients_in_with(*table_, l, width_, energy_ev,
                                [&] { return (log_energy_ev - log_low_) * inverse_width_; });
}

void GpLookup::enter_interval(size_t l) const {
    if (l == width_of_) return;
    width_ = log_width(*table_, l);
    width_of_ = l;
}

Result<GpCoefficients> GpLookups::at(size_t index, double energy_ev, std::optional<double> log_energy_ev) const {
    size_t k = 0;
    while (k < count_ && indices_[k] != index) ++k;
    if (k == count_) {
        if (count_ == kKept) return ans643_coefficients_at(index, energy_ev);
        indices_[count_] = index;
        lookups_[count_++].emplace(gp_buildup_tables().at(index).name);
    }
    return log_energy_ev ? lookups_[k]->at(energy_ev, *log_energy_ev) : lookups_[k]->at(energy_ev);
}

Result<GpCoefficients> ans643_coefficients_at(size_t index, double energy_ev) {
    const GpTable table = gp_buildup_tables().at(index);
    return coefficients_of(table, table.name, energy_ev);
}

std::optional<size_t> ans643_index(std::string_view material) {
    const GpSet& set = gp_buildup_tables();
    for (size_t i = 0; i < set.size(); ++i) {
        if (set.at(i).name == material) return i;
    }
    return std::nullopt;
}

CalcError unknown_ans643_material(std::string_view material) { return unknown_material(material); }

Result<BuildupModel> ans643_model(std::string_view material) {
    if (!gp_buildup_tables().find(material)) return unknown_material(material);
    return BuildupModel::ans643(std::string(material));
}

}  // namespace halcyte
