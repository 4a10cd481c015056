// The wall view of the main window on large walls, in the real interface loaded as the program
// loads it, offscreen: a frame after new LDM data and after a new layout, a hit test, and the
// set-up of the whole interface and of the wall view alone; the GUI thread's longest stall
// through a balance run of a 5 000- and a 20 000-LDM wall on the loopback processor with the dummy
// camera. The reference, in the same run: a plain QML Repeater of 5 000 Rectangles, recoloured by
// one property change and drawn.
//
// A frame is measured by rendering the window and reading it back (grabWindow), which runs the
// polish, the scene-graph sync and the render of that frame on this thread, right after the
// change; "change" 0 is that cost for the window unchanged, for scale.
//
// The balance run's processor (loopback_processor, built beside this program) runs as a process
// of its own on the cores this one may not use: pinned to two cores, the benchmark measures the
// program alone.

#include "display/DisplayBase.h"
#include "display/Kestra.h"
#include "display/SimulatedDisplay.h"
#include "shell/LogModel.h"
#include "shell/Velotrimmer.h"
#include "ui/InterfaceLoader.h"
#include "ui/WallView.h"
#include "support/TestDisplay.h"

#include "GuiThreadBench.h"
#include "ProcessorCredentials.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace {

// Walls of tiles of 5 x 5 LDMs, 250 pixels a side: 20 x 10 tiles make 5 000 LDMs, 40 x 20 make
// 20 000.
constexpr int kLdmsPerSide = 5;
constexpr int kTileSize = 250;
constexpr int kTilesDownPer5000 = 10;
constexpr int kTilesAcrossPer5000 = 20;
constexpr int kReferenceRectangles = 5000;
constexpr int kSettleMs = 500;
// The stall watch: a beat this often; a gap of a frame (60 Hz) or longer counts as a stall.
constexpr int kBeatMs = 5;
constexpr double kStallAimMs = 16.0;
// How long the watch goes on after a run has ended: the adjusters are released meanwhile.
constexpr int kEndWatchMs = 1000;
// How long the loopback processor may take to start, and to end once told.
constexpr int kProcessorStartMs = 10000;
constexpr int kProcessorEndMs = 5000;

void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

void processEventsFor(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Tiles across and down for a wall of 5 000 or of 20 000 LDMs.
std::pair<int, int> tilesFor(int ldms)
{
    const int scale = ldms == 20000 ? 2 : 1;
    return {kTilesAcrossPer5000 * scale, kTilesDownPer5000 * scale};
}

// A large wall, kept when the controller fetches the layout again (its idle poll, a mode switch).
class LargeWall : public TestDisplay
{
public:
    explicit LargeWall(int ldms)
        : m_tiles(tilesFor(ldms))
    {
        fetchOutputConfig();
    }
    ErrorType fetchOutputConfig() override
    {
        buildWall(m_tiles.first, m_tiles.second, kLdmsPerSide, kTileSize);
        return {};
    }

private:
    std::pair<int, int> m_tiles;
};

// Qt's messages silenced for as long as it lives.
class Silence
{
public:
    Silence()
        : m_previous(qInstallMessageHandler(silence))
    {
    }
    ~Silence() { qInstallMessageHandler(m_previous); }

private:
    QtMessageHandler m_previous;
};

// The controller, built as the program builds it, shown a display in Balance mode.
class Controller
{
public:
    Controller()
        : m_controller(std::make_unique<Velotrimmer>(m_io))
    {
    }
    ~Controller()
    {
        m_controller->setRunning(false);
        m_controller->setDisplay(m_controller->simulatedDisplay());
        m_controller.reset();
        QCoreApplication::sendPostedEvents();
        m_io.restart();
        m_io.poll();
    }
    void show(DisplayBase& display)
    {
        m_controller->setDisplay(&display);
        display.fetchOutputConfig();
        m_controller->setMode(Velotrimmer::Balance);
        processEventsFor(kSettleMs);
    }
    Velotrimmer& operator*() { return *m_controller; }
    Velotrimmer* operator->() { return m_controller.get(); }

private:
    boost::asio::io_context m_io;
    std::unique_ptr<Velotrimmer> m_controller;
};

// The cores this process may not run on (none when it may run on every one).
cpu_set_t coresElsewhere()
{
    cpu_set_t mine;
    CPU_ZERO(&mine);
    cpu_set_t others;
    CPU_ZERO(&others);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0)
        return others;
    const long cores = sysconf(_SC_NPROCESSORS_CONF);
    for (int core = 0; core < cores && core < CPU_SETSIZE; ++core) {
        if (!CPU_ISSET(core, &mine))
            CPU_SET(core, &others);
    }
    return others;
}

