#include "neutron/diffusion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halcyte {
namespace {

constexpr double kFourPi = 12.566370614359172;
constexpr double kCellsPerLength = 16.0;

double diffusion_length(double diffusion_cm, double sigma_per_cm) {
    if (!(sigma_per_cm > 0) || !(diffusion_cm > 0)) return std::numeric_limits<double>::infinity();
    return std::sqrt(diffusion_cm / sigma_per_cm);
}

size_t cells_for(const DiffusionShell& shell) {
    const double mfp =
        shell.removal_per_cm > 0 ? 1.0 / shell.removal_per_cm : std::numeric_limits<double>::infinity();
    const double shortest = std::min({diffusion_length(shell.fast_diffusion_cm, shell.slowing_down_per_cm),
                                      diffusion_length(shell.thermal_diffusion_cm, shell.thermal_absorption_per_cm),
                                      mfp});
    const double width = std::min(shortest / kCellsPerLength, shell.thickness_cm / 4.0);
    const double n = std::ceil(shell.thickness_cm / width);
    return static_cast<size_t>(std::clamp(n, 4.0, static_cast<double>(DiffusionSolution::kMaxCellsPerShell)));
}

}  // namespace

DiffusionSolution::DiffusionSolution(std::span<const DiffusionShell> shells) : shells_(shells.begin(), shells.end()) {
    double r = 0.0, depth = 0.0;
    std::vector<double> removal;
    for (size_t s = 0; s < shells_.size(); ++s) {
        const DiffusionShell& shell = shells_[s];
        ShellCells& out = shell_cells_.emplace_back();
        out.r_lo = r;
        out.r_hi = r + shell.thickness_cm;
        out.first = cells_.size();
        if (!shell.is_void) {
            out.count = cells_for(shell);
            const double h = shell.thickness_cm / static_cast<double>(out.count);
            for (size_t k = 0; k < out.count; ++k) {
                const double lo = r + h * static_cast<double>(k);
                const double hi = k + 1 == out.count ? out.r_hi : r + h * static_cast<double>(k + 1);
                cells_.push_back({lo, hi, kFourPi / 3.0 * (hi * hi * hi - lo * lo * lo)});
                cell_shell_.push_back(s);
                // Removals per source neutron in the cell: the loss of the uncollided beam.
                const double d_lo = depth + shell.removal_per_cm * (lo - r);
                const double d_hi = depth + shell.removal_per_cm * (hi - r);
                removal.push_back(std::exp(-d_lo) - std::exp(-d_hi));
            }
        }
        depth = depth + (shell.is_void ? 0.0 : shell.removal_per_cm * shell.thickness_cm);
        r = out.r_hi;
    }
    for (double q : removal) removal_total_ = removal_total_ + q;

    const size_t n = cells_.size();
    std::vector<double> d1(n), s1(n), d2(n), sa(n), thermal_source(n);
    for (size_t i = 0; i < n; ++i) {
        const DiffusionShell& shell = shells_[cell_shell_[i]];
        d1[i] = shell.fast_diffusion_cm;
        s1[i] = shell.slowing_down_per_cm;
        d2[i] = shell.thermal_diffusion_cm;
        sa[i] = shell.thermal_absorption_per_cm;
    }
    fast_ = solve(d1, s1, removal);
    for (size_t i = 0; i < n; ++i) thermal_source[i] = s1[i] * fast_.flux[i] * cells_[i].volume;
    thermal_ = solve(d2, sa, thermal_source);
}

