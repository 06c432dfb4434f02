#include "coupled/shell_transport.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "coupled/fast_exp.hpp"

namespace halcyte {
namespace {

using halcyte::exp_of_negative;  // the scalar one, beside the lanes' below

// Three-point Gauss-Legendre on [0, 1].
constexpr std::array<double, 3> kGaussX = {0.11270166537925831, 0.5, 0.8872983346207417};
constexpr std::array<double, 3> kGaussW = {0.2777777777777778, 0.4444444444444444, 0.2777777777777778};

constexpr double kRadialStep = 0.9;
constexpr double kOuterReach = 16.0;  // depth e^-16 t: what lies above adds below 1e-6
constexpr double kInnerReach = 14.0;
constexpr double kFirstAngularPanel = 0.01;
constexpr double kFirstPanelAfterBreak = 0.1;
constexpr double kAngularGrowth = 3.0;
constexpr double kAngularPanelWidth = 2.0;
constexpr size_t kMostBreaks = 6;
// The exact part next to the detector is taken when it spans more than this factor in d.
constexpr double kNearShare = 1.5;


// Four doubles side by side (GCC vector extension): a block of angular nodes, one AVX2
// register or two SSE2 ones. Each lane does the same IEEE operations either way (no
// contractions), and the lanes are summed in one fixed order, so results do not depend on the
// instruction set the loop below runs on. The helpers are inlined into it.
using Lanes = double __attribute__((vector_size(4 * sizeof(double))));
using LaneBits = uint64_t __attribute__((vector_size(4 * sizeof(double))));
static_assert(LayerQuadrature::kBlock == 4);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // the helpers are inlined; no vector crosses a call

inline Lanes load(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double* p, const Lanes& v) { std::memcpy(p, &v, sizeof v); }

// 2^(j/32), j = 0..31: the table of the lane exponential.
const std::array<double, 32>& powers_of_two_32nds() {
    static const std::array<double, 32> table = [] {
        std::array<double, 32> t{};
        for (size_t j = 0; j < t.size(); ++j) t[j] = std::exp2(static_cast<double>(j) / 32);
        return t;
    }();
    return table;
}

// e^x lane by lane for x <= 0: x = (32 m + j) ln2 / 32 + r with |r| <= ln2 / 64, e^x =
// 2^m 2^(j/32) e^r, e^r by a degree-5 Taylor polynomial (relative error below 1e-14 with the
// table's rounding); 0 below -708 (e^x below 3e-308 adds nothing a quadrature sum could show).
inline Lanes exp_of_negative(const Lanes& exponent, const std::array<double, 32>& table) {
    Lanes x = exponent;
    constexpr double k32Log2e = 46.16624130844683, kLn2Hi = 0.6931471803691238 / 32,
                     kLn2Lo = 1.9082149292705877e-10 / 32;
    constexpr double kShifter = 6755399441055744.0;  // 1.5 · 2^52: adding it rounds to an integer
    constexpr uint64_t kShifterBits = 0x4338000000000000;
    const auto keep = x > -708.0;  // all ones where kept
    x = keep ? x : Lanes{} - 708.0;
    const Lanes shifted = x * k32Log2e + kShifter;
    const Lanes n = shifted - kShifter;
    const Lanes r = (x - n * kLn2Hi) - n * kLn2Lo;
    Lanes p = r * (1.0 / 120) + 1.0 / 24;
    p = p * r + 1.0 / 6;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // The low bits of `shifted` hold n = 32 m + j: n >= -32,686 for x >= -708, so with an
    // offset of 32 · 1100 the shift gives m + 1100 and 2^m is normal.
    LaneBits bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    const LaneBits offset = bits - kShifterBits + 32 * 1100;
    const LaneBits scale_bits = ((offset >> 5) - 1100 + 1023) << 52;
    Lanes scale;
    std::memcpy(&scale, &scale_bits, sizeof scale);
    const Lanes power{table[offset[0] & 31], table[offset[1] & 31], table[offset[2] & 31], table[offset[3] & 31]};
    const Lanes e = (p * power) * scale;
    LaneBits e_bits;
    std::memcpy(&e_bits, &e, sizeof e_bits);
    e_bits = e_bits & (LaneBits)keep;
    Lanes out;
    std::memcpy(&out, &e_bits, sizeof out);
    return out;
}

// Σ_m weight[m] e^(-P_m) over the angular nodes of one birth radius, P_m = Σ_q μ_q × (length of
// segment m inside run q): `block_count` blocks of kBlock nodes, each block's lengths run after
// run from its first_run (a run below it adds exactly nothing to its paths). Built for AVX2 and
// for the baseline, chosen when the module loads; both give the same bits.
__attribute__((target_clones("avx2", "default"))) double angular_sum(const double* weight, const AngularBlock* blocks,
                                                                     size_t block_count, const double* lengths,
                                                                     const double* mu_of_run, size_t runs,
                                                                     const std::array<double, 32>& table) {
    constexpr size_t kBlock = LayerQuadrature::kBlock;
    Lanes sum{};
    for (size_t b = 0; b < block_count; ++b) {
        const size_t first_run = blocks[b].first_run;
        const double* length = lengths + blocks[b].first_length;
        Lanes path = (Lanes{} + mu_of_run[first_run]) * load(length);
        for (size_t q = first_run + 1; q < runs; ++q) path = path + (Lanes{} + mu_of_run[q]) * load(length + (q - first_run) * kBlock);
        sum = sum + load(weight + b * kBlock) * exp_of_negative(-path, table);
    }
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

#pragma GCC diagnostic pop

// x e^x E1(x) for x > 3 by the continued fraction (modified Lentz), run until a step is 1 to
// full precision.
double scaled_e1_continued_fraction(double x) {
    double b = x + 1.0, c = 1e300, d = 1.0 / b, h = d;
    for (int i = 1; i < 1000; ++i) {
        const double a = -static_cast<double>(i) * i;
        b = b + 2.0;
        d = 1.0 / (a * d + b);
        c = b + a / c;
        const double step = c * d;
        h = h * step;
        if (std::abs(step - 1.0) < 1e-16) break;
    }
    return x * h;
}

// E1 below 3 as -γ - ln x + g(x), g the entire function Σ (-1)^(k+1) x^k / (k k!) (its
// power series, to full precision); between 3 and 48 as e^-x / x times x e^x E1(x) from the
// continued fraction. Each is a Chebyshev series on its pieces: [0, 3], whose coefficients fall
// faster than geometrically, and [3 · 2^(i/2), 3 · 2^((i+1)/2)], i = 0..7, where the nearest
// singularity (x = 0) lies at t = -(1 + √2) / (√2 - 1) and the coefficients fall by 11.6 per
// degree. Degree 16 leaves below 1e-16 on every piece.
constexpr size_t kE1Terms = 17;
constexpr size_t kE1Pieces = 9;  // [0, 3] and eight above
constexpr double kE1SeriesEnd = 3.0, kE1AsymptoticStart = 48.0;
constexpr double kEulerGamma = 0.5772156649015329;
constexpr double kSmallestNormal = 2.2250738585072014e-308;

double e1_power_series_part(double x) {
    double sum = 0.0, term = -1.0;
    for (int k = 1; k < 80; ++k) {
        term = -term * x / k;  // (-1)^(k+1) x^k / k!
        const double add = term / k;
        sum = sum + add;
        if (std::abs(add) < 1e-18 * std::abs(sum)) break;
    }
    return sum;
}

struct ChebyshevPiece {
    double lo, hi;
    std::array<double, kE1Terms> c;
};

// Σ' c_k T_k(t) (the first term halved) by Clenshaw's recurrence, the product with the latest
// term last so that the steps overlap.
double chebyshev_sum(const std::array<double, kE1Terms>& c, double t) {
    const double t2 = 2.0 * t;
    double b1 = 0.0, b2 = 0.0;
    for (size_t k = kE1Terms; k-- > 1;) {
        const double b0 = (c[k] - b2) + t2 * b1;
        b2 = b1;
        b1 = b0;
    }
    return (c[0] / 2 - b2) + t * b1;
}

const std::array<ChebyshevPiece, kE1Pieces>& e1_pieces() {
    static const auto pieces = [] {
        std::array<ChebyshevPiece, kE1Pieces> out{};
        constexpr double kPi = 3.141592653589793;
        for (size_t i = 0; i < kE1Pieces; ++i) {
            ChebyshevPiece& piece = out[i];
            piece.lo = i == 0 ? 0.0 : kE1SeriesEnd * std::exp2(static_cast<double>(i - 1) / 2);
            piece.hi = i == 0 ? kE1SeriesEnd : kE1SeriesEnd * std::exp2(static_cast<double>(i) / 2);
            std::array<double, kE1Terms> at_nodes{};
            for (size_t j = 0; j < kE1Terms; ++j) {
                const double t = std::cos(kPi * (static_cast<double>(j) + 0.5) / kE1Terms);
                const double x = piece.lo + (piece.hi - piece.lo) * (t + 1) / 2;
                at_nodes[j] = i == 0 ? e1_power_series_part(x) : scaled_e1_continued_fraction(x);
            }
            for (size_t k = 0; k < kE1Terms; ++k) {
                double sum = 0.0;
                for (size_t j = 0; j < kE1Terms; ++j) {
                    sum = sum + at_nodes[j] * std::cos(kPi * static_cast<double>(k) * (static_cast<double>(j) + 0.5) / kE1Terms);
                }
                piece.c[k] = 2.0 * sum / kE1Terms;
            }
        }
        out.back().hi = kE1AsymptoticStart;  // exactly
        return out;
    }();
    return pieces;
}

// E1(x) = ∫_x^∞ e^(-t) / t dt for x > 0, without a division in any loop: the Chebyshev pieces
// above up to 48 (below 3 the cancellation of -γ - ln x and g costs under two digits), beyond
// the asymptotic series to its 21st term (below 3e-16 there). Within 1.1e-13 of scipy's below 3
// (the cancellation), 3e-15 above.
double exponential_integral_e1(double x) {
    if (x > 740) return 0.0;
    const auto& pieces = e1_pieces();
    if (x <= kE1SeriesEnd) {
        const ChebyshevPiece& piece = pieces[0];
        return -kEulerGamma - std::log(x) + chebyshev_sum(piece.c, (2.0 * x - piece.hi) / piece.hi);
    }
    const double inverse = 1.0 / x;
    double scaled;
    if (x >= kE1AsymptoticStart) {
        // Σ (-1)^k k! / x^k, k = 0..20, by Horner's rule.
        static constexpr auto kTerms = [] {
            std::array<double, 21> c{};
            double factorial = 1.0;
            for (size_t k = 0; k < c.size(); ++k) {
                if (k > 0) factorial = factorial * static_cast<double>(k);
                c[k] = k % 2 == 1 ? -factorial : factorial;
            }
            return c;
        }();
        scaled = kTerms.back();
        for (size_t k = kTerms.size() - 1; k-- > 0;) scaled = scaled * inverse + kTerms[k];
    } else {
        size_t i = 1;
        while (x >= pieces[i].hi) ++i;
        const ChebyshevPiece& piece = pieces[i];
        scaled = chebyshev_sum(piece.c, (2.0 * x - (piece.lo + piece.hi)) / (piece.hi - piece.lo));
    }
    return scaled * inverse * exp_of_negative(-x);
}

// ∫ e^(-μ d) / d dd from d0 to d1.
double near_part(double mu, double d0, double d1) {
    if (!(mu > 0)) return std::log(d1 / d0);
    const double x0 = mu * d0;
    // Where μ d0 leaves the normal range, E1(x0) = -γ - ln x0 + x0 to rounding, ln x0 taken apart.
    if (x0 < kSmallestNormal) return (-kEulerGamma - (std::log(mu) + std::log(d0)) + x0) - exponential_integral_e1(mu * d1);
    return exponential_integral_e1(x0) - exponential_integral_e1(mu * d1);
}

template <class Visit>
void gauss_panel(double a, double b, Visit&& visit) {
    for (size_t k = 0; k < kGaussX.size(); ++k) visit(a + (b - a) * kGaussX[k], (b - a) * kGaussW[k]);
}

// The radial rule on [0, t]: x = t / (1 + e^(-w)), the trapezoidal rule in w with step
// kRadialStep from -kOuterReach to kInnerReach (x is the depth below the outer face). Near either
// face x (or t - x) falls off as e^(±w), so every exponential bump and the logarithmic
// singularity at the detector become smooth functions of w that decay at both ends, for
// which the trapezoidal rule converges geometrically.
template <class Visit>
void radial_rule(double t, Visit&& visit) {
    const int steps = static_cast<int>(std::lround((kOuterReach + kInnerReach) / kRadialStep));
    for (int k = 0; k <= steps; ++k) {
        const double w = -kOuterReach + kRadialStep * k;
        const double s = 1.0 / (1.0 + std::exp(-w));
        visit(t * s, t * (s * (1 - s)) * kRadialStep);
    }
}

// Length of the segment from the detector (at R) to the birth point, of length d, inside the
// sphere of radius a; st is the distance from the detector to the point of the line nearest
// the centre, b2 the square of that nearest distance.
double length_inside(double a, double d, double st, double b2) {
    const double h2 = a * a - b2;
    if (!(h2 > 0)) return 0.0;
    const double h = std::sqrt(h2);
    const double enter = st - h;
    if (!(enter < d)) return 0.0;
    return std::max(0.0, std::min(d, st + h) - std::max(0.0, enter));
}

}  // namespace

ShellStack::ShellStack(std::span<const double> thicknesses_cm, std::span<const size_t> media)
    : thickness_cm_(thicknesses_cm.begin(), thicknesses_cm.end()),
      boundary_cm_(thicknesses_cm.size() + 1, 0.0),
      run_of_layer_(thicknesses_cm.size()) {
    for (size_t k = 0; k < thickness_cm_.size(); ++k) {
        boundary_cm_[k + 1] = boundary_cm_[k] + thickness_cm_[k];
        const bool same = k > 0 && k < media.size() && media[k] == media[k - 1];
        if (!same) run_first_layer_.push_back(k);
        run_of_layer_[k] = run_first_layer_.size() - 1;
    }
}

std::vector<RadialNode> layer_radial_nodes(const ShellStack& stack, size_t layer) {
    std::vector<RadialNode> nodes;
    const double R = stack.outer_radius_cm();
    radial_rule(stack.thickness_cm(layer), [&](double depth, double w) {
        const double r = stack.inner_radius_cm(layer + 1) - depth;
        if (!(r > 0) || !(r < R)) return;
        const double u_span = std::log1p(2 * r / (R - r));
        nodes.push_back({r, w * r / (2 * R), depth, u_span, R - r, R - r, 0, 0});
    });
    return nodes;
}

LayerQuadrature::LayerQuadrature(const ShellStack& stack, size_t layer) : stack_(&stack), layer_(layer) {
    const size_t j = layer, runs = stack.run_count();
    const double R = stack.outer_radius_cm();
    std::vector<double> breaks, distances, along_of, b2_of;
    std::vector<size_t> runs_reached;
    for (RadialNode node : layer_radial_nodes(stack, j)) {
        const double r = node.radius_cm, u_min = std::log(R - r), u_span = node.u_span;
        node.first_angular = node.end_angular = weights_.size();
        // A birth point in the outermost run (inner radius a) sees the detector along segments
        // that stay in that run until they graze the sphere of radius a: the line's distance
        // from the centre first rises to r and then falls, reaching a at d = √(R² - a²) +
        // √(r² - a²) (and never, for a = 0, before d = R + r).
        double start = 0.0;
        if (stack.run_of(j) + 1 == runs) {
            const double a = stack.run_inner_radius_cm(runs - 1);
            const double graze = a > 0 ? std::min(R + r, std::sqrt(R * R - a * a) + std::sqrt(r * r - a * a)) : R + r;
            if (graze > kNearShare * (R - r)) {
                node.near_d_max = graze;
                start = a > 0 ? std::min(u_span, std::log(graze) - u_min) : u_span;
            }
        }
        // Each angular node: its weight and distance; the lengths follow once all are known.
        distances.clear();
        const auto add_angular = [&](double v, double wv) {
            weights_.push_back(wv);
            distances.push_back(std::exp(u_min + v));
        };
        // Breaks where the segment starts to cross a sphere inside the birth radius (the
        // length inside it grows as a square root there) where the medium changes; from the
        // shortest path and from each break, panels widen geometrically up to a cap.
        breaks.assign(1, start);
        for (size_t q = stack.run_of(j); q >= 1 && breaks.size() <= kMostBreaks; --q) {
            const double a = stack.run_inner_radius_cm(q);
            if (!(a < r)) continue;
            const double graze = std::log(std::sqrt(R * R - a * a) + std::sqrt(r * r - a * a)) - u_min;
            if (graze > start && graze < u_span) breaks.push_back(graze);
        }
        std::sort(breaks.begin(), breaks.end());
        breaks.push_back(u_span);
        for (size_t b = 0; b + 1 < breaks.size(); ++b) {
            const double end = breaks[b + 1];
            const double first = b == 0 && start == 0 ? kFirstAngularPanel : kFirstPanelAfterBreak;
            double lo = breaks[b], width = std::min(first * (end - lo), first);
            // A range of a few subnormals (a birth radius some 1e-322 of R) would start at a width
            // of 0 and never advance: it is one panel.
            if (!(width > 0)) width = end - lo;
            // The panels widen to a fixed width over a range below ln(2r / ulp(R)) < 37 (2r finite
            // for every radius a shield may have): a few dozen at most.
            while (lo < end) {
                const double hi = std::min(end, lo + width);
                gauss_panel(lo, hi, add_angular);
                lo = hi;
                width = std::min(width * kAngularGrowth, kAngularPanelWidth);
            }
        }
        while (distances.size() % kBlock != 0) {
            weights_.push_back(0.0);
            distances.push_back(R - r);
        }
        node.end_angular = weights_.size();
        // The innermost run reached by each segment: the point of the line nearest the centre.
        const size_t count = distances.size();
        runs_reached.assign(count, stack.run_of(j));
        along_of.resize(count);
        b2_of.resize(count);
        for (size_t m = 0; m < count; ++m) {
            const double d = distances[m];
            // From the detector to the foot of the perpendicular from the centre onto the line.
            const double along = (R * R + d * d - r * r) / (2 * d);
            const double b2 = std::max(0.0, R * R - along * along);
            const double nearest = along < d ? std::sqrt(b2) : r;
            size_t first = stack.run_of(j);
            while (first > 0 && nearest < stack.run_inner_radius_cm(first)) --first;
            runs_reached[m] = first;
            along_of[m] = along;
            b2_of[m] = b2;
        }
        for (size_t start = 0; start < count; start = start + kBlock) {
            AngularBlock block{runs_reached[start], lengths_cm_.size()};
            for (size_t m = start + 1; m < start + kBlock; ++m) block.first_run = std::min(block.first_run, runs_reached[m]);
            lengths_cm_.resize(block.first_length + (runs - block.first_run) * kBlock, 0.0);
            for (size_t m = start; m < start + kBlock; ++m) {
                const double d = distances[m];
                double inside_below = 0.0;  // length inside the sphere of run q's inner radius
                for (size_t q = runs_reached[m]; q < runs; ++q) {
                    const double inside =
                        q + 1 == runs ? d : length_inside(stack.run_inner_radius_cm(q + 1), d, along_of[m], b2_of[m]);
                    lengths_cm_[block.first_length + (q - block.first_run) * kBlock + (m - start)] =
                        std::max(0.0, inside - inside_below);
                    inside_below = inside;
                }
            }
            blocks_.push_back(block);
        }
        radial_.push_back(node);
    }
}

double LayerQuadrature::flux(std::span<const double> mu_per_cm, std::span<const double> density_at_nodes,
                             double negligible) const {
    const size_t n = stack_->layer_count(), runs = stack_->run_count();
    double outside = 0.0;  // the radial path from the layer's outer face
    for (size_t k = layer_ + 1; k < n; ++k) outside = outside + mu_per_cm[k] * stack_->thickness_cm(k);
    std::vector<double> mu_of_run(runs);
    for (size_t q = 0; q < runs; ++q) mu_of_run[q] = mu_per_cm[stack_->run_first_layer(q)];
    const auto& table = powers_of_two_32nds();
    double flux = 0.0;
    for (size_t i = 0; i < radial_.size(); ++i) {
        const RadialNode& node = radial_[i];
        const double shortest = outside + mu_per_cm[layer_] * node.depth_cm;
        if (negligible > 0 &&
            !(density_at_nodes[i] * node.weight * exp_of_negative(-shortest) * node.u_span >= negligible)) {
            continue;
        }
        const double near = node.near_d_max > node.near_d_min
                                ? near_part(mu_of_run[runs - 1], node.near_d_min, node.near_d_max)
                                : 0.0;
        const size_t count = node.end_angular - node.first_angular;
        const double* weight = weights_.data() + node.first_angular;
        const double sum = angular_sum(weight, blocks_.data() + node.first_angular / kBlock, count / kBlock,
                                       lengths_cm_.data(), mu_of_run.data(), runs, table);
        // A node that adds nothing is left out, so that an unbounded density there gives no NaN.
        if (!(near + sum > 0) || !(node.weight > 0)) continue;
        flux = flux + density_at_nodes[i] * node.weight * (near + sum);
    }
    return flux;
}

}  // namespace halcyte
