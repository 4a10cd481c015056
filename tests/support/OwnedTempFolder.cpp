/*
 * Makes a per-process test folder under the system temporary path and guards it with a lock file
 * that the owner holds with an exclusive flock. It also sweeps away such folders whose lock can be
 * taken, since the system frees a lock however its holder ends. The constructor locks the file
 * first and renames it after, so the sweep only ever finds the lock file under its final name once
 * it is held.
 */
#include "support/OwnedTempFolder.h"

#include <QDir>

#include <cstdio>

#include <sys/file.h>

namespace {

constexpr char kFolderPrefix[] = "velotrim-test-";
constexpr char kOwnerLock[] = "owner.lock";

} // namespace

OwnedTempFolder::OwnedTempFolder(const QString& kind)
    : m_folder(QDir::tempPath() + QLatin1Char('/') + QLatin1String(kFolderPrefix) + kind + QStringLiteral("-XXXXXX"))
{
    if (!m_folder.isValid()) {
        m_error = QStringLiteral("cannot make a folder in %1: %2").arg(QDir::tempPath(), m_folder.errorString());
        return;
    }
    // The lock file is locked before it takes its name, so that a sweep never finds it unlocked
    // while its owner lives.
    const QString locked = QDir(m_folder.path()).filePath(QLatin1String(kOwnerLock));
    m_ownerLock.setFileName(locked + QLatin1String(".new"));
    // If any of the three steps fails, m_error is set, but the object is still built, so callers
    // must check error(). LOCK_NB makes flock fail at once rather than wait.
    if (!m_ownerLock.open(QIODevice::WriteOnly) || ::flock(m_ownerLock.handle(), LOCK_EX | LOCK_NB) != 0
        || std::rename(QFile::encodeName(m_ownerLock.fileName()).constData(), QFile::encodeName(locked).constData()) != 0)
        m_error = QStringLiteral("cannot lock %1: %2").arg(m_folder.path(), m_ownerLock.errorString());
}

void OwnedTempFolder::removeAbandoned()
{
    const QDir temp(QDir::tempPath());
    // Only real directories with the prefix are candidates; symlinks are left out so the sweep
    // never follows a link elsewhere.
    const QStringList names =
        temp.entryList({QLatin1String(kFolderPrefix) + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& name : names) {
        QDir folder(temp.filePath(name));
        QFile lock(folder.filePath(QLatin1String(kOwnerLock)));
        // A non-blocking exclusive lock only succeeds when no live process holds it. A folder
        // whose lock file cannot be opened is skipped.
        if (lock.open(QIODevice::ReadOnly) && ::flock(lock.handle(), LOCK_EX | LOCK_NB) == 0)
            folder.removeRecursively();
    }
}
