// The controller against a loopback processor that keeps what it is sent and fails on purpose:
// what the program calls done is what the processor holds, a processor that stops taking gains
// is named within a bounded time, a correction it did not take leaves it as it was, a read the
// program makes itself sends nothing, and a poll says what the wall lacks once.
#include "support/ControllerOnProcessor.h"
#include "support/MessageCapture.h"
#include "support/ModelColorimeter.h"
#include "support/QtPrinters.h"

#include "display/Kestra.h"
#include "engine/Calibrator.h"
#include "shell/CalibrationFile.h"
#include "shell/CorrectionCurves.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <string>

// Names of this source's own, apart from those of the other sources batched with it.
namespace processor_holds {

using Reply = ProcessorSimulator::Reply;

// ---- What is done is what the processor holds -----------------------------------------------

// A processor that answers the gains with 204 and keeps none of them: the balance run is not
// reported completed, and says what the processor holds. One that fails one update on the way
// heals: the run completes with the processor holding every final gain.
TEST_F(ControllerProcessor, ABalanceRunIsCompletedOnlyWhenTheProcessorHoldsItsGains)
{
    Velotrimmer& velotrimmer = buildOnProcessor();
    quickUniformityTiming(10, 60000);
    prepareBalance();

    processor->fail(StatefulProcessor::gainsUpdate, Reply::text("hiccup", 500), 1);
    velotrimmer.setRunning(true);
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Uniformity completed."));
    EXPECT_EQ(velotrimmer.status(), 1);
    EXPECT_EQ(processor->failed(), 1u);
    expectProcessorHoldsTheWall();

    // A restart, then updates answered and not kept.
    velotrimmer.setStatus(0);
    processor->forget();
    processor->setApplying(false);
    velotrimmer.setRunning(true);
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(velotrimmer.status(), -1);
    const QString text = velotrimmer.statusString();
    // (One LDM's final gains are all but neutral: it holds what it was sent.)
    EXPECT_TRUE(text.startsWith(QStringLiteral("Uniformity failed: The processor holds other gains than were sent to "
                                               "it for 3 of the 4 LDMs sent; the first is LDM 1 (receiver "
                                               "00:1a:2b:00:00:01, LDM 1), which holds r 0, g 0, b 0, i 0 and was sent "
                                               "r 0.08")))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(FailedRunNextSteps)) << text.toStdString();
    // The program shows what the processor holds.
    expectProcessorHoldsTheWall();
}

// The poll reads the wall back: a processor that lost what it took (a restart) is said in the
// status line, once; the program then shows what the processor holds.
TEST_F(ControllerProcessor, APollSaysOnceWhenTheProcessorHoldsOtherGainsThanItTook)
{
    Velotrimmer& velotrimmer = buildOnProcessor();
    ASSERT_TRUE(kestra().setLdmRGB(2, 0.25, -0.125, 0.5).ok());
    ASSERT_TRUE(kestra().setDisplayGainRGB(0.9, 0.8, 0.7).ok());
    velotrimmer.pollDevices();
    EXPECT_EQ(velotrimmer.status(), 0) << velotrimmer.statusString().toStdString();

    MessageCapture log;
    processor->forget();
    velotrimmer.pollDevices();
    EXPECT_EQ(velotrimmer.status(), -1);
    EXPECT_EQ(velotrimmer.statusString(),
              QStringLiteral("The processor holds other gains than were sent to it for LDM 2 (receiver "
                             "00:1a:2b:00:00:01, LDM 2), which holds r 0, g 0, b 0, i 0 and was sent r 0.25, "
                             "g -0.125, b 0.5, i 0"));
    EXPECT_EQ(kestra().ldm(2).redGain, 0.0);
    EXPECT_TRUE(log.warnings().contains(QStringLiteral(
        "The processor holds other gains than were sent to it: the display gains are r 0.95, g 1, b 0.9, were sent "
        "r 0.9, g 0.8, b 0.7")))
        << log.warnings().join('\n').toStdString();

    // Said once: the next poll of the same processor says nothing more.
    velotrimmer.setStatusString(QStringLiteral("something else"));
    const qsizetype warned = log.warnings().size();
    velotrimmer.pollDevices();
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("something else"));
    EXPECT_EQ(log.warnings().size(), warned);
}

