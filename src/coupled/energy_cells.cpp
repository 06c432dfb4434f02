#include "coupled/energy_cells.hpp"

#include <algorithm>
#include <bit>

#include "kernel/physics.hpp"

namespace halcyte {
namespace {

constexpr int kCellBits = 6;
constexpr int kCellShift = 52 - kCellBits;

uint64_t cell_key(double energy_ev) { return std::bit_cast<uint64_t>(energy_ev) >> kCellShift; }

}  // namespace

EnergyCells::EnergyCells(const LogTable* doses) : doses_(doses) {
    if (!doses_) return;
    const auto range = doses_->energies();
    first_cell_ = cell_key(range.front());
    cell_count_ = static_cast<size_t>(cell_key(range.back()) - first_cell_) + 1;
    yield_.assign(cell_count_, 0.0);
    moment_.assign(cell_count_, 0.0);
}

void EnergyCells::mark_steps(const PhotonAttenuation& attenuation, std::span<const size_t> media) {
    step_cell_.assign(cell_count_, 0);
    if (!doses_) return;
    const double lowest = doses_->energies().front(), highest = doses_->energies().back();
    for (const size_t k : media) {
        for (const size_t element : attenuation.step_elements(k)) {
            for (const auto& [lo, hi] : attenuation.edges_ev(element)) {
                if (hi < lowest || lo > highest) continue;
                const uint64_t last = cell_key(std::min(hi, highest));
                for (uint64_t cell = cell_key(std::max(lo, lowest)); cell <= last; ++cell) step_cell_[cell - first_cell_] = 1;
            }
        }
    }
}

inline __attribute__((always_inline)) void EnergyCells::add(double e, double born) {
    if (!(born > 0)) return;
    const size_t cell = cell_key(e) - first_cell_;
    if (step_cell_[cell]) {
        apart_.emplace_back(e, born);
        return;
    }
    yield_[cell] = yield_[cell] + born;
    moment_[cell] = moment_[cell] + born * e;
}

std::optional<CalcError> EnergyCells::add_all(std::span<const NuclideEmission> nuclides,
                                              std::span<const double> collided_shares,
                                              const EmissionCatalogue& catalogue, const PhotonAttenuation& attenuation,
                                              std::span<const size_t> media, size_t layer_count,
                                              const PhotonEnergies& energies, const Interruption& interruption) {
    // What `made` emits per atom, times `share`.
    const auto add_products = [&](const NuclideEmission& nuclide, const NuclideProducts& made,
                                  double share) -> std::optional<CalcError> {
        for (const LineEmission& line : made.lines) {
            // Each line walks every layer: each must have a μ at its energy (layers of one
            // material alike, so each material once, in the order of the layers).
            if (interruption.poll(layer_count)) return CalcError::interrupted();
            for (const size_t k : media) {
                if (auto error = attenuation.line_error(k, line.energy_ev)) return error;
            }
            const double e = line.energy_ev;
            if (energies.has_dose_coefficient(e)) {
                add(e, nuclide.atoms_per_cm3 * (line.cross_section_b * kBarnCm2) * share);
            }
        }
        for (const ReactionEmission& reaction : made.reactions) {
            const double born = nuclide.atoms_per_cm3 * (reaction.cross_section_b * kBarnCm2) * share;
            for (const BinEmission& bin : reaction.bins) add(bin.energy_ev, born * bin.probability);
        }
        return std::nullopt;
    };
    for (const NuclideEmission& nuclide : nuclides) {
        if (nuclide.error) return *nuclide.error;
        if (collided_shares.empty()) {
            if (auto failure = add_products(nuclide, catalogue.products(nuclide.products), 1.0)) return failure;
            continue;
        }
        for (size_t k = 0; k < collided_shares.size() && k < nuclide.group_products.size(); ++k) {
            if (!(collided_shares[k] > 0)) continue;
            if (auto failure = add_products(nuclide, catalogue.products(nuclide.group_products[k]), collided_shares[k])) {
                return failure;
            }
        }
    }
    return std::nullopt;
}

std::optional<CalcError> EnergyCells::gather(std::span<const NuclideEmission> nuclides,
                                             std::span<const double> collided_shares,
                                             const EmissionCatalogue& catalogue, const PhotonAttenuation& attenuation,
                                             std::span<const size_t> media, size_t layer_count,
                                             PhotonEnergies& energies, const Interruption& interruption,
                                             LayerPhotons& out) {
    apart_.clear();
    if (auto failure = add_all(nuclides, collided_shares, catalogue, attenuation, media, layer_count, energies, interruption)) {
        std::fill(yield_.begin(), yield_.end(), 0.0);
        std::fill(moment_.begin(), moment_.end(), 0.0);
        return failure;
    }
    // In ascending energy: the cells, and in the step cells their photon energies one by one.
    std::sort(apart_.begin(), apart_.end());
    const auto emit = [&](double e, double born) {
        const uint32_t id = energies.id(e);
        const PhotonEnergy& photon = energies.dosed(id);
        if (!photon.has_dose_coefficient) return;
        out.ids.push_back(id);
        out.log_energy.push_back(photon.log_energy);
        out.dose_per_flux.push_back(born * photon.dose_coefficient * kPicoSievert);
        out.largest_dose_per_flux = std::max(out.largest_dose_per_flux, out.dose_per_flux.back());
    };
    const double lowest = doses_ ? doses_->energies().front() : 0.0;
    const double highest = doses_ ? doses_->energies().back() : 0.0;
    size_t next_apart = 0;
    for (size_t cell = 0; cell < cell_count_; ++cell) {
        if (step_cell_[cell]) {
            while (next_apart < apart_.size() && cell_key(apart_[next_apart].first) - first_cell_ == cell) {
                const double e = apart_[next_apart].first;
                double born = 0.0;
                for (; next_apart < apart_.size() && apart_[next_apart].first == e; ++next_apart) {
                    born = born + apart_[next_apart].second;
                }
                emit(e, born);
            }
            continue;
        }
        const double born = yield_[cell];
        if (!(born > 0)) continue;
        emit(std::clamp(moment_[cell] / born, lowest, highest), born);
        yield_[cell] = 0.0;
        moment_[cell] = 0.0;
    }
    out.flux.assign(out.ids.size(), 0.0);
    out.log_flux_path.assign(out.ids.size(), 0.0);
    return std::nullopt;
}

}  // namespace halcyte
