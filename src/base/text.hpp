// Text forms of numbers and strings used by every message and repr.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace halcyte {

// Shortest round-trip digits, always positional: 1 for 1.0, 0.0000001, -0, inf, -inf, NaN.
std::string plain(double value);
// Shortest round-trip digits, "1.0" for integral values, exponent form (1e-5, 2.5e16)
// for non-zero magnitudes below 1e-4 or at or above 1e16.
std::string list_element(double value);
// "[a, b, ...]" with elements in list-element form.
std::string float_list(std::span<const double> values);
// Correctly rounded to `decimals` places, positional, no point when decimals is 0.
std::string fixed(double value, int decimals);
// One digit, a point, three digits, "e" and the exponent: 1.000e0, 5.000e-1.
std::string scientific3(double value);
// The text in double quotes with \" \\ \t \r \n \0 and \u{hex} escapes (input is UTF-8).
std::string quoted(std::string_view text);
// "[\"a\", \"b\"]" with every string in quoted form.
std::string quoted_list(std::span<const std::string> items);
std::string boolean(bool value);
// A message as shown: whole up to kMessageBytes; longer (a huge input repeated in it), its
// first and last parts with the number of bytes left out between them, cut at UTF-8
// character boundaries.
inline constexpr size_t kMessageBytes = 2000;
std::string excerpt(std::string_view message);

}  // namespace halcyte
