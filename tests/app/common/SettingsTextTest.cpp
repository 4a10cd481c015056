#include "common/SettingsText.h"

#include "support/QtPrinters.h"

#include <QDateTime>
#include <QFile>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The program reads and writes its settings' text itself; Qt's own INI reader and writer, which
// the files have always been read and written with, are the reference: a text reads the same
// either way, and what either writes reads back the same.

namespace {

// What Qt's own reader makes of the text: every key with its value. Each text gets a file of its
// own, so that Qt's cache of a file it read before never answers.
QSettings::SettingsMap readByQt(const QByteArray& text)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("read.ini"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return {};
    file.close();
    QSettings settings(path, QSettings::IniFormat);
    QSettings::SettingsMap values;
    for (const QString& key : settings.allKeys()) {
        // A key no one can ask Qt for ("", "/e": Qt's lookups drop a leading "/") is no value.
        if (!key.isEmpty() && !key.startsWith(QLatin1Char('/')))
            values.insert(key, settings.value(key));
    }
    return values;
}

// What Qt's own writer makes of the values.
QByteArray writtenByQt(const QSettings::SettingsMap& values)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("written.ini"));
    {
        QSettings settings(path, QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            settings.setValue(it.key(), it.value());
    }
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Values of every kind a setting is stored as, with the characters that need quoting or escaping,
// under keys that need escaping, in sections of their own and in the one Qt calls General.
QSettings::SettingsMap oddValues()
{
    const QDateTime when(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);
    return {
        {"plain", "value"},
        {"empty", ""},
        {"blanks", "  lead and trail  "},
        {"quotes", "say \"so\""},
        {"separators", "a,b;c=d#e"},
        {"backslashes", "C:\\Users\\op\\cal.tsv"},
        {"controls", QString("tab\there\nnew line\rreturn") + QChar(1) + "a" + QChar(0x1f) + "7"},
        {"nul", QString("before") + QChar(0) + "after"},
        {"at", "@home"},
        {"atat", "@@twice"},
        {"at look-alike", "@Rect(1 2 3 4)"},
        {"non-ASCII", QString::fromUtf8("Salle \xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xE5\xAE\x89 \xF0\x9F\x8E\xA8 \x7F")},
        {"long", QString(5000, QLatin1Char('x'))},
        {"path with spaces", "/home/op/My Walls/run 1.tsv"},
        {"bool", true},
        {"int", -42},
        {"uint", 4000000000u},
        {"long long", qlonglong(1) << 60},
        {"double", 0.1},
        {"float", 2.5f},
        {"rect", QRect(-1, 2, 300, 400)},
        {"size", QSize(640, 480)},
        {"point", QPoint(-5, 6)},
        {"bytes", QByteArray("\x00\x01\xff\x7f ab", 7)},
        {"when", when},
        {"invalid", QVariant()},
        {"no list", QStringList()},
        {"one item", QStringList{"x"}},
        {"items", QStringList{"x", " y ", "z,w", "@at", ""}},
        {"values", QVariantList{1, "two", QRect(1, 2, 3, 4)}},
        {"one value", QVariantList{3}},
        {"MainWindow/geometry", QRect(10, 20, 800, 600)},
        {"Main Window/x", 5},
        {"general/lower", 1},
        {"a/b/c", "nested"},
        {QString::fromUtf8("cl\xC3\xA9 %=/percent"), "key"},
        {"selectedLdm10.0.0.1", 7},
    };
}

} // namespace

// What the program writes, Qt's reader reads as it reads what Qt writes itself: every value of
// every kind comes back the same.
TEST(SettingsText, WhatIsWrittenReadsBackInQtAsQtsOwn)
{
    const QSettings::SettingsMap values = oddValues();
    const QSettings::SettingsMap asQtWrites = readByQt(writtenByQt(values));
    ASSERT_EQ(asQtWrites.size(), values.size());
    const QSettings::SettingsMap asWritten = readByQt(SettingsText::write(values));
    for (auto it = asQtWrites.cbegin(); it != asQtWrites.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        ASSERT_TRUE(asWritten.contains(it.key()));
        EXPECT_EQ(asWritten.value(it.key()), it.value());
    }
    EXPECT_EQ(asWritten.size(), asQtWrites.size());
}

