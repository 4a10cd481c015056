#include "common/OutsideFile.h"

#include "support/Fifo.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// Every kind of thing that can stand at a path the program reads, opened as a reader opens it:
// the regular file (and, where links are followed, a link to one) is read, everything else is
// refused at once with what it is, never waited on.
TEST(OutsideFile, OpensRegularFilesOnlyAndNeverWaits)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString regular = folder.filePath("regular.ini");
    ASSERT_TRUE(writeFile(regular, "[General]\nkey=1\n"));
    const QString link = folder.filePath("link.ini");
    ASSERT_TRUE(QFile::link(regular, link));
    const QString dangling = folder.filePath("dangling.ini");
    ASSERT_TRUE(QFile::link(folder.filePath("gone.ini"), dangling));
    const QString linkToFolder = folder.filePath("linkToFolder");
    ASSERT_TRUE(QFile::link(folder.path(), linkToFolder));
    Fifo fifo(folder.filePath("pipe.ini").toStdString());
    ASSERT_TRUE(fifo.made());
    const QString pipe = QString::fromStdString(fifo.path());

    using Links = OutsideFile::Links;
    const struct
    {
        QString path;
        Links links;
        QString refusal; // empty: read
    } cases[] = {
        {regular, Links::Followed, {}},
        {regular, Links::Refused, {}},
        {link, Links::Followed, {}},
        {link, Links::Refused, "it is a link"},
        {dangling, Links::Followed, "it cannot be opened: No such file or directory"},
        {dangling, Links::Refused, "it is a link"},
        {linkToFolder, Links::Followed, "it is a folder"},
        {folder.filePath("missing.ini"), Links::Followed, "it cannot be opened: No such file or directory"},
        {folder.path(), Links::Followed, "it is a folder"},
        {pipe, Links::Followed, "it is a named pipe"},
        {pipe, Links::Refused, "it is a named pipe"},
        {"/dev/null", Links::Followed, "it is a device"},
        {":/no/such/resource", Links::Followed, "it cannot be opened: No such file or directory"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.path.toStdString());
        QFile file;
        QString refusal;
        bool opened = false;
        ASSERT_TRUE(fifo.callReturns([&] { opened = OutsideFile::open(test.path, file, refusal, test.links); }));
        EXPECT_EQ(opened, test.refusal.isEmpty());
        EXPECT_EQ(refusal, test.refusal);
        EXPECT_EQ(file.isOpen(), opened);
        if (opened) {
            EXPECT_EQ(file.readAll(), QByteArray("[General]\nkey=1\n"));
        }
    }
}

// What stands at a path, asked without opening it for reading: a regular file (also one nobody
// may read, and a link to one where links are followed) and nothing at all are no answer;
// everything else is named, links by what they lead to where they are followed, and nothing is
// ever waited on.
TEST(OutsideFile, SaysWhatStandsAtAPathWithoutWaiting)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString regular = folder.filePath("regular.ini");
    ASSERT_TRUE(writeFile(regular, "a=1\n"));
    const QString unreadable = folder.filePath("unreadable.ini");
    ASSERT_TRUE(QFile::copy(regular, unreadable));
    ASSERT_TRUE(QFile::setPermissions(unreadable, QFileDevice::WriteOwner));
    Fifo fifo(folder.filePath("pipe.ini").toStdString());
    ASSERT_TRUE(fifo.made());
    const QString pipe = QString::fromStdString(fifo.path());
    const QString link = folder.filePath("link.ini");
    ASSERT_TRUE(QFile::link(regular, link));
    const QString dangling = folder.filePath("dangling.ini");
    ASSERT_TRUE(QFile::link(folder.filePath("gone.ini"), dangling));
    const QString linkToPipe = folder.filePath("linkToPipe.ini");
    ASSERT_TRUE(QFile::link(pipe, linkToPipe));
    const QString linkToFolder = folder.filePath("linkToFolder");
    ASSERT_TRUE(QFile::link(folder.path(), linkToFolder));

    using Links = OutsideFile::Links;
    const struct
    {
        QString path;
        Links links;
        QString what;
    } cases[] = {
        {regular, Links::Followed, {}},
        {regular, Links::Refused, {}},
        {unreadable, Links::Refused, {}},
        {folder.filePath("missing.ini"), Links::Followed, {}},
        {folder.filePath("missing/deeper.ini"), Links::Refused, {}},
        {link, Links::Followed, {}},
        {link, Links::Refused, "a link"},
        {dangling, Links::Followed, "a link to nothing"},
        {dangling, Links::Refused, "a link"},
        {linkToPipe, Links::Followed, "a link to a named pipe"},
        {linkToFolder, Links::Followed, "a link to a folder"},
        {folder.path(), Links::Followed, "a folder"},
        {pipe, Links::Followed, "a named pipe"},
        {pipe, Links::Refused, "a named pipe"},
        {"/dev/null", Links::Followed, "a device"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.path.toStdString());
        QString what;
        ASSERT_TRUE(fifo.callReturns([&] { what = OutsideFile::whatElse(test.path, test.links); }));
        EXPECT_EQ(what, test.what);
    }
    EXPECT_TRUE(QFileInfo::exists(pipe));
}
