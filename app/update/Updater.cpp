#include "update/Updater.h"

#include "common/OutsideFile.h"
#include "common/OutsideText.h"
#include "common/SecretFreeText.h"
#include "common/SettingReader.h"
#include "common/SettingsFormat.h"
#include "update/UpdatePlatform.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QVariant>
#include <QThread>
#include <QVersionNumber>

#include <algorithm>
#include <exception>
#include <utility>

#ifndef VELOTRIM_UPDATE_SERVER
#define VELOTRIM_UPDATE_SERVER ""
#endif

namespace {

const QString SkipVersionKey = QStringLiteral("SkipVersion");
const QString FeedPath = QStringLiteral("/api/v1/updates/velotrim/release?arch=%1");
const QString WriteFailedMessage = QStringLiteral("Download aborted; unable to write to file.");
const QString NotHttpsMessage = QStringLiteral("The installer's address is not HTTPS: %1");
const QString HttpStatusMessage = QStringLiteral("The update server replied with HTTP status %1 (%2)");
const QString CheckTimeoutMessage = QStringLiteral("The update server did not answer within %1 s");
const QString UnreadableFeedMessage = QStringLiteral("The update server's release list could not be read: %1");
const QString LocalFeedMessage = QStringLiteral("The release list %1 could not be read: %2");
const QString EndNotMarkedMessage =
    QStringLiteral("Download stopped with error: the server did not mark the end of the installer");
const QString EmptyInstallerMessage = QStringLiteral("Download stopped with error: the installer is empty");
const QString StoppedMessage = QStringLiteral("Download stopped.");
const QString HttpsScheme = QStringLiteral("https");
// What the updater keeps on a release-list reply: why it ended the request itself, the number of
// its check, and whether that was the operator's.
const char* const RefusalProperty = "velotrimRefusal";
const char* const CheckProperty = "velotrimCheck";
const char* const ManualProperty = "velotrimManualCheck";
// An HTTP status from here on is an error page.
constexpr int FirstHttpError = 400;
constexpr qsizetype ShownReasonChars = 80;
// A path the operator chose, in the status line.
constexpr qsizetype ShownPathChars = 400;
constexpr qint64 MiB = 1024 * 1024;

// An address from outside (the feed's, or one a message names) as it may be shown or logged.
QString shownAddress(const QString& address)
{
    return OutsideText::shown(SecretFreeText::address(address), Updater::ShownAddressChars);
}

// Qt's error texts name the address they failed on, with its password, and a redirect's too.
QString shownError(const QString& text, const QUrl& asked, const QUrl& fetched)
{
    return OutsideText::shown(SecretFreeText::scrubbed(SecretFreeText::scrubbed(text, asked), fetched),
                              Updater::ShownErrorChars);
}

// A character a proposed file name may hold: one that shows as itself.
bool printableInName(char32_t c)
{
    return !OutsideText::isUnsafe(c) && QChar::isPrint(c);
}

bool printableName(const QString& name)
{
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar high = name.at(i);
        char32_t c = high.unicode();
        if (high.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate())
            c = QChar::surrogateToUcs4(high, name.at(++i));
        if (!printableInName(c))
            return false;
    }
    return true;
}

template <typename T, typename Signal>
void store(Updater* updater, T& field, const T& value, Signal changed)
{
    if (field == value)
        return;
    field = value;
    emit(updater->*changed)();
}

} // namespace

const QString Updater::NoServerMessage = QStringLiteral("No update server configured");
const QString Updater::DefaultInstallerName = QStringLiteral("velotrim-installer.run");

