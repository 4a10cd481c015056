#include "instruments/CineMeterII.h"

#include "engine/Calibrator.h"

#include "support/EngineReadings.h"
#include "support/LoopbackHttpResponder.h"
#include "support/MessageCapture.h"
#include "support/QtPrinters.h"
#include "support/TestSettings.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// Generous bounds for answers from loopback; the meter's own time-out is 4 s.
constexpr int AnswerWaitMs = 3000;
constexpr int TimeoutWaitMs = CineMeterII::TransferTimeoutMs + 3000;
constexpr int ListWaitMs = CineMeterII::ListDelayMs + 3000;

// A meter's reading, as the engine copies it.
struct Reading
{
    double luminance;
    QString units;
    double cct;
    double duv;
    double x;
    double y;
};

Reading readingOf(const CineMeterII& meter)
{
    return {meter.luminance(), meter.luminanceUnits(), meter.cct(), meter.duv(), meter.cieX(), meter.cieY()};
}

void expectReading(const Reading& actual, const Reading& expected, const char* what)
{
    EXPECT_DOUBLE_EQ(actual.luminance, expected.luminance) << what;
    EXPECT_EQ(actual.units, expected.units) << what;
    EXPECT_DOUBLE_EQ(actual.cct, expected.cct) << what;
    EXPECT_DOUBLE_EQ(actual.duv, expected.duv) << what;
    EXPECT_DOUBLE_EQ(actual.x, expected.x) << what;
    EXPECT_DOUBLE_EQ(actual.y, expected.y) << what;
}

class CineMeterIITest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestSettings::clearSettings();
        // The meter is reached directly, whatever proxy the machine has set up.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        ASSERT_TRUE(responder.listen());
    }

    std::unique_ptr<CineMeterII> meterAt(const QString& address)
    {
        auto meter = std::make_unique<CineMeterII>();
        meter->setAddress(address);
        return meter;
    }

    // Sends one request and waits for its one answer.
    void readOnce(CineMeterII& meter)
    {
        QSignalSpy data(&meter, &Colorimeter::dataAvailable);
        meter.read();
        // A request that cannot be sent is answered at once.
        ASSERT_TRUE(data.count() > 0 || data.wait(AnswerWaitMs));
        QTest::qWait(50);
        ASSERT_EQ(data.count(), 1) << "one answer per request";
        EXPECT_EQ(data.at(0).at(0).value<Colorimeter*>(), &meter);
    }

    LoopbackHttpResponder responder;
};

const QByteArray SixLines = "timestamp 2026-03-01T10:00:00.123\n"
                            "brightness_SI 120.5 cd/m2\n"
                            "CCT 6504\n"
                            "\xE2\x88\x86uv 0.0012\n" // U+2206 INCREMENT
                            "cie1931_x 0.3127\n"
                            "cie1931_y 0.3290\n";

} // namespace

TEST_F(CineMeterIITest, SixLineAnswerFillsTheReading)
{
    auto meter = meterAt(responder.address() + QStringLiteral("/measure"));
    responder.answerWith(SixLines);
    readOnce(*meter);

    EXPECT_EQ(responder.lastRequestLine(), QByteArray("GET /measure HTTP/1.1"));
    EXPECT_EQ(meter->timestamp(), QStringLiteral("timestamp 2026-03-01T10:00:00.123"));
    expectReading(readingOf(*meter), {120.5, QStringLiteral("cd/m2"), 6504, 0.0012, 0.3127, 0.3290}, "six lines");
    EXPECT_EQ(meter->luminanceString(), QStringLiteral("120.5 cd/m2"));
    EXPECT_EQ(meter->cieXYString(), QStringLiteral("0.3127, 0.3290"));
    EXPECT_EQ(meter->errorType().kind, 0);
    EXPECT_TRUE(meter->error().isEmpty());
}

