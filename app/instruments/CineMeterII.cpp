#include "instruments/CineMeterII.h"

#include "common/OutsideText.h"
#include "common/SecretFreeText.h"
#include "instruments/ColorimeterReading.h"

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
const QString TooManyRedirectsMessage = QStringLiteral("Cine Meter II: the meter redirected the request more than %1 times").arg(CineMeterII::MaxRedirects);
// The statuses whose Location is followed.
const QList<int> RedirectStatuses = {301, 302, 303, 307, 308};
// What every message of the meter begins with.
const QString CineMeterPrefix = QStringLiteral("Cine Meter II: ");
const QString EmptyChunksMessage = QStringLiteral("Cine Meter II: the reply's first chunk size is zero or no number");

// Why a request was ended before its reply was complete, kept on the reply itself.
constexpr const char* FailureProperty = "cineMeterFailure";

// A key of the answer, the value it gives and how messages name it.
struct AnswerKey
{
    QString key;
    ColorimeterReading::Quantity quantity;
    QString name;
};

const std::array<AnswerKey, 5> AnswerKeys{{
    {LuminanceKey, ColorimeterReading::Luminance, QStringLiteral("luminance")},
    {CctKey, ColorimeterReading::Cct, CctKey},
    {DuvKey, ColorimeterReading::Duv, DuvKey},
    {CieXKey, ColorimeterReading::X, CieXKey},
    {CieYKey, ColorimeterReading::Y, CieYKey},
}};

// A density of a filter's name as a number; one that is no finite number reads as 0.
double densityOf(const QString& word)
{
    bool ok = false;
    const double value = word.toDouble(&ok);
    return ok && std::isfinite(value) ? value : 0.0;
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
    , m_deadline(new QTimer(this))
{
    // One deadline for the whole exchange of a reading, its redirects included.
    m_deadline->setSingleShot(true);
    m_deadline->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_deadline, &QTimer::timeout, this, &CineMeterII::overdue);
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
    m_filterFactor = std::pow(10.0, densityOf(words.last()));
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
    QString units;
    ColorimeterReading reading;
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
    m_pendingSince = sent;
    m_meterUrl = url;
    m_visited = {placeOf(url)};
    m_deadline->start(TransferTimeoutMs);
    send(url);
}

QUrl CineMeterII::placeOf(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::NormalizePathSegments | QUrl::RemoveFragment);
}

void CineMeterII::send(const QUrl& url)
{
    QNetworkRequest request(url);
    // A redirect is a request of its own, sent here once it is looked at (followRedirect): Qt,
    // following a chain itself, sends a request again on a new connection whenever the meter
    // closed the last one, and loses track of the answer in a loop.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The connection serves this request alone; a meter that honours this closes it too.
    request.setRawHeader("Connection", "close");
    // A manager of its own, so a connection of its own: Qt keeps a manager's connections for its
    // next requests, and hands whatever a meter sent unasked on one to the next request sent on it.
    auto* network = new QNetworkAccessManager(this);
    QObject::connect(network, &QNetworkAccessManager::finished, this, &CineMeterII::gotReply);
    QNetworkReply* reply = network->get(request);
    m_pending = reply;
    guard(reply);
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
    m_deadline->stop();
    qInfo("Cine Meter II: a request was given up (%s)", why);
    reply->abort();
    release(reply);
}

void CineMeterII::overdue()
{
    if (!m_pending)
        return;
    // A reply that trickles in is ended as one that is silent; a chain of redirects as well.
    const int redirects = int(m_visited.size()) - 1;
    if (redirects > 0)
        endWith(m_pending, QStringLiteral("%1, after %2 redirect%3").arg(DeadlineMessage).arg(redirects).arg(redirects == 1 ? "" : "s"));
    else
        endWith(m_pending, headerRefused(m_pending) ? HeaderRefusedMessage : DeadlineMessage);
}

void CineMeterII::guard(QNetworkReply* reply)
{
    // Refused before it is read whole: by its announced length, or by what has come so far.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply] {
        if (tooLarge(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong()))
            endWith(reply, TooLargeMessage);
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        if (tooLarge(received) || tooLarge(total))
            endWith(reply, TooLargeMessage);
    });
}

