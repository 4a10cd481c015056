#include "update/InstallerFile.h"

#include <QDebug>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

// Hidden, and named so that one left by a program that was killed is recognised.
const QString PartTemplate = QStringLiteral("/.velotrim-installer-XXXXXX.part");

} // namespace

InstallerFile::~InstallerFile()
{
    discard();
}

bool InstallerFile::open(const QString& path, QString* error)
{
    discard();
    if (path.isEmpty() || path.contains(QChar(0))) {
        *error = qt_error_string(ENOENT);
        return false;
    }
    const QFileInfo chosen(path);
    // A rename would take a folder's place only when empty, and never with the operator's leave.
    if (chosen.isDir() && !chosen.isSymLink()) {
        *error = qt_error_string(EISDIR);
        return false;
    }
    auto file = std::make_unique<QTemporaryFile>(chosen.absolutePath() + PartTemplate);
    file->setAutoRemove(false);
    if (!file->open()) {
        *error = file->errorString();
        return false;
    }
    m_path = path;
    m_file = std::move(file);
    return true;
}

qint64 InstallerFile::write(const char* data, qint64 size)
{
    return m_file ? m_file->write(data, size) : -1;
}

bool InstallerFile::flush()
{
    return m_file && m_file->flush() && m_file->error() == QFileDevice::NoError;
}

QString InstallerFile::errorString() const
{
    return m_file ? m_file->errorString() : QString();
}

bool InstallerFile::commit(QString* error)
{
    if (!m_file)
        return false;
    // On the disk before it takes the name: a power cut leaves the old file or the whole new one.
    bool written = flush() && ::fsync(m_file->handle()) == 0;
    if (!written)
        *error = m_file->error() != QFileDevice::NoError ? m_file->errorString() : qt_error_string(errno);
    // Asked while the file is open: where the system makes it without a name, this gives it one.
    const QString name = m_file->fileName();
    m_file->close();
    if (written && m_file->error() != QFileDevice::NoError) {
        written = false;
        *error = m_file->errorString();
    }
    // rename() replaces the name itself: a link there goes, the file it points to stays.
    if (written && std::rename(QFile::encodeName(name).constData(), QFile::encodeName(m_path).constData()) != 0) {
        written = false;
        *error = qt_error_string(errno);
    }
    if (!written) {
        discard();
        return false;
    }
    m_file.reset();
    return true;
}

void InstallerFile::discard()
{
    if (!m_file)
        return;
    m_file->close();
    if (!m_file->remove())
        qDebug("could not remove %s: %s", qUtf8Printable(m_file->fileName()), qUtf8Printable(m_file->errorString()));
    m_file.reset();
}
