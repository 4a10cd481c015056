// What an update check costs the interface: the GUI thread's longest stretch of work between two
// turns of its event loop while a release list is fetched from a loopback update server (TLS, on
// a thread of its own, as a real server is elsewhere), read and offered by the real update prompt
// until the offer (or the message saying why there is none) is drawn. Lists of the size users
// meet, and the worst the updater's 1 MiB bound lets through: a version of 100 000 characters,
// notes of 900 000, 65 000 releases. The aim: no stretch over 50 ms.
//
// The reference, alternated with the prompt in the same loop: the same list fetched the same way,
// read on the GUI thread and its newest release's version and notes put whole into a plain QML
// Text, as a prompt without bounds would show them, until that is drawn.

#include "shell/Velotrimmer.h"
#include "update/Updater.h"
#include "LoopbackHttpServer.h"

#include "GuiThreadBench.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

const QByteArray kFeedPath = "/api/v1/updates/velotrim/release";
constexpr double kStretchAimMs = 50.0;
// A stretch is this thread's own work between two beats of a meter asking for a turn every
// millisecond (processor time, so a busy machine that keeps the thread waiting does not count);
// the longest gap by the wall clock is reported beside it.
constexpr int kBeatMs = 1;
// A list, its answer and its frame come well within this; past it the iteration is an error.
constexpr int kAnswerLimitMs = 60000;

enum Feed { Typical = 0, LongVersion = 1, LongNotes = 2, ManyReleases = 3 };

void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

QByteArray feedBody(Feed feed)
{
    const auto item = [](const QString& version, const QString& notes) {
        return QJsonObject{{"version", version}, {"name", "velotrim-" + version.left(16) + ".run"},
                           {"url", "https://127.0.0.1/velotrim.run"}, {"notes", notes}};
    };
    QJsonArray items;
    switch (feed) {
    case Typical:
        for (const char* version : {"2.0.0", "2.0.1", "2.1.0"})
            items.append(item(version, "Faster balance runs.\nA clearer log.\nFixes for the network meter."));
        break;
    case LongVersion:
        items.append(item("9.9.9" + QString(100000, '9'), "Faster."));
        break;
    case LongNotes: {
        // Sentences and paragraphs, as notes are written, only many of them.
        QString notes;
        while (notes.size() < 900000)
            notes += notes.size() % 400 < 80 ? QStringLiteral("A clearer log of every balance run.\n")
                                             : QStringLiteral("Faster balance runs on large walls. ");
        items.append(item("2.0.0", notes));
        break;
    }
    case ManyReleases: {
        // As many releases as the bound lets through, every one newer.
        QByteArray list;
        for (int n = 0; list.size() < Updater::MaxFeedBytes - 64; ++n)
            list += (n ? ",{\"version\":\"2." : "{\"version\":\"2.") + QByteArray::number(n) + "\"}";
        return "{\"items\":[" + list + "]}";
    }
    }
    return QJsonDocument(QJsonObject{{"items", items}}).toJson(QJsonDocument::Compact);
}

// Runs events until done() holds and then a frame of the window has been drawn; false after the
// limit.
bool runUntilDrawn(QQuickWindow* window, const std::function<bool()>& done)
{
    QEventLoop loop;
    bool drawn = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!done())
            return;
        poll.stop();
        QObject::connect(window, &QQuickWindow::frameSwapped, &loop, [&] {
            drawn = true;
            loop.quit();
        });
        window->requestUpdate();
    });
    poll.start(0);
    QTimer::singleShot(kAnswerLimitMs, &loop, &QEventLoop::quit);
    loop.exec();
    return drawn;
}

// The update server on a thread of its own.
class FarServer
{
public:
    FarServer()
    {
        if (!m_certificate.valid())
            return;
        m_server = std::make_unique<LoopbackHttpServer>();
        m_server->moveToThread(&m_thread);
        m_thread.start();
        onThread([this] { m_listening = m_server->listenTls(m_certificate.certificate, m_certificate.key); });
    }
    ~FarServer()
    {
        if (m_server)
            onThread([this] { m_server.reset(); });
        m_thread.quit();
        m_thread.wait();
    }
    bool listening() const { return m_listening; }
    QString baseUrl() const { return m_server->baseUrl(); }
    void route(const QByteArray& body)
    {
        onThread([this, body] { m_server->route(kFeedPath, body); });
    }

private:
    void onThread(const std::function<void()>& work)
    {
        QMetaObject::invokeMethod(m_server.get(), work, Qt::BlockingQueuedConnection);
    }

    const TestCertificate& m_certificate = TestCertificate::trustedInThisProcess();
    QThread m_thread;
    std::unique_ptr<LoopbackHttpServer> m_server;
    bool m_listening = false;
};

constexpr char kPromptQml[] = R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    width: 640
    height: 480
    visible: true
    property alias prompt: updatePrompt
    UpdatePrompt { id: updatePrompt }
}
)";

constexpr char kReferenceQml[] = R"(
import QtQuick
Window {
    width: 640
    height: 480
    visible: true
    property alias text: shown.text
    Text {
        id: shown
        width: 480
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
}
)";

