// The closest of a list of names to a mistyped one, for "did you mean" messages.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace halcyte {

// Edit distance (a swap of neighbours counts one) ignoring ASCII case and the separators ' ', '-', '_'.
size_t name_distance(std::string_view a, std::string_view b);
// The candidate nearest to `wanted`, when it is within a third of the longer name (at least 1 edit).
std::optional<std::string_view> closest_name(std::string_view wanted, std::span<const std::string_view> candidates);

}  // namespace halcyte
