/*
 * Measures the display's black and peak levels for a calibration run. Each step sets equal gains
 * on all three channels, waits the read delay plus the settle time, and averages m_readCount
 * readings into m_reading. On a failed send or reading it stops the run with a message built from
 * the last display or colorimeter error. getAmbientBlack sends through either driving mode, while
 * getMaximumLevel records and sends the gains, then hands control to a gain task run by driveTask.
 */
#include "engine/Calibrator.h"

#include <QScopedValueRollback>

#include <optional>

// ---- Black and maximum levels -------------------------------------------------------------------

bool Calibrator::setAndSendGains(double red, double green, double blue, uint kind)
{
    coSetRGBGains_(red, green, blue, int(kind));
    // The gains are recorded for the coroutine path first, but only the result of the actual send
    // is returned.
    return sendRGBGains_(red, green, blue, kind);
}

QString Calibrator::displayFailure() const
{
    const ErrorType& last = taskState().lastDisplayResult;
    // When the display gave no message, the numeric error kind is reported instead.
    const QString detail = last.message.isEmpty() ? QStringLiteral("kind %1").arg(last.kind) : last.message;
    return QStringLiteral("Correction stopped with display error ") + detail;
}

QString Calibrator::colorimeterFailure() const
{
    // The colorimeter's text is used only when its last kind is not Success and the text is
    // non-empty; otherwise the message reports exhausted retries.
    const bool reported = m_colorimeterErrorType.kind != ErrorType::Success && !colorimeterError().isEmpty();
    return QStringLiteral("Correction stopped with colorimeter error ")
           + (reported ? colorimeterError() : QStringLiteral("no new or valid data after multiple retries"));
}

std::optional<double> Calibrator::getAmbientBlack()
{
    setStatusString(QStringLiteral("Getting ambient black level..."));
    const bool sent = m_usingCoroutines ? setAndSendGains(0.0, 0.0, 0.0, 0) : setRGBGains_(0.0, 0.0, 0.0);
    if (!sent) {
        stopRun(displayFailure());
        return std::nullopt;
    }
    waitMs(m_readDelay + timing().settleMs);
    bool measured = false;
    {
        // The black level is a luminance; a meter may well see no colour in the dark.
        const QScopedValueRollback<bool> luminanceOnly(m_luminanceOnly, true);
        measured = takeMultipleReadings_(int(m_readCount));
    }
    if (!measured) {
        stopRun(colorimeterFailure());
        return std::nullopt;
    }
    // The value is the averaged luminance that takeMultipleReadings_ left in m_reading.
    qDebug("ambient black %.3f nits", m_reading[Luminance]);
    return m_reading[Luminance];
}

bool Calibrator::getMaximumLevel()
{
    setStatusString(QStringLiteral("Getting maximum brightness level..."));
    const double level = m_maximumLevel;
    if (!setAndSendGains(level, level, level, 0)) {
        stopRun(displayFailure());
        return false;
    }
    waitMs(m_readDelay + timing().settleMs);
    if (!takeMultipleReadings_(int(m_readCount))) {
        stopRun(colorimeterFailure());
        return false;
    }
    // The gain task continues from the reading just taken at maximum level; driveTask sends and
    // measures each gain set it asks for.
    m_gainTask = coSetGains();
    return driveTask(m_gainTask);
}
