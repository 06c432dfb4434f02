#include "neutron/group_diffusion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halcyte {
namespace {

constexpr double kFourPi = 12.566370614359172;
constexpr double kCellsPerLength = 8.0;
constexpr double kLeastDiffusionCm = 1e-12;  // a medium that hardly scatters still couples its cells

// Inverts the k × k matrix a in place (Gauss-Jordan; the thermal blocks are diagonally
// dominant by columns, so no pivoting is needed).
void invert(std::span<double> a, size_t k) {
    std::vector<double> out(k * k, 0.0);
    for (size_t i = 0; i < k; ++i) out[i * k + i] = 1.0;
    for (size_t c = 0; c < k; ++c) {
        const double pivot = a[c * k + c];
        for (size_t j = 0; j < k; ++j) {
            a[c * k + j] /= pivot;
            out[c * k + j] /= pivot;
        }
        for (size_t r = 0; r < k; ++r) {
            if (r == c) continue;
            const double f = a[r * k + c];
            if (f == 0.0) continue;
            for (size_t j = 0; j < k; ++j) {
                a[r * k + j] -= f * a[c * k + j];
                out[r * k + j] -= f * out[c * k + j];
            }
        }
    }
    std::copy(out.begin(), out.end(), a.begin());
}

bool has_material(const GroupShell& shell) {
    return shell.material != nullptr && shell.material->groups > 0 && shell.thickness_cm > 0;
}

size_t cells_for(const GroupShell& shell) {
    double shortest = std::numeric_limits<double>::infinity();
    const MaterialGroups& m = *shell.material;
    for (size_t g = 0; g < m.groups; ++g) {
        // The thermal groups exchange their neutrons often; their flux together decays with
        // absorption alone (the exchange settles within a few of the cells this gives).
        const bool thermal = g < m.thermal_absorption_per_cm.size();
        const double d = m.diffusion_cm[g], s = thermal ? m.thermal_absorption_per_cm[g] : m.removal_per_cm[g];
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
                // Each half-cell's resistance as the sphere gives it, ∫dr/(4πr²D) from the
                // centre to the face: a cell wide against its radius (the first cells of a
                // layer behind a very thin one) would otherwise pass its current through the
                // face's area alone and pile the flux up behind it.
                const double c_in = 0.5 * (cells_[i].r_lo + a), c_out = 0.5 * (b + cells_[i + 1].r_hi);
                op.coupling[i] = kFourPi * a / (half[i] / c_in + half[i + 1] / c_out);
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
    // The thermal groups' blocks: diagonal (removal and couplings) less the scattering between
    // them, reduced by the block of the cell inside.
    thermal_ = std::min(shells_[cells_[0].shell].material->thermal_groups, groups_);
    const size_t t = thermal_;
    thermal_inverse_.assign(n * t * t, 0.0);
    std::vector<double> block(t * t);
    for (size_t i = 0; i < n; ++i) {
        const MaterialGroups& m = *shells_[cells_[i].shell].material;
        const double volume = cells_[i].volume;
        for (size_t to = 0; to < t; ++to) {
            for (size_t from = 0; from < t; ++from) {
                double v = 0.0;
                if (to == from) {
                    const GroupOperator& op = operators_[to];
                    v = m.removal_per_cm[to] * volume + (i > 0 ? op.coupling[i - 1] : 0.0) + op.coupling[i] +
                        (i + 1 == n ? op.leak : 0.0);
                } else {
                    v = -volume * (from > to ? m.transfer_per_cm[triangle_index(from, to)] : m.upscatter(from, to));
                }
                block[to * t + from] = v;
            }
        }
        if (i > 0) {
            // Less C inverse(i - 1) C, C the diagonal of the couplings to the cell inside.
            const double* inside = &thermal_inverse_[(i - 1) * t * t];
            for (size_t a = 0; a < t; ++a) {
                for (size_t b = 0; b < t; ++b) {
                    block[a * t + b] -= operators_[a].coupling[i - 1] * inside[a * t + b] * operators_[b].coupling[i - 1];
                }
            }
        }
        invert(block, t);
        std::copy(block.begin(), block.end(), thermal_inverse_.begin() + static_cast<std::ptrdiff_t>(i * t * t));
    }
}

void GroupDiffusion::solve_thermal(std::vector<double>& rhs, bool transposed) const {
    const size_t n = cells_.size(), t = thermal_;
    const auto inverse = [&](size_t i, size_t a, size_t b) {
        const double* m = &thermal_inverse_[i * t * t];
        return transposed ? m[b * t + a] : m[a * t + b];
    };
    std::vector<double> carried(t), y(t);
    // From the centre out: r_i += C inverse(i - 1) r_(i - 1).
    for (size_t i = 1; i < n; ++i) {
        for (size_t a = 0; a < t; ++a) {
            double sum = 0.0;
            for (size_t b = 0; b < t; ++b) sum += inverse(i - 1, a, b) * rhs[b * n + i - 1];
            rhs[a * n + i] += operators_[a].coupling[i - 1] * sum;
        }
    }
    // And back: φ_i = inverse(i) (r_i + C φ_(i + 1)).
    for (size_t i = n; i-- > 0;) {
        for (size_t a = 0; a < t; ++a) {
            carried[a] = rhs[a * n + i] + (i + 1 < n ? operators_[a].coupling[i] * rhs[a * n + i + 1] : 0.0);
        }
        for (size_t a = 0; a < t; ++a) {
            double sum = 0.0;
            for (size_t b = 0; b < t; ++b) sum += inverse(i, a, b) * carried[b];
            y[a] = sum;
        }
        for (size_t a = 0; a < t; ++a) rhs[a * n + i] = y[a];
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
    std::vector<double> source = zero_source();
    for (const GroupBeam& beam : beams) add_source(beam, source);
    return solve_source(source);
}

void GroupDiffusion::add_source(const GroupBeam& beam, std::vector<double>& source) const {
    const size_t n = cells_.size();
    if (n == 0) return;
    // First-collision sources, group by group: removals in each cell times the fractions.
    for_each_removal(beam, [&](size_t cell, double lost, const std::vector<double>& fractions) {
        const size_t top = std::min(std::max(beam.source_group, thermal_ - 1), groups_ - 1);
        for (size_t g = 0; g <= top; ++g) source[g * n + cell] += lost * fractions[g];
    });
}

GroupDiffusion::Field GroupDiffusion::solve_source(std::span<const double> source) const {
    const size_t n = cells_.size();
    Field field;
    field.flux.assign(groups_ * n, 0.0);
    field.outer_flux.assign(groups_, 0.0);
    field.leakage.assign(groups_, 0.0);
    if (n == 0) return field;
    // Groups from the top down: each receives the down-scatter of every group above it; the
    // thermal groups last, together.
    std::vector<double> rhs(n);
    for (size_t g = groups_; g-- > thermal_;) {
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
    std::vector<double> thermal(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(thermal_ * n));
    for (size_t g = 0; g < thermal_; ++g) {
        for (size_t from = thermal_; from < groups_; ++from) {
            const double* phi = &field.flux[from * n];
            for (size_t i = 0; i < n; ++i) {
                const MaterialGroups& m = *shells_[cells_[i].shell].material;
                thermal[g * n + i] += m.transfer_per_cm[triangle_index(from, g)] * phi[i] * cells_[i].volume;
            }
        }
    }
    solve_thermal(thermal, false);
    std::copy(thermal.begin(), thermal.end(), field.flux.begin());
    for (size_t g = 0; g < thermal_; ++g) {
        field.leakage[g] = operators_[g].leak * field.flux[g * n + n - 1];
        field.outer_flux[g] = outer_per_last_cell(g) * field.flux[g * n + n - 1];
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
    // lower groups becomes a source from them, so the groups are solved from the bottom up,
    // the thermal groups first and together.
    for (size_t g = 0; g < thermal_; ++g) psi[g * n + n - 1] = group_weights[g] * outer_per_last_cell(g);
    solve_thermal(psi, true);
    std::vector<double> rhs(n);
    for (size_t g = thermal_; g < groups_; ++g) {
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
        const size_t top = std::min(std::max(beam.source_group, thermal_ - 1), groups_ - 1);
        for (size_t g = 0; g <= top; ++g) into += fractions[g] * importance[g * n + cell];
        sum += lost * into;
    });
    return sum;
}

}  // namespace halcyte
