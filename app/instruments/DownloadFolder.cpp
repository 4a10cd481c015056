#include "instruments/DownloadFolder.h"

#include "common/OutsideFile.h"
#include "common/OutsideText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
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

#ifdef Q_OS_UNIX
QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A folder open for what is done in it; closed when it goes.
class OpenFolder
{
public:
    explicit OpenFolder(int descriptor = -1)
        : m_descriptor(descriptor)
    {
    }
    OpenFolder(OpenFolder&& other) noexcept
        : m_descriptor(std::exchange(other.m_descriptor, -1))
    {
    }
    ~OpenFolder()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    OpenFolder& operator=(OpenFolder&&) = delete;

    int descriptor() const { return m_descriptor; }
    bool isOpen() const { return m_descriptor >= 0; }

private:
    int m_descriptor = -1;
};

// The download folder opened as itself (never through a link in its place), when it is this
// account's own folder closed to others: everything done in it is done through this descriptor,
// so what was checked is what is used, whatever takes the name meanwhile. Not open when it is
// not, and why says why; a folder of this account's own that others could enter is closed to
// them when asked.
OpenFolder openOwnFolder(const QString& folder, QString* why, bool closeToOthers = false)
{
    const auto refuse = [why](const QString& reason) {
        if (why)
            *why = reason;
        return OpenFolder();
    };
    if (folder.isEmpty())
        return refuse(QStringLiteral("there is no temporary folder"));
    OpenFolder opened(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.isOpen()) {
        // O_NOFOLLOW and O_DIRECTORY refuse a link and anything but a folder; which it was is
        // asked of what stands there.
        const int error = errno;
        if (OutsideFile::whatElse(folder, OutsideFile::Links::Refused) == QLatin1String("a link"))
            return refuse(QStringLiteral("it is a link"));
        return refuse(error == ENOTDIR || error == ELOOP ? QStringLiteral("it is no folder") : systemText(error));
    }
    struct stat status
    {
    };
    if (::fstat(opened.descriptor(), &status) != 0)
        return refuse(systemText(errno));
    if (status.st_uid != ::geteuid())
        return refuse(QStringLiteral("it belongs to another account"));
    // Ours, but opened to others (by hand, or by an older run): closed again before it is used.
    if ((status.st_mode & kOthersAccess) != 0 && (!closeToOthers || ::fchmod(opened.descriptor(), kPrivateFolderMode) != 0))
        return refuse(QStringLiteral("other accounts may enter it"));
    return opened;
}

// The name of a regular file (no link, folder or device) directly in the open folder, as the
// system finds the path's folder once every link and ".." in it is followed; empty when the path
// names anything else.
QString photoName(const QString& file, const OpenFolder& folder)
{
    if (file.isEmpty() || !QDir::isAbsolutePath(file))
        return {};
    const qsizetype slash = file.lastIndexOf(QLatin1Char('/'));
    const QString name = file.mid(slash + 1);
    if (slash < 0 || name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return {};
    const QByteArray parent = QFile::encodeName(slash == 0 ? QStringLiteral("/") : file.left(slash));
    struct stat parentStatus
    {
    };
    struct stat folderStatus
    {
    };
    if (::stat(parent.constData(), &parentStatus) != 0 || ::fstat(folder.descriptor(), &folderStatus) != 0
        || parentStatus.st_dev != folderStatus.st_dev || parentStatus.st_ino != folderStatus.st_ino)
        return {};
    struct stat fileStatus
    {
    };
    if (::fstatat(folder.descriptor(), QFile::encodeName(name).constData(), &fileStatus, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(fileStatus.st_mode))
        return {};
    return name;
}
#endif

} // namespace

QString DownloadFolder::path()
{
    // Qt's temporary folder, as the system resolves it: empty when TMPDIR names no folder, and
    // then there is no download folder (the photos never land in the root folder).
    const QString temporary = QDir::tempPath();
    if (temporary.isEmpty())
        return {};
#ifdef Q_OS_UNIX
    return temporary + QStringLiteral("/velotrim-photos-%1").arg(::geteuid());
#else
    return temporary + QStringLiteral("/velotrim-photos");
#endif
}

QString DownloadFolder::prepare()
{
    const QString folder = path();
    if (folder.isEmpty())
        return QStringLiteral("The camera's download folder cannot be made: the temporary folder %1 does not exist")
            .arg(shownDownloadPath(qEnvironmentVariable("TMPDIR")));
#ifdef Q_OS_UNIX
    if (::mkdir(QFile::encodeName(folder).constData(), kPrivateFolderMode) != 0 && errno != EEXIST)
        return QStringLiteral("The camera's download folder %1 cannot be made: %2")
            .arg(shownDownloadPath(folder), systemText(errno));
    QString why;
    if (!openOwnFolder(folder, &why, true).isOpen())
        return QStringLiteral("The camera's download folder %1 cannot be used: %2. Remove it, and photos can be "
                              "downloaded again")
            .arg(shownDownloadPath(folder), why);
#else
    QDir().mkpath(folder);
    if (const QFileInfo info(folder); info.isSymLink() || !info.isDir())
        return QStringLiteral("The camera's download folder %1 cannot be used. Remove it, and photos can be "
                              "downloaded again")
            .arg(shownDownloadPath(folder));
#endif
    return {};
}

QString DownloadFolder::deletablePath(const QString& file)
{
#ifdef Q_OS_UNIX
    const OpenFolder folder = openOwnFolder(path(), nullptr);
    if (!folder.isOpen())
        return {};
    const QString name = photoName(file, folder);
    return name.isEmpty() ? QString() : path() + QLatin1Char('/') + name;
#else
    const QFileInfo info(file);
    return !info.isSymLink() && info.isFile() && info.canonicalPath() == QFileInfo(path()).canonicalFilePath()
        ? info.canonicalFilePath()
        : QString();
#endif
}

bool DownloadFolder::holds(const QString& file)
{
    return !deletablePath(file).isEmpty();
}

bool DownloadFolder::removePhoto(const QString& file)
{
#ifdef Q_OS_UNIX
    // Checked and removed in the folder as opened: a link put in the folder's place meanwhile
    // leads the removal nowhere else.
    const OpenFolder folder = openOwnFolder(path(), nullptr);
    if (!folder.isOpen())
        return false;
    const QString name = photoName(file, folder);
    return !name.isEmpty() && ::unlinkat(folder.descriptor(), QFile::encodeName(name).constData(), 0) == 0;
#else
    const QString photo = deletablePath(file);
    return !photo.isEmpty() && QFile::remove(photo);
#endif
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
    if (removePhoto(file))
        qInfo("Deleted the photo %s left by an earlier run", qUtf8Printable(shownDownloadPath(photo)));
    else
        qInfo("Could not delete the photo %s left by an earlier run", qUtf8Printable(shownDownloadPath(photo)));
}
