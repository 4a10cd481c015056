// What the program calls done is what a read of the processor compared: the controller against a
// loopback processor that keeps what it is sent and fails on purpose. A read that could not
// compare is read again and then fails as not confirmed; a processor that stores its gains in
// fewer bits raises no alarm; a run's end belongs to that run; a put-back and the curves are
// read back; the lamp hears every exchange; a reply lost after the processor applied an update
// is no difference.
#include "support/ControllerOnProcessor.h"
#include "support/MessageCapture.h"
#include "support/QtPrinters.h"

#include "display/Kestra.h"
#include "shell/CorrectionCurves.h"

#include <QObject>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

// Names of this source's own, apart from those of the other sources batched with it.
namespace read_back {

using namespace std::chrono_literals;
using Reply = ProcessorSimulator::Reply;
using Request = ProcessorSimulator::Request;

// The canned status as a processor reports it that holds curves: empty ones, switched off.
std::string statusWithCurves(std::string status)
{
    const std::string off = R"("curves": {"enabled": false})";
    status.replace(status.find(off), off.size(),
                   R"("curves": {"enabled": false, "y": "[]", "r": "[]", "g": "[]", "b": "[]"})");
    return status;
}

// While the processor's reads of one target are on their way, the operator changes something
// that is sent at once: the first `times` reads (every one: 0) overlap such a send. The
// processor answers slowly meanwhile, so that a read is still on its way when the send starts.
class SendsDuringReads : public QObject
{
public:
    SendsDuringReads(ProcessorSimulator& simulator, std::string target, std::function<void()> send, int times)
        : m_simulator(simulator)
        , m_send(std::move(send))
        , m_times(times)
    {
        m_simulator.setSlow(150ms);
        m_simulator.watchRequests([this, target](const Request& request) {
            if (request.authorized && request.method == "GET" && request.target == target)
                ++m_reads;
        });
        connect(&m_timer, &QTimer::timeout, this, [this] {
            // One send per read, never one inside another.
            if (m_sending || m_reads <= m_handled || (m_times != 0 && m_handled >= m_times))
                return;
            m_handled = m_reads;
            m_sending = true;
            m_send();
            m_sending = false;
        });
        m_timer.start(5);
    }
    ~SendsDuringReads() override
    {
        m_simulator.watchRequests({});
        m_simulator.setSlow(0ms);
    }

