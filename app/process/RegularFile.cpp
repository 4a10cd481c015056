/*
 * Names what stands at a path when it is no regular file. On Unix, lstat sees the path itself, so
 * a link counts as a link, and stat follows it only when links are followed. Elsewhere QFileInfo
 * gives coarser kinds.
 */
#include "process/RegularFile.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

#ifdef Q_OS_UNIX
// Empty for a regular file; any other phrase is used alone or after "a link to".
QString kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return {};
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("no file of a known kind");
}
#endif

} // namespace

QString RegularFile::whatElse(const QString& path, Links links)
{
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    struct stat status {};
    // A path that cannot be looked at reads as empty, whether nothing is there or the look failed.
    if (::lstat(native.constData(), &status) != 0)
        return {};
    if (!S_ISLNK(status.st_mode))
        return kindOf(status.st_mode);
    if (links == Links::Refused)
        return QStringLiteral("a link");
    // A followed link whose target cannot be looked at reads as a link to nothing.
    if (::stat(native.constData(), &status) != 0)
        return QStringLiteral("a link to nothing");
    const QString target = kindOf(status.st_mode);
    // A link to a regular file is empty; a link to a pipe reads "a link to a named pipe".
    return target.isEmpty() ? QString() : QStringLiteral("a link to %1").arg(target);
#else
    const QFileInfo info(path);
    if (info.isSymLink() && links == Links::Refused)
        return QStringLiteral("a link");
    if (!info.exists())
        return info.isSymLink() ? QStringLiteral("a link to nothing") : QString();
    return info.isFile() ? QString() : info.isDir() ? QStringLiteral("a folder") : QStringLiteral("no ordinary file");
#endif
}
