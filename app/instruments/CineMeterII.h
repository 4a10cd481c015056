#pragma once

#include "instruments/Colorimeter.h"

#include <QPointer>

class QNetworkReply;
class QTimer;
class QUrl;

// The network light meter. Each read() sends one HTTP GET to the address the user entered; the
// meter answers with plain text lines of a key, a value and, for luminance, a unit. The
// luminance is multiplied by the factor of the neutral-density filter in use.
//
// One request is open at a time, and an answer belongs to it: a read() while one is open gives
// the open one up (aborted, and its answer, should one still come, dropped). Each request goes
// over a connection of its own, closed with its answer, so that nothing a meter sends unasked
// (a repeated answer) can be taken for the next request's. Each request has one deadline for the
// whole exchange, redirects stay on the meter's own host and port, and a reply larger than a
// meter's answer can be is refused before it is read whole. Only a 200 answer holds a reading,
// and only values a meter can measure are one.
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

    // What a meter can report, with room to spare; a value outside is a fault of the meter. The
    // chromaticity coordinates lie within 0 and 1 by their definition; colour temperatures and
    // distances from the Planckian locus beyond these have no meaning for a light source; the
    // luminance (as the meter reports it, before the filter factor) is far above any display's.
    // A negative luminance is darkness, under the low-light limit.
    static constexpr double ChromaticityMin = 0.0;
    static constexpr double ChromaticityMax = 1.0;
    static constexpr double CctMin = 500.0;
    static constexpr double CctMax = 100000.0;
    static constexpr double DuvMin = -0.1;
    static constexpr double DuvMax = 0.1;
    static constexpr double LuminanceMax = 1.0e6;

    explicit CineMeterII(QObject* parent = nullptr);

    // Every read() is answered with the meter's reading or, at the latest once this time has
    // passed, with a recoverable error; a waiter for a reading waits that long.
    std::chrono::milliseconds readingTimeout() const override;
    // Unavailable while no address is entered.
    QString unavailableReason() const override;

    double filterFactor() const { return m_filterFactor; }

public slots:
    void read() override;
    // Ends the open request only when it is the one made for the read() asked for at askedAt.
    void cancelRead(Colorimeter::RequestTime askedAt) override;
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
    // Why a reply holds no reading, in a text that names the meter and never holds the address's
    // password; empty for a complete 200 answer.
    QString failureOf(QNetworkReply* reply) const;
    // Ends a request that brought no reading: the error text, the kind and dataAvailable.
    void reportFailure(qint32 kind, const QString& error);

    double m_filterFactor = 1.0;
    QTimer* m_listTimer = nullptr;
    // The request whose answer is awaited; null while none is. Each request has a network
    // manager of its own, and so a connection of its own, released with its answer.
    QPointer<QNetworkReply> m_pending;
    RequestTime m_pendingSince;
};
