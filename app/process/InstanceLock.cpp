#include "process/InstanceLock.h"

#include "common/OutsideFile.h"
#include "common/OutsideText.h"
#include "common/SettingsFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSysInfo>

#ifdef Q_OS_LINUX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// A lock file that keeps vanishing and coming back while this start looks at it is another
// start's at work: after this many looks the start counts it as held.
constexpr int kLockAttempts = 4;
// A host name is at most 255 characters; a lock file's may be anything.
constexpr qsizetype kLockShownHostChars = 255;
constexpr qsizetype kLockShownPathChars = 1024;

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

InstanceLock::InstanceLock(const QString& folder)
    : m_path(SettingsFolder::instanceLockIn(folder))
    , m_lock(m_path)
{
    // Held as long as the program runs, however long that is: only a dead holder makes it stale.
    m_lock.setStaleLockTime(0);
}

InstanceLock::Outcome InstanceLock::tryLock()
{
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder)) {
        m_error = QStringLiteral("the settings folder %1 cannot be created").arg(OutsideText::shown(folder, kLockShownPathChars));
        return Outcome::Failed;
    }
    const QString shownPath = OutsideText::shown(m_path, kLockShownPathChars);
    // The lock, and the one Qt takes beside it while it removes a stale lock.
    for (const QString& path : {m_path, m_path + QStringLiteral(".rmlock")}) {
        if (const QString other = OutsideFile::whatElse(path, OutsideFile::Links::Refused); !other.isEmpty()) {
            m_error = QStringLiteral("the lock file %1 is not a regular file (%2 stands in its place); Velotrim never "
                                     "makes one like it: remove it, and start again")
                          .arg(OutsideText::shown(path, kLockShownPathChars), other);
            return Outcome::Failed;
        }
    }
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        // Qt takes over a lock naming a dead process or another program on its own, without a
        // word: what the file stood for is read first, so that the log can say it.
        const bool found = lockFileExists();
        const Verdict before = found ? judge() : Verdict{};
        if (m_lock.tryLock()) {
            if (found)
                sayTakenOver(before.held == Outcome::Taken ? before.reason : QStringLiteral("its holder had ended"));
            return Outcome::Taken;
        }
        if (m_lock.error() != QLockFile::LockFailedError)
            return failure();
        const Verdict now = judge();
        if (now.held != Outcome::Taken)
            return now.held;
        // Removal takes the file's system lock first: a running holder keeps its file.
        if (m_lock.removeStaleLockFile()) {
            if (m_lock.tryLock()) {
                sayTakenOver(now.reason);
                return Outcome::Taken;
            }
            if (m_lock.error() != QLockFile::LockFailedError)
                return failure();
            continue; // another start made it meanwhile: look at it again
        }
        if (!lockFileExists())
            continue; // gone meanwhile: take it afresh, never make it here as an empty file
        // Still there: held by a running holder, or not to be replaced at all. Opened only if it
        // is there, so that this look never makes a file.
        if (QFile lockFile(m_path); !lockFile.open(QIODevice::ReadWrite | QIODevice::ExistingOnly)) {
            if (!lockFileExists())
                continue;
            m_error = QStringLiteral("the lock file %1 cannot be replaced (%2)").arg(shownPath, lockFile.errorString());
            return Outcome::Failed;
        }
        return Outcome::Held;
    }
    return Outcome::Held;
}

bool InstanceLock::lockFileExists() const
{
    const QFileInfo info(m_path);
    return info.exists() || info.isSymLink();
}

InstanceLock::Verdict InstanceLock::judge()
{
    qint64 pid = 0;
    QString host;
    QString application;
    if (!m_lock.getLockInfo(&pid, &host, &application))
        return {Outcome::Taken, QStringLiteral("its holder cannot be read")};
    // A lock made on another machine sharing this folder: whether it still runs cannot be seen.
    if (!host.isEmpty() && host != QSysInfo::machineHostName()) {
        m_holderHost = OutsideText::shown(host, kLockShownHostChars);
        m_holderProcess = pid;
        return {Outcome::HeldElsewhere, {}};
    }
    if (pid == QCoreApplication::applicationPid())
        return {Outcome::Taken, QStringLiteral("it names this very start, process %1").arg(pid)};
    if (!isThisProgramOfThisAccount(pid))
        return {Outcome::Taken, QStringLiteral("process %1 is no Velotrim running for this account").arg(pid)};
    return {Outcome::Held, {}};
}

void InstanceLock::sayTakenOver(const QString& reason) const
{
    qWarning("Took over the lock file %s: %s.", qUtf8Printable(OutsideText::shown(m_path, kLockShownPathChars)),
             qUtf8Printable(reason));
}

InstanceLock::Outcome InstanceLock::failure()
{
    const QString shownPath = OutsideText::shown(m_path, kLockShownPathChars);
    switch (m_lock.error()) {
    case QLockFile::PermissionError:
        m_error = QStringLiteral("there is no permission to create the lock file %1").arg(shownPath);
        break;
    default:
        // Not made, or made but not written (the process's number did not fit): the disk, mostly.
        m_error = QStringLiteral("the lock file %1 cannot be written (is the disk full?)").arg(shownPath);
        break;
    }
    return Outcome::Failed;
}

QString InstanceLock::settingsFolder()
{
#ifdef Q_OS_WIN
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
#else
    // Found without a settings object, which would read the settings file at once.
    return SettingsFolder::folder();
#endif
}