    int reads() const { return m_reads; }

private:
    ProcessorSimulator& m_simulator;
    std::function<void()> m_send;
    int m_times;
    std::atomic<int> m_reads{0};
    int m_handled = 0;
    bool m_sending = false;
    QTimer m_timer;
};

class ProcessorReadBack : public ControllerProcessor
{
protected:
    QTemporaryDir dir;
};

// ---- A confirm that compared nothing ------------------------------------------------------

// Reset All LDMs (as the wall's menu calls it) is done only when a read of the processor compared
// what it holds: a read during which other gains were sent is read again, a bounded number of
// times, and a wall that changed under the gains cannot confirm them. An honest processor, read
// once more, confirms.
TEST_F(ProcessorReadBack, AResetIsDoneOnlyWhenAReadComparedWhatTheProcessorHolds)
{
    buildOnProcessor();
    struct Case
    {
        const char* name;
        bool keeps;
        int overlappedReads; // -1: none; 0: every one
        QString result;      // empty: confirmed
    };
    const QString otherGains = QStringLiteral("The processor holds other gains than were sent to it for ");
    const Case cases[] = {
        {"a keeping processor, another send during the first read", true, 1, {}},
        {"a processor that keeps nothing, another send during the first read", false, 1, otherGains},
        {"another send during every read", true, 0,
         QStringLiteral("The processor's gains could not be confirmed in 3 reads: other gains were sent to it while it "
                        "was read back")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        processor->setApplying(true);
        ASSERT_TRUE(kestra().setLdmRGB(1, 0.3, 0.2, 0.1).ok());
        processor->setApplying(c.keeps);
        double red = 0.05;
        const SendsDuringReads sends(simulator, ProcessorSimulator::kLayoutTarget,
                                     [&] { kestra().setLdmRGB(3, red += 0.05, 0.0, 0.0); }, c.overlappedReads);
        const ErrorType reset = kestra().resetLdms(true, true);
        EXPECT_GE(sends.reads(), 1);
        if (c.result.isEmpty()) {
            EXPECT_TRUE(reset.ok()) << reset.message.toStdString();
        } else {
            EXPECT_TRUE(reset.message.startsWith(c.result)) << reset.message.toStdString();
        }
        if (c.overlappedReads == 0) {
            EXPECT_EQ(sends.reads(), Kestra::kConfirmReads);
        }
    }

    // The processor reports another wall than the one the gains went to.
    processor->setApplying(true);
    simulator.setRoute("GET", ProcessorSimulator::kLayoutTarget,
                       Reply::json(ProcessorSimulator::meshTiles(3, 40, 20, 2, 1)));
    EXPECT_EQ(kestra().resetLdms(true, true).message,
              QStringLiteral("The processor's gains could not be confirmed in 3 reads: its wall changed after the gains "
                             "were sent"));
}

// File, Open Correction... is done only when a read compared it: display settings sent during
// every read of the correction leave it not confirmed, said in red with the file's name.
TEST_F(ProcessorReadBack, AnOpenedCorrectionIsDoneOnlyWhenAReadComparedIt)
{
    Velotrimmer& velotrimmer = buildOnProcessor();
    const QString path = writeCorrection(dir.path(), "correction.tsv", {0.9, 0.8, 0.85});
    uint cct = kestra().cct();
    {
        const SendsDuringReads sends(simulator, Kestra::kCalibrationTarget, [&] { kestra().setCct(++cct); }, 0);
        EXPECT_FALSE(velotrimmer.readCalibration(QUrl::fromLocalFile(path)));
        EXPECT_EQ(sends.reads(), Kestra::kConfirmReads);
    }
    EXPECT_EQ(velotrimmer.status(), -1);
    EXPECT_EQ(velotrimmer.statusString(),
              QStringLiteral("The correction read from correction.tsv was sent, but the processor does not confirm it: "
                             "The processor's correction could not be confirmed in 3 reads: other display settings "
                             "were sent to it while it was read back"));

    // Once: the next read compares, and the processor holds the correction.
    velotrimmer.setStatus(0);
    {
        const SendsDuringReads sends(simulator, Kestra::kCalibrationTarget, [&] { kestra().setCct(++cct); }, 1);
        EXPECT_TRUE(velotrimmer.readCalibration(QUrl::fromLocalFile(path)));
        EXPECT_EQ(sends.reads(), 2);
    }
    EXPECT_EQ(velotrimmer.status(), 0);
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Correction read from correction.tsv: 5 points"));
    // The settings sent after a correction keep its curves on.
    EXPECT_TRUE(processor->curvesEnabled());
}

// ---- An honest processor ----------------------------------------------------------------------

// A processor may store a gain in fewer bits than it was sent: to 3 decimals, or in 10-bit or
// 12-bit steps across a gain's span, rounded or cut. None of that is an alarm; a processor that
// keeps two decimals, or a gain it did not apply, is.
TEST_F(ProcessorReadBack, AGainStoredInFewerBitsIsNoDifference)
{
    using Rounding = StatefulProcessor::Rounding;
    Velotrimmer& velotrimmer = buildOnProcessor();
    // Display gains that no storage above keeps exactly.
    const QString path = writeCorrection(dir.path(), "awkward.tsv", {0.91376, 0.84219, 0.87638});
    struct Case
    {
        const char* name;
        double step;
        Rounding rounding;
        bool honest;
    };
    const Case cases[] = {
        {"3 decimals", 0.001, Rounding::Nearest, true},
        {"3 decimals, cut", 0.001, Rounding::TowardZero, true},
        {"10-bit steps across -1 to 1", 2.0 / 1023.0, Rounding::Nearest, true},
        {"10-bit steps across -1 to 1, cut", 2.0 / 1024.0, Rounding::TowardZero, true},
        {"10-bit steps across 0 to 1, cut", 1.0 / 1024.0, Rounding::TowardZero, true},
        {"12-bit steps", 2.0 / 4095.0, Rounding::Nearest, true},
        {"2 decimals", 0.01, Rounding::Nearest, false},
        {"2 decimals, cut", 0.01, Rounding::TowardZero, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        processor->storeGains(c.step, c.rounding);
        velotrimmer.setStatus(0);
        ASSERT_TRUE(kestra().setLdmRGB(2, 0.0825473, -0.0850908, 0.0880505, -0.3331).ok());
        const ErrorType confirmed = kestra().confirmLdmGains();
        EXPECT_EQ(confirmed.ok(), c.honest) << confirmed.message.toStdString();
        EXPECT_EQ(velotrimmer.readCalibration(QUrl::fromLocalFile(path)), c.honest) << velotrimmer.statusString().toStdString();
        EXPECT_EQ(velotrimmer.status() == -1, !c.honest) << velotrimmer.statusString().toStdString();
    }

    // A gain the processor did not apply is caught however it stores them.
    processor->storeGains(2.0 / 1024.0, Rounding::TowardZero);
    processor->setApplying(false);
    ASSERT_TRUE(kestra().setLdmRGB(2, 0.25, -0.125, 0.5).ok());
    EXPECT_TRUE(kestra().confirmLdmGains().message.startsWith(
        QStringLiteral("The processor holds other gains than were sent to it for LDM 2")));
}

// A balance run, a linearity run and an opened correction on a processor that cuts its gains to
// 10-bit steps end completed, with no alarm.
TEST_F(ProcessorReadBack, RunsOnAProcessorOfTenBitGainsComplete)
{
    Velotrimmer& velotrimmer = buildOnProcessor(statusForCorrections());
    processor->storeGains(2.0 / 1024.0, StatefulProcessor::Rounding::TowardZero);
    MessageCapture log;

    quickUniformityTiming(10, 60000);
    prepareBalance();
    velotrimmer.setRunning(true);
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Uniformity completed."));
    EXPECT_EQ(velotrimmer.status(), 1);

    velotrimmer.setMode(Velotrimmer::Linearity);
    prepareLinearity();
    velotrimmer.setStatus(0);
    velotrimmer.setRunning(true);
    ASSERT_TRUE(runEnds(90000));
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Correction completed without error"));
    EXPECT_EQ(velotrimmer.status(), 1);

    const QString path = writeCorrection(dir.path(), "awkward.tsv", {0.91376, 0.84219, 0.87638});
    EXPECT_TRUE(velotrimmer.readCalibration(QUrl::fromLocalFile(path)));
    EXPECT_NE(velotrimmer.status(), -1) << velotrimmer.statusString().toStdString();
    EXPECT_TRUE(log.warnings().filter(QStringLiteral("The processor holds other")).isEmpty())
        << log.warnings().join('\n').toStdString();
}

// ---- A run's end belongs to that run ---------------------------------------------------------

// Stop and Run while a finished correction is read back: Run is refused until that end has been
// settled, which leaves the processor with the correction; then Run starts a run nobody ends.
TEST_F(ProcessorReadBack, RunIsRefusedUntilTheLastRunHasWhollyEnded)
{
    Velotrimmer& velotrimmer = buildOnProcessor(statusForCorrections());
    prepareLinearity();
    std::atomic<bool> readingBack{false};
    simulator.watchRequests([&](const Request& request) {
        if (!request.authorized)
            return;
        // From the correction on, the processor takes its time.
        if (StatefulProcessor::calibration(request))
            simulator.setSlow(300ms);
        if (request.method == "GET" && request.target == Kestra::kCalibrationTarget)
            readingBack = true;
    });
    bool pressed = false;
    bool runningAfterRun = true;
    QString said;
    QTimer operatorHand;
    QObject::connect(&operatorHand, &QTimer::timeout, &operatorHand, [&] {
        if (!readingBack || pressed)
            return;
        pressed = true;
        velotrimmer.setRunning(false);
        velotrimmer.setRunning(true);
        runningAfterRun = velotrimmer.running();
        said = velotrimmer.statusString();
    });
    operatorHand.start(5);

    velotrimmer.setRunning(true);
    const QString stillEnding = QStringLiteral("The last run is still ending; try again in a moment.");
    ASSERT_TRUE(waitUntil(
        [&] { return pressed && !velotrimmer.running() && velotrimmer.status() != 0 && velotrimmer.statusString() != stillEnding; },
        90000));
    operatorHand.stop();
    simulator.watchRequests({});
    simulator.setSlow(0ms);
    EXPECT_FALSE(runningAfterRun);
    EXPECT_EQ(said, stillEnding);
    // The end is the finished correction's, whole.
    EXPECT_EQ(velotrimmer.status(), 1) << velotrimmer.statusString().toStdString();
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Correction completed without error"));
    EXPECT_TRUE(processor->holdsCurves());
    EXPECT_TRUE(processor->curvesEnabled());
    const CalibrationPoint& last = velotrimmer.correctionPoints().constLast();
    EXPECT_NEAR(processor->displayGains()[0], last.redDisplayGain, Near);
    EXPECT_NEAR(processor->displayGains()[2], last.blueDisplayGain, Near);

    // Now Run is taken, and the run goes on until the operator stops it.
    velotrimmer.setStatus(0);
    velotrimmer.setRunning(true);
    ASSERT_TRUE(velotrimmer.running());
    EXPECT_FALSE(waitUntil([&] { return !velotrimmer.running(); }, 500));
    velotrimmer.setRunning(false);
    ASSERT_TRUE(runEnds(90000));
}

// ---- What is put back, and the curves, are read back --------------------------------------------

// A correction the processor refuses is followed by the put-back; one the processor answers and
// does not apply is not said to be done.
TEST_F(ProcessorReadBack, APutBackIsSaidOnlyWhenTheProcessorHoldsIt)
{
    Velotrimmer& velotrimmer = buildOnProcessor(statusForCorrections());
    prepareLinearity();
    // The correction is refused; every update after it is answered and not applied.
    auto refused = std::make_shared<std::atomic<bool>>(false);
    processor->fail([refused](const Request& request) { return *refused && StatefulProcessor::displayUpdate(request); },
                    Reply::json({}, 204));
    processor->fail(
        [refused](const Request& request) {
            if (!StatefulProcessor::calibration(request))
                return false;
            *refused = true;
            return true;
        },
        Reply::text("no room", 500), 1);

    velotrimmer.setRunning(true);
    ASSERT_TRUE(runEnds(90000));
    EXPECT_EQ(velotrimmer.status(), -1);
    const QString text = velotrimmer.statusString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("The correction was not sent to the processor: HTTP error 500: no room. Nor "
                                               "could the processor be put back as it was before the run: The processor "
                                               "holds other gains than were sent to it: the display gains are ")))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("; it may still show the run's test pattern and display gains. Check the "
                                             "processor, then save this correction (File, Save Correction\u2026) and "
                                             "open it (File, Open Correction...) to send it again.")))
        << text.toStdString();
}

