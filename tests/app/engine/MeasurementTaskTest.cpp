/*
 * Runs the calibrator's spot-measurement and read-count tasks on a worker, against a model
 * colorimeter that reads a recording display. Each test then checks the lines appended to the
 * linearity log, the first pair recorded by the done call, the count of colorimeter reads and the
 * status left behind. The fixture sets fast timing and a white display before every test. The spy
 * on appendLinearityLog is built with the fixture, so it is in place before any task is started. A
 * test starts its task, waits for done, and only then reads these results.
 */
#include "engine/Calibrator.h"
#include "support/MessageCapture.h"
#include "support/ModelColorimeter.h"
#include "support/RecordingDisplay.h"
#include "support/WorkerCalibrator.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using Fault = ModelColorimeter::Fault;

class MeasurementTaskTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // With no pause between reads and a 200 ms reading timeout, the tests run quickly. The
        // silent-colorimeter tests still give their wait up to 10000 ms.
        Calibrator::Timing fast;
        fast.readCountPauseMs = 0;
        fast.readingTimeoutMs = 200;
        worker.calibrator().setTiming(fast);
        // Red, green and blue at 1.0 make a white screen. The spot measurements read it as the
        // logged CCT 6500 at 900.50 nits.
        display.setRed(1.0);
        display.setGreen(1.0);
        display.setBlue(1.0);
    }

    // Takes the first argument of each appendLinearityLog emission, in the order the spy recorded
    // them.
    QStringList linearityLines() const
    {
        QStringList lines;
        for (const QList<QVariant>& emitted : *appended)
            lines.append(emitted.at(0).toString());
        return lines;
    }

    RecordingDisplay display;
    ModelColorimeter colorimeter{&display};
    WorkerCalibrator worker{&colorimeter, &display};
    std::unique_ptr<QSignalSpy> appended{std::make_unique<QSignalSpy>(&worker.calibrator(), &Calibrator::appendLinearityLog)};
};

// A read count of 4 shows up as exactly 4 colorimeter reads behind a single logged line.
// Afterwards the status is empty and the calibrator is not running.
TEST_F(MeasurementTaskTest, MeasurementLogsOneLinearityLine)
{
    worker.calibrator().setReadCount(4);
    worker.start(Calibrator::Measure);
    ASSERT_TRUE(worker.waitForDone());
    EXPECT_EQ(worker.doneCalls().first(), (std::pair<uint, bool>{0u, true}));
    EXPECT_EQ(linearityLines(), QStringList{QStringLiteral("CCT 6500, duv  +0.0000, luminance 900.50 nits")});
    EXPECT_EQ(colorimeter.reads(), 4);
    EXPECT_TRUE(worker.calibrator().statusString().isEmpty());
    EXPECT_FALSE(worker.calibrator().running());
}

// A spot measurement needs only the luminance: a reading of a colour without CCT and Duv is
// taken, and says what it lacks.
TEST_F(MeasurementTaskTest, AMeasurementOfAColourWithoutATemperatureIsTaken)
{
    colorimeter.setFault(Fault::NoColour);
    worker.calibrator().setReadCount(2);
    worker.start(Calibrator::Measure);
    ASSERT_TRUE(worker.waitForDone());
    EXPECT_EQ(worker.doneCalls().first(), (std::pair<uint, bool>{0u, true}));
    EXPECT_EQ(linearityLines(), QStringList{QStringLiteral("CCT missing, duv missing, luminance 900.50 nits")});
    EXPECT_EQ(colorimeter.reads(), 2);
}

TEST_F(MeasurementTaskTest, FailedMeasurementSaysSoInsteadOfAnOldReading)
{
    // A silent colorimeter never answers, so the reading times out and the done pair carries
    // false. The one logged line reports the failure rather than repeating a value from before.
    colorimeter.setFault(Fault::Silent);
    worker.start(Calibrator::Measure);
    ASSERT_TRUE(worker.waitForDone(1, 10000));
    EXPECT_EQ(worker.doneCalls().first(), (std::pair<uint, bool>{0u, false}));
    ASSERT_EQ(linearityLines().size(), 1);
    EXPECT_TRUE(linearityLines().first().startsWith(QStringLiteral("Measurement failed:")));
}

