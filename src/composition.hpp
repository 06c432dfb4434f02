// Composition keys (nuclide names, element symbols, chemical formulas) expanded to nuclides.
#pragma once

#include <string_view>
#include <vector>

#include "error.hpp"
#include "nuclide_data.hpp"

namespace halcyte {

// The nuclides one unit of the key stands for, each weighted by its mass in u.
Result<std::vector<NuclideFraction>> expand_entry(std::string_view key);
// One atom of natural isotopic composition.
Result<std::vector<NuclideFraction>> expand_element(std::string_view symbol);
// One pair per distinct nuclide with the fractions added, sorted by name in byte order.
std::vector<NuclideFraction> merge_nuclides(std::vector<NuclideFraction> fractions);

}  // namespace halcyte
