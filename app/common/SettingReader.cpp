/*
 * Reads each stored setting through one typed path: stored() fetches the raw QVariant from the
 * owned QSettings or from the given map, a value() overload converts it strictly for its type, and
 * any value that is present but cannot be converted goes to refuse(), which logs one line and lets
 * the caller's fallback stand. A missing key returns the fallback silently. Every logged key,
 * value and fallback passes through OutsideText::shown, so each is cut to 80 characters with its
 * control characters escaped.
 */
#include "common/SettingReader.h"

#include "common/OutsideText.h"

#include <QStringList>
#include <QVariant>

#include <cmath>
#include <limits>

namespace {

// Enough of a refused value to recognise it; a damaged store can hold megabytes in one value.
constexpr qsizetype kShownValueChars = 80;

// A list is refused by every scalar reader, even a one-element list.
bool isList(const QVariant& value)
{
    return value.typeId() == QMetaType::QStringList || value.typeId() == QMetaType::QVariantList;
}

// Both text types are parsed after trimming by the numeric readers.
bool isText(const QVariant& value)
{
    return value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray;
}

// A list is logged joined by ", "; a value of another type that converts to no text is logged by
// its type name instead, so a stored QRect read as a number logs "(a QRect)".
QString shownValue(const QVariant& value)
{
    QString text = isList(value) ? value.toStringList().join(QStringLiteral(", ")) : value.toString();
    if (!isList(value) && text.isEmpty() && !isText(value))
        text = QStringLiteral("(a %1)").arg(QString::fromLatin1(value.typeName()));
    return OutsideText::shown(text, kShownValueChars);
}

// Writes the fallback in the same @Rect form the store uses, e.g. QRect(10, 20, 300, 200) gives
// "@Rect(10 20 300 200)".
QString rectText(const QRect& rect)
{
    return QStringLiteral("@Rect(%1 %2 %3 %4)").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

} // namespace

SettingReader::SettingReader()
    : m_settings(std::make_unique<QSettings>())
{
}

SettingReader::SettingReader(const QString& fileName, QSettings::Format format)
    : m_settings(std::make_unique<QSettings>(fileName, format))
{
}

// m_settings stays null here, which is what contains() and stored() test to read the map instead.
SettingReader::SettingReader(const QSettings::SettingsMap& values)
    : m_values(values)
{
}

SettingReader::~SettingReader() = default;

bool SettingReader::contains(const QString& key) const
{
    return m_settings ? m_settings->contains(key) : m_values.contains(key);
}

// False only when the key is absent; a stored empty value still returns true and goes on to be
// converted, so it can be refused.
bool SettingReader::stored(const QString& key, QVariant& value) const
{
    if (!contains(key))
        return false;
    value = m_settings ? m_settings->value(key) : m_values.value(key);
    return true;
}

void SettingReader::refuse(const QString& key, const QVariant& value, const QString& fallback)
{
    refuse(key, shownValue(value), fallback);
}

// The key and the fallback are cut here; shownValue arrives already cut or is a fixed placeholder.
void SettingReader::refuse(const QString& key, const QString& shownValue, const QString& fallback)
{
    // The key may carry a stored text too (a display's address is part of some keys).
    qWarning("The setting %s=%s cannot be read; its default %s is used.",
             qUtf8Printable(OutsideText::shown(key, kShownValueChars)), qUtf8Printable(shownValue),
             qUtf8Printable(OutsideText::shown(fallback, kShownValueChars)));
}

// A text " TRUE " trims and lowers to "true" and reads as true; "yes", and a stored number 2 (text
// "2"), are refused.
bool SettingReader::value(const QString& key, bool fallback) const
{
    QVariant value;
    if (!stored(key, value))
        return fallback;
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // The store writes "true" and "false"; 1 and 0 are as plain. Any other word is no answer.
    if (!isList(value)) {
        const QString text = value.toString().trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("1"))
            return true;
        if (text == QLatin1String("false") || text == QLatin1String("0"))
            return false;
    }
    refuse(key, value, fallback ? QStringLiteral("true") : QStringLiteral("false"));
    return fallback;
}