Updater::Updater(UpdaterHost& host, QObject* parent)
    : QObject(parent)
    , m_host(host)
    , m_checkManager(new QNetworkAccessManager(this))
    , m_serverAddress(QStringLiteral(VELOTRIM_UPDATE_SERVER))
    , m_quit([] { QCoreApplication::quit(); })
{
    m_feedReader.setMaxThreadCount(1);
    m_feedReader.setObjectName(QStringLiteral("ReleaseFeed"));
    // The whole-transfer limit of each check (refuseCheckReply) also ends a silent one.
    connect(m_checkManager, &QNetworkAccessManager::finished, this, &Updater::gotReply);
    // Reading waits for a turn of its own: data that the network thread hands over at once is
    // only queued, so the interface's timers and input come between two buffers.
    m_drain.setSingleShot(true);
    m_drain.setInterval(0);
    connect(&m_drain, &QTimer::timeout, this, &Updater::downloadReadyRead);
    m_inactivity.setSingleShot(true);
    connect(&m_inactivity, &QTimer::timeout, this, [this] {
        qDebug("download stalled for %d ms", m_downloadInactivityMs);
        finishDownload(QStringLiteral("Download stopped with error: no data for %1 seconds")
                           .arg(m_downloadInactivityMs / 1000.0),
                       Ending::Failed);
    });
}

Updater::~Updater()
{
    // A list being read posts its answer to this object: it is done before the object goes.
    m_feedReader.waitForDone();
}

void Updater::setInstallers(const QStringList& installers)
{
    store(this, m_installers, installers, &Updater::installersChanged);
}

void Updater::setError(const QString& error)
{
    store(this, m_error, error, &Updater::errorChanged);
}

void Updater::setVersions(const QStringList& versions)
{
    store(this, m_versions, versions, &Updater::versionsChanged);
}

void Updater::setAvailable(int available)
{
    store(this, m_available, available, &Updater::availableChanged);
}

void Updater::setUrls(const QStringList& urls)
{
    store(this, m_urls, urls, &Updater::urlsChanged);
}

void Updater::setNotes(const QStringList& notes)
{
    store(this, m_notes, notes, &Updater::notesChanged);
}

void Updater::setSkipVersion(const QString& skipVersion)
{
    if (m_skipVersion == skipVersion)
        return;
    m_skipVersion = skipVersion;
    qDebug("Skip version %s", qUtf8Printable(OutsideText::shown(skipVersion, ShownVersionChars)));
    SettingsSaves::store(SkipVersionKey, skipVersion);
    emit skipVersionChanged();
}

void Updater::setManualCheck(bool manualCheck)
{
    store(this, m_manualCheck, manualCheck, &Updater::manualCheckChanged);
}

QString Updater::testInstallerPath()
{
    return QDir::tempPath() + QStringLiteral("/velotrim-installer-test");
}

QNetworkRequest Updater::request(const QUrl& url) const
{
    QNetworkRequest request(url);
    const QByteArray agent = QStringLiteral("KESTRA Velotrim/%1").arg(QCoreApplication::applicationVersion()).toUtf8();
    qDebug("HEADER: User-Agent: %s", agent.constData());
    request.setRawHeader("User-Agent", agent);
    return request;
}

int Updater::compareVersions(const QString& a, const QString& b)
{
    return QVersionNumber::compare(ReleaseFeed::parseVersion(a).normalized(),
                                   ReleaseFeed::parseVersion(b).normalized());
}

QString Updater::proposedFileName(const QString& name)
{
    // Both separators: the feed is written for any desktop.
    const qsizetype separator = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const QString last = name.mid(separator + 1);
    // A leading "~" is read by the save dialog as a home folder ("~" alone as the operator's own).
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String("..") || last.startsWith(QLatin1Char('~'))
        || !printableName(last) || QFile::encodeName(last).size() > MaxFileNameBytes)
        return DefaultInstallerName;
    return last;
}

QString Updater::shownNotes(const QString& notes)
{
    // The longest escape OutsideText writes for one character ("\u202E").
    constexpr qsizetype LongestEscape = 6;
    // Line by line, so that the notes keep their lines while every other character that could
    // break or reorder them is escaped.
    QStringList lines;
    qsizetype room = ShownNotesChars;
    for (qsizetype start = 0;;) {
        qsizetype end = notes.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = notes.size();
        qsizetype length = end - start;
        if (length > 0 && notes.at(end - 1) == QLatin1Char('\r'))
            --length;
        // No more of a long line is copied than could be shown.
        const QString line = notes.mid(start, std::min(length, room + 1));
        const QString shown = OutsideText::shown(line, room);
        lines.append(shown);
        // A line cut short carries the mark already.
        if (line.size() < length || shown != OutsideText::shown(line, line.size() * LongestEscape + 1))
            break;
        if (end == notes.size())
            break;
        room -= shown.size() + 1;
        start = end + 1;
        // Only line ends and blanks after this line: the notes end with it (and its line break),
        // and nothing is cut.
        if (QStringView(notes).sliced(start).trimmed().isEmpty()) {
            lines.append(QString());
            break;
        }
        if (lines.size() == ShownNoteLines || room < 2) {
            lines.last().append(QChar(OutsideText::kCutMark));
            break;
        }
    }
    return lines.join(QLatin1Char('\n'));
}