TEST_F(CineMeterIITest, AnswerLines)
{
    const QByteArray baseline = "brightness_SI 100 cd/m2\nCCT 6737\n\xE2\x88\x86uv -0.0001\ncie1931_x 0.31\ncie1931_y 0.32\n";
    const Reading before{100, QStringLiteral("cd/m2"), 6737, -0.0001, 0.31, 0.32};
    const double missing = Colorimeter::Missing;
    const struct
    {
        const char* what;
        QByteArray answer;
        Reading expected;
    } cases[] = {
        {"y before x is set after x", "brightness_SI 1 nt\nCCT 7208\n\xE2\x88\x86uv 0.0104\ncie1931_y 0.33\ncie1931_x 0.30",
         {1, "nt", 7208, 0.0104, 0.30, 0.33}},
        {"low light reads as dark", "brightness_SI 0.04 cd/m2\nCCT 6737\n\xE2\x88\x86uv -0.0001\ncie1931_x 0.31\ncie1931_y 0.32",
         {0, "cd/m2", 6737, -0.0001, 0.31, 0.32}},
        {"keys are case-sensitive", "brightness_SI 50 cd/m2\ncct 3000\nDUV 1", {50, "cd/m2", missing, missing, missing, missing}},
        {"unknown keys and empty lines are ignored", "\n\nbrightness_SI 50 cd/m2\n\ntemperature 21\nCCT 4000\n",
         {50, "cd/m2", 4000, missing, missing, missing}},
        {"lines ended by CR LF", "brightness_SI 50 fL\r\nCCT 3200\r\n\xE2\x88\x86uv -0.002\r\n", {50, "fL", 3200, -0.002, missing, missing}},
        // A value this answer does not hold is missing, never the last answer's.
        {"luminance alone", "brightness_SI 120.5 cd/m2", {120.5, "cd/m2", missing, missing, missing, missing}},
        {"x alone is no chromaticity", "brightness_SI 1 nt\ncie1931_x 0.4", {1, "nt", missing, missing, missing, missing}},
        {"x and y both 0 are no chromaticity", "brightness_SI 1 nt\ncie1931_x 0\ncie1931_y 0", {1, "nt", missing, missing, missing, missing}},
        {"an incomplete line beside a complete one", "brightness_SI 7\nbrightness_SI 8 nt\nCCT", {8, "nt", missing, missing, missing, missing}},
        // Below 0, within a meter's noise about darkness, is darkness.
        {"negative luminance within the noise reads as dark", "brightness_SI -0.05 cd/m2\nCCT 5000", {0, "cd/m2", 5000, missing, missing, missing}},
        {"values at the ends of their ranges", "brightness_SI 1000000 cd/m2\nCCT 100000\n\xE2\x88\x86uv -0.1", {1e6, "cd/m2", 1e5, -0.1, missing, missing}},
        {"values at the other ends", "brightness_SI 0.05 cd/m2\nCCT 500\n\xE2\x88\x86uv 0.1", {0.05, "cd/m2", 500, 0.1, missing, missing}},
        {"the red end of the spectrum, x + y = 1", "brightness_SI 5 cd/m2\ncie1931_x 0.7347\ncie1931_y 0.2653", {5, "cd/m2", missing, missing, 0.7347, 0.2653}},
        // Saturated colours: honest temperatures far from any white, kept beside their chromaticity.
        {"a saturated green", "brightness_SI 40 cd/m2\nCCT 6968.2\n\xE2\x88\x86uv 0.1147\ncie1931_x 0.25\ncie1931_y 0.6",
         {40, "cd/m2", 6968.2, 0.1147, 0.25, 0.6}},
        {"a bluish white above 100 000 K", "brightness_SI 900 cd/m2\nCCT 429915\n\xE2\x88\x86uv 0.0017\ncie1931_x 0.239\ncie1931_y 0.236",
         {900, "cd/m2", 429915, 0.0017, 0.239, 0.236}},
        // What has no meaning for the colour measured is unknown; the rest is the reading.
        {"a magenta has no temperature", "brightness_SI 2 cd/m2\nCCT 100000\n\xE2\x88\x86uv -0.1007\ncie1931_x 0.309\ncie1931_y 0.174",
         {2, "cd/m2", missing, missing, 0.309, 0.174}},
        {"without a chromaticity, values beyond their ranges", "brightness_SI 3 cd/m2\nCCT 1e38\n\xE2\x88\x86uv -0.15", {3, "cd/m2", missing, missing, missing, missing}},
    };
    for (const auto& test : cases) {
        auto meter = meterAt(responder.address());
        responder.answerWith(baseline);
        readOnce(*meter);
        expectReading(readingOf(*meter), before, "baseline");

        responder.answerWith(test.answer);
        readOnce(*meter);
        const Reading actual = readingOf(*meter);
        EXPECT_DOUBLE_EQ(actual.luminance, test.expected.luminance) << test.what;
        EXPECT_EQ(actual.units, test.expected.units) << test.what;
        const auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::abs(a - b) < 1e-12; };
        EXPECT_TRUE(same(actual.cct, test.expected.cct)) << test.what << ": CCT " << actual.cct;
        EXPECT_TRUE(same(actual.duv, test.expected.duv)) << test.what << ": Duv " << actual.duv;
        EXPECT_TRUE(same(actual.x, test.expected.x)) << test.what << ": x " << actual.x;
        EXPECT_TRUE(same(actual.y, test.expected.y)) << test.what << ": y " << actual.y;
        EXPECT_EQ(meter->errorType().kind, 0) << test.what;
        // The panel says what is missing.
        EXPECT_EQ(meter->cctString() == Colorimeter::MissingText, std::isnan(test.expected.cct)) << test.what;
        EXPECT_EQ(meter->duvString() == Colorimeter::MissingText, std::isnan(test.expected.duv)) << test.what;
        EXPECT_EQ(meter->cieXYString() == Colorimeter::MissingText, std::isnan(test.expected.x)) << test.what;
    }
}

