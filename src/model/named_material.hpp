// Materials of the built-in library by name, and a material's nuclides as atom densities
// (the form a Monte Carlo code's material takes).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/material.hpp"

namespace halcyte {

// The library material of a name or alias (data/material_library.hpp) as mass fractions of
// its elements; UnknownMaterial with the closest name otherwise.
Result<Material> named_material(std::string_view name);

struct NuclideDensity {
    std::string nuclide;
    double atoms_per_barn_cm;
};

// The material's nuclides (sorted by name) at their atom densities. With `available` (names of
// the nuclides a data library holds; empty for no restriction), an isotope the library lacks
// gives its atoms to the element's isotopes it holds, in proportion to theirs; UnknownNuclide
// naming the element when it holds none.
Result<std::vector<NuclideDensity>> nuclide_densities(const Material& material,
                                                      std::span<const std::string> available);

}  // namespace halcyte
