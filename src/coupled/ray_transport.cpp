#include "coupled/ray_transport.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "coupled/fast_exp.hpp"

namespace halcyte {
namespace {

constexpr double kHalfPi = 1.5707963267948966;
// Gauss-Legendre on [0, 1].
constexpr std::array<double, 3> kGauss3X = {0.11270166537925831, 0.5, 0.8872983346207417};
constexpr std::array<double, 3> kGauss3W = {0.2777777777777778, 0.4444444444444444, 0.2777777777777778};
constexpr std::array<double, 4> kGauss4X = {0.06943184420297371, 0.33000947820757187, 0.6699905217924281,
                                            0.9305681557970263};
constexpr std::array<double, 4> kGauss4W = {0.17392742256872692, 0.32607257743127307, 0.32607257743127307,
                                            0.17392742256872692};
constexpr size_t kOuterBreaks = 8;    // run boundaries next to the detector, always breaks
constexpr size_t kSpreadBreaks = 24;  // at most this many more, spread over the rest
constexpr int kGrazingHalvings = 14;  // the outermost panel graded to 2^-14 of π/2 from grazing
constexpr int kInnerHalvings = 16;    // at most, toward a panel's inner edge
// A crossing this thin for the photons (μ Δx) takes the three-point rule.
constexpr double kThinPath = 2.0;
constexpr double kPieceOfRadius = 1.0 / 3.0;  // the longest piece of a crossing, of its least radius
constexpr double kPieceOfMfp = 1.5;            // and in neutron mean free paths
// Graded panels of a crossing from the end nearer the detector, as shares of its first piece.
constexpr std::array<double, 5> kGraded = {0.0, 1.0 / 64, 4.0 / 64, 16.0 / 64, 1.0};
constexpr double kSinhStep = 0.5;  // panel width in w of the chord through the centre

// (a - b)(a + b), without the cancellation of a² - b².
double difference_of_squares(double a, double b) { return (a - b) * (a + b); }

}  // namespace

RayQuadrature::RayQuadrature(const ShellStack& stack, std::span<const double> sigma_per_cm) : stack_(&stack) {
    const size_t n = stack.layer_count(), runs = stack.run_count();
    const double R = stack.outer_radius_cm();
    if (n == 0 || !(R > 0)) return;
    // The breaks of the angular rule: run boundaries.
    std::vector<double> breaks{0.0};
    for (size_t q = 1; q < runs; ++q) {
        const size_t from_outside = runs - q;
        const size_t stride = (runs - 1 + kSpreadBreaks - 1) / kSpreadBreaks;
        if (from_outside <= kOuterBreaks || runs - 1 <= kOuterBreaks + kSpreadBreaks || q % stride == 0) {
            breaks.push_back(stack.run_inner_radius_cm(q));
        }
    }
    breaks.push_back(R);
    breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());

