// Element symbols, nuclide masses and natural isotopic compositions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace halcyte {

struct NuclideFraction {
    std::string nuclide;
    double fraction;
};

// Nuclides are numbered in the byte order of their names, so ordering ids orders names;
// elements are their atomic numbers. Names come back only for results and messages.
using NuclideId = uint16_t;
inline constexpr size_t kMaxNuclides = 512;

struct Isotope {
    NuclideId nuclide;
    double atom_fraction;
};

struct NuclideRecord {
    std::string_view name;
    double mass_u;  // atomic mass, u (g/mol)
    int z;          // of its element (nuclide_to_element of the name); 0 if that is no element
};

// Every nuclide, indexed by id.
std::span<const NuclideRecord> nuclide_records();
// The nuclide of that exact name.
std::optional<NuclideId> find_nuclide(std::string_view name);
size_t nuclide_count();
std::string_view nuclide_name(NuclideId id);
// Atomic mass in u (g/mol).
double nuclide_mass(NuclideId id);
// The atomic number of the nuclide's element (nuclide_to_element of its name).
int nuclide_element(NuclideId id);
// The atomic number of an exact element symbol, 0 for any other text.
int find_element(std::string_view symbol);
// The natural composition of element z (atom fractions, ascending mass number); empty when it has none.
std::span<const Isotope> natural_isotopes(int z);

bool is_element_symbol(std::string_view text);
bool is_nuclide_name(std::string_view text);
Result<double> atomic_mass(std::string_view nuclide);
// A copy of the element's natural composition (atom fractions), ascending mass number.
Result<std::vector<NuclideFraction>> natural_abundances(std::string_view element);
// "Fe56" -> "Fe"; names not of the letters-then-digits form come back unchanged.
std::string nuclide_to_element(std::string_view nuclide);

// The symbol of atomic number z (1..118), or "" for 0 and out-of-range numbers.
std::string_view element_symbol(int z);

// Table sizes, for tests of the built-in data.
size_t atomic_mass_count();
size_t natural_composition_count();

}  // namespace halcyte
