#include "update/InstallerFile.h"

#include "formats/ReplacingFile.h"

#include <QFile>

#include <cerrno>

namespace {

QString causeOf(const ReplacingFile& file)
{
    return QString::fromLocal8Bit(file.cause().c_str());
}

} // namespace

InstallerFile::InstallerFile() = default;

InstallerFile::~InstallerFile() = default;

bool InstallerFile::open(const QString& path, QString* error)
{
    discard();
    if (path.isEmpty() || path.contains(QChar(0))) {
        *error = qt_error_string(ENOENT);
        return false;
    }
    // The operator chose the name: a link there is replaced by the installer, never written.
    auto file = std::make_unique<ReplacingFile>(QFile::encodeName(path).toStdString(), ReplacingFile::Links::Replaced);
    if (!file->isOpen()) {
        *error = causeOf(*file);
        return false;
    }
    m_path = path;
    m_file = std::move(file);
    return true;
}

qint64 InstallerFile::write(const char* data, qint64 size)
{
    return m_file && m_file->write(data, std::size_t(size)) ? size : -1;
}

bool InstallerFile::flush()
{
    return m_file && m_file->stream().flush() && m_file->error() == 0;
}

QString InstallerFile::errorString() const
{
    return m_file ? causeOf(*m_file) : QString();
}

bool InstallerFile::commit(QString* error)
{
    if (!m_file)
        return false;
    // Synced, then renamed: a power cut leaves the old file or the whole new one.
    const bool written = m_file->commit();
    if (!written)
        *error = causeOf(*m_file);
    m_file.reset();
    return written;
}

void InstallerFile::discard()
{
    // The replacing file removes its new file when it goes without a commit.
    m_file.reset();
}