// The curves are read back as they were sent: a processor that answers a correction and keeps its
// earlier curves fails an opened correction and a run, in red, saying so.
TEST_F(ProcessorReadBack, CurvesTheProcessorDidNotKeepAreNoCorrectionDone)
{
    Velotrimmer& velotrimmer = buildOnProcessor(statusWithCurves(statusForCorrections()));
    const QString first = writeCorrection(dir.path(), "first.tsv", {0.9, 0.8, 0.85}, 2.0);
    const QString second = writeCorrection(dir.path(), "second.tsv", {0.9, 0.8, 0.85}, 2.6);
    ASSERT_TRUE(velotrimmer.readCalibration(QUrl::fromLocalFile(first)));

    // The same display gains with other curves, answered and not applied: only the curves differ.
    processor->fail(StatefulProcessor::calibration, Reply::json({}, 204));
    EXPECT_FALSE(velotrimmer.readCalibration(QUrl::fromLocalFile(second)));
    EXPECT_EQ(velotrimmer.status(), -1);
    EXPECT_EQ(velotrimmer.statusString(),
              QStringLiteral("The correction read from second.tsv was sent, but the processor does not confirm it: The "
                             "processor holds other curves than were sent to it: point 1 of the red curve is px 0, py 0, "
                             "mx 0.0499924, my 0.0499924, was sent px 0, py 0, mx 0.0691797, my 0.0145828"));

    // A run whose correction the processor answers and does not keep.
    prepareLinearity();
    velotrimmer.setStatus(0);
    velotrimmer.setRunning(true);
    ASSERT_TRUE(runEnds(90000));
    EXPECT_EQ(velotrimmer.status(), -1);
    EXPECT_TRUE(velotrimmer.statusString().startsWith(QStringLiteral("The processor holds other ")))
        << velotrimmer.statusString().toStdString();
}

