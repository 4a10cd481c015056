#include "instruments/DownloadFolder.h"

#include "common/OutsideText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#endif

namespace {

// Enough of a path named by a setting to recognise it in the log.
constexpr qsizetype kDownloadShownPathChars = 1024;
#ifdef Q_OS_UNIX
// Only this account may list, enter or change the folder.
constexpr mode_t kPrivateFolderMode = S_IRWXU;
constexpr mode_t kOthersAccess = S_IRWXG | S_IRWXO;
#endif

QString shownDownloadPath(const QString& path)
{
    return OutsideText::shown(path, kDownloadShownPathChars);
}

// The path as the system resolves it: every link followed and every ".." taken from where the
// link led, not from the text. Empty when some step does not exist.
QString resolved(const QString& path)
{
#ifdef Q_OS_UNIX
    char buffer[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), buffer))
        return {};
    return QFile::decodeName(buffer);
#else
    return QFileInfo(path).canonicalFilePath();
#endif
}

// Why the folder is not this account's own private folder; empty when it is.
QString notOwnFolder(const QString& folder)
{
#ifdef Q_OS_UNIX
    struct stat status {};
    if (::lstat(QFile::encodeName(folder).constData(), &status) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("it is a link");
    if (!S_ISDIR(status.st_mode))
        return QStringLiteral("it is no folder");
    if (status.st_uid != ::geteuid())
        return QStringLiteral("it belongs to another account");
    if ((status.st_mode & kOthersAccess) != 0)
        return QStringLiteral("other accounts may enter it");
    return {};
#else
    const QFileInfo info(folder);
    if (info.isSymLink())
        return QStringLiteral("it is a link");
    return info.isDir() ? QString() : QStringLiteral("it is no folder");
#endif
}

} // namespace

QString DownloadFolder::path()
{
#ifdef Q_OS_UNIX
    return QDir::tempPath() + QStringLiteral("/velotrim-photos-%1").arg(::geteuid());
#else
    return QDir::tempPath() + QStringLiteral("/velotrim-photos");
#endif
}

QString DownloadFolder::prepare()
{
    const QString folder = path();
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), kPrivateFolderMode) != 0 && errno != EEXIST) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        return QStringLiteral("The camera's download folder %1 cannot be made: %2").arg(shownDownloadPath(folder), why);
    }
    // Ours, but opened to others (by hand, or by an older run): closed again before it is used.
    struct stat status {};
    if (::lstat(native.constData(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid()
        && (status.st_mode & kOthersAccess) != 0)
        ::chmod(native.constData(), kPrivateFolderMode);
#else
    QDir().mkpath(folder);
#endif
    if (const QString why = notOwnFolder(folder); !why.isEmpty())
        return QStringLiteral("The camera's download folder %1 cannot be used: %2. Remove it, and photos can be "
                              "downloaded again")
            .arg(shownDownloadPath(folder), why);
    return {};
}

QString DownloadFolder::deletablePath(const QString& file)
{
    if (file.isEmpty() || !QDir::isAbsolutePath(file))
        return {};
    const qsizetype slash = file.lastIndexOf(QLatin1Char('/'));
    const QString name = file.mid(slash + 1);
    if (slash < 0 || name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return {};
    // The download folder must be this account's own (a link in its place is not), and the
    // folder the name stands in, as the system reaches it, must be that folder itself.
    if (!notOwnFolder(path()).isEmpty())
        return {};
    const QString folder = resolved(path());
    const QString parent = resolved(slash == 0 ? QStringLiteral("/") : file.left(slash));
    if (folder.isEmpty() || parent != folder)
        return {};
    const QString candidate = folder + QLatin1Char('/') + name;
    const QFileInfo info(candidate);
    if (info.isSymLink() || !info.isFile())
        return {};
    return candidate;
}

bool DownloadFolder::holds(const QString& file)
{
    return !deletablePath(file).isEmpty();
}

bool DownloadFolder::removePhoto(const QString& file)
{
    const QString photo = deletablePath(file);
    return !photo.isEmpty() && QFile::remove(photo);
}

void DownloadFolder::removeLeftover(const QString& file)
{
    if (file.isEmpty())
        return;
    const QString photo = deletablePath(file);
    if (photo.isEmpty()) {
        if (QFileInfo::exists(file) || QFileInfo(file).isSymLink())
            qInfo("Left %s alone: it is no photo in the camera's download folder %s", qUtf8Printable(shownDownloadPath(file)),
                  qUtf8Printable(shownDownloadPath(path())));
        return;
    }
    if (QFile::remove(photo))
        qInfo("Deleted the photo %s left by an earlier run", qUtf8Printable(shownDownloadPath(photo)));
    else
        qInfo("Could not delete the photo %s left by an earlier run", qUtf8Printable(shownDownloadPath(photo)));
}
