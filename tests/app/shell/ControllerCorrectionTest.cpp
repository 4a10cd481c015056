#include "support/ControllerFixture.h"
#include "support/LoopbackHttpResponder.h"
#include "support/MessageCapture.h"
#include "support/ModelColorimeter.h"
#include "support/ProcessorSimulator.h"
#include "support/QtPrinters.h"
#include "support/StatefulProcessor.h"

#include "display/Kestra.h"
#include "display/SimulatedDisplay.h"
#include "engine/Calibrator.h"
#include "instruments/CineMeterII.h"
#include "shell/CalibrationFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QSettings>
#include <QUrl>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>

// Whole corrections: the controller starts them, the engine runs them on its thread against a
// model colorimeter, and the controller finishes them with curves, a result name and the upload.
class ControllerCorrection : public ControllerFixture
{
protected:
    void start(DisplayBase* display, uint steps)
    {
        m_colorimeter = std::make_unique<ModelColorimeter>(display);
        startWith(m_colorimeter.get(), steps);
    }

    void startWith(Colorimeter* colorimeter, uint steps)
    {
        Velotrimmer& velotrimmer = controller();
        velotrimmer.setColorimeter(colorimeter);
        velotrimmer.setSteps(steps);
        velotrimmer.setReadCount(1);
        velotrimmer.setStepSpacing(1.0);
        skipReadDelays();
        quickEngineTiming();
        velotrimmer.setRunning(true);
    }

    bool finished() { return waitUntil([this] { return !controller().running(); }, 90000); }

    void TearDown() override
    {
        destroy();
        m_colorimeter.reset();
        ControllerFixture::TearDown();
    }

    std::unique_ptr<ModelColorimeter> m_colorimeter;
};

namespace {

// The curves of the last calibration upload the processor received: one array per channel.
struct Upload
{
    QJsonArray red;
    QJsonArray green;
    QJsonArray blue;
    QJsonObject gains;
};

std::optional<Upload> lastUpload(const ProcessorSimulator& processor)
{
    const std::vector<ProcessorSimulator::Request> requests = processor.requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
        if (it->method != "PATCH" || !it->authorized)
            continue;
        const QJsonObject display =
            QJsonDocument::fromJson(QByteArray::fromStdString(it->body)).object()["dev"].toObject()["display"].toObject();
        const QJsonObject curves = display["out"].toObject()["curves"].toObject();
        if (!curves.contains("r"))
            continue;
        auto parse = [](const QJsonValue& text) { return QJsonDocument::fromJson(text.toString().toUtf8()).array(); };
        return Upload{parse(curves["r"]), parse(curves["g"]), parse(curves["b"]), display["gains"].toObject()};
    }
    return std::nullopt;
}

} // namespace

TEST_F(ControllerCorrection, ALinearityCorrectionOnTheSimulatedDisplayEndsWithGoodCurvesAndAResultName)
{
    QSettings().setValue("output", true);
    Velotrimmer& velotrimmer = build();
    velotrimmer.setFilepath("/results/run.tsv");
    MessageCapture log;
    QSignalSpy running(&velotrimmer, &Velotrimmer::runningChanged);
    start(velotrimmer.simulatedDisplay(), 4);
    ASSERT_TRUE(finished());

    EXPECT_EQ(velotrimmer.status(), 1);
    EXPECT_TRUE(log.contains("Correcting to sRGB."));
    EXPECT_TRUE(log.contains("Velotrimmer: Correction completed."));
    EXPECT_TRUE(log.contains("4 points are good."));
    ASSERT_EQ(velotrimmer.correctionPoints().size(), 5);
    EXPECT_DOUBLE_EQ(velotrimmer.correctionPoints()[2].greenPx, 0.5);
    EXPECT_TRUE(velotrimmer.calibrationAvailable());
    EXPECT_TRUE(velotrimmer.filename().startsWith("/results/KestraCal-")) << velotrimmer.filename().toStdString();
    EXPECT_TRUE(velotrimmer.filename().endsWith(".tsv"));
    EXPECT_FALSE(velotrimmer.filename().contains('Z'));
    EXPECT_FALSE(velotrimmer.filename().contains(':'));
    const QStringList averages = log.messages().filter("Averages over 4 points: ");
    EXPECT_EQ(averages.size(), 1);
    EXPECT_FALSE(running.isEmpty());
    EXPECT_FALSE(running.last().at(0).toBool());
}

