#pragma once

#include "instruments/Colorimeter.h"

#include <QPointer>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class QUrl;

// The network light meter. Each read() sends one HTTP GET to the address the user entered; the
// meter answers with plain text lines of a key, a value and, for luminance, a unit. The
// luminance is multiplied by the factor of the neutral-density filter in use.
//
// One request is open at a time, and an answer belongs to it: a read() while one is open gives
// the open one up (aborted, and its answer, should one still come, dropped). Each request has
// one deadline for the whole exchange, redirects stay on the meter's own host and port, and a
// reply larger than a meter's answer can be is refused before it is read whole.
class CineMeterII : public Colorimeter
{
    Q_OBJECT
public:
    static const QString InstrumentName;
    static const QString NoAddressMessage;
    // The whole exchange of one reading, from the request to the last byte of the answer.
    static constexpr int TransferTimeoutMs = 4000;
    // The filter and matrix lists are built this long after start-up.
    static constexpr int ListDelayMs = 5000;
    // Luminance below this is reported as darkness.
    static constexpr double LowLightLimit = 0.05;
    // A meter's answer is a few hundred bytes; a larger reply is refused unread.
    static constexpr qint64 ReplyLimitBytes = 64 * 1024;

    explicit CineMeterII(QObject* parent = nullptr);

    // Every read() is answered with the meter's reading or, at the latest once this time has
    // passed, with a recoverable error; a waiter for a reading waits that long.
    std::chrono::milliseconds readingTimeout() const override;
    // Unavailable while no address is entered.
    QString unavailableReason() const override;

    double filterFactor() const { return m_filterFactor; }

public slots:
    void read() override;
    void cancelRead() override;
    void gotReply(QNetworkReply* reply);

public:
    // Selects a filter and takes its luminance factor from the last word of its name.
    virtual void applyFilter(int filter);

private:
    struct Answer;

    void buildLists();
    // Gives up the open request, if any: aborted, and whatever it still brings is dropped.
    void giveUp(const char* why);
    // Watches one request: its deadline, its size and where it is redirected.
    void guard(QNetworkReply* reply, const QUrl& url);
    // The reading an answer holds, or why it holds none.
    QString parse(const QByteArray& body, Answer& answer) const;
    void takeReading(const Answer& answer);
    // Why a reply failed, in a text that names the meter and never holds the address's password.
    QString failureOf(QNetworkReply* reply) const;
    // Ends a request that brought no reading: the error text, the kind and dataAvailable.
    void reportFailure(qint32 kind, const QString& error);

    QNetworkAccessManager* m_network = nullptr;
    double m_filterFactor = 1.0;
    QTimer* m_listTimer = nullptr;
    // The request whose answer is awaited; null while none is.
    QPointer<QNetworkReply> m_pending;
    std::chrono::steady_clock::time_point m_pendingSince;
};