// Text goes through QString::toInt, so "42 " reads as 42 while "4.5" or "12abc" is refused; a list
// leaves ok false.
int SettingReader::value(const QString& key, int fallback) const
{
    QVariant value;
    if (!stored(key, value))
        return fallback;
    bool ok = false;
    const int read = isList(value) ? 0 : isText(value) ? value.toString().trimmed().toInt(&ok) : value.toInt(&ok);
    if (ok)
        return read;
    refuse(key, value, QString::number(fallback));
    return fallback;
}

// Text "-1" fails toUInt, and a stored number is widened first so that -1 or 4294967296 is refused
// rather than wrapped.
uint SettingReader::value(const QString& key, uint fallback) const
{
    QVariant value;
    if (!stored(key, value))
        return fallback;
    bool ok = false;
    uint read = 0;
    if (isText(value)) {
        read = value.toString().trimmed().toUInt(&ok);
    } else if (!isList(value)) {
        // A number of another type converts only when it fits.
        const qlonglong wide = value.toLongLong(&ok);
        ok = ok && wide >= 0 && wide <= qlonglong(std::numeric_limits<uint>::max());
        read = uint(wide);
    }
    if (ok)
        return read;
    refuse(key, value, QString::number(fallback));
    return fallback;
}

// A stored ULongLong is read directly, without the signed conversion used for other numbers, which
// must not be negative.
qulonglong SettingReader::value(const QString& key, qulonglong fallback) const
{
    QVariant value;
    if (!stored(key, value))
        return fallback;
    bool ok = false;
    qulonglong read = 0;
    if (isText(value)) {
        read = value.toString().trimmed().toULongLong(&ok);
    } else if (value.typeId() == QMetaType::ULongLong) {
        read = value.toULongLong(&ok);
    } else if (!isList(value)) {
        const qlonglong wide = value.toLongLong(&ok);
        ok = ok && wide >= 0;
        read = qulonglong(wide);
    }
    if (ok)
        return read;
    refuse(key, value, QString::number(fallback));
    return fallback;
}

// A value that parses but is nan or infinite is refused like one that does not parse.
double SettingReader::value(const QString& key, double fallback) const
{
    QVariant value;
    if (!stored(key, value))
        return fallback;
    bool ok = false;
    const double read = isList(value) ? 0.0
        : isText(value)               ? value.toString().trimmed().toDouble(&ok)
                                      : value.toDouble(&ok);
    if (ok && std::isfinite(read))
        return read;
    refuse(key, value, QString::number(fallback));
    return fallback;
}

// A stored number reads as its digits (8080 gives "8080"); a QByteArray is refused here though the
// numeric readers accept it as text.
std::optional<QString> SettingReader::text(const QVariant& value)
{
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    // A number stored where a text is kept still reads as its text; a list or a binary value does not.
    if (!isList(value) && value.canConvert<QString>() && value.typeId() != QMetaType::QByteArray)
        return value.toString();
    return std::nullopt;
}

// An empty fallback is logged as "(empty)" so the log line does not end blank.
QString SettingReader::value(const QString& key, const QString& fallback) const
{
    QVariant value;
    if (!stored(key, value))
        return fallback;
    if (std::optional<QString> read = text(value))
        return *read;
    refuse(key, value, fallback.isEmpty() ? QStringLiteral("(empty)") : fallback);
    return fallback;
}

// Absent or refused, the result is empty; the refused value is never passed to the log, only "(not
// shown)".
QString SettingReader::secret(const QString& key) const
{
    QVariant value;
    if (!stored(key, value))
        return {};
    if (std::optional<QString> read = text(value))
        return *read;
    refuse(key, QStringLiteral("(not shown)"), QStringLiteral("(empty)"));
    return {};
}

// Only a value already typed QRect is accepted; any other type, text included, is refused.
QRect SettingReader::value(const QString& key, const QRect& fallback) const
{
    QVariant value;
    if (!stored(key, value))
        return fallback;
    if (value.typeId() == QMetaType::QRect)
        return value.toRect();
    refuse(key, value, rectText(fallback));
    return fallback;
}
