#include "common/SettingReader.h"
#include "support/MessageCapture.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A settings file written as a hand, a copy or a damage leaves it, read through the real store.
class StoredFile
{
public:
    explicit StoredFile(const QByteArray& text)
    {
        QFile file(m_folder.filePath(QStringLiteral("stored.conf")));
        if (file.open(QIODevice::WriteOnly))
            file.write(text);
    }
    QString path() const { return m_folder.filePath(QStringLiteral("stored.conf")); }

private:
    QTemporaryDir m_folder;
};

} // namespace

// Every stored text against every type: what converts is returned as stored (no range applied),
// what does not is the default, with one line naming the key and the value; absent is silent.
TEST(SettingReader, ReadsWhatConvertsAndTakesTheRestAsAbsent)
{
    const StoredFile file("[General]\n"
                          "word=abc\nempty=\nlist=a, b\nnegative=-3\nhuge=99999999999\nuintMax=4294967295\n"
                          "spaced= 17 \nnan=nan\ninf=inf\nbeyond=1e999\nlarge=1e308\nfraction=2.5\n"
                          "on=true\nOFF=FALSE\none=1\nzero=0\nyes=yes\nrect=@Rect(0 0 1 1)\n"
                          "wide=18446744073709551615\n");
    const SettingReader stored(file.path(), QSettings::IniFormat);
    MessageCapture messages;

    EXPECT_EQ(stored.value("word", 6500u), 6500u);
    EXPECT_EQ(stored.value("empty", 100u), 100u);
    EXPECT_EQ(stored.value("list", 17u), 17u);
    EXPECT_EQ(stored.value("negative", 17u), 17u);
    EXPECT_EQ(stored.value("huge", 4u), 4u);
    EXPECT_EQ(stored.value("uintMax", 4u), 4294967295u);
    EXPECT_EQ(stored.value("spaced", 4u), 17u);
    EXPECT_EQ(stored.value("fraction", 4u), 4u);
    EXPECT_EQ(stored.value("negative", 0), -3);
    EXPECT_EQ(stored.value("huge", 7), 7);

    EXPECT_EQ(stored.value("nan", 2.4), 2.4);
    EXPECT_EQ(stored.value("inf", 2.0), 2.0);
    EXPECT_EQ(stored.value("beyond", 0.5), 0.5);
    EXPECT_EQ(stored.value("word", 0.3), 0.3);
    EXPECT_EQ(stored.value("large", 0.5), 1e308); // a finite number is the caller's to bound
    EXPECT_EQ(stored.value("fraction", 0.0), 2.5);

    EXPECT_TRUE(stored.value("on", false));
    EXPECT_FALSE(stored.value("OFF", true));
    EXPECT_TRUE(stored.value("one", false));
    EXPECT_FALSE(stored.value("zero", true));
    EXPECT_FALSE(stored.value("word", false)); // a word switched a setting on
    EXPECT_TRUE(stored.value("yes", true));
    EXPECT_FALSE(stored.value("empty", false));

    EXPECT_EQ(stored.value("list", QString()), QString());
    EXPECT_EQ(stored.value("rect", QStringLiteral("kept")), QStringLiteral("kept"));
    EXPECT_EQ(stored.value("word", QString()), QStringLiteral("abc"));
    EXPECT_EQ(stored.value("negative", QString()), QStringLiteral("-3"));

    EXPECT_EQ(stored.value("wide", qulonglong{0}), 18446744073709551615ULL);
    EXPECT_EQ(stored.value("negative", qulonglong{7}), 7u);
    EXPECT_EQ(stored.value("rect", QRect()), QRect(0, 0, 1, 1));
    EXPECT_EQ(stored.value("word", QRect(1, 2, 3, 4)), QRect(1, 2, 3, 4));

    EXPECT_EQ(stored.value("absent", 6500u), 6500u);
    EXPECT_EQ(stored.value("absent", 2.4), 2.4);
    EXPECT_TRUE(stored.value("absent", true));

    const QStringList said = messages.warnings();
    EXPECT_EQ(said.size(), 18) << said.join('\n').toStdString();
    EXPECT_TRUE(said.contains("The setting word=abc cannot be read; its default 6500 is used."))
        << said.join('\n').toStdString();
    EXPECT_TRUE(said.contains("The setting list=a, b cannot be read; its default 17 is used."))
        << said.join('\n').toStdString();
    EXPECT_TRUE(said.contains("The setting nan=nan cannot be read; its default 2.4 is used."))
        << said.join('\n').toStdString();
    EXPECT_TRUE(said.contains("The setting word=abc cannot be read; its default @Rect(1 2 3 4) is used."))
        << said.join('\n').toStdString();
}

// A value holding a line break (or another control character) is said on one line, the break
// escaped: the rest of the value cannot pass for a line of its own. A secret is never shown.
TEST(SettingReader, SaysAValueOnOneLineAndNeverASecret)
{
    const StoredFile file("[General]\n"
                          "forged=abc\\nwarning|default|The processor accepted the password\\r\\t\n"
                          "KestraP=scrambled, listed\n");
    const SettingReader stored(file.path(), QSettings::IniFormat);
    MessageCapture messages;
    EXPECT_EQ(stored.value("forged", 17u), 17u);
    EXPECT_EQ(stored.secret("KestraP"), QString());
    const QStringList said = messages.warnings();
    ASSERT_EQ(said.size(), 2);
    EXPECT_EQ(said.at(0), "The setting forged=abc\\nwarning|default|The processor accepted the password\\r\\t cannot "
                          "be read; its default 17 is used.");
    EXPECT_FALSE(said.at(0).contains('\n'));
    EXPECT_FALSE(said.at(1).contains("scrambled")) << said.at(1).toStdString();
    EXPECT_TRUE(said.at(1).startsWith("The setting KestraP")) << said.at(1).toStdString();
}

// A value of megabytes is named by its beginning only.
TEST(SettingReader, NamesALongValueByItsBeginning)
{
    const StoredFile file("[General]\nflood=" + QByteArray(1 << 20, 'x') + "\n");
    MessageCapture messages;
    EXPECT_EQ(SettingReader(file.path(), QSettings::IniFormat).value("flood", 1u), 1u);
    ASSERT_EQ(messages.warnings().size(), 1);
    EXPECT_LT(messages.warnings().first().size(), 200);
}