QVariantMap Updater::release(int index) const
{
    if (index < 0 || index >= m_versions.size() || index >= m_installers.size() || index >= m_urls.size()
        || index >= m_notes.size())
        return {};
    return {
        {QStringLiteral("version"), m_versions.at(index)},
        {QStringLiteral("shownVersion"), OutsideText::shown(m_versions.at(index), ShownVersionChars)},
        {QStringLiteral("shownNotes"), shownNotes(m_notes.at(index))},
        {QStringLiteral("fileName"), proposedFileName(m_installers.at(index))},
        {QStringLiteral("url"), m_urls.at(index)},
    };
}

void Updater::failCheck(int check, const QString& message)
{
    if (check != m_pendingCheck)
        return;
    setError(message);
    answer(check, CheckFailed);
}

void Updater::answer(int check, int available)
{
    m_pendingCheck = 0;
    m_answeredCheck = check;
    m_available = available;
    // Told even when the count is the last answer's: answeredCheck is new.
    emit availableChanged();
}

void Updater::refuseCheckReply(QNetworkReply* reply, const QString& message)
{
    if (reply->isFinished() || reply->property(RefusalProperty).isValid())
        return;
    qDebug("Updater: %s", qUtf8Printable(message));
    reply->setProperty(RefusalProperty, message);
    reply->abort();
}

void Updater::boundCheckReply(QNetworkReply* reply, qint64 size)
{
    if (size <= MaxFeedBytes)
        return;
    // An error page is no list at all: what counts is the status, whatever its size.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= FirstHttpError) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        refuseCheckReply(reply, HttpStatusMessage.arg(status).arg(OutsideText::shown(reason, ShownReasonChars)));
        return;
    }
    refuseCheckReply(reply, ReleaseFeed::TooLargeMessage.arg(MaxFeedBytes / MiB));
}

int Updater::check(QString channel, bool latest)
{
    if (channel != QLatin1String("release") && channel != QLatin1String("beta"))
        channel = QStringLiteral("release");
    const int check = ++m_checks;
    // Only the last check's answer counts: the one waiting (if any) is given up.
    m_pendingCheck = check;
    if (m_checkReply && !m_checkReply->isFinished())
        m_checkReply->abort();
    if (m_serverAddress.isEmpty() || !m_checkManager) {
        qDebug("Updater::check(%s): %s", qUtf8Printable(channel), qUtf8Printable(NoServerMessage));
        // Answers like a reply would, so a manual check is already waiting when the failure comes.
        QTimer::singleShot(0, this, [this, check] { failCheck(check, NoServerMessage); });
        return check;
    }
    QString url = m_serverAddress + FeedPath.arg(UpdatePlatform::architecture());
    if (latest)
        url += QStringLiteral("&latest");
    qDebug("Updater::check(%s): %s", qUtf8Printable(channel), qUtf8Printable(shownAddress(url)));
    if (const QUrl feed(url); feed.isLocalFile()) {
        // A list saved to disk, read as a reply would be, on a later turn.
        QTimer::singleShot(0, this, [this, check, path = feed.toLocalFile(), manual = m_manualCheck] {
            readLocalFeed(check, path, manual);
        });
        return check;
    }
    QNetworkRequest get = request(QUrl(url));
    // Asked for by name, a compressed list is left as it comes, to be unpacked within the bound
    // (ReleaseFeed): Qt would unpack it whole, and say no more than "Decompression failed".
    get.setRawHeader("Accept-Encoding", "gzip, deflate");
    QNetworkReply* reply = m_checkManager->get(get);
    reply->setProperty(CheckProperty, check);
    reply->setProperty(ManualProperty, m_manualCheck);
    // Taken from the reply as it arrives, the network waiting while a piece is unread: a feed that
    // never ends is refused once it passes the bound, not after the megabytes the network could
    // bring in meanwhile.
    reply->setReadBufferSize(CheckPieceBytes);
    m_checkReply = reply;
    m_checkBody.clear();
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (reply != m_checkReply || reply->property(RefusalProperty).isValid())
            return;
        m_checkBody += reply->readAll();
        boundCheckReply(reply, m_checkBody.size());
    });
    // Bounded before it is read whole: by the size it announces and by what has arrived.
    connect(reply, &QNetworkReply::metaDataChanged, this,
            [this, reply] { boundCheckReply(reply, reply->header(QNetworkRequest::ContentLengthHeader).toLongLong()); });
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64 total) {
        boundCheckReply(reply, std::max(received, total));
    });
    // A whole-transfer limit: a server that trickles data is no more patient than a silent one.
    auto* limit = new QTimer(reply);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, this, [this, reply] {
        refuseCheckReply(reply, CheckTimeoutMessage.arg(m_checkTimeLimitMs / 1000.0));
    });
    limit->start(m_checkTimeLimitMs);
    return check;
}

