// A long spectrum's lines evaluated on a few threads started for the call: each thread builds
// its own state, takes runs of consecutive lines in ascending energy (so its table searches
// sweep forward), and writes each line's value to that line's own slot. The values are those
// of one thread; only the wall time changes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/interruption.hpp"
#include "model/source.hpp"

namespace halcyte {

// A line through a usual shield takes 150 to 250 ns; starting and joining three threads costs
// about 100 µs on a virtual machine (tens of µs on bare metal). So a spectrum is split only from
// kFewestThreadedLines lines on (below, one thread is as fast or faster), over one thread per
// kLinesPerThread lines, at most kMostLineThreads.
inline constexpr size_t kLinesPerThread = 256;
inline constexpr size_t kFewestThreadedLines = 4 * kLinesPerThread;
inline constexpr size_t kMostLineThreads = 4;
// Lines a thread takes at a time: short enough that the threads finish together, long enough
// that each run sweeps its tables forward.
inline constexpr size_t kLinesPerRun = 32;
// A thread takes about as long to exit and be joined as a line-evaluating thread needs for this
// many lines, so the calling thread does them alone meanwhile.
inline constexpr size_t kCallerTailLines = 128;

// The threads a spectrum of `line_count` lines is split over: 1 below kFewestThreadedLines,
// else one per kLinesPerThread lines, at most kMostLineThreads and the hardware's threads.
size_t line_threads(size_t line_count);

// The positions of the lines in ascending energy (NaN last).
std::vector<size_t> ascending_order(std::span<const SpectrumLine> lines);

// evaluate(line) for every line, in list order, or the error of the first line in list order
// that fails, as evaluate_lines gives them, on `threads` threads. `with_evaluator(p, use)` is
// called once on each thread p (0 is the calling thread) to build that thread's state and call
// use(evaluate) with it; it returns false when it was interrupted before it could. Only the
// calling thread polls `interruption` (`work` units per line); the others stop at their next
// line once it has said stop.
template <class T, class WithEvaluator>
Result<std::vector<T>> evaluate_lines_on_threads(std::span<const SpectrumLine> lines, const Interruption& interruption,
                                                 size_t work, size_t threads, WithEvaluator&& with_evaluator) {
    std::vector<T> values(lines.size());
    const std::vector<size_t> order = ascending_order(lines);
    struct Failure {
        size_t line = SIZE_MAX;
        std::optional<CalcError> error;
    };
    std::vector<Failure> failures(threads);
    // The lines are handed out in runs of kLinesPerRun, in ascending energy, to whichever thread
    // asks next: the calling thread starts at once, the others as soon as they run.
    std::atomic<size_t> next_run{0};
    std::atomic<size_t> finished{0};
    std::atomic<bool> stopped{false};
    const auto run = [&](size_t part) {
        const bool started = with_evaluator(part, [&](auto&& evaluate) {
            Failure& failure = failures[part];
            for (;;) {
                // The last kCallerTailLines are left to the calling thread while the others exit.
                if (part != 0 && next_run.load(std::memory_order_relaxed) + kCallerTailLines >= order.size()) return;
                const size_t first = next_run.fetch_add(kLinesPerRun, std::memory_order_relaxed);
                if (first >= order.size()) return;
                const size_t end = std::min(first + kLinesPerRun, order.size());
                for (size_t k = first; k < end; ++k) {
                    if (part == 0 ? interruption.poll(work) : stopped.load(std::memory_order_relaxed)) {
                        stopped.store(true, std::memory_order_relaxed);
                        return;
                    }
                    const size_t i = order[k];
                    if (i > failure.line) continue;  // cannot be this part's first failure
                    auto r = evaluate(lines[i]);
                    if (r) {
                        values[i] = std::move(*r);
                    } else {
                        failure.line = i;
                        failure.error = std::move(r).error();
                    }
                }
            }
        });
        if (!started) stopped.store(true, std::memory_order_relaxed);
    };
    // What a worker throws (an allocation that fails) is thrown again on the calling thread, as
    // one thread would have thrown it; the others stop at their next line.
    std::vector<std::exception_ptr> thrown(threads);
    const auto work_on = [&](size_t part) {
        try {
            run(part);
        } catch (...) {
            thrown[part] = std::current_exception();
            stopped.store(true, std::memory_order_relaxed);
        }
        finished.fetch_add(1, std::memory_order_release);
    };
    {
        std::vector<std::jthread> workers;
        workers.reserve(threads - 1);
        try {
            for (size_t part = 1; part < threads; ++part) workers.emplace_back(work_on, part);
        } catch (const std::system_error&) {
            // No more threads to be had: the ones started and this one take all the runs.
        }
        run(0);
        // Wait for the last runs by spinning: they are short, and a thread put to sleep in join
        // can take longer to wake than the runs take.
        while (finished.load(std::memory_order_acquire) < workers.size()) std::this_thread::yield();
    }  // the workers join here
    for (std::exception_ptr& e : thrown) {
        if (e) std::rethrow_exception(e);
    }
    if (stopped.load(std::memory_order_relaxed)) return CalcError::interrupted();
    const auto first_failure = std::min_element(failures.begin(), failures.end(),
                                                [](const Failure& a, const Failure& b) { return a.line < b.line; });
    if (first_failure->error) return std::move(*first_failure->error);
    return values;
}

}  // namespace halcyte
