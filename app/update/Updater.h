#pragma once

#include "update/InstallerFile.h"
#include "update/ReleaseFeed.h"
#include "update/UpdaterHost.h"

#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <functional>

class QNetworkAccessManager;

// Asks the update server for newer releases, lists them for the interface and downloads and
// starts the installer the user picks. The controller owns it (as a Qt child) and is its host: a
// download holds the controller's run and reports on its status line and progress bar.
//
// The server's address is fixed when the program is configured; without one a check fails (on a
// later event-loop turn, as a reply would) with "No update server configured". Everything the
// server sends is untrusted: a release list is bounded in size and time, must be one, and is read
// off the GUI thread; what the interface shows or the log keeps of it is escaped and bounded
// (OutsideText), and no address is shown with its password (SecretFreeText). Only the answer of
// the last check started counts, and a stopped check gives none. An installer is fetched only
// over HTTPS, streamed through a bounded buffer to a new file beside the chosen name
// (InstallerFile). A download ends exactly once: only a whole, non-empty, cleanly written
// installer whose end the server marked takes the chosen name and reaches the launch step; a
// failed or stopped one leaves the chosen name as it was, keeps nothing and starts nothing.
class Updater : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList installers READ installers WRITE setInstallers NOTIFY installersChanged)
    Q_PROPERTY(QString error READ error WRITE setError NOTIFY errorChanged)
    Q_PROPERTY(QStringList versions READ versions WRITE setVersions NOTIFY versionsChanged)
    Q_PROPERTY(int available READ available WRITE setAvailable NOTIFY availableChanged)
    Q_PROPERTY(QStringList urls READ urls WRITE setUrls NOTIFY urlsChanged)
    Q_PROPERTY(QStringList notes READ notes WRITE setNotes NOTIFY notesChanged)
    Q_PROPERTY(QString skipVersion READ skipVersion WRITE setSkipVersion NOTIFY skipVersionChanged)
    Q_PROPERTY(bool manualCheck READ manualCheck WRITE setManualCheck NOTIFY manualCheckChanged)
    // The number (as check returned it) of the check whose answer available and the lists hold;
    // set before the answer's availableChanged, which every answer sends.
    Q_PROPERTY(int answeredCheck READ answeredCheck NOTIFY availableChanged)
public:
    static const QString NoServerMessage;
    // The number of releases after a failed check.
    static constexpr int CheckFailed = -1;
    // A release-list request that has not completed in this time fails, whether or not data flows.
    static constexpr int CheckTimeoutMs = 10000;
    // A release list is small; a larger reply is refused before it is read whole.
    static constexpr qint64 MaxFeedBytes = 1024 * 1024;
    // What a check's reply holds unread before the network waits; the list is taken from it in
    // pieces of at most this size.
    static constexpr qint64 CheckPieceBytes = 64 * 1024;
    // What a download holds in memory between the network and its file.
    static constexpr qint64 DownloadBufferBytes = 256 * 1024;
    static constexpr qint64 DownloadPieceBytes = 64 * 1024;
    // A download that receives nothing for this long fails.
    static constexpr int DownloadInactivityMs = 30000;
    // Between starting the installer and quitting, so the user sees it start.
    static constexpr int QuitDelayMs = 3000;
    static constexpr int QuitWaitSliceMs = 50;
    // What the interface shows of a release: its version in a line, its notes in a few lines of a
    // message box, each cut with a mark; addresses and error texts in the status line.
    static constexpr qsizetype ShownVersionChars = 80;
    static constexpr qsizetype ShownNotesChars = 1000;
    static constexpr qsizetype ShownNoteLines = 15;
    static constexpr qsizetype ShownAddressChars = 160;
    static constexpr qsizetype ShownErrorChars = 400;
    // The longest file name the system takes, in bytes.
    static constexpr qsizetype MaxFileNameBytes = 255;
    // Proposed where a release's name is no name a file can have.
    static const QString DefaultInstallerName;

    explicit Updater(UpdaterHost& host, QObject* parent = nullptr);
    ~Updater() override;

    QStringList installers() const { return m_installers; }
    QString error() const { return m_error; }
    QStringList versions() const { return m_versions; }
    int available() const { return m_available; }
    QStringList urls() const { return m_urls; }
    QStringList notes() const { return m_notes; }
    QString skipVersion() const { return m_skipVersion; }
    bool manualCheck() const { return m_manualCheck; }
    int answeredCheck() const { return m_answeredCheck; }
    // Whether the installer runs and the program has said it will quit: no run may start then,
    // as the quit would end it.
    bool quitAnnounced() const { return m_quitAnnounced; }

    void setInstallers(const QStringList& installers);
    void setError(const QString& error);
    void setVersions(const QStringList& versions);
    void setAvailable(int available);
    void setUrls(const QStringList& urls);
    void setNotes(const QStringList& notes);
    // Stores the version and remembers it under "SkipVersion".
    void setSkipVersion(const QString& skipVersion);
    void setManualCheck(bool manualCheck);

    // The scheme and host requests go to; the configured address by default.
    void setServerAddress(const QString& address) { m_serverAddress = address; }
    QString serverAddress() const { return m_serverAddress; }
    // For tests: shorter waits than the program's.
    void setQuitDelay(int ms) { m_quitDelayMs = ms; }
    void setDownloadInactivityLimit(int ms) { m_downloadInactivityMs = ms; }
    void setCheckTimeLimit(int ms) { m_checkTimeLimitMs = ms; }
    // For tests: what ends the program once the installer runs (QCoreApplication::quit, which
    // does nothing outside the application's own event loop).
    void setQuit(std::function<void()> quit) { m_quit = std::move(quit); }
    // The fixed path installerTest launches.
    static QString testInstallerPath();

    // Compares two release texts as version numbers (negative, 0 or positive, as a is older, the
    // same as or newer than b): "1.05.0" is 1.5.0, and 1.10 is newer than 1.9.
    Q_INVOKABLE static int compareVersions(const QString& a, const QString& b);
    // The file name to propose for a release's "name": its last path component, so that a name
    // such as "../../x.run" cannot lead the save dialog out of its folder, when that is a name a
    // file can have: printable characters only (no NUL, control or bidirectional control
    // character, which could end or disguise the name), within the system's length, and neither
    // "." nor "..", nor begins with "~" (a home folder to the save dialog). Otherwise
    // DefaultInstallerName.
    Q_INVOKABLE static QString proposedFileName(const QString& name);
    // What the offer shows of release number index of the last answer, and what Install takes:
    // "version" (as the server wrote it, for the skip version), "shownVersion" and "shownNotes"
    // (escaped and cut, the notes keeping their line breaks), "fileName" (proposedFileName) and
    // "url". Empty for an index out of range.
    Q_INVOKABLE QVariantMap release(int index) const;
    // The notes as the offer shows them: each line escaped (OutsideText), at most ShownNoteLines
    // lines and ShownNotesChars characters, a cut marked.
    static QString shownNotes(const QString& notes);

