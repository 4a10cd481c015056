#include "instruments/CineMeterII.h"

#include "common/OutsideText.h"
#include "common/SecretFreeText.h"

#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

const QString CineMeterII::InstrumentName = QStringLiteral("Cine Meter II");
const QString CineMeterII::NoAddressMessage = QStringLiteral("Cine Meter II: no network address; can't connect");

namespace {

// The filters the meter can hold: number, name and type. Only neutral-density filters of the
// radiance type are offered.
constexpr std::array FilterTable = {
    "4,ND-100-0.3,Radiance",
    "5,ND-100-0.6,Radiance",
    "6,ND-100-0.9,Radiance",
    "7,ND-100-1.2,Radiance",
    "1,ND-100-1.8,Radiance",
    "2,ND-100-2.1,Radiance",
    "9,CC30M,Radiance",
    "2,ND-42-42,Unassigned",
};

// The meter's calibration matrices: number, name and nine coefficients, of which only the
// number and the name are used here.
constexpr std::array MatrixTable = {
    "0,Matrix One,1.030e+00,-1.363e-02,-8.051e-03,-2.175e-02,1.072e+00,1.- 203e-02,5.340e-02,3.940e-03,1.058e+00",
    "1,Second Matrix,1.030e+00,-1.363e-02,-8.051e-03,-2.175e-02,1.072e+00,1.- 203e-02,5.340e-02,3.940e-03,1.058e+00",
    "3,Ventana,1.030e+00,-1.363e-02,-8.051e-03,-2.175e-02,1.072e+00,1.- 203e-02,5.340e-02,3.940e-03,1.058e+00",
};

// Keys of the meter's answer.
const QString LuminanceKey = QStringLiteral("brightness_SI");
const QString CctKey = QStringLiteral("CCT");
const QString DuvKey = QStringLiteral("\u2206uv");
const QString CieXKey = QStringLiteral("cie1931_x");
const QString CieYKey = QStringLiteral("cie1931_y");

bool isTimestampLine(const QString& line)
{
    return line.startsWith(QStringLiteral("20")) || line.startsWith(QStringLiteral("timestamp"));
}

// Bounds on the texts taken from an answer: a unit is a word, a time stamp a short line.
constexpr qsizetype UnitLimit = 16;
constexpr qsizetype TimestampLimit = 64;
// The widest escape OutsideText writes for one character ("\u202E"): a unit or time stamp
// within its bound is shown whole, every character of it.
constexpr qsizetype EscapeWidth = 6;
// Bounds on what a message quotes from the meter's answer or its address: so many characters,
// then the mark of a cut.
constexpr qsizetype QuoteLimit = 24 + 1;
constexpr qsizetype ReasonLimit = 40 + 1;
// The one status whose answer holds a reading.
constexpr int OkStatus = 200;

const QString DeadlineMessage = QStringLiteral("Cine Meter II: no answer within %1 s").arg(CineMeterII::TransferTimeoutMs / 1000);
const QString HeaderRefusedMessage = QStringLiteral("Cine Meter II: the answer's header lines are too long or too many, or missing");
const QString TooLargeMessage = QStringLiteral("Cine Meter II: the reply is larger than %1 KiB").arg(CineMeterII::ReplyLimitBytes / 1024);
const QString RedirectMessage = QStringLiteral("Cine Meter II: refused a redirect to another host");
const QString RedirectLoopMessage = QStringLiteral("Cine Meter II: the meter's redirects go round in a loop");
const QString NoReadingMessage = QStringLiteral("Cine Meter II: reply holds no reading");
const QString EmptyChunksMessage = QStringLiteral("Cine Meter II: the reply's first chunk size is zero or no number");

// Why a request was ended before its reply was complete, kept on the reply itself.
constexpr const char* FailureProperty = "cineMeterFailure";

// A number of the answer, only when it is a finite one.
std::optional<double> finiteNumber(const QString& field)
{
    bool ok = false;
    const double value = field.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

QString notANumber(const QString& key, const QString& field)
{
    return QStringLiteral("Cine Meter II: the %1 \"%2\" is not a number").arg(key, OutsideText::shown(field, QuoteLimit));
}

// A value of the answer with what a meter can report of it. Luminance has no lower bound here:
// below the low-light limit it reads as darkness.
struct ValueKind
{
    QString key;
    // How messages name it.
    QString name;
    double min;
    double max;
};

// In the order of the values of CineMeterII::Answer that parse() fills.
const std::array<ValueKind, 5> ValueKinds{{
    {LuminanceKey, QStringLiteral("luminance"), -std::numeric_limits<double>::infinity(), CineMeterII::LuminanceMax},
    {CctKey, CctKey, CineMeterII::CctMin, CineMeterII::CctMax},
    {DuvKey, DuvKey, CineMeterII::DuvMin, CineMeterII::DuvMax},
    {CieXKey, CieXKey, CineMeterII::ChromaticityMin, CineMeterII::ChromaticityMax},
    {CieYKey, CieYKey, CineMeterII::ChromaticityMin, CineMeterII::ChromaticityMax},
}};

QString outOfRange(const ValueKind& kind, const QString& field)
{
    const auto number = [](double value) { return QString::number(value, 'g', 10); };
    const QString range = std::isinf(kind.min) ? QStringLiteral("at most %1").arg(number(kind.max))
                                               : QStringLiteral("%1 to %2").arg(number(kind.min), number(kind.max));
    return QStringLiteral("Cine Meter II: the %1 \"%2\" is out of range (%3)").arg(kind.name, OutsideText::shown(field, QuoteLimit), range);
}

QString twice(const ValueKind& kind)
{
    return QStringLiteral("Cine Meter II: the answer holds more than one %1").arg(kind.name);
}

// The value of the field, or why it is none.
QString readValue(const ValueKind& kind, const QString& field, std::optional<double>& value)
{
    value = finiteNumber(field);
    if (!value)
        return notANumber(kind.name, field);
    if (*value < kind.min || *value > kind.max)
        return outOfRange(kind, field);
    return QString();
}

QStringList answerLines(const QByteArray& body)
{
    QStringList lines = QString::fromUtf8(body).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Tolerate a meter that ends its lines with CR LF.
    for (QString& line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    lines.removeAll(QString());
    return lines;
}

// Qt drops a header of more or longer lines than it reads, every field of it, and reads what
// follows without its framing: to the end of the connection, or, on a connection kept open, for
// ever. A reply with a status and no header field is such a one (or one without a header, which
// says nothing of where its body ends either).
bool headerRefused(QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && reply->rawHeaderList().isEmpty();
}

QString overdue(QNetworkReply* reply)
{
    return headerRefused(reply) ? HeaderRefusedMessage : DeadlineMessage;
}

// Qt reads a chunk size that is no number as 0, the last chunk.
bool chunked(QNetworkReply* reply)
{
    return reply->rawHeader("Transfer-Encoding").toLower().contains("chunked");
}

// Releases a request and its own network manager, and with it the request's connection.
void release(QNetworkReply* reply)
{
    reply->deleteLater();
    if (QNetworkAccessManager* network = reply->manager())
        network->deleteLater();
}

// Ends a request before its reply is complete, with the reason the reading reports.
void endWith(QNetworkReply* reply, const QString& why)
{
    if (!reply->property(FailureProperty).isValid())
        reply->setProperty(FailureProperty, why);
    reply->abort();
}

bool tooLarge(qint64 bytes)
{
    return bytes > CineMeterII::ReplyLimitBytes;
}

bool sameMeter(const QUrl& target, const QUrl& meter)
{
    return target.scheme().compare(QStringLiteral("http"), Qt::CaseInsensitive) == 0 &&
           target.host().compare(meter.host(), Qt::CaseInsensitive) == 0 && target.port(80) == meter.port(80);
}

} // namespace

CineMeterII::CineMeterII(QObject* parent)
    : Colorimeter(InstrumentName, parent)
    , m_listTimer(new QTimer(this))
{
    m_listTimer->setSingleShot(true);
    QObject::connect(m_listTimer, &QTimer::timeout, this, &CineMeterII::buildLists);
    m_listTimer->start(ListDelayMs);
}

std::chrono::milliseconds CineMeterII::readingTimeout() const
{
    return std::chrono::milliseconds{TransferTimeoutMs};
}

void CineMeterII::buildLists()
{
    for (const char* entry : FilterTable) {
        const QString line = QString::fromUtf8(entry);
        const QStringList parts = line.split(QLatin1Char(','));
        if (parts.size() != 3)
            continue;
        auto* option = new Option(static_cast<int>(parts[0].toUInt()), parts[1], parts[2], this);
        if (option->name().startsWith(QStringLiteral("ND")) &&
            option->type().startsWith(QStringLiteral("Radiance"))) {
            filterList()->append(option);
            if (verbose())
                qDebug("CMII: adding filter %s", qUtf8Printable(line));
        } else if (verbose()) {
            qDebug("CMII: skipping filter %s", qUtf8Printable(line));
        }
    }
    logFilterList();
    emit filterListChanged();
    applyFilter(storedFilter());

    for (const char* entry : MatrixTable) {
        const QString line = QString::fromUtf8(entry);
        const QStringList parts = line.split(QLatin1Char(','));
        if (parts.size() < 2)
            continue;
        matrixList()->append(new Option(static_cast<int>(parts[0].toUInt()), parts[1], QString(), this));
        if (verbose())
            qDebug("dummy: adding matrix %s", qUtf8Printable(line));
    }
    logMatrixList();
    emit matrixListChanged();
    Colorimeter::setMatrix(storedMatrix());
}

void CineMeterII::applyFilter(int filter)
{
    Colorimeter::setFilter(filter);

    const OptionList* list = filterList();
    const Option* option = list->find(storedFilter());
    if (!option)
        return;
    if (option == list->at(0)) {
        m_filterFactor = 1.0;
        return;
    }
    const QStringList words = option->name().split(QLatin1Char(' '));
    if (words.size() < 2) {
        m_filterFactor = 1.0;
        return;
    }
    // The name ends in the filter's optical density.
    m_filterFactor = std::pow(10.0, readingNumber(words.last()));
    qDebug("CMII: ND value is %s, filter factor is %.2f", qUtf8Printable(words.last()), m_filterFactor);
}

QString CineMeterII::unavailableReason() const
{
    return address().isEmpty() ? NoAddressMessage : QString();
}

// What one answer holds; a value the answer does not give stays empty.
struct CineMeterII::Answer
{
    QString timestamp;
    std::optional<double> luminance;
    QString units;
    std::optional<double> cct;
    std::optional<double> duv;
    std::optional<double> x;
    std::optional<double> y;
};

void CineMeterII::read()
{
    // A new request supersedes the open one: its waiter has given up on it.
    giveUp("a new reading was asked for");
    const RequestTime sent = beginRequest();
    if (const QString why = unavailableReason(); !why.isEmpty()) {
        QMutexLocker locker(&readingMutex());
        setRequestTime(sent);
        reportFailure(ErrorType::Fatal, why);
        return;
    }
    const QUrl url(QStringLiteral("http://") + address(), QUrl::TolerantMode);
    QNetworkRequest request(url);
    // Each redirect is looked at before it is followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    // The connection serves this request alone; a meter that honours this closes it too.
    request.setRawHeader("Connection", "close");
    // A manager of its own, so a connection of its own: Qt keeps a manager's connections for its
    // next requests, and hands whatever a meter sent unasked on one to the next request sent on it.
    auto* network = new QNetworkAccessManager(this);
    QObject::connect(network, &QNetworkAccessManager::finished, this, &CineMeterII::gotReply);
    m_pendingSince = sent;
    QNetworkReply* reply = network->get(request);
    m_pending = reply;
    guard(reply, url);
}

void CineMeterII::cancelRead(RequestTime askedAt)
{
    if (!m_pending)
        return;
    if (!madeFor(askedAt)) {
        qInfo("Cine Meter II: kept the open request: it was not made for the reading given up");
        return;
    }
    giveUp("its waiter gave up");
}

void CineMeterII::giveUp(const char* why)
{
    if (!m_pending)
        return;
    QNetworkReply* reply = m_pending;
    m_pending = nullptr;
    qInfo("Cine Meter II: a request was given up (%s)", why);
    reply->abort();
    release(reply);
}

void CineMeterII::guard(QNetworkReply* reply, const QUrl& url)
{
    // One deadline for the whole exchange: a reply that trickles in is ended as one that is silent.
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    deadline->setTimerType(Qt::PreciseTimer);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply] { endWith(reply, overdue(reply)); });
    QObject::connect(reply, &QNetworkReply::finished, deadline, &QTimer::stop);
    deadline->start(TransferTimeoutMs);

