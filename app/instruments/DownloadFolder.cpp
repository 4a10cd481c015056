#include "instruments/DownloadFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QString DownloadFolder::path()
{
    return QDir::tempPath();
}

bool DownloadFolder::holds(const QString& file)
{
    if (file.isEmpty() || !QDir::isAbsolutePath(file))
        return false;
    const QFileInfo info(file);
    if (info.isSymLink() || !info.isFile())
        return false;
    // Compared as the system resolves them: the temporary folder may itself be reached by a link.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return !folder.isEmpty() && folder == QFileInfo(path()).canonicalFilePath();
}

void DownloadFolder::removeLeftover(const QString& file)
{
    if (file.isEmpty())
        return;
    if (!holds(file)) {
        if (QFileInfo::exists(file) || QFileInfo(file).isSymLink())
            qInfo("Left %s alone: it is no photo in the camera's download folder %s", qUtf8Printable(file),
                  qUtf8Printable(path()));
        return;
    }
    if (QFile::remove(file))
        qInfo("Deleted the photo %s left by an earlier run", qUtf8Printable(file));
    else
        qInfo("Could not delete the photo %s left by an earlier run", qUtf8Printable(file));
}
