#include "process/SettingsFile.h"

#include "common/OutsideText.h"
#include "process/RegularFile.h"
#include "process/SettingsLines.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

const QString kNotKept = QStringLiteral("the settings of this run will not be kept");
// Enough of a path to recognise it in the log and the status line.
constexpr qsizetype kSettingsShownPathChars = 1024;

QString shownSettingsPath(const QString& path)
{
    return OutsideText::shown(path, kSettingsShownPathChars);
}

// The folder Qt keeps a user's settings in, as it finds it without a settings object.
QString userSettingsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

} // namespace

QString SettingsFile::path()
{
#ifdef Q_OS_WIN
    // The registry: no file to look at first.
    return QSettings().fileName();
#else
    return userSettingsFolder() + QLatin1Char('/') + QCoreApplication::organizationName() + QLatin1Char('/')
        + QCoreApplication::applicationName() + QStringLiteral(".conf");
#endif
}

SettingsFile::SettingsFile()
    : m_file(path())
{
    m_problem = notRegular();
    if (m_problem.isEmpty() && QFileInfo::exists(m_file))
        m_problem = unreadableOrUnsaved();
}

SettingsFile::~SettingsFile() = default;

QString SettingsFile::notRegular() const
{
#ifdef Q_OS_WIN
    return {};
#else
    // Every file Qt opens for the program's settings: the file, Qt's lock beside it (taken at each
    // save), and the organisation's file, which Qt reads as a fallback.
    if (const QString other = RegularFile::whatElse(m_file, RegularFile::Links::Followed); !other.isEmpty())
        return QStringLiteral("The settings file %1 could not be read: it is not a regular file (%2 stands in its "
                              "place); it is left as it is and %3.")
            .arg(shownSettingsPath(m_file), other, kNotKept);
    // Qt's lock, and the one it takes beside that while it removes a stale lock.
    const QString lock = m_file + QStringLiteral(".lock");
    for (const QString& path : {lock, lock + QStringLiteral(".rmlock")}) {
        if (const QString other = RegularFile::whatElse(path, RegularFile::Links::Refused); !other.isEmpty())
            return QStringLiteral("The settings file %1 cannot be saved: its lock file %2 is not a regular file (%3 "
                                  "stands in its place); both are left as they are and %4.")
                .arg(shownSettingsPath(m_file), shownSettingsPath(path), other, kNotKept);
    }
    const QString organisation =
        userSettingsFolder() + QLatin1Char('/') + QCoreApplication::organizationName() + QStringLiteral(".conf");
    if (const QString other = RegularFile::whatElse(organisation, RegularFile::Links::Followed); !other.isEmpty())
        return QStringLiteral("The settings file %1 could not be read: it is not a regular file (%2 stands in its "
                              "place); it is left as it is and %3.")
            .arg(shownSettingsPath(organisation), other, kNotKept);
    return {};
#endif
}

QString SettingsFile::unreadableOrUnsaved()
{
    QFile reader(m_file);
    if (!reader.open(QIODevice::ReadOnly))
        return QStringLiteral("The settings file %1 could not be read: %2; %3.")
            .arg(shownSettingsPath(m_file), reader.errorString(), kNotKept);
    const QByteArray text = reader.readAll();
    if (reader.error() != QFileDevice::NoError)
        return QStringLiteral("The settings file %1 could not be read: %2; %3.")
            .arg(shownSettingsPath(m_file), reader.errorString(), kNotKept);
    reader.close();

    if (const auto damage = SettingsLines::firstDamaged(text)) {
        m_copyBytes = true;
        const QString more = damage->more == 0 ? QString()
            : damage->more == 1               ? QStringLiteral(", nor 1 more line")
                                              : QStringLiteral(", nor %1 more lines").arg(damage->more);
        return QStringLiteral("The settings file %1 could not be read as it stands: line %2 cannot be kept (%3)%4; it "
                              "is left as it is and %5.")
            .arg(shownSettingsPath(m_file), QString::number(damage->line), damage->what, more, kNotKept);
    }
    // Whatever else Qt's reader finds wrong (it reads a section only when asked for its keys).
    const QSettings settings;
    settings.allKeys();
    if (settings.status() == QSettings::AccessError)
        return QStringLiteral("The settings file %1 could not be read; %2.").arg(shownSettingsPath(m_file), kNotKept);
    if (settings.status() == QSettings::FormatError) {
        m_copyBytes = true;
        return QStringLiteral("The settings file %1 could not be read as it stands: a line of it is damaged "
                              "(values may be missing); it is left as it is and %2.")
            .arg(shownSettingsPath(m_file), kNotKept);
    }
    if (QFile writer(m_file); !writer.open(QIODevice::ReadWrite)) {
        m_copyBytes = true;
        return QStringLiteral("The settings file %1 cannot be saved: %2; %3.")
            .arg(shownSettingsPath(m_file), writer.errorString(), kNotKept);
    }
    return {};
}

void SettingsFile::keepOffWhenUnusable()
{
    if (m_problem.isEmpty() || m_private)
        return;
    m_private = std::make_unique<QTemporaryDir>();
    if (!m_private->isValid()) {
        // Nowhere for a copy: Qt still never writes a file it cannot open for writing; only a
        // damaged file is left to Qt's own care.
        qWarning("No private folder for the settings of this run: %s", qUtf8Printable(m_private->errorString()));
        m_private.reset();
        return;
    }
    // The same place under the private folder as under the configuration folder.
    const QString copy = m_private->filePath(QCoreApplication::organizationName() + QLatin1Char('/')
                                             + QFileInfo(m_file).fileName());
    QDir().mkpath(QFileInfo(copy).absolutePath());
    if (m_copyBytes)
        QFile::copy(m_file, copy);
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_private->path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_private->path());
}
