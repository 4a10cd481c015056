#pragma once

#include <malloc.h>

#include <fstream>
#include <string>

// For benchmarks that give the peak memory of a call beside its time (formats_bench, grader_bench).

// A kilobyte figure of /proc/self/status ("VmHWM", "VmRSS").
inline long statusKb(const std::string& field)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The peak resident memory that one call of read adds, over what the process holds before it: freed
// heap is handed back first and the peak mark reset, so earlier iterations do not hide it.
template <class Read>
double peakGrowthBytes(Read&& read)
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKb("VmRSS");
    read();
    return double(statusKb("VmHWM") - before) * 1024.0;
}
