#include "process/SettingsFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {

const QString kNotKept = QStringLiteral("the settings of this run will not be kept");

} // namespace

SettingsFile::SettingsFile()
{
    const QSettings settings;
    const QString file = settings.fileName();
    m_file = file;
    const QFileInfo info(file);
    if (!info.exists())
        return; // a fresh account: made at the first change
    if (!info.isFile()) {
        m_problem = QStringLiteral("The settings file %1 could not be read: it is no file (a folder stands in its "
                                   "place); %2.")
                        .arg(file, kNotKept);
        return;
    }
    if (QFile reader(file); !reader.open(QIODevice::ReadOnly) || settings.status() == QSettings::AccessError) {
        m_problem = QStringLiteral("The settings file %1 could not be read: %2; %3.")
                        .arg(file, reader.errorString(), kNotKept);
        return;
    }
    if (settings.status() == QSettings::FormatError) {
        m_problem = QStringLiteral("The settings file %1 could not be read as it stands: a line of it is damaged "
                                   "(values may be missing); it is left as it is and %2.")
                        .arg(file, kNotKept);
        m_copyBytes = true;
        return;
    }
    if (QFile writer(file); !writer.open(QIODevice::ReadWrite)) {
        m_problem = QStringLiteral("The settings file %1 cannot be saved: %2; %3.")
                        .arg(file, writer.errorString(), kNotKept);
        m_copyBytes = true;
    }
}

SettingsFile::~SettingsFile() = default;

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