public slots:
    // Starts a release-list request; its number, which answeredCheck names when it answers. An
    // earlier check still waiting is given up: its answer never comes.
    int check(QString channel, bool latest);
    void gotReply(QNetworkReply* reply);
    // Gives up the check that is waiting (the operator stopped it): its answer never comes.
    void abandonCheck();
    // Refused (false) while the host runs, for an address that is not HTTPS, or when the file
    // cannot be made.
    bool download(QString installer, QUrl location);
    void downloadError(QNetworkReply::NetworkError err);
    void downloadSslErrors(QList<QSslError> errors);
    void downloadProgress(qlonglong read, qlonglong total);
    void downloadFinished();
    // Stops the running download at once, nothing kept; nothing when none runs. The host calls
    // it when the operator's Stop ends its run.
    void downloadAbort();
    void installerTest();
    void shutdown();

signals:
    void installersChanged();
    void errorChanged();
    void versionsChanged();
    void availableChanged();
    void urlsChanged();
    void notesChanged();
    void skipVersionChanged();
    void manualCheckChanged();

private:
    enum class Ending { Complete, Failed, Stopped };

    QNetworkRequest request(const QUrl& url) const;
    void failCheck(int check, const QString& message);
    // Ends the waiting check with its count of newer releases (CheckFailed on failure).
    void answer(int check, int available);
    // Ends a release-list request early; its reply then comes to gotReply with this message.
    void refuseCheckReply(QNetworkReply* reply, const QString& message);
    // Refuses a release-list reply that has grown (or will grow) past MaxFeedBytes.
    void boundCheckReply(QNetworkReply* reply, qint64 size);
    // Reads a release list off the GUI thread, against the newest version known (the skip
    // version's, for a check that was not the operator's).
    void readFeed(int check, const QByteArray& body, const QByteArray& encoding, bool manual);
    // A release list saved to disk (an update server address of the file scheme).
    void readLocalFeed(int check, const QString& path, bool manual);
    // The answer of a check, read off the GUI thread.
    void takeReading(int check, const ReleaseFeed::Reading& reading);
    void downloadReadyRead();
    // The server marked where the installer ends: its length reached, or an end of its own.
    bool downloadEndMarked() const;
    QString downloadErrorText() const;
    // Ends the running download once; later notifications of its reply do nothing.
    void finishDownload(const QString& message, Ending ending);
    bool launchInstaller(const QString& path);
    void quitAfterDelay();

    UpdaterHost& m_host;
    QNetworkAccessManager* m_checkManager = nullptr;
    QNetworkAccessManager* m_downloadManager = nullptr;
    QPointer<QNetworkReply> m_checkReply;
    // What has arrived of the last check's reply.
    QByteArray m_checkBody;
    // The number of the last check started, and of the one whose answer is awaited (0: none).
    int m_checks = 0;
    int m_pendingCheck = 0;
    int m_answeredCheck = 0;
    QPointer<QNetworkReply> m_downloadReply;
    InstallerFile m_downloadFile;
    QUrl m_downloadUrl;
    qint64 m_downloadWritten = 0;
    QTimer m_inactivity;
    QTimer m_drain;
    QByteArray m_downloadPiece;
    bool m_downloading = false;
    bool m_quitAnnounced = false;
    QString m_serverAddress;
    int m_quitDelayMs = QuitDelayMs;
    int m_downloadInactivityMs = DownloadInactivityMs;
    int m_checkTimeLimitMs = CheckTimeoutMs;
    std::function<void()> m_quit;

    QStringList m_installers;
    QString m_error;
    QStringList m_versions;
    int m_available = 0;
    QStringList m_urls;
    QStringList m_notes;
    QString m_skipVersion;
    bool m_manualCheck = false;

    // Reads release lists, one at a time, off the GUI thread; waited for when the updater goes.
    QThreadPool m_feedReader;
};
