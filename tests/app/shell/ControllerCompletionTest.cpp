/*
 * Drives the controller through whole runs and file round trips, the way an operator would. The
 * fixture builds a fresh controller; DisplayInUse puts a test display in place of its own,
 * MessageCapture collects the log, and QSignalSpy or waitUntil waits for the event loop. A run's
 * mode, display and settings are set before setRunning(true). Its adjusters can be inspected once
 * workersRunningChanged fires, and are gone again once status() leaves 0. Runs end completed (1),
 * failed or refused (-1), and a refused run never emits runningChanged. The last tests cover
 * reading, sending and saving correction files, and which folder each dialog is offered.
 */
#include "support/ControllerFixture.h"
#include "support/DisplayInUse.h"
#include "support/MessageCapture.h"
#include "support/ModelWallObserver.h"
#include "support/ProcessorSimulator.h"
#include "support/QtPrinters.h"
#include "support/RecordingDisplay.h"
#include "support/ScopedTempFolder.h"
#include "support/StatefulProcessor.h"
#include "support/TestDisplay.h"

#include "display/Kestra.h"
#include "display/SimulatedDisplay.h"
#include "engine/Calibrator.h"
#include "shell/CalibrationFile.h"
#include "shell/CorrectionCurves.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

// A display that keeps what it was asked to upload.
class UploadRecorder : public SimulatedDisplay
{
public:
    // Counts each call and keeps the last curves and gains, red, green, then blue. It answers with
    // answer, which a test can set to a failure. The default-constructed answer is taken as a
    // success: the first read in AResultFileIsReadAndSentWithTheLastPointsGains passes with it.
    ErrorType sendCalibration(const QList<CurvePoint>& curves, double red, double green, double blue) override
    {
        // Stays 1 through a whole run of refused files, which shows that no refusal reaches the
        // display.
        ++uploads;
        // Only the latest upload is kept; earlier curves are overwritten.
        lastCurves = curves;
        gains = {red, green, blue};
        return answer;
    }

    int uploads = 0;
    QList<CurvePoint> lastCurves;
    std::array<double, 3> gains{};
    // Set by a test between reads to make the next upload fail.
    ErrorType answer;
};

// Builds a correction whose drives rise as the square of the level, from 0 at the first point to 1
// at the last. It needs at least two points: with one, level would be 0/0. For 6 points the levels
// are 0, 0.2 and so on up to 1. The last red is 0.9, and the last redDisplayGain is 0.9 + 0.05 =
// 0.95, which is the red gain the upload must carry.
QList<CalibrationPoint> builtCorrection(int points)
{
    QList<CalibrationPoint> correction;
    for (int i = 0; i < points; ++i) {
        CalibrationPoint point;
        const double level = double(i) / (points - 1);
        point.red = 0.9 * level * level;
        point.green = level * level;
        point.blue = 0.8 * level * level + 1e-6;
        point.redDisplayGain = 0.9 + 0.01 * i;
        point.greenDisplayGain = 0.8;
        point.blueDisplayGain = 0.95;
        correction.append(point);
    }
    // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(CorrectionCurves::build(correction, 2.0));
    return correction;
}

} // namespace

using ControllerCompletion = ControllerFixture;

// A leading space is always there. Smaller units under the largest one are kept even when zero (60
// gives "1 minute 0 seconds"), while 1 gives only "1 second". For 3725: 3600 is one hour, 120 is
// two minutes, and 5 seconds remain. Zero and negative counts share one text.
TEST(ControllerTexts, ElapsedTimeIsSpelledOutWithPlurals)
{
    EXPECT_EQ(Velotrimmer::elapsedTimeText(3725), QStringLiteral(" 1 hour 2 minutes 5 seconds"));
    EXPECT_EQ(Velotrimmer::elapsedTimeText(60), QStringLiteral(" 1 minute 0 seconds"));
    EXPECT_EQ(Velotrimmer::elapsedTimeText(1), QStringLiteral(" 1 second"));
    EXPECT_EQ(Velotrimmer::elapsedTimeText(0), QStringLiteral(" no time at all"));
    EXPECT_EQ(Velotrimmer::elapsedTimeText(-5), QStringLiteral(" no time at all"));
}

TEST_F(ControllerCompletion, TheLogFileNameCarriesTheUtcTimeAfterTheSavedFolder)
{
    Velotrimmer& velotrimmer = build();
    velotrimmer.setFilepath("/data:runs/x.tsv");
    const QString name = velotrimmer.defaultLogFileName();
    // The folder is kept as it is; only the time stamp loses its colons.
    EXPECT_TRUE(name.startsWith("/data:runs/VelotrimLog-")) << name.toStdString();
    // The stamp is whatever follows the fixed prefix. Twenty characters ending in Z fits a UTC
    // time with its colons replaced.
    const QString stamp = name.mid(QStringLiteral("/data:runs/VelotrimLog-").size());
    EXPECT_EQ(stamp.size(), 20);
    EXPECT_TRUE(stamp.endsWith('Z'));
    EXPECT_FALSE(stamp.contains(':'));
}