void Updater::abandonCheck()
{
    if (!m_pendingCheck)
        return;
    qDebug("Updater: check %d stopped; its answer is not awaited", m_pendingCheck);
    m_pendingCheck = 0;
    if (m_checkReply && !m_checkReply->isFinished())
        m_checkReply->abort();
}

void Updater::gotReply(QNetworkReply* reply)
{
    reply->deleteLater();
    // What arrived before the end, taken as it came.
    const QByteArray arrived = reply == m_checkReply ? std::exchange(m_checkBody, {}) : QByteArray();
    const int check = reply->property(CheckProperty).toInt();
    if (check == 0 || check != m_pendingCheck) {
        qDebug("Updater: the answer of a check that was stopped or followed by another is dropped");
        return;
    }
    const QVariant refusal = reply->property(RefusalProperty);
    if (refusal.isValid()) {
        failCheck(check, refusal.toString());
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        const QString text = shownError(reply->errorString(), reply->request().url(), reply->url());
        qDebug("Updater network error %d: %ls", int(reply->error()), qUtf16Printable(text));
        failCheck(check, text);
        return;
    }
    // Within MaxFeedBytes as sent: a larger reply was refused while it arrived.
    const QByteArray body = arrived + reply->readAll();
    readFeed(check, body, reply->rawHeader("Content-Encoding"), reply->property(ManualProperty).toBool());
}

void Updater::readLocalFeed(int check, const QString& path, bool manual)
{
    if (check != m_pendingCheck)
        return;
    // A file from outside, opened as every one is: a named pipe or a device is never waited on.
    QFile file;
    QString refusal;
    if (!OutsideFile::open(path, file, refusal)) {
        failCheck(check, LocalFeedMessage.arg(OutsideText::shown(path, ShownPathChars), refusal));
        return;
    }
    const QByteArray body = file.read(MaxFeedBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        failCheck(check, LocalFeedMessage.arg(OutsideText::shown(path, ShownPathChars), file.errorString()));
        return;
    }
    if (body.size() > MaxFeedBytes) {
        failCheck(check, ReleaseFeed::TooLargeMessage.arg(MaxFeedBytes / MiB));
        return;
    }
    readFeed(check, body, {}, manual);
}

void Updater::readFeed(int check, const QByteArray& body, const QByteArray& encoding, bool manual)
{
    QString baseline = QCoreApplication::applicationVersion();
    if (!body.isEmpty() && !manual) {
        setSkipVersion(SettingReader().value(SkipVersionKey, QString()));
        if (compareVersions(baseline, m_skipVersion) < 0) {
            qDebug("skipping %s", qUtf8Printable(OutsideText::shown(m_skipVersion, ShownVersionChars)));
            baseline = m_skipVersion;
        }
    }
    // Read once: every release is compared with it.
    const QVersionNumber newestKnown = ReleaseFeed::parseVersion(baseline).normalized();
    m_feedReader.start([this, check, body, encoding, newestKnown] {
        ReleaseFeed::Reading reading;
        try {
            reading = ReleaseFeed::read(body, encoding, MaxFeedBytes, newestKnown);
        } catch (const std::exception& failure) {
            reading = ReleaseFeed::Reading{UnreadableFeedMessage.arg(QString::fromLocal8Bit(failure.what())), {}, 0};
        }
        // Answered on the GUI thread; the updater waits for this before it goes.
        QMetaObject::invokeMethod(
            this, [this, check, reading = std::move(reading)] { takeReading(check, reading); }, Qt::QueuedConnection);
    });
}

