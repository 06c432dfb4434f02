#include "coupled/secondary_gamma.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/tables.hpp"
#include "neutron/diffusion.hpp"
#include "kernel/buildup.hpp"
#include "kernel/gp_buildup.hpp"
#include "base/interpolation.hpp"
#include "model/material.hpp"
#include "neutron/moderation_constants.hpp"
#include "kernel/physics.hpp"
#include "coupled/shell_transport.hpp"

namespace halcyte {
namespace {

// Birth radii whose dose is bounded by this share of the estimated secondary dose are left out.
constexpr double kNegligibleShare = 1e-10;
constexpr size_t kCoarseStride = 128;
constexpr double kCoarseSpan = 1.0;
constexpr double kComputedShare = 1e-2;
constexpr double kInterpolationTolerance = 1e-4;
// The photon energies of the built-in G-P coefficients; photon build-up outside takes the
// coefficients of the nearest end.
constexpr double kGpLowestEv = 15e3;
constexpr double kGpHighestEv = 15e6;

// The photons one layer emits, in ascending energy, and the flux at the detector per unit
// source density at each (computed or interpolated).
struct LayerPhotons {
    std::vector<uint32_t> ids;
    std::vector<double> log_energy;
    std::vector<double> dose_per_flux;  // photons per cm³ and unit neutron fluence × dose coefficient
    std::vector<double> flux;
    // μ × t summed over the layers outside: most of how ln flux varies with the energy.
    std::vector<double> outside_path;
    // ln flux + outside path at the computed energies with a positive flux, what the
    // interpolation below works on.
    std::vector<double> log_flux_path;
    double largest_dose_per_flux = 0.0;

    void set_computed(size_t i, double value) {
        flux[i] = value;
        if (value > 0) log_flux_path[i] = std::log(value) + outside_path[i];
    }

    // ln flux + outside path linear in ln e between the computed energies a and b (the flux
    // linear where one of them is 0).
    double interpolated(size_t i, size_t a, size_t b) const {
        if (i == a) return flux[a];
        if (i == b) return flux[b];
        const double f = (log_energy[i] - log_energy[a]) / (log_energy[b] - log_energy[a]);
        if (!(flux[a] > 0 && flux[b] > 0)) return flux[a] + f * (flux[b] - flux[a]);
        const double ga = log_flux_path[a], gb = log_flux_path[b];
        return std::exp(ga + f * (gb - ga) - outside_path[i]);
    }

    // The same through the computed energies a < m < b, quadratic in ln e. It departs from
    // the linear rule on [a, b] by at most 4/3 of its departure at m while m lies in the middle
    // half of the span in ln e; elsewhere, and where a flux is 0, linear on either side of m.
    double interpolated(size_t i, size_t a, size_t m, size_t b) const {
        if (i == m) return flux[m];
        const double x = log_energy[i], xa = log_energy[a], xm = log_energy[m], xb = log_energy[b];
        const bool central = 4 * (xm - xa) >= xb - xa && 4 * (xb - xm) >= xb - xa;
        if (!central || !(flux[a] > 0 && flux[m] > 0 && flux[b] > 0)) {
            return i < m ? interpolated(i, a, m) : interpolated(i, m, b);
        }
        const double ga = log_flux_path[a], gm = log_flux_path[m], gb = log_flux_path[b];
        const double g = ga * ((x - xm) * (x - xb)) / ((xa - xm) * (xa - xb)) +
                         gm * ((x - xa) * (x - xb)) / ((xm - xa) * (xm - xb)) +
                         gb * ((x - xa) * (x - xm)) / ((xb - xa) * (xb - xm));
        return std::exp(g - outside_path[i]);
    }
};

double atom_density(double density_g_cm3, double mass_fraction, double atomic_mass_u) {
    return density_g_cm3 * mass_fraction * kAvogadro / atomic_mass_u;
}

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

bool same_medium(const Layer& a, const Layer& b) {
    if (!a.material || !b.material) return !a.material && !b.material;
    const Material& x = *a.material;
    const Material& y = *b.material;
    if (x.density_g_cm3 != y.density_g_cm3 || x.fraction != y.fraction || x.composition.size() != y.composition.size()) {
        return false;
    }
    for (size_t i = 0; i < x.composition.size(); ++i) {
        if (x.composition[i].key != y.composition[i].key || x.composition[i].fraction != y.composition[i].fraction) {
            return false;
        }
    }
    return true;
}

SecondaryGammaResult coupled_result(double neutron_dose, double secondary, double radius_cm) {
    return {neutron_dose, secondary, neutron_dose + secondary, radius_cm, 1.0};
}

}  // namespace

namespace {

// A remembered value or error: `error` is kPending until computed, kNone for a value,
// otherwise the index of the error in the evaluator's error list.
constexpr int32_t kPending = -2;
constexpr int32_t kNone = -1;

struct Memo {
    double value = 0.0;
    int32_t error = kPending;
};

// A photon energy met, its logarithm and dose coefficient taken when first asked for (most
// line energies only need their μ checked).
struct PhotonEnergy {
    double energy_ev;
    double log_energy = 0.0;
    double dose_coefficient = 0.0;
    bool logged = false;
    bool dosed = false;
    bool has_dose_coefficient = false;
};

struct LineEmission {
    double energy_ev;
    double cross_section_b;
};

struct BinEmission {
    double energy_ev;  // the bin's mid-energy
    double probability;
};

struct ReactionEmission {
    double cross_section_b;
    std::vector<BinEmission> bins;  // only the bins that have a dose coefficient
};

// The photons a nuclide emits at the source neutron energy, whatever layer it is in.
struct NuclideProducts {
    std::vector<LineEmission> lines;
    std::vector<ReactionEmission> reactions;
};

struct NuclideEmission {
    std::optional<CalcError> error;  // of the atomic-mass lookup
    double atoms_per_cm3 = 0.0;
    uint32_t products = 0;  // index into the evaluator's product list
    uint32_t thermal_products = 0;  // the same at 0.0253 eV, when moderated neutrons count
};

// One nuclide's share of a layer's photon attenuation coefficient.
struct AttenuationTerm {
    size_t element;  // index into the layer's element list
    double mass_fraction;
    double atomic_mass_u;
};

struct LayerState {
    bool resolved = false;
    std::optional<CalcError> error;  // of the mass fractions or of Σ(E)
    std::vector<NuclideFraction> fractions;
    double neutron_xs = 0.0;

