#include "coupled/photon_emission.hpp"

#include <algorithm>
#include <span>

#include "data/tables.hpp"

namespace halcyte {
namespace {

// The continuum bins that can contribute: positive width and positive mid-energy.
template <class Visit>
void for_each_bin(std::span<const double> energies, std::span<const double> probabilities, Visit&& visit) {
    const size_t n = std::min(energies.size(), probabilities.size());
    for (size_t k = 0; k + 1 < n; ++k) {
        const double a = energies[k], b = energies[k + 1];
        if (!(b - a > 0)) continue;
        const double mid = (a + b) / 2;
        if (!(mid > 0)) continue;
        const double probability = (b - a) * (probabilities[k] + probabilities[k + 1]) / 2;
        visit(mid, probability);
    }
}

// The answers of get_gamma_lines and get_gamma_continuum, visited instead of collected, with
// the logarithms each interpolation needs taken once where they are shared: every line of a
// nuclide shares its grid, and both spectra bracketing E are evaluated at the same photon
// energies. The results are those of the two lookups, to the bit.

// visit(photon energy, production cross-section) for each line with a positive value at E.
template <class Visit>
void for_each_line(const GammaNuclide& nuclide, double energy_ev, Visit&& visit) {
    const auto point = GridPoint::locate(nuclide.line_grid(), energy_ev);
    if (!point) return;
    for (size_t i = 0; i < nuclide.line_count(); ++i) {
        const GammaLine line = nuclide.line(i);
        const double xs = point->value(line.cross_section);
        if (xs > 0) visit(line.photon_energy_ev, xs);
    }
}

// visit(cross-section, photon energies, densities) for each reaction with a positive
// cross-section at E and at least one spectrum. Between two incident energies the spectrum is
// p_lo + (p_hi - p_lo) t on the finer of the two grids: on its own grid points a spectrum is
// its tabulated value, so only the other is interpolated, in one ascending walk.
template <class Visit>
void for_each_continuum(const GammaNuclide& nuclide, double energy_ev, std::vector<double>& probabilities,
                        Visit&& visit) {
    for (size_t r = 0; r < nuclide.reaction_count(); ++r) {
        const ContinuumReaction reaction = nuclide.reaction(r);
        const double xs = interpolate_on_grid(reaction.grid, reaction.cross_section, energy_ev).value_or(0.0);
        if (!(xs > 0) || reaction.spectrum_count == 0) continue;
        const SpectrumBracket bracket = bracket_spectra(nuclide, reaction, energy_ev);
        if (bracket.single) {
            visit(xs, bracket.lo.energies, bracket.lo.probabilities);
            continue;
        }
        const bool hi_grid = bracket.hi.energies.size() > bracket.lo.energies.size();
        const PhotonSpectrum& own = hi_grid ? bracket.hi : bracket.lo;
        const PhotonSpectrum& other = hi_grid ? bracket.lo : bracket.hi;
        const auto grid = bracket.grid();
        // Spectra on one photon grid (stored once, as a rule) are both read at their own points.
        const bool shared_grid = (other.energies.data() == grid.data() && other.energies.size() == grid.size()) ||
                                 std::ranges::equal(other.energies, grid);
        const size_t n = grid.size();
        probabilities.resize(n);
        if (shared_grid && n >= 2 && bracket.lo.probabilities.size() >= n && bracket.hi.probabilities.size() >= n) {
            // value_at_grid_point of both, walking down: the value at the last point of each
            // run of equal energies.
            const auto lo = bracket.lo.probabilities, hi = bracket.hi.probabilities;
            size_t last = n - 1;
            for (size_t k = n; k-- > 0;) {
                if (k + 1 < n && grid[k + 1] != grid[k]) last = k;
                probabilities[k] = lo[last] + (hi[last] - lo[last]) * bracket.t;
            }
            visit(xs, grid, std::span<const double>(probabilities));
            continue;
        }
        AscendingReader read_other(other.energies, other.probabilities);
        for (size_t k = 0; k < n; ++k) {
            const double p_own = value_at_grid_point(grid, own.probabilities, k).value_or(0.0);
            const double p_other = (shared_grid ? value_at_grid_point(grid, other.probabilities, k)
                                                : read_other.at(grid[k]))
                                       .value_or(0.0);
            const double p_lo = hi_grid ? p_other : p_own, p_hi = hi_grid ? p_own : p_other;
            probabilities[k] = p_lo + (p_hi - p_lo) * bracket.t;
        }
        visit(xs, grid, std::span<const double>(probabilities));
    }
}

}  // namespace

uint32_t EmissionCatalogue::products_of(const std::string& nuclide, double at_ev, bool collided) {
    const uint32_t next = static_cast<uint32_t>(products_.size());
    const auto [id, inserted] = [&]() -> std::pair<uint32_t, bool> {
        if (collided) {
            const auto [it, added] = collided_ids_.try_emplace({nuclide, at_ev}, next);
            return {it->second, added};
        }
        const auto [it, added] = ids_.try_emplace(nuclide, next);
        return {it->second, added};
    }();
    if (!inserted) return id;
    NuclideProducts out;
    if (const auto record = lookup_gamma_nuclide(nuclide)) {
        for_each_line(*record, at_ev, [&](double e, double cross_section) { out.lines.push_back({e, cross_section}); });
        for_each_continuum(*record, at_ev, probabilities_,
                           [&](double cross_section, std::span<const double> energies,
                               std::span<const double> probabilities) {
                               ReactionEmission& reaction = out.reactions.emplace_back();
                               reaction.cross_section_b = cross_section;
                               reaction.bins.reserve(energies.size());
                               for_each_bin(energies, probabilities, [&](double mid, double probability) {
                                   if (doses_ && grid_covers(doses_->energies(), mid)) {
                                       reaction.bins.push_back({mid, probability});
                                   }
                               });
                           });
    }
    products_.push_back(std::move(out));
    return id;
}

}  // namespace halcyte
