/*
 * Runs the camera grab of the camera-based runs on its own worker thread: grabImageData makes up
 * to MaxTries tries, each with an optional dark photo taken with the display blanked (captureDark,
 * blank), then a lit photo (captureLit) that the grader turns into section averages. CaptureImage
 * and blank wait through ThreadWait::until with a deadline, so stops and blank answers queued to
 * this thread arrive during the wait. failTry keeps the first reason a try fails, and
 * grabImageDataDone reports the last try's reason. Calls deferred by whenIdle run after m_grabbing
 * clears, just before that signal goes out.
 */
#include "engine/Background.h"

#include "engine/ThreadWait.h"
#include "instruments/ImageSource.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>

#include <algorithm>
#include <utility>

Background::Background(QObject* parent)
    : QObject(parent)
    , m_grader(this) // a child, so that it moves to the grabber's thread with it
{
    // Registers the pointer type so that grabImageDataDone can carry the averages across a queued
    // connection.
    qRegisterMetaType<QList<cv::Mat*>*>();
}

void Background::setImageSource(ImageSource* imageSource)
{
    if (m_imageSource == imageSource)
        return;
    m_imageSource = imageSource;
    emit imageSourceChanged();
}

void Background::setRunning(bool running)
{
    if (m_running == running)
        return;
    m_running = running;
    emit runningChanged();
}

void Background::setArrayInfo(int ldmsWide, int ldmsHigh, float aspectRatio)
{
    m_grader.setSections(ldmsWide, ldmsHigh);
    m_grader.setAspectRatio(aspectRatio);
    emit setArrayInfoDone();
}

void Background::setSubarrayInfo(int columns, int rows)
{
    m_grader.setSubsections(columns, rows);
    emit setSubarrayInfoDone();
}

void Background::whenIdle(std::function<void()> call)
{
    if (m_grabbing)
        m_afterGrab.push_back(std::move(call));
    else
        call();
}

void Background::grabImageData(bool verbose)
{
    // Stays set for the whole grab, so whenIdle defers any call that arrives during the grab's
    // waits.
    m_grabbing = true;
    m_verbose = verbose;
    if (m_verbose) {
        qInfo(">>>>>>>>>>>>>>>>>>>> background: image grab started");
        setCameraVerbose(true);
    }

    bool success = false;
    QList<cv::Mat*>* averages = nullptr;
    QString darkPath;
    int pauseMs = 0;
    // The pauses between tries grow: with the default step of 1000 ms, the second try waits 1000
    // ms and the fifth waits 4000 ms. The loop also ends at the first success, at a stop, or on a
    // fatal camera error.
    for (int tries = 0; m_running && !success && tries < MaxTries && cameraErrorKind() != ErrorType::Fatal;
         ++tries, pauseMs += m_timing.pauseStepMs) {
        if (tries > 0)
            waitMs(pauseMs);
        // Each try starts with no reason, so the failure that gets reported is the first one of
        // the last try.
        m_tryFailure.clear();
        if (m_removeReflections && m_running && !captureDark(darkPath))
            continue; // a try without its dark photo takes no lit one
        if (m_running) {
            averages = captureLit(darkPath);
            success = averages != nullptr;
        }
        if (!success && m_running)
            qInfo("Background::grabImageData() capture / processing failed; try #%d (errorType %d)", tries + 1,
                  cameraErrorKind());
    }

    // A stopped grab failed for no reason of its own.
    if (!success && m_tryFailure.isEmpty() && cameraErrorKind() == ErrorType::Fatal)
        m_tryFailure = cameraError();
    // A stop reports an empty failure even when a try recorded a reason, and a success always
    // reports an empty one.
    const QString failure = success || !m_running ? QString() : m_tryFailure;
    // The camera's image files are deleted only after a successful grab.
    if (success && m_imageSource)
        m_imageSource->deleteImageFiles();
    if (m_verbose)
        setCameraVerbose(false);
    if (!success && m_running) {
        if (cameraErrorKind() == ErrorType::Fatal)
            qInfo("Background::grabImageData() failed with unrecoverable error");
        else
            qInfo("Background::grabImageData() failed after multiple retries");
        // A failed grab clears running itself, which emits runningChanged.
        setRunning(false);
    }
    if (m_verbose)
        qInfo("<<<<<<<<<<<<<<<<<<<< background: image grab done");
    // m_grabbing clears before the deferred calls run, so a call that uses whenIdle again runs at
    // once instead of going into the list. std::exchange empties the list before any call runs.
    m_grabbing = false;
    for (const std::function<void()>& call : std::exchange(m_afterGrab, {}))
        call();
    // Emitted after the deferred calls, so any change they make to the grader is done before the
    // answer goes out.
    emit grabImageDataDone(success, averages, failure);
}

