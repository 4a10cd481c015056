#pragma once

#include <QString>

class QSettings;
class QVariant;

// Reads stored settings by the type the program keeps them in. The store is untrusted (copied
// from elsewhere, damaged, edited by hand): a value that is there but does not convert to its
// type (a word for a number or an on/off setting, an empty value, a list, a negative number or
// one too large for its type) or a number that is not finite (nan, inf) is read as absent, so
// the default stands, and one log line names the key and the value. A number that converts is
// returned as stored: ranges are the caller's.
class SettingReader
{
public:
    explicit SettingReader(const QSettings& settings);

    bool value(const QString& key, bool fallback) const;
    int value(const QString& key, int fallback) const;
    uint value(const QString& key, uint fallback) const;
    double value(const QString& key, double fallback) const;
    QString value(const QString& key, const QString& fallback) const;
    // A bare string literal would pass for the on/off overload.
    QString value(const QString& key, const char* fallback) const = delete;

private:
    // The stored value when there is one, reading its text form for the log.
    bool stored(const QString& key, QVariant& value) const;
    static void refuse(const QString& key, const QVariant& value, const QString& fallback);

    const QSettings& m_settings;
};
