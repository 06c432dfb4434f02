#include "composition.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace halcyte {
namespace {

struct FormulaGroup {
    std::string symbol;
    double count;
};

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

Result<std::vector<FormulaGroup>> parse_formula(std::string_view key) {
    const std::string quoted_key = "'" + std::string(key) + "'";
    if (key.empty()) return CalcError::formula_parse("empty formula: " + quoted_key);
    std::vector<FormulaGroup> groups;
    size_t i = 0;
    while (i < key.size()) {
        if (!is_upper(key[i])) {
            const std::string character(key.substr(i, utf8_length(key, i)));
            return CalcError::formula_parse("unexpected character '" + character + "' at position " +
                                            std::to_string(character_position(key, i)) + " in " + quoted_key);
        }
        size_t end = i + 1;
        while (end < key.size() && is_lower(key[end])) ++end;
        std::string symbol(key.substr(i, end - i));
        if (!is_element_symbol(symbol)) return CalcError::unknown_element(symbol);
        double count = 1.0;
        size_t run_end = end;
        while (run_end < key.size() && is_count_char(key[run_end])) ++run_end;
        if (run_end > end) {
            const std::string_view run = key.substr(end, run_end - end);
            const auto parsed = std::from_chars(run.data(), run.data() + run.size(), count);
            if (parsed.ec != std::errc() || parsed.ptr != run.data() + run.size()) {
                return CalcError::formula_parse("invalid number '" + std::string(run) + "' in " + quoted_key);
            }
        }
        groups.push_back({std::move(symbol), count});
        i = run_end;
    }
    return groups;
}

}  // namespace

Result<std::vector<NuclideFraction>> expand_element(std::string_view symbol) {
    const auto abundances = natural_composition(symbol);
    if (!abundances) return CalcError::unknown_element(std::string(symbol));
    std::vector<NuclideFraction> out;
    out.reserve(abundances->size());
    for (const auto& [nuclide, atom_fraction] : *abundances) {
        const auto mass = atomic_mass(nuclide);
        if (!mass) return mass.error();
        out.push_back({nuclide, *mass * atom_fraction});
    }
    return out;
}

Result<std::vector<NuclideFraction>> expand_entry(std::string_view key) {
    if (is_nuclide_name(key)) return std::vector<NuclideFraction>{{std::string(key), *atomic_mass(key)}};
    if (is_element_symbol(key)) return expand_element(key);
    auto groups = parse_formula(key);
    if (!groups) return std::move(groups).error();
    std::vector<NuclideFraction> out;
    for (const auto& group : *groups) {
        auto expanded = expand_element(group.symbol);
        if (!expanded) return std::move(expanded).error();
        for (auto& entry : *expanded) out.push_back({std::move(entry.nuclide), entry.fraction * group.count});
    }
    return out;
}

std::vector<NuclideFraction> merge_nuclides(std::vector<NuclideFraction> fractions) {
    // A stable sort keeps the list order among equal names, so each sum adds in list order.
    std::stable_sort(fractions.begin(), fractions.end(),
                     [](const NuclideFraction& a, const NuclideFraction& b) { return a.nuclide < b.nuclide; });
    std::vector<NuclideFraction> out;
    out.reserve(fractions.size());
    for (auto& entry : fractions) {
        if (out.empty() || out.back().nuclide != entry.nuclide) {
            out.push_back({std::move(entry.nuclide), 0.0 + entry.fraction});
        } else {
            out.back().fraction += entry.fraction;
        }
    }
    return out;
}

}  // namespace halcyte
