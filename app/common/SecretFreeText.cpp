#include "common/SecretFreeText.h"

#include <QUrl>

namespace SecretFreeText {

namespace {
// Stands where a password was.
const QString Hidden = QStringLiteral("***");
} // namespace

QString address(const QString& address)
{
    // The user information ends at the last '@' before the path: a password may hold '@' itself.
    const qsizetype pathStart = address.indexOf(QLatin1Char('/'), address.indexOf(QStringLiteral("//")) + 2);
    const QString authority = pathStart < 0 ? address : address.left(pathStart);
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return address;
    const qsizetype schemeEnd = authority.indexOf(QStringLiteral("://"));
    const qsizetype userStart = schemeEnd < 0 ? 0 : schemeEnd + 3;
    if (at < userStart)
        return address;
    return address.left(userStart) + address.mid(at + 1);
}

QString scrubbed(const QString& text, const QUrl& url)
{
    if (url.userInfo().isEmpty())
        return text;
    QString result = text;
    const QString bare = url.toString(QUrl::RemoveUserInfo);
    for (const QString& form : {url.toString(QUrl::FullyEncoded), url.toString(), url.toDisplayString(),
                                url.toString(QUrl::PrettyDecoded)}) {
        if (!form.isEmpty())
            result.replace(form, bare);
    }
    // Whatever form a message found for it, the password itself goes.
    for (const QString& password : {url.password(QUrl::FullyDecoded), url.password(QUrl::FullyEncoded)}) {
        if (!password.isEmpty())
            result.replace(password, Hidden);
    }
    return result;
}

} // namespace SecretFreeText
