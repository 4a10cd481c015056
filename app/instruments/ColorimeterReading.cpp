#include "instruments/ColorimeterReading.h"

#include "common/OutsideText.h"

#include "color/ColorTemperature.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// What a message quotes of a value: so many characters, then the mark of a cut.
constexpr qsizetype ValueQuoteLimit = 24 + 1;
// x + y = 1 is a colour (the red end of the spectrum); rounding in a meter's text may add this.
constexpr double ChromaticitySlack = 1e-9;

constexpr double UnknownValue = std::numeric_limits<double>::quiet_NaN();

QString rangeNumber(double value)
{
    return QString::number(value, 'g', 10);
}

} // namespace

QString ColorimeterReading::set(Quantity quantity, const QString& name, const QString& text)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return QStringLiteral("the %1 \"%2\" is not a number").arg(name, OutsideText::shown(text, ValueQuoteLimit));
    // Which of two would be the reading is anyone's guess.
    if (m_values[quantity])
        return QStringLiteral("the answer holds more than one %1").arg(name);
    m_values[quantity] = Value{value, name, text};
    return QString();
}

QString ColorimeterReading::quoted(Quantity quantity) const
{
    const Value& value = *m_values[quantity];
    return QStringLiteral("%1 \"%2\"").arg(value.name, OutsideText::shown(value.text, ValueQuoteLimit));
}

QString ColorimeterReading::outOfRange(Quantity quantity, const QString& range) const
{
    return QStringLiteral("the %1 is out of range (%2)").arg(quoted(quantity), range);
}

QString ColorimeterReading::chromaticityFault() const
{
    const double x = m_values[X]->number;
    const double y = m_values[Y]->number;
    if (x > 0.0 && y > 0.0 && x + y <= 1.0 + ChromaticitySlack)
        return QString();
    return QStringLiteral("the chromaticity %1, %2 is no colour's (x and y above 0, x + y at most 1)").arg(quoted(X), quoted(Y));
}

QString ColorimeterReading::take(Values& taken) const
{
    taken = Values{UnknownValue, UnknownValue, UnknownValue, UnknownValue, UnknownValue};
    if (const auto& luminance = m_values[Luminance]) {
        if (luminance->number < -DarkNoise || luminance->number > LuminanceMax)
            return outOfRange(Luminance, QStringLiteral("%1 to %2").arg(rangeNumber(-DarkNoise), rangeNumber(LuminanceMax)));
        taken.luminance = std::max(luminance->number, 0.0) * m_luminanceFactor;
        if (taken.luminance < m_darkBelow)
            taken.luminance = 0.0;
    }
    if (has(Cct) && !(m_values[Cct]->number > 0.0))
        return outOfRange(Cct, QStringLiteral("above 0"));
    if (has(Duv) && std::abs(m_values[Duv]->number) > PossibleDuv)
        return outOfRange(Duv, QStringLiteral("%1 to %2").arg(rangeNumber(-PossibleDuv), rangeNumber(PossibleDuv)));
    for (const Quantity coordinate : {X, Y}) {
        if (m_values[coordinate] && (m_values[coordinate]->number < 0.0 || m_values[coordinate]->number > 1.0))
            return outOfRange(coordinate, QStringLiteral("0 to 1"));
    }
    // Both coordinates at 0 is a meter's way of saying it measured none.
    const bool chromaticity = has(X) && has(Y) && (m_values[X]->number != 0.0 || m_values[Y]->number != 0.0);
    if (chromaticity) {
        if (const QString fault = chromaticityFault(); !fault.isEmpty())
            return fault;
        taken.x = m_values[X]->number;
        taken.y = m_values[Y]->number;
        return deriveFromChromaticity(taken);
    }
    // Nothing to hold them to: a derived value is taken within its range.
    if (has(Cct) && m_values[Cct]->number >= CctMin && m_values[Cct]->number <= CctMax)
        taken.cct = m_values[Cct]->number;
    if (has(Duv) && m_values[Duv]->number >= DuvMin && m_values[Duv]->number <= DuvMax)
        taken.duv = m_values[Duv]->number;
    return QString();
}

QString ColorimeterReading::deriveFromChromaticity(Values& taken) const
{
    if (!has(Cct) && !has(Duv))
        return QString();
    // A colour without a temperature: whatever the meter derived has no meaning.
    const auto reference = Color::CIEXYZ::colorTemperatureOf(taken.x, taken.y);
    if (!reference)
        return QString();
    // What the meter sent, completed by what it left out, names a chromaticity: the one measured?
    const double cct = has(Cct) ? m_values[Cct]->number : reference->cct;
    const double duv = has(Duv) ? m_values[Duv]->number : reference->duv;
    const auto named = Color::CIEXYZ::uvOf(Color::CIEXYZ::ColorTemperature{cct, duv});
    const auto measured = Color::CIEXYZ::uvOf(taken.x, taken.y);
    if (named && measured && std::hypot(named->u - measured->u, named->v - measured->v) <= AgreementUv) {
        if (has(Cct))
            taken.cct = cct;
        if (has(Duv))
            taken.duv = duv;
        return QString();
    }
    // Far from the locus a meter may derive them its own way, and neither way means much.
    if (std::abs(reference->duv) > MeaningfulDuv)
        return QString();
    QStringList sent;
    for (const Quantity derived : {Cct, Duv}) {
        if (has(derived))
            sent << quoted(derived);
    }
    const QString sign = reference->duv < 0.0 ? QStringLiteral("\u2212") : QStringLiteral("+");
    return QStringLiteral("the %1 %2 of the chromaticity %3, %4 (%5 K, %6%7)")
        .arg(sent.join(QStringLiteral(" and ")), sent.size() > 1 ? QStringLiteral("are not those") : QStringLiteral("is not that"), quoted(X),
             quoted(Y), QString::number(reference->cct, 'f', 0), sign, QString::number(std::abs(reference->duv), 'f', 4));
}