    bool emissions_ready = false;
    std::vector<NuclideEmission> nuclides;  // in fraction order

    std::optional<Result<ModerationConstants>> moderation;

    bool attenuation_ready = false;
    // When some term cannot be prepared, μ is computed the plain way from the fractions,
    // which then also yields the error the plain computation reports.
    bool plain_attenuation = false;
    std::vector<size_t> elements;  // indices into the evaluator's element tables
    std::vector<AttenuationTerm> attenuation;
    std::vector<size_t> step_elements;  // every element with a photon table, plain or not
    std::vector<Memo> mu;  // by photon energy id
};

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

// Working storage of for_each_continuum, kept to spare allocations.
struct SpectrumScratch {
    std::vector<double> probabilities;
};

// visit(cross-section, photon energies, densities) for each reaction with a positive
// cross-section at E and at least one spectrum. Between two incident energies the spectrum is
// p_lo + (p_hi - p_lo) t on the finer of the two grids: on its own grid points a spectrum is
// its tabulated value, so only the other is interpolated, in one ascending walk.
template <class Visit>
void for_each_continuum(const GammaNuclide& nuclide, double energy_ev, SpectrumScratch& scratch, Visit&& visit) {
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
        scratch.probabilities.resize(n);
        if (shared_grid && n >= 2 && bracket.lo.probabilities.size() >= n && bracket.hi.probabilities.size() >= n) {
            // value_at_grid_point of both, walking down: the value at the last point of each
            // run of equal energies.
            const auto lo = bracket.lo.probabilities, hi = bracket.hi.probabilities;
            size_t last = n - 1;
            for (size_t k = n; k-- > 0;) {
                if (k + 1 < n && grid[k + 1] != grid[k]) last = k;
                scratch.probabilities[k] = lo[last] + (hi[last] - lo[last]) * bracket.t;
            }
            visit(xs, grid, std::span<const double>(scratch.probabilities));
            continue;
        }
        AscendingReader read_other(other.energies, other.probabilities);
        for (size_t k = 0; k < n; ++k) {
            const double p_own = value_at_grid_point(grid, own.probabilities, k).value_or(0.0);
            const double p_other = (shared_grid ? value_at_grid_point(grid, other.probabilities, k)
                                                : read_other.at(grid[k]))
                                       .value_or(0.0);
            const double p_lo = hi_grid ? p_other : p_own, p_hi = hi_grid ? p_own : p_other;
            scratch.probabilities[k] = p_lo + (p_hi - p_lo) * bracket.t;
        }
        visit(xs, grid, std::span<const double>(scratch.probabilities));
    }
}

// Photon energy (its bit pattern) to id: open addressing with linear probing, as the ids are
// looked up once per line and continuum bin.
class EnergyIdTable {
public:
    // The id of `key`, or `next` newly added; true when added.
    std::pair<uint32_t, bool> find_or_add(uint64_t key, uint32_t next) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        size_t i = slot_of(key);
        while (slots_[i].used) {
            if (slots_[i].key == key) return {slots_[i].id, false};
            i = (i + 1) & (slots_.size() - 1);
        }
        slots_[i] = {key, next, true};
        ++size_;
        return {next, true};
    }

private:
    struct Slot {
        uint64_t key = 0;
        uint32_t id = 0;
        bool used = false;
    };

    size_t slot_of(uint64_t key) const {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
        return static_cast<size_t>(key) & (slots_.size() - 1);
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 4096 : old.size() * 2, Slot{});
        for (const Slot& slot : old) {
            if (!slot.used) continue;
            size_t i = slot_of(slot.key);
            while (slots_[i].used) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;
};

// An element's photon cross-section table (the module's, its logarithms taken once), searched
// on from the interval found last.
struct ElementTable {
    std::string symbol;
    const LogTable* table = nullptr;
    size_t hint = SIZE_MAX;
    std::vector<std::pair<double, double>> edges_ev;  // its absorption edges, (lower end, upper end)
};

// The photon dose table get_dose_coefficient uses, or none for a geometry it does not know.
const LogTable* photon_dose_table(std::string_view geometry) {
    const Result<const LogTable*> table = dose_table(Particle::Photon, geometry);
    return table ? *table : nullptr;
}

// The photons a layer emits are summed in narrow energy cells: the cell of a photon energy is
// its bit pattern without the last 52 - kCellBits mantissa bits, so a cell spans at most
// 2^-kCellBits of its energy (1.6 %). A cell's photons are counted at their yield-weighted mean
// energy: for a smooth dose per photon f(e) the first-order terms cancel and what is left,
// f''/2 times the yield-weighted variance of the energies, is below 2^-2kCellBits / 8 · e² f''/f.
// A cell holds many of the continuum's bin energies and lines, which would otherwise each need
// their own lookups and flux. Cells that hold an absorption edge of some layer's attenuation
// coefficient keep their photon energies apart.
constexpr int kCellBits = 6;
constexpr int kCellShift = 52 - kCellBits;

uint64_t cell_key(double energy_ev) { return std::bit_cast<uint64_t>(energy_ev) >> kCellShift; }

// The absorption edges of an element's photon cross-section: in the tables a jump by more than
// kLeastJump (as a ratio) across an interval narrower than kWidestStep (relative), often of zero
// width. The tables also repeat energies where the values differ by parts in 1e6; the
// interpolation below passes those as smoothly as the rest.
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

struct CoupledDoseEvaluator::State {
    std::vector<Layer> layers;
    std::string geometry;
    BuildupModel buildup;
    double energy_ev;
    bool moderated = false;
    BuildupModel photon_buildup;