TEST_F(ControllerCorrection, ASingleStepCorrectionReportsOnePoint)
{
    QSettings().setValue("output", true);
    Velotrimmer& velotrimmer = build();
    MessageCapture log;
    start(velotrimmer.simulatedDisplay(), 1);
    ASSERT_TRUE(finished());
    EXPECT_TRUE(log.contains("1 point is good."));
    EXPECT_EQ(velotrimmer.status(), 1);
}

TEST_F(ControllerCorrection, ACompletedCorrectionIsJudgedByTheStepsItWasGiven)
{
    QSettings().setValue("output", true);
    Velotrimmer& velotrimmer = build();
    MessageCapture log;
    start(velotrimmer.simulatedDisplay(), 4);
    velotrimmer.setSteps(9); // for the next run
    ASSERT_TRUE(finished());
    EXPECT_TRUE(log.contains("4 points are good."));
    EXPECT_EQ(velotrimmer.status(), 1);
}

TEST_F(ControllerCorrection, AStoppedCorrectionIsACancelledOneAndCanBeResumed)
{
    QSettings().setValue("output", true);
    Velotrimmer& velotrimmer = build();
    MessageCapture log;
    start(velotrimmer.simulatedDisplay(), 17);
    ASSERT_TRUE(waitUntil([&] { return velotrimmer.progress() > 0.15; }));
    velotrimmer.setRunning(false);
    ASSERT_TRUE(waitUntil([&] { return log.contains("Velotrimmer: Correction cancelled."); }));
    ASSERT_TRUE(finished());
    EXPECT_EQ(velotrimmer.status(), -1);
    const uint resumeStep = velotrimmer.resumeStep();
    EXPECT_GT(resumeStep, 0u);

    log.clear();
    velotrimmer.resume();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(log.contains("======== Resuming correction ========"));
    EXPECT_TRUE(log.contains("17 points are good."));
    EXPECT_EQ(velotrimmer.status(), 1);
    EXPECT_EQ(velotrimmer.resumeStep(), 0u);
    EXPECT_EQ(velotrimmer.correctionPoints().size(), 18);
}

TEST_F(ControllerCorrection, NothingStartsOrSwitchesUntilTheStoppedCorrectionHasEnded)
{
    QSettings().setValue("output", true);
    Velotrimmer& velotrimmer = build();
    MessageCapture log;
    start(velotrimmer.simulatedDisplay(), 17);
    ASSERT_TRUE(waitUntil([&] { return velotrimmer.progress() > 0.1; }));
    velotrimmer.setRunning(false);

    // The calibrator has not reported its end yet: it still drives the display and owns the task.
    QSignalSpy running(&velotrimmer, &Velotrimmer::runningChanged);
    velotrimmer.setRunning(true);
    velotrimmer.takeMeasurement();
    velotrimmer.setMode(Velotrimmer::Balance);
    velotrimmer.switchOutput();
    EXPECT_FALSE(velotrimmer.running());
    EXPECT_EQ(running.count(), 0);
    EXPECT_EQ(velotrimmer.mode(), Velotrimmer::Linearity);
    EXPECT_EQ(velotrimmer.display(), static_cast<DisplayBase*>(velotrimmer.simulatedDisplay()));
    EXPECT_EQ(velotrimmer.statusString(), QStringLiteral("The last run is still ending; try again in a moment."));

    // Its end is the cancelled correction's; then a new start is taken.
    ASSERT_TRUE(waitUntil([&] { return log.contains("Velotrimmer: Correction cancelled."); }));
    EXPECT_EQ(velotrimmer.status(), -1);
    EXPECT_GT(velotrimmer.resumeStep(), 0u);
    EXPECT_FALSE(velotrimmer.running());
    velotrimmer.takeMeasurement();
    EXPECT_TRUE(velotrimmer.running());
    ASSERT_TRUE(finished());
}