void Updater::takeReading(int check, const ReleaseFeed::Reading& reading)
{
    if (check != m_pendingCheck) {
        qDebug("Updater: the answer of a check that was stopped or followed by another is dropped");
        return;
    }
    if (!reading.failure.isEmpty()) {
        qDebug("Updater: %s", qUtf8Printable(reading.failure));
        failCheck(check, reading.failure);
        return;
    }
    m_installers.clear();
    m_versions.clear();
    m_urls.clear();
    m_notes.clear();
    for (const Release& release : reading.newer) {
        m_versions.append(release.version);
        m_installers.append(release.name);
        m_urls.append(release.url);
        m_notes.append(release.notes);
    }
    // A summary: a list may be long, and the log is read by people.
    if (reading.listed > 0) {
        qDebug("release list: %lld releases, %lld newer kept", qlonglong(reading.listed), qlonglong(m_versions.size()));
    }
    if (!m_versions.isEmpty())
        qDebug("found new version %s!", qUtf8Printable(OutsideText::shown(m_versions.last(), ShownVersionChars)));
    emit installersChanged();
    emit versionsChanged();
    emit urlsChanged();
    emit notesChanged();
    answer(check, int(m_versions.size()));
}

bool Updater::download(QString installer, QUrl location)
{
    const QString shown = shownAddress(installer);
    if (m_downloading || m_host.running()) {
        qDebug("download %s refused: busy", qUtf8Printable(shown));
        return false;
    }
    // Only what TLS vouches for is started: no other scheme, and no guessing one (as
    // QUrl::fromUserInput would, making a bare host name plain HTTP).
    const QUrl url(installer);
    if (!url.isValid() || url.scheme() != HttpsScheme || url.host().isEmpty()) {
        const QString message = NotHttpsMessage.arg(shown);
        qDebug("%s", qUtf8Printable(message));
        m_host.showFailure(message);
        return false;
    }
    const QString path = location.isLocalFile() ? location.toLocalFile() : QString();
    // The operator's own choice, but a name the system would end early is shown as it is.
    const QString shownPath = OutsideText::shown(path.isEmpty() ? location.toString() : path, ShownPathChars);
    qDebug("download %s to %s", qUtf8Printable(shown), qUtf8Printable(shownPath));
    QString reason;
    if (!m_downloadFile.open(path, &reason)) {
        qDebug("cannot open %s: %s", qUtf8Printable(shownPath), qUtf8Printable(reason));
        m_host.showFailure(QStringLiteral("Unable to open file %1: %2").arg(shownPath, reason));
        return false;
    }
    if (!m_downloadManager)
        m_downloadManager = new QNetworkAccessManager(this);
    m_host.setProgress(0.0);
    m_host.runNothing();
    if (!m_host.running()) {
        // The program refused the run (it is quitting): nothing is sent.
        qDebug("download %s refused: the program does not run it", qUtf8Printable(shown));
        m_downloadFile.discard();
        m_host.setProgress(-1.0);
        return false;
    }
    qDebug("download: %s", qUtf8Printable(shown));
    m_downloading = true;
    m_downloadUrl = url;
    m_downloadWritten = 0;
    QNetworkRequest get = request(url);
    // The bytes as sent: their count is checked against the length the server gives.
    get.setRawHeader("Accept-Encoding", "identity");
    get.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    m_downloadReply = m_downloadManager->get(get);
    // The network waits while the buffer is full, so memory stays flat whatever the size.
    m_downloadReply->setReadBufferSize(DownloadBufferBytes);
    connect(m_downloadReply, &QNetworkReply::readyRead, this, [this] {
        m_inactivity.start(m_downloadInactivityMs);
        if (!m_drain.isActive())
            m_drain.start();
    });
    connect(m_downloadReply, &QNetworkReply::errorOccurred, this, &Updater::downloadError);
    connect(m_downloadReply, &QNetworkReply::sslErrors, this, &Updater::downloadSslErrors);
    connect(m_downloadReply, &QNetworkReply::downloadProgress, this, &Updater::downloadProgress);
    connect(m_downloadReply, &QNetworkReply::finished, this, &Updater::downloadFinished);
    m_inactivity.start(m_downloadInactivityMs);
    return true;
}

