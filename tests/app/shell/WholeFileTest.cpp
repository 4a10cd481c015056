#include "shell/WholeFile.h"
#include "support/FileSizeLimit.h"
#include "support/Fifo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

// The program's whole-file saves follow the policy the library's writer follows too: the target
// is a regular file or absent, anything else is refused before anything is written and stays as
// it was, a link is never written through, a failure names the first cause and whether it was the
// opening or the writing, and no new file is left behind.

namespace {

const QByteArray kOld = "the old file\n";

WholeFile::Result writeBytes(const QString& path, const QByteArray& bytes)
{
    return WholeFile::write(path, [&bytes](QIODevice& file) { file.write(bytes); });
}

bool writeOld(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(kOld) == kOld.size();
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What has the name, to see that it stayed as it was.
QString kindOf(const QString& path)
{
    struct stat status{};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return QStringLiteral("absent");
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("link to ") + QFileInfo(path).symLinkTarget();
    if (S_ISFIFO(status.st_mode))
        return QStringLiteral("FIFO");
    if (S_ISCHR(status.st_mode))
        return QStringLiteral("device %1").arg(status.st_rdev);
    if (S_ISDIR(status.st_mode))
        return QStringLiteral("folder");
    return QStringLiteral("file of %1 bytes").arg(status.st_size);
}

} // namespace

TEST(WholeFile, WhatIsNoRegularFileIsRefusedAndStaysAsItWas)
{
    QTemporaryDir dir;
    const QString elsewhere = dir.filePath("elsewhere.txt");
    ASSERT_TRUE(writeOld(elsewhere));
    const QString link = dir.filePath("link.txt");
    const QString dangling = dir.filePath("dangling.txt");
    const QString nowhere = dir.filePath("made-through-the-link.txt");
    ASSERT_TRUE(QFile::link(elsewhere, link));
    ASSERT_TRUE(QFile::link(nowhere, dangling));
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    const Fifo fifo(dir.filePath("fifo.txt").toStdString());
    ASSERT_TRUE(fifo.made());

    struct Case
    {
        const char* name;
        QString path;
        QString error;
    };
    const QString linkRefused = QStringLiteral("that is a link, and a save never writes through one");
    QList<Case> cases = {
        {"a link to a regular file", link, linkRefused},
        {"a link to nothing yet", dangling, linkRefused},
        {"a FIFO nobody reads", QString::fromStdString(fifo.path()), QStringLiteral("that is no ordinary file")},
        {"a folder", dir.filePath("folder"), QStringLiteral("a folder has that name")},
    };
    if (QFileInfo("/dev/null").exists())
        cases.append({"a device", QStringLiteral("/dev/null"), QStringLiteral("that is no ordinary file")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString before = kindOf(c.path);
        WholeFile::Result result;
        ASSERT_TRUE(fifo.callReturns([&] { result = writeBytes(c.path, "new\n"); })) << "the save waited";
        EXPECT_EQ(result.failure, WholeFile::Failure::Open);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(kindOf(c.path), before);
    }
    EXPECT_EQ(contentOf(elsewhere), kOld);
    EXPECT_EQ(kindOf(nowhere), "absent");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System),
              (QStringList{"dangling.txt", "elsewhere.txt", "fifo.txt", "folder", "link.txt"}))
        << "no new file is left behind";
}

// A write that fails under way is told as a failed write, with the first cause, whether the first
// write fails or a later one; the old file stays whole and no new file is left.
TEST(WholeFile, AWriteThatFailsUnderWayIsToldAsAFailedWrite)
{
    for (const rlim_t limit : {rlim_t(4), rlim_t(4096)}) {
        SCOPED_TRACE(limit);
        QTemporaryDir dir;
        const QString path = dir.filePath("saved.txt");
        ASSERT_TRUE(writeOld(path));
        WholeFile::Result result;
        {
            const FileSizeLimit limited(limit);
            result = WholeFile::write(path, [](QIODevice& file) {
                for (int i = 0; i < 64; ++i)
                    file.write(QByteArray(1024, 'x'));
            });
        }
        EXPECT_EQ(result.failure, WholeFile::Failure::Write);
        EXPECT_EQ(result.error, QString::fromLocal8Bit(std::strerror(EFBIG)));
        EXPECT_EQ(contentOf(path), kOld);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"saved.txt"});
    }
}

// A link that stands at the name only now and then (another account swapping it in and out of a
// shared folder) is never written through: each save replaces the name itself or is refused, and
// the file the link names stays as it was, however the swaps and the saves fall.
TEST(WholeFile, ALinkSwappedInAndOutOfTheNameIsNeverWrittenThrough)
{
    constexpr int Saves = 300;
    QTemporaryDir dir;
    const QString victim = dir.filePath("victim.txt");
    ASSERT_TRUE(writeOld(victim));
    const QString path = dir.filePath("saved.txt");
    const QByteArray target = QFile::encodeName(path);
    const QByteArray spare = QFile::encodeName(dir.filePath("spare.tmp"));
    const QByteArray regular = QFile::encodeName(dir.filePath("regular.tmp"));
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), spare.constData()), 0);
    ASSERT_TRUE(writeBytes(path, "first\n").ok());
    std::atomic<bool> done{false};
    // Exchanges what has the name with a link to the victim kept beside it, as fast as it can, so
    // that the name is a regular file and a link in turn; where the file system cannot exchange
    // two names, a link and a regular file are each renamed onto the name in turn.
    const auto isLink = [](const QByteArray& name) {
        struct stat status{};
        return ::lstat(name.constData(), &status) == 0 && S_ISLNK(status.st_mode);
    };
    std::thread swapper([&] {
        while (!done.load()) {
            // A save that took the name while the link had it replaced the link: a new one.
            if (!isLink(spare) && !isLink(target)) {
                ::unlink(spare.constData());
                ::symlink(QFile::encodeName(victim).constData(), spare.constData());
            }
            if (::renameat2(AT_FDCWD, spare.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) == 0)
                continue;
            ::unlink(spare.constData());
            if (::symlink(QFile::encodeName(victim).constData(), spare.constData()) == 0)
                ::rename(spare.constData(), target.constData());
            const int fd = ::open(regular.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::close(fd);
                ::rename(regular.constData(), target.constData());
            }
        }
    });
    int saved = 0;
    for (int i = 0; i < Saves; ++i) {
        if (writeBytes(path, "new\n").ok())
            ++saved;
    }
    done = true;
    swapper.join();
    EXPECT_EQ(contentOf(victim), kOld);
    EXPECT_GT(saved, 0) << "no save found the name free of the link";
}
