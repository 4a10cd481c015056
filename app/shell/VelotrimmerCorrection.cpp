#include "shell/Velotrimmer.h"

#include "common/OutsideText.h"
#include "display/DisplayBase.h"
#include "display/Kestra.h"
#include "engine/Calibrator.h"
#include "shell/CalibrationFile.h"
#include "shell/CorrectionCurves.h"
#include "shell/FileLocations.h"

#include <QDebug>
#include <QDir>

#include <cmath>

namespace {

const QString ResultFileExtension = QStringLiteral(".tsv");

// The most of a file's name, and of its path, that the status line and the log show: the
// system's bounds on a name and on a path.
constexpr qsizetype MaxNameShown = 255;
constexpr qsizetype MaxPathShown = 4096;

const QString CurvesUnconfirmed = QStringLiteral("Its curves were sent to the processor, which does not report them "
                                                 "back: they could not be confirmed.");

} // namespace

// ---- The processor around a correction ---------------------------------------------------------

void Velotrimmer::setupKestra()
{
    if (!kestraIsCurrent())
        return;
    m_pollDisplay = false;
    qDebug("Setting up KESTRA for correction.");
    m_kestraPercentBrightness = m_kestra->percentBrightness();
    m_kestraCct = m_kestra->cct();
    m_kestraDuv = m_kestra->duv();
    m_kestraGamma = m_kestra->gamma();
    m_kestraEotfType = m_kestra->eotfType();
    // What the processor held before the run, to be put back when the run's correction cannot be.
    m_kestraBefore.colour = {m_kestra->red(), m_kestra->green(), m_kestra->blue()};
    m_kestraBefore.displayGains = {m_kestra->displayGainRed(), m_kestra->displayGainGreen(), m_kestra->displayGainBlue()};
    m_kestraBefore.curvesEnabled = m_kestra->heldCurvesEnabled().value_or(m_kestra->curvesEnabled());
    m_kestra->setSendingEnabled(false);
    m_kestra->setRGB(0, 0.0, 0.0, 0.0);
    m_kestra->setCurvesEnabled(false);
    m_kestra->setTestPatternEnabled(true);
    qInfo("Velotrimmer::setupKestra(): updating kestra");
    updateKestra_();
}

ErrorType Velotrimmer::updateKestra_()
{
    m_kestra->setSendingEnabled(true);
    const bool wasRunning = m_running;
    if (!wasRunning)
        enterBusy();
    const ErrorType result = m_kestra->sendDisplaySettings();
    if (!result.ok())
        qWarning("Velotrimmer::updateKestra_: error %s", qUtf8Printable(result.message));
    if (!wasRunning)
        setRunning(false);
    return result;
}

ErrorType Velotrimmer::restoreKestra()
{
    qInfo("Putting KESTRA back as it was before the correction.");
    m_kestra->setSendingEnabled(false);
    m_kestra->setTestPatternEnabled(false);
    m_kestra->setCurvesEnabled(m_kestraBefore.curvesEnabled);
    m_kestra->setRGB(0, m_kestraBefore.colour[0], m_kestraBefore.colour[1], m_kestraBefore.colour[2]);
    m_kestra->setDisplayGainRGB(m_kestraBefore.displayGains[0], m_kestraBefore.displayGains[1],
                                m_kestraBefore.displayGains[2]);
    ErrorType restored = updateKestra_();
    // Put back is what the processor is read back holding, not what it answered.
    if (restored.ok())
        restored = m_kestra->confirmDisplay();
    m_pollDisplay = true;
    return restored;
}

