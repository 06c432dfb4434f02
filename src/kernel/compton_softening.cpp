#include "kernel/compton_softening.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace halcyte {

namespace {

constexpr double kElectronRestEv = 510998.95;
// The mean shift is tabulated in ln(E / m_e c²) from 1e-4 to 100, 32 points per e-fold.
constexpr double kFirstLogAlpha = -9.210340371976182;
constexpr double kLastLogAlpha = 4.605170185988092;
constexpr double kPointsPerEFold = 32.0;
constexpr size_t kPoints = 444;  // ceil((last - first) · 32) + 1
// The collision table: ln E from 10 keV to 20 MeV, 16 points per e-fold, 0 to 32 collisions.
constexpr double kTableFirstLogEv = 9.210340371976184;  // ln 10 keV
constexpr double kTablePointsPerEFold = 16.0;
constexpr size_t kTablePoints = 123;  // ceil(ln(2000) · 16) + 1
constexpr size_t kTableCollisions = 32;

// Nodes and weights of 64-point Gauss–Legendre quadrature on [-1, 1], made once by Newton's
// iteration on P_64.
const std::array<std::array<double, 2>, 64>& gauss_legendre_64() {
    static const auto rule = [] {
        constexpr int n = 64;
        std::array<std::array<double, 2>, n> out{};
        for (int i = 0; i < n; ++i) {
            double x = std::cos(std::numbers::pi * (i + 0.75) / (n + 0.5));
            double dp = 0.0;
            for (int it = 0; it < 100; ++it) {
                double p0 = 1.0, p1 = x;
                for (int k = 2; k <= n; ++k) {
                    const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
                    p0 = p1;
                    p1 = p2;
                }
                dp = n * (x * p1 - p0) / (x * x - 1.0);
                const double dx = p1 / dp;
                x -= dx;
                if (std::fabs(dx) < 1e-16) break;
            }
            out[static_cast<size_t>(i)] = {x, 2.0 / ((1.0 - x * x) * dp * dp)};
        }
        return out;
    }();
    return rule;
}

// The energy-weighted Klein–Nishina mean of (1 - cos θ) at α = E / m_e c².
double mean_shift(double alpha) {
    double weighted = 0.0, total = 0.0;
    for (const auto& [c, w] : gauss_legendre_64()) {
        const double p = 1.0 / (1.0 + alpha * (1.0 - c));  // E'/E
        const double cross = p * p * (p + 1.0 / p - (1.0 - c * c)) * p;
        weighted += w * cross * (1.0 - c);
        total += w * cross;
    }
    return weighted / total;
}

double tabulated_shift(double log_alpha) {
    static const std::array<double, kPoints> table = [] {
        std::array<double, kPoints> out{};
        for (size_t k = 0; k < kPoints; ++k) out[k] = mean_shift(std::exp(kFirstLogAlpha + k / kPointsPerEFold));
        return out;
    }();
    const double from_first = (log_alpha - kFirstLogAlpha) * kPointsPerEFold;
    const double at = from_first > 0 ? std::min(from_first, static_cast<double>(kPoints - 1)) : 0.0;
    const size_t k = std::min(static_cast<size_t>(at), kPoints - 2);
    const double u = at - static_cast<double>(k);
    return table[k] + u * (table[k + 1] - table[k]);
}

}  // namespace