// The counts come from the logged line and the tiles. Three tiles of 400 cells give 1200
// adjusters, and 48 LDMs over 3 tiles is 16 per tile. Each cell is 10 units wide, so 400 cells
// make 20 rows of 20.
TEST_F(ControllerCompletion, TemplatersCoverEveryAdjustableTileWithTheMesh)
{
    Velotrimmer& velotrimmer = build();
    velotrimmer.setMode(Velotrimmer::Template);
    TestDisplay display;
    display.buildWall(3, 1, 4, 200);
    DisplayInUse inUse(velotrimmer, display);
    MessageCapture log;
    QSignalSpy started(&velotrimmer, &Velotrimmer::workersRunningChanged);

    velotrimmer.setRunning(true);
    // workersRunningChanged fires once the set is built and the calibrator starts, so the set can
    // be inspected here before the run ends and releases it.
    ASSERT_TRUE(started.wait()) << "the adjusters are built and the calibrator starts";
    // The texts are matched exactly, including their doubled spaces.
    EXPECT_TRUE(log.contains("buildTemplaters: 1200 balancers,  3 tiles,  1200 macropixels"));
    EXPECT_TRUE(log.contains("Adjustable Tiles: 3,  Ldms: 48"));
    const AdjusterSet& set = velotrimmer.adjusterSet();
    ASSERT_EQ(set.adjusters().size(), 1200);
    ASSERT_EQ(set.tiles().size(), 3);
    EXPECT_EQ(set.tiles()[1]->ldms.size(), 400);
    // Adjusters are numbered from 1, in the order they were built.
    EXPECT_EQ(set.adjusters().first()->number(), 1u);
    EXPECT_EQ(set.adjusters().last()->number(), 1200u);
    // The 21st cell of the second tile starts the second row of cells.
    const Macropixel* cell = set.tiles()[1]->ldms[20];
    EXPECT_FLOAT_EQ(cell->x, 200.0f);
    EXPECT_FLOAT_EQ(cell->y, 10.0f);
    EXPECT_FLOAT_EQ(cell->width, 10.0f);
    EXPECT_EQ(cell->tileNumber, 2u);
    EXPECT_EQ(cell->indexInTile, display.findLdm(2, 200, 10)->number);

    // Whatever the engine makes of the run, it ends with a status and the cells are released.
    ASSERT_TRUE(waitUntil([&] { return velotrimmer.status() != 0; }));
    // Asserted after status() leaves 0, since the set is only released when the run ends.
    EXPECT_TRUE(velotrimmer.adjusterSet().adjusters().isEmpty());
}

TEST_F(ControllerCompletion, StopWhileTheAdjustersArePreparedEndsTheRunBeforeItStarts)
{
    Velotrimmer& velotrimmer = build();
    velotrimmer.setMode(Velotrimmer::Template);
    TestDisplay display;
    // 10 x 10 tiles of 400 cells: far more than one slice of the set-up makes.
    display.buildWall(10, 10, 4, 200);
    constexpr qsizetype Cells = 40000;
    DisplayInUse inUse(velotrimmer, display);
    MessageCapture log;
    QSignalSpy running(&velotrimmer, &Velotrimmer::runningChanged);
    QSignalSpy workers(&velotrimmer, &Velotrimmer::workersRunningChanged);
    // The operator presses Stop as soon as the status line shows the first cells made.
    qsizetype builtAtStop = -1;
    // The handler fires on the first status change that shows built cells, records how many there
    // are, and stops the run. builtAtStop starts at -1 so the handler acts only once. The
    // connection is queued, so Stop arrives from the event loop between slices of the build, not
    // from inside the emission that reports progress.
    QObject::connect(
        &velotrimmer, &Velotrimmer::statusStringChanged, &velotrimmer,
        [&] {
            if (builtAtStop < 0 && velotrimmer.running() && !velotrimmer.adjusterSet().isEmpty()) {
                builtAtStop = velotrimmer.adjusterSet().size();
                velotrimmer.setRunning(false);
            }
        },
        Qt::QueuedConnection);

    // setRunning returns while building goes on. The run already counts as running, and the status
    // line shows 0 of 40000 before any slice has run.
    velotrimmer.setRunning(true);
    ASSERT_TRUE(velotrimmer.running());
    EXPECT_EQ(running.count(), 1) << "Stop is offered while the adjusters are prepared";
    EXPECT_TRUE(velotrimmer.statusString().startsWith("Preparing adjusters: 0 of 40000 macropixels"))
        << velotrimmer.statusString().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !velotrimmer.running(); }));
    // Strictly between none and all: the stop really cut the building short.
    EXPECT_GT(builtAtStop, 0);
    EXPECT_LT(builtAtStop, Cells);
    EXPECT_EQ(velotrimmer.status(), -1);
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Uniformity cancelled before it started."));
    EXPECT_TRUE(velotrimmer.adjusterSet().adjusters().isEmpty());
    EXPECT_TRUE(velotrimmer.adjusterSet().macropixels().isEmpty());
    // The log names the exact count reached when Stop was pressed.
    EXPECT_TRUE(log.contains(QStringLiteral("Uniformity set-up stopped after %1 of 40000 macropixels.").arg(builtAtStop)));
    // Exactly two changes: true when the run was asked for, false when it ended. No further run
    // began.
    ASSERT_EQ(running.count(), 2);
    EXPECT_FALSE(running.at(1).at(0).toBool());
    // workersRunningChanged may fire, but never with true: the calibrator never started.
    for (const QList<QVariant>& call : std::as_const(workers))
        EXPECT_FALSE(call.at(0).toBool()) << "the calibrator never started";

    // Nothing of the stopped set-up goes on: the next run builds every cell and starts.
    workers.clear();
    velotrimmer.setRunning(true);
    ASSERT_TRUE(workers.wait(WaitLimitMs));
    EXPECT_TRUE(workers.at(0).at(0).toBool());
    EXPECT_EQ(velotrimmer.adjusterSet().size(), Cells);
    // The builder's summary line appears only once across both runs, so the stopped build never
    // logged itself as finished.
    EXPECT_EQ(log.messages().filter(QStringLiteral("buildTemplaters: 40000 balancers,  100 tiles,  40000 macropixels")).size(), 1);
    velotrimmer.setRunning(false);
    ASSERT_TRUE(waitUntil([&] { return velotrimmer.status() != 0; }));
    // The set is emptied only after status() changes, so this waits as well.
    EXPECT_TRUE(waitUntil([&] { return velotrimmer.adjusterSet().isEmpty(); }));
}