    std::vector<LayerState> layer_states;
    std::optional<Result<double>> neutron_coefficient;
    std::vector<PhotonEnergy> photon_energies;
    EnergyIdTable photon_energy_ids;
    std::vector<NuclideProducts> products;
    std::unordered_map<std::string, uint32_t> product_ids, thermal_product_ids;
    const LogTable* photon_doses = nullptr;  // photon dose coefficients (none: no photon has one)
    size_t photon_dose_hint = SIZE_MAX;
    // The energy cells of the dose table's range, and per evaluation the cells holding a step.
    uint64_t first_cell = 0;
    size_t cell_count = 0;
    std::vector<double> cell_yield, cell_moment;  // Σ born, Σ born × e, zero between layers
    std::vector<uint8_t> step_cell;
    std::vector<std::pair<double, double>> apart;  // (energy, born) in step cells
    std::vector<double> inner_edges;  // ascending: the edge ends of the layers up to the one at hand
    std::vector<ElementTable> element_tables;
    std::vector<double> sigma_scratch;
    SpectrumScratch spectrum_scratch;
    std::vector<size_t> media;  // per layer: the first layer of the same material
    std::vector<uint32_t> ascending, merged;  // the ids of the energies emitted, by ascending energy
    std::vector<CalcError> errors;

    // The truncated stack as the point kernel walks it, with each layer's Σ(E) remembered.
    struct TruncatedStack {
        State* state;
        size_t count;
        double last_thickness_cm;
        size_t size() const { return count; }
        double thickness_cm(size_t i) const {
            return i + 1 == count ? last_thickness_cm : state->layers[i].thickness_cm;
        }
        Result<double> macro_xs(size_t i, double) const {
            const LayerState& s = state->resolved(i);
            if (s.error) return *s.error;
            return s.neutron_xs;
        }
    };

