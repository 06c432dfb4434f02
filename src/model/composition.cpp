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


bool is_letter(char c) { return is_upper(c) || is_lower(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The key with its leading letters as an element symbol is written: "PB208" -> "Pb208".
std::string symbol_case(std::string_view key) {
    std::string out(key);
    size_t i = 0;
    for (; i < out.size() && is_letter(out[i]); ++i) {
        const char c = out[i];
        if (i == 0 && is_lower(c)) out[i] = static_cast<char>(c - 'a' + 'A');
        if (i > 0 && is_upper(c)) out[i] = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string upper_case(std::string_view key) {
    std::string out(key);
    for (char& c : out) {
        if (is_lower(c)) c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool resolves(std::string_view key) {
    std::pmr::vector<IdFraction> values;
    std::pmr::vector<FormulaGroup> groups;
    return expand_entry(key, values, groups).ok();
}

}  // namespace

std::string resolving_spelling(std::string_view key) {
    size_t first = 0, last = key.size();
    while (first < last && is_blank(key[first])) ++first;
    while (last > first && is_blank(key[last - 1])) --last;
    const std::string_view trimmed = key.substr(first, last - first);
    for (const std::string& candidate : {std::string(trimmed), symbol_case(trimmed)}) {
        if (!candidate.empty() && candidate != key && resolves(candidate)) return candidate;
    }
    // A key without capitals may be a formula written in lower case; one with capitals has its case meant.
    if (std::none_of(trimmed.begin(), trimmed.end(), is_upper) && resolves(upper_case(trimmed))) {
        return upper_case(trimmed);
    }
    return {};
}

std::string other_case_reading(std::string_view key) {
    if (find_nuclide(key) || find_element(key) != 0) return {};
    size_t letters = 0;
    while (letters < key.size() && is_letter(key[letters])) ++letters;
    if (letters < 2) return {};
    const std::string_view rest = key.substr(letters);
    if (!std::all_of(rest.begin(), rest.end(), is_digit)) return {};
    std::string reading = symbol_case(key);
    if (reading == key) return {};
    // Letters alone spell an element (with a natural composition); letters and a mass number a nuclide.
    const bool meant = rest.empty() ? !natural_isotopes(find_element(reading)).empty()
                                    : find_nuclide(reading).has_value();
    return meant ? reading : std::string();
}

std::string_view molecule_reading(std::string_view key) {
    if (!find_nuclide(key)) return {};
    size_t letters = 0;
    while (letters < key.size() && is_letter(key[letters])) ++letters;
    const std::string_view count = key.substr(letters);
    if (count != "2") return {};
    const int z = find_element(key.substr(0, letters));
    if (z == 0 || natural_isotopes(z).empty()) return {};
    return element_symbol(z);
}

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