TEST_F(ControllerCompletion, TheDemonstrationWallIsRefusedForTemplatesWithoutDividingByZero)
{
    // Turning on "output" in the settings makes setMode fetch the demonstration wall, as the
    // comment on the next call says.
    QSettings().setValue("output", true);
    Velotrimmer& velotrimmer = build();
    velotrimmer.setMode(Velotrimmer::Template); // fetches the demonstration wall
    // The wall does have adjustable tiles, so the refusal comes from the cell check and not from
    // an empty wall.
    ASSERT_GT(velotrimmer.display()->adjustableTileCount(), 0u);
    QSignalSpy running(&velotrimmer, &Velotrimmer::runningChanged);

    velotrimmer.setRunning(true);
    EXPECT_FALSE(velotrimmer.running());
    // Refused in setRunning itself: running never turned on, so no runningChanged was emitted.
    EXPECT_EQ(running.count(), 0);
    EXPECT_EQ(velotrimmer.status(), -1);
    EXPECT_TRUE(velotrimmer.statusString().contains("cannot be divided into cells")) << velotrimmer.statusString().toStdString();
}

TEST_F(ControllerCompletion, AMeshThatDoesNotFitTheLdmGridIsRefused)
{
    Velotrimmer& velotrimmer = build();
    velotrimmer.setMode(Velotrimmer::Template);
    TestDisplay display;
    display.buildWall(2, 1, 3, 300);
    DisplayInUse inUse(velotrimmer, display);
    velotrimmer.setRunning(true);
    EXPECT_FALSE(velotrimmer.running());
    EXPECT_EQ(velotrimmer.status(), -1);
    // The text is matched exactly, including the double space after "Tile".
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Tile  cell size (20, 20) not divisible by LDM size (3, 3)"));
}

// Three different targets, so that a swapped channel fails the per-channel checks below.
constexpr double TargetRed = 110.0;
constexpr double TargetGreen = 120.0;
constexpr double TargetBlue = 100.0;

TEST_F(ControllerCompletion, ABalanceRunWithTheDummyCameraBringsEveryLdmToTheTargets)
{
    // With "camera" set in the settings, the dummy camera is used, as the template refusal's text
    // further down shows.
    QSettings().setValue("camera", true);
    Velotrimmer& velotrimmer = build();
    useSimulatedBench();
    skipReadDelays();
    velotrimmer.setMode(Velotrimmer::Balance);
    velotrimmer.setBalanceTargetRed(TargetRed);
    velotrimmer.setBalanceTargetGreen(TargetGreen);
    velotrimmer.setBalanceTargetBlue(TargetBlue);
    DisplayBase* display = velotrimmer.display();
    observeThroughModel(display);
    // One adjuster is expected for each adjustable LDM, and at least two so that first and last
    // differ.
    const uint ldms = display->adjustableLdmCount();
    ASSERT_GT(ldms, 1u);
    MessageCapture log;
    QSignalSpy started(&velotrimmer, &Velotrimmer::workersRunningChanged);

    velotrimmer.setRunning(true);
    ASSERT_TRUE(velotrimmer.running());
    ASSERT_TRUE(started.wait());
    const AdjusterSet& set = velotrimmer.adjusterSet();
    ASSERT_EQ(set.adjusters().size(), qsizetype(ldms));
    // The first adjuster logs and the last does not, so not every adjuster logs.
    EXPECT_TRUE(set.adjusters().first()->loggable());
    EXPECT_FALSE(set.adjusters().last()->loggable());

    // A whole balance run is allowed up to two minutes.
    ASSERT_TRUE(waitUntil([&] { return velotrimmer.status() != 0; }, 120000));
    EXPECT_EQ(velotrimmer.status(), 1);
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Uniformity completed."));
    EXPECT_FALSE(velotrimmer.running());
    EXPECT_TRUE(log.contains("calibratorDone: all done."));
    // Progress goes back to -1 once the run has ended.
    EXPECT_DOUBLE_EQ(velotrimmer.progress(), -1.0);
    EXPECT_TRUE(velotrimmer.adjusterSet().adjusters().isEmpty());
    // The display holds each LDM's final gains, and they show the targets.
    for (uint n = 1; n <= display->ldmCount(); ++n) {
        const Macropixel& ldm = display->ldm(n);
        const ModelWallObserver::Triple observed = ModelWallObserver::respond(
            ModelWallObserver::variedResponse(n), {ldm.redGain, ldm.greenGain, ldm.blueGain});
        EXPECT_NEAR(observed[0], TargetRed, 1.5) << "LDM " << n;
        EXPECT_NEAR(observed[1], TargetGreen, 1.5) << "LDM " << n;
        EXPECT_NEAR(observed[2], TargetBlue, 1.5) << "LDM " << n;
    }
}