TEST_F(ControllerCorrection, ACorrectionThroughTheProcessorEndsWithItsCurvesOnTheProcessorAndAFileThatSendsAgain)
{
    ProcessorSimulator processor;
    processor.requireDigest();
    // It keeps what it is sent: the run's end reads the correction back.
    const StatefulProcessor keeping(processor, ProcessorSimulator::layout(ProcessorSimulator::Layout::Wall));

    Velotrimmer& velotrimmer = build();
    Kestra* kestra = velotrimmer.kestra();
    kestra->setUsername("admin");
    kestra->setPassword("secret");
    kestra->setAddress(QString::fromStdString(processor.address()));
    // The layout comes from the processor; the targets are its own: 6500 K and 8 % of 10000 nits.
    ASSERT_TRUE(kestra->fetchOutputConfig().ok());
    kestra->setPercentBrightness(8.0);

    MessageCapture log;
    start(kestra, 4);
    ASSERT_TRUE(finished());
    EXPECT_TRUE(log.contains("Correcting to sRGB."));
    EXPECT_EQ(velotrimmer.status(), 1);
    EXPECT_TRUE(velotrimmer.pollDisplay());
    EXPECT_FALSE(kestra->testPatternEnabled());
    EXPECT_TRUE(kestra->curvesEnabled());

    // The processor holds the curves of every point and the last point's display gains.
    const QList<CalibrationPoint> points = velotrimmer.correctionPoints();
    ASSERT_EQ(points.size(), 5);
    std::optional<Upload> upload = lastUpload(processor);
    ASSERT_TRUE(upload.has_value());
    ASSERT_EQ(upload->red.size(), 5);
    EXPECT_EQ(upload->green.size(), 5);
    EXPECT_NEAR(upload->gains["r"].toDouble(), points.last().redDisplayGain, 1e-9);
    EXPECT_NEAR(upload->gains["b"].toDouble(), points.last().blueDisplayGain, 1e-9);

    // Saved, read back and sent again: the same curves reach the processor once more.
    QTemporaryDir dir;
    const QString path = dir.filePath("result.tsv");
    ASSERT_TRUE(velotrimmer.saveCalibration(QUrl::fromLocalFile(path)));
    const std::size_t before = processor.requestCount();
    ASSERT_TRUE(velotrimmer.readCalibration(QUrl::fromLocalFile(path)));
    EXPECT_GT(processor.requestCount(), before);
    std::optional<Upload> again = lastUpload(processor);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->red.size(), 5);
    for (qsizetype i = 0; i < 5; ++i) {
        const QJsonObject first = upload->blue.at(i).toObject();
        const QJsonObject second = again->blue.at(i).toObject();
        for (const char* key : {"px", "py", "mx", "my"})
            EXPECT_NEAR(first[key].toDouble(), second[key].toDouble(), 1e-12) << i << key;
    }
    EXPECT_EQ(velotrimmer.correctionPoints().size(), 5);
    EXPECT_FALSE(velotrimmer.running());
}

namespace {

// The network meter's answer for what the display shows now, measured through the model; each
// answer carries a time stamp of its own, and CCT and Duv unless told to leave them out.
QByteArray modelAnswer(const ModelColorimeter& model, int number, bool withColour = true)
{
    const ModelColorimeter::Triple values = ModelColorimeter::measure(model.model(), model.drive());
    QByteArray answer = "timestamp " + QByteArray::number(number) + "\nbrightness_SI " +
                        QByteArray::number(values[2], 'g', 12) + " cd/m2\n";
    if (withColour)
        answer += "CCT " + QByteArray::number(values[0], 'g', 12) + "\n\xE2\x88\x86uv " + QByteArray::number(values[1], 'g', 12) + "\n";
    return answer;
}

} // namespace

// The controller's own network meter on loopback, measuring the simulated display through the
// model. Its first answer, the ambient black, is "nan": a failure of the meter, measured again,
// never a black of 0 that moves every level's target.
TEST_F(ControllerCorrection, ANetworkMeterAnswerThatIsNotANumberIsMeasuredAgainNotSavedAsBlack)
{
    QSettings().setValue("output", true);
    Velotrimmer& velotrimmer = build();
    m_colorimeter = std::make_unique<ModelColorimeter>(velotrimmer.simulatedDisplay()); // the model only
    LoopbackHttpResponder meter;
    ASSERT_TRUE(meter.listen());
    meter.answerBy([this](int number) {
        return number == 1 ? QByteArray("timestamp 1\nbrightness_SI nan cd/m2\n") : modelAnswer(*m_colorimeter, number);
    });
    velotrimmer.cineMeterII()->setAddress(meter.address());
    velotrimmer.setAmbientBlack(true);
    MessageCapture log;
    startWith(velotrimmer.cineMeterII(), 4);
    ASSERT_TRUE(finished());

    EXPECT_EQ(velotrimmer.status(), 1) << velotrimmer.statusString().toStdString();
    EXPECT_TRUE(velotrimmer.calibrationAvailable());
    EXPECT_TRUE(log.contains("ambient black 0.500 nits"));
    ASSERT_EQ(velotrimmer.correctionPoints().size(), 5);
    EXPECT_DOUBLE_EQ(velotrimmer.correctionPoints()[0].luminance, m_colorimeter->model().black);
    EXPECT_TRUE(log.contains("takeReading_: recoverable error Cine Meter II: the luminance \"nan\" is not a number; will retry..."));
}

