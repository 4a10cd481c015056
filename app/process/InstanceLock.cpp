#include "process/InstanceLock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>

#ifdef Q_OS_LINUX
#include <sys/stat.h>
#include <unistd.h>
#endif

InstanceLock::InstanceLock(const QString& folder)
    : m_path(QDir(folder).filePath(QCoreApplication::applicationName() + QStringLiteral(".lock")))
    , m_lock(m_path)
{
    // Held as long as the program runs, however long that is: only a dead holder makes it stale.
    m_lock.setStaleLockTime(0);
}

namespace {

// The program's own executable name, as the system shows it for a running process: a rebuilt or
// reinstalled binary reads as "name (deleted)" while the old one still runs.
QString executableName(const QString& target)
{
    QString name = QFileInfo(target).fileName();
    const QLatin1String deleted(" (deleted)");
    if (name.endsWith(deleted))
        name.chop(deleted.size());
    return name;
}

// Whether the process is this program run by this account. Where the system does not show a
// process's owner and executable, Qt's own check (a dead holder is stale) is all there is.
bool isThisProgramOfThisAccount(qint64 pid)
{
#ifdef Q_OS_LINUX
    const QString process = QStringLiteral("/proc/%1").arg(pid);
    struct stat status {};
    if (::stat(QFile::encodeName(process).constData(), &status) != 0)
        return false; // no such process
    if (status.st_uid != ::geteuid())
        return false;
    const QString executable = QFile::symLinkTarget(process + QStringLiteral("/exe"));
    return !executable.isEmpty()
        && executableName(executable) == executableName(QCoreApplication::applicationFilePath());
#else
    Q_UNUSED(pid);
    return true;
#endif
}

} // namespace

InstanceLock::Outcome InstanceLock::tryLock()
{
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder)) {
        m_error = QStringLiteral("the settings folder %1 cannot be created").arg(folder);
        return Outcome::Failed;
    }
    if (m_lock.tryLock())
        return Outcome::Taken;
    if (m_lock.error() != QLockFile::LockFailedError)
        return failure();
    const QString reason = whyNotHeld();
    return reason.isEmpty() ? Outcome::Held : takeOver(reason);
}

QString InstanceLock::whyNotHeld() const
{
    qint64 pid = 0;
    QString host;
    QString application;
    if (!m_lock.getLockInfo(&pid, &host, &application))
        return QStringLiteral("its holder cannot be read");
    // A lock made on another machine sharing this folder: whether it still runs cannot be seen.
    if (!host.isEmpty() && host != QSysInfo::machineHostName())
        return {};
    if (pid == QCoreApplication::applicationPid())
        return QStringLiteral("it names this very start, process %1").arg(pid);
    if (!isThisProgramOfThisAccount(pid))
        return QStringLiteral("process %1 is no Velotrim running for this account").arg(pid);
    return {};
}

InstanceLock::Outcome InstanceLock::takeOver(const QString& reason)
{
    // Removal takes the file's system lock first: a running holder keeps its file.
    if (!m_lock.removeStaleLockFile()) {
        if (QFile lockFile(m_path); !lockFile.open(QIODevice::ReadWrite)) {
            m_error = QStringLiteral("the lock file %1 cannot be replaced (%2)").arg(m_path, lockFile.errorString());
            return Outcome::Failed;
        }
        return Outcome::Held;
    }
    if (!m_lock.tryLock())
        return m_lock.error() == QLockFile::LockFailedError ? Outcome::Held : failure();
    qWarning("Took over the lock file %s: %s.", qUtf8Printable(m_path), qUtf8Printable(reason));
    return Outcome::Taken;
}

InstanceLock::Outcome InstanceLock::failure()
{
    switch (m_lock.error()) {
    case QLockFile::PermissionError:
        m_error = QStringLiteral("there is no permission to create the lock file %1").arg(m_path);
        break;
    default:
        // Not made, or made but not written (the process's number did not fit): the disk, mostly.
        m_error = QStringLiteral("the lock file %1 cannot be written (is the disk full?)").arg(m_path);
        break;
    }
    return Outcome::Failed;
}

QString InstanceLock::settingsFolder()
{
#ifdef Q_OS_WIN
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
#else
    return QFileInfo(QSettings().fileName()).absolutePath();
#endif
}
