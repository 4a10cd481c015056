#include "common/OutsideFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString OutsideFile::kindOf(unsigned mode)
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
    if (S_ISLNK(mode))
        return QStringLiteral("a link");
    return QStringLiteral("no file of a known kind");
}

namespace {

// The kind of what the descriptor refers to, as kindOf says it; empty for a regular file or when
// it cannot be looked at.
QString kindAt(int descriptor)
{
    struct stat status
    {
    };
    return ::fstat(descriptor, &status) == 0 ? OutsideFile::kindOf(status.st_mode) : QString();
}

// A descriptor of the thing at the path (of a link itself, when links are not followed), opened
// only to be looked at: with O_PATH nothing is read and no device is opened as one; elsewhere a
// read-only open that does not wait.
int lookAt(const QByteArray& native, bool followLinks)
{
#ifdef O_PATH
    const int flags = O_PATH | O_CLOEXEC;
#else
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#endif
    return ::open(native.constData(), flags | (followLinks ? 0 : O_NOFOLLOW));
}

} // namespace

QString OutsideFile::whatElse(const QString& path, Links links)
{
    const QByteArray native = QFile::encodeName(path);
    // The name itself first: a link is what the name holds, whatever it leads to.
    const int name = lookAt(native, false);
    QString kind;
    if (name >= 0) {
        kind = kindAt(name);
        ::close(name);
    } else if (errno == ELOOP) {
        kind = QStringLiteral("a link"); // where a link itself cannot be opened
    } else {
        return {}; // nothing there, or nothing that can be looked at
    }
    if (kind != QLatin1String("a link") || links == Links::Refused)
        return kind;
    const int target = lookAt(native, true);
    if (target < 0)
        return QStringLiteral("a link to nothing");
    kind = kindAt(target);
    ::close(target);
    return kind.isEmpty() ? QString() : QStringLiteral("a link to %1").arg(kind);
}

bool OutsideFile::open(const QString& path, QFile& file, QString& refusal, Links links, int* error)
{
    if (error)
        *error = 0;
    if (path.startsWith(QLatin1Char(':'))) {
        file.setFileName(path);
        if (file.open(QIODevice::ReadOnly))
            return true;
        refusal = QStringLiteral("it cannot be opened: %1").arg(file.errorString());
        return false;
    }

    const QByteArray native = QFile::encodeName(path);
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == Links::Refused)
        flags |= O_NOFOLLOW;
    const int descriptor = ::open(native.constData(), flags);
    if (descriptor < 0) {
        const int refused = errno;
        // O_NOFOLLOW fails with ELOOP on a link at the name itself.
        if (links == Links::Refused && refused == ELOOP) {
            refusal = QStringLiteral("it is a link");
            return false;
        }
        refusal = QStringLiteral("it cannot be opened: %1").arg(systemText(refused));
        if (error)
            *error = refused;
        return false;
    }
    struct stat status
    {
    };
    if (::fstat(descriptor, &status) != 0) {
        refusal = QStringLiteral("it cannot be looked at: %1").arg(systemText(errno));
        ::close(descriptor);
        return false;
    }
    if (const QString kind = kindOf(status.st_mode); !kind.isEmpty()) {
        refusal = QStringLiteral("it is %1").arg(kind);
        ::close(descriptor);
        return false;
    }
    // A regular file never blocks; the flag only mattered while the kind was unknown.
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        refusal = QStringLiteral("it cannot be read: %1").arg(file.errorString());
        ::close(descriptor);
        return false;
    }
    return true;
}
