#include "nuclide_data.hpp"

#include <array>
#include <unordered_map>

namespace halcyte {
namespace {

struct NuclideMass {
    const char* nuclide;
    double mass_u;
};

struct IsotopeAbundance {
    const char* element;
    const char* nuclide;
    double atom_fraction;
};

#include "nuclide_tables.inc"

constexpr std::array<std::string_view, 119> kElementSymbols = {
    "",   "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",
    "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge", "As",
    "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn",
    "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho",
    "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po",
    "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md",
    "No", "Lr", "Rf", "Db", "Sg", "Bh", "Hs", "Mt", "Ds", "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og"};

// The one-time maps, built on first use (the initialisation of a function-local static makes
// concurrent first uses wait).
struct Maps {
    std::unordered_map<std::string_view, int> element_set;
    std::unordered_map<std::string_view, double> atomic_masses;
    std::unordered_map<std::string_view, std::vector<NuclideFraction>> natural_abundances;
};

const Maps& maps() {
    static const Maps built = [] {
        Maps m;
        for (size_t z = 1; z < kElementSymbols.size(); ++z) m.element_set.emplace(kElementSymbols[z], static_cast<int>(z));
        for (const auto& entry : kAtomicMassTable) m.atomic_masses.emplace(entry.nuclide, entry.mass_u);
        for (const auto& entry : kNaturalAbundanceTable) {
            m.natural_abundances[entry.element].push_back({entry.nuclide, entry.atom_fraction});
        }
        return m;
    }();
    return built;
}

}  // namespace

bool is_element_symbol(std::string_view text) { return maps().element_set.count(text) != 0; }

bool is_nuclide_name(std::string_view text) { return maps().atomic_masses.count(text) != 0; }

Result<double> atomic_mass(std::string_view nuclide) {
    const auto& masses = maps().atomic_masses;
    const auto it = masses.find(nuclide);
    if (it == masses.end()) return CalcError::unknown_nuclide(std::string(nuclide));
    return it->second;
}

Result<std::vector<NuclideFraction>> natural_abundances(std::string_view element) {
    const auto& table = maps().natural_abundances;
    const auto it = table.find(element);
    if (it == table.end()) return CalcError::unknown_element(std::string(element));
    return it->second;
}

std::optional<std::span<const NuclideFraction>> natural_composition(std::string_view element) {
    const auto& table = maps().natural_abundances;
    const auto it = table.find(element);
    if (it == table.end()) return std::nullopt;
    return std::span<const NuclideFraction>(it->second);
}

std::string nuclide_to_element(std::string_view nuclide) {
    if (nuclide.empty() || nuclide[0] < 'A' || nuclide[0] > 'Z') return std::string(nuclide);
    size_t letters = 1;
    while (letters < nuclide.size() && nuclide[letters] >= 'a' && nuclide[letters] <= 'z') ++letters;
    if (letters == nuclide.size()) return std::string(nuclide);
    unsigned long long number = 0;
    for (size_t i = letters; i < nuclide.size(); ++i) {
        const char c = nuclide[i];
        if (c < '0' || c > '9') return std::string(nuclide);
        number = number * 10 + static_cast<unsigned>(c - '0');
        if (number > 4294967295ULL) return std::string(nuclide);
    }
    return std::string(nuclide.substr(0, letters));
}

std::string_view element_symbol(int z) {
    if (z < 0 || z >= static_cast<int>(kElementSymbols.size())) return "";
    return kElementSymbols[static_cast<size_t>(z)];
}

size_t atomic_mass_count() { return maps().atomic_masses.size(); }
size_t natural_composition_count() { return maps().natural_abundances.size(); }

}  // namespace halcyte
