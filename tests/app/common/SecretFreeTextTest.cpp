#include "common/SecretFreeText.h"

#include "support/MessageCapture.h"

#include <QUrl>

#include <gtest/gtest.h>

TEST(SecretFreeText, AnAddressLosesItsUserAndPasswordAndNothingElse)
{
    const struct
    {
        const char* address;
        const char* shown;
    } cases[] = {
        {"operator:secret@10.0.0.5:9000", "10.0.0.5:9000"},
        {"operator:secret@meter.local/m", "meter.local/m"},
        {"http://operator:se@cret@meter/m", "http://meter/m"}, // a password holding '@'
        {"operator:se/cret@host", "host"},                      // a password holding '/'
        {"http://operator:se/cret@meter/m", "http://meter/m"},
        {"https://operator:a/b/c@meter:9000/m@x", "https://meter:9000/m@x"},
        {"operator:se/cr@et@host/p", "host/p"},
        {"operator@meter", "meter"},
        {"meter.local/m@home", "meter.local/m@home"},           // an '@' of the path stays
        {"meter.local:8080/m@home", "meter.local:8080/m@home"},
        {"http://meter.local:8080/m@home", "http://meter.local:8080/m@home"},
        {"10.0.0.5:9000", "10.0.0.5:9000"},
        {"", ""},
    };
    for (const auto& test : cases)
        EXPECT_EQ(SecretFreeText::address(QString::fromUtf8(test.address)), QString::fromUtf8(test.shown)) << test.address;
}

TEST(SecretFreeText, AMessageLosesEveryFormOfTheUrlAndThePassword)
{
    const QUrl url(QStringLiteral("http://operator:s%65cr%20t@127.0.0.1:8080/m"), QUrl::TolerantMode);
    ASSERT_FALSE(url.password().isEmpty());
    for (const QString& message :
         {QStringLiteral("Error transferring %1 - server replied: Not Found").arg(url.toString()),
          QStringLiteral("Error transferring %1 - server replied: Not Found").arg(url.toDisplayString()),
          QStringLiteral("Error transferring %1").arg(url.toString(QUrl::FullyEncoded)),
          QStringLiteral("password %1 refused").arg(url.password())}) {
        const QString shown = SecretFreeText::scrubbed(message, url);
        EXPECT_FALSE(shown.contains(QStringLiteral("secr"))) << qPrintable(shown);
        EXPECT_FALSE(shown.contains(QStringLiteral("s%65cr"))) << qPrintable(shown);
    }
    EXPECT_EQ(SecretFreeText::scrubbed(QStringLiteral("Error transferring %1 - server replied: Not Found").arg(url.toString()), url),
              QStringLiteral("Error transferring http://127.0.0.1:8080/m - server replied: Not Found"));
    // A URL without user information leaves the message as it is.
    EXPECT_EQ(SecretFreeText::scrubbed(QStringLiteral("Connection refused"), QUrl(QStringLiteral("http://h/m"))),
              QStringLiteral("Connection refused"));
}

// The rest of a message stays as it was: no '@' of it grows a user name, and Qt has nothing to
// warn about.
TEST(SecretFreeText, AMessageKeepsEverythingButTheSecret)
{
    const MessageCapture log;
    for (const char* address : {"https://user:s3cret@127.0.0.1:4433/setup.run", "https://user:se%2Fcret@127.0.0.1/setup.run",
                                "https://user:s3%40cret@127.0.0.1/a@b.run"}) {
        const QUrl url(QString::fromUtf8(address));
        ASSERT_TRUE(url.isValid()) << address;
        const QString message = QStringLiteral("Error transferring %1 - mail admin@example.com @ once").arg(url.toString());
        EXPECT_EQ(SecretFreeText::scrubbed(message, url),
                  QStringLiteral("Error transferring %1 - mail admin@example.com @ once").arg(url.toString(QUrl::RemoveUserInfo)))
            << address;
    }
    EXPECT_TRUE(log.warnings().isEmpty()) << log.warnings().join('\n').toStdString();
}
