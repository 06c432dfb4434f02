#include "neutron/group_diffusion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halcyte {
namespace {

constexpr double kFourPi = 12.566370614359172;
constexpr double kCellsPerLength = 8.0;
constexpr double kLeastDiffusionCm = 1e-12;  // a medium that hardly scatters still couples its cells

bool has_material(const GroupShell& shell) {
    return shell.material != nullptr && shell.material->groups > 0 && shell.thickness_cm > 0;
}

size_t cells_for(const GroupShell& shell) {
    double shortest = std::numeric_limits<double>::infinity();
    const MaterialGroups& m = *shell.material;
    for (size_t g = 0; g < m.groups; ++g) {
        const double d = m.diffusion_cm[g], s = m.removal_per_cm[g];
        if (d > 0 && s > 0) shortest = std::min(shortest, std::sqrt(d / s));
    }
    const double width = std::min(shortest / kCellsPerLength, shell.thickness_cm / 4.0);
    const double n = std::ceil(shell.thickness_cm / width);
    return static_cast<size_t>(std::clamp(n, 4.0, static_cast<double>(GroupDiffusion::kMaxCellsPerShell)));
}

}  // namespace

GroupDiffusion::GroupDiffusion(std::span<const GroupShell> shells, size_t groups)
    : shells_(shells.begin(), shells.end()), groups_(groups) {
    double r = 0.0;
    for (size_t s = 0; s < shells_.size(); ++s) {
        const GroupShell& shell = shells_[s];
        shell_radii_.emplace_back(r, r + shell.thickness_cm);
        if (has_material(shell)) {
            const size_t count = cells_for(shell);
            const double h = shell.thickness_cm / static_cast<double>(count);
            for (size_t k = 0; k < count; ++k) {
                const double lo = r + h * static_cast<double>(k);
                const double hi = k + 1 == count ? r + shell.thickness_cm : r + h * static_cast<double>(k + 1);
                cells_.push_back({lo, hi, kFourPi / 3.0 * (hi * hi * hi - lo * lo * lo), s});
            }
            last_material_radius_cm_ = r + shell.thickness_cm;
        }
        r = r + shell.thickness_cm;
    }
    outer_radius_cm_ = r;
    const size_t n = cells_.size();
    operators_.resize(groups_);
    if (n == 0) return;
    std::vector<double> half(n);
    for (size_t g = 0; g < groups_; ++g) {
        GroupOperator& op = operators_[g];
        for (size_t i = 0; i < n; ++i) {
            const double d = std::max(shells_[cells_[i].shell].material->diffusion_cm[g], kLeastDiffusionCm);
            half[i] = (cells_[i].r_hi - cells_[i].r_lo) / (2.0 * d);
        }
        op.coupling.assign(n, 0.0);
        for (size_t i = 0; i + 1 < n; ++i) {
            const double a = cells_[i].r_hi, b = cells_[i + 1].r_lo;
            if (b > a) {  // a void gap: isotropic partial currents across it
                const double resistance = ((half[i] + 2.0) / (a * a) + (half[i + 1] - 2.0) / (b * b)) / kFourPi;
                op.coupling[i] = 1.0 / resistance;
            } else {
                op.coupling[i] = kFourPi * a * a / (half[i] + half[i + 1]);
            }
        }
        const double outer = cells_[n - 1].r_hi;
        op.leak = kFourPi * outer * outer / (half[n - 1] + 2.0);
        op.pivot.assign(n, 0.0);
        op.factor.assign(n, 0.0);
        for (size_t i = 0; i < n; ++i) {
            double diag = shells_[cells_[i].shell].material->removal_per_cm[g] * cells_[i].volume +
                          (i > 0 ? op.coupling[i - 1] : 0.0) + op.coupling[i];
            if (i + 1 == n) diag = diag + op.leak;
            if (i > 0) {
                op.factor[i] = op.coupling[i - 1] / op.pivot[i - 1];
                diag = diag - op.factor[i] * op.coupling[i - 1];
            }
            op.pivot[i] = diag;
        }
    }
}

double GroupDiffusion::removed(std::span<const GroupBeam> beams) const {
    double sum = 0.0;
    for (const GroupBeam& beam : beams) {
        double depth = 0.0, lost = 0.0;
        for (size_t s = 0; s < shells_.size(); ++s) {
            if (has_material(shells_[s])) depth = depth + beam.removal_per_cm[s] * shells_[s].thickness_cm;
        }
        lost = -std::expm1(-depth);
        sum = sum + beam.weight * lost;
    }
    return sum;
}