Velotrimmer::CorrectionEnd Velotrimmer::finishCorrection(bool completed, bool good)
{
    if (!good) {
        resetKestra(completed);
        return {};
    }
    if (!kestraIsCurrent()) {
        const ErrorType sent = sendCalibration_();
        if (sent.ok())
            return {};
        return {QStringLiteral("Sending the correction to the display failed: %1").arg(sent.message), {}};
    }
    // The correction (its curves, switched on, and its display gains) is one update, sent while
    // the processor still shows the run's pattern; only once it took it is the run ended. So
    // the processor is either fully updated or, put back, as it was before the run: never the
    // run's gains with its earlier curves.
    const QString saveAndOpen = QStringLiteral("Save this correction (File, Save Correction\u2026) and open it (File, "
                                               "Open Correction...) to send it again");
    QString saveAndOpenLater = saveAndOpen;
    saveAndOpenLater[0] = saveAndOpenLater[0].toLower();
    const ErrorType sent = sendCalibration_();
    if (!sent.ok()) {
        const ErrorType restored = restoreKestra();
        if (restored.ok())
            return {QStringLiteral("The correction was not sent to the processor: %1. The processor was put back as it "
                                   "was before the run, with its earlier curves and display gains. %2.")
                        .arg(sent.message, saveAndOpen),
                    {}};
        return {QStringLiteral("The correction was not sent to the processor: %1. Nor could the processor be put back "
                               "as it was before the run: %2; it may still show the run's test pattern and display "
                               "gains. Check the processor, then %3.")
                    .arg(sent.message, restored.message, saveAndOpenLater),
                {}};
    }
    if (const ErrorType ended = resetKestra(completed); !ended.ok())
        return {QStringLiteral("The processor took the correction (its curves and display gains), but not the settings "
                               "that end the run: %1. It may still show the run's test pattern; change any display "
                               "setting to send them again.")
                    .arg(ended.message),
                {}};
    const Kestra::Confirmation held = m_kestra->confirmCalibration();
    if (!held.result.ok())
        return {held.result.message, {}};
    if (held.curvesUnconfirmed)
        return {{}, CurvesUnconfirmed};
    return {};
}

ErrorType Velotrimmer::resetKestra(bool completed)
{
    if (!kestraIsCurrent())
        return {};
    qInfo("Resetting KESTRA after correction.");
    m_kestra->setSendingEnabled(false);
    m_kestra->setTestPatternEnabled(false);
    m_kestra->setCurvesEnabled(true);
    m_kestra->setRGB(0, 1.0, 1.0, 1.0);
    qInfo("resume %d, completed %d", m_resumeStep, completed ? 1 : 0);

    const bool zeroGain = m_kestra->displayGainRed() == 0.0 || m_kestra->displayGainGreen() == 0.0
                          || m_kestra->displayGainBlue() == 0.0;
    bool reset = false;
    if (zeroGain) {
        if (completed || m_resumeStep != 0)
            qInfo("Display gains zero; resetting");
        else
            qInfo("Cancelled in first step; reset display gains");
        reset = true;
    } else if (!completed && m_resumeStep == 0 && !m_trust1stPoint) {
        qInfo("Cancelled in first step; reset display gains");
        reset = true;
    }
    if (reset)
        m_kestra->setDisplayGainRGB(1.0, 1.0, 1.0);

    const ErrorType result = updateKestra_();
    m_pollDisplay = true;
    return result;
}

void Velotrimmer::summarizeCorrection()
{
    const qsizetype n = m_points.size();
    if (n < 2)
        return;
    double iterations = 0.0;
    double seconds = 0.0;
    double cctError = 0.0;
    double duvError = 0.0;
    double luminanceError = 0.0;
    int luminancePoints = 0;
    // The errors are measured against the targets the run used: the processor's own with the processor.
    const double targetCCT = kestraIsCurrent() ? std::trunc(m_kestraCct) : m_targetCCT;
    const double targetDuv = kestraIsCurrent() ? m_kestraDuv : m_targetDuv;
    for (qsizetype i = 1; i < n; ++i) {
        const CalibrationPoint& point = m_points.at(i);
        iterations += point.iterations;
        seconds += point.seconds;
        cctError += std::abs(point.cct - targetCCT);
        duvError += std::abs(point.duv - targetDuv);
        // A level without a target luminance has no relative error.
        if (point.luminanceTarget != 0.0) {
            luminanceError += 100.0 * std::abs(point.luminance - point.luminanceTarget) / point.luminanceTarget;
            ++luminancePoints;
        }
    }
    const double m = static_cast<double>(n - 1);
    Calibrator::formatTimeRemaining(QStringLiteral("Including setup time, correction took"),
                                    m_calibrator ? m_calibrator->elapsedSeconds() : 0);
    const QString luminance = luminancePoints == 0 ? QStringLiteral("n/a")
                                                   : QString::asprintf("%.2f%%", luminanceError / luminancePoints);
    qInfo("Averages over %d point%s: %u iterations, %u seconds; errors %.0f K CCT, %.4f duv, %s luminance",
          static_cast<int>(n - 1), n - 1 == 1 ? "" : "s", static_cast<uint>(std::lround(iterations / m)),
          static_cast<uint>(std::lround(seconds / m)), cctError / m, duvError / m, qUtf8Printable(luminance));
}

