// Multigroup removal-diffusion in concentric spherical shells: the uncollided beam, attenuated
// by the removal cross-sections, gives its removed neutrons to diffusion groups that slow
// down from group to group, each group solved over the whole stack.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "neutron/group_constants.hpp"

namespace halcyte {

// One shell, innermost first. `material` null (or no groups) for a void.
struct GroupShell {
    double thickness_cm = 0.0;
    const MaterialGroups* material = nullptr;
};

// The beam of one source line: its removal Σ per shell, its source group and the
// first-collision fractions per shell (empty for a void).
struct GroupBeam {
    std::vector<double> removal_per_cm;
    std::vector<std::vector<double>> first_collision;
    size_t source_group = 0;
    double weight = 1.0;
};

// The mesh and the factorised diffusion operator of every group over a stack; a solve then
// costs one substitution per group and the down-scatter sums.
//
// Per material shell and group: -∇·D_g∇φ_g + Σ_r,g φ_g = q_g + Σ_{g' > g} Σ_g'→g φ_g', q_g the
// first-collision source, integrated exactly over each cell; between the thermal groups
// neutrons scatter up as well (+ Σ_{g' < g} Σ_g'→g φ_g'), and those groups are solved together,
// block by block through the cells. Interface and boundary
// conditions as the two-group solve (neutron/diffusion.hpp): zero current at the centre and
// at the wall of a void core, φ and current continuous between touching shells, partial
// currents of isotropic emission across a void gap, Marshak's vacuum condition outside the
// last material. Cells: uniform per shell, at most an eighth of the shortest diffusion length
// √(D_g/Σ_r,g) of the shell's groups and of its thickness over 4, at most kMaxCellsPerShell.
class GroupDiffusion {
public:
    static constexpr size_t kMaxCellsPerShell = 2000;

    GroupDiffusion(std::span<const GroupShell> shells, size_t groups);

    struct Field {
        std::vector<double> flux;  // [group * cells + cell], cell averages
        std::vector<double> outer_flux;  // per group, at the outer radius of the stack
        std::vector<double> leakage;  // per group, out of the last material
    };
    // The field of the beams together (the field is linear in its sources): each beam's
    // first-collision source weighted by its weight. Beams' removal and fractions per shell.
    Field solve(std::span<const GroupBeam> beams) const;
    // The same a beam at a time, so that a spectrum's beams need not be held together: a zero
    // source [group * cells + cell], each beam's first collisions added to it in turn, then the
    // field of the sum (as solve gives for the beams in the order added).
    std::vector<double> zero_source() const { return std::vector<double>(groups_ * cells_.size(), 0.0); }
    void add_source(const GroupBeam& beam, std::vector<double>& source) const;
    Field solve_source(std::span<const double> source) const;

    // The importance of a neutron born in each group and cell for the detector response
    // Σ_g w_g φ_g(R) at the outer radius: the adjoint solve, [group * cells + cell]. A beam's
    // response is then response(beam, importance), one line at a time, for the cost of its source.
    std::vector<double> importance(std::span<const double> group_weights) const;
    double response(const GroupBeam& beam, std::span<const double> importance) const;

    struct Cell {
        double r_lo, r_hi, volume;
        size_t shell;
    };
    size_t groups() const { return groups_; }
    size_t cells() const { return cells_.size(); }
    // The mesh, innermost first: a field's cell averages are on these cells.
    std::span<const Cell> mesh() const { return cells_; }
    double outer_radius_cm() const { return outer_radius_cm_; }
    // Removals of the beams (weighted) over the stack: the neutrons entering the groups.
    double removed(std::span<const GroupBeam> beams) const;

private:
    struct GroupOperator {
        std::vector<double> coupling;  // between cells i and i + 1
        std::vector<double> pivot;     // Thomas elimination: the reduced diagonal
        std::vector<double> factor;    // multiplier of row i - 1
        double leak = 0.0;             // conductance to vacuum outside the last cell
    };

    std::vector<GroupShell> shells_;
    std::vector<Cell> cells_;
    std::vector<std::pair<double, double>> shell_radii_;
    std::vector<GroupOperator> operators_;

    // The thermal groups' cell blocks, eliminated from the centre out: per cell the inverse
    // of the reduced diagonal block, [cell][to * thermal + from]. The transposed system (the
    // adjoint) reduces to the transposed blocks, so the same inverses serve it transposed.
    size_t thermal_ = 1;
    std::vector<double> thermal_inverse_;
    // Solves the thermal block for the right-hand side rhs[group * cells + cell] (overwritten
    // with the solution, in place), the adjoint with `transposed`.
    void solve_thermal(std::vector<double>& rhs, bool transposed) const;

    // The first-collision source of a beam, cell by cell: visit(cell, lost, fractions).
    template <class Visit>
    void for_each_removal(const GroupBeam& beam, Visit&& visit) const;
    // φ at the outer radius per unit flux in the last cell, of group g.
    double outer_per_last_cell(size_t g) const;
    size_t groups_ = 0;
    double last_material_radius_cm_ = 0.0;
    double outer_radius_cm_ = 0.0;
};

}  // namespace halcyte