// The loopback processor of a wall of tiles of kLdmsPerSide x kLdmsPerSide LDMs, keeping what it
// is sent, as a process of its own on the cores this one may not use, for as long as it lives.
class KeepingProcessor
{
public:
    KeepingProcessor(int across, int down)
    {
        m_process.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/loopback_processor"));
        m_process.setArguments({QString::number(across * down), QString::number(kTileSize),
                                QString::number(kLdmsPerSide), QString::number(across)});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (const cpu_set_t elsewhere = coresElsewhere(); CPU_COUNT(&elsewhere) > 0)
            m_process.setChildProcessModifier([elsewhere] { sched_setaffinity(0, sizeof elsewhere, &elsewhere); });
        m_process.start();
        while (!m_process.canReadLine() && m_process.waitForReadyRead(kProcessorStartMs)) {
        }
        if (m_process.canReadLine())
            m_address = QString::fromLatin1(m_process.readLine()).trimmed();
    }
    ~KeepingProcessor()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(kProcessorEndMs)) {
            m_process.kill();
            m_process.waitForFinished(kProcessorEndMs);
        }
    }
    KeepingProcessor(const KeepingProcessor&) = delete;
    KeepingProcessor& operator=(const KeepingProcessor&) = delete;

    // "127.0.0.1:<port>"; empty when it did not start.
    const QString& address() const { return m_address; }

private:
    QProcess m_process;
    QString m_address;
};

// The main window's wall view, among the items under one.
WallView* findWallView(QQuickItem* item)
{
    if (auto* wall = qobject_cast<WallView*>(item))
        return wall;
    for (QQuickItem* child : item->childItems()) {
        if (WallView* wall = findWallView(child))
            return wall;
    }
    return nullptr;
}

