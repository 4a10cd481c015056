#pragma once

#include <QRect>
#include <QSettings>
#include <QString>

#include <memory>
#include <optional>

class QVariant;

// Reads stored settings by the type the program keeps them in. The store is untrusted (copied
// from elsewhere, damaged, edited by hand): a value that is there but does not convert to its
// type (a word for a number or an on/off setting, an empty value, a list, a negative number or
// one too large for its type) or a number that is not finite (nan, inf) is read as absent, so
// the default stands, and one log line names the key and the value (control characters escaped,
// so that a value cannot break the line or forge another). A number that converts is returned
// as stored: ranges are the caller's.
//
// The reader holds its own settings object (or the values it was given), so that a reader kept in
// a variable never refers to one that is gone.
class SettingReader
{
public:
    // The program's settings store.
    SettingReader();
    // A settings file of its own (a file the operator or a test wrote).
    SettingReader(const QString& fileName, QSettings::Format format);
    // Values read from a settings file's text (SettingsText::read).
    explicit SettingReader(const QSettings::SettingsMap& values);
    ~SettingReader();

    SettingReader(const SettingReader&) = delete;
    SettingReader& operator=(const SettingReader&) = delete;

    bool contains(const QString& key) const;

    bool value(const QString& key, bool fallback) const;
    int value(const QString& key, int fallback) const;
    uint value(const QString& key, uint fallback) const;
    qulonglong value(const QString& key, qulonglong fallback) const;
    double value(const QString& key, double fallback) const;
    QString value(const QString& key, const QString& fallback) const;
    QRect value(const QString& key, const QRect& fallback) const;
    // A text read as value() reads one, whose value a refusal keeps out of the log (a password,
    // scrambled or not).
    QString secret(const QString& key) const;
    // A bare string literal would pass for the on/off overload.
    QString value(const QString& key, const char* fallback) const = delete;

private:
    // The stored value when there is one.
    bool stored(const QString& key, QVariant& value) const;
    static void refuse(const QString& key, const QVariant& value, const QString& fallback);
    static void refuse(const QString& key, const QString& shownValue, const QString& fallback);
    // The stored text, or nothing when the value is no text.
    static std::optional<QString> text(const QVariant& value);

    // The store read, or none where the values were given.
    std::unique_ptr<QSettings> m_settings;
    QSettings::SettingsMap m_values;
};