void Updater::downloadReadyRead()
{
    if (!m_downloading || !m_downloadReply)
        return;
    m_inactivity.start(m_downloadInactivityMs);
    // At most one buffer's worth per turn of the event loop, through one piece of memory that
    // is kept: a fresh one for every piece costs the allocator more than the copy.
    m_downloadPiece.resize(DownloadPieceBytes);
    for (qint64 taken = 0; taken < DownloadBufferBytes && m_downloadReply->bytesAvailable() > 0;) {
        const qint64 read = m_downloadReply->read(m_downloadPiece.data(), m_downloadPiece.size());
        if (read <= 0)
            break;
        const qint64 written = m_downloadFile.write(m_downloadPiece.constData(), read);
        if (written < read) {
            qDebug("read %lld bytes but wrote %lld!", qlonglong(read), qlonglong(written));
            finishDownload(WriteFailedMessage, Ending::Failed);
            return;
        }
        taken += read;
        m_downloadWritten += written;
    }
    // Buffered writes go on their way to the disk at once: a full disk shows now.
    if (!m_downloadFile.flush()) {
        qDebug("write failed: %s", qUtf8Printable(m_downloadFile.errorString()));
        finishDownload(WriteFailedMessage, Ending::Failed);
        return;
    }
    if (m_downloadReply->bytesAvailable() > 0)
        m_drain.start();
}

void Updater::downloadProgress(qlonglong read, qlonglong total)
{
    if (!m_downloading || !m_downloadReply)
        return;
    m_inactivity.start(m_downloadInactivityMs);
    const QString name = m_downloadFile.path();
    if (total > 0) {
        const double fraction = double(read) / double(total);
        m_host.setProgress(fraction);
        m_host.setStatusString(QStringLiteral("Downloading %1, %2%").arg(name).arg(int(fraction * 100)));
    } else {
        m_host.setStatusString(QStringLiteral("Downloading %1").arg(name));
    }
    if (!m_host.running())
        finishDownload(StoppedMessage, Ending::Stopped);
}

QString Updater::downloadErrorText() const
{
    return shownError(m_downloadReply->errorString(), m_downloadUrl, m_downloadReply->url());
}

void Updater::downloadError(QNetworkReply::NetworkError err)
{
    if (!m_downloading || !m_downloadReply)
        return;
    const QString text = downloadErrorText();
    qDebug("DOWNLOAD ERROR  %d: %s", int(err), qUtf8Printable(text));
    finishDownload(QStringLiteral("Download stopped with error: %1").arg(text), Ending::Failed);
}

void Updater::downloadSslErrors(QList<QSslError> errors)
{
    if (!m_downloading || !m_downloadReply)
        return;
    qDebug("DOWNLOAD SSL ERRORS: %s", qUtf8Printable(downloadErrorText()));
    for (const QSslError& error : errors)
        qDebug("  %s", qUtf8Printable(OutsideText::shown(error.errorString(), ShownErrorChars)));
    finishDownload(QStringLiteral("Download stopped with SSL errors. See Log Messages for details."), Ending::Failed);
}

void Updater::downloadFinished()
{
    if (!m_downloading || !m_downloadReply)
        return;
    if (m_downloadReply->error() != QNetworkReply::NoError) {
        downloadError(m_downloadReply->error());
        return;
    }
    // Bytes that arrived with the end of the reply; the buffer bounds them.
    while (m_downloading && m_downloadReply && m_downloadReply->bytesAvailable() > 0)
        downloadReadyRead();
    if (!m_downloading || !m_downloadReply)
        return;
    if (!downloadEndMarked()) {
        // A connection that merely closed may have been cut anywhere.
        qDebug("download of %lld bytes ended without a marked end", qlonglong(m_downloadWritten));
        finishDownload(EndNotMarkedMessage, Ending::Failed);
        return;
    }
    if (m_downloadWritten == 0) {
        qDebug("download ended without a byte");
        finishDownload(EmptyInstallerMessage, Ending::Failed);
        return;
    }
    qDebug("download done.");
    finishDownload(QStringLiteral("Installer at %1").arg(m_downloadFile.path()), Ending::Complete);
}