// A value the meter did not measure is never a reading: each of these answers is a failure of
// the meter (kind 1, with the reason), and the reading before it stands whole.
TEST_F(CineMeterIITest, AnswersThatHoldNoReadingAreFailures)
{
    const QByteArray longUnit(10 * 1024, 'u');
    const struct
    {
        QByteArray answer;
        QString error;
    } cases[] = {
        {"brightness_SI nan cd/m2", "Cine Meter II: the luminance \"nan\" is not a number"},
        {"brightness_SI inf cd/m2", "Cine Meter II: the luminance \"inf\" is not a number"},
        {"brightness_SI -inf cd/m2", "Cine Meter II: the luminance \"-inf\" is not a number"},
        {"brightness_SI 1e309 cd/m2", "Cine Meter II: the luminance \"1e309\" is not a number"},
        {"brightness_SI bright cd/m2", "Cine Meter II: the luminance \"bright\" is not a number"},
        {"brightness_SI 120,5 cd/m2", "Cine Meter II: the luminance \"120,5\" is not a number"},
        {"brightness_SI  cd/m2", "Cine Meter II: the luminance \"\" is not a number"},
        {"brightness_SI 12\xFF\xFE cd/m2", "Cine Meter II: the luminance \"12\uFFFD\uFFFD\" is not a number"},
        {"brightness_SI 50 cd/m2\nCCT nan", "Cine Meter II: the CCT \"nan\" is not a number"},
        {"brightness_SI 50 cd/m2\nCCT  6500", "Cine Meter II: the CCT \"\" is not a number"},
        {"brightness_SI 50 cd/m2\n\xE2\x88\x86uv n/a", "Cine Meter II: the \u2206uv \"n/a\" is not a number"},
        {"brightness_SI 50 cd/m2\ncie1931_x 0.3\ncie1931_y 1e999", "Cine Meter II: the cie1931_y \"1e999\" is not a number"},
        {"brightness_SI " + QByteArray(100, '9') + "x cd/m2",
         "Cine Meter II: the luminance \"999999999999999999999999\u2026\" is not a number"},
        {"brightness_SI 55", "Cine Meter II: reply holds no reading"},
        {"brightness_SI 55 \nCCT 5000", "Cine Meter II: reply holds no reading"},
        {"brightness_SI 50 " + longUnit, "Cine Meter II: the luminance unit \"uuuuuuuuuuuuuuuuuuuuuuuu\u2026\" is too long"},
        {"timestamp " + QByteArray(200, '1') + "\nbrightness_SI 50 cd/m2", "Cine Meter II: the time stamp \"timestamp 11111111111111\u2026\" is too long"},
        // Finite, but beyond what any meter can measure.
        {"brightness_SI 1e38 cd/m2", "Cine Meter II: the luminance \"1e38\" is out of range (-0.05 to 1000000)"},
        {"brightness_SI 1.79e308 cd/m2", "Cine Meter II: the luminance \"1.79e308\" is out of range (-0.05 to 1000000)"},
        {"brightness_SI -3 cd/m2", "Cine Meter II: the luminance \"-3\" is out of range (-0.05 to 1000000)"},
        {"brightness_SI -1e308 cd/m2", "Cine Meter II: the luminance \"-1e308\" is out of range (-0.05 to 1000000)"},
        {"brightness_SI 50 cd/m2\nCCT -6500", "Cine Meter II: the CCT \"-6500\" is out of range (above 0)"},
        {"brightness_SI 50 cd/m2\nCCT 0", "Cine Meter II: the CCT \"0\" is out of range (above 0)"},
        {"brightness_SI 50 cd/m2\n\xE2\x88\x86uv 1e308", "Cine Meter II: the \u2206uv \"1e308\" is out of range (-0.3 to 0.3)"},
        {"brightness_SI 50 cd/m2\n\xE2\x88\x86uv -1e308", "Cine Meter II: the \u2206uv \"-1e308\" is out of range (-0.3 to 0.3)"},
        {"brightness_SI 50 cd/m2\ncie1931_x 1.5\ncie1931_y 0.3", "Cine Meter II: the cie1931_x \"1.5\" is out of range (0 to 1)"},
        {"brightness_SI 50 cd/m2\ncie1931_x -0.2\ncie1931_y 0.3", "Cine Meter II: the cie1931_x \"-0.2\" is out of range (0 to 1)"},
        {"brightness_SI 50 cd/m2\ncie1931_x 0.3\ncie1931_y 2", "Cine Meter II: the cie1931_y \"2\" is out of range (0 to 1)"},
        // Values each in range, but no light's together.
        {"brightness_SI 50 cd/m2\ncie1931_x 0.7\ncie1931_y 0.6",
         "Cine Meter II: the chromaticity cie1931_x \"0.7\", cie1931_y \"0.6\" is no colour's (x and y above 0, x + y at most 1)"},
        {"brightness_SI 50 cd/m2\nCCT 2000\n\xE2\x88\x86uv 0.0033\ncie1931_x 0.3127\ncie1931_y 0.3290",
         "Cine Meter II: the CCT \"2000\" and \u2206uv \"0.0033\" are not those of the chromaticity cie1931_x \"0.3127\", cie1931_y "
         "\"0.3290\" (6504 K, +0.0033)"},
        // Two readings of one value: which one is the meter's is anyone's guess.
        {"brightness_SI 50 cd/m2\nbrightness_SI 60 cd/m2", "Cine Meter II: the answer holds more than one luminance"},
        {"brightness_SI 50 cd/m2\nCCT 5000\nCCT 5000", "Cine Meter II: the answer holds more than one CCT"},
        {"brightness_SI 50 cd/m2\ncie1931_y 0.3\ncie1931_x 0.3\ncie1931_y 0.31", "Cine Meter II: the answer holds more than one cie1931_y"},
        {"timestamp 1\nbrightness_SI 50 cd/m2\ntimestamp 2", "Cine Meter II: the answer holds more than one time stamp"},
        {"2026-03-01 10:00:00\n2026-03-01 10:00:01\nbrightness_SI 50 cd/m2", "Cine Meter II: the answer holds more than one time stamp"},
    };
    auto meter = meterAt(responder.address());
    for (const auto& test : cases) {
        responder.answerWith(SixLines);
        readOnce(*meter);
        ASSERT_EQ(meter->errorType().kind, 0);
        const Reading good = readingOf(*meter);
        const QString stamp = meter->timestamp();

        responder.answerWith(test.answer);
        readOnce(*meter);
        EXPECT_EQ(meter->errorType().kind, 1) << test.answer.left(60).toStdString();
        EXPECT_EQ(meter->error(), test.error);
        expectReading(readingOf(*meter), good, test.answer.left(60).constData());
        EXPECT_EQ(meter->timestamp(), stamp);
    }
}

TEST_F(CineMeterIITest, TimestampLines)
{
    auto meter = meterAt(responder.address());
    responder.answerWith("2026-03-01 10:00:00\nbrightness_SI 5 cd/m2\n");
    readOnce(*meter);
    EXPECT_EQ(meter->timestamp(), QStringLiteral("2026-03-01 10:00:00"));

    // An answer without a time stamp keeps the last one.
    responder.answerWith("brightness_SI 6 cd/m2\n");
    readOnce(*meter);
    EXPECT_EQ(meter->timestamp(), QStringLiteral("2026-03-01 10:00:00"));
}

TEST_F(CineMeterIITest, NoAddressIsAnUnrecoverableError)
{
    CineMeterII meter;
    ASSERT_TRUE(meter.address().isEmpty());
    readOnce(meter);
    EXPECT_EQ(meter.errorType().kind, 2);
    EXPECT_EQ(meter.error(), QStringLiteral("Cine Meter II: no network address; can't connect"));
    EXPECT_EQ(responder.requestCount(), 0);
}