// Reset All LDMs and File, Open Correction... are done when the processor holds them: a processor
// that answers 204 and keeps nothing fails both, in the failure colour; a correction whose upload
// fails is no correction read.
TEST_F(ControllerProcessor, AResetAndAnOpenedCorrectionAreDoneOnlyWhenTheProcessorHoldsThem)
{
    Velotrimmer& velotrimmer = buildOnProcessor();
    ASSERT_TRUE(kestra().setLdmRGB(1, 0.3, 0.2, 0.1).ok());
    QTemporaryDir dir;
    const QString path = writeCorrection(dir.path(), "correction.tsv", {0.9, 0.8, 0.85});

    // Taken and held: both done.
    EXPECT_TRUE(kestra().resetLdms(true, true).ok());
    expectProcessorHoldsTheWall();
    ASSERT_TRUE(velotrimmer.readCalibration(QUrl::fromLocalFile(path)));
    EXPECT_NE(velotrimmer.status(), -1);
    EXPECT_TRUE(processor->holdsCurves());
    EXPECT_TRUE(processor->curvesEnabled());
    EXPECT_NEAR(processor->displayGains()[2], 0.85, Near);

    // The correction's upload refused.
    processor->fail(StatefulProcessor::calibration, Reply::text("full", 500), 1);
    EXPECT_FALSE(velotrimmer.readCalibration(QUrl::fromLocalFile(path)));
    EXPECT_EQ(velotrimmer.status(), -1);
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Sending the correction to the display failed: HTTP error 500: full"));

    // Answered, not kept: the reset leaves the processor with the gains it held, the
    // correction leaves it with its display gains and curves switched off.
    ASSERT_TRUE(kestra().setLdmRGB(1, 0.3, 0.2, 0.1).ok());
    processor->setApplying(false);
    velotrimmer.setStatus(0);
    const ErrorType reset = kestra().resetLdms(true, true);
    EXPECT_FALSE(reset.ok());
    EXPECT_EQ(reset.message, QStringLiteral("The processor holds other gains than were sent to it for 1 of the 4 LDMs "
                                            "sent; the first is LDM 1 (receiver 00:1a:2b:00:00:01, LDM 1), which "
                                            "holds r 0.3, g 0.2, b 0.1, i 0 and was sent r 0, g 0, b 0, i 0"));
    EXPECT_EQ(velotrimmer.status(), -1);
    EXPECT_EQ(velotrimmer.statusString(), reset.message);

    processor->forget();
    velotrimmer.setStatus(0);
    EXPECT_FALSE(velotrimmer.readCalibration(QUrl::fromLocalFile(path)));
    EXPECT_EQ(velotrimmer.status(), -1);
    // The red message names the file.
    EXPECT_EQ(velotrimmer.statusString(),
              QStringLiteral("The correction read from correction.tsv was sent, but the processor does not confirm it: "
                             "The processor holds other gains than were sent to it: the display gains are r 0.95, "
                             "g 1, b 0.9, were sent r 0.9, g 0.8, b 0.85; the curves are switched off, were sent "
                             "switched on"));
}

// ---- A processor that stops taking gains ----------------------------------------------------

