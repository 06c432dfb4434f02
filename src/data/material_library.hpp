// The built-in library of shielding materials: mass fractions, densities and where they come from.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace halcyte {

struct LibraryFraction {
    std::string_view key;  // element symbol
    double mass_fraction;
};

struct LibraryMaterial {
    std::string_view name;  // lower case, words joined by '_'
    double density_g_cm3;
    std::span<const LibraryFraction> composition;
    std::string_view citation;
};

// Every material, in name order.
std::span<const LibraryMaterial> material_library();
// Other names a material is known by: (alias, name).
std::span<const std::pair<std::string_view, std::string_view>> material_aliases();
// The material of a name or alias, compared after lower-casing and reading ' ' and '-' as '_'.
std::optional<LibraryMaterial> find_library_material(std::string_view name);

}  // namespace halcyte