TEST_F(CineMeterIITest, RefusedConnectionIsARecoverableError)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();

    auto meter = meterAt(QStringLiteral("127.0.0.1:%1").arg(port));
    readOnce(*meter);
    EXPECT_EQ(meter->errorType().kind, 1);
    EXPECT_FALSE(meter->error().isEmpty());

    // The next good answer clears the error.
    meter->setAddress(responder.address());
    responder.answerWith(SixLines);
    readOnce(*meter);
    EXPECT_EQ(meter->errorType().kind, 0);
    EXPECT_TRUE(meter->error().isEmpty());
}

TEST_F(CineMeterIITest, SilentMeterTimesOutOnce)
{
    auto meter = meterAt(responder.address());
    responder.stayQuiet();
    QSignalSpy data(meter.get(), &Colorimeter::dataAvailable);
    QElapsedTimer clock;
    clock.start();
    meter->read();
    ASSERT_TRUE(data.wait(TimeoutWaitMs));
    // Never early: the time-out is what the engine's wait for a reading is measured against.
    EXPECT_GE(clock.elapsed(), CineMeterII::TransferTimeoutMs);
    QTest::qWait(300);
    EXPECT_EQ(data.count(), 1);
    EXPECT_EQ(responder.requestCount(), 1);
    EXPECT_EQ(meter->errorType().kind, 1);
    EXPECT_EQ(meter->error(), QStringLiteral("Cine Meter II: no answer within 4 s"));
}

// A meter still measuring answers after the engine's own wait for a reading but within its
// transfer time-out: the engine, told the meter's time-out as the controller tells it, keeps
// waiting, asks no second time and takes the reading.
TEST_F(CineMeterIITest, TheEngineWaitsAsLongAsTheMeter)
{
    auto meter = meterAt(responder.address());
    EXPECT_EQ(meter->readingTimeout(), std::chrono::milliseconds(CineMeterII::TransferTimeoutMs));

    constexpr int EngineWaitMs = 200;
    constexpr int MeasuringMs = 1500;
    static_assert(EngineWaitMs < MeasuringMs && MeasuringMs < CineMeterII::TransferTimeoutMs);
    Calibrator calibrator(Calibrator::ColorimeterMode, 0);
    askForReadings(calibrator, *meter, EngineWaitMs);
    calibrator.setColorimeterTimeout(meter->readingTimeout());
    calibrator.setRunning(true);

    responder.answerWith(SixLines);
    responder.delayAnswers(MeasuringMs);
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(calibrator.takeReadings_());
    EXPECT_GE(clock.elapsed(), MeasuringMs);
    EXPECT_EQ(responder.requestCount(), 1) << "the engine asked again while the meter was measuring";
    EXPECT_DOUBLE_EQ(calibrator.reading()[2], 120.5); // cct, duv, luminance
    calibrator.setRunning(false);
}

// The engine gives up on a request (here its own wait is the shorter) and asks again: the request
// given up is ended, so its late answer neither reaches the engine nor overwrites the reading
// taken for the later request.
TEST_F(CineMeterIITest, TheEngineEndsTheRequestItGaveUp)
{
    auto meter = meterAt(responder.address());
    Calibrator calibrator(Calibrator::ColorimeterMode, 0);
    askForReadings(calibrator, *meter, 300, 10);
    QObject::connect(&calibrator, &Calibrator::readingAbandoned, meter.get(), &Colorimeter::cancelRead);
    calibrator.setRunning(true);

    LoopbackHttpResponder::Answer late;
    late.body = "timestamp 1\nbrightness_SI 111 cd/m2\nCCT 3000\n\xE2\x88\x86uv 0.001\n";
    late.delayMs = 1000;
    responder.script({late});
    responder.answerWith("timestamp 2\nbrightness_SI 222 cd/m2\nCCT 6000\n\xE2\x88\x86uv 0.002\n");
    MessageCapture log;
    QSignalSpy hungUp(&responder, &LoopbackHttpResponder::hungUpUnanswered);
    ASSERT_TRUE(calibrator.takeReadings_());
    EXPECT_DOUBLE_EQ(calibrator.reading()[2], 222.0);
    // The late request's connection is closed before its answer could come.
    ASSERT_TRUE(hungUp.count() >= 1 || hungUp.wait(AnswerWaitMs));
    EXPECT_DOUBLE_EQ(meter->luminance(), 222.0);
    EXPECT_EQ(responder.requestCount(), 2);
    EXPECT_TRUE(log.contains("Cine Meter II: a request was given up (its waiter gave up)"));
    calibrator.setRunning(false);
}

TEST_F(CineMeterIITest, MeterGoesAwayWithARequestPending)
{
    auto meter = meterAt(responder.address());
    responder.stayQuiet();
    QSignalSpy asked(&responder, &LoopbackHttpResponder::requestReceived);
    meter->read();
    ASSERT_TRUE(asked.wait(AnswerWaitMs));
    meter.reset();
    QTest::qWait(50);
}

// Only a 200 answer holds a reading: an error page, another success, a 3xx without a place to
// go, or a 204 or 304 (whose body Qt drops) is a failure naming the status, whatever its body
// says and whatever Qt makes of it.
TEST_F(CineMeterIITest, OnlyA200AnswerHoldsAReading)
{
    auto meter = meterAt(responder.address());
    responder.answerWith(SixLines);
    readOnce(*meter);
    const Reading good = readingOf(*meter);

    const QByteArray reading = "brightness_SI 999 cd/m2\nCCT 2000\n";
    const std::pair<int, QByteArray> statuses[] = {
        {404, "Not Found"}, {500, "Internal Server Error"}, {300, "Multiple Choices"}, {399, "Whatever"},
        {206, "Partial Content"}, {299, "Fine"}, {204, "No Content"}, {304, "Not Modified"}, {102, "Processing"},
    };
    for (const auto& [status, reason] : statuses) {
        responder.answerWith(reading, status, reason);
        QSignalSpy errorChanges(meter.get(), &Colorimeter::errorTypeChanged);
        readOnce(*meter);
        EXPECT_EQ(meter->errorType().kind, 1) << status;
        // The reason stays whole: it is what tells the operator what went wrong.
        EXPECT_EQ(meter->error(), QStringLiteral("Cine Meter II: the meter answered %1 %2").arg(status).arg(QString::fromLatin1(reason)));
        expectReading(readingOf(*meter), good, reason.constData());
        EXPECT_LE(errorChanges.count(), 1) << "no passing through success";

        responder.answerWith(SixLines);
        readOnce(*meter);
        EXPECT_EQ(meter->errorType().kind, 0);
    }
}

