#include "common/SettingsText.h"
#include "process/SettingsFile.h"
#include "process/SettingsLines.h"
#include "support/QtPrinters.h"

#include <QByteArray>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

// The settings file is found where Qt keeps it without a settings object (which would read it).
TEST(SettingsFile, IsFoundWhereQtKeepsItWithoutReadingIt)
{
    EXPECT_EQ(SettingsFile::path(), QSettings().fileName());
}

namespace {

struct LinesCase
{
    const char* name;
    QByteArray text;
    qsizetype line; // 0: every line is kept
    const char* what;
    qsizetype more;
};

// What Qt's own reader keeps of a text: the values it reads from it, then reads back after its
// own save of them, and the lines of that save. Each text gets a file of its own, so that Qt's
// cache of a file it read before never answers.
struct QtKeeps
{
    QSettings::SettingsMap read;
    QSettings::SettingsMap readAfterItsSave;
    QList<QByteArray> savedLines;
};

QSettings::SettingsMap valuesOf(const QString& path)
{
    QSettings settings(path, QSettings::IniFormat);
    QSettings::SettingsMap values;
    for (const QString& key : settings.allKeys())
        values.insert(key, settings.value(key));
    return values;
}

QtKeeps whatQtKeeps(const QByteArray& text)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("read.conf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return {};
    file.close();
    QtKeeps kept;
    kept.read = valuesOf(path);
    {
        // A change makes Qt save the file.
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(QStringLiteral("zzz"), 1);
    }
    const QString copy = folder.filePath(QStringLiteral("saved.conf"));
    QFile::copy(path, copy);
    kept.readAfterItsSave = valuesOf(copy);
    kept.readAfterItsSave.remove(QStringLiteral("zzz"));
    QFile saved(copy);
    if (saved.open(QIODevice::ReadOnly))
        kept.savedLines = saved.readAll().split('\n');
    return kept;
}

// The text's line, counted from 1 ("\r\n", "\r" and "\n" each end one).
QByteArray lineOf(const QByteArray& text, qsizetype number)
{
    QByteArray normal = text;
    normal.replace("\r\n", "\n").replace('\r', '\n');
    return normal.split('\n').value(number - 1).trimmed();
}

} // namespace

// Lines Qt reads and keeps (values continued over lines, quoted, escaped, comments' marks inside
// quotes, CRLF, a byte-order mark, before a key or a section) give no false alarm: Qt's own
// reader reads those texts to the values the program's reader reads, and its own save keeps them.
// Each line it would drop or change is found, counted as an editor counts lines: Qt's own save
// of that text no longer holds that line.
TEST(SettingsFile, FindsTheLinesQtWouldNotKeep)
{
    const LinesCase cases[] = {
        {"sound", "[General]\na=1\n\n[Main%20Window]\nx=5\n", 0, "", 0},
        {"continued", "[General]\nk=cont\\\nnued\nm=1\n", 0, "", 0},
        {"quoted over lines", "k=\"multi\nline\"\nm=1\n", 0, "", 0},
        {"quoted marks", "a=\"x;y\"\nb=x#y\nd=q\\\"uote\nf=\"x=y\"\n", 0, "", 0},
        {"CRLF", "[General]\r\na=1\r\n\r\nb=2\r\n", 0, "", 0},
        {"a byte-order mark before a key", "\xEF\xBB\xBF" "a=1\n", 0, "", 0},
        {"a byte-order mark before a header", "\xEF\xBB\xBF[General]\na=1\n", 0, "", 0},
        {"a byte-order mark before a section", "\xEF\xBB\xBF[Main]\na=1\n[Other]\nb=2\n", 0, "", 0},
        {"UTF-8 text", "name=Salle \xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA8\n", 0, "", 0},
        {"no equals sign", "[General]\na=1\nfree text\nb=2\n", 3, "no \"=\" in it", 0},
        {"a # comment", "[General]\n# the wall\na=1\n", 2, "a comment", 0},
        {"a # comment with an equals sign", "# a=b\n", 1, "a comment", 0},
        {"a ; comment", "a=1\r\n; note\r\n", 2, "a comment", 0},
        {"a comment after a value", "a=1 ; was 2\n", 1, "a comment after its value", 0},
        {"text after a header", "[Main] extra\nx=1\n", 1, "text after its section header", 0},
        {"a header without its bracket", "a=1\n[Main\nx=1\n", 2, "a section header without its \"]\"", 0},
        {"a quote never closed", "a=1\nz=\"open\nw=3\n", 2, "a quote that is never closed", 0},
        {"bytes that are no text", "a=1\nb=\xFF\xFE\n", 2, "bytes that are no text", 0},
        {"an overlong form", "b=\xC0\xAF\n", 1, "bytes that are no text", 0},
        {"several", "x\ny\n# z\n", 1, "no \"=\" in it", 2},
    };
    for (const LinesCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<SettingsLines::Damage> found = SettingsLines::firstDamaged(c.text);
        const QtKeeps kept = whatQtKeeps(c.text);
        if (c.line == 0) {
            EXPECT_FALSE(found.has_value()) << found->line << " " << found->what.toStdString();
            EXPECT_FALSE(kept.read.isEmpty());
            EXPECT_EQ(SettingsText::read(c.text), kept.read);
            EXPECT_EQ(kept.readAfterItsSave, kept.read);
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->line, c.line);
        EXPECT_EQ(found->what, QString::fromUtf8(c.what));
        EXPECT_EQ(found->more, c.more);
        EXPECT_FALSE(kept.savedLines.contains(lineOf(c.text, c.line))) << lineOf(c.text, c.line).toStdString();
    }
}

// A file of 100 000 keys is looked at in one pass.
TEST(SettingsFile, LooksAtALargeFileInOnePass)
{
    QByteArray text = "[General]\n";
    for (int i = 0; i < 100000; ++i)
        text += "key" + QByteArray::number(i) + "=" + QByteArray(400, 'v') + "\n";
    EXPECT_FALSE(SettingsLines::firstDamaged(text).has_value());
    text += "last line";
    const auto found = SettingsLines::firstDamaged(text);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->line, 100002);
}
