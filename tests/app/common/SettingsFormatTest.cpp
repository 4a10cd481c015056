#include "common/SettingsFormat.h"

#include "support/FileSizeLimit.h"
#include "support/MessageCapture.h"
#include "support/QtPrinters.h"
#include "support/TestSettings.h"
#include "support/TinyFileSystem.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The program's settings are saved whole or not at all: a save that fails (a file-size limit, a
// full disk) leaves the old file byte for byte, is said once with its cause, and the change holds
// in memory until a save succeeds, which then keeps it.

namespace {

// The settings of a run that has been going a while: some 70 lines, some 6 kilobytes.
constexpr int StoredKeys = 70;

void storeMany()
{
    QSettings settings;
    for (int i = 0; i < StoredKeys; ++i)
        settings.setValue(QStringLiteral("setting%1").arg(i, 2, 10, QLatin1Char('0')),
                          QStringLiteral("value %1 of a run that has been going for a while now, as runs do").arg(i));
    settings.sync();
}

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file's values as Qt's own reader reads them, from a copy it has never seen.
QSettings::SettingsMap valuesIn(const QString& path)
{
    const QString copy = path + QStringLiteral(".copy.ini");
    QFile::remove(copy);
    QFile::copy(path, copy);
    QSettings::SettingsMap values;
    {
        QSettings settings(copy, QSettings::IniFormat);
        for (const QString& key : settings.allKeys())
            values.insert(key, settings.value(key));
    }
    QFile::remove(copy);
    return values;
}

// The hidden new files a save leaves behind when it fails (none may stay).
QStringList leftBehind(const QString& folder)
{
    QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    left.removeIf([](const QString& name) { return !name.startsWith(QLatin1Char('.')); });
    return left;
}

class SettingsSavesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SettingsFormat::install();
        TestSettings::clearSettings();
        storeMany();
        m_path = QSettings().fileName();
        m_before = bytesOf(m_path);
        ASSERT_GT(m_before.size(), 5000);
    }
    void TearDown() override { TestSettings::clearSettings(); }

    QString m_path;
    QByteArray m_before;
};

} // namespace

// Under a file-size limit smaller than the new file, the save fails with "File too large": the old
// file stays byte for byte, the failure is said once (a second change under the limit says
// nothing more), and once a save succeeds both changes are in the file with every other key. A
// limit the new file just fits is no failure at all.
TEST_F(SettingsSavesTest, ASaveOverTheFileSizeLimitKeepsTheOldFileAndIsSaidOnce)
{
    const QString tooLarge = QString::fromLocal8Bit(std::strerror(EFBIG));
    QSignalSpy said(&SettingsSaves::instance(), &SettingsSaves::failed);
    MessageCapture messages;
    {
        const FileSizeLimit limit(2048);
        SettingsSaves::store(QStringLiteral("gamma"), 2.2);
        EXPECT_EQ(bytesOf(m_path), m_before);
        SettingsSaves::store(QStringLiteral("targetCCT"), 5000);
        EXPECT_EQ(bytesOf(m_path), m_before);
        EXPECT_EQ(QSettings().value(QStringLiteral("gamma")).toDouble(), 2.2) << "the change holds meanwhile";
    }
    ASSERT_EQ(said.size(), 1);
    const QString sentence = said.at(0).at(0).toString();
    EXPECT_TRUE(sentence.contains(m_path)) << sentence.toStdString();
    EXPECT_TRUE(sentence.contains(tooLarge)) << sentence.toStdString();
    EXPECT_EQ(messages.warnings().filter(tooLarge).size(), 1) << messages.messages().join('\n').toStdString();
    EXPECT_EQ(leftBehind(QFileInfo(m_path).absolutePath()), QStringList());

    SettingsSaves::store(QStringLiteral("steps"), 9);
    const QSettings::SettingsMap saved = valuesIn(m_path);
    EXPECT_EQ(saved.value(QStringLiteral("gamma")).toDouble(), 2.2);
    EXPECT_EQ(saved.value(QStringLiteral("targetCCT")).toInt(), 5000);
    EXPECT_EQ(saved.value(QStringLiteral("steps")).toInt(), 9);
    EXPECT_EQ(saved.value(QStringLiteral("setting69")).toString(), "value 69 of a run that has been going for a while now, as runs do");
    EXPECT_EQ(saved.size(), StoredKeys + 3);
    EXPECT_EQ(said.size(), 1);
    EXPECT_FALSE(messages.messages().filter(QStringLiteral("saved to %1 again").arg(m_path)).isEmpty());

    // At the limit's edge: a file that fits it exactly is saved, one byte more is not.
    const qint64 fits = bytesOf(m_path).size() + QByteArray("edge=1\n").size();
    for (const qint64 limit : {fits, fits - 1}) {
        SCOPED_TRACE(limit);
        const QByteArray before = bytesOf(m_path);
        {
            const FileSizeLimit limited{rlim_t(limit)};
            SettingsSaves::store(QStringLiteral("edge"), 1);
        }
        if (limit == fits) {
            EXPECT_EQ(bytesOf(m_path).size(), fits);
        } else {
            EXPECT_EQ(bytesOf(m_path), before);
        }
        QSettings().remove(QStringLiteral("edge"));
    }
}