TEST_F(CineMeterIITest, AnswerWithoutLuminanceIsNoReading)
{
    const struct
    {
        const char* what;
        QByteArray answer;
    } cases[] = {
        {"empty", ""},
        {"blank lines", "\n\n"},
        {"no luminance key", "CCT 2000\ncie1931_x 0.4\ncie1931_y 0.4\n"},
    };
    for (const auto& test : cases) {
        auto meter = meterAt(responder.address());
        responder.answerWith(SixLines);
        readOnce(*meter);
        const Reading good = readingOf(*meter);

        responder.answerWith(test.answer);
        readOnce(*meter);
        EXPECT_EQ(meter->errorType().kind, 1) << test.what;
        EXPECT_FALSE(meter->error().isEmpty()) << test.what;
        expectReading(readingOf(*meter), good, test.what);
    }
}

TEST_F(CineMeterIITest, ListsAreBuiltAfterStartUp)
{
    QSettings settings;
    settings.setValue(QStringLiteral("Cine Meter II/filter"), 9);
    settings.setValue(QStringLiteral("Cine Meter II/matrix"), 3);

    auto meter = meterAt(responder.address());
    EXPECT_EQ(meter->filterList()->count(), 1);
    QSignalSpy matrices(meter.get(), &Colorimeter::matrixListChanged);
    QSignalSpy filters(meter.get(), &Colorimeter::filterListChanged);
    ASSERT_TRUE(matrices.wait(ListWaitMs));
    EXPECT_EQ(filters.count(), 1);

    const auto listed = [](OptionList* list) {
        QStringList entries;
        for (qsizetype i = 0; i < list->count(); ++i)
            entries << QStringLiteral("%1 %2").arg(list->at(i)->number()).arg(list->at(i)->name());
        return entries;
    };
    EXPECT_EQ(listed(meter->filterList()),
              (QStringList{"-1 none", "4 ND-100-0.3", "5 ND-100-0.6", "6 ND-100-0.9", "7 ND-100-1.2",
                           "1 ND-100-1.8", "2 ND-100-2.1"}));
    EXPECT_EQ(listed(meter->matrixList()), (QStringList{"-1 none", "0 Matrix One", "1 Second Matrix", "3 Ventana"}));
    EXPECT_EQ(meter->filterList()->at(1)->type(), QStringLiteral("Radiance"));

    // Filter 9 is no longer offered; matrix 3 still is.
    EXPECT_EQ(meter->filter(), Colorimeter::None);
    EXPECT_EQ(settings.value(QStringLiteral("Cine Meter II/filter")).toInt(), Colorimeter::None);
    EXPECT_EQ(meter->matrix(), 3);
    EXPECT_EQ(meter->matrixName(), QStringLiteral("Ventana"));

    // The built-in names hold no density word, so their factor is 1; a name that ends in one
    // scales the luminance by ten to its power.
    meter->applyFilter(6);
    EXPECT_EQ(meter->filter(), 6);
    EXPECT_DOUBLE_EQ(meter->filterFactor(), 1.0);
    meter->filterList()->append(new Option(11, QStringLiteral("ND 0.6"), QStringLiteral("Radiance"), meter.get()));
    meter->applyFilter(11);
    EXPECT_NEAR(meter->filterFactor(), std::pow(10.0, 0.6), 1e-12);
    responder.answerWith("brightness_SI 10 cd/m2\n");
    readOnce(*meter);
    EXPECT_NEAR(meter->luminance(), 39.81, 0.01);

    meter->applyFilter(Colorimeter::None);
    EXPECT_DOUBLE_EQ(meter->filterFactor(), 1.0);
}

// A reply that trickles in is ended by the same deadline as a silent meter: one for the whole
// exchange, however often a byte arrives.
TEST_F(CineMeterIITest, ATricklingReplyMeetsTheDeadlineOfTheWholeExchange)
{
    auto meter = meterAt(responder.address());
    LoopbackHttpResponder::Answer trickling;
    trickling.body = SixLines;
    trickling.trickleMs = 300;
    responder.answerWith(trickling);
    QSignalSpy data(meter.get(), &Colorimeter::dataAvailable);
    QSignalSpy hungUp(&responder, &LoopbackHttpResponder::hungUpUnanswered);
    QElapsedTimer clock;
    clock.start();
    meter->read();
    ASSERT_TRUE(data.wait(TimeoutWaitMs));
    EXPECT_GE(clock.elapsed(), CineMeterII::TransferTimeoutMs);
    EXPECT_LT(clock.elapsed(), CineMeterII::TransferTimeoutMs + 1500);
    EXPECT_EQ(meter->errorType().kind, 1);
    EXPECT_EQ(meter->error(), QStringLiteral("Cine Meter II: no answer within 4 s"));
    // The trickle's connection ends with the deadline: nothing more of it can come.
    ASSERT_TRUE(hungUp.count() >= 1 || hungUp.wait(AnswerWaitMs));
    EXPECT_EQ(data.count(), 1);
    EXPECT_DOUBLE_EQ(meter->luminance(), 0.0) << "nothing of the trickle was taken";
}

