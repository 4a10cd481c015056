#pragma once

#include <QString>

#include <array>
#include <cstddef>
#include <optional>

// What an instrument measured for one request, value by value as it sent them, and the one rule
// of what a meter can have measured. A colorimeter hands every reading to its base through one
// (Colorimeter::takeReading), which takes none that breaks the rule: a meter gets it by being one.
//
// Luminance and the chromaticity x, y are what a meter measures; CCT and Duv are derived from the
// chromaticity and lose their meaning far from the Planckian locus. A reading is impossible, the
// meter's failure (measured again), when
// - a value is no finite number, or comes twice;
// - the luminance is above any display's, or below darkness by more than a meter's noise;
// - the CCT is 0 or below, or the Duv farther from the locus than any light;
// - the chromaticity is no colour's: x > 0, y > 0, x + y <= 1 (x and y both 0 say that none was
//   measured, as a meter in the dark may);
// - near the locus, where a colour temperature has its meaning, the CCT and Duv sent beside the
//   chromaticity do not name it, within AgreementUv, as the library's colour functions compute it.
// A derived value with no meaning for the colour measured is unknown for the reading (Missing):
// one of a colour the library gives no temperature, one that far from the locus does not name its
// chromaticity, and, with no chromaticity to hold it to, one outside its range. A step that needs
// it measures again; one that does not takes the rest of the reading.
class ColorimeterReading
{
public:
    enum Quantity : std::size_t { Luminance, Cct, Duv, X, Y, QuantityCount };

    // The luminance, as the meter reports it: far above any display's; below 0, down to the noise
    // of a meter about darkness, it is darkness.
    static constexpr double LuminanceMax = 1.0e6;
    static constexpr double DarkNoise = 0.05;
    // No light is farther from the Planckian locus: the farthest, the violet end of the spectrum,
    // lies about 0.26 from it.
    static constexpr double PossibleDuv = 0.3;
    // Without a chromaticity to hold them to, the colour temperatures and distances from the
    // locus that mean something for a light.
    static constexpr double CctMin = 500.0;
    static constexpr double CctMax = 100000.0;
    static constexpr double DuvMin = -0.1;
    static constexpr double DuvMax = 0.1;
    // Within this distance of the locus a colour temperature has its meaning, and a meter's CCT
    // and Duv must name its chromaticity within AgreementUv in CIE 1960 (u, v): about 10 mired
    // along the locus, wider than the ways meters compute them differ near it, far narrower than
    // a temperature another colour has.
    static constexpr double MeaningfulDuv = 0.05;
    static constexpr double AgreementUv = 0.003;

    // The reading as a colorimeter takes it; Missing (NaN) for a value it does not know.
    struct Values
    {
        double luminance;
        double cct;
        double duv;
        double x;
        double y;
    };

    // A value as the instrument sent it, under the name it sent it by (quoted in messages). Why
    // it cannot be one (no finite number, or one the reading holds already); empty when taken.
    QString set(Quantity quantity, const QString& name, const QString& text);
    bool has(Quantity quantity) const { return m_values[quantity].has_value(); }
    // The reported luminance is multiplied by this (a neutral-density filter's factor), and below
    // darkBelow reads as darkness; 1 and 0 unless a meter says otherwise.
    void setLuminanceFactor(double factor) { m_luminanceFactor = factor; }
    void setDarkBelow(double luminance) { m_darkBelow = luminance; }

    // The reading as taken, or why no light could give it: the first rule it breaks, naming the
    // values as they were sent.
    QString take(Values& taken) const;

private:
    struct Value
    {
        double number;
        QString name;
        QString text;
    };

    QString quoted(Quantity quantity) const;
    QString outOfRange(Quantity quantity, const QString& range) const;
    // Why x and y, each within 0 and 1, are no colour's; empty when they are one.
    QString chromaticityFault() const;
    // The derived values taken beside a chromaticity: kept, unknown, or (near the locus, naming
    // another chromaticity) why the reading is impossible.
    QString deriveFromChromaticity(Values& taken) const;

    std::array<std::optional<Value>, QuantityCount> m_values;
    double m_luminanceFactor = 1.0;
    double m_darkBelow = 0.0;
};
