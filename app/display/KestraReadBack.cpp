#include "display/KestraReadBack.h"

#include "common/OutsideText.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {

// A receiver's name as the processor reported it, in a message.
constexpr qsizetype kReceiverShown = 40;

QString number(double value)
{
    return QString::number(value, 'g', 6);
}

QString rgbText(const KestraReadBack::Rgb& gains)
{
    return QStringLiteral("r %1, g %2, b %3").arg(number(gains[0]), number(gains[1]), number(gains[2]));
}

QString switchText(bool on)
{
    return on ? QCoreApplication::translate("Kestra", "switched on") : QCoreApplication::translate("Kestra", "switched off");
}

} // namespace

KestraReadBack::SentLdm KestraReadBack::sent(const Macropixel& ldm)
{
    return SentLdm{ldm.number, ldm.redGain, ldm.greenGain, ldm.blueGain, ldm.intensityGain};
}

void KestraReadBack::takeLdms(const std::vector<SentLdm>& ldms)
{
    for (const SentLdm& ldm : ldms) {
        if (ldm.number == 0)
            continue;
        if (ldm.number > m_ldms.size())
            m_ldms.resize(ldm.number);
        m_ldms[ldm.number - 1] = ldm;
    }
}

void KestraReadBack::takeDisplay(const Rgb& gains, bool curvesEnabled)
{
    m_displayGains = gains;
    m_curvesEnabled = curvesEnabled;
}

void KestraReadBack::forgetLdms()
{
    m_ldms.clear();
}

void KestraReadBack::forget()
{
    m_ldms.clear();
    m_displayGains.reset();
    m_curvesEnabled.reset();
    m_curvesHeld.reset();
}

bool KestraReadBack::differs(double a, double b)
{
    return !(std::abs(a - b) <= kTolerance);
}

QString KestraReadBack::describe(double red, double green, double blue, double intensity)
{
    return QStringLiteral("%1, i %2").arg(rgbText({red, green, blue}), number(intensity));
}

QString KestraReadBack::compareLdms(const QList<Macropixel>& held)
{
    qsizetype taken = 0;
    qsizetype differing = 0;
    QString first;
    const qsizetype count = std::min(qsizetype(m_ldms.size()), held.size());
    for (qsizetype i = 0; i < count; ++i) {
        std::optional<SentLdm>& expected = m_ldms[std::size_t(i)];
        if (!expected)
            continue;
        ++taken;
        const Macropixel& ldm = held.at(i);
        if (!differs(ldm.redGain, expected->red) && !differs(ldm.greenGain, expected->green)
            && !differs(ldm.blueGain, expected->blue) && !differs(ldm.intensityGain, expected->intensity))
            continue;
        if (++differing == 1) {
            first = QCoreApplication::translate("Kestra", "LDM %1 (receiver %2, LDM %3) holds %4, was sent %5")
                        .arg(i + 1)
                        .arg(OutsideText::shown(ldm.name, kReceiverShown))
                        .arg(ldm.indexInTile)
                        .arg(describe(ldm.redGain, ldm.greenGain, ldm.blueGain, ldm.intensityGain),
                             describe(expected->red, expected->green, expected->blue, expected->intensity));
        }
        // Said once: what it holds is what it is expected to hold from now on.
        expected = SentLdm{quint32(i + 1), ldm.redGain, ldm.greenGain, ldm.blueGain, ldm.intensityGain};
    }
    if (differing == 0)
        return {};
    return QCoreApplication::translate("Kestra", "The processor holds other gains than were sent to it: %1 of the %2 "
                                                 "LDMs it took, first %3")
        .arg(differing)
        .arg(taken)
        .arg(first);
}

QString KestraReadBack::compareDisplay(const std::optional<Rgb>& gains, std::optional<bool> curvesEnabled)
{
    if (curvesEnabled)
        m_curvesHeld = curvesEnabled;
    QStringList parts;
    bool gainsDiffer = false;
    if (gains && m_displayGains) {
        const Rgb& expected = *m_displayGains;
        gainsDiffer = differs((*gains)[0], expected[0]) || differs((*gains)[1], expected[1])
                      || differs((*gains)[2], expected[2]);
        if (gainsDiffer) {
            parts << QCoreApplication::translate("Kestra", "the display gains are %1, were sent %2")
                         .arg(rgbText(*gains), rgbText(expected));
            m_displayGains = gains;
        }
    }
    if (curvesEnabled && m_curvesEnabled && *curvesEnabled != *m_curvesEnabled) {
        parts << QCoreApplication::translate("Kestra", "the curves are %1, were sent %2")
                     .arg(switchText(*curvesEnabled), switchText(*m_curvesEnabled));
        m_curvesEnabled = curvesEnabled;
    }
    if (parts.isEmpty())
        return {};
    const QString lead = gainsDiffer
                             ? QCoreApplication::translate("Kestra", "The processor holds other gains than were sent to it")
                             : QCoreApplication::translate("Kestra", "The processor holds other settings than were sent to it");
    return QStringLiteral("%1: %2").arg(lead, parts.join(QStringLiteral("; ")));
}