TEST_F(ControllerCompletion, ABalanceRunOnTheProcessorLeavesItHoldingTheFinalGains)
{
    ProcessorSimulator processor;
    processor.requireDigest();
    // It keeps what it is sent: the run's end reads the gains back.
    const StatefulProcessor keeping(processor, ProcessorSimulator::meshTiles(2, 40, 20, 2, 1));
    QSettings().setValue("camera", true);
    Velotrimmer& velotrimmer = build();
    useSimulatedBench();
    skipReadDelays();
    Kestra& kestra = *velotrimmer.kestra();
    kestra.setUsername(QStringLiteral("admin"));
    kestra.setPassword(QStringLiteral("secret"));
    kestra.setAddress(QString::fromStdString(processor.address()));
    // The processor's output configuration must be fetched before the run; this one has four LDMs.
    ASSERT_TRUE(kestra.fetchOutputConfig().ok());
    ASSERT_EQ(kestra.ldmCount(), 4u);
    DisplayInUse inUse(velotrimmer, kestra);
    velotrimmer.setMode(Velotrimmer::Balance);
    velotrimmer.setBalanceTargetRed(TargetRed);
    velotrimmer.setBalanceTargetGreen(TargetGreen);
    velotrimmer.setBalanceTargetBlue(TargetBlue);
    observeThroughModel(&kestra);

    velotrimmer.setRunning(true);
    ASSERT_TRUE(waitUntil([&] { return velotrimmer.status() != 0; }, 120000));
    EXPECT_EQ(velotrimmer.status(), 1);
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Uniformity completed."));

    // The last update that reached the processor carries every LDM at its final gains.
    const std::vector<std::string> bodies = processor.bodies("PATCH", ProcessorSimulator::kDataTarget);
    ASSERT_FALSE(bodies.empty());
    // The body's dev.receivers is keyed by receiver name. Under each name, ldms is keyed by the
    // LDM's index in its tile, and each entry holds gains r, g and b.
    const QJsonObject receivers = QJsonDocument::fromJson(QByteArray::fromStdString(bodies.back()))
                                      .object()
                                      .value("dev")["receivers"]
                                      .toObject();
    for (uint n = 1; n <= kestra.ldmCount(); ++n) {
        const Macropixel& ldm = kestra.ldm(n);
        const QJsonObject gains =
            receivers[ldm.name]["ldms"][QString::number(ldm.indexInTile)]["gains"].toObject();
        // An LDM missing from the last body stops the test here rather than comparing empty gains.
        ASSERT_FALSE(gains.isEmpty()) << "LDM " << n;
        const ModelWallObserver::Triple observed = ModelWallObserver::respond(
            ModelWallObserver::variedResponse(n), {gains["r"].toDouble(), gains["g"].toDouble(), gains["b"].toDouble()});
        EXPECT_NEAR(observed[0], TargetRed, 1.5) << "LDM " << n;
        EXPECT_NEAR(observed[1], TargetGreen, 1.5) << "LDM " << n;
        EXPECT_NEAR(observed[2], TargetBlue, 1.5) << "LDM " << n;
    }
}

TEST_F(ControllerCompletion, ABalanceRunTheEngineCannotFinishEndsAsFailed)
{
    QSettings().setValue("camera", true);
    Velotrimmer& velotrimmer = build();
    useSimulatedBench();
    skipReadDelays();
    velotrimmer.setMode(Velotrimmer::Balance);
    RecordingDisplay display;
    display.fetchOutputConfig();
    ASSERT_GT(display.adjustableLdmCount(), 0u);
    // Only the first setLdmRGBs is scripted, and it answers with a Fatal failure.
    display.scriptOperation("setLdmRGBs", {ErrorType::failure(ErrorType::Fatal, "refused")});
    DisplayInUse inUse(velotrimmer, display);
    observeThroughModel(&display);
    MessageCapture log;

    velotrimmer.setRunning(true);
    ASSERT_TRUE(waitUntil([&] { return velotrimmer.status() != 0; }));
    EXPECT_EQ(velotrimmer.status(), -1);
    // Nobody stopped it: the end says the engine's reason, not a cancellation.
    // And what the operator can do next.
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Uniformity failed: Calibrator::setLdmRGBs: fatal error refused. "
                                                         "The wall may hold part of the run's gains: check the processor, "
                                                         "then run again, or use Reset All LDMs (right-click the wall)."));
    EXPECT_TRUE(log.contains("Calibrator::setLdmRGBs: fatal error refused"));
    // A single call: after the Fatal answer the run sends no further gains.
    EXPECT_EQ(display.count("setLdmRGBs"), 1);
    // Even a failed run releases its adjusters.
    EXPECT_TRUE(velotrimmer.adjusterSet().adjusters().isEmpty());
}

// The dummy camera photographs no tiles: a template run is refused before anything is built or
// sent, with the reason in the status line.
TEST_F(ControllerCompletion, ATemplateRunWithTheDummyCameraIsRefusedBeforeItStarts)
{
    QSettings().setValue("camera", true);
    Velotrimmer& velotrimmer = build();
    velotrimmer.setMode(Velotrimmer::Template);
    RecordingDisplay display;
    display.fetchOutputConfig();
    ASSERT_GT(display.adjustableTileCount(), 0u);
    DisplayInUse inUse(velotrimmer, display);
    QSignalSpy running(&velotrimmer, &Velotrimmer::runningChanged);
    QSignalSpy workers(&velotrimmer, &Velotrimmer::workersRunningChanged);

    velotrimmer.setRunning(true);
    EXPECT_FALSE(velotrimmer.running());
    EXPECT_EQ(velotrimmer.status(), -1);
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("High Resolution Uniformity not started: the dummy camera cannot "
                                                         "photograph tiles. Uncheck \"Dummy camera\" in Preferences, "
                                                         "Alternate Devices."));
    // resume() does not start a refused run either.
    velotrimmer.resume();
    EXPECT_FALSE(velotrimmer.running());
    EXPECT_EQ(running.count(), 0);
    EXPECT_EQ(workers.count(), 0);
    EXPECT_TRUE(velotrimmer.adjusterSet().isEmpty());
    // The refusal comes before anything is built, spied on or sent.
    EXPECT_EQ(display.calls().size(), 0) << "nothing is sent to the display";
}