GroupDiffusion::Field GroupDiffusion::solve(std::span<const GroupBeam> beams) const {
    const size_t n = cells_.size();
    Field field;
    field.flux.assign(groups_ * n, 0.0);
    field.outer_flux.assign(groups_, 0.0);
    field.leakage.assign(groups_, 0.0);
    if (n == 0) return field;
    // First-collision sources, group by group: removals in each cell times the fractions.
    std::vector<double> source(groups_ * n, 0.0);
    for (const GroupBeam& beam : beams) {
        for_each_removal(beam, [&](size_t cell, double lost, const std::vector<double>& fractions) {
            for (size_t g = 0; g <= beam.source_group && g < groups_; ++g) source[g * n + cell] += lost * fractions[g];
        });
    }
    // Groups from the top down: each receives the down-scatter of every group above it.
    std::vector<double> rhs(n);
    for (size_t g = groups_; g-- > 0;) {
        for (size_t i = 0; i < n; ++i) rhs[i] = source[g * n + i];
        for (size_t from = g + 1; from < groups_; ++from) {
            const double* phi = &field.flux[from * n];
            for (size_t i = 0; i < n; ++i) {
                const MaterialGroups& m = *shells_[cells_[i].shell].material;
                rhs[i] += m.transfer_per_cm[triangle_index(from, g)] * phi[i] * cells_[i].volume;
            }
        }
        const GroupOperator& op = operators_[g];
        for (size_t i = 1; i < n; ++i) rhs[i] = rhs[i] + op.factor[i] * rhs[i - 1];
        double* phi = &field.flux[g * n];
        phi[n - 1] = rhs[n - 1] / op.pivot[n - 1];
        for (size_t i = n - 1; i-- > 0;) phi[i] = (rhs[i] + op.coupling[i] * phi[i + 1]) / op.pivot[i];
        field.leakage[g] = op.leak * phi[n - 1];
        field.outer_flux[g] = outer_per_last_cell(g) * phi[n - 1];
    }
    return field;
}

template <class Visit>
void GroupDiffusion::for_each_removal(const GroupBeam& beam, Visit&& visit) const {
    const size_t n = cells_.size();
    double depth = 0.0;
    size_t cell = 0;
    for (size_t s = 0; s < shells_.size(); ++s) {
        if (!has_material(shells_[s])) continue;
        const double sigma = beam.removal_per_cm[s];
        // e^(-τ) at the cell faces by a running product over the shell's equal cells, the
        // last face exact.
        double above = std::exp(-depth);
        const double step = std::exp(-sigma * (cells_[cell].r_hi - cells_[cell].r_lo));
        const double end = std::exp(-(depth + sigma * shells_[s].thickness_cm));
        for (; cell < n && cells_[cell].shell == s; ++cell) {
            const bool last = cell + 1 == n || cells_[cell + 1].shell != s;
            const double below = last ? end : above * step;
            const double lost = beam.weight * (above - below);
            above = below;
            if (lost > 0) visit(cell, lost, beam.first_collision[s]);
        }
        depth = depth + sigma * shells_[s].thickness_cm;
    }
}

double GroupDiffusion::outer_per_last_cell(size_t g) const {
    // At the last material's surface φ = 2 J⁺ (Marshak: J⁺ = φ/4 + J/2 = J at the vacuum);
    // beyond it, a sphere of radius a emitting J⁺ isotropically outward gives
    // φ(R) = 2 J⁺ (1 - √(1 - a²/R²)).
    const double a = last_material_radius_cm_, R = outer_radius_cm_;
    const double ratio = a / R;
    const double open = ratio * ratio / (1.0 + std::sqrt(std::max(1.0 - ratio * ratio, 0.0)));
    return 2.0 * operators_[g].leak / (kFourPi * a * a) * (R > a ? open : 1.0);
}

std::vector<double> GroupDiffusion::importance(std::span<const double> group_weights) const {
    const size_t n = cells_.size();
    std::vector<double> psi(groups_ * n, 0.0);
    if (n == 0) return psi;
    // The transposed system: each group's operator is symmetric, and the down-scatter into
    // lower groups becomes a source from them, so the groups are solved from the bottom up.
    std::vector<double> rhs(n);
    for (size_t g = 0; g < groups_; ++g) {
        std::fill(rhs.begin(), rhs.end(), 0.0);
        rhs[n - 1] = group_weights[g] * outer_per_last_cell(g);
        for (size_t to = 0; to < g; ++to) {
            const double* lower = &psi[to * n];
            for (size_t i = 0; i < n; ++i) {
                const MaterialGroups& m = *shells_[cells_[i].shell].material;
                rhs[i] += m.transfer_per_cm[triangle_index(g, to)] * lower[i] * cells_[i].volume;
            }
        }
        const GroupOperator& op = operators_[g];
        for (size_t i = 1; i < n; ++i) rhs[i] = rhs[i] + op.factor[i] * rhs[i - 1];
        double* out = &psi[g * n];
        out[n - 1] = rhs[n - 1] / op.pivot[n - 1];
        for (size_t i = n - 1; i-- > 0;) out[i] = (rhs[i] + op.coupling[i] * out[i + 1]) / op.pivot[i];
    }
    return psi;
}

double GroupDiffusion::response(const GroupBeam& beam, std::span<const double> importance) const {
    const size_t n = cells_.size();
    double sum = 0.0;
    for_each_removal(beam, [&](size_t cell, double lost, const std::vector<double>& fractions) {
        double into = 0.0;
        for (size_t g = 0; g <= beam.source_group && g < groups_; ++g) into += fractions[g] * importance[g * n + cell];
        sum += lost * into;
    });
    return sum;
}

}  // namespace halcyte