bool Updater::downloadEndMarked() const
{
    // Redirects never lead away from HTTPS, but what was fetched is what counts.
    if (m_downloadReply->url().scheme() != HttpsScheme)
        return false;
    const QVariant length = m_downloadReply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid())
        return length.toLongLong() == m_downloadWritten;
    // A chunked body's last chunk, or the end of an HTTP/2 stream; Qt reports either one cut
    // short as an error.
    return m_downloadReply->rawHeader("Transfer-Encoding").toLower().contains("chunked")
        || m_downloadReply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
}

void Updater::downloadAbort()
{
    if (!m_downloading)
        return;
    finishDownload(StoppedMessage, Ending::Stopped);
}

void Updater::finishDownload(const QString& message, Ending ending)
{
    if (!m_downloading)
        return;
    m_downloading = false;
    m_inactivity.stop();
    m_drain.stop();
    qDebug("FinishDownload: %s", qUtf8Printable(message));

    if (m_downloadReply) {
        // The reply's later notifications must not reach a download that has ended.
        disconnect(m_downloadReply, nullptr, this, nullptr);
        // A reply that already failed is over; aborting it again reports its error twice.
        if (ending != Ending::Complete && m_downloadReply->error() == QNetworkReply::NoError)
            m_downloadReply->abort();
        m_downloadReply->deleteLater();
        m_downloadReply = nullptr;
    }
    QString status = ending == Ending::Stopped ? StoppedMessage : message;
    if (ending == Ending::Complete) {
        QString reason;
        if (!m_downloadFile.commit(&reason)) {
            qDebug("the installer could not take its name: %s", qUtf8Printable(reason));
            ending = Ending::Failed;
            status = WriteFailedMessage;
        }
    } else {
        // Nothing of a download that did not complete is kept: the chosen name was never touched.
        m_downloadFile.discard();
    }

    m_host.setProgress(-1.0);
    if (ending == Ending::Failed)
        m_host.showFailure(status);
    else
        m_host.setStatusString(status);
    const bool launched = ending == Ending::Complete && launchInstaller(m_downloadFile.path());
    m_host.setRunning(false);
    if (launched)
        quitAfterDelay();
}

bool Updater::launchInstaller(const QString& path)
{
    qDebug("Installing %s", qUtf8Printable(path));
    if (!QFile::exists(path)) {
        const QString message = path + QStringLiteral(" does not exist; will not install.");
        qDebug("%s", qUtf8Printable(message));
        m_host.showFailure(message);
        return false;
    }
    UpdatePlatform::showInFolder(path);
    QString reason;
    if (!UpdatePlatform::startInstaller(path, &reason)) {
        const QString message = QStringLiteral("Unable to start the installer %1: %2").arg(path, reason);
        qDebug("%s", qUtf8Printable(message));
        m_host.showFailure(message);
        return false;
    }
    return true;
}

void Updater::quitAfterDelay()
{
    m_quitAnnounced = true;
    m_host.setProgress(1.0);
    m_host.setStatusString(QStringLiteral("Installer launching; Velotrim will quit..."));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < m_quitDelayMs) {
        QCoreApplication::processEvents();
        QThread::msleep(QuitWaitSliceMs);
    }
    m_quit();
}

void Updater::installerTest()
{
    if (launchInstaller(testInstallerPath()))
        quitAfterDelay();
}

void Updater::shutdown()
{
    finishDownload(StoppedMessage, Ending::Stopped);
    abandonCheck();
    for (QNetworkAccessManager** manager : {&m_downloadManager, &m_checkManager}) {
        if (!*manager)
            continue;
        disconnect(*manager, nullptr, nullptr, nullptr);
        (*manager)->deleteLater();
        *manager = nullptr;
    }
}