// An answer belongs to its request: a read while one is open gives the open one up, and what it
// would still bring is never taken for the later request.
TEST_F(CineMeterIITest, AnAnswerBelongsToItsRequest)
{
    auto meter = meterAt(responder.address());
    LoopbackHttpResponder::Answer late;
    late.body = "brightness_SI 111 cd/m2\nCCT 3000\n";
    late.delayMs = 1500;
    LoopbackHttpResponder::Answer prompt;
    prompt.body = "brightness_SI 222 cd/m2\nCCT 6000\n";
    responder.script({late, prompt});

    MessageCapture log;
    QSignalSpy data(meter.get(), &Colorimeter::dataAvailable);
    QSignalSpy asked(&responder, &LoopbackHttpResponder::requestReceived);
    QSignalSpy hungUp(&responder, &LoopbackHttpResponder::hungUpUnanswered);
    meter->read();
    ASSERT_TRUE(asked.wait(AnswerWaitMs));
    meter->read();
    ASSERT_TRUE(data.wait(AnswerWaitMs));
    // The first request's connection is closed before its late answer could come.
    ASSERT_TRUE(hungUp.count() >= 1 || hungUp.wait(AnswerWaitMs));
    ASSERT_EQ(data.count(), 1);
    EXPECT_DOUBLE_EQ(meter->luminance(), 222.0);
    EXPECT_DOUBLE_EQ(meter->cct(), 6000.0);
    EXPECT_TRUE(log.contains("Cine Meter II: a request was given up (a new reading was asked for)"));
}

// A waiter that gives up ends its request: nothing comes of it, and the meter stays reachable
// however many requests are given up against a meter that never answers.
TEST_F(CineMeterIITest, ARequestGivenUpIsEnded)
{
    auto meter = meterAt(responder.address());
    responder.stayQuiet();
    QSignalSpy data(meter.get(), &Colorimeter::dataAvailable);
    QSignalSpy asked(&responder, &LoopbackHttpResponder::requestReceived);
    QSignalSpy hungUp(&responder, &LoopbackHttpResponder::hungUpUnanswered);
    constexpr int GivenUp = 8; // more than the connections Qt keeps for one host
    Colorimeter::RequestTime askedAt;
    for (int i = 1; i <= GivenUp; ++i) {
        askedAt = std::chrono::steady_clock::now();
        meter->read();
        ASSERT_TRUE(asked.count() >= i || asked.wait(AnswerWaitMs)) << i;
        if (i % 2 == 0)
            meter->cancelRead(askedAt);
    }
    meter->cancelRead(askedAt);
    // Every request given up is ended, its connection closed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hungUp.count() >= GivenUp; }, AnswerWaitMs)) << hungUp.count();
    EXPECT_EQ(data.count(), 0) << "a request given up was answered";

    responder.answerWith(SixLines);
    readOnce(*meter);
    EXPECT_EQ(meter->errorType().kind, 0) << qPrintable(meter->error());
    EXPECT_DOUBLE_EQ(meter->luminance(), 120.5);
}

// A reply larger than any answer of a meter is refused before it is read whole, whether its
// length is announced or not.
TEST_F(CineMeterIITest, AnOversizedReplyIsRefused)
{
    const QByteArray huge = "brightness_SI 5 cd/m2\n" + QByteArray(4 * 1024 * 1024, 'x');
    for (const bool withoutLength : {false, true}) {
        auto meter = meterAt(responder.address());
        LoopbackHttpResponder::Answer answer;
        answer.body = huge;
        answer.withoutLength = withoutLength;
        responder.answerWith(answer);
        readOnce(*meter);
        EXPECT_EQ(meter->errorType().kind, 1) << withoutLength;
        EXPECT_EQ(meter->error(), QStringLiteral("Cine Meter II: the reply is larger than 64 KiB")) << withoutLength;
        EXPECT_DOUBLE_EQ(meter->luminance(), 0.0);
    }
    // Right at the bound is an answer still.
    auto meter = meterAt(responder.address());
    QByteArray full = "brightness_SI 5 cd/m2\n";
    full += QByteArray(CineMeterII::ReplyLimitBytes - full.size() - 1, ' ') + '\n';
    responder.answerWith(full);
    readOnce(*meter);
    EXPECT_EQ(meter->errorType().kind, 0) << qPrintable(meter->error());
    EXPECT_DOUBLE_EQ(meter->luminance(), 5.0);
}

// A redirect is followed only on the meter's own host and port; one elsewhere is refused, logged,
// and its host never asked.
TEST_F(CineMeterIITest, RedirectsStayOnTheMeter)
{
    LoopbackHttpResponder elsewhere;
    ASSERT_TRUE(elsewhere.listen());
    elsewhere.answerWith("brightness_SI 999 cd/m2\n");

    auto meter = meterAt(responder.address() + QStringLiteral("/m"));
    LoopbackHttpResponder::Answer away;
    away.status = 302;
    away.reason = "Found";
    away.headers = "Location: http://" + elsewhere.address().toUtf8() + "/m\r\n";
    responder.answerWith(away);
    MessageCapture log;
    readOnce(*meter);
    EXPECT_EQ(meter->errorType().kind, 1);
    EXPECT_EQ(meter->error(), QStringLiteral("Cine Meter II: refused a redirect to another host"));
    EXPECT_EQ(elsewhere.requestCount(), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("Cine Meter II: refused a redirect to http://%1/m").arg(elsewhere.address())));

    LoopbackHttpResponder::Answer moved = away;
    moved.headers = "Location: /reading\r\n";
    responder.script({moved});
    responder.answerWith(SixLines);
    readOnce(*meter);
    EXPECT_EQ(meter->errorType().kind, 0) << qPrintable(meter->error());
    EXPECT_DOUBLE_EQ(meter->luminance(), 120.5);
    EXPECT_EQ(responder.lastRequestLine(), QByteArray("GET /reading HTTP/1.1"));
}

