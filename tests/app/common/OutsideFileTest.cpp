#include "common/OutsideFile.h"

#include "support/Fifo.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Every kind of thing that can stand at a path the program reads, opened as a reader opens it:
// the regular file (and, where links are followed, a link to one) is read, everything else is
// refused at once with what it is, never waited on.
TEST(OutsideFile, OpensRegularFilesOnlyAndNeverWaits)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString regular = folder.filePath("regular.ini");
    {
        QFile file(regular);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[General]\nkey=1\n");
    }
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
