#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <memory>

class QTcpServer;
class QTcpSocket;

// An HTTP/1.1 server on 127.0.0.1 for tests, run by the test's own event loop, plain or over TLS.
// Each path (without its query) has an answer of its own; unknown paths get 404. Every request
// is recorded with its headers. An answer may carry headers of the test's own. It can leave out
// its length (the body ends when the connection closes), come in chunks (whole, or cut before the
// last chunk), close the connection halfway through its body, hold its second half until
// released, trickle one byte at a time, or never come at all. A body is written as the peer takes
// it, a window at a time, so a large one (made up as it is sent) costs the server no more memory
// than a small one.
class LoopbackHttpServer : public QObject
{
    Q_OBJECT
public:
    enum class Delivery { Whole, NoLength, Chunked, ChunkedCut, CloseMidBody, Held, Trickle, Silent };
    // Between two bytes of a trickled answer.
    static constexpr int TrickleIntervalMs = 100;

    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query, as sent
        QHash<QByteArray, QByteArray> headers; // names in lower case
    };

    explicit LoopbackHttpServer(QObject* parent = nullptr);
    ~LoopbackHttpServer() override;

    // Listens on a free port of 127.0.0.1; over TLS when a certificate and key are given.
    bool listen();
    bool listenTls(const QSslCertificate& certificate, const QSslKey& key);
    quint16 port() const;
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    QString baseUrl() const;

    void route(const QByteArray& path, const QByteArray& body, int status = 200,
               Delivery delivery = Delivery::Whole);
    // A body of `size` bytes: `prefix`, then the letters a to z over and over (largeBodyAt).
    void routeLarge(const QByteArray& path, const QByteArray& prefix, qint64 size,
                    Delivery delivery = Delivery::Whole, int status = 200);
    // One more header line ("Content-Encoding: deflate") in the answer of a path routed before.
    void addHeader(const QByteArray& path, const QByteArray& line);
    static char largeBodyAt(qint64 offset) { return char('a' + offset % 26); }
    // Sends the second half of every held answer.
    void release();

    const QList<Request>& requests() const { return m_requests; }
    // The bytes of bodies handed to the sockets so far, every answer's together.
    qint64 bodyBytesSent() const { return *m_bodyBytesSent; }

signals:
    void requestReceived();

private:
    struct Answer
    {
        QByteArray body;
        int status = 200;
        Delivery delivery = Delivery::Whole;
        // Beyond body.size(): made up as it is sent.
        qint64 size = 0;
        QByteArray headers;
    };
    struct Outgoing;

    void accept();
    void serve(QTcpSocket* socket);
    static void pump(const std::shared_ptr<Outgoing>& out);

    std::unique_ptr<QTcpServer> m_server;
    bool m_tls = false;
    QHash<QByteArray, Answer> m_routes;
    QList<Request> m_requests;
    QList<std::shared_ptr<Outgoing>> m_held;
    std::shared_ptr<qint64> m_bodyBytesSent = std::make_shared<qint64>(0);
};

// A self-signed certificate for 127.0.0.1, made with openssl at test time. Trust it in the test
// process only (trustInThisProcess), never system-wide.
struct TestCertificate
{
    QSslCertificate certificate;
    QSslKey key;
    bool valid() const { return !certificate.isNull() && !key.isNull(); }

    static TestCertificate make();
    void trustInThisProcess() const;
    // The process's own certificate for its loopback servers: made at the first call and trusted
    // in this process only, as a real server's would be by the system; invalid (and not trusted)
    // where openssl could not make it.
    static const TestCertificate& trustedInThisProcess();
};