// Each retry of a gains update shows in the status line; a run whose gains the processor takes
// for none of the bound fails, saying so, long before its tries run out. Stop still ends it at once.
TEST_F(ControllerProcessor, GainsTheProcessorDoesNotTakeShowEachRetryAndFailTheRunWithinItsBound)
{
    Velotrimmer& velotrimmer = buildOnProcessor();
    // Twenty tries would take twice the bound.
    constexpr uint RetryPauseMs = 100;
    constexpr uint UntakenLimitMs = 1000;
    quickUniformityTiming(RetryPauseMs, UntakenLimitMs);
    prepareBalance();
    QStringList shown;
    QObject::connect(&velotrimmer, &Velotrimmer::statusStringChanged, &velotrimmer,
                     [&] { shown << velotrimmer.statusString(); });

    processor->fail(StatefulProcessor::gainsUpdate, Reply::text("busy", 500));
    velotrimmer.setRunning(true);
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(velotrimmer.status(), -1);
    // Each try is counted against the time the run allows, not against a count it never reaches.
    EXPECT_TRUE(shown.contains(QStringLiteral("The processor did not take the gains: try 1, 1 s left before the run gives "
                                              "up: HTTP error 500: busy")))
        << shown.join('\n').toStdString();
    EXPECT_TRUE(shown.filter(QRegularExpression(QStringLiteral("^The processor did not take the gains: try 2, [01] s left "
                                                               "before the run gives up: HTTP error 500: busy$")))
                    .size() == 1)
        << shown.join('\n').toStdString();
    EXPECT_TRUE(shown.filter(QStringLiteral(" of 20")).isEmpty()) << shown.join('\n').toStdString();
    const QString end = velotrimmer.statusString();
    EXPECT_TRUE(end.startsWith(QStringLiteral("Uniformity failed: The processor did not take the gains for ")))
        << end.toStdString();
    EXPECT_TRUE(end.endsWith(QStringLiteral("tries): HTTP error 500: busy. ") + FailedRunNextSteps)) << end.toStdString();
    // Bounded by the time, not by the tries.
    EXPECT_LT(processor->failed(), 20u);

    // With the program's bound, Stop ends the retries at once.
    quickUniformityTiming(RetryPauseMs, Calibrator::GainsUntakenLimitMs);
    velotrimmer.setStatus(0);
    shown.clear();
    velotrimmer.setRunning(true);
    const std::size_t failedBefore = processor->failed();
    ASSERT_TRUE(waitUntil([&] { return processor->failed() > failedBefore + 2; }));
    QElapsedTimer clock;
    clock.start();
    velotrimmer.setRunning(false);
    ASSERT_TRUE(runEnds(10000));
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Uniformity cancelled. The wall may hold part of the run's "
                                                         "gains: run again, or use Reset All LDMs (right-click the "
                                                         "wall)."));
}

// ---- A correction the processor does not take -----------------------------------------------

// The correction (its curves switched on and its display gains) goes before the run's end: a
// processor that refuses it is put back as it was before the run, and the status line says so
// and how to send it again; one that takes it holds it whole.
TEST_F(ControllerProcessor, ACorrectionLeavesTheProcessorFullyUpdatedOrAsItWas)
{
    Velotrimmer& velotrimmer = buildOnProcessor(statusForCorrections());
    prepareLinearity();
    const std::array<double, 3> before = processor->displayGains();
    ASSERT_FALSE(processor->curvesEnabled());

    processor->fail(StatefulProcessor::calibration, Reply::text("no room", 500), 1);
    velotrimmer.setRunning(true);
    ASSERT_TRUE(runEnds(90000));
    EXPECT_EQ(velotrimmer.status(), -1);
    EXPECT_EQ(velotrimmer.statusString(),
              QStringLiteral("The correction was not sent to the processor: HTTP error 500: no room. The processor was "
                             "put back as it was before the run, with its earlier curves and display gains. Save this "
                             "correction (File, Save Correction\u2026) and open it (File, Open Correction...) to send it "
                             "again."));
    EXPECT_FALSE(processor->holdsCurves());
    EXPECT_FALSE(processor->curvesEnabled());
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(processor->displayGains()[c], before[c], Near) << c;
    EXPECT_TRUE(velotrimmer.calibrationAvailable());

    velotrimmer.setStatus(0);
    velotrimmer.setRunning(true);
    ASSERT_TRUE(runEnds(90000));
    EXPECT_EQ(velotrimmer.status(), 1) << velotrimmer.statusString().toStdString();
    EXPECT_TRUE(processor->holdsCurves());
    EXPECT_TRUE(processor->curvesEnabled());
    const CalibrationPoint& last = velotrimmer.correctionPoints().constLast();
    EXPECT_NEAR(processor->displayGains()[0], last.redDisplayGain, Near);
    EXPECT_NEAR(processor->displayGains()[1], last.greenDisplayGain, Near);
    EXPECT_NEAR(processor->displayGains()[2], last.blueDisplayGain, Near);
}