TEST_F(ControllerCompletion, ATemplateRunHandsTheMasterItsCellsAndTheAdjustersTheirLimits)
{
    // No camera is attached: the run starts, and its first photo of the tiles fails.
    Velotrimmer& velotrimmer = build();
    useSimulatedBench();
    skipReadDelays();
    velotrimmer.setMode(Velotrimmer::Template);
    // A 4 by 2 mesh on each of 2 tiles gives the 16 adjusters checked below.
    velotrimmer.setTileMeshWidth(4);
    velotrimmer.setTileMeshHeight(2);
    // Three different values, so that passing one limit in another's place fails the loop below.
    velotrimmer.setBtCompliantIterations(7);
    velotrimmer.setBtMinIterations(9);
    velotrimmer.setBtMaxIterations(70);
    TestDisplay display;
    display.buildWall(2, 1, 2, 40);
    DisplayInUse inUse(velotrimmer, display);
    MessageCapture log;
    QSignalSpy started(&velotrimmer, &Velotrimmer::workersRunningChanged);

    velotrimmer.setRunning(true);
    ASSERT_TRUE(started.wait());
    const AdjusterSet& set = velotrimmer.adjusterSet();
    ASSERT_EQ(set.adjusters().size(), 16);
    for (const Calibrator* adjuster : set.adjusters()) {
        // Compliant iterations become minPointsToFinish, minimum iterations become
        // minIterationsAdjusters, and maximum iterations become maxIterationsAdjusters.
        EXPECT_EQ(adjuster->minPointsToFinish(), 7u);
        EXPECT_EQ(adjuster->minIterationsAdjusters(), 9u);
        EXPECT_EQ(adjuster->maxIterationsAdjusters(), 70u);
    }
    // The camera cannot photograph the tiles: the run ends failed after its first cycle, saying
    // so, with the master having taken the controller's sixteen cells past its list checks.
    ASSERT_TRUE(waitUntil([&] { return velotrimmer.status() != 0; }, 60000));
    EXPECT_EQ(velotrimmer.status(), -1);
    // The grabber's reason: the camera this build cannot drive.
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Uniformity failed: the camera reports an error: Failed to "
                                                         "initialize Sony Remote SDK. The wall may hold part of the run's "
                                                         "gains: check the processor, then run again, or use Reset All "
                                                         "Tiles (right-click the wall)."));
    EXPECT_TRUE(log.contains("Velotrimmer::getTilesObservedPart2() failed; terminating balance"));
    // The master's summary line proves that it took all 16 cells and ran one update cycle.
    EXPECT_TRUE(log.contains("*** 16 templaters done after 1 update cycles. ***"));
    // This line would show that the master got an empty list.
    EXPECT_FALSE(log.contains("***balance(): no macropixels to process. ***"));
    EXPECT_TRUE(velotrimmer.adjusterSet().adjusters().isEmpty());
}

TEST_F(ControllerCompletion, ProgressWithoutRunningAdjustersIsLeftAlone)
{
    Velotrimmer& velotrimmer = build();
    // With no run going, updateProgress must keep whatever progress and status were set.
    velotrimmer.setProgress(0.25);
    velotrimmer.setStatusString("before");
    velotrimmer.updateProgress();
    EXPECT_DOUBLE_EQ(velotrimmer.progress(), 0.25);
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("before"));
}

TEST_F(ControllerCompletion, AResultFileIsReadAndSentWithTheLastPointsGains)
{
    Velotrimmer& velotrimmer = build();
    UploadRecorder display;
    DisplayInUse inUse(velotrimmer, display);
    QTemporaryDir dir;
    const QString path = dir.filePath("saved.tsv");
    const QList<CalibrationPoint> correction = builtCorrection(6);
    ASSERT_EQ(CalibrationFile::write(path, correction).error, QString());
    QSignalSpy running(&velotrimmer, &Velotrimmer::runningChanged);
    // A resume step left over from an earlier run; a good read resets it to 0.
    velotrimmer.setResumeStep(3);
    // An earlier file's failure gives way to this one's outcome.
    velotrimmer.setStatusString(QStringLiteral("File header-only.tsv holds no correction points"));

    ASSERT_TRUE(velotrimmer.readCalibration(QUrl::fromLocalFile(path)));
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Correction read from saved.tsv: 6 points"));
    EXPECT_EQ(display.uploads, 1);
    ASSERT_EQ(display.lastCurves.size(), 6);
    const QList<CurvePoint> expected = CorrectionCurves::curvePoints(correction);
    // The written file keeps 16 significant digits, so the uploaded curves may differ from the
    // built ones by up to 1e-15.
    for (qsizetype i = 0; i < expected.size(); ++i) {
        // The file keeps 16 significant digits.
        EXPECT_NEAR(display.lastCurves[i].redMy, expected[i].redMy, 1e-15);
        EXPECT_NEAR(display.lastCurves[i].bluePx, expected[i].bluePx, 1e-15);
        EXPECT_NEAR(display.lastCurves[i].greenMx, expected[i].greenMx, 1e-15);
    }
    // Gains come from the last point: 0.9 + 0.01 * 5 = 0.95 for red, and 0.8 for green.
    EXPECT_DOUBLE_EQ(display.gains[0], correction.last().redDisplayGain);
    EXPECT_DOUBLE_EQ(display.gains[1], 0.8);
    EXPECT_TRUE(velotrimmer.calibrationAvailable());
    EXPECT_EQ(velotrimmer.resumeStep(), 0u);
    EXPECT_EQ(velotrimmer.filename(), path);
    // The folder is kept with a trailing slash, while filename keeps the whole path.
    EXPECT_EQ(velotrimmer.filepath(), dir.path() + "/");
    EXPECT_FALSE(velotrimmer.running());
    // Two changes: true while sending, then false.
    EXPECT_EQ(running.count(), 2); // busy while sending

    // A failed upload says so where the operator looks, as a failure: no correction was read.
    display.answer = ErrorType::failure(ErrorType::Retryable, "HTTP error 500: broken");
    // Same file, failing upload: readCalibration returns false and the status goes to -1.
    EXPECT_FALSE(velotrimmer.readCalibration(QUrl::fromLocalFile(path)));
    EXPECT_EQ(velotrimmer.statusString(),
              QStringLiteral("Sending the correction to the display failed: HTTP error 500: broken"));
    EXPECT_EQ(velotrimmer.status(), -1);
}