    std::vector<double> half_chord(n + 1, 0.0);
    const auto add_ray = [&](double b, double weight) {
        if (!(weight > 0) || !(b < R)) return;
        Ray ray{crossings_.size(), 0};
        // The layer holding the closest approach, and the half-chords of the spheres above it.
        size_t k0 = n - 1;
        while (k0 > 0 && stack.inner_radius_cm(k0) > b) --k0;
        for (size_t k = k0 + 1; k <= n; ++k) {
            const double a = k == n ? R : stack.inner_radius_cm(k);
            half_chord[k] = std::sqrt(std::max(0.0, difference_of_squares(a, b)));
        }
        // Adds the nodes of x (from the closest approach) in [x0, x1] of layer k, graded or not.
        const auto add_piece = [&](double x0, double x1, double start_x, bool graded) {
            const double length = x1 - x0;
            const auto put = [&](double lo, double hi, const auto& gx, const auto& gw) {
                for (size_t g = 0; g < gx.size(); ++g) {
                    const double x = x0 + length * (lo + (hi - lo) * gx[g]);
                    nodes_.push_back({std::sqrt(b * b + x * x), std::abs(x - start_x), weight * length * (hi - lo) * gw[g]});
                }
            };
            if (!graded) {
                put(0.0, 1.0, kGauss3X, kGauss3W);
                return;
            }
            for (size_t p = 0; p + 1 < kGraded.size(); ++p) put(kGraded[p], kGraded[p + 1], kGauss3X, kGauss3W);
        };
        // The fine rule over [lo, hi] of layer k: pieces no longer than a third of the least
        // radius or 1.5 neutron mean free paths, the first graded from its lower end, the one
        // nearer the detector (every crossing runs away from it).
        const auto add_pieces_of = [&](size_t k, double lo, double hi, double x_near, bool graded = true) {
            const double length = hi - lo;
            const double least_radius = lo < 0 && hi > 0 ? b : std::sqrt(b * b + std::min(lo * lo, hi * hi));
            double longest = std::max(least_radius, length / 16) * kPieceOfRadius;
            if (k < sigma_per_cm.size() && sigma_per_cm[k] > 0) longest = std::min(longest, kPieceOfMfp / sigma_per_cm[k]);
            const size_t pieces = std::clamp<size_t>(static_cast<size_t>(std::ceil(length / longest)), 1, 64);
            for (size_t p = 0; p < pieces; ++p) {
                const double a0 = lo + length * static_cast<double>(p) / static_cast<double>(pieces);
                const double a1 = lo + length * static_cast<double>(p + 1) / static_cast<double>(pieces);
                add_piece(a0, a1, x_near, graded && p == 0);
            }
        };
        const auto add_crossing = [&](size_t k, double x_near, double x_far) {
            const auto add_pieces = [&](double lo, double hi, double near) { add_pieces_of(k, lo, hi, near); };
            const double length = x_far - x_near;
            if (!(length > 0)) return;
            Crossing c{k, length, nodes_.size(), 0, 0, 0};
            const double lo = x_near, hi = x_far;
            const bool through_centre = k == 0 && lo < 0 && hi > 0;
            if (through_centre && b > 0) {
                // The inbound half's first half graded from the end nearer the detector, then
                // x = b sinh w on either side of the closest approach, for both rules.
                const double graded_end = lo / 2;
                add_pieces(lo, graded_end, x_near);
                for (const double side : {-1.0, 1.0}) {
                    const double end = side < 0 ? -graded_end : hi;
                    const double w_end = std::asinh(end / b);
                    const size_t panels = std::max<size_t>(1, static_cast<size_t>(std::ceil(w_end / kSinhStep)));
                    for (size_t p = 0; p < panels; ++p) {
                        const double w0 = w_end * static_cast<double>(p) / static_cast<double>(panels);
                        const double w1 = w_end * static_cast<double>(p + 1) / static_cast<double>(panels);
                        for (size_t g = 0; g < kGauss3X.size(); ++g) {
                            const double w = w0 + (w1 - w0) * kGauss3X[g];
                            const double x = side * b * std::sinh(w);
                            nodes_.push_back({b * std::cosh(w), std::abs(x - x_near),
                                              weight * (w1 - w0) * kGauss3W[g] * b * std::cosh(w)});
                        }
                    }
                }
                c.thin_count = nodes_.size() - c.thin_first;
                c.fine_first = c.thin_first;
                c.fine_count = c.thin_count;
                crossings_.push_back(c);
                ++ray.crossing_count;
                return;
            }
            add_pieces_of(k, lo, hi, x_near, false);
            c.thin_count = nodes_.size() - c.thin_first;
            c.fine_first = nodes_.size();
            add_pieces(lo, hi, x_near);
            c.fine_count = nodes_.size() - c.fine_first;
            crossings_.push_back(c);
            ++ray.crossing_count;
        };
        // Inbound from the detector (x = -H) to the closest approach, the chord of layer k0, outbound.
        for (size_t k = n; k-- > k0 + 1;) add_crossing(k, -half_chord[k + 1], -half_chord[k]);
        add_crossing(k0, -half_chord[k0 + 1], half_chord[k0 + 1]);
        for (size_t k = k0 + 1; k < n; ++k) add_crossing(k, half_chord[k], half_chord[k + 1]);
        rays_.push_back(ray);
    };