    // Refused before it is read whole: by its announced length, or by what has come so far.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply] {
        if (tooLarge(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong()))
            endWith(reply, TooLargeMessage);
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        if (tooLarge(received) || tooLarge(total))
            endWith(reply, TooLargeMessage);
    });

    // Where the request has been: Qt itself would follow a loop until it loses track of the
    // answer, and end the reply without an error, a body or a final status.
    const auto place = [](const QUrl& target) { return target.adjusted(QUrl::RemoveUserInfo | QUrl::NormalizePathSegments); };
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, url, place, visited = QList<QUrl>{place(url)}](const QUrl& target) mutable {
        const QString where = OutsideText::shown(target.toString(QUrl::RemoveUserInfo), ReasonLimit);
        if (!sameMeter(target, url)) {
            qWarning("Cine Meter II: refused a redirect to %s", qUtf8Printable(where));
            endWith(reply, RedirectMessage);
            return;
        }
        if (visited.contains(place(target))) {
            qWarning("Cine Meter II: refused a redirect to %s: it was visited before", qUtf8Printable(where));
            endWith(reply, RedirectLoopMessage);
            return;
        }
        visited.append(place(target));
        qInfo("Cine Meter II: following a redirect to %s", qUtf8Printable(where));
        emit reply->redirectAllowed();
    });
}

