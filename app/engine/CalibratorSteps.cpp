/*
 * Holds the blocking steps of a calibrator and the tasks built on them. Gain sends go through
 * sendGains, which retries recoverable display errors. takeReadings_ emits takeReading and waits
 * for an answer, retrying on time-outs, stale or incomplete data and recoverable errors.
 * takeMultipleReadings_ averages several such readings into m_reading. setFinalRGB sets the
 * weighted average of kept level points, and driveTask alternates a coroutine task with the sends
 * and readings it asks for. Every wait and loop checks m_running, so a stop ends the current step
 * early; takeMeasurement and testReadCounts then finish with endRun and emit done.
 */
#include "engine/Calibrator.h"

#include "display/DisplayBase.h"
#include "engine/ThreadWait.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QScopedValueRollback>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <optional>

namespace {

// Retry bounds.
constexpr int GainAttempts = 20;
// Each call to takeReadings_ makes at most this many attempts, counting time-outs, stale readings
// and errors alike.
constexpr int ReadingTries = 10;

// The read-count test: averaging counts 1, 2, 4, ... 64, each measured this many times.
constexpr int ReadCountLoops = 50;
// Doubling from 1 to this value gives seven groups: 1, 2, 4, 8, 16, 32 and 64.
constexpr int LargestReadCount = 64;
// The Duv spread is given as a percentage of this.
constexpr double DuvPercentBase = 0.01;

// Lines sent to the linearity log are cut to this many characters.
constexpr qsizetype LineLimit = 99;

QString timeOfDay()
{
    return QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
}

// printf-style formatting into a text of at most LineLimit characters.
QString boundedLine(const char* format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(1, 2);
QString boundedLine(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const QString text = QString::vasprintf(format, arguments);
    va_end(arguments);
    return text.left(LineLimit);
}

} // namespace

// ---- Blocking steps -----------------------------------------------------------------------------

void Calibrator::waitMs(uint msecs)
{
    // The wait ends early as soon as m_running turns false, so a stop never sits out a full pause.
    ThreadWait::until([this] { return !m_running; }, QDeadlineTimer(qint64(msecs), Qt::PreciseTimer));
}

bool Calibrator::setRGBGains_(double red, double green, double blue, int kind)
{
    // The previous gains and reading are saved before the mode check, so even a rejected call
    // overwrites them.
    m_previousRgb = m_rgb;
    m_previousReading = m_reading;
    if (m_usingCoroutines) {
        qDebug("***** ERROR: setRGBGains_ called while using coroutines. *****");
        return false;
    }
    const bool sent = sendGains("setRGBGains_", "****#%-4d exiting setRGBGains_ with error types %d, (colorimeter), %d (ouyput)****",
                                red, green, blue, kind);
    // m_rgb takes the new gains whether or not the send succeeded.
    m_rgb = {red, green, blue};
    return sent;
}

bool Calibrator::sendGains(const char* operation, const char* exitFormat, double red, double green, double blue, int kind)
{
    // A kind of 0 means the engine's default send mode.
    if (kind == 0)
        kind = m_sendMode;
    ErrorType& result = makeTaskState().lastDisplayResult;
    // The result is reset so that displayFailure reports this send only. If the run is already
    // stopped, the loop never runs and this default result decides the return value.
    result = ErrorType();
    for (int attempt = 1; attempt <= GainAttempts && m_running; ++attempt) {
        DisplayBase* display = m_display;
        if (!display) {
            result = ErrorType::failure(ErrorType::Fatal, QStringLiteral("No display to send gains to"));
            qDebug("Calibrator::%s: fatal error %s", operation, qUtf8Printable(result.message));
            break;
        }
        // SendDisplayGains sets the display-wide gains; any other kind sets this calibrator's own
        // RGB by m_number.
        result = kind == SendDisplayGains ? display->setDisplayGainRGB(red, green, blue)
                                          : display->setRGB(m_number, red, green, blue);
        if (result.kind == ErrorType::Success)
            break;
        if (result.kind == ErrorType::Fatal) {
            qDebug("Calibrator::%s: fatal error %s", operation, qUtf8Printable(result.message));
            break;
        }
        // Recoverable, or a kind this engine does not know: either way one attempt is used up.
        if (m_running && verbose())
            qDebug("#%-4d Calibrator::%s: recoverable error %s; will retry...", int(m_number), operation,
                   qUtf8Printable(result.message));
        // There is no pause after the last attempt.
        if (attempt < GainAttempts)
            waitMs(timing().gainRetryPauseMs);
    }
    // The exit line is logged only while a colorimeter error is pending.
    if (m_colorimeterErrorType.kind != ErrorType::Success && m_running)
        qDebug(exitFormat, int(m_number), int(m_colorimeterErrorType.kind), int(result.kind));
    return result.kind == ErrorType::Success;
}

bool Calibrator::readingGuard(const char* operation) const
{
    // Colorimeter mode always reads. Otherwise, coroutine mode is refused with a log line, and
    // only BalanceMode is refused outside it.
    if (m_mode == ColorimeterMode)
        return true;
    if (m_usingCoroutines) {
        qDebug("***** ERROR: %s called while balancing using coroutines. *****", operation);
        return false;
    }
    // A balancer's readings come from the camera, never from here.
    return m_mode != BalanceMode;
}

bool Calibrator::takeReadings_()
{
    if (!readingGuard("takeReadings_"))
        return false;
    TaskState& state = makeTaskState();
    for (int attempt = 1; attempt <= ReadingTries; ++attempt) {
        if (!m_running)
            return false;
        {
            QMutexLocker lock(&m_requestMutex);
            // requestTime is written under m_requestMutex, the same lock that any other user of it
            // must hold.
            state.requestTime = timeOfDay();
        }
        // The old timestamp is kept so that an answer carrying it can be recognised as stale.
        // m_readingReady is cleared before the emit so that an earlier answer cannot end this
        // wait.
        state.previousTimestamp = state.timestamp;
        m_readingReady = false;
        state.readingAskedAt = std::chrono::steady_clock::now();
        emit takeReading();
        // The instrument's own time-out answers first, as a reading with an error.
        const qint64 readingWaitMs = qint64(timing().readingTimeoutMs) + taskState().colorimeterTimeout.count();
        const bool answered = ThreadWait::until([this] { return m_readingReady || !m_running; },
                                                QDeadlineTimer(readingWaitMs, Qt::PreciseTimer));
        // Emitted with the ask time of this request whenever no fresh answer arrived, whether the
        // wait timed out or ended with a stop.
        if (!answered || !m_readingReady)
            emit readingAbandoned(state.readingAskedAt);
        if (!m_running)
            return false;
        if (!answered || !m_readingReady) {
            if (verbose())
                qDebug("takeReading_: no answer within %lld ms; will retry...", readingWaitMs);
            continue;
        }
        if (m_colorimeterErrorType.kind == ErrorType::Success) {
            // A value the meter did not measure is never used as measured. A meter leaves a CCT
            // or Duv unknown where it has no meaning for the colour it saw: a step that needs one
            // measures again, and stops only when none comes.
            if (const QString missing = missingValues(); !missing.isEmpty()) {
                // Turning a success into Retryable sends it through the pause-and-retry case
                // below.
                m_colorimeterErrorType = ErrorType{ErrorType::Retryable, {}};
                state.colorimeterError = QStringLiteral("%1: the reading holds no %2").arg(taskState().colorimeterName.left(40), missing);
                qDebug("takeReading_: %s", qUtf8Printable(colorimeterError()));
            }
        }
        switch (m_colorimeterErrorType.kind) {
        case ErrorType::Success:
            // A success whose timestamp equals the previous one counts as stale: the step pauses
            // and tries again.
            if (timestamp() != taskState().previousTimestamp)
                return true;
            waitMs(timing().staleReadingPauseMs);
            break;
        case ErrorType::Retryable:
            if (verbose())
                qDebug("takeReading_: recoverable error %s; will retry...", qUtf8Printable(colorimeterError()));
            waitMs(timing().recoverableReadingPauseMs);
            break;
        case ErrorType::Fatal:
            if (verbose())
                qDebug("takeReading_: fatal error %s", qUtf8Printable(colorimeterError()));
            return false;
        // Unknown kinds use up an attempt with no pause.
        default:
            if (verbose())
                qDebug("takeReading_: unknown error kind %d %s; will retry...", int(m_colorimeterErrorType.kind),
                       qUtf8Printable(colorimeterError()));
            break;
        }
    }
    if (m_running)
        qDebug("takeReading_: no new or valid data after multiple retries.");
    return false;
}

QString Calibrator::missingValues() const
{
    QStringList missing;
    // CCT and Duv are required only when m_luminanceOnly is false; luminance is always required.
    if (!m_luminanceOnly && std::isnan(m_reading[Cct]))
        missing << QStringLiteral("CCT");
    if (!m_luminanceOnly && std::isnan(m_reading[Duv]))
        missing << QStringLiteral("Duv");
    if (std::isnan(m_reading[Luminance]))
        missing << QStringLiteral("luminance");
    return missing.join(QStringLiteral(", "));
}

bool Calibrator::takeMultipleReadings_(int count)
{
    if (!readingGuard("takeMultipleReadings_"))
        return false;
    // The count is clamped to the range 1 through MaxReadCount, so 0 or a negative count takes one
    // reading.
    const int wanted = std::clamp(count, 1, int(MaxReadCount));
    const Triple before = m_reading;
    Triple sums{0.0, 0.0, 0.0};
    int taken = 0;
    while (taken < wanted && m_running) {
        if (!takeReadings_()) {
            if (!m_running)
                break; // a stop: what was taken so far still makes an average
            // A failed reading restores the reading from before the call, so callers never see a
            // partial mix.
            m_reading = before;
            return false;
        }
        for (int i = 0; i < 3; ++i)
            sums[i] += m_reading[i];
        ++taken;
    }
    if (taken == 0) {
        m_reading = before;
        return false;
    }
    for (int i = 0; i < 3; ++i)
        m_reading[i] = sums[i] / taken;
    return true;
}

bool Calibrator::coSetRGBGains_(double red, double green, double blue, int kind)
{
    Q_UNUSED(kind); // the driver sends with sendMode
    m_previousRgb = m_rgb;
    m_previousReading = m_reading;
    if (!m_usingCoroutines) {
        qDebug("***** ERROR: coSetRGBGains_ called while NOT using coroutines. *****");
        return false;
    }
    const auto outside = [this](double value) { return value < m_minimumValue || value > m_maximumValue; };
    // Out-of-range gains are only logged; they are still stored below.
    if (outside(red) || outside(green) || outside(blue))
        qDebug("*** coSetRGBGains_ #%d range error: %.6f, %.6f, %.6f! ***", int(m_number), red, green, blue);
    m_rgb = {red, green, blue};
    // The gains are only recorded here; m_rgbPending marks them as not yet sent.
    m_rgbPending = true;
    return true;
}

double Calibrator::weightOf(double deltaSum, double maxError) const
{
    // A maxError of 0 means the engine's m_maximumWeightedError.
    return LevelPoints::weight(deltaSum, maxError == 0.0 ? m_maximumWeightedError : maxError);
}

double Calibrator::pointWeight(const CalibrationPoint& point, double maxError)
{
    return weightOf(LevelPoints::pointOf(point).deltaSum(), maxError);
}

uint Calibrator::pointsWithinError(double maxError)
{
    const double bound = maxError == 0.0 ? m_maximumWeightedError : maxError;
    // A point counts when its weight under the bound is positive.
    return uint(m_points.countWithin(bound, [this](double deltaSum, double b) { return weightOf(deltaSum, b) > 0.0; }));
}

void Calibrator::setPoints(const QList<CalibrationPoint>& points)
{
    m_points.clear();
    for (const CalibrationPoint& point : points)
        m_points.append(LevelPoints::pointOf(point));
}

bool Calibrator::setFinalRGB(double maxError)
{
    const double bound = maxError == 0.0 ? m_maximumWeightedError : maxError;
    const std::optional<LevelPoints::Average> average = m_points.average(bound);
    if (!average) {
        // A summarising level keeps the averages of the bounds it asks for only.
        qDebug("#%-4d final: no average kept within %f", int(m_number), bound);
        return false;
    }
    const auto used = int(average->used);
    // At least one point, and no fewer than m_minPointsForAveraging, must have contributed.
    if (used == 0 || uint(used) < m_minPointsForAveraging) {
        if (verbose())
            qDebug("#%-4d final, %d pts, not enough points to average", int(m_number), used);
        return false;
    }
    Triple gains{};
    Triple readings{};
    Triple deltas{};
    for (int i = 0; i < 3; ++i) {
        // Each weighted sum is divided by the total weight: gain sums of 1.8 over a weight of 2
        // give 0.9. Only the gains are clamped to the allowed range.
        gains[i] = std::clamp(average->gains[i] / average->weightSum, m_minimumValue, m_maximumValue);
        readings[i] = average->readings[i] / average->weightSum;
        deltas[i] = average->deltas[i] / average->weightSum;
    }
    // The final gains go through whichever path matches the mode, and the result of that call is
    // not checked.
    if (m_usingCoroutines)
        coSetRGBGains_(gains[0], gains[1], gains[2]);
    else
        setRGBGains_(gains[0], gains[1], gains[2]);
    // The averaged deltas and readings replace the current ones after the gain call, because that
    // call copies the old m_reading into m_previousReading.
    m_rgbDeltas = deltas;
    m_reading = readings;
    if (verbose())
        qDebug("#%-4d final after %d iterations, %d pts, %.6f, %.6f, %.6f", int(m_number), int(m_iteration), used,
               gains[0], gains[1], gains[2]);
    return true;
}

// ---- Measurement and read-count tasks -----------------------------------------------------------

void Calibrator::appendLinearityLine(const QString& line)
{
    qDebug("%s", qUtf8Printable(line));
    emit appendLinearityLog(line);
}

void Calibrator::takeMeasurement()
{
    // The step runs only for the Measure task.
    if (task() != Measure)
        return;
    setStatusString(QStringLiteral("Taking measurement..."));
    bool measured = false;
    {
        // A spot measurement shows what the meter measured, and says what it did not.
        const QScopedValueRollback<bool> luminanceOnly(m_luminanceOnly, true);
        measured = takeMultipleReadings_(int(m_readCount));
    }
    if (m_running) {
        if (measured) {
            const auto shown = [](double value, const char* format) {
                return std::isnan(value) ? QStringLiteral("missing") : QString::asprintf(format, value);
            };
            appendLinearityLine(boundedLine("CCT %s, duv %s, luminance %6.2f %s", qUtf8Printable(shown(m_reading[Cct], "%4.0f")),
                                            qUtf8Printable(shown(m_reading[Duv], "%+8.4f")), m_reading[Luminance],
                                            qUtf8Printable(luminanceUnits())));
        } else {
            const QString reason = colorimeterError().isEmpty() ? QStringLiteral("no new or valid reading") : colorimeterError();
            appendLinearityLine(boundedLine("Measurement failed: %s", qUtf8Printable(reason)));
        }
    }
    // The run counts as completed only with a valid reading and no stop.
    const bool completed = measured && m_running;
    setStatusString(QString());
    endRun();
    emit done(m_number, completed);
}

void Calibrator::testReadCounts()
{
    if (task() != TestReadCounts)
        return;
    // The state is reset before any reading: no resume step, a fresh start time for the
    // time-remaining estimate, no level points and no pending colorimeter error.
    setResumeStep(0);
    beginRun();
    makeTaskState().startTime = QDateTime::currentDateTime();
    makeTaskState().levelPoints.clear();
    m_colorimeterErrorType = ErrorType();
    emit clearLinearityLog();
    setStatusString(QStringLiteral("Running Read Count test..."));
    setProgress(0.0);

    const uint savedReadCount = m_readCount;
    int readingsDone = 0;
    // The groups run in rising order, and the loop stops before the next group once the run stops.
    for (int count = 1; count <= LargestReadCount && m_running; count *= 2)
        runReadCountGroup(count, readingsDone);
    // The test borrows readCount for its own counts; the operator's setting stands again afterwards.
    m_readCount = savedReadCount;

    setStatusString(m_running ? QStringLiteral("Read Count test completed.") : QStringLiteral("Read Count test cancelled."));
    const bool completed = m_running;
    setProgress(-1.0);
    endRun();
    emit done(m_number, completed);
}

void Calibrator::runReadCountGroup(int count, int& readingsDone)
{
    // 50 x (1 + 2 + 4 + ... + 64) readings in all.
    constexpr int TotalReadings = ReadCountLoops * (2 * LargestReadCount - 1);
    // m_readCount is changed here, and testReadCounts restores the operator's value afterwards.
    m_readCount = uint(count);
    // The start extremes are set so that a real reading replaces them; Duv starts with its minimum
    // above its maximum.
    Triple minimum{100000.0, 1.0, 100000.0};
    Triple maximum{0.0, -1.0, 0.0};
    int valid = 0;
    for (int loop = 1; loop <= ReadCountLoops && m_running; ++loop) {
        waitMs(timing().readCountPauseMs);
        const bool measured = takeMultipleReadings_(count);
        // Failed groups still count toward progress, so the fraction reaches 1 over all 6350
        // planned readings.
        readingsDone += count;
        setProgress(double(readingsDone) / TotalReadings);
        setStatusString(QStringLiteral("Read count in progress%1...").arg(updateStatusTimeRemaining(taskState().startTime, m_progress)));
        if (!measured) {
            qDebug("readCount %2d, loop %2d:   no valid reading", count, loop);
            continue;
        }
        qDebug("readCount %2d, loop %2d:   CCT %4.0f,    duv %+8.4f,    lum %6.2f", count, loop, m_reading[Cct],
               m_reading[Duv], m_reading[Luminance]);
        ++valid;
        for (int i = 0; i < 3; ++i) {
            minimum[i] = std::min(minimum[i], m_reading[i]);
            maximum[i] = std::max(maximum[i], m_reading[i]);
        }
    }
    // A stopped run logs no summary for a partial group.
    if (!m_running)
        return;
    if (valid == 0) {
        emit appendLinearityLog(boundedLine("readCount %2d:  no valid readings", count));
        return;
    }
    // A spread as a percentage of the mean; a mean of 0 has no spread worth a percentage.
    const auto percentOfMean = [](double spread, double low, double high) {
        // For example, a luminance range of 99 to 101 has a mean of 100 and a spread of 2, which
        // is 2%.
        const double mean = (high + low) / 2.0;
        return mean == 0.0 ? 0.0 : spread * 100.0 / mean;
    };
    const double cctError = maximum[Cct] - minimum[Cct];
    const double duvError = maximum[Duv] - minimum[Duv];
    const double lumError = maximum[Luminance] - minimum[Luminance];
    emit appendLinearityLog(boundedLine(
        "readCount %2d:  CCT err %6.2f, %5.2f%%;  duv err %8.6f, %5.2f%%;  lum err %6.2f, %5.2f%%", count, cctError,
        percentOfMean(cctError, minimum[Cct], maximum[Cct]), duvError, duvError * 100.0 / DuvPercentBase, lumError,
        percentOfMean(lumError, minimum[Luminance], maximum[Luminance])));
}

// ---- Driving an engine task ---------------------------------------------------------------------

bool Calibrator::driveTask(EngineTask& task)
{
    // The result stays true when the task finishes, or the run stops, without a failed send or
    // reading.
    bool measured = true;
    while (m_running && !task.done()) {
        // After each resume the task's gains in m_rgb are sent and measured, so the next resume
        // finds the new reading in m_reading.
        task.resume();
        if (task.done() || !m_running)
            break;
        if (!sendRGBGains_(m_rgb[0], m_rgb[1], m_rgb[2])) {
            if (m_running)
                stopRun(displayFailure());
            measured = false;
            break;
        }
        // Only the read delay is waited here, without the settle time used by the level steps.
        waitMs(m_readDelay);
        if (!takeMultipleReadings_(int(m_readCount))) {
            if (m_running)
                stopRun(colorimeterFailure());
            measured = false;
            break;
        }
    }
    // The task is reset whatever the outcome, so the caller's task object is released on success,
    // failure or stop.
    task = EngineTask();
    return measured;
}
