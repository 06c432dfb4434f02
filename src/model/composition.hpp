// Composition keys (nuclide names, element symbols, chemical formulas) expanded to nuclides.
#pragma once

#include <memory_resource>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "data/nuclide_data.hpp"

namespace halcyte {

struct IdFraction {
    NuclideId nuclide;
    double fraction;
};

// A formula's element and count, as written.
struct FormulaGroup {
    int z;
    double count;
};

// Appends the nuclides one unit of the key stands for, each weighted by its mass in u.
// `groups` is working storage for a formula's groups.
Result<Unit> expand_entry(std::string_view key, std::pmr::vector<IdFraction>& out,
                          std::pmr::vector<FormulaGroup>& groups);

// For a key that does not resolve, a spelling of it that does: without surrounding blanks, with
// its leading letters in an element symbol's case ("pb" -> "Pb", "FE56" -> "Fe56"), or, for a
// key without capitals, in upper case ("h2o" -> "H2O"); empty when none does.
std::string resolving_spelling(std::string_view key);
// For a key read as a formula, the element symbol or nuclide name its letters spell in another
// case ("PB" -> "Pb", "CO" -> "Co", "PB208" -> "Pb208"); empty when they spell none.
std::string other_case_reading(std::string_view key);
// For a nuclide name that also reads as a diatomic molecule of its element ("H2", the only one),
// that element's symbol; empty otherwise. Such a key is taken as the nuclide.
std::string_view molecule_reading(std::string_view key);

}  // namespace halcyte