// A processor that does not report its curves leaves them sent and not confirmed: an opened
// correction and a run say so, never that the curves were applied.
TEST_F(ProcessorReadBack, CurvesTheProcessorDoesNotReportAreSaidNotConfirmed)
{
    Velotrimmer& velotrimmer = buildOnProcessor(statusForCorrections());
    for (const char* curve : {"y", "r", "g", "b"})
        processor->withhold(std::string("dev.display.out.curves.") + curve);
    const QString notConfirmed = QStringLiteral("Its curves were sent to the processor, which does not report them back: "
                                                "they could not be confirmed.");

    const QString path = writeCorrection(dir.path(), "correction.tsv", {0.9, 0.8, 0.85});
    EXPECT_TRUE(velotrimmer.readCalibration(QUrl::fromLocalFile(path)));
    EXPECT_NE(velotrimmer.status(), -1);
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Correction read from correction.tsv: 5 points. ") + notConfirmed);
    EXPECT_TRUE(processor->holdsCurves());

    prepareLinearity();
    velotrimmer.setRunning(true);
    ASSERT_TRUE(runEnds(90000));
    EXPECT_EQ(velotrimmer.status(), 1);
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("Correction completed. ") + notConfirmed);
}

// ---- The lamp --------------------------------------------------------------------------------

