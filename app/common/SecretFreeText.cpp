#include "common/SecretFreeText.h"

#include <QUrl>

#include <algorithm>

namespace SecretFreeText {

namespace {

// Stands where a password was.
const QString Hidden = QStringLiteral("***");
constexpr uint HighestPort = 65535;
constexpr qsizetype LongestPort = 5;

// Whether the text between a ':' and a '/' is a port ("host:8080/m"), not the start of a password
// that holds '/' ("operator:se/cret@host").
bool isPort(QStringView text)
{
    if (text.isEmpty() || text.size() > LongestPort)
        return false;
    if (!std::all_of(text.begin(), text.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }))
        return false;
    return text.toUInt() <= HighestPort;
}

} // namespace

QString address(const QString& address)
{
    const qsizetype firstAt = address.indexOf(QLatin1Char('@'));
    if (firstAt < 0)
        return address;
    // A "://" after the first '@' is part of a password, not the scheme's end.
    const qsizetype schemeEnd = address.indexOf(QStringLiteral("://"));
    const qsizetype userStart = schemeEnd >= 0 && schemeEnd < firstAt ? schemeEnd + 3 : 0;
    const qsizetype slash = address.indexOf(QLatin1Char('/'), userStart);
    if (slash >= 0 && slash < firstAt) {
        // A '/' before any '@' starts the path ("meter.local/m@home", "meter:8080/m@home"),
        // unless a ':' before it is followed by no port: then it lies inside a password.
        const qsizetype colon = address.indexOf(QLatin1Char(':'), userStart);
        if (colon < 0 || colon > slash || isPort(QStringView(address).mid(colon + 1, slash - colon - 1)))
            return address;
    }
    // The user information ends at the last '@' before the path that follows the first one: a
    // password may hold '@' itself.
    const qsizetype pathStart = address.indexOf(QLatin1Char('/'), firstAt);
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'), pathStart < 0 ? -1 : pathStart - 1);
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
    for (const QString& password : {url.password(QUrl::FullyDecoded), url.password(QUrl::PrettyDecoded),
                                    url.password(QUrl::FullyEncoded)}) {
        if (!password.isEmpty())
            result.replace(password, Hidden);
    }
    return result;
}

} // namespace SecretFreeText