    for (size_t p = 0; p + 1 < breaks.size(); ++p) {
        const double b0 = breaks[p], b1 = breaks[p + 1];
        const double span2 = difference_of_squares(b1, b0);
        const bool outermost = p + 2 == breaks.size();
        // Sub-panels in φ: halving toward the panel's inner edge where the neutrons of the layer
        // above it fall off within the panel (the source crowds against that edge), and toward
        // grazing rays in the outermost panel.
        size_t above = 0;
        while (above + 1 < n && stack.inner_radius_cm(above + 1) <= b0) ++above;
        const double fall = above < sigma_per_cm.size() ? sigma_per_cm[above] * (b1 - b0) : 0.0;
        const int inner_halvings = std::clamp(static_cast<int>(std::ceil(std::log2(1.0 + fall))), 0, kInnerHalvings);
        std::vector<double> phi{0.0};
        for (int h = inner_halvings; h >= 1; --h) phi.push_back(kHalfPi * std::ldexp(1.0, -h));
        if (outermost) {
            for (int h = 1; h <= kGrazingHalvings; ++h) {
                const double at = kHalfPi * (1 - std::ldexp(1.0, -h));
                if (at > phi.back()) phi.push_back(at);
            }
        }
        phi.push_back(kHalfPi);
        for (size_t s = 0; s + 1 < phi.size(); ++s) {
            for (size_t g = 0; g < kGauss4X.size(); ++g) {
                const double f = phi[s] + (phi[s + 1] - phi[s]) * kGauss4X[g];
                const double dphi = (phi[s + 1] - phi[s]) * kGauss4W[g];
                const double sin_f = std::sin(f), cos_f = std::cos(f);
                const double b = std::sqrt(b0 * b0 + span2 * sin_f * sin_f);
                // (1/2) dμ = (1/2) b db / (R √(R² - b²)), b db = span2 sin φ cos φ dφ.
                const double below_r = outermost ? std::sqrt(difference_of_squares(R, b0)) * cos_f
                                                 : std::sqrt(std::max(0.0, difference_of_squares(R, b)));
                const double weight = outermost ? 0.5 * std::sqrt(difference_of_squares(R, b0)) * sin_f * dphi / R
                                                : 0.5 * span2 * sin_f * cos_f * dphi / (R * below_r);
                add_ray(b, weight);
            }
        }
    }
}

void RayQuadrature::flux(std::span<const double> mu_per_cm, std::span<const double> density_a,
                         std::span<const double> density_b, std::span<const unsigned char> want,
                         std::span<double> flux_a, std::span<double> flux_b) const {
    const bool two = !density_b.empty();
    for (const Ray& ray : rays_) {
        double path = 0.0;
        for (size_t c = ray.first_crossing; c < ray.first_crossing + ray.crossing_count; ++c) {
            const Crossing& crossing = crossings_[c];
            const double mu = mu_per_cm[crossing.layer];
            if (want[crossing.layer]) {
                const bool thin = mu * crossing.length_cm <= kThinPath;
                const size_t first = thin ? crossing.thin_first : crossing.fine_first;
                const size_t count = thin ? crossing.thin_count : crossing.fine_count;
                double sum_a = 0.0, sum_b = 0.0;
                for (size_t i = first; i < first + count; ++i) {
                    const Node& node = nodes_[i];
                    const double kernel = node.weight * exp_of_negative(-(path + mu * node.offset_cm));
                    sum_a = sum_a + kernel * density_a[i];
                    if (two) sum_b = sum_b + kernel * density_b[i];
                }
                flux_a[crossing.layer] = flux_a[crossing.layer] + sum_a;
                if (two) flux_b[crossing.layer] = flux_b[crossing.layer] + sum_b;
            }
            path = path + mu * crossing.length_cm;
            if (path > 745) break;
        }
    }
}

void RayQuadrature::flux(std::span<const double> mu_per_cm, std::span<const double> density_at_nodes,
                         std::span<const unsigned char> want, std::span<double> flux) const {
    for (const Ray& ray : rays_) {
        double path = 0.0;
        for (size_t c = ray.first_crossing; c < ray.first_crossing + ray.crossing_count; ++c) {
            const Crossing& crossing = crossings_[c];
            const double mu = mu_per_cm[crossing.layer];
            if (want[crossing.layer]) {
                const bool thin = mu * crossing.length_cm <= kThinPath;
                const size_t first = thin ? crossing.thin_first : crossing.fine_first;
                const size_t count = thin ? crossing.thin_count : crossing.fine_count;
                double sum = 0.0;
                for (size_t i = first; i < first + count; ++i) {
                    const Node& node = nodes_[i];
                    sum = sum + node.weight * density_at_nodes[i] * exp_of_negative(-(path + mu * node.offset_cm));
                }
                flux[crossing.layer] = flux[crossing.layer] + sum;
            }
            path = path + mu * crossing.length_cm;
            if (path > 745) break;
        }
    }
}

}  // namespace halcyte
