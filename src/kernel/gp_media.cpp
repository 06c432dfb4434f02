/*
 * Gives the attenuation of the G-P build-up materials and how it changes as Compton scattering
 * softens a photon. Compositions, matched by material name, become grids of attenuation against ln
 * E; from these a second table per material holds the attenuation after 0 to 32 collisions
 * relative to that at the starting energy. Both are built on first use, then shared by later calls
 * and interpolated linearly. A common constant is left out of the attenuation, so its values serve
 * for ratios.
 */
#include "kernel/gp_media.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <string_view>
#include <vector>

#include "data/nuclide_data.hpp"
#include "data/tables.hpp"
#include "kernel/compton_softening.hpp"

namespace halcyte {

namespace {

// Mass fractions by atomic number: attenuation_grid divides each by the element's atomic mass.
constexpr ElementShare kAir[] = {{6, 0.000124}, {7, 0.755268}, {8, 0.231781}, {18, 0.012827}};
constexpr ElementShare kWater[] = {{1, 0.111894}, {8, 0.888106}};
constexpr ElementShare kConcrete[] = {{1, 0.005558},  {8, 0.498076},  {11, 0.017101}, {12, 0.002565},
                                      {13, 0.045746}, {14, 0.315092}, {16, 0.001283}, {19, 0.019239},
                                      {20, 0.082941}, {26, 0.012398}};

// The share is stored in the entry so that gp_composition can return a one-element span into
// static storage, valid for the whole run.
struct NamedZ {
    std::string_view name;
    ElementShare alone;
};
constexpr NamedZ kElements[] = {
    {"aluminum", {13, 1.0}},   {"argon", {18, 1.0}},      {"beryllium", {4, 1.0}},  {"boron", {5, 1.0}},
    {"calcium", {20, 1.0}},    {"carbon", {6, 1.0}},      {"copper", {29, 1.0}},    {"gadolinium", {64, 1.0}},
    {"iron", {26, 1.0}},       {"lanthanum", {57, 1.0}},  {"lead", {82, 1.0}},      {"magnesium", {12, 1.0}},
    {"molybdenum", {42, 1.0}}, {"nitrogen", {7, 1.0}},    {"oxygen", {8, 1.0}},     {"phosphorus", {15, 1.0}},
    {"potassium", {19, 1.0}},  {"silicon", {14, 1.0}},    {"sodium", {11, 1.0}},    {"sulfur", {16, 1.0}},
    {"tin", {50, 1.0}},        {"tungsten", {74, 1.0}},   {"uranium", {92, 1.0}}};

constexpr double kFirstLogEv = 6.907755278982137;  // ln 1 keV
constexpr double kLastLogEv = 16.811242831518264;  // ln 20 MeV
constexpr double kPointsPerEFold = 64.0;
// 9.9035 e-folds times 64 is 633.8, rounded up to 634 steps, hence 635 points.
const size_t kGridPoints = static_cast<size_t>(std::ceil((kLastLogEv - kFirstLogEv) * kPointsPerEFold)) + 1;

// μ/ρ of one composition at every grid energy; NaN where an element has no table.
std::vector<double> attenuation_grid(std::span<const ElementShare> shares) {
    std::vector<double> out(kGridPoints, std::nan(""));
    for (size_t k = 0; k < kGridPoints; ++k) {
        // The last step, 634/64 = 9.906, would pass 20 MeV, so its energy is capped there.
        const double energy_ev = std::exp(std::min(kFirstLogEv + static_cast<double>(k) / kPointsPerEFold, kLastLogEv));
        double mu = 0.0;
        bool known = !shares.empty();
        for (const auto& [z, w] : shares) {
            const Result<double> sigma_b = get_photon_removal_xs(element_symbol(z), energy_ev);
            if (!sigma_b) {
                known = false;
                break;
            }
            mu += *sigma_b * w / natural_mass_u(z);  // per g, up to N_A·1e-24, which the ratios drop
        }
        // One element without a cross-section leaves the point NaN, rather than a sum that lacks
        // its share.
        if (known) out[k] = mu;
    }
    return out;
}

// The grid of gp_softened_attenuation_ratio.
constexpr double kRatioFirstLogEv = 9.210340371976184;  // ln 10 keV
constexpr double kRatioPointsPerEFold = 16.0;
constexpr size_t kRatioPoints = 123;  // ceil(ln(2000) · 16) + 1
constexpr size_t kRatioCollisions = 32;
constexpr size_t kMaterialsAtMost = 32;

struct RatioTable {
    std::once_flag made;
    std::vector<double> values;        // by grid energy, then collisions 0..32
    std::vector<double> per_lethargy;  // by grid energy, the first scatter's and the second's
};

}  // namespace

std::span<const ElementShare> gp_composition(uint32_t index) {
    const GpSet& set = gp_buildup_tables();
    if (index >= set.size()) return {};
    const std::string_view name = set.at(index).name;
    if (name == "air") return kAir;
    if (name == "water") return kWater;
    if (name == "concrete") return kConcrete;
    for (const NamedZ& element : kElements) {
        if (element.name == name) return {&element.alone, 1};
    }
    return {};
}

double natural_mass_u(int z) {
    double mass = 0.0, atoms = 0.0;
    for (const Isotope& isotope : natural_isotopes(z)) {
        mass += isotope.atom_fraction * nuclide_mass(isotope.nuclide);
        atoms += isotope.atom_fraction;
    }
    // Dividing by the summed fractions allows for a list that does not add up to 1. With no
    // isotopes listed the mass is taken as 2Z, so Z = 43 would give 86.
    return atoms > 0 ? mass / atoms : 2.0 * z;
}

double gp_attenuation(uint32_t index, double log_energy_ev) {
    // The first call builds the grids of all materials; threads arriving meanwhile wait for the
    // static to be initialised.
    static const std::vector<std::vector<double>> grids = [] {
        std::vector<std::vector<double>> out;
        for (uint32_t i = 0; i < gp_buildup_tables().size(); ++i) out.push_back(attenuation_grid(gp_composition(i)));
        return out;
    }();
    if (index >= grids.size()) return std::nan("");
    const std::vector<double>& grid = grids[index];
    const double from_first = (log_energy_ev - kFirstLogEv) * kPointsPerEFold;
    // Energies beyond either end take the end value. The comparison is also false for NaN, which
    // therefore never reaches the cast to an integer.
    const double at = from_first > 0 ? std::min(from_first, static_cast<double>(kGridPoints - 1)) : 0.0;
    // Stopping one short of the last point keeps k + 1 within the grid; at the top u is 1. For 1
    // MeV the place is 6.9078 · 64 = 442.1, so k = 442 and u = 0.1.
    const size_t k = std::min(static_cast<size_t>(at), kGridPoints - 2);
    const double u = at - static_cast<double>(k);
    return grid[k] + u * (grid[k + 1] - grid[k]);
}

namespace {

// The ratio table of a material (index within the table and kMaterialsAtMost), made on first use.
const RatioTable& ratio_table(uint32_t index) {
    static std::array<RatioTable, kMaterialsAtMost> tables;
    RatioTable& table = tables[index];
    // Threads asking for the same material wait here until it is filled; afterwards the table is
    // only read, so the returned reference needs no lock.
    std::call_once(table.made, [&] {
        table.values.resize(kRatioPoints * (kRatioCollisions + 1));
        table.per_lethargy.resize(2 * kRatioPoints);
        for (size_t i = 0; i < kRatioPoints; ++i) {
            const double log_e = kRatioFirstLogEv + static_cast<double>(i) / kRatioPointsPerEFold;
            const double mu = gp_attenuation(index, log_e);
            for (size_t n = 0; n <= kRatioCollisions; ++n) {
                table.values[i * (kRatioCollisions + 1) + n] =
                    gp_attenuation(index, log_energy_after_collisions(log_e, static_cast<double>(n))) / mu;
            }
            const double after_one = log_energy_after_collisions(log_e, 1.0);
            const double after_two = log_energy_after_collisions(log_e, 2.0);
            const double* ratio = &table.values[i * (kRatioCollisions + 1)];
            // Growth in units of the attenuation at the starting energy, per unit of ln E lost: a
            // ratio of 1.3 after losing 0.5 gives 0.6. A fall counts as 0. With the difference as
            // first argument, std::max passes NaN on instead of replacing it by 0.
            table.per_lethargy[2 * i] = std::max(ratio[1] - 1.0, 0.0) / (log_e - after_one);
            // The second scatter is divided by its own loss of ln E, but stays in units of the
            // starting attenuation.
            table.per_lethargy[2 * i + 1] = std::max(ratio[2] - ratio[1], 0.0) / (after_one - after_two);
        }
    });
    return table;
}

double ratio_grid_place(double log_energy_ev, size_t& i) {
    const double from_first = (log_energy_ev - kRatioFirstLogEv) * kRatioPointsPerEFold;
    const double at = from_first > 0 ? std::min(from_first, static_cast<double>(kRatioPoints - 1)) : 0.0;
    i = std::min(static_cast<size_t>(at), kRatioPoints - 2);
    return at - static_cast<double>(i);
}

}  // namespace

AttenuationPerLethargy gp_attenuation_per_lethargy(uint32_t index, double log_energy_ev) {
    if (index >= gp_buildup_tables().size() || index >= kMaterialsAtMost) return {};
    const RatioTable& table = ratio_table(index);
    size_t i = 0;
    const double u = ratio_grid_place(log_energy_ev, i);
    const double* at = &table.per_lethargy[2 * i];
    return {at[0] + u * (at[2] - at[0]), at[1] + u * (at[3] - at[1])};
}

double gp_softened_attenuation_ratio(uint32_t index, double log_energy_ev, double collisions) {
    if (index >= gp_buildup_tables().size() || index >= kMaterialsAtMost) return 1.0;
    // Past the last tabulated count, both energies are looked up directly.
    if (collisions > static_cast<double>(kRatioCollisions)) {
        return gp_attenuation(index, log_energy_after_collisions(log_energy_ev, collisions)) /
               gp_attenuation(index, log_energy_ev);
    }
    const RatioTable& table = ratio_table(index);
    size_t i = 0;
    const double u = ratio_grid_place(log_energy_ev, i);
    const double whole = collisions > 0 ? collisions : 0.0;
    // At 32 collisions n stops at 31 and f is 1, so row[1] stays in the same row; 2.25 gives n = 2
    // and f = 0.25.
    const size_t n = std::min(static_cast<size_t>(whole), kRatioCollisions - 1);
    const double f = whole - static_cast<double>(n);
    const double* row = &table.values[i * (kRatioCollisions + 1) + n];
    const double* next = row + (kRatioCollisions + 1);
    const double low = row[0] + f * (row[1] - row[0]);
    const double high = next[0] + f * (next[1] - next[0]);
    return low + u * (high - low);
}

}  // namespace halcyte
