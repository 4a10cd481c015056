#include "process/SettingsFile.h"

#include "common/OutsideFile.h"
#include "common/OutsideText.h"
#include "common/SettingsFolder.h"
#include "common/SettingsFormat.h"
#include "process/SettingsLines.h"

#include <QFile>
#include <QSettings>

#include <cerrno>

namespace {

const QString kNotKept = QStringLiteral("the settings of this run will not be kept");
// Enough of a path to recognise it in the log and the status line.
constexpr qsizetype kSettingsShownPathChars = 1024;
// Where the settings are looked for while something other than a regular file stands in their
// place: under a device, where no file can be read or made.
const QString kNowhere = QStringLiteral("/dev/null");

QString shownSettingsPath(const QString& path)
{
    return OutsideText::shown(path, kSettingsShownPathChars);
}

} // namespace

QString SettingsFile::path()
{
#ifdef Q_OS_WIN
    // The registry: no file to look at first.
    return QSettings().fileName();
#else
    return SettingsFolder::path(SettingsFolder::File::Settings);
#endif
}

SettingsFile::SettingsFile()
    : m_file(path())
{
    m_problem = notRegular();
    m_notRegular = !m_problem.isEmpty();
    if (!m_notRegular)
        m_problem = unreadableOrUnsaved();
}

QString SettingsFile::notRegular() const
{
#ifdef Q_OS_WIN
    return {};
#else
    using File = SettingsFolder::File;
    // Every file Qt opens for the program's settings: the file, its lock (taken at each save) and
    // the one Qt takes beside that while it removes a stale lock, and the organisation's file,
    // which Qt reads as a fallback.
    for (const File file : {File::Settings, File::SettingsLock, File::SettingsLockRemoval, File::Organisation}) {
        const QString other = SettingsFolder::whatElse(file);
        if (other.isEmpty())
            continue;
        const QString shown = shownSettingsPath(SettingsFolder::path(file));
        if (file == File::SettingsLock || file == File::SettingsLockRemoval)
            return QStringLiteral("The settings file %1 cannot be saved: its lock file %2 is not a regular file (%3 "
                                  "stands in its place); both are left as they are and %4.")
                .arg(shownSettingsPath(m_file), shown, other, kNotKept);
        return QStringLiteral("The settings file %1 could not be read: it is not a regular file (%2 stands in its "
                              "place); it is left as it is and %3.")
            .arg(shown, other, kNotKept);
    }
    return {};
#endif
}

QString SettingsFile::unreadableOrUnsaved() const
{
    QFile reader;
    QString refusal;
    int error = 0;
    if (!OutsideFile::open(m_file, reader, refusal, OutsideFile::Links::Followed, &error)) {
        // Not made yet: the first save makes it.
        if (error == ENOENT)
            return {};
        return QStringLiteral("The settings file %1 could not be read: %2; %3.")
            .arg(shownSettingsPath(m_file), refusal, kNotKept);
    }
    const QByteArray text = reader.readAll();
    if (reader.error() != QFileDevice::NoError)
        return QStringLiteral("The settings file %1 could not be read: %2; %3.")
            .arg(shownSettingsPath(m_file), reader.errorString(), kNotKept);
    reader.close();

    if (const auto damage = SettingsLines::firstDamaged(text)) {
        const QString more = damage->more == 0 ? QString()
            : damage->more == 1               ? QStringLiteral(", nor 1 more line")
                                              : QStringLiteral(", nor %1 more lines").arg(damage->more);
        return QStringLiteral("The settings file %1 could not be read as it stands: line %2 cannot be kept (%3)%4; it "
                              "is left as it is and %5.")
            .arg(shownSettingsPath(m_file), QString::number(damage->line), damage->what, more, kNotKept);
    }
    // Opened for writing without being made or cut: whether a save could replace it.
    if (QFile writer(m_file); !writer.open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
        return QStringLiteral("The settings file %1 cannot be saved: %2; %3.")
            .arg(shownSettingsPath(m_file), writer.errorString(), kNotKept);
    return {};
}

void SettingsFile::keepOffWhenUnusable()
{
    if (m_problem.isEmpty())
        return;
    // Nothing in a settings file's place is opened: the run starts from no settings at all.
    if (m_notRegular) {
        for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat, SettingsFormat::format()})
            QSettings::setPath(format, QSettings::UserScope, kNowhere);
    }
    SettingsFormat::keepOffTheDisk();
}
