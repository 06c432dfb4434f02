// Element symbols, nuclide masses and natural isotopic compositions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace halcyte {

struct NuclideFraction {
    std::string nuclide;
    double fraction;
};

bool is_element_symbol(std::string_view text);
bool is_nuclide_name(std::string_view text);
// Atomic mass in u (g/mol).
Result<double> atomic_mass(std::string_view nuclide);
// A copy of the element's natural composition (atom fractions), ascending mass number.
Result<std::vector<NuclideFraction>> natural_abundances(std::string_view element);
// The stored composition itself (no copy), or nullopt.
std::optional<std::span<const NuclideFraction>> natural_composition(std::string_view element);
// "Fe56" -> "Fe"; names not of the letters-then-digits form come back unchanged.
std::string nuclide_to_element(std::string_view nuclide);

// The symbol of atomic number z (1..118), or "" for 0 and out-of-range numbers.
std::string_view element_symbol(int z);

// Table sizes, for tests of the built-in data.
size_t atomic_mass_count();
size_t natural_composition_count();

}  // namespace halcyte