    // Σ(E) or the error of the layer's fractions and neutron cross-sections.
    LayerState& resolved(size_t index);
    void prepare_emissions(size_t index);
    // The photons a nuclide emits at the neutron energy `at_ev`, remembered in `ids`.
    uint32_t products_of(const std::string& nuclide, double at_ev, std::unordered_map<std::string, uint32_t>& ids);
    const Result<ModerationConstants>& moderation_of(size_t index);
    void prepare_attenuation(size_t index);
    uint32_t energy_id(double energy_ev);
    // The photon energy of that id with its logarithm, or with its dose coefficient as well.
    const PhotonEnergy& logged(uint32_t id);
    const PhotonEnergy& dosed(uint32_t id);
    bool has_dose_coefficient(double energy_ev) const {
        return photon_doses && grid_covers(photon_doses->energies(), energy_ev);
    }
    // The cells holding a step of the attenuation coefficient of a layer below `count`.
    void mark_step_cells(size_t count);
    // Sizes the remembered μ for every photon energy met.
    void index_photon_energies(size_t count);
    size_t element_index(std::string_view symbol);
    // Everything the photon part of an evaluation of the first `count` layers looks up (the
    // media known); false when `interruption` said stop (each layer is prepared whole or not at
    // all).
    bool prepare_photons(size_t count, const Interruption& interruption);
    // μ of a prepared layer at the photon energy of that id, remembered once per medium (the
    // first layer of its material).
    Memo attenuation(size_t index, uint32_t id) {
        const size_t first = media[index];
        Memo& m = layer_states[first].mu[id];
        if (m.error == kPending) m = compute_attenuation(first, id);
        return m;
    }
    // The error of the μ of a medium (the first layer of its material) at a line energy, none
    // when it has a value: computed only where some element table does not cover the energy.
    std::optional<CalcError> line_attenuation_error(size_t first, double energy_ev) const {
        if (!layers[first].material || tables_cover(first, energy_ev)) return std::nullopt;
        const Result<double> mu = macro_xs_of_fractions(layer_states[first].fractions,
                                                        layers[first].material->density_g_cm3, Particle::Photon, energy_ev);
        if (mu) return std::nullopt;
        return mu.error();
    }
    // Whether every element table of the medium's μ has a value at that energy.
    bool tables_cover(size_t first, double energy_ev) const {
        const LayerState& s = layer_states[first];
        if (s.plain_attenuation) return false;
        for (const size_t element : s.elements) {
            if (!grid_covers(element_tables[element].table->energies(), energy_ev)) return false;
        }
        return true;
    }
    Memo compute_attenuation(size_t index, uint32_t id);
    Result<SecondaryGammaResult> evaluate(size_t count, double last_thickness_cm, const Interruption& interruption);
};


LayerState& CoupledDoseEvaluator::State::resolved(size_t index) {
    LayerState& s = layer_states[index];
    if (s.resolved) return s;
    s.resolved = true;
    const Layer& layer = layers[index];
    if (!layer.material) return s;
    auto fractions = mass_fractions(*layer.material);
    if (!fractions) {
        s.error = fractions.error();
        return s;
    }
    s.fractions = std::move(*fractions);
    // As layer_macro_xs computes it, from the same fractions.
    const Result<double> sigma =
        macro_xs_of_fractions(s.fractions, layer.material->density_g_cm3, Particle::Neutron, energy_ev);
    if (!sigma) {
        s.error = sigma.error();
    } else {
        s.neutron_xs = *sigma;
    }
    return s;
}

uint32_t CoupledDoseEvaluator::State::energy_id(double e) {
    const auto [id, inserted] =
        photon_energy_ids.find_or_add(std::bit_cast<uint64_t>(e), static_cast<uint32_t>(photon_energies.size()));
    if (inserted) photon_energies.push_back({e});
    return id;
}

const PhotonEnergy& CoupledDoseEvaluator::State::logged(uint32_t id) {
    PhotonEnergy& photon = photon_energies[id];
    if (!photon.logged) {
        photon.log_energy = std::log(photon.energy_ev);
        photon.logged = true;
    }
    return photon;
}

const PhotonEnergy& CoupledDoseEvaluator::State::dosed(uint32_t id) {
    PhotonEnergy& photon = photon_energies[id];
    if (!photon.dosed) {
        const auto h = photon_doses ? photon_doses->at(photon.energy_ev, logged(id).log_energy, photon_dose_hint)
                                    : std::nullopt;
        photon.has_dose_coefficient = h.has_value();
        photon.dose_coefficient = h.value_or(0.0);
        photon.dosed = true;
    }
    return photon;
}

size_t CoupledDoseEvaluator::State::element_index(std::string_view symbol) {
    for (size_t i = 0; i < element_tables.size(); ++i) {
        if (element_tables[i].symbol == symbol) return i;
    }
    ElementTable& added = element_tables.emplace_back();
    added.symbol = std::string(symbol);
    if (const auto table = photon_xs_tables().index_of(symbol)) {
        added.table = &photon_table(*table);
        added.edges_ev = edges_of(photon_xs_tables().at(*table));
    }
    return element_tables.size() - 1;
}

void CoupledDoseEvaluator::State::prepare_emissions(size_t index) {
    LayerState& s = layer_states[index];
    if (s.emissions_ready) return;
    s.emissions_ready = true;
    const double density = layers[index].material->density_g_cm3;
    for (const auto& [nuclide, w] : s.fractions) {
        NuclideEmission& out = s.nuclides.emplace_back();
        const Result<double> mass = atomic_mass(nuclide);
        if (!mass) {
            out.error = mass.error();
            continue;
        }
        out.atoms_per_cm3 = atom_density(density, w, *mass);
        out.products = products_of(nuclide, energy_ev, product_ids);
        if (moderated) out.thermal_products = products_of(nuclide, kThermalEnergyEv, thermal_product_ids);
    }
}

uint32_t CoupledDoseEvaluator::State::products_of(const std::string& nuclide, double at_ev,
                                                  std::unordered_map<std::string, uint32_t>& ids) {
    const auto [it, inserted] = ids.try_emplace(nuclide, static_cast<uint32_t>(products.size()));
    if (!inserted) return it->second;
    NuclideProducts out;
    if (const auto record = lookup_gamma_nuclide(nuclide)) {
        for_each_line(*record, at_ev, [&](double e, double cross_section) {
            out.lines.push_back({e, cross_section});
        });
        for_each_continuum(*record, at_ev, spectrum_scratch,
                           [&](double cross_section, std::span<const double> energies,
                               std::span<const double> probabilities) {
                               ReactionEmission& reaction = out.reactions.emplace_back();
                               reaction.cross_section_b = cross_section;
                               reaction.bins.reserve(energies.size());
                               for_each_bin(energies, probabilities, [&](double mid, double probability) {
                                   if (has_dose_coefficient(mid)) reaction.bins.push_back({mid, probability});
                               });
                           });
    }
    products.push_back(std::move(out));
    return it->second;
}

const Result<ModerationConstants>& CoupledDoseEvaluator::State::moderation_of(size_t index) {
    LayerState& s = layer_states[index];
    if (!s.moderation) {
        s.moderation = moderation_constants(s.fractions, layers[index].material->density_g_cm3, energy_ev);
    }
    return *s.moderation;
}

void CoupledDoseEvaluator::State::prepare_attenuation(size_t index) {
    LayerState& s = layer_states[index];
    if (s.attenuation_ready) return;
    s.attenuation_ready = true;
    for (const auto& [nuclide, w] : s.fractions) {
        const size_t table = element_index(nuclide_to_element(nuclide));
        // The edges of every element with a table count, whether μ is summed here or not.
        if (element_tables[table].table && std::ranges::find(s.step_elements, table) == s.step_elements.end()) {
            s.step_elements.push_back(table);
        }
        if (s.plain_attenuation) continue;
        const Result<double> mass = atomic_mass(nuclide);
        if (!element_tables[table].table || !mass) {
            s.plain_attenuation = true;
            continue;
        }
        const auto known = std::find(s.elements.begin(), s.elements.end(), table);
        const size_t local = static_cast<size_t>(known - s.elements.begin());
        if (known == s.elements.end()) s.elements.push_back(table);
        s.attenuation.push_back({local, w, *mass});
    }
}

bool CoupledDoseEvaluator::State::prepare_photons(size_t count, const Interruption& interruption) {
    // A layer of the same material as an earlier one shares its emissions and μ.
    for (size_t j = 0; j < count; ++j) {
        if (interruption.poll(4)) return false;
        if (layers[j].material && media[j] == j) prepare_emissions(j);
    }
    for (size_t k = 0; k < count; ++k) {
        if (interruption.poll(4)) return false;
        if (layers[k].material && media[k] == k) prepare_attenuation(k);
    }
    return true;
}

void CoupledDoseEvaluator::State::index_photon_energies(size_t count) {
    const size_t n = photon_energies.size();
    for (size_t k = 0; k < count; ++k) {
        if (media[k] == k) layer_states[k].mu.resize(n, layers[k].material ? Memo{} : Memo{0.0, kNone});
    }
}

void CoupledDoseEvaluator::State::mark_step_cells(size_t count) {
    step_cell.assign(cell_count, 0);
    if (!photon_doses) return;
    const double lowest = photon_doses->energies().front(), highest = photon_doses->energies().back();
    for (size_t k = 0; k < count; ++k) {
        if (!layers[k].material || media[k] != k) continue;
        for (const size_t element : layer_states[k].step_elements) {
            for (const auto& [lo, hi] : element_tables[element].edges_ev) {
                if (hi < lowest || lo > highest) continue;
                const uint64_t last = cell_key(std::min(hi, highest));
                for (uint64_t cell = cell_key(std::max(lo, lowest)); cell <= last; ++cell) step_cell[cell - first_cell] = 1;
            }
        }
    }
}

Memo CoupledDoseEvaluator::State::compute_attenuation(size_t index, uint32_t id) {
    const Layer& layer = layers[index];
    const LayerState& s = layer_states[index];
    const double density = layer.material->density_g_cm3;
    Memo m;
    if (!s.plain_attenuation) {
        // The sum of macro_xs_of_fractions, with each element's cross-section looked up once.
        const PhotonEnergy& photon = logged(id);
        sigma_scratch.resize(s.elements.size());
        bool complete = true;
        for (size_t l = 0; l < s.elements.size() && complete; ++l) {
            ElementTable& element = element_tables[s.elements[l]];
            const auto sigma = element.table->at(photon.energy_ev, photon.log_energy, element.hint);
            complete = sigma.has_value();
            sigma_scratch[l] = sigma.value_or(0.0);
        }
        if (complete) {
            double sum = 0.0;
            for (const AttenuationTerm& term : s.attenuation) {
                sum = sum + (((sigma_scratch[term.element] * kBarnCm2) * term.mass_fraction) * kAvogadro) /
                                term.atomic_mass_u;
            }
            m = {density * sum, kNone};
        }
    }
    if (m.error == kPending) {
        const Result<double> mu =
            macro_xs_of_fractions(s.fractions, density, Particle::Photon, photon_energies[id].energy_ev);
        if (mu) {
            m = {*mu, kNone};
        } else {
            errors.push_back(mu.error());
            m = {0.0, static_cast<int32_t>(errors.size() - 1)};
        }
    }
    return m;
}

Result<SecondaryGammaResult> CoupledDoseEvaluator::State::evaluate(size_t count, double last_thickness_cm,
                                                                   const Interruption& interruption) {
    if (energy_ev <= 0) return CalcError::invalid_energy(energy_ev);
    if (auto refused = buildup_particle_error(buildup, Particle::Neutron, true)) return *refused;
    count = std::min(count, layers.size());
    const TruncatedStack stack{this, count, last_thickness_cm};
    double radius_cm = 0.0;
    for (size_t i = 0; i < count; ++i) radius_cm = radius_cm + stack.thickness_cm(i);
    // Resolving the layers (in the kernel's order) is the slow start over thousands of them.
    for (size_t i = 0; i < count; ++i) {
        if (interruption.poll(4)) return CalcError::interrupted();
        resolved(i);
    }
    const Result<CalcResult> outer = flux_kernel(stack, buildup, energy_ev);
    if (!outer) return outer.error();
    if (!neutron_coefficient) neutron_coefficient = get_dose_coefficient(Particle::Neutron, geometry, energy_ev);
    if (!*neutron_coefficient) return neutron_coefficient->error();

    std::vector<double> inner_depth(count + 1, 0.0), inner_radius(count + 1, 0.0);
    for (size_t i = 0; i < count; ++i) {
        const double t = stack.thickness_cm(i);
        inner_depth[i + 1] = inner_depth[i] + layer_states[i].neutron_xs * t;
        inner_radius[i + 1] = inner_radius[i] + t;
    }
    const double neutron_dose = outer->flux * **neutron_coefficient * kPicoSievert;

    if (media.empty()) {
        // Layers of one material (and voids) attenuate alike.
        media.resize(layers.size());
        for (size_t i = 0; i < layers.size(); ++i) {
            media[i] = i;
            for (size_t k = 0; k < i; ++k) {
                if (same_medium(layers[k], layers[i])) {
                    media[i] = media[k];
                    break;
                }
            }
        }
    }
    if (!prepare_photons(count, interruption)) return CalcError::interrupted();
    std::vector<double> thicknesses(count);
    for (size_t i = 0; i < count; ++i) thicknesses[i] = stack.thickness_cm(i);
    const ShellStack shells(thicknesses, std::span<const size_t>(media).first(count));

    // Per layer and photon energy in ascending order, the photons born per cm³ and unit
    // neutron fluence times the dose coefficient: of the uncollided neutrons at the source
    // energy and, when moderated neutrons count, of the thermal group.
    std::optional<CalcError> failure;
    const auto collect = [&](size_t j, bool thermal, LayerPhotons& out) {
        const LayerState& s = layer_states[j];
        apart.clear();
        const auto add = [&](double e, double born) __attribute__((always_inline)) {
            if (!(born > 0)) return;
            const size_t cell = cell_key(e) - first_cell;
            if (step_cell[cell]) {
                apart.emplace_back(e, born);
                return;
            }
            cell_yield[cell] = cell_yield[cell] + born;
            cell_moment[cell] = cell_moment[cell] + born * e;
        };
        // Every photon into its cell; on a failure the cells are left empty.
        const auto gather = [&] {
          for (const NuclideEmission& nuclide : s.nuclides) {
            if (nuclide.error) {
                failure = *nuclide.error;
                return false;
            }
            const NuclideProducts& made = products[thermal ? nuclide.thermal_products : nuclide.products];
            for (const LineEmission& line : made.lines) {
                // Each line walks every layer: each must have a μ at its energy (layers of one
                // material alike, so each material once, in the order of the layers).
                if (interruption.poll(count)) {
                    failure = CalcError::interrupted();
                    return false;
                }
                for (size_t k = 0; k < count; ++k) {
                    if (media[k] != k) continue;
                    if (auto error = line_attenuation_error(k, line.energy_ev)) {
                        failure = std::move(*error);
                        return false;
                    }
                }
                const double e = line.energy_ev;
                if (has_dose_coefficient(e)) add(e, nuclide.atoms_per_cm3 * (line.cross_section_b * kBarnCm2));
            }
            for (const ReactionEmission& reaction : made.reactions) {
                const double born = nuclide.atoms_per_cm3 * (reaction.cross_section_b * kBarnCm2);
                for (const BinEmission& bin : reaction.bins) add(bin.energy_ev, born * bin.probability);
            }
          }
          return true;
        };
        if (!gather()) {
            std::fill(cell_yield.begin(), cell_yield.end(), 0.0);
            std::fill(cell_moment.begin(), cell_moment.end(), 0.0);
            return false;
        }
        // In ascending energy: the cells, and in the step cells their photon energies one by one.
        std::sort(apart.begin(), apart.end());
        const auto emit = [&](double e, double born) {
            const uint32_t id = energy_id(e);
            const PhotonEnergy& photon = dosed(id);
            if (!photon.has_dose_coefficient) return;
            out.ids.push_back(id);
            out.log_energy.push_back(photon.log_energy);
            out.dose_per_flux.push_back(born * photon.dose_coefficient * kPicoSievert);
            out.largest_dose_per_flux = std::max(out.largest_dose_per_flux, out.dose_per_flux.back());
        };
        const double lowest = photon_doses ? photon_doses->energies().front() : 0.0;
        const double highest = photon_doses ? photon_doses->energies().back() : 0.0;
        size_t next_apart = 0;
        for (size_t cell = 0; cell < cell_count; ++cell) {
            if (step_cell[cell]) {
                while (next_apart < apart.size() && cell_key(apart[next_apart].first) - first_cell == cell) {
                    const double e = apart[next_apart].first;
                    double born = 0.0;
                    for (; next_apart < apart.size() && apart[next_apart].first == e; ++next_apart) {
                        born = born + apart[next_apart].second;
                    }
                    emit(e, born);
                }
                continue;
            }
            const double born = cell_yield[cell];
            if (!(born > 0)) continue;
            emit(std::clamp(cell_moment[cell] / born, lowest, highest), born);
            cell_yield[cell] = 0.0;
            cell_moment[cell] = 0.0;
        }
        out.flux.assign(out.ids.size(), 0.0);
        out.log_flux_path.assign(out.ids.size(), 0.0);
        return true;
    };
    // Every material layer's photons, at the source energy or (thermal) of the diffusing
    // neutrons.
    const auto collect_layers = [&](bool thermal, std::vector<LayerPhotons>& out) {
        out.resize(count);
        for (size_t j = 0; j < count; ++j) {
            if (interruption.poll(count - j)) {
                failure = CalcError::interrupted();
                return false;
            }
            if (!layers[j].material) continue;
            if (media[j] != j) {
                // The same material as an earlier layer: the same photons, and every check of
                // them has been passed there.
                out[j] = out[media[j]];
                continue;
            }
            if (!collect(j, thermal, out[j])) return false;
        }
        return true;
    };
    mark_step_cells(count);
    cell_yield.resize(cell_count, 0.0);
    cell_moment.resize(cell_count, 0.0);
    std::vector<LayerPhotons> photons;
    if (!collect_layers(false, photons)) return *failure;

    // The thermal flux of the removal-diffusion solve, per layer, and its photons.
    std::vector<LayerPhotons> thermal_photons;
    std::optional<DiffusionSolution> diffusion;
    std::vector<DiffusionShell> diffusion_shells;
    if (moderated) {
        diffusion_shells.resize(count);
        for (size_t j = 0; j < count; ++j) {
            if (interruption.poll(count - j)) return CalcError::interrupted();
            DiffusionShell& shell = diffusion_shells[j];
            shell.thickness_cm = stack.thickness_cm(j);
            if (!layers[j].material || !(shell.thickness_cm > 0)) continue;
            const Result<ModerationConstants>& constants = moderation_of(media[j]);
            if (!constants) return constants.error();
            // A medium that does not scatter at all carries no diffusing neutrons.
            if (!(constants->thermal_diffusion_cm > 0 && constants->fast_diffusion_cm > 0)) continue;
            shell.is_void = false;
            shell.removal_per_cm = layer_states[j].neutron_xs;
            shell.fast_diffusion_cm = constants->fast_diffusion_cm;
            shell.slowing_down_per_cm = constants->slowing_down_per_cm;
            shell.thermal_diffusion_cm = constants->thermal_diffusion_cm;
            shell.thermal_absorption_per_cm = constants->thermal_absorption_per_cm;
        }
        diffusion.emplace(diffusion_shells);
        if (!collect_layers(true, thermal_photons)) return *failure;
    }
    index_photon_energies(count);
    // Every emitted energy once, ascending: each medium's list is.
    ascending.clear();
    const auto by_energy = [&](uint32_t a, uint32_t b) {
        return photon_energies[a].energy_ev < photon_energies[b].energy_ev;
    };
    const auto merge_in = [&](const std::vector<uint32_t>& ids) {
        merged.clear();
        std::merge(ascending.begin(), ascending.end(), ids.begin(), ids.end(), std::back_inserter(merged), by_energy);
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
        std::swap(ascending, merged);
    };
    for (size_t j = 0; j < count; ++j) {
        if (!layers[j].material || media[j] != j) continue;
        merge_in(photons[j].ids);
        if (moderated) merge_in(thermal_photons[j].ids);
    }

    // μ × t of the layers outside each layer, summed from the outer surface inward, at the
    // energies some layer further in emits.
    std::vector<double> outside(photon_energies.size(), 0.0);
    std::vector<size_t> innermost(photon_energies.size(), count);  // the first layer emitting it
    for (size_t j = count; j-- > 0;) {
        for (const uint32_t id : photons[j].ids) innermost[id] = j;
        if (moderated) {
            for (const uint32_t id : thermal_photons[j].ids) innermost[id] = j;
        }
    }
    for (size_t j = count; j-- > 0;) {
        for (const uint32_t id : photons[j].ids) photons[j].outside_path.push_back(outside[id]);
        if (moderated) {
            LayerPhotons& out = thermal_photons[j];
            for (const uint32_t id : out.ids) out.outside_path.push_back(outside[id]);
        }
        if (j == 0) break;
        if (interruption.poll(4)) return CalcError::interrupted();
        // In ascending energy, so each element's table is searched on from the energy before.
        for (const uint32_t id : ascending) {
            if (innermost[id] >= j) continue;
            const Memo m = attenuation(j, id);
            if (m.error == kNone) outside[id] = outside[id] + m.value * stack.thickness_cm(j);
        }
    }

    // The flux at the detector is a smooth function of the photon energy between absorption
    // edges. Per layer it is computed at coarse energies (below), at the energies whose share of
    // the layer's estimated dose exceeds kComputedShare, and then at the midpoint of every
    // stretch where interpolating ln flux linearly in ln e between computed energies would be
    // off there by more than kInterpolationTolerance of the dose (the layer's estimate or, when
    // larger, the dose of the layers before), counted over the energies of the stretch; the
    // rest is interpolated quadratically in ln e through the two ends and the midpoint of its
    // stretch (whose error is far below that of the linear test, and without the linear rule's
    // bias where ln flux is curved).
    std::vector<double> mu(count), density, built_up;
    std::vector<std::pair<size_t, size_t>> stretches;
    std::vector<size_t> coarse, nodes;
    std::vector<double> contribution;
    double secondary = 0.0;
    const bool scattered = photon_buildup.kind != BuildupModel::Kind::None;
    // Adds to `secondary` the dose of the photons p born in layer j with `density` at the
    // quadrature's radial nodes; false when interrupted or when the photon build-up fails.
    const auto carry = [&](const LayerQuadrature& quadrature, size_t j, LayerPhotons& p) {
        const size_t n = p.ids.size();
        double negligible_flux = 0.0;
        bool stopped = false;
        const auto transport = [&](size_t i) {
            // One transport is a few hundred exponentials per birth radius: many units of work.
            if (stopped || (stopped = interruption.poll(16 * count))) return;
            // For continuum bins a layer without a photon cross-section adds nothing to the
            // path (the lines met every cross-section above).
            for (size_t k = 0; k < count; ++k) {
                const Memo m = attenuation(k, p.ids[i]);
                mu[k] = m.error == kNone ? m.value : 0.0;
            }
            if (!scattered) {
                p.set_computed(i, quadrature.flux(mu, density, negligible_flux));
                return;
            }
            const double e = std::clamp(photon_energies[p.ids[i]].energy_ev, kGpLowestEv, kGpHighestEv);
            std::optional<GpCoefficients> gp;
            if (photon_buildup.kind == BuildupModel::Kind::Ans643) {
                Result<GpCoefficients> found = ans643_coefficients(photon_buildup.material, e);
                if (!found) {
                    failure = found.error();
                    stopped = true;
                    return;
                }
                gp = *found;
            }
            const auto nodes = quadrature.radial_nodes();
            built_up.resize(nodes.size());
            for (size_t r = 0; r < nodes.size(); ++r) {
                const double path = mu[j] * nodes[r].depth_cm + p.outside_path[i];
                built_up[r] = density[r] * (gp ? gp_factor(*gp, path) : analytic_buildup_factor(photon_buildup, path));
            }
            p.set_computed(i, quadrature.flux(mu, built_up, negligible_flux));
        };
        // The first and last energy, one at least every kCoarseSpan in ln e and every
        // kCoarseStride energies, and the two energies either side of each end of an
        // absorption edge of this layer or one further in: no stretch between computed
        // energies spans one. (The edges of the layers outside are in the outside path.)
        coarse.assign(1, 0);
        size_t step = 0;
        for (size_t i = 1; i < n; ++i) {
            const double below = photon_energies[p.ids[i - 1]].energy_ev;
            while (step < inner_edges.size() && inner_edges[step] <= below) ++step;
            if (step < inner_edges.size() && inner_edges[step] <= photon_energies[p.ids[i]].energy_ev) {
                if (coarse.back() != i - 1) coarse.push_back(i - 1);
                coarse.push_back(i);
            } else if (i + 1 == n || p.log_energy[i] - p.log_energy[coarse.back()] >= kCoarseSpan ||
                       i - coarse.back() >= kCoarseStride) {
                coarse.push_back(i);
            }
        }
        for (const size_t i : coarse) transport(i);
        contribution.resize(n);
        contribution[0] = p.dose_per_flux[0] * p.flux[0];
        double estimate = contribution[0];
        for (size_t c = 0; c + 1 < coarse.size(); ++c) {
            const size_t a = coarse[c], b = coarse[c + 1];
            for (size_t i = a + 1; i <= b; ++i) {
                contribution[i] = p.dose_per_flux[i] * p.interpolated(i, a, b);
                estimate = estimate + contribution[i];
            }
        }
        const double scale = std::max(estimate, secondary);
        // The energies that carry a good part of the dose (strong lines) are computed, not
        // interpolated, and end the stretches around them.
        nodes.clear();
        for (size_t c = 0, i = 0; i < n; ++i) {
            if (c < coarse.size() && coarse[c] == i) {
                nodes.push_back(i);
                ++c;
            } else if (contribution[i] > kComputedShare * scale) {
                transport(i);
                nodes.push_back(i);
            }
        }
        // A computed flux also serves its neighbours: the threshold is the layer's, not its own.
        negligible_flux = p.largest_dose_per_flux > 0 ? kNegligibleShare * scale / p.largest_dose_per_flux : 0.0;
        const double tolerance = kInterpolationTolerance * scale;
        for (size_t c = 0; c + 1 < nodes.size(); ++c) stretches.emplace_back(nodes[c], nodes[c + 1]);
        while (!stretches.empty()) {
            const auto [a, b] = stretches.back();
            stretches.pop_back();
            if (b - a < 2) continue;
            const size_t m = (a + b) / 2;
            transport(m);
            double weight = 0.0;
            for (size_t i = a + 1; i < b; ++i) weight = weight + p.dose_per_flux[i];
            if (std::abs(p.interpolated(m, a, b) - p.flux[m]) * weight > tolerance) {
                stretches.emplace_back(m, b);
                stretches.emplace_back(a, m);
                continue;
            }
            for (size_t i = a + 1; i < b; ++i) p.flux[i] = p.interpolated(i, a, m, b);
        }
        if (stopped) return false;
        for (size_t i = 0; i < n; ++i) secondary = secondary + p.dose_per_flux[i] * p.flux[i];
        return true;
    };
    inner_edges.clear();
    std::vector<uint8_t> edges_in(count, 0);  // per medium: its edges are in inner_edges
    for (size_t j = 0; j < count; ++j) {
        if (layers[j].material && !edges_in[media[j]]) {
            edges_in[media[j]] = 1;
            for (const size_t element : layer_states[media[j]].step_elements) {
                for (const auto& [lo, hi] : element_tables[element].edges_ev) {
                    inner_edges.push_back(lo);
                    inner_edges.push_back(hi);
                }
            }
            std::sort(inner_edges.begin(), inner_edges.end());
            inner_edges.erase(std::unique(inner_edges.begin(), inner_edges.end()), inner_edges.end());
        }
        LayerPhotons& p = photons[j];
        const bool thermal = moderated && !diffusion_shells[j].is_void && !thermal_photons[j].ids.empty();
        if (p.ids.empty() && !thermal) continue;
        if (interruption.poll(16 * count)) return CalcError::interrupted();
        const LayerQuadrature quadrature(shells, j);
        const auto nodes = quadrature.radial_nodes();
        density.resize(nodes.size());
        if (!p.ids.empty()) {
            for (size_t i = 0; i < nodes.size(); ++i) {
                // The neutron flux at the birth radius: τ grows linearly through the layer.
                const double r = nodes[i].radius_cm;
                const double tau = inner_depth[j] + layer_states[j].neutron_xs * (r - inner_radius[j]);
                density[i] = std::exp(-tau) * analytic_buildup_factor(buildup, tau) / (kFourPi * (r * r));
            }
            if (!carry(quadrature, j, p)) return failure ? *failure : CalcError::interrupted();
        }
        if (thermal) {
            for (size_t i = 0; i < nodes.size(); ++i) density[i] = diffusion->thermal_flux(j, nodes[i].radius_cm);
            if (!carry(quadrature, j, thermal_photons[j])) return failure ? *failure : CalcError::interrupted();
        }
    }
    return coupled_result(neutron_dose, secondary, radius_cm);
}

CoupledDoseEvaluator::CoupledDoseEvaluator(std::span<const Layer> layers, std::string geometry,
                                           BuildupModel neutron_buildup, double energy_ev,
                                           SecondaryPhotonOptions options)
    : state_(std::make_unique<State>()) {
    state_->layers.assign(layers.begin(), layers.end());
    state_->geometry = std::move(geometry);
    state_->buildup = std::move(neutron_buildup);
    state_->energy_ev = energy_ev;
    state_->moderated = options.moderated;
    state_->photon_buildup = std::move(options.photon_buildup);
    state_->photon_doses = photon_dose_table(state_->geometry);
    if (state_->photon_doses) {
        const auto range = state_->photon_doses->energies();
        state_->first_cell = cell_key(range.front());
        state_->cell_count = static_cast<size_t>(cell_key(range.back()) - state_->first_cell) + 1;
    }
    state_->layer_states.resize(layers.size());
}

CoupledDoseEvaluator::~CoupledDoseEvaluator() = default;
CoupledDoseEvaluator::CoupledDoseEvaluator(const CoupledDoseEvaluator& other)
    : state_(std::make_unique<State>(*other.state_)) {}
CoupledDoseEvaluator& CoupledDoseEvaluator::operator=(const CoupledDoseEvaluator& other) {
    if (this != &other) state_ = std::make_unique<State>(*other.state_);
    return *this;
}
CoupledDoseEvaluator::CoupledDoseEvaluator(CoupledDoseEvaluator&&) noexcept = default;
CoupledDoseEvaluator& CoupledDoseEvaluator::operator=(CoupledDoseEvaluator&&) noexcept = default;

Result<SecondaryGammaResult> CoupledDoseEvaluator::evaluate(size_t count, double last_thickness_cm,
                                                            const Interruption& interruption) {
    return state_->evaluate(count, last_thickness_cm, interruption);
}

Result<SecondaryGammaResult> calculate_secondary_photon_dose_rate(std::span<const Layer> layers,
                                                                  std::string_view geometry,
                                                                  const BuildupModel& neutron_buildup,
                                                                  double energy_ev,
                                                                  const Interruption& interruption,
                                                                  const SecondaryPhotonOptions& options) {
    if (energy_ev <= 0) return CalcError::invalid_energy(energy_ev);
    CoupledDoseEvaluator evaluator(layers, std::string(geometry), neutron_buildup, energy_ev, options);
    return evaluator.evaluate(layers.size(), layers.empty() ? 0.0 : layers.back().thickness_cm, interruption);
}

}  // namespace halcyte
