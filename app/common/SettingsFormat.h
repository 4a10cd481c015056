#pragma once

#include <QMutex>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

// The format of the program's settings files: Qt's INI text, read and written by the program
// itself (SettingsText) in place of QSettings' own writer, which may put a file cut short in the
// old one's place and report success. A save writes the whole text into the new file Qt makes
// beside the settings file and renames over it; every byte is written, or the first failure's
// cause ("No space left on device", "File too large") is kept and the save fails, and the text is
// on the disk before the rename. So a save that fails leaves the old file whole, and the changes
// stay in memory, saved by the next save that succeeds.
class SettingsFormat
{
public:
    // Registers the format and makes it that of every settings object the program makes from
    // then on (QSettings' default constructor); once, before the first such object.
    static void install();
    static QSettings::Format format();

    // Holds Qt's copy of the settings for the rest of the run: Qt drops a file's values, changes
    // that no save took among them, once no settings object refers to it. Called once the
    // settings may be read (the program's start has looked at them).
    static void holdValues();
    // From now on no save reaches the disk, whatever changes: the settings file is left as it is
    // for the rest of the run (one that cannot be read or saved as it stands). The values read,
    // and the changes made, are held in memory meanwhile.
    static void keepOffTheDisk();
    static bool keptOffTheDisk();
};

// Says when the settings could not be saved: once when saving starts to fail, in the log and to
// whoever listens (the controller's status line), naming the file and the cause; once more, in
// the log, when a save succeeds again. Lives on the thread that first asks for it (main's).
class SettingsSaves : public QObject
{
    Q_OBJECT
public:
    static SettingsSaves& instance();

    // Stores a setting and saves the settings at once: a save that fails is said as above, with
    // its cause where the writer saw one, also where Qt failed before writing (its lock, the new
    // file).
    static void store(const QString& key, const QVariant& value);

    // A save of the file failed; cause is the system's text, empty when it is not known.
    void noteFailure(const QString& file, const QString& cause);
    void noteSuccess(const QString& file);
    // While saves fail, the sentence that said so (for a listener that came after it); else empty.
    QString failure() const;

signals:
    // The sentence the log was given.
    void failed(const QString& sentence);

private:
    SettingsSaves() = default;

    mutable QMutex m_mutex;
    QString m_failure; // the sentence said, while saves fail
};
