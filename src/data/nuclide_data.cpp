#include "data/nuclide_data.hpp"

#include <array>
#include <algorithm>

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

// The one-time tables, built on first use (a function-local static: concurrent first uses
// wait for the one build).
struct Tables {
    std::vector<NuclideRecord> records;  // by id
    std::array<uint8_t, 26 * 27> symbol_z{};  // by the two letters of a symbol
    std::array<std::vector<NuclideId>, kElementSymbols.size()> nuclides_of;
    std::array<std::vector<Isotope>, kElementSymbols.size()> isotopes;
    size_t composition_count = 0;
    bool names_have_digits = true;  // every name ends in a mass number: a text of letters is no nuclide
};

// The slot of a one- or two-letter text in Tables::symbol_z, or none.
std::optional<size_t> symbol_slot(std::string_view text) {
    if (text.empty() || text.size() > 2 || text[0] < 'A' || text[0] > 'Z') return std::nullopt;
    const size_t first = static_cast<size_t>(text[0] - 'A') * 27;
    if (text.size() == 1) return first;
    if (text[1] < 'a' || text[1] > 'z') return std::nullopt;
    return first + 1 + static_cast<size_t>(text[1] - 'a');
}

// The letters a nuclide name starts with: one upper-case letter, then lower-case ones.
std::string_view letter_part(std::string_view name) {
    if (name.empty() || name[0] < 'A' || name[0] > 'Z') return {};
    size_t letters = 1;
    while (letters < name.size() && name[letters] >= 'a' && name[letters] <= 'z') ++letters;
    return name.substr(0, letters);
}

int find_element_in(const Tables& t, std::string_view symbol) {
    const auto slot = symbol_slot(symbol);
    return slot ? t.symbol_z[*slot] : 0;
}

// Among the nuclides of the name's element, the one of exactly that name.
std::optional<NuclideId> find_nuclide_in(const Tables& t, std::string_view name) {
    const std::string_view letters = letter_part(name);
    if (letters.size() == name.size() && t.names_have_digits) return std::nullopt;
    const int z = find_element_in(t, letters);
    for (const NuclideId id : t.nuclides_of[static_cast<size_t>(z)]) {
        if (t.records[id].name == name) return id;
    }
    return std::nullopt;
}

static_assert(std::size(kAtomicMassTable) <= kMaxNuclides, "nuclide ids are sized by kMaxNuclides");

const Tables& tables() {
    static const Tables built = [] {
        Tables t;
        for (size_t z = 1; z < kElementSymbols.size(); ++z) t.symbol_z[*symbol_slot(kElementSymbols[z])] = static_cast<uint8_t>(z);
        std::vector<std::pair<std::string_view, double>> sorted;
        for (const auto& entry : kAtomicMassTable) sorted.emplace_back(entry.nuclide, entry.mass_u);
        std::sort(sorted.begin(), sorted.end());
        for (const auto& [name, mass] : sorted) {
            const auto id = static_cast<NuclideId>(t.records.size());
            const std::string element = nuclide_to_element(name);
            const auto slot = symbol_slot(element);
            const int z = slot ? t.symbol_z[*slot] : 0;
            t.records.push_back({name, mass, z});
            t.nuclides_of[static_cast<size_t>(z)].push_back(id);
            if (letter_part(name).size() == name.size()) t.names_have_digits = false;
        }
        for (const auto& entry : kNaturalAbundanceTable) {
            const int z = find_element_in(t, entry.element);
            const auto id = find_nuclide_in(t, entry.nuclide);
            if (z == 0 || !id) continue;  // the data tests check every composition resolves
            auto& list = t.isotopes[static_cast<size_t>(z)];
            if (list.empty()) ++t.composition_count;
            list.push_back({*id, entry.atom_fraction});
        }
        return t;
    }();
    return built;
}

}  // namespace

std::optional<NuclideId> find_nuclide(std::string_view name) { return find_nuclide_in(tables(), name); }
std::span<const NuclideRecord> nuclide_records() { return tables().records; }
size_t nuclide_count() { return tables().records.size(); }
std::string_view nuclide_name(NuclideId id) { return tables().records[id].name; }
double nuclide_mass(NuclideId id) { return tables().records[id].mass_u; }
int nuclide_element(NuclideId id) { return tables().records[id].z; }
int find_element(std::string_view symbol) { return find_element_in(tables(), symbol); }

std::span<const Isotope> natural_isotopes(int z) {
    if (z <= 0 || z >= static_cast<int>(kElementSymbols.size())) return {};
    return tables().isotopes[static_cast<size_t>(z)];
}

bool is_element_symbol(std::string_view text) { return find_element(text) != 0; }

bool is_nuclide_name(std::string_view text) { return find_nuclide(text).has_value(); }

Result<double> atomic_mass(std::string_view nuclide) {
    const auto id = find_nuclide(nuclide);
    if (!id) return CalcError::unknown_nuclide(std::string(nuclide));
    return nuclide_mass(*id);
}

Result<std::vector<NuclideFraction>> natural_abundances(std::string_view element) {
    const auto isotopes = natural_isotopes(find_element(element));
    if (isotopes.empty()) return CalcError::unknown_element(std::string(element));
    std::vector<NuclideFraction> out;
    for (const Isotope& isotope : isotopes) out.push_back({std::string(nuclide_name(isotope.nuclide)), isotope.atom_fraction});
    return out;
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

size_t atomic_mass_count() { return nuclide_count(); }
size_t natural_composition_count() { return tables().composition_count; }

}  // namespace halcyte