QString Velotrimmer::fileTimestamp()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate).replace(QLatin1Char(':'), QLatin1Char('-'));
}

QString Velotrimmer::resultFileName()
{
    return QStringLiteral("KestraCal-%1").arg(fileTimestamp().chopped(1)) + ResultFileExtension;
}

QString Velotrimmer::defaultLogFileName() const
{
    return QStringLiteral("%1VelotrimLog-%2").arg(saveFolder(), fileTimestamp());
}

// ---- Curves and the hand-off to the display ----------------------------------------------------

bool Velotrimmer::buildCurves_()
{
    return CorrectionCurves::build(m_points, m_stepSpacing);
}

ErrorType Velotrimmer::sendCalibration_()
{
    if (m_points.isEmpty())
        return ErrorType::failure(ErrorType::Fatal, QStringLiteral("there is no correction to send"));
    const CalibrationPoint& last = m_points.constLast();
    const ErrorType result = m_display->sendCalibration(CorrectionCurves::curvePoints(m_points), last.redDisplayGain,
                                                        last.greenDisplayGain, last.blueDisplayGain);
    if (!result.ok())
        qWarning("sendCalibration: error %s", qUtf8Printable(result.message));
    return result;
}

// ---- Files -------------------------------------------------------------------------------------

QString Velotrimmer::offeredFolder(const QString& path)
{
    const QString folder = FileLocations::folderOf(path);
    return FileLocations::dialogFolder(folder.isEmpty() ? m_filepath : folder);
}

// A correction read from a file is offered under a new name: saved over the file it came from,
// it would gain nothing and risk that file.
QString Velotrimmer::offeredCorrectionFile() const
{
    const QString folder = saveFolder();
    const bool readFromFile = !m_filename.isEmpty() && m_filename == m_correctionReadFrom;
    QString offered = folder + m_filename.mid(m_filename.lastIndexOf(QLatin1Char('/')) + 1);
    if (m_filename.isEmpty() || readFromFile)
        offered = folder + resultFileName();
    // The file read may bear the very name of this second.
    if (readFromFile && QDir::cleanPath(offered) == QDir::cleanPath(m_correctionReadFrom))
        offered.insert(offered.size() - ResultFileExtension.size(), QStringLiteral("-1"));
    return offered;
}

void Velotrimmer::keepSavedFolder(const QString& path)
{
    setFilepath(path);
    m_saveFolder = FileLocations::folderOf(path);
}

void Velotrimmer::reportUnsaved(const QString& path, const WholeFile::Result& unsaved, UnsavedLog log)
{
    // A save that failed under way says so: the file was opened, and it is the write that failed.
    const QString text = (unsaved.failure == WholeFile::Failure::Write ? QStringLiteral("Unable to write file %1: %2")
                                                                        : QStringLiteral("Unable to open file %1: %2"))
                             .arg(path, unsaved.error);
    if (log == UnsavedLog::Write)
        qWarning("%s", qUtf8Printable(text));
    showFailure(text);
}

// A save keeps its folder for the next file dialog only once it succeeded: a folder where saving
// failed (gone, not writable, the system's) is never offered again.
bool Velotrimmer::saveCalibration(QUrl url)
{
    const QString path = url.toLocalFile();
    if (const QString refused = FileLocations::refusal(path); !refused.isEmpty()) {
        reportUnsaved(path, {WholeFile::Failure::Open, refused}, UnsavedLog::Write);
        return false;
    }
    if (const WholeFile::Result saved = CalibrationFile::write(path, m_points); !saved.ok()) {
        reportUnsaved(path, saved, UnsavedLog::Write);
        return false;
    }
    keepSavedFolder(path);
    setStatusString(QStringLiteral("Correction saved to %1").arg(path));
    setStatus(1);
    return true;
}