bool CineMeterII::followRedirect(QNetworkReply* reply, QString& refused)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (reply->error() != QNetworkReply::NoError || !RedirectStatuses.contains(status) || !location.isValid())
        return false;
    const QUrl target = reply->url().resolved(location.toUrl());
    const QString where = OutsideText::shown(target.toString(QUrl::RemoveUserInfo), ReasonLimit);
    if (!sameMeter(target, m_meterUrl)) {
        qWarning("Cine Meter II: refused a redirect to %s", qUtf8Printable(where));
        refused = RedirectMessage;
        return false;
    }
    if (m_visited.contains(placeOf(target))) {
        qWarning("Cine Meter II: refused a redirect to %s: it was visited before", qUtf8Printable(where));
        refused = RedirectLoopMessage;
        return false;
    }
    if (m_visited.size() > MaxRedirects) {
        qWarning("Cine Meter II: refused a redirect to %s: one too many", qUtf8Printable(where));
        refused = TooManyRedirectsMessage;
        return false;
    }
    m_visited.append(placeOf(target));
    qInfo("Cine Meter II: following a redirect to %s", qUtf8Printable(where));
    send(target);
    return true;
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
    QString refused;
    if (followRedirect(reply, refused))
        return;
    m_deadline->stop();
    QMutexLocker locker(&readingMutex());
    setRequestTime(m_pendingSince);
    if (!refused.isEmpty()) {
        reportFailure(ErrorType::Retryable, refused);
        return;
    }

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
        reportFailure(ErrorType::Retryable, CineMeterPrefix + why);
        return;
    }
    takeAnswer(answer);
}

QString CineMeterII::parse(const QByteArray& body, Answer& answer) const
{
    const QStringList lines = answerLines(body);
    if (lines.isEmpty())
        return QStringLiteral("empty reply");
    bool stamped = false;
    for (const QString& line : lines) {
        if (isTimestampLine(line)) {
            // Which of two is this answer's is anyone's guess.
            if (stamped)
                return QStringLiteral("the answer holds more than one time stamp");
            stamped = true;
            if (line.size() > TimestampLimit)
                return QStringLiteral("the time stamp \"%1\" is too long").arg(OutsideText::shown(line, QuoteLimit));
            // Shown on the panel: a control or direction character is shown as its escape.
            answer.timestamp = OutsideText::shown(line, TimestampLimit * EscapeWidth);
            continue;
        }
        // Fields are separated by single spaces; a doubled space leaves an empty field.
        const QStringList fields = line.split(QLatin1Char(' '));
        const auto key = std::find_if(AnswerKeys.begin(), AnswerKeys.end(), [&](const AnswerKey& k) { return k.key == fields[0]; });
        if (key == AnswerKeys.end())
            continue;
        const bool luminance = key->quantity == ColorimeterReading::Luminance;
        // Only a complete line is a value: a key and a value, and for luminance its unit.
        if (fields.size() < 2 || (luminance && (fields.size() < 3 || fields[2].isEmpty())))
            continue;
        if (const QString why = answer.reading.set(key->quantity, key->name, fields[1]); !why.isEmpty())
            return why;
        if (luminance) {
            if (fields[2].size() > UnitLimit)
                return QStringLiteral("the luminance unit \"%1\" is too long").arg(OutsideText::shown(fields[2], QuoteLimit));
            answer.units = OutsideText::shown(fields[2], UnitLimit * EscapeWidth);
        }
    }
    // Anything else (an error page, a stray text) would pass the previous reading off as new.
    if (!answer.reading.has(ColorimeterReading::Luminance))
        return QStringLiteral("reply holds no reading");
    return QString();
}

void CineMeterII::takeAnswer(Answer& answer)
{
    answer.reading.setLuminanceFactor(m_filterFactor);
    answer.reading.setDarkBelow(LowLightLimit);
    // What no light can give is the meter's failure, and leaves the last reading as it was.
    if (const QString why = takeReading(answer.reading); !why.isEmpty()) {
        reportFailure(ErrorType::Retryable, CineMeterPrefix + why);
        return;
    }
    if (!answer.timestamp.isEmpty())
        setTimestamp(answer.timestamp);
    if (luminance() == 0.0)
        qDebug("Cine Meter II low light limit");
    setLuminanceUnits(answer.units);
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