void CineMeterII::gotReply(QNetworkReply* reply)
{
    // The request's connection goes with its answer: nothing sent after it can answer another.
    release(reply);
    // An answer belongs to its request; one given up is never taken for a later one.
    if (reply != m_pending) {
        qInfo("Cine Meter II: dropped the answer of a request that was given up");
        return;
    }
    m_pending = nullptr;
    QMutexLocker locker(&readingMutex());
    setRequestTime(m_pendingSince);

    // An error page, or any answer but a 200, is no reading, whatever its body says.
    if (const QString why = failureOf(reply); !why.isEmpty()) {
        reportFailure(ErrorType::Retryable, why);
        return;
    }
    if (tooLarge(reply->bytesAvailable())) {
        reportFailure(ErrorType::Retryable, TooLargeMessage);
        return;
    }
    const QByteArray body = reply->read(ReplyLimitBytes);
    if (body.isEmpty() && chunked(reply)) {
        reportFailure(ErrorType::Retryable, EmptyChunksMessage);
        return;
    }
    Answer answer;
    if (const QString why = parse(body, answer); !why.isEmpty()) {
        reportFailure(ErrorType::Retryable, why);
        return;
    }
    takeReading(answer);
}

QString CineMeterII::parse(const QByteArray& body, Answer& answer) const
{
    const std::array<std::optional<double>*, ValueKinds.size()> values{&answer.luminance, &answer.cct, &answer.duv,
                                                                       &answer.x, &answer.y};
    const QStringList lines = answerLines(body);
    if (lines.isEmpty())
        return QStringLiteral("Cine Meter II: empty reply");
    for (const QString& line : lines) {
        if (isTimestampLine(line)) {
            if (line.size() > TimestampLimit)
                return QStringLiteral("Cine Meter II: the time stamp \"%1\" is too long").arg(OutsideText::shown(line, QuoteLimit));
            // Shown on the panel: a control or direction character is shown as its escape.
            answer.timestamp = OutsideText::shown(line, TimestampLimit * EscapeWidth);
            continue;
        }
        // Fields are separated by single spaces; a doubled space leaves an empty field.
        const QStringList fields = line.split(QLatin1Char(' '));
        const auto kind = std::find_if(ValueKinds.begin(), ValueKinds.end(), [&](const ValueKind& k) { return k.key == fields[0]; });
        if (kind == ValueKinds.end())
            continue;
        std::optional<double>& value = *values[std::size_t(kind - ValueKinds.begin())];
        const bool luminance = &value == &answer.luminance;
        // Only a complete line is a value: a key and a value, and for luminance its unit.
        if (fields.size() < 2 || (luminance && (fields.size() < 3 || fields[2].isEmpty())))
            continue;
        // Which of two would be the reading is anyone's guess.
        if (value)
            return twice(*kind);
        if (const QString why = readValue(*kind, fields[1], value); !why.isEmpty())
            return why;
        if (luminance) {
            if (fields[2].size() > UnitLimit)
                return QStringLiteral("Cine Meter II: the luminance unit \"%1\" is too long").arg(OutsideText::shown(fields[2], QuoteLimit));
            answer.units = OutsideText::shown(fields[2], UnitLimit * EscapeWidth);
        }
    }
    // Anything else (an error page, a stray text) would pass the previous reading off as new.
    if (!answer.luminance)
        return NoReadingMessage;
    return QString();
}

