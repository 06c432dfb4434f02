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

}  // namespace halcyte
