#include "display/ProcessorReplyText.h"

#include "common/OutsideText.h"
#include "display/http/http_client_context.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <initializer_list>

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

QString translated(const char* text)
{
    return QCoreApplication::translate("Kestra", text);
}

bool isOneOf(const error_code& error, std::initializer_list<error_code> codes)
{
    return std::find(codes.begin(), codes.end(), error) != codes.end();
}

// The text a reader sees of markup (the title first, where a page has one): without comments,
// scripts, styles and tags, and with the commonest entities written out. The markup may be the
// beginning of a page, cut anywhere: a comment, script, style or tag that the cut left open is
// hidden to the end, so that a style block running past the cut shows no CSS.
QString textOfMarkup(const QString& markup)
{
    static const QRegularExpression hidden(
        QStringLiteral("<!--.*?(-->|\\z)|<(script|style)\\b.*?(</\\2\\s*>|\\z)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression tag(QStringLiteral("<[^>]*(>|\\z)"));

    QString text = markup;
    text.remove(hidden);
    text.replace(tag, QStringLiteral(" "));
    text.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    text.replace(QLatin1String("&#39;"), QLatin1String("'"));
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return text;
}

QString firstLineWithText(const QString& text)
{
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty())
            return line;
    }
    return {};
}

} // namespace

QString ProcessorReplyText::excerpt(std::string_view body)
{
    const std::string_view start = body.substr(0, std::min(body.size(), http_client::kErrorBodyKept));
    QString text = QString::fromUtf8(start.data(), qsizetype(start.size()));
    text = text.trimmed().startsWith(QLatin1Char('<')) ? textOfMarkup(text) : firstLineWithText(text);
    // One line: its white space as single blanks; the rest is shown, escaped and bounded, by the
    // program's one rule for outside text.
    return OutsideText::shown(text.simplified(), kExcerptLength + 1);
}

QString ProcessorReplyText::exchangeFailure(const error_code& error)
{
    namespace asio = boost::asio;
    if (error == asio::error::operation_aborted)
        return translated("The request to the processor was cancelled");
    if (error == boost::beast::error::timeout)
        return translated("The processor did not answer in time");
    if (isOneOf(error, {http::error::end_of_stream, http::error::partial_message, asio::error::eof,
                        asio::error::connection_reset, asio::error::connection_aborted, asio::error::broken_pipe}))
        return translated("The processor closed the connection before it answered");
    if (error == asio::error::connection_refused)
        return translated("The processor refused the connection: nothing accepts connections at its address");
    if (isOneOf(error, {asio::error::host_unreachable, asio::error::network_unreachable, asio::error::network_down,
                        asio::error::timed_out}))
        return translated("The processor cannot be reached on the network");
    if (error == http::error::body_limit)
        return translated("The processor's reply is larger than the program accepts");
    if (isOneOf(error, {http::error::bad_target, http::error::bad_value}))
        return translated("The request was not sent: the address, the user name or a tile name holds a control character or a blank");
    if (error == http::error::need_more)
        return translated("The processor asked for credentials in a form the program cannot answer");
    if (error.category() == http::make_error_code(http::error::bad_version).category())
        return translated("The processor's reply is not HTTP the program can read");
    return translated("The exchange with the processor failed: %1").arg(QString::fromStdString(error.message()));
}