// The interface over a controller, loaded as the program loads it.
class Interface
{
public:
    explicit Interface(Velotrimmer& controller)
    {
        m_engine = std::make_unique<QQmlApplicationEngine>();
        if (!InterfaceLoader::load(*m_engine, controller, *LogModel::appLog()))
            return;
        m_window = qobject_cast<QQuickWindow*>(m_engine->rootObjects().constFirst());
        if (m_window)
            m_wall = findWallView(m_window->contentItem());
    }
    ~Interface()
    {
        m_engine.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // False, with the benchmark skipped, when the interface did not load or does not show the
    // display's whole wall.
    bool shows(benchmark::State& state, const DisplayBase& display)
    {
        processEventsFor(kSettleMs);
        const bool whole = m_wall && display.ldmCount() > 0 && m_wall->itemCount() == int(display.ldmCount());
        if (!whole)
            state.SkipWithError("the interface or its wall did not load");
        return whole;
    }

    void frame() const
    {
        const QImage image = m_window->grabWindow();
        benchmark::DoNotOptimize(image.constBits());
    }
    WallView& wall() const { return *m_wall; }

private:
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow* m_window = nullptr;
    WallView* m_wall = nullptr;
};

// A large wall shown by the controller (which it outlives), quietly.
struct WallScene
{
    explicit WallScene(int ldms)
        : wall(ldms)
    {
        controller.show(wall);
    }
    Silence quiet;
    LargeWall wall;
    Controller controller;
};

// What changes before a measured frame.
enum Change { Unchanged = 0, NewData = 1, NewLayout = 2 };

// A frame of the main window after the display announces a change of its wall.
void BM_WallView(benchmark::State& state)
{
    const auto change = Change(state.range(0));
    const int ldms = int(state.range(1));
    WallScene scene(ldms);
    LargeWall& wall = scene.wall;
    Interface ui(*scene.controller);
    if (!ui.shows(state, wall))
        return;
    double level = 0.0;
    for (auto _ : state) {
        if (change == NewData) {
            // A reading for every LDM, as after an observation, then the announcement.
            level = level >= 200.0 ? 0.0 : level + 1.0;
            for (uint n = 1; n <= wall.ldmCount(); ++n)
                wall.setLdmRGBObserved(n, level, 255.0 - level, 100.0);
            emit wall.ldmDataChanged();
        } else if (change == NewLayout) {
            emit wall.refreshChanged();
            emit wall.fetchedOutputConfig();
        }
        ui.frame();
    }
    state.counters["ldms"] = double(wall.ldmCount());
}

BENCHMARK(BM_WallView)
    ->ArgNames({"change", "ldms"})
    ->Args({Unchanged, 5000})
    ->Args({NewData, 5000})
    ->Args({NewData, 20000})
    ->Args({NewLayout, 5000})
    ->Args({NewLayout, 20000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The LDM under a point of the wall view, as a click asks.
void BM_WallHitTest(benchmark::State& state)
{
    const int ldms = int(state.range(0));
    WallScene scene(ldms);
    LargeWall& wall = scene.wall;
    Interface ui(*scene.controller);
    if (!ui.shows(state, wall))
        return;
    WallView& view = ui.wall();
    std::mt19937 random(7);
    std::uniform_real_distribution<double> across(0.0, view.width());
    std::uniform_real_distribution<double> down(0.0, view.height());
    std::vector<QPointF> points(4096);
    for (QPointF& point : points)
        point = QPointF(across(random), down(random));
    std::size_t next = 0;
    int found = 0;
    for (auto _ : state) {
        const QPointF& point = points[next++ % points.size()];
        found += view.itemAt(point.x(), point.y()) > 0 ? 1 : 0;
    }
    benchmark::DoNotOptimize(found);
    state.counters["ldms"] = double(wall.ldmCount());
}

BENCHMARK(BM_WallHitTest)->ArgName("ldms")->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// The whole interface loaded and its first frame drawn, with the controller on a large wall.
void BM_InterfaceSetUp(benchmark::State& state)
{
    WallScene scene(int(state.range(0)));
    const LargeWall& wall = scene.wall;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        auto ui = std::make_unique<Interface>(*scene.controller);
        ui->frame();
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        if (ui->wall().itemCount() != int(wall.ldmCount())) {
            state.SkipWithError("the interface did not show the wall");
            break;
        }
        ui.reset();
    }
    state.counters["ldms"] = double(wall.ldmCount());
}

BENCHMARK(BM_InterfaceSetUp)->ArgName("ldms")->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The reference: a window of 5 000 plain Rectangles of a Repeater, each coloured by a binding on
// one property; with "change" 1 the property changes before the frame.
constexpr char kReferenceQml[] = R"(
import QtQuick
Window {
    width: 780
    height: 600
    visible: true
    property int revision: 0
    Repeater {
        model: @RECTANGLES@
        Rectangle {
            required property int index
            x: (index % 100) * 7.8
            y: Math.floor(index / 100) * 12
            width: 7
            height: 11
            color: Qt.rgba(((index + revision) % 256) / 255, 0.5, 0.5, 1)
            border.width: 1
            border.color: "white"
        }
    }
}
)";

QByteArray referenceQml()
{
    return QByteArray(kReferenceQml).replace("@RECTANGLES@", QByteArray::number(kReferenceRectangles));
}

void BM_ReferenceRepeater(benchmark::State& state)
{
    const bool change = state.range(0) != 0;
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(referenceQml(), QUrl(QStringLiteral("qrc:/bench/Reference.qml")));
    std::unique_ptr<QObject> root(component.create());
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    if (!window) {
        state.SkipWithError(qPrintable(component.errorString()));
        return;
    }
    processEventsFor(kSettleMs);
    int revision = 0;
    for (auto _ : state) {
        if (change)
            window->setProperty("revision", ++revision);
        const QImage image = window->grabWindow();
        benchmark::DoNotOptimize(image.constBits());
    }
}

BENCHMARK(BM_ReferenceRepeater)->ArgName("change")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Windows made from a QML source and drawn once, each timed, until the state ends or the window
// does not show what it should (whole tells).
void measureSetUps(benchmark::State& state, QQmlEngine& engine, const QByteArray& source,
                   const std::function<bool(QQuickWindow&)>& whole)
{
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        QQmlComponent component(&engine);
        component.setData(source, QUrl(QStringLiteral("qrc:/bench/SetUp.qml")));
        std::unique_ptr<QObject> root(component.create());
        auto* window = qobject_cast<QQuickWindow*>(root.get());
        if (!window) {
            state.SkipWithError(qPrintable(component.errorString()));
            break;
        }
        const QImage image = window->grabWindow();
        benchmark::DoNotOptimize(image.constBits());
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        if (!whole(*window)) {
            state.SkipWithError("the window did not show what it should");
            break;
        }
        root.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The reference's set-up: the 5 000 Rectangles made and drawn once.
void BM_ReferenceRepeaterSetUp(benchmark::State& state)
{
    QQmlEngine engine;
    measureSetUps(state, engine, referenceQml(), [](QQuickWindow&) { return true; });
}

BENCHMARK(BM_ReferenceRepeaterSetUp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The wall view alone made and drawn once in a window of the reference's size, fitted to a
// large wall: the same work as the reference's set-up, for its 5 000 Rectangles.
constexpr char kWallViewQml[] = R"(
import QtQuick
import WallView 1.0
Window {
    width: 780
    height: 600
    visible: true
    WallView {
        width: wallWidth * zoom
        height: wallHeight * zoom
        display: wallDisplay
        zoom: wallZoom
    }
}
)";

void BM_WallViewSetUp(benchmark::State& state)
{
    Silence quiet;
    LargeWall wall(int(state.range(0)));
    InterfaceLoader::registerTypes();
    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("wallDisplay"), &wall);
    const double zoom = std::min(780.0 / (wall.maxX() - wall.minX()), 600.0 / (wall.maxY() - wall.minY()));
    engine.rootContext()->setContextProperty(QStringLiteral("wallZoom"), zoom);
    measureSetUps(state, engine, kWallViewQml, [&wall](QQuickWindow& window) {
        const WallView* view = findWallView(window.contentItem());
        return view && view->itemCount() == int(wall.ldmCount());
    });
    state.counters["ldms"] = double(wall.ldmCount());
}

BENCHMARK(BM_WallViewSetUp)->ArgName("ldms")->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The GUI thread through a balance run on a large wall of the loopback processor, with the
// dummy camera and the interface shown, from the start to a second after the run has ended: the
// longest time between two beats of a timer that should beat every few milliseconds, the GUI
// thread's own CPU time within it (near the gap when the thread was at work, near zero when it
// waited for a core), the most CPU time the thread spent between two beats anywhere in the run
// (its longest burst of work, whatever the machine's load), how many gaps reached the aim, how
// long they lasted together and how much of that the thread worked, and the gap in which the run
// ended (the read-back of the gains before it included). The thread waits for events as the
// program's event loop does: a loop that polls instead would hold a core of the two and leave
// the run's other threads to preempt it.
void BM_BalanceRunStalls(benchmark::State& state)
{
    const auto [across, down] = tilesFor(int(state.range(0)));
    // It keeps the gains it is sent and reports them back, as the program checks before it calls
    // the run done.
    const KeepingProcessor processor(across, down);
    if (processor.address().isEmpty()) {
        state.SkipWithError("the loopback processor did not start");
        return;
    }
    {
        QSettings settings;
        settings.setValue("output", false);
        settings.setValue("camera", true);
        settings.setValue("btMinIterations", 3);
        settings.setValue("btCompliantIterations", 1);
        settings.setValue("btMaxIterations", int(state.range(1)));
        settings.setValue("readDelay", 500);
    }
    Silence quiet;
    Controller controller;
    Kestra& kestra = *controller->kestra();
    kestra.setUsername(QString::fromLatin1(kUser));
    kestra.setPassword(QString::fromLatin1(kPassword));
    kestra.setAddress(processor.address());
    controller.show(kestra);
    Interface ui(*controller);
    if (!ui.shows(state, kestra))
        return;
    controller->setFakeLdmVariation(0.05);
    controller->setBalanceTargetRed(150.0);
    controller->setBalanceTargetGreen(175.0);
    controller->setBalanceTargetBlue(150.0);

    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        BeatMeter beats(kBeatMs, kStallAimMs);
        QEventLoop runLoop;
        const QMetaObject::Connection ended = QObject::connect(&*controller, &Velotrimmer::runningChanged, &runLoop,
                                                               [&runLoop, &beats](bool running) {
                                                                   if (running)
                                                                       return;
                                                                   beats.mark();
                                                                   runLoop.quit();
                                                               });
        controller->setRunning(true);
        if (controller->running())
            runLoop.exec();
        QObject::disconnect(ended);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        QEventLoop endWatch;
        QTimer::singleShot(kEndWatchMs, &endWatch, &QEventLoop::quit);
        endWatch.exec();
        beats.stop(BeatMeter::LastStretch::Counted);
        state.counters["longest_gap_ms"] = beats.longestGapMs();
        state.counters["longest_gap_cpu_ms"] = beats.longestGapCpuMs();
        state.counters["busiest_beat_cpu_ms"] = beats.busiestCpuMs();
        state.counters["gaps_of_16ms_or_more"] = beats.stalls();
        state.counters["gaps_total_ms"] = beats.stallsMs();
        state.counters["gaps_cpu_ms"] = beats.stallsCpuMs();
        state.counters["end_gap_ms"] = beats.markedGapMs();
        state.counters["end_gap_cpu_ms"] = beats.markedGapCpuMs();
        state.counters["status"] = controller->status();
    }
    state.counters["ldms"] = double(kestra.ldmCount());
}

BENCHMARK(BM_BalanceRunStalls)
    ->ArgNames({"ldms", "iterations"})
    ->Args({5000, 6})
    ->Args({20000, 6})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    return runGuiBenchmarks(argc, argv, QStringLiteral(VELOTRIM_VERSION));
}
