#pragma once

#include <sys/mount.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

// A real full disk: a memory file system of a few kilobytes mounted on a fresh folder while this
// lives, whose writes fail with ENOSPC ("No space left on device") once it is full. Mounting needs
// the right to mount (root, as in the test container); without it mounted() is false and why()
// says so, for the test to skip.
class TinyFileSystem {
public:
    explicit TinyFileSystem(unsigned kilobytes)
    {
        if (!m_folder.isValid()) {
            m_why = QStringLiteral("no temporary folder");
            return;
        }
        const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k,mode=0700";
        if (::mount("tmpfs", QFile::encodeName(m_folder.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.constData())
            != 0) {
            m_why = QStringLiteral("cannot mount a file system here: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        m_mounted = true;
    }
    ~TinyFileSystem()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_folder.path()).constData(), MNT_DETACH);
    }
    TinyFileSystem(const TinyFileSystem&) = delete;
    TinyFileSystem& operator=(const TinyFileSystem&) = delete;

    bool mounted() const { return m_mounted; }
    QString why() const { return m_why; }
    QString filePath(const QString& name) const { return QDir(m_folder.path()).filePath(name); }
    QStringList files() const { return QDir(m_folder.path()).entryList(QDir::Files | QDir::Hidden); }

private:
    QTemporaryDir m_folder;
    bool m_mounted = false;
    QString m_why;
};
