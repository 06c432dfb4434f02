#include "model/composition.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace halcyte {
namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_count_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Length in bytes of the UTF-8 character starting at text[i].
size_t utf8_length(std::string_view text, size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return std::min(len, text.size() - i);
}

size_t character_position(std::string_view text, size_t byte_index) {
    size_t position = 0;
    for (size_t i = 0; i < byte_index; i += utf8_length(text, i)) ++position;
    return position;
}

std::string quoted_key(std::string_view key) { return "'" + std::string(key) + "'"; }

// The whole formula is read before any group is expanded, so a bad character after an
// element without a natural composition is what gets reported.
Result<Unit> parse_formula(std::string_view key, std::pmr::vector<FormulaGroup>& groups) {
    if (key.empty()) return CalcError::formula_parse("empty formula: " + quoted_key(key));
    groups.clear();
    size_t i = 0;
    while (i < key.size()) {
        if (!is_upper(key[i])) {
            const std::string character(key.substr(i, utf8_length(key, i)));
            return CalcError::formula_parse("unexpected character '" + character + "' at position " +
                                            std::to_string(character_position(key, i)) + " in " + quoted_key(key));
        }
        size_t end = i + 1;
        while (end < key.size() && is_lower(key[end])) ++end;
        const std::string_view symbol = key.substr(i, end - i);
        const int z = find_element(symbol);
        if (z == 0) return CalcError::unknown_element(std::string(symbol));
        double count = 1.0;
        size_t run_end = end;
        while (run_end < key.size() && is_count_char(key[run_end])) ++run_end;
        if (run_end > end) {
            const std::string_view run = key.substr(end, run_end - end);
            const auto parsed = std::from_chars(run.data(), run.data() + run.size(), count);
            if (parsed.ec != std::errc() || parsed.ptr != run.data() + run.size()) {
                return CalcError::formula_parse("invalid number '" + std::string(run) + "' in " + quoted_key(key));
            }
        }
        groups.push_back({z, count});
        i = run_end;
    }
    return Unit{};
}

// One atom of natural isotopic composition, each nuclide weighted by mass × count.
Result<Unit> expand_element(int z, double count, std::pmr::vector<IdFraction>& out) {
    const auto isotopes = natural_isotopes(z);
    if (isotopes.empty()) return CalcError::unknown_element(std::string(element_symbol(z)));
    const auto nuclides = nuclide_records();
    for (const Isotope& isotope : isotopes) {
        out.push_back({isotope.nuclide, nuclides[isotope.nuclide].mass_u * isotope.atom_fraction * count});
    }
    return Unit{};
}

}  // namespace

Result<Unit> expand_entry(std::string_view key, std::pmr::vector<IdFraction>& out, std::pmr::vector<FormulaGroup>& groups) {
    if (const auto id = find_nuclide(key)) {
        out.push_back({*id, nuclide_mass(*id)});
        return Unit{};
    }
    if (const int z = find_element(key)) return expand_element(z, 1.0, out);
    if (auto parsed = parse_formula(key, groups); !parsed) return parsed;
    for (const FormulaGroup& group : groups) {
        if (auto expanded = expand_element(group.z, group.count, out); !expanded) return expanded;
    }
    return Unit{};
}

}  // namespace halcyte
