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
    m_answer.silent = false;
}

void LoopbackHttpResponder::stayQuiet()
{
    m_answer.silent = true;
}

void LoopbackHttpResponder::accept()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        // The socket is the server's child; it goes when the peer hangs up or with the responder.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (!socket->property(kResponderAnswered).toBool())
                emit hungUpUnanswered();
        });
        auto received = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, received] {
            received->append(socket->readAll());
            if (!received->contains(EndOfHeader))
                return;
            ++m_requestCount;
            m_lastRequestLine = received->left(received->indexOf("\r\n"));
            received->clear();
            Answer answer = m_script.isEmpty() ? m_answer : m_script.takeFirst();
            if (m_body)
                answer.body = m_body(m_requestCount);
            answer.body.replace("{n}", QByteArray::number(m_requestCount));
            emit requestReceived();
            if (!answer.silent)
                respond(socket, answer);
        });
    }
}

void LoopbackHttpResponder::respond(QTcpSocket* socket, const Answer& answer)
{
    QByteArray response = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + answer.reason + "\r\n";
    response += "Content-Type: text/plain; charset=utf-8\r\n";
    if (!answer.withoutLength)
        response += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    response += answer.headers;
    response += "Connection: close\r\n\r\n";
    response += answer.body;
    QTimer::singleShot(answer.delayMs, Qt::PreciseTimer, socket, [socket, response, trickleMs = answer.trickleMs] {
        if (trickleMs <= 0) {
            socket->setProperty(kResponderAnswered, true);
            socket->write(response);
            socket->disconnectFromHost();
            return;
        }
        // One byte at a time; the timer goes with the socket.
        auto* trickle = new QTimer(socket);
        auto sent = std::make_shared<qsizetype>(0);
        QObject::connect(trickle, &QTimer::timeout, socket, [socket, trickle, response, sent] {
            socket->write(response.mid(*sent, 1));
            if (++*sent >= response.size()) {
                socket->setProperty(kResponderAnswered, true);
                trickle->stop();
                socket->disconnectFromHost();
            }
        });
        trickle->start(trickleMs);
    });
}
