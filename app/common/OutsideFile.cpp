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

bool OutsideFile::open(const QString& path, QFile& file, QString& refusal, Links links)
{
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
        const int error = errno;
        // O_NOFOLLOW fails with ELOOP on a link at the name itself.
        refusal = links == Links::Refused && error == ELOOP
                      ? QStringLiteral("it is a link")
                      : QStringLiteral("it cannot be opened: %1").arg(systemText(error));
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
