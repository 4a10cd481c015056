#pragma once

#include "instruments/Colorimeter.h"

#include <QList>
#include <QPointer>
#include <QUrl>

class QNetworkReply;
class QTimer;

// The network light meter. Each read() sends one HTTP GET to the address the user entered; the
// meter answers with plain text lines of a key, a value and, for luminance, a unit. The
// luminance is multiplied by the factor of the neutral-density filter in use.
//
// One request is open at a time, and an answer belongs to it: a read() while one is open gives
// the open one up (aborted, and its answer, should one still come, dropped). Each request goes
// over a connection of its own, closed with its answer, so that nothing a meter sends unasked
// (a repeated answer) can be taken for the next request's. Each reading has one deadline for the
// whole exchange; redirects, each a request of its own, stay on the meter's own host and port and
// go nowhere twice; a reply larger than a meter's answer can be is refused before it is read
// whole. Only a 200 answer holds a reading, and only one a light can give (ColorimeterReading).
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
    // A meter that moved its reading redirects once or twice; a longer chain is refused.
    static constexpr int MaxRedirects = 10;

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
    // Sends one request of a reading's exchange, the first or a redirect's.
    void send(const QUrl& url);
    // Watches one request's size.
    void guard(QNetworkReply* reply);
    // The deadline of the exchange has passed: its open request ends, saying what happened.
    void overdue();
    // Sends the request a redirect names, when it stays on the meter, goes nowhere the exchange
    // has been and the chain is not too long; otherwise refused says why. False for a reply that
    // is no redirect, or one refused.
    bool followRedirect(QNetworkReply* reply, QString& refused);
    // Where a request goes, as redirects are compared.
    static QUrl placeOf(const QUrl& url);
    // The reading an answer holds, or why it holds none.
    QString parse(const QByteArray& body, Answer& answer) const;
    // Takes the answer's reading, or reports why no light could give it.
    void takeAnswer(Answer& answer);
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
    // The reading's exchange: where it began, where its redirects led, and its deadline.
    QUrl m_meterUrl;
    QList<QUrl> m_visited;
    QTimer* m_deadline = nullptr;
};