bool Background::captureDark(QString& darkPath)
{
    if (m_verbose)
        qInfo(">>> blanking ON <<<");
    // A display that was not blanked would give a lit photo for the dark one.
    const bool blanked = blank(true);
    // Without a blank there is no settling wait and no dark photo, but the display is still lit
    // again below.
    if (blanked)
        waitMs(static_cast<int>(m_readDelay));

    if (m_verbose && blanked)
        qInfo("Capturing dark image...");
    const bool darkOk = blanked && CaptureImage();
    if (darkOk) {
        darkPath = m_imageSource->imagePath();
        if (m_verbose)
            qInfo("...dark image captured: %s", qUtf8Printable(darkPath));
        // Kept, so that the lit photo does not replace it on disk.
        emit m_imageSource->saveImage();
    } else if (m_running) {
        qInfo("Background::grabImageData() dark capture failed");
    }

    QCoreApplication::processEvents();
    if (m_verbose)
        qInfo(">>> blanking OFF <<<");
    // Nor may the lit photo be taken of a display still dark.
    const bool lit = blank(false);
    // The settling wait runs even when lighting failed, so a stop can still cut it short.
    waitMs(static_cast<int>(m_readDelay));
    // The dark photo counts only when the display came back lit, and on false the try skips its
    // lit photo.
    return darkOk && lit;
}

bool Background::blank(bool blank)
{
    // Each blank gets a fresh number and the old answer is dropped, so a late answer to an earlier
    // request, which blankAnswered ignores, cannot count for this one.
    const quint64 request = ++m_blankRequest;
    m_blankAnswer.reset();
    emit blankDisplay(blank, request);
    // The answer arrives queued on this thread, as does a stop.
    ThreadWait::until([this] { return m_blankAnswer.has_value() || !m_running; },
                      QDeadlineTimer(m_timing.blankAnswerWaitMs, Qt::PreciseTimer));
    // A stop wins over an answer that came in the same wait, and it records no reason, matching
    // the empty failure of a stopped grab.
    if (!m_running)
        return false;
    if (m_blankAnswer && m_blankAnswer->ok())
        return true;
    // With no answer and the default limit, the reason reads "no answer within 30000 ms". An
    // answer that is not ok and has an empty message becomes "refused".
    QString reason = m_blankAnswer ? m_blankAnswer->message
                                   : QStringLiteral("no answer within %1 ms").arg(m_timing.blankAnswerWaitMs);
    if (reason.isEmpty())
        reason = QStringLiteral("refused");
    qInfo("Background::grabImageData() the display could not be %s: %s", blank ? "blanked" : "lit again",
          qUtf8Printable(reason));
    failTry(QStringLiteral("the display could not be %1: %2")
                .arg(blank ? QStringLiteral("blanked") : QStringLiteral("lit again"), reason));
    return false;
}

void Background::blankAnswered(quint64 request, const ErrorType& answer)
{
    // Comparing with the latest request number is what drops stale answers.
    if (request == m_blankRequest)
        m_blankAnswer = answer;
}

QList<cv::Mat*>* Background::captureLit(const QString& darkPath)
{
    if (m_verbose)
        qInfo("Capturing image...");
    if (!CaptureImage())
        return nullptr;
    const QString path = m_imageSource->imagePath();
    if (m_verbose) {
        qInfo("...image captured: %s", qUtf8Printable(path));
        if (darkPath.isEmpty()) {
            qInfo("TileGrader: loadOriginal(%s)", qUtf8Printable(path));
        } else {
            qInfo("TileGrader: loadOriginal(%s,", qUtf8Printable(path));
            qInfo("                         %s)", qUtf8Printable(darkPath));
        }
    }
    // The grader throws nothing: what a library throws at a photo is that photo's refusal there,
    // so it never leaves this thread's slot.
    QList<cv::Mat*>* averages = m_grader.loadOriginal(path, darkPath) ? m_grader.sectionAverages() : nullptr;
    // Both a refused load and missing averages fail the try with the same reason.
    if (!averages) {
        failTry(QStringLiteral("the grader could not use the camera's photo (the log says why)"));
        return nullptr;
    }
    if (m_verbose) {
        qInfo("TileGrader found screen contour");
        qInfo("list has %lld average arrays", static_cast<long long>(averages ? averages->size() : 0));
    }
    return averages;
}