TEST_F(ControllerCompletion, AFileThatCannotBeUsedKeepsTheCorrectionInHandAndSendsNothing)
{
    Velotrimmer& velotrimmer = build();
    UploadRecorder display;
    DisplayInUse inUse(velotrimmer, display);
    QTemporaryDir dir;
    const QString good = dir.filePath("good.tsv");
    ASSERT_EQ(CalibrationFile::write(good, builtCorrection(4)).error, QString());
    ASSERT_TRUE(velotrimmer.readCalibration(QUrl::fromLocalFile(good)));
    // A correction is in hand and uploaded once before any bad file is tried.
    ASSERT_EQ(velotrimmer.correctionPoints().size(), 4);

    QFile headerOnly(dir.filePath("header.tsv"));
    ASSERT_TRUE(headerOnly.open(QIODevice::WriteOnly));
    headerOnly.write(CalibrationFile::headerNames().join('\t').toUtf8() + "\r\n\r\n");
    headerOnly.close();
    QFile empty(dir.filePath("empty.tsv"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    QFile partial(dir.filePath("partial.tsv"));
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    partial.write("red\tgreen\tblue\r\n1\t2\t3\r\n");
    partial.close();
    // Files with every column whose second row holds no curve value the display could take.
    const QByteArray header = CalibrationFile::headerNames().join('\t').toUtf8() + "\r\n";
    QFile written(good);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = written.readAll().split('\n');
    written.close();
    const auto damaged = [&](const char* name, const QByteArray& value) {
        QList<QByteArray> fields = rows[2].split('\t');
        // Column 9 is redPy in the header order; changing it leaves the row's final field and its
        // CR untouched.
        fields[9] = value; // redPy
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(header + rows[1] + "\n" + fields.join('\t') + "\n" + rows[3] + "\n");
    };
    damaged("words.tsv", "abc");
    damaged("nan.tsv", "nan");
    damaged("inf.tsv", "inf");
    damaged("blank.tsv", "");
    // 3000 characters, shown only as the first 20 and an ellipsis.
    damaged("long.tsv", QByteArray(3000, 'x'));
    // The program's own log, opened as a correction: no column of one.
    ASSERT_TRUE(velotrimmer.saveLog(QUrl::fromLocalFile(dir.filePath("log.txt"))));

    struct Case
    {
        QString file;
        QString status;
    };
    // Statuses are matched as prefixes. For missing.tsv the system's reason follows the colon and
    // is not checked.
    const Case cases[] = {
        {"header.tsv", "File header.tsv holds no correction points"},
        {"empty.tsv", "File empty.tsv is empty"},
        {"partial.tsv", "File partial.tsv has none of the px, py, mx, or my columns of a correction, so it can\u2019t be "
                        "used"},
        {"log.txt", "File log.txt has none of the px, py, mx, or my columns of a correction, so it can\u2019t be used"},
        {"missing.tsv", "Can\u2019t open file missing.tsv: "},
        {"words.tsv", "File words.tsv, line 3: redPy is \u201cabc\u201d, not a finite number, so the file can\u2019t be used"},
        {"nan.tsv", "File nan.tsv, line 3: redPy is \u201cnan\u201d, not a finite number, so the file can\u2019t be used"},
        {"inf.tsv", "File inf.tsv, line 3: redPy is \u201cinf\u201d, not a finite number, so the file can\u2019t be used"},
        {"blank.tsv", "File blank.tsv, line 3 has no redPy value, so it can\u2019t be used"},
        {"long.tsv", "File long.tsv, line 3: redPy is \u201cxxxxxxxxxxxxxxxxxxxx\u2026\u201d, not a finite number, so the "
                     "file can\u2019t be used"},
    };
    // A file that cannot be used moves neither the correction's name nor the folder kept.
    const QString kept = QDir::tempPath() + "/";
    // Setting a folder other than the good file's own shows that a refusal leaves the kept folder
    // as it is.
    velotrimmer.setFilepath(kept);
    const QList<CalibrationPoint> inHand = velotrimmer.correctionPoints();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        MessageCapture log;
        // The status line is green from the last success (a save): the refusal turns it red.
        velotrimmer.setStatus(1);
        EXPECT_FALSE(velotrimmer.readCalibration(QUrl::fromLocalFile(dir.filePath(c.file))));
        EXPECT_TRUE(velotrimmer.statusString().startsWith(c.status)) << velotrimmer.statusString().toStdString();
        EXPECT_EQ(velotrimmer.status(), -1);
        // The log names the file where the status line does, and a damaged row's line and column.
        const QString logged = log.warnings().join('\n');
        // The warnings name the file exactly when the status line does. For a refusal naming a
        // line and column, the whole status text must appear in the warnings.
        EXPECT_EQ(logged.contains(c.file), c.status.contains(c.file)) << logged.toStdString();
        if (c.status.contains(", line ")) {
            EXPECT_TRUE(logged.contains(c.status)) << logged.toStdString();
        }
        // The correction in hand keeps its four points and its values, and nothing more is
        // uploaded.
        EXPECT_EQ(velotrimmer.correctionPoints().size(), 4);
        EXPECT_EQ(velotrimmer.correctionPoints().at(1).redPy, inHand.at(1).redPy);
        EXPECT_EQ(display.uploads, 1);
        EXPECT_EQ(velotrimmer.filename(), good);
        EXPECT_EQ(velotrimmer.filepath(), kept);
    }

    // A file's name is any text a file may bear: a line break in it is shown, not obeyed.
    const QString odd = dir.filePath("two\nlines%2.tsv");
    ASSERT_TRUE(QFile::copy(dir.filePath("partial.tsv"), odd));
    MessageCapture log;
    EXPECT_FALSE(velotrimmer.readCalibration(QUrl::fromLocalFile(odd)));
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("File two\\nlines%2.tsv has none of the px, py, mx, or my columns "
                                                         "of a correction, so it can\u2019t be used"));
    EXPECT_TRUE(log.messages().filter(QStringLiteral("\n")).isEmpty()) << log.messages().join('|').toStdString();
    // Read, it is named as it stands.
    const QString odd2 = dir.filePath("50%2 off.tsv");
    ASSERT_TRUE(QFile::copy(good, odd2));
    ASSERT_TRUE(velotrimmer.readCalibration(QUrl::fromLocalFile(odd2)));
    // A good read shows the name with its %2 as it stands.
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Correction read from 50%2 off.tsv: 4 points"));
}

