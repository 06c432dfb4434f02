#include "coupled/photon_attenuation.hpp"

#include <algorithm>

#include "data/tables.hpp"
#include "kernel/physics.hpp"

namespace halcyte {
namespace {

// The absorption edges of an element's photon cross-section: in the tables a jump by more than
// kLeastJump (as a ratio) across an interval narrower than kWidestStep (relative), often of zero
// width. The tables also repeat energies where the values differ by parts in 1e6; the
// interpolation passes those as smoothly as the rest.
constexpr double kLeastJump = 1.2;
constexpr double kWidestStep = 0.01;

// The absorption edges of a table: (lower end, upper end), ascending.
std::vector<std::pair<double, double>> edges_of(const EnergyTable& table) {
    std::vector<std::pair<double, double>> edges;
    const size_t n = std::min(table.energies.size(), table.values.size());
    for (size_t k = 0; k + 1 < n; ++k) {
        const double lo = table.energies[k], hi = table.energies[k + 1];
        const double below = table.values[k], above = table.values[k + 1];
        if (!(hi <= lo * (1 + kWidestStep) && below > 0 && above > 0)) continue;
        if (above >= kLeastJump * below || below >= kLeastJump * above) edges.emplace_back(lo, hi);
    }
    return edges;
}

}  // namespace

size_t PhotonAttenuation::element_index(std::string_view symbol) {
    for (size_t i = 0; i < elements_.size(); ++i) {
        if (elements_[i].symbol == symbol) return i;
    }
    ElementTable& added = elements_.emplace_back();
    added.symbol = std::string(symbol);
    if (const auto table = photon_xs_tables().index_of(symbol)) {
        added.table = &photon_table(*table);
        added.edges_ev = edges_of(photon_xs_tables().at(*table));
    }
    return elements_.size() - 1;
}

void PhotonAttenuation::prepare(size_t index, std::span<const NuclideFraction> fractions, double density_g_cm3) {
    Medium& s = media_[index];
    if (s.ready) return;
    s.ready = true;
    s.fractions.assign(fractions.begin(), fractions.end());
    s.density_g_cm3 = density_g_cm3;
    for (const auto& [nuclide, w] : s.fractions) {
        const size_t table = element_index(nuclide_to_element(nuclide));
        // The edges of every element with a table count, whether μ is summed here or not.
        if (elements_[table].table && std::ranges::find(s.step_elements, table) == s.step_elements.end()) {
            s.step_elements.push_back(table);
        }
        if (s.plain) continue;
        const Result<double> mass = atomic_mass(nuclide);
        if (!elements_[table].table || !mass) {
            s.plain = true;
            continue;
        }
        const auto known = std::find(s.elements.begin(), s.elements.end(), table);
        const size_t local = static_cast<size_t>(known - s.elements.begin());
        if (known == s.elements.end()) s.elements.push_back(table);
        s.terms.push_back({local, w, *mass});
    }
}

void PhotonAttenuation::index_energies(size_t medium, size_t energy_count, bool material) {
    media_[medium].mu.resize(energy_count, material ? Memo{} : Memo{0.0, Memo::State::Value});
}

bool PhotonAttenuation::tables_cover(const Medium& s, double energy_ev) const {
    if (s.plain) return false;
    for (const size_t element : s.elements) {
        if (!grid_covers(elements_[element].table->energies(), energy_ev)) return false;
    }
    return true;
}

std::optional<CalcError> PhotonAttenuation::line_error(size_t medium, double energy_ev) const {
    const Medium& s = media_[medium];
    if (tables_cover(s, energy_ev)) return std::nullopt;
    const Result<double> mu = macro_xs_of_fractions(s.fractions, s.density_g_cm3, Particle::Photon, energy_ev);
    if (mu) return std::nullopt;
    return mu.error();
}

Memo PhotonAttenuation::compute(size_t index, uint32_t id, PhotonEnergies& energies) {
    const Medium& s = media_[index];
    Memo m;
    if (!s.plain) {
        // The sum of macro_xs_of_fractions, with each element's cross-section looked up once.
        const PhotonEnergy& photon = energies.logged(id);
        sigma_scratch_.resize(s.elements.size());
        bool complete = true;
        for (size_t l = 0; l < s.elements.size() && complete; ++l) {
            ElementTable& element = elements_[s.elements[l]];
            const auto sigma = element.table->at(photon.energy_ev, photon.log_energy, element.hint);
            complete = sigma.has_value();
            sigma_scratch_[l] = sigma.value_or(0.0);
        }
        if (complete) {
            double sum = 0.0;
            for (const Term& term : s.terms) {
                sum = sum + (((sigma_scratch_[term.element] * kBarnCm2) * term.mass_fraction) * kAvogadro) /
                                term.atomic_mass_u;
            }
            m = {s.density_g_cm3 * sum, Memo::State::Value};
        }
    }
    if (m.state == Memo::State::Pending) {
        const Result<double> mu = macro_xs_of_fractions(s.fractions, s.density_g_cm3, Particle::Photon,
                                                        energies.energy_ev(id));
        m = mu ? Memo{*mu, Memo::State::Value} : Memo{0.0, Memo::State::Failed};
    }
    return m;
}

}  // namespace halcyte