bool Background::CaptureImage()
{
    ImageSource* camera = m_imageSource;
    if (!camera) {
        if (m_verbose)
            qInfo("No image source (camera) found!");
        failTry(QStringLiteral("there is no camera"));
        return false;
    }
    // Ready, busy and the error state are checked once per photo, before any grab. When the camera
    // is both busy and not ready, it is reported as busy.
    const bool ready = camera->cameraReady();
    const bool busy = camera->cameraBusy();
    if (!ready || busy) {
        qInfo("Camera unavailable; ready=%d, busy=%d", ready, busy);
        failTry(busy ? QStringLiteral("the camera is busy") : QStringLiteral("the camera is not ready"));
        return false;
    }
    const int errorKind = camera->errorType().kind;
    if (errorKind != ErrorType::Success) {
        if (m_verbose)
            qInfo("Camera error type is %d, so can't capture.", errorKind);
        failTry(cameraError());
        return false;
    }
    // A stop before grabbing records no reason.
    if (!m_running) {
        qInfo("CaptureImage() failed.");
        return false;
    }

    bool taken = false;
    // The pauses after failed attempts grow by pauseStepMs: with the defaults they are 100, 1100
    // and 2100 ms, and the last of them comes before the fourth pass gives up.
    int pauseMs = m_timing.firstAttemptPauseMs;
    for (int attempt = 1; !taken; ++attempt, pauseMs += m_timing.pauseStepMs) {
        if (attempt > MaxCaptureAttempts) {
            qInfo("CaptureImage() failed.");
            failTry(QStringLiteral("the camera delivered no photo in %1 attempts of %2 s")
                        .arg(MaxCaptureAttempts)
                        .arg(double(m_timing.imageWaitMs) / 1000.0));
            return false;
        }
        if (m_verbose)
            qInfo("CaptureImage(): grabbing image...");
        camera->grab();
        if (camera->isDummy())
            return true; // the dummy's "photo" is taken from the display model: no file comes

        // The camera's own thread announces the file; the stop arrives queued on ours.
        ThreadWait::until([&] { return !m_running || !camera->imagePath().isEmpty(); },
                          QDeadlineTimer(m_timing.imageWaitMs, Qt::PreciseTimer));
        // This depends on the path alone, so a photo that arrived in the same wait as a stop still
        // counts.
        taken = !camera->imagePath().isEmpty();
        if (!taken) {
            qInfo("CaptureImage(): no image returned after %d seconds; attempt #%d", m_timing.imageWaitMs / 1000,
                  attempt);
            waitMs(pauseMs);
        }
        // A stop ends the attempts with taken as it stands and records no reason.
        if (!m_running)
            break;
    }
    if (taken && m_verbose)
        qInfo("CaptureImage(): new image %s", qUtf8Printable(camera->imagePath()));
    return taken;
}

void Background::waitMs(int ms)
{
    ThreadWait::until([this] { return !m_running; }, QDeadlineTimer(ms, Qt::PreciseTimer));
}

int Background::cameraErrorKind() const
{
    return m_imageSource ? m_imageSource->errorType().kind : ErrorType::Success;
}

void Background::setCameraVerbose(bool verbose)
{
    if (!m_imageSource)
        return;
    QMetaObject::invokeMethod(
        m_imageSource, [camera = m_imageSource, verbose] { camera->setVerbose(verbose); }, Qt::QueuedConnection);
}

QString Background::cameraError() const
{
    const QString said = m_imageSource ? m_imageSource->errorType().message : QString();
    return said.isEmpty() ? QStringLiteral("the camera reports an error")
                          : QStringLiteral("the camera reports an error: %1").arg(said);
}

void Background::failTry(const QString& reason)
{
    // Only the first reason sticks, so a failure to light the display again does not hide why the
    // blank or the dark photo failed.
    if (m_tryFailure.isEmpty())
        m_tryFailure = reason;
}

void Background::LdmArrayImageGrabbed()
{
    qInfo("SPURIOUS BACKGROUND GRAB DONE; YOU SHOULDN'T SEE THIS!");
    // Answers with whatever the grader last averaged, and success means only that it holds
    // averages.
    QList<cv::Mat*>* averages = m_grader.sectionAverages();
    emit grabImageDataDone(averages != nullptr, averages,
                           averages ? QString() : QStringLiteral("the grader holds no averages"));
}

void Background::saveExposure()
{
    if (m_imageSource)
        m_imageSource->saveExposure();
}

void Background::useSavedExposure(bool useSaved)
{
    if (m_imageSource)
        m_imageSource->useSavedExposure(useSaved);
}

void Background::removeReflections(bool remove)
{
    m_removeReflections = remove;
}

void Background::useLogImages(bool log)
{
    m_useLogImages = log;
}

void Background::setReadDelay(int msecs)
{
    // Negative delays count as zero, so 1000 gives 1250 ms with the margin and -5 gives 250 ms.
    m_readDelay = static_cast<uint>(std::max(msecs, 0)) + ReadDelayMarginMs;
}
