#pragma once

#include "RunBenchmarks.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <utility>
#include <time.h>

// For the benchmarks of the interface's GUI thread (interface_bench, update_bench): how long the
// thread went between two turns of its event loop, and their main.

// This thread's CPU time, in milliseconds.
inline double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) * 1e-6;
}

// A timer on this thread that asks for a turn of its event loop every beat, from its making on,
// and what lay between two beats: the longest gap by the wall clock and this thread's own CPU
// time within it (near the gap when the thread was at work, near zero when it waited for a core),
// the most CPU time the thread spent between any two beats (its longest stretch of work, whatever
// the machine's load), and how many gaps reached the stall mark, how long they lasted together and
// how much of that the thread worked.
class BeatMeter
{
public:
    // Whether stop counts the stretch from the last beat to the stop as one more gap.
    enum class LastStretch { Counted, LeftOut };

    explicit BeatMeter(int beatMs, double stallMs = std::numeric_limits<double>::infinity())
        : m_stallMs(stallMs)
    {
        m_beat.setTimerType(Qt::PreciseTimer);
        m_beat.setInterval(beatMs);
        QObject::connect(&m_beat, &QTimer::timeout, [this] { countStretch(); });
        m_cpuAtBeat = threadCpuMs();
        m_sinceBeat.start();
        m_beat.start();
    }

    void stop(LastStretch last)
    {
        if (last == LastStretch::Counted)
            countStretch();
        m_beat.stop();
    }

    // Marks the gap in progress (it ends at the next beat, or at a counted stop), for
    // markedGapMs: the gap in which something happened, what came before it on the thread
    // included.
    void mark() { m_marked = true; }

    double longestGapMs() const { return m_longestGap; }
    double longestGapCpuMs() const { return m_longestGapCpu; }
    double busiestCpuMs() const { return m_busiestCpu; }
    int stalls() const { return m_stalls; }
    // The gaps that reached the stall mark, added up, and the thread's CPU time within them.
    double stallsMs() const { return m_stallsMs; }
    double stallsCpuMs() const { return m_stallsCpuMs; }
    // The marked gap and the thread's CPU time within it; 0 when nothing was marked.
    double markedGapMs() const { return m_markedGap; }
    double markedGapCpuMs() const { return m_markedGapCpu; }

private:
    void countStretch()
    {
        const double gap = double(m_sinceBeat.nsecsElapsed()) / 1e6;
        const double cpu = threadCpuMs();
        if (gap > m_longestGap) {
            m_longestGap = gap;
            m_longestGapCpu = cpu - m_cpuAtBeat;
        }
        m_busiestCpu = std::max(m_busiestCpu, cpu - m_cpuAtBeat);
        if (gap >= m_stallMs) {
            ++m_stalls;
            m_stallsMs += gap;
            m_stallsCpuMs += cpu - m_cpuAtBeat;
        }
        if (std::exchange(m_marked, false)) {
            m_markedGap = gap;
            m_markedGapCpu = cpu - m_cpuAtBeat;
        }
        m_cpuAtBeat = cpu;
        m_sinceBeat.restart();
    }

    double m_stallMs;
    QTimer m_beat;
    QElapsedTimer m_sinceBeat;
    double m_cpuAtBeat = 0.0;
    double m_longestGap = 0.0;
    double m_longestGapCpu = 0.0;
    double m_busiestCpu = 0.0;
    int m_stalls = 0;
    double m_stallsMs = 0.0;
    double m_stallsCpuMs = 0.0;
    bool m_marked = false;
    double m_markedGap = 0.0;
    double m_markedGapCpu = 0.0;
};

// The main of a GUI-thread benchmark: offscreen unless the caller chose a platform (xcb under
// xvfb-run, for the GPU path), settings of the run's own, a widget application that calls itself
// the given version; then the benchmarks the command line selects.
inline int runGuiBenchmarks(int argc, char** argv, const QString& version)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const BenchSettings settings;
    QApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(version);
    return runBenchmarks(argc, argv);
}