// The real update prompt over a controller, and the reference's plain window.
class Scene
{
public:
    Scene()
        : m_controller(std::make_unique<Velotrimmer>(m_io))
    {
        m_controller->stopPeriodicPoll();
        m_engine->rootContext()->setContextProperty(QStringLiteral("velotrimmer"), m_controller.get());
        m_engine->loadData(kPromptQml, QUrl(QStringLiteral("qrc:/src/ui/UpdatePromptBench.qml")));
        m_engine->loadData(kReferenceQml, QUrl(QStringLiteral("qrc:/bench/UpdateReference.qml")));
        const QList<QObject*> roots = m_engine->rootObjects();
        if (roots.size() != 2)
            return;
        m_promptWindow = qobject_cast<QQuickWindow*>(roots.at(0));
        m_referenceWindow = qobject_cast<QQuickWindow*>(roots.at(1));
        m_prompt = m_promptWindow ? m_promptWindow->property("prompt").value<QObject*>() : nullptr;
    }
    ~Scene()
    {
        // The windows go first: their bindings read the controller.
        m_engine.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_controller->setRunning(false);
        m_controller.reset();
        QCoreApplication::sendPostedEvents();
        m_io.restart();
        m_io.poll();
    }
    bool valid() const { return m_prompt && m_referenceWindow; }

    // A manual check until its offer or message is drawn; the longest stretch in it.
    bool prompt(const QString& server, BeatMeter& meter)
    {
        m_controller->updater()->setServerAddress(server);
        QMetaObject::invokeMethod(m_prompt, "checkNow");
        const bool drawn = runUntilDrawn(m_promptWindow, [this] {
            return m_prompt->property("offerShown").toBool() || m_prompt->property("messageShown").toBool();
        });
        meter.stop(BeatMeter::LastStretch::Counted);
        for (QObject* box : m_prompt->findChildren<QObject*>()) {
            if (box->objectName() == QLatin1String("offerBox") || box->objectName() == QLatin1String("updateMessageBox"))
                QMetaObject::invokeMethod(box, "close");
        }
        m_controller->setRunning(false);
        return drawn;
    }

    // The same list read whole on this thread and its newest release shown whole.
    bool reference(const QString& server, BeatMeter& meter)
    {
        QNetworkRequest request(QUrl(server + QString::fromLatin1(kFeedPath)));
        QNetworkReply* reply = m_network.get(request);
        bool shown = false;
        QObject::connect(reply, &QNetworkReply::finished, m_referenceWindow, [this, reply, &shown] {
            reply->deleteLater();
            const QJsonArray items = QJsonDocument::fromJson(reply->readAll()).object().value("items").toArray();
            const QJsonObject newest = items.isEmpty() ? QJsonObject() : items.last().toObject();
            m_referenceWindow->setProperty("text", "New version " + newest.value("version").toString()
                                                       + " is available:\n\n" + newest.value("notes").toString()
                                                       + "\n\nDo you want to install it?");
            shown = true;
        });
        const bool drawn = runUntilDrawn(m_referenceWindow, [&shown] { return shown; });
        meter.stop(BeatMeter::LastStretch::Counted);
        m_referenceWindow->setProperty("text", QString());
        return drawn;
    }

private:
    boost::asio::io_context m_io;
    std::unique_ptr<Velotrimmer> m_controller;
    std::unique_ptr<QQmlApplicationEngine> m_engine = std::make_unique<QQmlApplicationEngine>();
    QNetworkAccessManager m_network;
    QQuickWindow* m_promptWindow = nullptr;
    QQuickWindow* m_referenceWindow = nullptr;
    QObject* m_prompt = nullptr;
};

void BM_UpdateCheckStretch(benchmark::State& state)
{
    const auto feed = Feed(state.range(0));
    const QtMessageHandler previous = qInstallMessageHandler(silence);
    FarServer server;
    if (!server.listening()) {
        qInstallMessageHandler(previous);
        state.SkipWithError("no loopback update server (openssl?)");
        return;
    }
    const QByteArray body = feedBody(feed);
    server.route(body);
    Scene scene;
    if (!scene.valid()) {
        qInstallMessageHandler(previous);
        state.SkipWithError("the update prompt did not load");
        return;
    }
    // Once untimed: the first secure connection of the process loads the system's certificates.
    {
        BeatMeter warmUp(kBeatMs);
        if (!scene.prompt(server.baseUrl(), warmUp) || !scene.reference(server.baseUrl(), warmUp)) {
            qInstallMessageHandler(previous);
            state.SkipWithError("an answer or its frame did not come");
            return;
        }
    }
    double promptLongest = 0.0;
    double promptWall = 0.0;
    double referenceLongest = 0.0;
    double referenceWall = 0.0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        BeatMeter promptMeter(kBeatMs);
        const bool prompted = scene.prompt(server.baseUrl(), promptMeter);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        BeatMeter referenceMeter(kBeatMs);
        const bool referenced = scene.reference(server.baseUrl(), referenceMeter);
        if (!prompted || !referenced) {
            state.SkipWithError("an answer or its frame did not come");
            break;
        }
        promptLongest = std::max(promptLongest, promptMeter.busiestCpuMs());
        promptWall = std::max(promptWall, promptMeter.longestGapMs());
        referenceLongest = std::max(referenceLongest, referenceMeter.busiestCpuMs());
        referenceWall = std::max(referenceWall, referenceMeter.longestGapMs());
    }
    qInstallMessageHandler(previous);
    state.counters["feed_kib"] = double(body.size()) / 1024.0;
    state.counters["prompt_stretch_cpu_ms"] = promptLongest;
    state.counters["prompt_stretch_wall_ms"] = promptWall;
    state.counters["reference_stretch_cpu_ms"] = referenceLongest;
    state.counters["reference_stretch_wall_ms"] = referenceWall;
    state.counters["aim_ms"] = kStretchAimMs;
}

BENCHMARK(BM_UpdateCheckStretch)
    ->ArgName("feed")
    ->Arg(Typical)
    ->Arg(LongVersion)
    ->Arg(LongNotes)
    ->Arg(ManyReleases)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    return runGuiBenchmarks(argc, argv, QStringLiteral("v1.0.0"));
}