// ---- Polls of an unchanged wall ------------------------------------------------------------

// In High Resolution mode the operator's lit tiles are sent when he chooses the mode, never on a
// read the program makes itself: not at start, not at a poll, of the same wall or of another.
TEST_F(ControllerProcessor, InHighResolutionModeOnlyTheOperatorsChoiceLightsTiles)
{
    simulator.allowAnonymous();
    processor = std::make_unique<StatefulProcessor>(simulator, ProcessorSimulator::meshTiles(2, 40, 20, 2, 1));
    // Started in the mode, at the address of the last run, which lit one tile of two.
    const QString address = QString::fromStdString(simulator.address());
    QSettings settings;
    settings.setValue("mode", static_cast<int>(Velotrimmer::Template));
    settings.setValue(QStringLiteral("KESTRA") + DisplayBase::addressKeySuffix, address);
    settings.setValue("litTiles" + address, QRect(QPoint(0, 0), QPoint(10, 10)));
    settings.sync();
    Velotrimmer& velotrimmer = build(Polls::AsTheProgram);
    const auto gainUpdates = [&] { return simulator.accepted("PATCH", ProcessorSimulator::kDataTarget).size(); };
    ASSERT_TRUE(waitUntil([&] { return velotrimmer.displayAnswer() == Velotrimmer::DisplayAnswered; }));
    ASSERT_EQ(kestra().ldmCount(), 4u);
    EXPECT_EQ(gainUpdates(), 0u);
    EXPECT_EQ(kestra().litLdmCount(), 4u);

    for (int poll = 0; poll < 3; ++poll)
        velotrimmer.pollDevices();
    // Another wall.
    simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget,
                       Reply::json(ProcessorSimulator::meshTiles(3, 40, 20, 2, 1)));
    velotrimmer.pollDevices();
    EXPECT_EQ(kestra().ldmCount(), 6u);
    EXPECT_EQ(gainUpdates(), 0u);

    // The operator chooses the mode: his lit tiles are sent.
    velotrimmer.setMode(Velotrimmer::Balance);
    velotrimmer.setMode(Velotrimmer::Template);
    EXPECT_EQ(gainUpdates(), 1u);
    EXPECT_EQ(kestra().litLdmCount(), 2u);
    for (int poll = 0; poll < 3; ++poll)
        velotrimmer.pollDevices();
    EXPECT_EQ(gainUpdates(), 1u);
}

// A receiver whose LDMs would be under a pixel is said once per wall, not at every poll.
TEST_F(ControllerProcessor, AReceiverWithLdmsUnderAPixelIsSaidOncePerWall)
{
    Velotrimmer& velotrimmer = buildOnProcessor();
    const auto wall = [](unsigned tiles) {
        std::string layout = ProcessorSimulator::meshTiles(tiles, 40, 20, 2, 1);
        const std::string small = R"("00:1a:2b:00:ff:01": {"x": 500, "y": 0, "info": {"type": "K-100",
            "pixelsW": 3, "pixelsH": 2, "ldmsW": 4, "ldmsH": 4}, "ldms": {"1": {"gains": {"i": 0}}}},)";
        const std::string receivers = "\"receivers\": {";
        layout.insert(layout.find(receivers) + receivers.size(), small);
        return layout;
    };
    const QString said = QStringLiteral("KESTRA: receiver 00:1a:2b:00:ff:01 reports 4x4 LDMs on 3x2 pixels, LDMs of "
                                        "less than a pixel; its 1 LDMs are left out");
    MessageCapture log;
    simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget, Reply::json(wall(2)));
    for (int poll = 0; poll < 4; ++poll)
        velotrimmer.pollDevices();
    EXPECT_EQ(log.warnings().count(said), 1) << log.warnings().join('\n').toStdString();

    simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget, Reply::json(wall(3)));
    velotrimmer.pollDevices();
    velotrimmer.pollDevices();
    EXPECT_EQ(log.warnings().count(said), 2);
}

} // namespace processor_holds