// A chain of redirects says what became of it: a loop, however long its round, a chain longer
// than any meter's, or one the deadline cut; each redirect is one request, none sent twice.
TEST_F(CineMeterIITest, ARedirectChainSaysWhatBecameOfIt)
{
    using Answer = LoopbackHttpResponder::Answer;
    const auto to = [](const QByteArray& where, int delayMs = 0) {
        Answer answer;
        answer.status = 302;
        answer.reason = "Found";
        answer.headers = "Location: " + where + "\r\n";
        answer.delayMs = delayMs;
        return answer;
    };
    QList<Answer> longChain;
    QList<Answer> slowChain;
    for (int i = 0; i < 20; ++i) {
        longChain.append(to("/hop" + QByteArray::number(i)));
        slowChain.append(to("/slow" + QByteArray::number(i), 900));
    }
    const struct
    {
        const char* what;
        QList<Answer> answers; // the last one stands for every later request
        QString error;
        int requests;
    } cases[] = {
        {"a loop between two places", {to("/a"), to("/b"), to("/a")}, "Cine Meter II: the meter's redirects go round in a loop", 3},
        {"a loop back to the meter's address", {to("/a"), to("/m")}, "Cine Meter II: the meter's redirects go round in a loop", 2},
        {"a loop through a fragment", {to("/a#1"), to("/a#2")}, "Cine Meter II: the meter's redirects go round in a loop", 2},
        {"a chain longer than a meter's", longChain, "Cine Meter II: the meter redirected the request more than 10 times", 11},
        {"a chain the deadline cuts", slowChain, "Cine Meter II: no answer within 4 s, after %1 redirects", -1},
    };
    for (const auto& test : cases) {
        LoopbackHttpResponder meterSide;
        ASSERT_TRUE(meterSide.listen());
        auto meter = meterAt(meterSide.address() + QStringLiteral("/m"));
        meterSide.script(test.answers.mid(0, test.answers.size() - 1));
        meterSide.answerWith(test.answers.last());
        QSignalSpy data(meter.get(), &Colorimeter::dataAvailable);
        QElapsedTimer clock;
        clock.start();
        meter->read();
        ASSERT_TRUE(data.wait(TimeoutWaitMs)) << test.what;
        EXPECT_EQ(meter->errorType().kind, 1) << test.what;
        if (test.requests < 0) {
            // Each hop waits 0.9 s: a few are followed before the deadline cuts the next.
            EXPECT_GE(clock.elapsed(), CineMeterII::TransferTimeoutMs) << test.what;
            EXPECT_EQ(meter->error(), test.error.arg(meterSide.requestCount() - 1)) << test.what;
            EXPECT_GE(meterSide.requestCount(), 2) << test.what;
        } else {
            EXPECT_EQ(meter->error(), test.error) << test.what;
            EXPECT_EQ(meterSide.requestCount(), test.requests) << test.what;
        }
    }
}

// The password of an address is in no text the meter shows or logs, whatever the failure.
TEST_F(CineMeterIITest, NoMessageHoldsThePasswordOfTheAddress)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QString refusedAddress = QStringLiteral("operator:secret@127.0.0.1:%1/m").arg(closed.serverPort());
    closed.close();

    MessageCapture log;
    QStringList errors;
    const auto readAt = [&](const QString& address) {
        auto meter = meterAt(address);
        QSignalSpy data(meter.get(), &Colorimeter::dataAvailable);
        meter->read();
        ASSERT_TRUE(data.wait(TimeoutWaitMs));
        EXPECT_EQ(meter->errorType().kind, 1) << qPrintable(meter->error());
        errors << meter->error();
    };
    readAt(refusedAddress);
    responder.answerWith("gone", 404, "Not Found");
    readAt(QStringLiteral("operator:secret@") + responder.address() + QStringLiteral("/m"));
    responder.stayQuiet();
    readAt(QStringLiteral("operator:s%65cret@") + responder.address() + QStringLiteral("/m"));

    EXPECT_EQ(errors.at(1), QStringLiteral("Cine Meter II: the meter answered 404 Not Found"));
    for (const QString& text : errors + log.messages())
        EXPECT_FALSE(text.contains(QStringLiteral("secret")) || text.contains(QStringLiteral("s%65cret"))) << qPrintable(text);
}

// A meter that keeps its connections alive and sends a second answer nobody asked for (a
// repeat, or an answer sent again after a retry of its own): every reading is the answer to its
// own request, never the unasked one, nor the answer to the request before.
TEST_F(CineMeterIITest, AnAnswerNobodyAskedForIsNeverTakenForTheNextRequest)
{
    auto meter = meterAt(responder.address());
    responder.answerBy([](int number) {
        return "timestamp " + QByteArray::number(number) + "\nbrightness_SI " + QByteArray::number(100 + number) + " cd/m2\nCCT 6500\n";
    });
    // Sent with the answer, between two requests, and just after the next request went out.
    int read = 0;
    for (const int unaskedDelayMs : {0, 10, 60}) {
        LoopbackHttpResponder::Answer repeating;
        repeating.keepAlive = true;
        repeating.unaskedBody = "timestamp again {n}\nbrightness_SI 999 cd/m2\nCCT 2000\n";
        repeating.unaskedDelayMs = unaskedDelayMs;
        responder.answerWith(repeating);
        for (int i = 0; i < 3; ++i) {
            ++read;
            readOnce(*meter);
            EXPECT_EQ(meter->errorType().kind, 0) << read << qPrintable(meter->error());
            EXPECT_DOUBLE_EQ(meter->luminance(), 100.0 + read) << read << ", unasked after " << unaskedDelayMs << " ms";
            EXPECT_EQ(meter->timestamp(), QStringLiteral("timestamp %1").arg(read));
        }
    }
    EXPECT_EQ(responder.requestCount(), read);
}

