#include "common/OutsideText.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

namespace {

// The whole literal, NUL characters included.
template <qsizetype N>
QString u(const char16_t (&text)[N])
{
    return QString::fromUtf16(text, N - 1);
}

} // namespace

TEST(OutsideText, EveryCharacterThatCouldBreakOrReorderALineIsEscaped)
{
    const struct
    {
        QString text;
        QString shown;
    } cases[] = {
        {u(u"plain text, ünïcödé and 日本"), u(u"plain text, ünïcödé and 日本")},
        {u(u"two\nlines\r\tend"), u(u"two\\nlines\\r\\tend")},
        {u(u"nul\u0000and bell\u0007"), u(u"nul\\u0000and bell\\u0007")},
        {u(u"del\u007F c1\u0085"), u(u"del\\u007F c1\\u0085")},
        {u(u"x\u202Egnp.run"), u(u"x\\u202Egnp.run")},
        {u(u"\u200E\u200F\u061C\u2066\u2069\u202A"), u(u"\\u200E\\u200F\\u061C\\u2066\\u2069\\u202A")},
        {u(u"line\u2028para\u2029"), u(u"line\\u2028para\\u2029")},
        {u(u"emoji \U0001F600 kept"), u(u"emoji \U0001F600 kept")},
        {QString(QChar(0xD800)) + QStringLiteral("x"), u(u"\\uD800x")},
        {QString(), QString()},
    };
    for (const auto& test : cases) {
        const QString shown = OutsideText::shown(test.text, 1000);
        EXPECT_EQ(shown, test.shown) << qPrintable(test.shown);
    }
}

TEST(OutsideText, ALongTextIsCutWithAMarkNeverInsideAnEscapeOrAPair)
{
    EXPECT_EQ(OutsideText::shown(QStringLiteral("abcde"), 5), QStringLiteral("abcde"));
    EXPECT_EQ(OutsideText::shown(QStringLiteral("abcdef"), 5), u(u"abcd\u2026"));
    // The escape of a line break would straddle the bound: the cut falls before it.
    EXPECT_EQ(OutsideText::shown(u(u"abc\ndef"), 5), u(u"abc\u2026"));
    // A pair of surrogates is one character: never split.
    EXPECT_EQ(OutsideText::shown(u(u"abc\U0001F600def"), 5), u(u"abc\u2026"));
    // A megabyte of text costs no more than its bound.
    const QString huge(1 << 20, QLatin1Char('x'));
    EXPECT_EQ(OutsideText::shown(huge, 80).size(), 80);
}

TEST(OutsideText, BytesAreReadAsUtf8AndBoundedBeforeTheyAreDecoded)
{
    EXPECT_EQ(OutsideText::shown(QByteArray("caf\xC3\xA9\n"), 100), u(u"café\\n"));
    EXPECT_EQ(OutsideText::shown(QByteArray("bad \xFF byte"), 100), u(u"bad \uFFFD byte"));
    EXPECT_EQ(OutsideText::shown(QByteArray(1 << 20, 'y'), 10), u(u"yyyyyyyyy\u2026"));
}
