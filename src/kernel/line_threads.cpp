/*
 * Sets how many threads a spectrum's lines are spread over and the ascending-energy order in which
 * they are handed out.
 */
#include "kernel/line_threads.hpp"

#include <cmath>
#include <numeric>

namespace halcyte {

size_t line_threads(size_t line_count) {
    if (line_count < kFewestThreadedLines) return 1;
    const size_t hardware = std::max<size_t>(1, std::thread::hardware_concurrency());
    return std::min({line_count / kLinesPerThread, kMostLineThreads, hardware});
}

std::vector<size_t> ascending_order(std::span<const SpectrumLine> lines) {
    std::vector<size_t> order(lines.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Under plain < a NaN ties with every energy, which breaks the strict weak ordering std::sort
    // requires.
    const auto before = [&](size_t a, size_t b) {
        const double ea = lines[a].energy_ev, eb = lines[b].energy_ev;
        return !std::isnan(ea) && (std::isnan(eb) || ea < eb);
    };
    if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
    return order;
}

}  // namespace halcyte
