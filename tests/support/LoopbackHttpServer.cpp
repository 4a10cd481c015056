/*
 * Serves scripted HTTP answers from the test's event loop. listen or listenTls makes a fresh
 * server whose pending connections go to accept, which buffers each socket's bytes until a blank
 * line, records the parsed request and calls serve. serve picks the answer by path, writes the
 * head with the length or chunking its delivery needs, and hands an Outgoing to pump. pump runs
 * again whenever the socket drains, a trickle timer fires or release is called. Every Outgoing
 * shares m_bodyBytesSent, so the count outlives its socket.
 */
#include "LoopbackHttpServer.h"

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// What the server lets wait in a socket before the peer has taken it.
constexpr qint64 WindowBytes = 256 * 1024;
// The largest piece written at once; the letter table holds PieceBytes + 26 bytes so that a piece
// starting at any offset modulo 26 still fits.
constexpr qint64 PieceBytes = 64 * 1024;

// Any status without a listed phrase gets "Status"; only the number carries meaning.
QByteArray reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer(QObject* parent)
    : QObject(parent)
{
}

LoopbackHttpServer::~LoopbackHttpServer() = default;

// Replaces any earlier server; port 0 lets the system pick a free port, which port() reads back.
bool LoopbackHttpServer::listen()
{
    m_server = std::make_unique<QTcpServer>();
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &LoopbackHttpServer::accept);
    return m_server->listen(QHostAddress::LocalHost, 0);
}

// VerifyNone keeps the server from asking the client for a certificate of its own.
bool LoopbackHttpServer::listenTls(const QSslCertificate& certificate, const QSslKey& key)
{
    auto server = std::make_unique<QSslServer>();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    server->setSslConfiguration(configuration);
    m_server = std::move(server);
    m_tls = true;
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &LoopbackHttpServer::accept);
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 LoopbackHttpServer::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

QString LoopbackHttpServer::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_tls ? "https" : "http").arg(port());
}

// The size equals the body's, so nothing is made up.
void LoopbackHttpServer::route(const QByteArray& path, const QByteArray& body, int status, Delivery delivery)
{
    m_routes.insert(path, Answer{body, status, delivery, body.size(), {}});
}

void LoopbackHttpServer::routeLarge(const QByteArray& path, const QByteArray& prefix, qint64 size, Delivery delivery,
                                    int status)
{
    // The size is never below the prefix: prefix "ab" with size 1 gives a size of 2.
    m_routes.insert(path, Answer{prefix, status, delivery, std::max<qint64>(size, prefix.size()), {}});
}

void LoopbackHttpServer::addHeader(const QByteArray& path, const QByteArray& line)
{
    // Operator[] makes an empty 200 answer for a path not routed yet, and a later route() for the
    // path replaces the answer along with these headers.
    m_routes[path].headers += line + "\r\n";
}

// One answer on its way: its body is written from `sent` up to `end` as the socket drains, and
// ends at `stop` (short of its size when cut).
struct LoopbackHttpServer::Outgoing
{
    QPointer<QTcpSocket> socket;
    Answer answer;
    qint64 sent = 0;
    qint64 end = 0;
    qint64 stop = 0;
    bool done = false;
    // The server's count of body bytes sent.
    std::shared_ptr<qint64> counted;

    // Copies whatever real body remains from `sent`, then continues the letter pattern at the same
    // offset: body "xy", sent 0, length 5 gives "xy" plus letters 2 to 4, "xycde", matching
    // largeBodyAt. The length must not exceed PieceBytes, which pump ensures.
    QByteArray piece(qint64 length) const
    {
        static const QByteArray letters = [] {
            QByteArray all(PieceBytes + 26, Qt::Uninitialized);
            for (qsizetype i = 0; i < all.size(); ++i)
                all[i] = largeBodyAt(i);
            return all;
        }();
        QByteArray bytes(length, Qt::Uninitialized);
        const qint64 given = std::clamp<qint64>(answer.body.size() - sent, 0, length);
        std::copy_n(answer.body.constData() + std::min<qint64>(sent, answer.body.size()), given, bytes.data());
        const qint64 from = sent + given;
        std::copy_n(letters.constData() + from % 26, length - given, bytes.data() + given);
        return bytes;
    }
    bool chunked() const
    {
        return answer.delivery == Delivery::Chunked || answer.delivery == Delivery::ChunkedCut;
    }
};

void LoopbackHttpServer::pump(const std::shared_ptr<Outgoing>& out)
{
    // A socket already deleted or an answer already finished makes each later pump a no-op.
    QTcpSocket* socket = out->socket;
    if (!socket || out->done)
        return;
    // A TLS socket's own count leaves out what it has encrypted but not yet sent.
    auto* tls = qobject_cast<QSslSocket*>(socket);
    const auto waiting = [socket, tls] { return socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0); };
    // Writes only while less than a window waits in the socket, so a large body is never queued
    // whole; each piece is counted before it is written.
    while (out->sent < out->end && waiting() < WindowBytes) {
        const QByteArray piece = out->piece(std::min(PieceBytes, out->end - out->sent));
        out->sent += piece.size();
        *out->counted += piece.size();
        // A chunked answer wraps each piece as its hex length, CRLF, the bytes, CRLF.
        socket->write(out->chunked() ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n" : piece);
    }
    // A held answer stops here at half until release raises `end`; a trickled one waits for its
    // timer.
    if (out->sent < out->stop)
        return; // more to come: as the socket drains, when released, or trickled
    out->done = true;
    switch (out->answer.delivery) {
    case Delivery::Whole:
    case Delivery::Held:
    case Delivery::Trickle:
    case Delivery::Silent:
        return;
    case Delivery::Chunked:
        socket->write("0\r\n\r\n");
        return;
    case Delivery::NoLength:
    // These end by closing: flush first so queued bytes go out, and ChunkedCut never sends the
    // closing zero chunk.
    case Delivery::ChunkedCut:
    case Delivery::CloseMidBody:
        socket->flush();
        socket->disconnectFromHost();
        return;
    }
}

