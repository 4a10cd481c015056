#include "common/SettingReader.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <cmath>
#include <limits>

namespace {

// Enough of a refused value to recognise it; a damaged store can hold megabytes in one value.
constexpr qsizetype kShownValueChars = 80;

bool isList(const QVariant& value)
{
    return value.typeId() == QMetaType::QStringList || value.typeId() == QMetaType::QVariantList;
}

bool isText(const QVariant& value)
{
    return value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray;
}

QString shown(const QVariant& value)
{
    QString text = isList(value) ? value.toStringList().join(QStringLiteral(", ")) : value.toString();
    if (!isList(value) && text.isEmpty() && !isText(value))
        text = QStringLiteral("(a %1)").arg(QString::fromLatin1(value.typeName()));
    if (text.size() > kShownValueChars)
        text = text.left(kShownValueChars) + QStringLiteral("...");
    return text;
}

} // namespace

SettingReader::SettingReader(const QSettings& settings)
    : m_settings(settings)
{
}

bool SettingReader::stored(const QString& key, QVariant& value) const
{
    if (!m_settings.contains(key))
        return false;
    value = m_settings.value(key);
    return true;
}

void SettingReader::refuse(const QString& key, const QVariant& value, const QString& fallback)
{
    qWarning("The setting %s=%s cannot be read; its default %s is used.", qUtf8Printable(key),
             qUtf8Printable(shown(value)), qUtf8Printable(fallback));
}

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

QString SettingReader::value(const QString& key, const QString& fallback) const
{
    QVariant value;
    if (!stored(key, value))
        return fallback;
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    // A number stored where a text is kept still reads as its text; a list or a binary value does not.
    if (!isList(value) && value.canConvert<QString>() && value.typeId() != QMetaType::QByteArray)
        return value.toString();
    refuse(key, value, fallback.isEmpty() ? QStringLiteral("(empty)") : fallback);
    return fallback;
}