// A meter that stops reporting CCT and Duv partway stops the run with a message that names it;
// the last answer's colour is never taken for the missing one, and nothing is offered to save.
TEST_F(ControllerCorrection, ANetworkMeterThatStopsReportingColourStopsTheRun)
{
    QSettings().setValue("output", true);
    Velotrimmer& velotrimmer = build();
    m_colorimeter = std::make_unique<ModelColorimeter>(velotrimmer.simulatedDisplay());
    LoopbackHttpResponder meter;
    ASSERT_TRUE(meter.listen());
    constexpr int GoodAnswers = 6;
    meter.answerBy([this](int number) { return modelAnswer(*m_colorimeter, number, number <= GoodAnswers); });
    velotrimmer.cineMeterII()->setAddress(meter.address());
    startWith(velotrimmer.cineMeterII(), 4);
    ASSERT_TRUE(finished());

    EXPECT_NE(velotrimmer.status(), 1);
    EXPECT_FALSE(velotrimmer.calibrationAvailable());
    EXPECT_EQ(velotrimmer.statusString(),
              QStringLiteral("Correction stopped with colorimeter error Cine Meter II: the reading holds no CCT, Duv"));
}

namespace {

// What a saved correction holds of each point: the gains set and what was measured there.
void expectSamePoints(const QList<CalibrationPoint>& actual, const QList<CalibrationPoint>& expected, const char* what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (qsizetype i = 0; i < actual.size(); ++i) {
        const CalibrationPoint& a = actual[i];
        const CalibrationPoint& e = expected[i];
        const auto near = [](double x, double y) { return std::abs(x - y) <= 1e-9 * std::max(1.0, std::abs(y)); };
        EXPECT_TRUE(near(a.red, e.red) && near(a.green, e.green) && near(a.blue, e.blue))
            << what << ", point " << i << ": gains " << a.red << ", " << a.green << ", " << a.blue << " where a good meter gives "
            << e.red << ", " << e.green << ", " << e.blue;
        EXPECT_TRUE(near(a.redDisplayGain, e.redDisplayGain) && near(a.greenDisplayGain, e.greenDisplayGain) &&
                    near(a.blueDisplayGain, e.blueDisplayGain))
            << what << ", point " << i << ": display gains";
        EXPECT_TRUE(near(a.cct, e.cct) && near(a.duv, e.duv) && near(a.luminance, e.luminance))
            << what << ", point " << i << ": measured " << a.cct << " K, " << a.duv << ", " << a.luminance << " where a good meter gives "
            << e.cct << " K, " << e.duv << ", " << e.luminance;
    }
}

} // namespace

// Corrections measured by the controller's network meter on loopback, through the model, that
// misbehaves on purpose: it sends a second answer nobody asked for after each one, on a kept
// connection, or now and then gives a value no meter can measure, or values no light gives
// together. Each run saves the correction a good meter's run saves, to the gain; none is measured
// from an answer to another request or from a reading the meter could not have made.
TEST_F(ControllerCorrection, ANetworkMeterThatMisbehavesSavesTheCorrectionAGoodMeterSaves)
{
    QSettings().setValue("output", true);
    Velotrimmer& velotrimmer = build();
    m_colorimeter = std::make_unique<ModelColorimeter>(velotrimmer.simulatedDisplay()); // the model only
    const auto answerWithModel = [this](int number) { return modelAnswer(*m_colorimeter, number); };
    // Every so many answers a value out of range, the others as the model measures them.
    const auto answersOutOfRange = [&](int every, const QByteArray& lines) {
        return [=](int number) { return number % every == 0 ? "timestamp " + QByteArray::number(number) + "\n" + lines : answerWithModel(number); };
    };
    const auto correct = [&](const std::function<QByteArray(int)>& body, bool repeating) {
        LoopbackHttpResponder meter;
        EXPECT_TRUE(meter.listen());
        meter.answerBy(body);
        // Sent again a moment after the answer, as measured then, under a time stamp of its own:
        // what the display showed for the request answered, not for the next one.
        if (repeating) {
            LoopbackHttpResponder::Answer answer;
            answer.unaskedDelayMs = 5;
            meter.answerWith(answer);
            meter.repeatBy([&](int number) { return modelAnswer(*m_colorimeter, number).replace("timestamp ", "timestamp again "); });
        }
        velotrimmer.cineMeterII()->setAddress(meter.address());
        startWith(velotrimmer.cineMeterII(), 2);
        EXPECT_TRUE(finished());
        EXPECT_EQ(velotrimmer.status(), 1) << velotrimmer.statusString().toStdString();
        EXPECT_TRUE(velotrimmer.calibrationAvailable());
        return velotrimmer.correctionPoints();
    };

    const QList<CalibrationPoint> good = correct(answerWithModel, false);
    ASSERT_EQ(good.size(), 3);
    expectSamePoints(correct(answerWithModel, true), good, "a meter that repeats its answers");
    expectSamePoints(correct(answersOutOfRange(7, "brightness_SI 40 cd/m2\nCCT 1e38\n\xE2\x88\x86uv 0\n"), false), good,
                     "a CCT of 1e38");
    expectSamePoints(correct(answersOutOfRange(7, "brightness_SI 1e38 cd/m2\nCCT 6500\n\xE2\x88\x86uv 0\n"), false), good,
                     "a luminance of 1e38");
    // Values each in range, but no light's together: a chromaticity no colour has, and a CCT of
    // 2000 K beside the chromaticity of a 6500 K white.
    const auto noLight = answersOutOfRange(7, "brightness_SI 40 cd/m2\nCCT 6500\n\xE2\x88\x86uv 0\ncie1931_x 0.7\ncie1931_y 0.6\n");
    const auto otherWhite = answersOutOfRange(5, "brightness_SI 400 cd/m2\nCCT 2000\n\xE2\x88\x86uv 0.0033\ncie1931_x 0.3127\ncie1931_y 0.329\n");
    expectSamePoints(correct([&](int number) { return number % 2 == 0 ? noLight(number) : otherWhite(number); }, false), good,
                     "values no light gives together");
}