TEST_F(MeasurementTaskTest, MeasurementDoesNothingUnderAnotherTask)
{
    worker.calibrator().setTask(Calibrator::TestReadCounts);
    // A blocking queued call runs takeMeasurement on the calibrator's own thread and returns only
    // when it has finished. The checks below therefore see its whole effect: no read and no done
    // call while TestReadCounts is the task.
    QMetaObject::invokeMethod(&worker.calibrator(), "takeMeasurement", Qt::BlockingQueuedConnection);
    EXPECT_EQ(colorimeter.reads(), 0);
    EXPECT_TRUE(worker.doneCalls().isEmpty());
}

// The whole read-count test, without its pauses: seven summaries, progress up to 1, and the
// operator's read count restored.
TEST_F(MeasurementTaskTest, ReadCountTestSummarisesEveryCount)
{
    // The Duv alternates by 0.0001 from one reading to the next; the luminance is 0 throughout.
    display.setRed(0.0);
    display.setGreen(0.0);
    display.setBlue(0.0);
    ModelColorimeter::Model model;
    // The display is black and the model's black is 0, so every luminance reading is 0 and the lum
    // err columns stay at 0.00.
    model.black = 0.0;
    colorimeter.setModel(model);
    colorimeter.setReadHook([&](int read) {
        ModelColorimeter::Model next = model;
        // Odd and even reads differ by 0.0001 in Duv. With a count of 1, successive samples are
        // 0.0001 apart, giving the logged 0.000100. With a count of 2, each pair averages to the
        // same value, giving 0.000000 on the second line.
        next.duv0 = read % 2 == 0 ? 0.0001 : 0.0;
        colorimeter.setModel(next);
    });
    QSignalSpy progress(&worker.calibrator(), &Calibrator::progressChanged);
    worker.calibrator().setReadCount(3);
    worker.start(Calibrator::TestReadCounts);
    ASSERT_TRUE(worker.waitForDone());
    EXPECT_EQ(worker.doneCalls().first(), (std::pair<uint, bool>{0u, true}));
    // Seven counts double from 1 to 64 and sum to 127. 6350 reads is 50 × 127.
    EXPECT_EQ(colorimeter.reads(), 6350);

    const QStringList lines = linearityLines();
    ASSERT_EQ(lines.size(), 7);
    int count = 1;
    for (const QString& line : lines) {
        // arg(count, 2) pads the count to two characters, so the first line reads "readCount  1:".
        EXPECT_TRUE(line.startsWith(QStringLiteral("readCount %1:").arg(count, 2))) << qPrintable(line);
        count *= 2;
    }
    EXPECT_EQ(lines.first(),
              QStringLiteral("readCount  1:  CCT err   0.00,  0.00%;  duv err 0.000100,  1.00%;  lum err   0.00,  0.00%"));
    EXPECT_TRUE(lines.at(1).contains(QStringLiteral("duv err 0.000000,  0.00%")));

    ASSERT_GE(progress.size(), 2);
    // The second-to-last progress value must be 1.0 and the very last -1.0.
    EXPECT_DOUBLE_EQ(progress.at(progress.size() - 2).at(0).toDouble(), 1.0);
    EXPECT_DOUBLE_EQ(progress.last().at(0).toDouble(), -1.0);
    // The operator's count of 3 is back after the test has stepped through its own counts.
    EXPECT_EQ(worker.calibrator().readCount(), 3u);
    EXPECT_EQ(worker.calibrator().statusString(), QStringLiteral("Read Count test completed."));
}

TEST_F(MeasurementTaskTest, ReadCountTestEndsPromptlyWhenStopped)
{
    colorimeter.setReadHook([&](int read) {
        // Stopping at the twentieth read has to end the test well before 40 reads.
        if (read == 20)
            worker.stop();
    });
    worker.start(Calibrator::TestReadCounts);
    ASSERT_TRUE(worker.waitForDone(1, 10000));
    EXPECT_EQ(worker.doneCalls().first(), (std::pair<uint, bool>{0u, false}));
    EXPECT_LT(colorimeter.reads(), 40);
    EXPECT_TRUE(linearityLines().isEmpty());
    EXPECT_EQ(worker.calibrator().statusString(), QStringLiteral("Read Count test cancelled."));
    // This test never set a read count; 1 is what the calibrator reports after the cancel.
    EXPECT_EQ(worker.calibrator().readCount(), 1u);
}

} // namespace