TEST_F(ControllerCompletion, SavingReportsWhereItWroteOrWhyItCouldNot)
{
    // A fresh account: its documents folder, the one offered for saving, does not exist yet.
    ScopedTempFolder home("HOME");
    Velotrimmer& velotrimmer = build();
    UploadRecorder display;
    DisplayInUse inUse(velotrimmer, display);
    QTemporaryDir dir;
    const QString source = dir.filePath("in.tsv");
    ASSERT_EQ(CalibrationFile::write(source, builtCorrection(3)).error, QString());
    ASSERT_TRUE(velotrimmer.readCalibration(QUrl::fromLocalFile(source)));
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    // Offered for saving; a save to exactly this path must be refused.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    ASSERT_TRUE(documents.startsWith(home.path()));
    ASSERT_FALSE(QFileInfo::exists(documents));

    struct Case
    {
        QString path;
        QString reason; // empty: written
    };
    const QList<Case> cases{
        {dir.filePath("out.tsv"), {}},
        {dir.filePath("no/such/out.tsv"), "No such file or directory"},
        {dir.filePath("folder"), "a folder has that name"},
        {documents, "that is the folder offered for saving"},
        {dir.filePath("folder") + "/", "no file name was given"},
    };
    // Each case is run for a correction save and then for a log save.
    for (const bool log : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE((log ? "log to " : "correction to ") + c.path.toStdString());
            // Taken before saving, so that a failed save can be shown neither to remove a folder
            // nor to make one.
            const bool folderBefore = QFileInfo(c.path).isDir();
            velotrimmer.setStatus(0);
            const QUrl url = QUrl::fromLocalFile(c.path);
            // saveLog answers true even when it could not write, while saveCalibration answers
            // false. Both report a failure as status -1.
            const bool answer = log ? velotrimmer.saveLog(url) : velotrimmer.saveCalibration(url);
            EXPECT_EQ(answer, log || c.reason.isEmpty());
            if (c.reason.isEmpty()) {
                EXPECT_EQ(velotrimmer.statusString(),
                          QStringLiteral("%1 saved to %2").arg(log ? "Log" : "Correction", c.path));
                EXPECT_EQ(velotrimmer.status(), 1);
                if (!log) {
                    // A saved correction must read back with its three points.
                    EXPECT_EQ(CalibrationFile::read(c.path).points.size(), 3);
                }
                continue;
            }
            // The reason follows the path; for a missing folder it is the system's text.
            EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Unable to open file %1: %2").arg(c.path, c.reason));
            EXPECT_EQ(velotrimmer.status(), -1);
            // Nothing takes the place of a folder, nor of the one offered.
            EXPECT_EQ(QFileInfo(c.path).isDir(), folderBefore);
            EXPECT_FALSE(QFileInfo(c.path).isFile());
        }
    }
}

