#include "kernel/layered_buildup.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "base/text.hpp"
#include "data/nuclide_data.hpp"
#include "data/tables.hpp"
#include "kernel/buildup.hpp"
#include "kernel/gp_buildup.hpp"

namespace halcyte {

namespace {

constexpr double kElectronRestEv = 510998.95;
constexpr double kOneMinusCos45 = 0.29289321881345254;
constexpr double kPhotoelectricPower = 2.94;

struct ElementShare {
    int z;
    double mass_fraction;
};

// The compounds of the built-in table by element mass fractions (air: dry, near sea level;
// ordinary concrete: NBS type 04).
constexpr ElementShare kAir[] = {{6, 0.000124}, {7, 0.755268}, {8, 0.231781}, {18, 0.012827}};
constexpr ElementShare kWater[] = {{1, 0.111894}, {8, 0.888106}};
constexpr ElementShare kConcrete[] = {{1, 0.005558},  {8, 0.498076},  {11, 0.017101}, {12, 0.002565},
                                      {13, 0.045746}, {14, 0.315092}, {16, 0.001283}, {19, 0.019239},
                                      {20, 0.082941}, {26, 0.012398}};

struct NamedZ {
    std::string_view name;
    int z;
};
constexpr NamedZ kElements[] = {
    {"aluminum", 13},   {"argon", 18},   {"beryllium", 4}, {"boron", 5},     {"calcium", 20}, {"carbon", 6},
    {"copper", 29},     {"gadolinium", 64}, {"iron", 26},  {"lanthanum", 57}, {"lead", 82},   {"magnesium", 12},
    {"molybdenum", 42}, {"nitrogen", 7}, {"oxygen", 8},    {"phosphorus", 15}, {"potassium", 19}, {"silicon", 14},
    {"sodium", 11},     {"sulfur", 16},  {"tin", 50},      {"tungsten", 74}, {"uranium", 92}};

// The mean atomic mass of natural element z, u.
double natural_mass_u(int z) {
    double mass = 0.0, atoms = 0.0;
    for (const Isotope& isotope : natural_isotopes(z)) {
        mass += isotope.atom_fraction * nuclide_mass(isotope.nuclide);
        atoms += isotope.atom_fraction;
    }
    return atoms > 0 ? mass / atoms : 2.0 * z;
}

double compound_z(std::span<const ElementShare> shares) {
    GpMaterialChooser chooser;
    for (const auto& [z, w] : shares) chooser.add(z, w, natural_mass_u(z));
    return chooser.effective_z();
}

// Z_eff of every material of the built-in table, by table index; NaN for a name not known here.
const std::vector<double>& table_z() {
    static const std::vector<double> z = [] {
        const GpSet& set = gp_buildup_tables();
        std::vector<double> out(set.size(), std::nan(""));
        for (size_t i = 0; i < set.size(); ++i) {
            const std::string_view name = set.at(i).name;
            if (name == "air") out[i] = compound_z(kAir);
            else if (name == "water") out[i] = compound_z(kWater);
            else if (name == "concrete") out[i] = compound_z(kConcrete);
            for (const NamedZ& element : kElements) {
                if (element.name == name) out[i] = element.z;
            }
        }
        return out;
    }();
    return z;
}

}  // namespace

CalcError layered_overflow(double mfp) {
    return invalid_buildup("the layered build-up factor exceeds the largest double at " + plain(mfp) +
                           " mean free paths");
}

double layered_softened_energy(double energy_ev) {
    return energy_ev / (1.0 + (energy_ev / kElectronRestEv) * kOneMinusCos45);
}

Result<double> layered_buildup_factor(std::span<const BuildupSegment> segments, double energy_ev) {
    return layered_buildup_factor_with(segments, energy_ev, [&](size_t first, size_t end) -> Result<double> {
        double sum = 0.0;
        for (size_t n = first; n < end; ++n) sum = sum + segments[n].softened_mfp;
        return sum;
    });
}

void GpMaterialChooser::add(int z, double mass_fraction, double atomic_mass_u) {
    // Z^2.94 of every element, worked out once.
    static const std::array<double, 128> powers = [] {
        std::array<double, 128> out{};
        for (size_t k = 0; k < out.size(); ++k) out[k] = std::pow(static_cast<double>(k), kPhotoelectricPower);
        return out;
    }();
    if (z <= 0 || static_cast<size_t>(z) >= powers.size() || !(atomic_mass_u > 0)) return;
    const double e = mass_fraction * z / atomic_mass_u;
    electrons_ += e;
    weighted_ += e * powers[static_cast<size_t>(z)];
}

double GpMaterialChooser::effective_z() const {
    return electrons_ > 0 ? std::pow(weighted_ / electrons_, 1.0 / kPhotoelectricPower) : 0.0;
}

uint32_t GpMaterialChooser::closest() const {
    if (!(electrons_ > 0)) return static_cast<uint32_t>(ans643_index("air").value_or(0));
    const double z = effective_z();
    const std::vector<double>& candidates = table_z();
    uint32_t best = 0;
    double distance = INFINITY;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const double d = std::abs(candidates[i] - z);
        if (d < distance) {
            distance = d;
            best = static_cast<uint32_t>(i);
        }
    }
    return best;
}

uint32_t closest_gp_material(std::span<const NuclideFraction> fractions) {
    GpMaterialChooser chooser;
    for (const auto& [nuclide, w] : fractions) {
        const std::optional<NuclideId> id = find_nuclide(nuclide);
        if (id) chooser.add(nuclide_element(*id), w, nuclide_mass(*id));
    }
    return chooser.closest();
}

Result<BuildupModel> layered_model(std::span<const std::string> materials) {
    std::vector<uint32_t> indices;
    indices.reserve(materials.size());
    for (const std::string& name : materials) {
        const std::optional<size_t> index = ans643_index(name);
        if (!index) return unknown_ans643_material(name);
        indices.push_back(static_cast<uint32_t>(*index));
    }
    return BuildupModel::layered(std::move(indices));
}

std::optional<CalcError> layered_names_cover(const BuildupModel& model, size_t count) {
    if (model.kind != BuildupModel::Kind::Layered || model.gp_materials.empty() ||
        model.gp_materials.size() >= count) {
        return std::nullopt;
    }
    return invalid_buildup("BuildupModel.layered names " + std::to_string(model.gp_materials.size()) +
                           " materials for a shield of " + std::to_string(count) + " layers with material");
}

}  // namespace halcyte
