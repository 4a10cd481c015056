#include "update/Updater.h"

#include "common/SettingReader.h"
#include "update/UpdatePlatform.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSettings>
#include <QThread>

#include <algorithm>

#ifndef VELOTRIM_UPDATE_SERVER
#define VELOTRIM_UPDATE_SERVER ""
#endif

namespace {

const QString SkipVersionKey = QStringLiteral("SkipVersion");
const QString FeedPath = QStringLiteral("/api/v1/updates/velotrim/release?arch=%1");
const QString WriteFailedMessage = QStringLiteral("Download aborted; unable to write to file.");
const QString NotHttpsMessage = QStringLiteral("The installer's address is not HTTPS: %1");
const QString FeedTooLargeMessage = QStringLiteral("The update server's reply is larger than %1 MiB");
const QString CheckTimeoutMessage = QStringLiteral("The update server did not answer within %1 s");
const QString EndNotMarkedMessage =
    QStringLiteral("Download stopped with error: the server did not mark the end of the installer");
const QString HttpsScheme = QStringLiteral("https");
// Why the updater itself ended a release-list request, kept on its reply.
const char* const RefusalProperty = "velotrimRefusal";
// Addresses in status lines are cut to this many characters.
constexpr qsizetype ShownAddressChars = 160;
constexpr qint64 MiB = 1024 * 1024;

QString shownAddress(const QString& address)
{
    const QUrl url(address);
    const QString shown = url.isValid() ? url.toDisplayString(QUrl::RemovePassword) : Updater::withoutPassword(address, url);
    return shown.size() <= ShownAddressChars ? shown : shown.left(ShownAddressChars - 1) + QChar(0x2026);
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
const QString Updater::NotReleaseListMessage = QStringLiteral("The update server's reply is not a release list");

Updater::Updater(UpdaterHost& host, QObject* parent)
    : QObject(parent)
    , m_host(host)
    , m_checkManager(new QNetworkAccessManager(this))
    , m_serverAddress(QStringLiteral(VELOTRIM_UPDATE_SERVER))
    , m_quit([] { QCoreApplication::quit(); })
{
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
    qDebug("Skip version %s", qUtf8Printable(skipVersion));
    QSettings().setValue(SkipVersionKey, skipVersion);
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

QVersionNumber Updater::parseVersion(const QString& text)
{
    QString digits = text;
    if (!digits.isEmpty() && !digits.front().isDigit())
        digits.remove(0, 1);
    QList<int> numbers;
    for (const QString& part : digits.split(QLatin1Char('.'))) {
        bool ok = false;
        const int number = part.toInt(&ok, 10);
        if (ok && number >= 0)
            numbers.append(number);
    }
    return QVersionNumber(numbers);
}

int Updater::compareVersions(const QString& a, const QString& b)
{
    return QVersionNumber::compare(parseVersion(a).normalized(), parseVersion(b).normalized());
}

QString Updater::proposedFileName(const QString& name)
{
    // Both separators: the feed is written for any desktop.
    const qsizetype separator = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const QString last = name.mid(separator + 1);
    if (last == QLatin1String(".") || last == QLatin1String(".."))
        return QString();
    return last;
}

QString Updater::withoutPassword(QString text, const QUrl& url)
{
    if (url.password().isEmpty())
        return text;
    for (const QUrl::ComponentFormattingOptions format : {QUrl::FullyEncoded, QUrl::PrettyDecoded, QUrl::FullyDecoded}) {
        text.replace(url.userInfo(format) + QLatin1Char('@'), url.userName(format) + QLatin1Char('@'));
    }
    return text;
}

void Updater::failCheckLater(const QString& message)
{
    // Answers like a reply would, so a manual check is already waiting when the failure comes.
    QTimer::singleShot(0, this, [this, message] { failCheck(message); });
}

void Updater::failCheck(const QString& message)
{
    setError(message);
    setAvailable(CheckFailed);
}

void Updater::refuseCheckReply(QNetworkReply* reply, const QString& message)
{
    if (reply->isFinished() || reply->property(RefusalProperty).isValid())
        return;
    qDebug("Updater: %s", qUtf8Printable(message));
    reply->setProperty(RefusalProperty, message);
    reply->abort();
}

void Updater::check(QString channel, bool latest)
{
    if (channel != QLatin1String("release") && channel != QLatin1String("beta"))
        channel = QStringLiteral("release");
    if (m_serverAddress.isEmpty() || !m_checkManager) {
        qDebug("Updater::check(%s): %s", qUtf8Printable(channel), qUtf8Printable(NoServerMessage));
        failCheckLater(NoServerMessage);
        return;
    }
    QString url = m_serverAddress + FeedPath.arg(UpdatePlatform::architecture());
    if (latest)
        url += QStringLiteral("&latest");
    qDebug("Updater::check(%s): %s", qUtf8Printable(channel), qUtf8Printable(shownAddress(url)));
    QNetworkReply* reply = m_checkManager->get(request(QUrl(url)));
    // Bounded before it is read whole: by the size it announces and by what has arrived.
    const auto bound = [this, reply](qint64 size) {
        if (size > MaxFeedBytes)
            refuseCheckReply(reply, FeedTooLargeMessage.arg(MaxFeedBytes / MiB));
    };
    connect(reply, &QNetworkReply::metaDataChanged, this,
            [reply, bound] { bound(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong()); });
    connect(reply, &QNetworkReply::downloadProgress, this, [bound](qint64 received, qint64 total) {
        bound(received);
        bound(total);
    });
    // A whole-transfer limit: a server that trickles data is no more patient than a silent one.
    auto* limit = new QTimer(reply);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, this, [this, reply] {
        refuseCheckReply(reply, CheckTimeoutMessage.arg(m_checkTimeLimitMs / 1000.0));
    });
    limit->start(m_checkTimeLimitMs);
}

void Updater::gotReply(QNetworkReply* reply)
{
    reply->deleteLater();
    const QVariant refusal = reply->property(RefusalProperty);
    if (refusal.isValid()) {
        failCheck(refusal.toString());
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        const QString text = withoutPassword(reply->errorString(), reply->url());
        qDebug("Updater network error %d: %ls", int(reply->error()), qUtf16Printable(text));
        failCheck(text);
        return;
    }
    // Within MaxFeedBytes: a larger reply was refused while it arrived.
    const QByteArray body = reply->readAll();
    QJsonArray items;
    if (!body.isEmpty()) {
        const QJsonDocument document = QJsonDocument::fromJson(body);
        const QJsonValue list = document.isObject() ? document.object().value(QStringLiteral("items")) : QJsonValue();
        if (!list.isArray()) {
            // An error page or anything else: no answer about releases, so not "current" either.
            qDebug("Updater: a reply of %lld bytes is not a release list", qlonglong(body.size()));
            failCheck(NotReleaseListMessage);
            return;
        }
        items = list.toArray();
    }
    m_installers.clear();
    m_versions.clear();
    m_urls.clear();
    m_notes.clear();
    if (!body.isEmpty()) {
        QString baseline = QCoreApplication::applicationVersion();
        if (!m_manualCheck) {
            setSkipVersion(SettingReader().value(SkipVersionKey, QString()));
            if (compareVersions(baseline, m_skipVersion) < 0) {
                qDebug("skipping %s", qUtf8Printable(m_skipVersion));
                baseline = m_skipVersion;
            }
        }
        // Read once: every item is compared with it.
        const QVersionNumber newestKnown = parseVersion(baseline).normalized();
        for (const QJsonValue& value : items) {
            const QJsonObject item = value.toObject();
            const QString version = item.value(QStringLiteral("version")).toString();
            if (QVersionNumber::compare(newestKnown, parseVersion(version).normalized()) >= 0)
                continue;
            m_versions.append(version);
            m_installers.append(item.value(QStringLiteral("name")).toString());
            m_urls.append(item.value(QStringLiteral("url")).toString());
            m_notes.append(item.value(QStringLiteral("notes")).toString());
        }
        // A summary: a list may be long, and the log is read by people.
        qDebug("release list: %lld releases, %lld newer than %s", qlonglong(items.size()), qlonglong(m_versions.size()),
               qUtf8Printable(newestKnown.toString()));
        if (!m_versions.isEmpty())
            qDebug("found new version %s!", qUtf8Printable(m_versions.last().left(ShownAddressChars)));
    }
    emit installersChanged();
    emit versionsChanged();
    emit urlsChanged();
    emit notesChanged();
    setAvailable(int(m_versions.size()));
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
        m_host.setStatusString(message);
        return false;
    }
    if (!m_downloadManager)
        m_downloadManager = new QNetworkAccessManager(this);
    const QString path = location.toLocalFile();
    qDebug("download %s to %s", qUtf8Printable(shown), qUtf8Printable(path));
    m_downloadFile.setFileName(path);
    if (!m_downloadFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QString reason = m_downloadFile.errorString();
        qDebug("cannot open %s: %s", qUtf8Printable(path), qUtf8Printable(reason));
        m_host.setStatusString(QStringLiteral("Unable to open file %1: %2").arg(path, reason));
        return false;
    }
    m_host.setProgress(0.0);
    m_host.runNothing();
    if (!m_host.running()) {
        // The program refused the run (it is quitting): nothing is sent.
        qDebug("download %s refused: the program does not run it", qUtf8Printable(shown));
        m_downloadFile.close();
        m_downloadFile.remove();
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
    // QFile buffers its writes; what the network gave is on its way to the disk at once.
    if (!m_downloadFile.flush()) {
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
    const QString name = m_downloadFile.fileName();
    if (total > 0) {
        const double fraction = double(read) / double(total);
        m_host.setProgress(fraction);
        m_host.setStatusString(QStringLiteral("Downloading %1, %2%").arg(name).arg(int(fraction * 100)));
    } else {
        m_host.setStatusString(QStringLiteral("Downloading %1").arg(name));
    }
    if (!m_host.running())
        finishDownload(QStringLiteral("Download stopped."), Ending::Stopped);
}

QString Updater::downloadErrorText() const
{
    // Qt's texts name the address, with its password, and that of a redirect too.
    return withoutPassword(withoutPassword(m_downloadReply->errorString(), m_downloadUrl), m_downloadReply->url());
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
        qDebug("  %s", qUtf8Printable(error.errorString()));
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
    qDebug("download done.");
    finishDownload(QStringLiteral("Installer at %1").arg(m_downloadFile.fileName()), Ending::Complete);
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
    finishDownload(QStringLiteral("Download stopped."), Ending::Stopped);
}

void Updater::discardDownloadFile(bool toTrash)
{
    m_downloadFile.close();
    const QString path = m_downloadFile.fileName();
    if (!QFile::exists(path))
        return;
    // A failed download is removed: on a full disk the trash is on the same disk.
    if (toTrash && QFile::moveToTrash(path))
        return;
    if (!QFile::remove(path))
        qDebug("could not remove %s", qUtf8Printable(path));
}

void Updater::finishDownload(const QString& message, Ending ending)
{
    if (!m_downloading)
        return;
    m_downloading = false;
    m_inactivity.stop();
    m_drain.stop();
    qDebug("FinishDownload: %s", qUtf8Printable(message));

    QString status = message;
    if (ending == Ending::Complete) {
        const bool written = m_downloadFile.flush() && m_downloadFile.error() == QFileDevice::NoError;
        m_downloadFile.close();
        if (!written || m_downloadFile.error() != QFileDevice::NoError) {
            ending = Ending::Failed;
            status = WriteFailedMessage;
        }
    }
    if (m_downloadReply) {
        // The reply's later notifications must not reach a download that has ended.
        disconnect(m_downloadReply, nullptr, this, nullptr);
        // A reply that already failed is over; aborting it again reports its error twice.
        if (ending != Ending::Complete && m_downloadReply->error() == QNetworkReply::NoError)
            m_downloadReply->abort();
        m_downloadReply->deleteLater();
        m_downloadReply = nullptr;
    }
    if (ending != Ending::Complete)
        discardDownloadFile(ending == Ending::Stopped);
    if (ending == Ending::Stopped)
        status = QStringLiteral("Download stopped.");

    m_host.setProgress(-1.0);
    m_host.setStatusString(status);
    const bool launched = ending == Ending::Complete && launchInstaller(m_downloadFile.fileName());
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
        m_host.setStatusString(message);
        return false;
    }
    UpdatePlatform::showInFolder(path);
    QString reason;
    if (!UpdatePlatform::startInstaller(path, &reason)) {
        const QString message = QStringLiteral("Unable to start the installer %1: %2").arg(path, reason);
        qDebug("%s", qUtf8Printable(message));
        m_host.setStatusString(message);
        return false;
    }
    return true;
}

void Updater::quitAfterDelay()
{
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
    finishDownload(QStringLiteral("Download stopped."), Ending::Stopped);
    for (QNetworkAccessManager** manager : {&m_downloadManager, &m_checkManager}) {
        if (!*manager)
            continue;
        disconnect(*manager, nullptr, nullptr, nullptr);
        (*manager)->deleteLater();
        *manager = nullptr;
    }
}
