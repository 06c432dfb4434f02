// Compositions are mass fractions as printed in PNNL-15870 Rev. 1 (R. J. McConn Jr et al.,
// Compendium of Material Composition Data for Radiation Transport Modeling, Pacific Northwest
// National Laboratory, 2011), each citation naming the entry it copies; elements at their
// natural isotopic composition. Where a material departs from its entry (borated polyethylene,
// the density of water) or has none (five ANS-6.4.3 elements), its citation says so. The 26 ANSI/ANS-6.4.3-1991 build-up materials carry the names BuildupModel.ans643
// takes, so a library material and its G-P coefficients describe the same medium.
#include "data/material_library.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace halcyte {
namespace {

constexpr LibraryFraction kAir[] = {{"C", 0.000124}, {"N", 0.755268}, {"O", 0.231781}, {"Ar", 0.012827}};
constexpr LibraryFraction kWater[] = {{"H", 0.111894}, {"O", 0.888106}};
constexpr LibraryFraction kOrdinaryConcrete[] = {
    {"H", 0.022100},  {"C", 0.002484},  {"O", 0.574930}, {"Na", 0.015208}, {"Mg", 0.001266},
    {"Al", 0.019953}, {"Si", 0.304627}, {"K", 0.010045}, {"Ca", 0.042951}, {"Fe", 0.006435}};
constexpr LibraryFraction kPortlandConcrete[] = {
    {"H", 0.010000},  {"C", 0.001000},  {"O", 0.529107}, {"Na", 0.016000}, {"Mg", 0.002000},
    {"Al", 0.033872}, {"Si", 0.337021}, {"K", 0.013000}, {"Ca", 0.044000}, {"Fe", 0.014000}};
constexpr LibraryFraction kBarytesConcrete[] = {
    {"H", 0.003585}, {"O", 0.311622}, {"Mg", 0.001195}, {"Al", 0.004183}, {"Si", 0.010457},
    {"S", 0.107858}, {"Ca", 0.050194}, {"Fe", 0.047505}, {"Ba", 0.463400}};
constexpr LibraryFraction kMagnetiteConcrete[] = {
    {"H", 0.003113},  {"O", 0.330504}, {"Mg", 0.009338}, {"Al", 0.023486}, {"Si", 0.025750}, {"S", 0.001415},
    {"Ca", 0.071024}, {"Ti", 0.054329}, {"V", 0.003113}, {"Cr", 0.001698}, {"Mn", 0.001981}, {"Fe", 0.474250}};
constexpr LibraryFraction kCarbonSteel[] = {{"C", 0.005}, {"Fe", 0.995}};
constexpr LibraryFraction kStainless304[] = {{"C", 0.000400},  {"Si", 0.005000}, {"P", 0.000230},
                                             {"S", 0.000150},  {"Cr", 0.190000}, {"Mn", 0.010000},
                                             {"Fe", 0.701730}, {"Ni", 0.092500}};
constexpr LibraryFraction kStainless316[] = {{"C", 0.000410},  {"Si", 0.005070}, {"P", 0.000230},
                                             {"S", 0.000150},  {"Cr", 0.170000}, {"Mn", 0.010140},
                                             {"Fe", 0.669000}, {"Ni", 0.120000}, {"Mo", 0.025000}};
constexpr LibraryFraction kPolyethylene[] = {{"H", 0.143716}, {"C", 0.856284}};
// 5 % natural boron by mass in the non-borated polyethylene above (the compendium's own
// "Polyethylene, Borated" holds 10 % boron at 1.0 g/cm3).
constexpr LibraryFraction kBoratedPolyethylene[] = {{"H", 0.95 * 0.143716}, {"B", 0.05}, {"C", 0.95 * 0.856284}};
constexpr LibraryFraction kLeadGlass[] = {
    {"O", 0.156453}, {"Si", 0.080866}, {"Ti", 0.008092}, {"As", 0.002651}, {"Pb", 0.751938}};
constexpr LibraryFraction kSoil[] = {{"O", 0.513713}, {"Na", 0.006140}, {"Mg", 0.013303}, {"Al", 0.068563},
                                     {"Si", 0.271183}, {"K", 0.014327},  {"Ca", 0.051167}, {"Ti", 0.004605},
                                     {"Mn", 0.000716}, {"Fe", 0.056283}};
// Reactor-grade graphite carries 1 ppm of boron by mass.
constexpr LibraryFraction kGraphite[] = {{"B", 0.000001}, {"C", 0.999999}};

// One element at its natural composition.
#define HALCYTE_ELEMENT(array, symbol) constexpr LibraryFraction array[] = {{symbol, 1.0}};
HALCYTE_ELEMENT(kAl, "Al")
HALCYTE_ELEMENT(kAr, "Ar")
HALCYTE_ELEMENT(kBe, "Be")
HALCYTE_ELEMENT(kB, "B")
HALCYTE_ELEMENT(kCa, "Ca")
HALCYTE_ELEMENT(kCu, "Cu")
HALCYTE_ELEMENT(kGd, "Gd")
HALCYTE_ELEMENT(kFe, "Fe")
HALCYTE_ELEMENT(kLa, "La")
HALCYTE_ELEMENT(kPb, "Pb")
HALCYTE_ELEMENT(kMg, "Mg")
HALCYTE_ELEMENT(kMo, "Mo")
HALCYTE_ELEMENT(kN, "N")
HALCYTE_ELEMENT(kO, "O")
HALCYTE_ELEMENT(kP, "P")
HALCYTE_ELEMENT(kK, "K")
HALCYTE_ELEMENT(kSi, "Si")
HALCYTE_ELEMENT(kNa, "Na")
HALCYTE_ELEMENT(kS, "S")
HALCYTE_ELEMENT(kSn, "Sn")
HALCYTE_ELEMENT(kW, "W")
HALCYTE_ELEMENT(kU, "U")
#undef HALCYTE_ELEMENT

// Elements of the ANS-6.4.3 set with no entry of their own in the copy of the compendium
// consulted: natural composition, density as in the NIST element tables.
constexpr std::string_view unchecked_element =
    "natural element at the NIST tables' density, not found among the PNNL-15870 Rev. 1 entries consulted; "
    "ANS-6.4.3 material";

// In name order (the lookup relies on it; a test checks it).
constexpr LibraryMaterial kLibrary[] = {
    {"air", 0.001205, kAir, "PNNL-15870 Rev. 1, Air (Dry, Near Sea Level); ANS-6.4.3 material"},
    {"aluminum", 2.6989, kAl, "PNNL-15870 Rev. 1, Aluminum; ANS-6.4.3 material"},
    {"argon", 0.001662, kAr, "PNNL-15870 Rev. 1, Argon; ANS-6.4.3 material"},
    {"barytes_concrete", 3.35, kBarytesConcrete, "PNNL-15870 Rev. 1, Concrete, Barite (Type BA)"},
    {"beryllium", 1.848, kBe, "PNNL-15870 Rev. 1, Beryllium; ANS-6.4.3 material"},
    {"borated_polyethylene", 0.95, kBoratedPolyethylene,
     "5 % natural boron by mass in PNNL-15870 Rev. 1, Polyethylene, Non-borated; 0.95 g/cm3, a typical sheet "
     "density (the compendium's Polyethylene, Borated is 10 % boron at 1.0 g/cm3)"},
    {"boron", 2.37, kB, "PNNL-15870 Rev. 1, Boron; ANS-6.4.3 material"},
    {"calcium", 1.55, kCa, unchecked_element},
    {"carbon", 1.7, kGraphite, "PNNL-15870 Rev. 1, Carbon, Graphite (Reactor Grade); ANS-6.4.3 material"},
    {"carbon_steel", 7.82, kCarbonSteel, "PNNL-15870 Rev. 1, Steel, Carbon"},
    {"concrete", 2.3, kOrdinaryConcrete, "PNNL-15870 Rev. 1, Concrete, Ordinary (NIST); ANS-6.4.3 material (ordinary concrete)"},
    {"copper", 8.96, kCu, "PNNL-15870 Rev. 1, Copper; ANS-6.4.3 material"},
    {"gadolinium", 7.9004, kGd, "PNNL-15870 Rev. 1, Gadolinium; ANS-6.4.3 material"},
    {"iron", 7.874, kFe, "PNNL-15870 Rev. 1, Iron; ANS-6.4.3 material"},
    {"lanthanum", 6.154, kLa, unchecked_element},
    {"lead", 11.35, kPb, "PNNL-15870 Rev. 1, Lead; ANS-6.4.3 material"},
    {"lead_glass", 6.22, kLeadGlass, "PNNL-15870 Rev. 1, Glass, Lead"},
    {"magnesium", 1.74, kMg, "PNNL-15870 Rev. 1, Magnesium; ANS-6.4.3 material"},
    {"magnetite_concrete", 3.53, kMagnetiteConcrete, "PNNL-15870 Rev. 1, Concrete, Magnetite"},
    {"molybdenum", 10.22, kMo, "PNNL-15870 Rev. 1, Molybdenum; ANS-6.4.3 material"},
    {"nitrogen", 0.001165, kN, "PNNL-15870 Rev. 1, Nitrogen; ANS-6.4.3 material"},
    {"oxygen", 0.001332, kO, "PNNL-15870 Rev. 1, Oxygen; ANS-6.4.3 material"},
    {"phosphorus", 2.2, kP, unchecked_element},
    {"polyethylene", 0.93, kPolyethylene, "PNNL-15870 Rev. 1, Polyethylene, Non-borated"},
    {"portland_concrete", 2.3, kPortlandConcrete, "PNNL-15870 Rev. 1, Concrete, Portland"},
    {"potassium", 0.862, kK, unchecked_element},
    {"silicon", 2.33, kSi, "PNNL-15870 Rev. 1, Silicon; ANS-6.4.3 material"},
    {"sodium", 0.971, kNa, "PNNL-15870 Rev. 1, Sodium; ANS-6.4.3 material"},
    {"soil", 1.52, kSoil, "PNNL-15870 Rev. 1, Earth, U.S. Average"},
    {"stainless_steel_304", 8.00, kStainless304, "PNNL-15870 Rev. 1, Steel, Stainless 304"},
    {"stainless_steel_316", 8.00, kStainless316, "PNNL-15870 Rev. 1, Steel, Stainless 316"},
    {"sulfur", 2.0, kS, "PNNL-15870 Rev. 1, Sulphur; ANS-6.4.3 material"},
    {"tin", 7.31, kSn, "PNNL-15870 Rev. 1, Tin; ANS-6.4.3 material"},
    {"tungsten", 19.3, kW, "PNNL-15870 Rev. 1, Tungsten; ANS-6.4.3 material"},
    {"uranium", 18.95, kU, unchecked_element},
    {"water", 1.0, kWater,
     "PNNL-15870 Rev. 1, Water, Liquid (its density 0.998207 g/cm3 at 20 C taken as 1.0); ANS-6.4.3 material"},
};

constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"aluminium", "aluminum"},
    {"ordinary_concrete", "concrete"},
    {"barite_concrete", "barytes_concrete"},
    {"graphite", "carbon"},
    {"steel", "carbon_steel"},
    {"ss304", "stainless_steel_304"},
    {"ss316", "stainless_steel_316"},
    {"steel_304", "stainless_steel_304"},
    {"steel_316", "stainless_steel_316"},
    {"borated_polyethylene_5", "borated_polyethylene"},
    {"sulphur", "sulfur"},
};

std::string normalised(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == ' ' || c == '-') c = '_';
    }
    return out;
}

}  // namespace

std::span<const LibraryMaterial> material_library() { return kLibrary; }

std::span<const std::pair<std::string_view, std::string_view>> material_aliases() { return kAliases; }

std::optional<LibraryMaterial> find_library_material(std::string_view name) {
    std::string wanted = normalised(name);
    for (const auto& [alias, target] : kAliases) {
        if (wanted == alias) wanted = std::string(target);
    }
    const auto it = std::lower_bound(std::begin(kLibrary), std::end(kLibrary), wanted,
                                     [](const LibraryMaterial& m, const std::string& key) { return m.name < key; });
    if (it == std::end(kLibrary) || it->name != wanted) return std::nullopt;
    return *it;
}

}  // namespace halcyte
