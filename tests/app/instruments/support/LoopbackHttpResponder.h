#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

// A plain HTTP/1.1 server on 127.0.0.1 for tests, run by the test's own event loop: a network
// meter that answers well or badly on purpose. It answers every GET with the answer set last (or
// the next of a script of answers), after a delay, all at once or a byte at a time, with or
// without its length, or stays silent (accepts, reads and never answers) to let a client's
// time-out run out. It closes each connection after its answer, or keeps it for the client's
// next request, and may send on it a second answer nobody asked for.
class LoopbackHttpResponder : public QObject
{
    Q_OBJECT
public:
    struct Answer
    {
        QByteArray body;
        int status = 200;
        QByteArray reason = "OK";
        // Further header lines, each ended by CR LF ("Location: ...\r\n").
        QByteArray headers;
        int delayMs = 0;
        // Sends the answer one byte every this many milliseconds; 0 sends it at once.
        int trickleMs = 0;
        // Leaves out the length: the body ends when the connection closes.
        bool withoutLength = false;
        bool silent = false;
        // Keeps the connection open after the answer, for the client's next request.
        bool keepAlive = false;
        // When not empty, the body of a second, unasked answer (a 200 with its length) sent on
        // the kept connection after this one, as a meter that repeats an answer, or sends it
        // again after a retry of its own, does. "{n}" stands for the request's number.
        QByteArray unaskedBody;
        // How long after the answer the unasked one follows: 0 sends both at once; a little
        // later finds the client between its requests, or with its next one just sent.
        int unaskedDelayMs = 0;
    };

    explicit LoopbackHttpResponder(QObject* parent = nullptr);

    // Listens on a free port of 127.0.0.1.
    bool listen();
    quint16 port() const { return m_server.serverPort(); }
    // "127.0.0.1:<port>", as a user would type it.
    QString address() const;

    // Every request from now on gets this answer. "{n}" in a body stands for the request's number
    // (from 1), so that each answer can carry a time stamp of its own.
    void answerWith(const QByteArray& body, int status = 200, const QByteArray& reason = "OK");
    void answerWith(const Answer& answer) { m_answer = answer; }
    // Every answer from now on is sent this long after its request (a meter still measuring).
    void delayAnswers(int milliseconds) { m_answer.delayMs = milliseconds; }
    // Every request from now on is read and never answered.
    void stayQuiet();
    // The next requests get these answers, one each, in order; then the standing answer applies.
    void script(const QList<Answer>& answers) { m_script = answers; }
    // Every body from now on is made for its request, by the request's number (from 1).
    void answerBy(std::function<QByteArray(int)> body) { m_body = std::move(body); }
    // Every answer from now on is followed by an unasked one made for its request the same way
    // (see Answer::unaskedBody).
    void repeatBy(std::function<QByteArray(int)> body) { m_unaskedBody = std::move(body); }

    int requestCount() const { return m_requestCount; }
    // Connections the responder accepted so far.
    int connectionCount() const { return m_connectionCount; }
    // The first line of the last request, such as "GET /path HTTP/1.1".
    QByteArray lastRequestLine() const { return m_lastRequestLine; }

signals:
    void requestReceived();
    // The client closed a connection before the whole answer to its request went out: a request
    // the client gave up.
    void hungUpUnanswered();

private:
    void accept();
    void respond(QTcpSocket* socket, const Answer& answer);

    QTcpServer m_server;
    Answer m_answer;
    QList<Answer> m_script;
    std::function<QByteArray(int)> m_body;
    std::function<QByteArray(int)> m_unaskedBody;
    int m_requestCount = 0;
    int m_connectionCount = 0;
    QByteArray m_lastRequestLine;
};
