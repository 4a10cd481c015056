#include "instruments/DownloadFolder.h"

#include "support/QtPrinters.h"
#include "support/ScopedTempFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

bool writeFile(const QString& path, const QByteArray& bytes = "photo")
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// Without a temporary folder (TMPDIR naming one that does not exist, or a file) there is no
// download folder, rather than one in the root folder: the camera says why, nothing is made, and
// nothing is deleted. With one, the folder is in it.
TEST(DownloadFolder, WithoutATemporaryFolderThereIsNoneAndNothingIsMade)
{
    ScopedTempFolder temp;
    ASSERT_TRUE(temp.isValid());
    const QString rootFolder = QStringLiteral("/velotrim-photos-%1").arg(::geteuid());
    const bool rootFolderBefore = QFileInfo::exists(rootFolder);
    const QString aFile = temp.path() + "/a-file";
    ASSERT_TRUE(writeFile(aFile, "x"));
    const struct
    {
        QString temporary;
        QString folder;
        QString said;
    } cases[] = {
        {temp.path() + "/missing", QString(),
         "The camera's download folder cannot be made: the temporary folder " + temp.path() + "/missing does not exist"},
        {aFile, aFile + QStringLiteral("/velotrim-photos-%1").arg(::geteuid()),
         QStringLiteral("The camera's download folder %1/velotrim-photos-%2 cannot be made: Not a directory")
             .arg(aFile)
             .arg(::geteuid())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.temporary.toStdString());
        qputenv("TMPDIR", QFile::encodeName(c.temporary));
        EXPECT_EQ(DownloadFolder::path(), c.folder);
        EXPECT_EQ(DownloadFolder::prepare(), c.said);
        EXPECT_FALSE(DownloadFolder::holds(rootFolder + "/photo.jpg"));
        EXPECT_EQ(QFileInfo::exists(rootFolder), rootFolderBefore);
    }
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    EXPECT_EQ(DownloadFolder::prepare(), QString());
    EXPECT_EQ(QFileInfo(DownloadFolder::path()).absolutePath(), QFileInfo(temp.path()).canonicalFilePath());
}

// The folder may be swapped for a link to another folder at any moment (by this account, in the
// shared temporary folder): a photo is looked at and deleted in the folder as it was opened and
// checked, never in what the name leads to a moment later, so the other folder's file of the same
// name stays, however the swaps and the deletions fall.
TEST(DownloadFolder, APhotoIsDeletedInTheFolderThatWasCheckedNeverThroughALinkSwappedIn)
{
    constexpr int Deletions = 2000;
    ScopedTempFolder temp;
    ASSERT_TRUE(temp.isValid());
    ASSERT_EQ(DownloadFolder::prepare(), QString());
    const QString downloads = DownloadFolder::path();
    QTemporaryDir victimFolder;
    ASSERT_TRUE(victimFolder.isValid());
    const QString victim = victimFolder.filePath("photo.jpg");
    ASSERT_TRUE(writeFile(victim, "the operator's own"));
    const QString photo = downloads + "/photo.jpg";
    const QByteArray name = QFile::encodeName(downloads);
    const QByteArray spare = QFile::encodeName(temp.path() + "/spare");
    ASSERT_EQ(::symlink(QFile::encodeName(victimFolder.path()).constData(), spare.constData()), 0);
    // The photo is written in the folder itself, whichever name it has at the moment.
    const int folder = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::atomic<bool> done{false};
    // The folder and a link to the other folder exchange their names, as fast as can be.
    std::thread swapper([&] {
        while (!done.load()) {
            if (::renameat2(AT_FDCWD, spare.constData(), AT_FDCWD, name.constData(), RENAME_EXCHANGE) != 0)
                std::this_thread::yield();
        }
    });
    int deleted = 0;
    for (int i = 0; i < Deletions && QFileInfo::exists(victim); ++i) {
        const int file = ::openat(folder, "photo.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (file >= 0)
            ::close(file);
        if (DownloadFolder::removePhoto(photo))
            ++deleted;
    }
    ::close(folder);
    done = true;
    swapper.join();
    // The folder back under its name, whichever way the last exchange left it.
    struct stat status{};
    if (::lstat(name.constData(), &status) == 0 && S_ISLNK(status.st_mode))
        ::renameat2(AT_FDCWD, spare.constData(), AT_FDCWD, name.constData(), RENAME_EXCHANGE);
    EXPECT_TRUE(QFileInfo::exists(victim)) << "the other folder's file was deleted through the link";
    EXPECT_GT(deleted, 0) << "no deletion found the folder under its name";
}
