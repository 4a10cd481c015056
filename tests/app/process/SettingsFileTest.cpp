#include "process/SettingsFile.h"
#include "process/SettingsLines.h"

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

// What Qt's own reader makes of the text: whether it reports a damaged format.
bool qtFindsItDamaged(const QByteArray& text)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("read.conf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return false;
    file.close();
    QSettings settings(path, QSettings::IniFormat);
    settings.allKeys();
    return settings.status() == QSettings::FormatError;
}

} // namespace

// Lines Qt reads and keeps (values continued over lines, quoted, escaped, comments' marks inside
// quotes, CRLF, a byte-order mark) give no false alarm; each line it would drop or change is
// found, counted as an editor counts lines. Where Qt itself sees damage, so do these.
TEST(SettingsFile, FindsTheLinesQtWouldNotKeep)
{
    const LinesCase cases[] = {
        {"sound", "[General]\na=1\n\n[Main%20Window]\nx=5\n", 0, "", 0},
        {"continued", "[General]\nk=cont\\\nnued\nm=1\n", 0, "", 0},
        {"quoted over lines", "k=\"multi\nline\"\nm=1\n", 0, "", 0},
        {"quoted marks", "a=\"x;y\"\nb=x#y\nd=q\\\"uote\nf=\"x=y\"\n", 0, "", 0},
        {"CRLF", "[General]\r\na=1\r\n\r\nb=2\r\n", 0, "", 0},
        {"a byte-order mark before a key", "\xEF\xBB\xBF" "a=1\n", 0, "", 0},
        {"a byte-order mark before a header", "\xEF\xBB\xBF[General]\na=1\n", 1,
         "a byte-order mark before its section header", 0},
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
        if (c.line == 0) {
            EXPECT_FALSE(found.has_value()) << found->line << " " << found->what.toStdString();
            EXPECT_FALSE(qtFindsItDamaged(c.text));
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->line, c.line);
        EXPECT_EQ(found->what, QString::fromUtf8(c.what));
        EXPECT_EQ(found->more, c.more);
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
