/*
 * Runs a loopback HTTP server that answers test requests with scripted responses. accept() takes
 * each new connection, gathers bytes until a blank line ends a request header, counts the request,
 * and picks the next scripted answer or else the default one. respond() then writes it after a
 * delay, whole or one byte at a time, marks the socket answered, and can later push a further
 * response that was never asked for. A socket that disconnects before it is answered emits
 * hungUpUnanswered.
 */
#include "support/LoopbackHttpResponder.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace {
const QByteArray EndOfHeader = "\r\n\r\n";
// Set on a connection's socket once its whole answer is written.
constexpr char kResponderAnswered[] = "velotrimResponderAnswered";
} // namespace

LoopbackHttpResponder::LoopbackHttpResponder(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackHttpResponder::accept);
}

bool LoopbackHttpResponder::listen()
{
    // Port 0 lets the system pick a free port; address() reports whichever one was given.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QString LoopbackHttpResponder::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

void LoopbackHttpResponder::answerWith(const QByteArray& body, int status, const QByteArray& reason)
{
    m_answer.status = status;
    m_answer.reason = reason;
    m_answer.body = body;
    // Clears silent, so a later answerWith() undoes an earlier stayQuiet().
    m_answer.silent = false;
}

void LoopbackHttpResponder::stayQuiet()
{
    // The request is still counted and requestReceived still emitted; only the writing is skipped.
    m_answer.silent = true;
}

void LoopbackHttpResponder::accept()
{
    // The loop takes every connection waiting, since one newConnection signal can stand for
    // several.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        ++m_connectionCount;
        // The socket is the server's child; it goes when the peer hangs up or with the responder.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (!socket->property(kResponderAnswered).toBool())
                emit hungUpUnanswered();
        });
        // Shared with the readyRead handler, so each connection keeps its own partial header
        // across reads.
        auto received = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, received] {
            received->append(socket->readAll());
            // Only a complete header counts as a request; the buffer is then cleared whole,
            // request body included.
            if (!received->contains(EndOfHeader))
                return;
            ++m_requestCount;
            // A kept connection answered before has a new request to answer now.
            socket->setProperty(kResponderAnswered, false);
            m_lastRequestLine = received->left(received->indexOf("\r\n"));
            received->clear();
            // Script entries are used once each, in order; once the script is empty the default
            // answer serves every request.
            Answer answer = m_script.isEmpty() ? m_answer : m_script.takeFirst();
            if (m_body)
                answer.body = m_body(m_requestCount);
            if (m_unaskedBody)
                answer.unaskedBody = m_unaskedBody(m_requestCount);
            // A body "reading {n}" on the third request goes out as "reading 3".
            answer.body.replace("{n}", QByteArray::number(m_requestCount));
            answer.unaskedBody.replace("{n}", QByteArray::number(m_requestCount));
            emit requestReceived();
            if (!answer.silent)
                respond(socket, answer);
        });
    }
}

namespace {

QByteArray responseOf(int status, const QByteArray& reason, const QByteArray& headers, const QByteArray& body,
                      bool withLength, bool keepAlive)
{
    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    response += "Content-Type: text/plain; charset=utf-8\r\n";
    if (withLength)
        response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    response += headers;
    response += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return response + body;
}

} // namespace

void LoopbackHttpResponder::respond(QTcpSocket* socket, const Answer& answer)
{
    // A response sent unasked needs the connection open afterwards, so it forces keep-alive.
    const bool keepAlive = answer.keepAlive || !answer.unaskedBody.isEmpty();
    const QByteArray response = responseOf(answer.status, answer.reason, answer.headers, answer.body, !answer.withoutLength, keepAlive);
    const QByteArray unasked = answer.unaskedBody.isEmpty() ? QByteArray() : responseOf(200, "OK", {}, answer.unaskedBody, true, true);
    // Written whole: the connection closes after it, or stays for the next request.
    const auto finish = [socket, keepAlive, unasked, unaskedDelayMs = answer.unaskedDelayMs] {
        socket->setProperty(kResponderAnswered, true);
        if (!unasked.isEmpty())
            QTimer::singleShot(unaskedDelayMs, Qt::PreciseTimer, socket, [socket, unasked] { socket->write(unasked); });
        if (!keepAlive)
            socket->disconnectFromHost();
    };
    // Timers parented to the socket stop with it, so nothing writes to a deleted socket.
    QTimer::singleShot(answer.delayMs, Qt::PreciseTimer, socket, [socket, response, finish, trickleMs = answer.trickleMs] {
        if (trickleMs <= 0) {
            socket->write(response);
            finish();
            return;
        }
        // One byte at a time; the timer goes with the socket.
        auto* trickle = new QTimer(socket);
        auto sent = std::make_shared<qsizetype>(0);
        QObject::connect(trickle, &QTimer::timeout, socket, [socket, trickle, response, sent, finish] {
            socket->write(response.mid(*sent, 1));
            // A response of 100 bytes at trickleMs 10 takes about one second, and finish() runs
            // only after its last byte.
            if (++*sent >= response.size()) {
                trickle->stop();
                finish();
            }
        });
        trickle->start(trickleMs);
    });
}
