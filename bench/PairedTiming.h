#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

// For benchmarks that time a call of ours against a reference's (formats_bench, grader_bench).

inline double secondsOf(const std::function<void()>& call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Our call and the reference's, alternately in one loop, so that a change of load meets both.
// The benchmark's time is ours; the counters give both sides' medians and their ratio (ours over
// the reference's), unless no pair ran (a side's call skipped the benchmark).
inline void timePairs(benchmark::State& state, const std::function<void()>& ours,
                      const std::function<void()>& reference)
{
    std::vector<double> oursSeconds;
    std::vector<double> referenceSeconds;
    for (auto _ : state) {
        const double mine = secondsOf(ours);
        referenceSeconds.push_back(secondsOf(reference));
        oursSeconds.push_back(mine);
        state.SetIterationTime(mine);
    }
    if (oursSeconds.empty())
        return;
    const double oursMedian = median(oursSeconds);
    const double referenceMedian = median(referenceSeconds);
    state.counters["ours_ms"] = oursMedian * 1e3;
    state.counters["reference_ms"] = referenceMedian * 1e3;
    state.counters["ratio"] = oursMedian / referenceMedian;
}