void LoopbackHttpServer::release()
{
    // Emptying m_held first releases each held answer only once.
    for (const std::shared_ptr<Outgoing>& out : std::exchange(m_held, {})) {
        out->end = out->answer.size;
        pump(out);
    }
}

void LoopbackHttpServer::accept()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        // Parenting to the server deletes the socket with it; a disconnect deletes it earlier.
        socket->setParent(this);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            // At most one request is parsed per readyRead, and bytes after the blank line stay in
            // the buffer.
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // Splitting on LF and trimming drops the CR; header lines without a name before the
            // colon are skipped, and a repeated name keeps its last value.
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            buffer->remove(0, end + 4);
            Request request;
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
            m_requests.append(request);
            emit requestReceived();
            serve(socket);
        });
    }
}

void LoopbackHttpServer::serve(QTcpSocket* socket)
{
    // Answers the request just recorded, matching its target only up to any '?'.
    const QByteArray target = m_requests.last().target;
    const QByteArray path = target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
    const Answer answer = m_routes.value(path, Answer{"not found", 404, Delivery::Whole, 9, {}});
    // A silent answer writes no head at all and leaves the connection open.
    if (answer.delivery == Delivery::Silent)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonFor(answer.status) + "\r\n"
                    + "Content-Type: application/octet-stream\r\n" + answer.headers;
    auto out = std::make_shared<Outgoing>();
    out->socket = socket;
    out->answer = answer;
    out->counted = m_bodyBytesSent;
    out->end = answer.size;
    out->stop = answer.size;
    switch (answer.delivery) {
    case Delivery::NoLength:
        head += "Connection: close\r\n";
        break;
    case Delivery::Chunked:
    case Delivery::ChunkedCut:
        head += "Transfer-Encoding: chunked\r\n";
        break;
    case Delivery::CloseMidBody:
        // Announces the full length but closes after half: size 10 gives Content-Length 10, then 5
        // bytes.
        out->stop = answer.size / 2;
        out->end = out->stop;
        head += "Content-Length: " + QByteArray::number(answer.size) + "\r\n";
        break;
    case Delivery::Held:
        // Sends half now (size 10: 5 bytes) and the rest on release, under the full
        // Content-Length.
        out->end = answer.size / 2;
        [[fallthrough]];
    default:
        head += "Content-Length: " + QByteArray::number(answer.size) + "\r\n";
        break;
    }
    socket->write(head + "\r\n");
    if (answer.delivery == Delivery::Trickle) {
        // The timer belongs to the socket so it dies with it; each tick allows one more byte, and
        // `end` starts at 0 so nothing is sent before the first tick.
        auto* trickle = new QTimer(socket);
        connect(trickle, &QTimer::timeout, socket, [out, trickle] {
            if (out->sent >= out->stop) {
                trickle->stop();
                return;
            }
            out->end = out->sent + 1;
            pump(out);
        });
        out->end = 0;
        trickle->start(TrickleIntervalMs);
        return;
    }
    connect(socket, &QTcpSocket::bytesWritten, socket, [out] { pump(out); });
    // A TLS socket also signals when encrypted bytes leave, which shrinks the window that pump
    // measures.
    if (auto* tls = qobject_cast<QSslSocket*>(socket))
        connect(tls, &QSslSocket::encryptedBytesWritten, socket, [out] { pump(out); });
    if (answer.delivery == Delivery::Held)
        m_held.append(out);
    pump(out);
}

TestCertificate TestCertificate::make()
{
    // The temporary folder and its files are removed when make returns, after the files are read.
    QTemporaryDir dir;
    const QString certPath = dir.filePath("cert.pem");
    const QString keyPath = dir.filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", keyPath,
                              "-out", certPath});
    TestCertificate made;
    // On failure or a run past 30 s the pair stays null and valid() is false.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return made;
    QFile cert(certPath);
    QFile key(keyPath);
    if (cert.open(QIODevice::ReadOnly))
        made.certificate = QSslCertificate(cert.readAll());
    if (key.open(QIODevice::ReadOnly))
        made.key = QSslKey(key.readAll(), QSsl::Rsa);
    return made;
}

void TestCertificate::trustInThisProcess() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(certificate);
    // Only sockets that take the default configuration after this call trust the certificate.
    QSslConfiguration::setDefaultConfiguration(configuration);
}

const TestCertificate& TestCertificate::trustedInThisProcess()
{
    // The static is made once, at the first call, even when several threads call at once.
    static const TestCertificate certificate = [] {
        TestCertificate made = make();
        if (made.valid())
            made.trustInThisProcess();
        return made;
    }();
    return certificate;
}