DiffusionSolution::Group DiffusionSolution::solve(std::span<const double> diffusion, std::span<const double> sigma,
                                                  std::span<const double> q) const {
    const size_t n = cells_.size();
    Group g;
    g.face_lo.assign(shells_.size(), 0.0);
    g.face_hi.assign(shells_.size(), 0.0);
    if (n == 0) return g;
    // Half-cell resistances to a face: h / (2D).
    std::vector<double> half(n);
    for (size_t i = 0; i < n; ++i) half[i] = (cells_[i].r_hi - cells_[i].r_lo) / (2.0 * diffusion[i]);

    // coupling[i]: conductance between cells i and i + 1 (total current per unit flux difference).
    std::vector<double> coupling(n, 0.0);
    for (size_t i = 0; i + 1 < n; ++i) {
        const double a = cells_[i].r_hi, b = cells_[i + 1].r_lo;
        if (b > a) {  // a void gap
            const double resistance = ((half[i] + 2.0) / (a * a) + (half[i + 1] - 2.0) / (b * b)) / kFourPi;
            coupling[i] = 1.0 / resistance;
        } else {
            coupling[i] = kFourPi * a * a / (half[i] + half[i + 1]);
        }
    }
    const double outer = cells_[n - 1].r_hi;
    const double leak = kFourPi * outer * outer / (half[n - 1] + 2.0);

    // Thomas algorithm on the symmetric tridiagonal system.
    std::vector<double> diag(n), rhs(q.begin(), q.end());
    for (size_t i = 0; i < n; ++i) {
        diag[i] = sigma[i] * cells_[i].volume + (i > 0 ? coupling[i - 1] : 0.0) + coupling[i];
    }
    diag[n - 1] = diag[n - 1] + leak;
    for (size_t i = 1; i < n; ++i) {
        const double m = coupling[i - 1] / diag[i - 1];
        diag[i] = diag[i] - m * coupling[i - 1];
        rhs[i] = rhs[i] + m * rhs[i - 1];
    }
    g.flux.assign(n, 0.0);
    g.flux[n - 1] = rhs[n - 1] / diag[n - 1];
    for (size_t i = n - 1; i-- > 0;) g.flux[i] = (rhs[i] + coupling[i] * g.flux[i + 1]) / diag[i];
    g.leakage = leak * g.flux[n - 1];

    // Face values from the face currents.
    for (size_t s = 0; s < shells_.size(); ++s) {
        const ShellCells& sc = shell_cells_[s];
        if (sc.count == 0) continue;
        const size_t lo = sc.first, hi = sc.first + sc.count - 1;
        const double in_current = lo > 0 ? coupling[lo - 1] * (g.flux[lo - 1] - g.flux[lo]) : 0.0;
        const double out_current = hi + 1 < n ? coupling[hi] * (g.flux[hi] - g.flux[hi + 1]) : g.leakage;
        // Current density times the half-cell resistance: the drop from centre to face.
        // No current enters the first cell (the centre, or the wall of a void core however small).
        g.face_lo[s] = lo > 0 ? g.flux[lo] + in_current / (kFourPi * sc.r_lo * sc.r_lo) * half[lo] : g.flux[lo];
        g.face_hi[s] = g.flux[hi] - out_current / (kFourPi * sc.r_hi * sc.r_hi) * half[hi];
    }
    return g;
}

double DiffusionSolution::at(const Group& group, size_t shell, double radius_cm) const {
    if (shell >= shell_cells_.size()) return 0.0;
    const ShellCells& sc = shell_cells_[shell];
    if (sc.count == 0 || radius_cm < sc.r_lo || radius_cm > sc.r_hi) return 0.0;
    const double h = (sc.r_hi - sc.r_lo) / static_cast<double>(sc.count);
    // Position in units of cells, centres at k + 1/2.
    const double x = (radius_cm - sc.r_lo) / h;
    const double last = static_cast<double>(sc.count) - 0.5;
    if (x <= 0.5) {
        const double inner = sc.r_lo > 0 ? group.face_lo[shell] : group.flux[sc.first];
        return inner + (group.flux[sc.first] - inner) * (x / 0.5);
    }
    if (x >= last) {
        const double t = std::min((x - last) / 0.5, 1.0);
        const double centre = group.flux[sc.first + sc.count - 1];
        return centre + (group.face_hi[shell] - centre) * t;
    }
    const size_t k = std::min(static_cast<size_t>(x - 0.5), sc.count - 2);
    const double t = x - 0.5 - static_cast<double>(k);
    const double a = group.flux[sc.first + k], b = group.flux[sc.first + k + 1];
    return a + (b - a) * t;
}

double DiffusionSolution::thermal_absorptions() const {
    double sum = 0.0;
    for (size_t i = 0; i < cells_.size(); ++i) {
        sum = sum + shells_[cell_shell_[i]].thermal_absorption_per_cm * thermal_.flux[i] * cells_[i].volume;
    }
    return sum;
}

}  // namespace halcyte
