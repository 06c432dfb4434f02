// e^x for x <= 0, for the inner loops of the shell integrals.
#pragma once

#include <bit>
#include <cstdint>

namespace halcyte {

// e^x for x <= 0, inlined for the inner loop: Cody-Waite reduction by ln 2 and a degree-12
// Taylor polynomial on |r| <= ln 2 / 2 (relative error below 3e-16), 0 below -745.
inline double exp_of_negative(double x) {
    if (!(x > -745.0)) return 0.0;
    constexpr double kLog2e = 1.4426950408889634, kLn2Hi = 0.6931471803691238, kLn2Lo = 1.9082149292705877e-10;
    constexpr double kShifter = 6755399441055744.0;  // 1.5 · 2^52: adding it rounds to an integer
    const double n = (x * kLog2e + kShifter) - kShifter;
    const double r = (x - n * kLn2Hi) - n * kLn2Lo;
    double p = 1.0 / 479001600;
    p = p * r + 1.0 / 39916800;
    p = p * r + 1.0 / 3628800;
    p = p * r + 1.0 / 362880;
    p = p * r + 1.0 / 40320;
    p = p * r + 1.0 / 5040;
    p = p * r + 1.0 / 720;
    p = p * r + 1.0 / 120;
    p = p * r + 1.0 / 24;
    p = p * r + 1.0 / 6;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // 2^n in two steps so that results below the normal range come out as subnormals.
    const int k = static_cast<int>(n);
    const int half = k / 2;
    return p * std::bit_cast<double>(static_cast<uint64_t>(1023 + half) << 52) *
           std::bit_cast<double>(static_cast<uint64_t>(1023 + (k - half)) << 52);
}

}  // namespace halcyte
