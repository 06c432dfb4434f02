// Removal-diffusion in concentric spherical shells: neutrons taken out of the uncollided beam
// slow down in a fast diffusion group and diffuse as a thermal group.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace halcyte {

// One shell of the stack, innermost first. A void shell has no material: neutrons cross it
// freely. Material constants are macroscopic, per cm; diffusion coefficients in cm.
struct DiffusionShell {
    double thickness_cm = 0.0;
    bool is_void = true;
    double removal_per_cm = 0.0;         // Σ_rem at the source energy: feeds the fast group
    double fast_diffusion_cm = 0.0;      // D₁
    double slowing_down_per_cm = 0.0;    // Σ₁ = D₁ / τ, fast to thermal
    double thermal_diffusion_cm = 0.0;   // D₂
    double thermal_absorption_per_cm = 0.0;  // Σ_a
};

// The two group fluxes (cm⁻² per source neutron) of a point source of one neutron at the
// centre, held as cell averages of a finite-volume mesh.
//
// Equations per material shell: -D₁∇²φ₁ + Σ₁φ₁ = Σ_rem e^(-τ(r)) / (4πr²) and
// -D₂∇²φ₂ + Σ_aφ₂ = Σ₁φ₁, τ(r) the removal optical depth from the centre. The removal source
// is integrated exactly over every cell, so the neutrons entering the fast group are those the
// uncollided beam loses, to rounding. Boundary and interface conditions: zero current at the
// centre and at the wall of a void core; φ and the current continuous between touching
// shells; Marshak's vacuum condition (no inward partial current, J = φ/2) outside the last
// material; across a void gap between materials a < b, the partial currents of isotropic
// emission: the total current 4πa²J(a) = 4πb²J(b) and φ(a)/4 - J(a)/2 = φ(b)/4 - J(b)/2.
//
// Mesh: uniform cells per shell, at most a sixteenth of the shortest of the shell's diffusion
// lengths √(D/Σ) and removal mean free path (and of its thickness over 4), at most
// kMaxCellsPerShell per shell. With that spacing the flux matches a converged solution
// within 0.2 % away from the centre (second order; see the tests).
class DiffusionSolution {
public:
    static constexpr size_t kMaxCellsPerShell = 4000;

    explicit DiffusionSolution(std::span<const DiffusionShell> shells);

    // Flux at radius r of material shell `shell` (r inside that shell): linear between cell
    // centres and from the last centre to the face value given by the face current; a void
    // shell or a radius outside the shell gives 0.
    double fast_flux(size_t shell, double radius_cm) const { return at(fast_, shell, radius_cm); }
    double thermal_flux(size_t shell, double radius_cm) const { return at(thermal_, shell, radius_cm); }

    // Neutrons per source neutron absorbed in the thermal group, over the whole stack, and
    // leaking from the outer material surface in each group (the balance of the solve).
    double thermal_absorptions() const;
    double fast_leakage() const { return fast_.leakage; }
    double thermal_leakage() const { return thermal_.leakage; }
    double removal_source() const { return removal_total_; }

private:
    struct Cell {
        double r_lo, r_hi, volume;
    };
    struct ShellCells {
        size_t first = 0, count = 0;  // cells of the shell (count 0 for a void)
        double r_lo = 0.0, r_hi = 0.0;
    };
    struct Group {
        std::vector<double> flux;        // cell averages
        std::vector<double> face_lo, face_hi;  // flux at each shell's inner and outer face
        double leakage = 0.0;
    };

    // Solves -∇·D∇φ + Σφ = q per cell (q integrated over the cell) with the conditions above.
    Group solve(std::span<const double> diffusion, std::span<const double> sigma, std::span<const double> q) const;
    double at(const Group& group, size_t shell, double radius_cm) const;

    std::vector<DiffusionShell> shells_;
    std::vector<ShellCells> shell_cells_;
    std::vector<Cell> cells_;
    std::vector<size_t> cell_shell_;
    Group fast_, thermal_;
    double removal_total_ = 0.0;
};

}  // namespace halcyte
