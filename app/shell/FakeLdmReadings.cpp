#include "shell/FakeLdmReadings.h"

#include "display/DisplayBase.h"

#include <algorithm>
#include <cmath>

namespace {

// The spread's hash: the fractional part of a scaled sine, a common shader-style noise.
constexpr double kNumberFactor = 12.9898;
constexpr double kChannelFactor = 78.233;
constexpr double kScale = 43758.5453;

} // namespace

double FakeLdmReadings::spread(unsigned number, int channel)
{
    // The argument depends on both the LDM number and the channel, so each channel of each LDM
    // gets its own fixed value.
    const double s = std::sin(number * kNumberFactor + channel * kChannelFactor) * kScale;
    // The fractional part lies in [0, 1); doubled and shifted it lies in [-1, 1): a fraction of
    // 0.75 gives 0.5.
    return (s - std::floor(s)) * 2.0 - 1.0;
}

double FakeLdmReadings::level(double level, double gain, double deviation)
{
    // Example: level 100, gain 0.1, deviation −0.05 gives 100 × 1.1 × 0.95 = 104.5; it is held at
    // 0 when a factor goes negative.
    return std::max(0.0, level * (1.0 + gain) * (1.0 + deviation));
}

const FakeLdmReadings::Spreads& FakeLdmReadings::spreads(unsigned count)
{
    // One list per thread that only grows, so each LDM's spread is computed once; entry number − 1
    // holds LDM number's three channels.
    thread_local Spreads kept;
    for (auto number = unsigned(kept.size()) + 1; number <= count; ++number)
        kept.push_back({spread(number, 0), spread(number, 1), spread(number, 2)});
    return kept;
}

void FakeLdmReadings::write(DisplayBase& display, double variation)
{
    // The list is read by position on each step: writing an observed value may detach it.
    const QList<Macropixel>& ldms = display.allLdms();
    // The smaller of the two counts, so ldms.at and the spread list are never read past their end.
    const uint count = std::min(display.ldmCount(), uint(ldms.size()));
    const Spreads& spreadOf = spreads(count);
    for (uint number = 1; number <= count; ++number) {
        const Macropixel& ldm = ldms.at(qsizetype(number) - 1);
        // Unlit LDMs keep whatever observed values they had.
        if (!ldm.lit)
            continue;
        const std::array<double, 3>& spread = spreadOf[number - 1];
        display.setLdmRGBObserved(number, level(RedBlueLevel, ldm.redGain, variation * spread[0]),
                                  level(GreenLevel, ldm.greenGain, variation * spread[1]),
                                  level(RedBlueLevel, ldm.blueGain, variation * spread[2]));
    }
}
