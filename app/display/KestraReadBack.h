#pragma once

#include "display/Macropixel.h"

#include <QList>
#include <QString>

#include <array>
#include <optional>
#include <vector>

// What the processor was last sent and took (answered with success), kept to be compared with
// what it reports holding when it is read back: each LDM's gains (the layout read) and the
// display gains and curve switch (the status read). A processor may answer an update with
// success and not apply it, or lose it in a restart; only the read-back tells.
//
// A difference is described once: from then on what the processor reported is what is expected
// of it, until the next update it takes. LDMs are kept by their number on the wall; a changed
// wall forgets them.
class KestraReadBack
{
public:
    // Gains closer than this are the same: a processor may keep a gain in fewer bits than the
    // double it was sent (single precision, or fixed point as its meshes' samples), and a
    // difference this small shows on no wall.
    static constexpr double kTolerance = 1e-4;

    using Rgb = std::array<double, 3>;

    // The gains of one LDM as they were sent.
    struct SentLdm
    {
        quint32 number = 0; // on the wall
        double red = 0.0;
        double green = 0.0;
        double blue = 0.0;
        double intensity = 0.0;
    };
    static SentLdm sent(const Macropixel& ldm);

    // The processor took these LDMs' gains.
    void takeLdms(const std::vector<SentLdm>& ldms);
    // The display gains and the curve switch were taken.
    void takeDisplay(const Rgb& gains, bool curvesEnabled);
    void forgetLdms();
    void forget();

    // Compares the LDMs of the wall read back (in wall order, the wall unchanged) with those
    // taken; a description of the difference, or empty when the processor holds what it took.
    QString compareLdms(const QList<Macropixel>& held);
    // The same for the display; a member the processor did not report is not compared.
    QString compareDisplay(const std::optional<Rgb>& gains, std::optional<bool> curvesEnabled);

    // The curve switch as the processor last reported it, if it did.
    std::optional<bool> curvesHeld() const { return m_curvesHeld; }

private:
    static bool differs(double a, double b);
    static QString describe(double red, double green, double blue, double intensity);

    std::vector<std::optional<SentLdm>> m_ldms; // by LDM number - 1
    std::optional<Rgb> m_displayGains;
    std::optional<bool> m_curvesEnabled;
    std::optional<bool> m_curvesHeld;
};