// During a run the KESTRA Controls lamp says what the run's exchanges met: the processor failing
// its gains, or silent, then answering again.
TEST_F(ProcessorReadBack, TheLampHearsTheRunsExchanges)
{
    Velotrimmer& velotrimmer = buildOnProcessor();
    kestra().setExchangeTimeLimit(300ms);
    quickUniformityTiming(20, 60000);
    prepareBalance();
    struct Case
    {
        const char* name;
        Reply reply;
        QString error;
    };
    const Case cases[] = {
        {"an error", Reply::text("busy", 500), QStringLiteral("HTTP error 500: busy")},
        {"silence", Reply::withEnding(ProcessorSimulator::Ending::NeverAnswer),
         QStringLiteral("The processor did not answer in time")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velotrimmer.pollDevices();
        ASSERT_EQ(velotrimmer.displayAnswer(), Velotrimmer::DisplayAnswered);
        processor->fail(StatefulProcessor::gainsUpdate, c.reply);
        velotrimmer.setStatus(0);
        velotrimmer.setRunning(true);
        ASSERT_TRUE(waitUntil([&] { return velotrimmer.displayAnswer() == Velotrimmer::DisplayFailed; }, 10000));
        EXPECT_TRUE(velotrimmer.running());
        EXPECT_EQ(velotrimmer.displayError(), c.error);

        // Answering again, the lamp says so at the next exchange.
        processor->clearFailures();
        ASSERT_TRUE(waitUntil([&] { return velotrimmer.displayAnswer() == Velotrimmer::DisplayAnswered; }, 10000));
        velotrimmer.setRunning(false);
        ASSERT_TRUE(runEnds(10000));
    }
}

// ---- A lost reply ----------------------------------------------------------------------------

// A reply lost after the processor applied the gains, then gains it refuses until the run gives
// up: the run fails for its own reason, and the poll after it finds the processor holding the
// last gains sent, which is no difference.
TEST_F(ProcessorReadBack, AReplyLostAfterTheGainsWereAppliedIsNoDifference)
{
    Velotrimmer& velotrimmer = buildOnProcessor();
    quickUniformityTiming(100, 1000);
    prepareBalance();
    auto lost = std::make_shared<std::atomic<bool>>(false);
    auto updates = std::make_shared<int>(0);
    processor->fail([lost](const Request& request) { return *lost && StatefulProcessor::gainsUpdate(request); },
                    Reply::text("refused", 500));
    processor->loseReplies(
        [lost, updates](const Request& request) {
            if (!StatefulProcessor::gainsUpdate(request) || ++*updates < 3)
                return false;
            *lost = true;
            return true;
        },
        1);
    MessageCapture log;

    velotrimmer.setRunning(true);
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(velotrimmer.status(), -1);
    const QString failed = velotrimmer.statusString();
    EXPECT_TRUE(failed.startsWith(QStringLiteral("Uniformity failed: The processor did not take the gains for ")))
        << failed.toStdString();

    velotrimmer.pollDevices();
    EXPECT_EQ(velotrimmer.statusString(), failed);
    EXPECT_EQ(velotrimmer.status(), -1);
    EXPECT_TRUE(log.warnings().filter(QStringLiteral("holds other gains")).isEmpty())
        << log.warnings().join('\n').toStdString();
    expectProcessorHoldsTheWall();
}

} // namespace read_back