// A folder is kept only after a good read or save, in its clean form; saving starts where the last
// good save went, and never offers the very file the correction was just read from.
TEST_F(ControllerCompletion, FoldersAreKeptAfterGoodReadsAndSavesAndSavingStartsWhereTheLastSaveWent)
{
    Velotrimmer& velotrimmer = build();
    UploadRecorder display;
    DisplayInUse inUse(velotrimmer, display);
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath("opened/cal"));
    ASSERT_TRUE(QDir(dir.path()).mkpath("saved"));
    const QString opened = dir.filePath("opened") + "/";
    const QString saved = dir.filePath("saved") + "/";
    ASSERT_EQ(CalibrationFile::write(opened + "in.tsv", builtCorrection(3)).error, QString());
    const QString kept = dir.path() + "/";
    // A known folder, so it can be seen that a failed read does not move it.
    velotrimmer.setFilepath(kept);

    EXPECT_FALSE(velotrimmer.readCalibration(QUrl::fromLocalFile(opened + "none.tsv")));
    EXPECT_EQ(velotrimmer.filepath(), kept);
    // A path with "cal/.." is kept in its cleaned form, both in the controller and in the
    // settings.
    ASSERT_TRUE(velotrimmer.readCalibration(QUrl::fromLocalFile(opened + "cal/../in.tsv")));
    EXPECT_EQ(velotrimmer.filepath(), opened);
    EXPECT_EQ(QSettings().value("filepath").toString(), opened);
    // Nothing saved yet: the kept folder, under a new name rather than that of the file just read.
    EXPECT_TRUE(velotrimmer.offeredCorrectionFile().startsWith(opened + "KestraCal-"));
    // Nor when the file read bears the very name a new one would get.
    const QString sameName = opened + Velotrimmer::resultFileName();
    ASSERT_TRUE(QFile::copy(opened + "in.tsv", sameName));
    ASSERT_TRUE(velotrimmer.readCalibration(QUrl::fromLocalFile(sameName)));
    const QString offered = velotrimmer.offeredCorrectionFile();
    EXPECT_TRUE(offered.startsWith(opened + "KestraCal-")) << offered.toStdString();
    EXPECT_NE(offered, sameName);

    // The folder does not exist, so the save fails and the kept folder stays.
    EXPECT_FALSE(velotrimmer.saveCalibration(QUrl::fromLocalFile(dir.filePath("gone/out.tsv"))));
    EXPECT_EQ(velotrimmer.filepath(), opened);
    ASSERT_TRUE(velotrimmer.saveCalibration(QUrl::fromLocalFile(saved + "../saved/out.tsv")));
    EXPECT_EQ(velotrimmer.filepath(), saved);
    EXPECT_EQ(QSettings().value("filepath").toString(), saved);

    // Reading elsewhere keeps that folder, but saving still starts where the last save went.
    ASSERT_TRUE(velotrimmer.readCalibration(QUrl::fromLocalFile(opened + "in.tsv")));
    EXPECT_EQ(velotrimmer.filepath(), opened);
    // The read moved filepath, but saving is offered in the folder of the last good save, for both
    // corrections and logs.
    EXPECT_TRUE(velotrimmer.offeredCorrectionFile().startsWith(saved + "KestraCal-"));
    EXPECT_TRUE(velotrimmer.defaultLogFileName().startsWith(saved + "VelotrimLog-"));
    // A failed log save leaves the save folder unchanged; a good one moves it to where the log
    // went.
    velotrimmer.saveLog(QUrl::fromLocalFile(dir.filePath("gone/log.txt")));
    EXPECT_EQ(velotrimmer.status(), -1);
    EXPECT_TRUE(velotrimmer.offeredCorrectionFile().startsWith(saved + "KestraCal-"));
    ASSERT_TRUE(velotrimmer.saveLog(QUrl::fromLocalFile(opened + "cal/log.txt")));
    EXPECT_EQ(velotrimmer.status(), 1);
    EXPECT_TRUE(velotrimmer.offeredCorrectionFile().startsWith(opened + "cal/KestraCal-"));
    // A run's result is offered under its own name, in the folder of the last save.
    velotrimmer.setFilename(opened + "KestraCal-2026-01-01T10-00-00.tsv");
    EXPECT_EQ(velotrimmer.offeredCorrectionFile(), opened + "cal/KestraCal-2026-01-01T10-00-00.tsv");
}

TEST_F(ControllerCompletion, DialogsAreOfferedAFolderThatExists)
{
    ScopedTempFolder home("HOME");
    Velotrimmer& velotrimmer = build();
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QTemporaryDir kept;
    const QString keptFolder = kept.path() + "/";

    // The path's own folder, else the kept one, while they exist.
    velotrimmer.setFilepath(keptFolder);
    // A path whose folder exists is offered that folder. A bare name or an empty path falls back
    // to the kept folder.
    EXPECT_EQ(velotrimmer.offeredFolder(home.path() + "/run.tsv"), home.path() + "/");
    EXPECT_EQ(velotrimmer.offeredFolder("run.tsv"), keptFolder);
    EXPECT_EQ(velotrimmer.offeredFolder(QString()), keptFolder);
    // A kept folder that has gone: the documents folder, made on a fresh account.
    velotrimmer.setFilepath(keptFolder + "gone/");
    // With the kept folder gone, the documents folder is offered and made.
    EXPECT_EQ(velotrimmer.offeredFolder(QString()), documents + "/");
    EXPECT_TRUE(QFileInfo(documents).isDir());
    // A file in the documents folder's place: the home folder.
    ASSERT_TRUE(QDir(documents).removeRecursively());
    QFile blocker(documents);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_EQ(velotrimmer.offeredFolder(QString()), home.path() + "/");
}