bool Velotrimmer::readCalibration(QUrl url)
{
    const QString path = url.toLocalFile();
    // The operator chose the file, but its name is any text a file may bear (a line break too).
    const QString shownPath = OutsideText::shown(path, MaxPathShown);
    qInfo("read file at %s", qUtf8Printable(shownPath));
    if (refuseWhileBusy(QStringLiteral("Stop the run before reading a correction.")))
        return false;
    const QString shortName = OutsideText::shown(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1), MaxNameShown);

    // Every failure keeps the correction in hand.
    CalibrationFile::ReadResult file = CalibrationFile::read(path);
    if (file.status != CalibrationFile::ReadStatus::Read) {
        const QString refusal = CalibrationFile::refusal(file, shortName);
        if (file.status == CalibrationFile::ReadStatus::CannotOpen)
            qWarning("Unable to open file %s: %s", qUtf8Printable(shownPath), qUtf8Printable(file.error));
        else
            qWarning("%s", qUtf8Printable(refusal));
        showFailure(refusal);
        return false;
    }

    // Only a file that was read is kept: its name and folder are those offered next.
    setFilename(path);
    setFilepath(path);
    m_correctionReadFrom = path;
    m_points = std::move(file.points);
    for (qsizetype i = 0; i < m_points.size(); ++i) {
        const CalibrationPoint& point = m_points.at(i);
        qInfo("#%2d: %.6f, %.6f, %.6f", static_cast<int>(i), point.red, point.green, point.blue);
    }
    const QList<CalibrationPoint> points = m_points;
    onCalibrator([shortName, points](Calibrator& calibrator) { calibrator.describePoint(shortName, points); });
    setResumeStep(0);
    setCalibrationAvailable(true);
    // Replaces an earlier failure; a failed send replaces it in turn.
    // One substitution for all: a "%2" in the file's name stays as it is.
    const QString read = QStringLiteral("Correction read from %1: %2 point%3")
                             .arg(shortName, QString::number(m_points.size()),
                                  m_points.size() == 1 ? QString() : QStringLiteral("s"));
    setStatusString(read);
    runNothing();
    ErrorType sent = sendCalibration_();
    const bool reached = sent.ok();
    bool curvesUnconfirmed = false;
    // A correction the processor answered for is one it is read back holding.
    if (reached && kestraIsCurrent()) {
        const Kestra::Confirmation held = m_kestra->confirmCalibration();
        sent = held.result;
        curvesUnconfirmed = held.curvesUnconfirmed;
    }
    endRunning();
    if (!sent.ok()) {
        showFailure(reached ? QStringLiteral("The correction read from %1 was sent, but the processor does not confirm "
                                             "it: %2")
                                  .arg(shortName, sent.message)
                            : QStringLiteral("Sending the correction to the display failed: %1").arg(sent.message));
        return false;
    }
    if (curvesUnconfirmed)
        setStatusString(QStringLiteral("%1. %2").arg(read, CurvesUnconfirmed));
    return true;
}

bool Velotrimmer::saveLog(QUrl url)
{
    const QString path = url.toLocalFile();
    if (const QString refused = FileLocations::refusal(path); !refused.isEmpty()) {
        reportUnsaved(path, {WholeFile::Failure::Open, refused}, UnsavedLog::Write);
        return true;
    }
    setStatusString(QStringLiteral("Saving log to %1...").arg(path));
    if (const WholeFile::Result saved = m_appLog->saveTo(path); !saved.ok()) {
        // The log has said why already.
        reportUnsaved(path, saved, UnsavedLog::Written);
        return true;
    }
    keepSavedFolder(path);
    setStatusString(QStringLiteral("Log saved to %1").arg(path));
    setStatus(1);
    return true;
}