// The engine gives up the reading it asked for; meanwhile someone else's request has replaced
// that one. Only the request made for the reading given up is ended: the other one is answered.
TEST_F(CineMeterIITest, CancellingEndsOnlyTheRequestMadeForTheReadingGivenUp)
{
    auto meter = meterAt(responder.address());
    LoopbackHttpResponder::Answer late;
    late.body = "brightness_SI 111 cd/m2\n";
    late.delayMs = 2000;
    LoopbackHttpResponder::Answer other;
    other.body = "brightness_SI 222 cd/m2\n";
    other.delayMs = 200;
    responder.script({late, other, other});
    QSignalSpy data(meter.get(), &Colorimeter::dataAvailable);
    QSignalSpy asked(&responder, &LoopbackHttpResponder::requestReceived);

    const Colorimeter::RequestTime givenUp = std::chrono::steady_clock::now();
    meter->read();
    ASSERT_TRUE(asked.wait(AnswerWaitMs));
    meter->read(); // someone else's, which replaces the one asked for at givenUp
    meter->cancelRead(givenUp);
    ASSERT_TRUE(data.wait(AnswerWaitMs)) << "the other request was ended";
    EXPECT_DOUBLE_EQ(meter->luminance(), 222.0);

    // A request sent before the reading given up was asked for is not the one made for it.
    meter->read();
    ASSERT_TRUE(asked.count() >= 3 || asked.wait(AnswerWaitMs));
    meter->cancelRead(std::chrono::steady_clock::now());
    ASSERT_TRUE(data.wait(AnswerWaitMs)) << "an older request was ended";
    EXPECT_EQ(data.count(), 2);
}

// Faults of the exchange itself are said as what they are, not as an empty reply, a silent meter
// or a reading.
TEST_F(CineMeterIITest, AMalformedExchangeSaysWhatWentWrong)
{
    using Answer = LoopbackHttpResponder::Answer;
    Answer badChunk;
    badChunk.headers = "Transfer-Encoding: chunked\r\n";
    badChunk.withoutLength = true;
    badChunk.body = "zz\r\nbrightness_SI 999 cd/m2\n\r\n0\r\n\r\n";
    Answer hugeChunk = badChunk;
    hugeChunk.body = "fffffffffffffffffff\r\nbrightness_SI 999 cd/m2\n\r\n0\r\n\r\n";
    Answer loop;
    loop.status = 302;
    loop.reason = "Found";
    loop.headers = "Location: /again\r\n";
    Answer keptLoop = loop;
    keptLoop.keepAlive = true;
    Answer hugeHeader;
    hugeHeader.headers = "X-Padding: " + QByteArray(200 * 1024, 'p') + "\r\n";
    hugeHeader.body = "brightness_SI 999 cd/m2\n";
    Answer keptHugeHeader = hugeHeader;
    keptHugeHeader.keepAlive = true;
    Answer manyHeaders = hugeHeader;
    manyHeaders.headers.clear();
    for (int line = 0; line < 500; ++line)
        manyHeaders.headers += "X-Line-" + QByteArray::number(line) + ": x\r\n";
    const QString emptyChunks = QStringLiteral("Cine Meter II: the reply's first chunk size is zero or no number");
    const QString refusedHeader = QStringLiteral("Cine Meter II: the answer's header lines are too long or too many, or missing");
    const struct
    {
        const char* what;
        // The answers in order; the last one stands for every later request.
        QList<Answer> answers;
        QString error;
    } cases[] = {
        {"a chunk size that is no number", {badChunk}, emptyChunks},
        {"a chunk size beyond any number", {hugeChunk}, emptyChunks},
        {"redirects in a loop", {loop}, QStringLiteral("Cine Meter II: the meter's redirects go round in a loop")},
        {"redirects in a loop on a kept connection", {keptLoop}, QStringLiteral("Cine Meter II: the meter's redirects go round in a loop")},
        {"a header line longer than Qt reads", {hugeHeader}, refusedHeader},
        {"a header line longer than Qt reads, on a kept connection", {keptHugeHeader}, refusedHeader},
        {"more header lines than Qt reads", {manyHeaders}, refusedHeader},
    };
    for (const auto& test : cases) {
        auto meter = meterAt(responder.address());
        responder.script(test.answers.mid(0, test.answers.size() - 1));
        responder.answerWith(test.answers.last());
        QSignalSpy data(meter.get(), &Colorimeter::dataAvailable);
        meter->read();
        ASSERT_TRUE(data.wait(TimeoutWaitMs)) << test.what;
        EXPECT_EQ(meter->errorType().kind, 1) << test.what;
        EXPECT_EQ(meter->error(), test.error) << test.what;
        EXPECT_DOUBLE_EQ(meter->luminance(), 0.0) << test.what;
    }
}

// A unit or time stamp with control or direction characters is shown with them escaped: the
// panel shows what came, never a line it breaks or a text it turns around.
TEST_F(CineMeterIITest, ControlAndDirectionCharactersOfTheAnswerAreShownEscaped)
{
    auto meter = meterAt(responder.address());
    responder.answerWith("timestamp \xE2\x80\xAE" "2026\x1B[2J\nbrightness_SI 5 cd/m\x07\xE2\x80\xAE" "2\n");
    readOnce(*meter);
    EXPECT_EQ(meter->errorType().kind, 0) << qPrintable(meter->error());
    EXPECT_EQ(meter->luminanceUnits(), QStringLiteral("cd/m\\u0007\\u202E2"));
    EXPECT_EQ(meter->luminanceString(), QStringLiteral("5 cd/m\\u0007\\u202E2"));
    EXPECT_EQ(meter->timestamp(), QStringLiteral("timestamp \\u202E2026\\u001B[2J"));

    // A quoted field is escaped the same way.
    responder.answerWith("brightness_SI 5\xE2\x80\xAE" "0 cd/m2\n");
    readOnce(*meter);
    EXPECT_EQ(meter->error(), QStringLiteral("Cine Meter II: the luminance \"5\\u202E0\" is not a number"));
}