double log_energy_after_collisions(double log_energy_ev, double collisions) {
    // ln(m_e c²/E) after n whole collisions, by ln E on the grid and n.
    static const std::vector<double> table = [] {
        std::vector<double> out(kTablePoints * (kTableCollisions + 1));
        for (size_t i = 0; i < kTablePoints; ++i) {
            double inverse = kElectronRestEv / std::exp(kTableFirstLogEv + static_cast<double>(i) / kTablePointsPerEFold);
            for (size_t n = 0; n <= kTableCollisions; ++n) {
                out[i * (kTableCollisions + 1) + n] = std::log(inverse);
                inverse += tabulated_shift(-std::log(inverse));
            }
        }
        return out;
    }();
    if (!(collisions > 0)) return log_energy_ev;
    const double from_first = (log_energy_ev - kTableFirstLogEv) * kTablePointsPerEFold;
    const double at = from_first > 0 ? std::min(from_first, static_cast<double>(kTablePoints - 1)) : 0.0;
    const size_t i = std::min(static_cast<size_t>(at), kTablePoints - 2);
    const double u = at - static_cast<double>(i);
    const double whole = std::min(collisions, static_cast<double>(kTableCollisions));
    const size_t n = std::min(static_cast<size_t>(whole), kTableCollisions - 1);
    const double f = whole - static_cast<double>(n);
    const double* row = &table[i * (kTableCollisions + 1) + n];
    const double* next = row + (kTableCollisions + 1);
    const double low = row[0] + f * (row[1] - row[0]);
    const double high = next[0] + f * (next[1] - next[0]);
    double log_inverse = low + u * (high - low);
    if (collisions > kTableCollisions) log_inverse = std::log(std::exp(log_inverse) + (collisions - kTableCollisions));
    return std::log(kElectronRestEv) - log_inverse;
}

ScatteredCounts scattered_counts(double buildup) {
    const double excess = buildup - 1.0;
    if (!(excess > 0)) return {};
    const double once = excess < 0.0625 ? std::log1p(excess) : std::log(buildup);
    return {once, once * buildup / excess};
}

double compton_energy_moment(double log_energy_ev, double s) {
    constexpr double kFirstLogEv = 9.210340371976184;  // ln 10 keV
    constexpr double kPerEFold = 8.0;
    constexpr size_t kEnergies = 62;  // ceil(ln(2000) · 8) + 1
    constexpr size_t kSteps = 256;    // of t = s/(1 + s) over [0, 1]
    // M by energy, then by t; at t = 1 (s infinite) 0.
    static const std::vector<double> table = [] {
        const auto& rule = gauss_legendre_64();
        std::vector<double> out(kEnergies * (kSteps + 1), 0.0);
        for (size_t i = 0; i < kEnergies; ++i) {
            const double alpha = std::exp(kFirstLogEv + static_cast<double>(i) / kPerEFold) / kElectronRestEv;
            std::array<double, 64> weight{}, log_ratio{};
            double total = 0.0;
            for (size_t q = 0; q < rule.size(); ++q) {
                const auto& [c, w] = rule[q];
                const double p = 1.0 / (1.0 + alpha * (1.0 - c));
                weight[q] = w * p * p * (p + 1.0 / p - (1.0 - c * c)) * p;
                log_ratio[q] = std::log(p);
                total += weight[q];
            }
            for (size_t m = 0; m < kSteps; ++m) {
                const double t = static_cast<double>(m) / kSteps;
                const double power = t / (1.0 - t);
                double sum = 0.0;
                for (size_t q = 0; q < rule.size(); ++q) sum += weight[q] * std::exp(power * log_ratio[q]);
                out[i * (kSteps + 1) + m] = sum / total;
            }
        }
        return out;
    }();
    if (!(s > 0)) return 1.0;
    const double from_first = (log_energy_ev - kFirstLogEv) * kPerEFold;
    const double at = from_first > 0 ? std::min(from_first, static_cast<double>(kEnergies - 1)) : 0.0;
    const size_t i = std::min(static_cast<size_t>(at), kEnergies - 2);
    const double u = at - static_cast<double>(i);
    const double place = (std::isfinite(s) ? s / (1.0 + s) : 1.0) * kSteps;
    const size_t m = std::min(static_cast<size_t>(place), kSteps - 1);
    const double f = place - static_cast<double>(m);
    const double* row = &table[i * (kSteps + 1) + m];
    const double* next = row + (kSteps + 1);
    const double low = row[0] + f * (row[1] - row[0]);
    const double high = next[0] + f * (next[1] - next[0]);
    return low + u * (high - low);
}

}  // namespace halcyte