namespace {

// The network meter's answer for what the display shows now, measured as light: luminance and
// chromaticity, and CCT and Duv as the library derives them, none where the colour has none.
QByteArray lightAnswer(const ModelColorimeter& model, const ModelColorimeter::Light& light, int number)
{
    const ModelColorimeter::Measured measured = ModelColorimeter::measure(light, model.drive());
    const auto text = [](double value) { return QByteArray::number(value, 'g', 12); };
    QByteArray answer = "timestamp " + QByteArray::number(number) + "\nbrightness_SI " + text(measured.luminance) + " cd/m2\n";
    answer += "cie1931_x " + text(measured.x) + "\ncie1931_y " + text(measured.y) + "\n";
    if (!std::isnan(measured.cct))
        answer += "CCT " + text(measured.cct) + "\n\xE2\x88\x86uv " + text(measured.duv) + "\n";
    return answer;
}

} // namespace

// A meter that measures light honestly, whatever colour it sees: in a room whose light gives the
// wall's black a colour far from any white, the ambient black it measures has a CCT above
// 100 000 K, or a Duv beyond 0.1, beside its chromaticity. Through the network meter on loopback
// the run (a level and the black) completes and saves what the same meter saves measuring
// in-process, to the gain.
TEST_F(ControllerCorrection, AnHonestMeterOfAnyColourSavesWhatItsModelSaves)
{
    QSettings().setValue("output", true);
    Velotrimmer& velotrimmer = build();
    velotrimmer.setAmbientBlack(true);
    const struct
    {
        const char* what;
        ModelColorimeter::Chromaticity black;
    } rooms[] = {
        {"a bluish black above 100 000 K", {0.239, 0.236}},
        {"a green black with a Duv beyond 0.1", {0.25, 0.60}},
    };
    for (const auto& room : rooms) {
        SCOPED_TRACE(room.what);
        ModelColorimeter::Light light;
        light.black = room.black;
        m_colorimeter = std::make_unique<ModelColorimeter>(velotrimmer.simulatedDisplay());
        m_colorimeter->setLight(light);
        startWith(m_colorimeter.get(), 1);
        ASSERT_TRUE(finished());
        ASSERT_EQ(velotrimmer.status(), 1) << velotrimmer.statusString().toStdString();
        const QList<CalibrationPoint> measuredInProcess = velotrimmer.correctionPoints();
        ASSERT_EQ(measuredInProcess.size(), 2);

        LoopbackHttpResponder meter;
        ASSERT_TRUE(meter.listen());
        meter.answerBy([&](int number) { return lightAnswer(*m_colorimeter, light, number); });
        velotrimmer.cineMeterII()->setAddress(meter.address());
        startWith(velotrimmer.cineMeterII(), 1);
        ASSERT_TRUE(finished());
        EXPECT_EQ(velotrimmer.status(), 1) << velotrimmer.statusString().toStdString();
        EXPECT_TRUE(velotrimmer.calibrationAvailable());
        expectSamePoints(velotrimmer.correctionPoints(), measuredInProcess, room.what);
    }
}