void CineMeterII::takeReading(const Answer& answer)
{
    if (!answer.timestamp.isEmpty())
        setTimestamp(answer.timestamp);
    double luminance = *answer.luminance * m_filterFactor;
    if (luminance < LowLightLimit) {
        qDebug("Cine Meter II low light limit");
        luminance = 0.0;
    }
    setLuminance(luminance);
    setLuminanceUnits(answer.units);
    // A value this answer does not hold is missing from the reading, never the one before.
    setCct(answer.cct.value_or(Missing));
    setDuv(answer.duv.value_or(Missing));
    // The chromaticity needs both coordinates, and a 0 of either is none.
    if (answer.x.value_or(0.0) != 0.0 && answer.y.value_or(0.0) != 0.0)
        setCieXY(*answer.x, *answer.y);
    else
        setCieXY(Missing, Missing);
    setError(QString());
    setErrorType(ErrorType{});
    emit dataAvailable(this);
}

QString CineMeterII::failureOf(QNetworkReply* reply) const
{
    if (const QVariant why = reply->property(FailureProperty); why.isValid())
        return why.toString();
    // Only a 200 answer holds a reading: Qt takes an interim status, another success, a 3xx
    // without a place to go or a 204 or 304 (whose body it drops) for a reply without an error.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != OkStatus) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        return QStringLiteral("Cine Meter II: the meter answered %1 %2").arg(status.toInt()).arg(OutsideText::shown(reason, ReasonLimit));
    }
    if (reply->error() != QNetworkReply::NoError) {
        // Qt's own texts may quote the whole URL, password and all.
        const QString text = SecretFreeText::scrubbed(reply->errorString(), reply->request().url());
        return QStringLiteral("Cine Meter II: ") + OutsideText::shown(text, ReasonLimit);
    }
    if (!status.isValid())
        return QStringLiteral("Cine Meter II: the reply has no HTTP status");
    if (headerRefused(reply))
        return HeaderRefusedMessage;
    return QString();
}

void CineMeterII::reportFailure(qint32 kind, const QString& error)
{
    setError(error);
    setErrorType(ErrorType{kind, {}});
    emit dataAvailable(this);
}