// On a full disk the save fails with "No space left on device" (or, where not even Qt's lock on
// the settings could be made, says so), whatever room is left: the old file stays byte for byte,
// no new file is left beside it, and the failure is said once. With room enough the same change
// is saved.
TEST_F(SettingsSavesTest, ASaveOnAFullDiskKeepsTheOldFileAndIsSaidOnce)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    struct Case
    {
        int pagesFree;
        bool saved;
    };
    for (const Case& c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{8, true}}) {
        SCOPED_TRACE(c.pagesFree);
        TinyFileSystem disk(64);
        if (!disk.mounted())
            GTEST_SKIP() << disk.why().toStdString();
        const QString config = disk.filePath(QStringLiteral("config"));
        ASSERT_TRUE(QDir().mkpath(config + QStringLiteral("/Corvane")));
        QSettings::setPath(SettingsFormat::format(), QSettings::UserScope, config);
        const auto restore = qScopeGuard(
            [] { QSettings::setPath(SettingsFormat::format(), QSettings::UserScope, TestSettings::configFolder()); });
        const QString path = config + QStringLiteral("/Corvane/Velotrim.conf");
        ASSERT_TRUE(QFile::copy(m_path, path));
        ASSERT_EQ(bytesOf(path), m_before);

        // The rest of the disk filled, then as many pages freed as the case leaves.
        const QByteArray filler = QFile::encodeName(disk.filePath(QStringLiteral("filler")));
        const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const QByteArray block(int(page), 'f');
        off_t size = 0;
        while (::write(fd, block.constData(), size_t(block.size())) == block.size())
            size += block.size();
        ASSERT_EQ(errno, ENOSPC);
        ASSERT_EQ(::ftruncate(fd, size - off_t(c.pagesFree) * page), 0);
        ::close(fd);

        QSignalSpy said(&SettingsSaves::instance(), &SettingsSaves::failed);
        SettingsSaves::store(QStringLiteral("gamma"), 2.2);
        SettingsSaves::store(QStringLiteral("gamma"), 2.3);
        if (c.saved) {
            EXPECT_EQ(said.size(), 0);
            EXPECT_EQ(valuesIn(path).value(QStringLiteral("gamma")).toDouble(), 2.3);
        } else {
            EXPECT_EQ(bytesOf(path), m_before);
            ASSERT_EQ(said.size(), 1);
            const QString sentence = said.at(0).at(0).toString();
            EXPECT_TRUE(sentence.contains(QString::fromLocal8Bit(std::strerror(ENOSPC)))
                        || sentence.contains(QStringLiteral("its lock could not be written")))
                << sentence.toStdString();
            // Room again: the save that was refused is made.
            QFile::remove(QString::fromLocal8Bit(filler));
            SettingsSaves::store(QStringLiteral("steps"), 9);
            EXPECT_EQ(valuesIn(path).value(QStringLiteral("gamma")).toDouble(), 2.3);
        }
        EXPECT_EQ(leftBehind(config + QStringLiteral("/Corvane")), QStringList());
        TestSettings::clearSettings();
    }
}
