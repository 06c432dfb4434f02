#include "base/suggestion.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace halcyte {
namespace {

std::string folded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == ' ' || c == '-' || c == '_') continue;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

}  // namespace

size_t name_distance(std::string_view a, std::string_view b) {
    const std::string x = folded(a), y = folded(b);
    // Optimal string alignment: insertions, deletions, substitutions and swaps of neighbours.
    const size_t w = y.size() + 1;
    std::vector<size_t> d((x.size() + 1) * w);
    for (size_t j = 0; j < w; ++j) d[j] = j;
    for (size_t i = 1; i <= x.size(); ++i) {
        d[i * w] = i;
        for (size_t j = 1; j <= y.size(); ++j) {
            size_t best = std::min({d[(i - 1) * w + j] + 1, d[i * w + j - 1] + 1,
                                    d[(i - 1) * w + j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
                best = std::min(best, d[(i - 2) * w + j - 2] + 1);
            }
            d[i * w + j] = best;
        }
    }
    return d[x.size() * w + y.size()];
}

std::optional<std::string_view> closest_name(std::string_view wanted, std::span<const std::string_view> candidates) {
    // Among equally close names, one with the same letters (digits swapped, say) wins.
    std::string letters = folded(wanted);
    std::sort(letters.begin(), letters.end());
    const auto same_letters = [&letters](std::string_view candidate) {
        std::string other = folded(candidate);
        std::sort(other.begin(), other.end());
        return other == letters;
    };
    std::optional<std::string_view> best;
    size_t best_distance = SIZE_MAX;
    bool best_anagram = false;
    for (const std::string_view candidate : candidates) {
        const size_t d = name_distance(wanted, candidate);
        if (d > best_distance) continue;
        const bool anagram = same_letters(candidate);
        if (d < best_distance || (anagram && !best_anagram)) {
            best_distance = d;
            best = candidate;
            best_anagram = anagram;
        }
    }
    if (!best) return std::nullopt;
    const size_t limit = std::max<size_t>(1, std::max(wanted.size(), best->size()) / 3);
    if (best_distance > limit) return std::nullopt;
    return best;
}

}  // namespace halcyte