// Texts as Qt writes them and as people edit them read as Qt reads them, value for value: what
// a file held before the program read it itself holds the same.
TEST(SettingsText, ReadsWhatQtReads)
{
    const QByteArray texts[] = {
        writtenByQt(oddValues()),
        "[General]\na=1\n\n[Main%20Window]\nx=5\n",
        "[General]\nk=cont\\\nnued\nm=1\n",
        "k=\"multi\nline\"\nm=1\n",
        "a=\"x;y\"\nb=x#y\nd=q\\\"uote\nf=\"x=y\"\n",
        "[General]\r\na=1\r\n\r\nb=2\r\n",
        "\r[General]\ra=1\r\rb=2\r",
        "\xEF\xBB\xBF" "a=1\n",
        "\xEF\xBB\xBF[General]\na=1\n[Main]\nb=2\n",
        "name=Salle \xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA8\n",
        "[General]\na=1\nfree text\nb=2\n",
        "[General]\n# the wall\na=1\n",
        "# a=b\n",
        "a=1\r\n; note\r\n  ;indented note\nb=2\n",
        "a=1 ; was 2\nb = \"x\" y , \"z\"\n",
        "[Main] extra\nx=1\n",
        "a=1\n[Main\nx=1\n",
        "a=1\nz=\"open\nw=3\n",
        "a=1\nb=\xFF\xFE\n",
        "b=\xC0\xAF\n",
        "x\ny\n# z\n",
        "[%General]\na=1\n[general]\nb=2\n[a%2Fb]\nc=3\n[x\\y]\nd=4\n[]\ne=5\n",
        "k%U00e9y=1\nk\\y=2\n  spaced key  =  v  \nk%zz=3\nk%U12=4\nk%=5\n",
        "a=\\x41\\101\\q\\a\\?\\'\\x\\xZ\nb=\\x4142g\\0\\1234\nc=x  \\\nd=\"  \"  tail  \ne=,\nf=a,\n",
        "a=@Invalid()\nb=@ByteArray(raw)\nc=@String(s)\nd=@Rect(1 2 3)\ne=@Size(1 2)\nf=@Point(3 4)\n"
        "g=@Unknown(1)\nh=@@x\ni=@\nj=x, @Invalid(), @@y\nk=x, @@y\n",
        "a=\"un\"quo\"ted\" rest\nb=\"x\",\"y\" , \"\"\nc=  , ,  \n",
        "a==b\n=c\n  =\nd\\\r\ne=f\n",
        "[s]\na=1\n[t]\na=2\n[s]\nb=3\na=4\n",
    };
    for (const QByteArray& text : texts) {
        SCOPED_TRACE(text.toStdString());
        const QSettings::SettingsMap byQt = readByQt(text);
        QSettings::SettingsMap read = SettingsText::read(text);
        read.removeIf([](const auto& item) { return item.key().isEmpty() || item.key().startsWith(QLatin1Char('/')); });
        EXPECT_EQ(read.keys(), byQt.keys());
        for (auto it = byQt.cbegin(); it != byQt.cend(); ++it)
            EXPECT_EQ(read.value(it.key()), it.value()) << it.key().toStdString();
    }
}

// A text the program wrote reads back to the values written, by the program as by Qt.
TEST(SettingsText, ReadsBackWhatItWrote)
{
    const QSettings::SettingsMap values = oddValues();
    const QByteArray text = SettingsText::write(values);
    EXPECT_EQ(SettingsText::read(text), readByQt(text));
    // Written again, the text is the same: a save of unchanged values changes no byte.
    EXPECT_EQ(SettingsText::write(SettingsText::read(text)), SettingsText::write(readByQt(text)));
}
