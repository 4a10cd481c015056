/*
 * Builds the controller's devices and worker threads, wires them together and tracks which
 * colorimeter, display and image source are current. The constructor reads the stored choices and
 * makes every device. It moves the background grabber and the calibrator onto their own threads,
 * selects the current devices, and starts the threads only once every connection exists. A timer
 * polls the current display through readDisplay. Its answers are kept under a question number that
 * switching displays or addresses advances, so a late answer is dropped. Device switches are
 * refused while busy and reset the resume step; aboutToQuit stops the poll and the run, frees
 * anything waiting on a display and joins both threads.
 */
#include "shell/Velotrimmer.h"

#include "common/SettingReader.h"
#include "common/SettingsFormat.h"
#include "display/DisplayBase.h"
#include "display/Kestra.h"
#include "display/SimulatedDisplay.h"
#include "engine/Background.h"
#include "engine/Calibrator.h"
#include "engine/TileGrader.h"
#include "instruments/CameraController.h"
#include "instruments/CineMeterII.h"
#include "instruments/Colorimeter.h"
#include "instruments/CR100.h"
#include "instruments/ImageSource.h"
#include "shell/SettingKeys.h"
#include "shell/TileGraderRelay.h"
#include "update/Updater.h"

#include <QCoreApplication>
#include <QDebug>
#include <QScopedValueRollback>
#include <QVariant>

namespace {

const QString SimulatedDisplayName = QStringLiteral("Simulated Display");
const QString DeviceSwitchRefused = QStringLiteral("Stop the run before switching devices.");

} // namespace

Velotrimmer::Velotrimmer(boost::asio::io_context& ioContext, QObject* parent)
    : QObject(parent)
    , m_ioContext(ioContext)
{
    const SettingReader stored;
    m_appLog = LogModel::appLog();

    // The stored defaults are the CR100 meter, the processor as display and the camera controller
    // as image source.
    m_colorMeter = stored.value(Key::ColorMeter, true);
    m_output = stored.value(Key::Output, false);
    m_camera = stored.value(Key::Camera, false);
    m_mode = validMode(stored.value(Key::Mode, 0u));

    m_updater = new Updater(*this, this);
    // The operator's Stop ends a download at once, not when its next bytes arrive (they may not).
    connect(this, &Velotrimmer::runningChanged, m_updater, [this](bool running) {
        if (!running)
            m_updater->downloadAbort();
    });
    m_dummyColorimeter = new Colorimeter(Colorimeter::DummyName, this);
    m_cineMeterII = new CineMeterII(this);
    m_cr100 = new CR100(this);
    // m_calibrator does not exist yet, so connectColorimeter returns early here;
    // connectColorimeter(true) further down wires the meter to the engine.
    setColorimeter(m_colorMeter ? static_cast<Colorimeter*>(m_cr100) : m_cineMeterII);

    m_simulatedDisplay = new SimulatedDisplay(this);
    m_simulatedDisplay->setName(SimulatedDisplayName);
    m_kestra = new Kestra(m_ioContext, this);
    m_dummyCamera = new ImageSource(this);
    m_cameraController = new CameraController(this);
    connect(m_cameraController, &ImageSource::statusReported, this, &Velotrimmer::showCameraStatus);
    m_dummyCamera->connect();
    m_cameraController->connect();
    connect(m_cameraController, &ImageSource::cameraNameChanged, this, &Velotrimmer::setCameraName);

    // Made without a parent, since an object with one cannot be moved to another thread.
    auto* background = new Background;
    m_background = background;
    m_tileGraderProfiling = background->grader()->profiling(); // read before the thread starts
    background->moveToThread(&m_backgroundThread);
    connect(&m_backgroundThread, &QThread::finished, background, &QObject::deleteLater);

    setImageSource(m_camera ? m_dummyCamera : m_cameraController);
    restoreSettings();

    // Queued: each tick posts its poll to the event loop rather than calling it from within the
    // timer's timeout.
    connect(&m_timer, &QTimer::timeout, this, &Velotrimmer::pollDevices, Qt::QueuedConnection);
    m_timer.start(PollIntervalMs);
    // The wall is read as soon as the program runs, not at the poll's first tick: the display is
    // known by then (a processor only once it has an address), and the interface waits for it.
    m_startRead.setSingleShot(true);
    connect(&m_startRead, &QTimer::timeout, this, [this] {
        // A processor with no address yet is not read here and is left to the poll ticks.
        if (!kestraIsCurrent() || !m_kestra->address().isEmpty())
            readDisplay();
    });
    m_startRead.start(0);

    // Parentless for its move to the worker thread, like the grabber.
    auto* calibrator = new Calibrator(0, 0, nullptr);
    m_calibrator = calibrator;
    calibrator->moveToThread(&m_calibratorThread);
    connect(&m_calibratorThread, &QThread::finished, calibrator, &QObject::deleteLater);
    connect(this, &Velotrimmer::workersRunningChanged, calibrator, &Calibrator::setRunning, Qt::QueuedConnection);
    connectColorimeter(true);

    // Runs after m_calibrator is set, so the engine's display pointer and the fetchedOutputConfig
    // connection are made now.
    setDisplay(m_output ? static_cast<DisplayBase*>(m_simulatedDisplay) : m_kestra);
    connectCalibrator();

    // The camera hears the processor's frequency and colour temperature whichever display is current.
    connect(m_kestra, &DisplayBase::outputFrequencyChanged, m_cameraController, &ImageSource::displayFrequency);
    // Each value is pushed once after connecting, so the camera starts with what the processor
    // already holds instead of waiting for a change.
    m_cameraController->displayFrequency(m_kestra->outputFrequency());
    connect(m_kestra, &Kestra::cctChanged, m_cameraController,
            [camera = m_cameraController](uint cct) { camera->displayCct(static_cast<int>(cct)); });
    m_cameraController->displayCct(static_cast<int>(m_kestra->cct()));
    // What the processor holds against what it was sent: the operator reads a difference in the
    // status line, as a failure.
    connect(m_kestra, &Kestra::readBackDiffers, this, &Velotrimmer::showProcessorDifference);
    // Every exchange tells whether the processor answers, a run's as well as the poll's; the
    // poll's own outcome (its replies read too) is told when the poll ends.
    connect(m_kestra, &Kestra::exchanged, this, [this](const ErrorType& outcome) {
        // During readDisplay the poll reports its own outcome at its end, so the single exchanges
        // inside it are not counted.
        if (kestraIsCurrent() && !m_polling)
            noteDisplayAnswer(outcome, m_displayQuestion);
    });

    connect(this, &Velotrimmer::workersRunningChanged, background, &Background::setRunning);
    connect(&m_adjusterBuilder, &AdjusterBuilder::progressed, this, &Velotrimmer::showSetupProgress);
    connect(&m_adjusterBuilder, &AdjusterBuilder::finished, this, &Velotrimmer::adjustersBuilt);
    connect(&m_adjusterBuilder, &AdjusterBuilder::released, this,
            [this] { onCalibrator([](Calibrator&) { AdjusterBuilder::returnFreedPages(); }); });
    connect(this, &Velotrimmer::ldmArrayInfo, background, &Background::setArrayInfo);
    connect(this, &Velotrimmer::grabImageData, background, &Background::grabImageData);
    connect(background, &Background::grabImageDataDone, this, &Velotrimmer::grabImageDataDone);
    // The grabber says why a refused blank failed its try, in its answer.
    connect(background, &Background::blankDisplay, this, [this](bool blank, quint64 request) {
        const ErrorType answer = blankDisplay(blank);
        // The request number goes back with the answer so the grabber can match it to its try.
        onBackground([request, answer](Background& grabber) { grabber.blankAnswered(request, answer); });
    });
    connect(this, &Velotrimmer::lensFileChanged, background->grader(), &TileGrader::setLensFile);
    connectRegistration(*background->grader());
    m_graderRelay = new TileGraderRelay(this);
    m_graderRelay->follow(*background->grader());

    qDebug("backgrounded, not waitlooped");
    // Started last, so no worker can emit before every connection above is in place.
    m_calibratorThread.start(QThread::InheritPriority);
    m_backgroundThread.start(QThread::HighestPriority);

    getLensFiles();
}

Velotrimmer::~Velotrimmer()
{
    qDebug("~Velotrimmer()");
    // After an explicit shutdown this call returns at once.
    aboutToQuit();
}

void Velotrimmer::connectCalibrator()
{
    Calibrator* calibrator = m_calibrator;
    // The calibrator lives on another thread: its signals reach this object as queued calls, and
    // this object's signals reach it on its own thread.
    connect(calibrator, &Calibrator::done, this, &Velotrimmer::calibratorDone);
    connect(calibrator, &Calibrator::getLdmsObserved, this, &Velotrimmer::getLdmsObserved);
    connect(calibrator, &Calibrator::getTilesObserved, this, &Velotrimmer::getTilesObserved);
    connect(this, &Velotrimmer::ldmsObserved, calibrator, &Calibrator::macropixelsObserved);
    connect(this, &Velotrimmer::tilesObserved, calibrator, &Calibrator::tilesObserved);
    connect(calibrator, &Calibrator::statusStringChanged, this, &Velotrimmer::updateStatusString);
    connect(calibrator, &Calibrator::progressChanged, this, &Velotrimmer::setProgress);
    connect(calibrator, &Calibrator::updateProgress, this, &Velotrimmer::updateProgress);
    connect(calibrator, &Calibrator::clearLinearityLog, this, &Velotrimmer::clearLinearityLog);
    connect(calibrator, &Calibrator::appendLinearityLog, this, &Velotrimmer::appendLinearityLog);
}

void Velotrimmer::connectColorimeter(bool connected)
{
    // Both ends must exist; during construction the first colorimeter is chosen before the
    // calibrator is made.
    if (!m_colorimeter || !m_calibrator)
        return;
    Calibrator* calibrator = m_calibrator;
    if (connected) {
        connect(m_colorimeter, &Colorimeter::dataAvailable, calibrator, &Calibrator::readColorimeterData);
        connect(calibrator, &Calibrator::takeReading, m_colorimeter, &Colorimeter::read);
        connect(calibrator, &Calibrator::readingAbandoned, m_colorimeter, &Colorimeter::cancelRead);
        // The meter's reading timeout is handed to the engine only on connecting; disconnecting
        // leaves the last one in place.
        const std::chrono::milliseconds timeout = m_colorimeter->readingTimeout();
        onCalibrator([timeout](Calibrator& c) { c.setColorimeterTimeout(timeout); });
    } else {
        disconnect(m_colorimeter, &Colorimeter::dataAvailable, calibrator, &Calibrator::readColorimeterData);
        disconnect(calibrator, &Calibrator::takeReading, m_colorimeter, &Colorimeter::read);
        disconnect(calibrator, &Calibrator::readingAbandoned, m_colorimeter, &Colorimeter::cancelRead);
    }
}

void Velotrimmer::aboutToQuit()
{
    // Runs once: the destructor calls it again after an explicit quit.
    if (m_shutDown)
        return;
    m_shutDown = true;
    stopPeriodicPoll();
    endRunning();
    // Nothing may stay waiting on the network or on the GUI thread while the workers are joined:
    // not the current display (whichever it is), nor any the controller owns.
    QList<DisplayBase*> displays = findChildren<DisplayBase*>(Qt::FindDirectChildrenOnly);
    // m_display need not be a direct child of this object, so it is added when missing.
    if (m_display && !displays.contains(m_display))
        displays.append(m_display);
    for (DisplayBase* display : displays) {
        // Pending work is cancelled and each display closed before the joins, so a worker blocked
        // on a display call can return and let its thread end.
        display->cancelPending();
        display->closeToOtherThreads();
    }
    // Each thread is asked to quit and waited for in turn, the calibrator first, then the grabber.
    m_calibratorThread.quit();
    m_calibratorThread.wait();
    m_backgroundThread.quit();
    m_backgroundThread.wait();
    // The adjusters are dropped after the joins, when no worker thread runs any more.
    deleteAdjusters();
    m_adjusterBuilder.releaseNow();
    qDebug("Controller shut down; worker threads joined");
    // Reports the workers queued before they ended have no sender left to describe.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
}

// ---- Device switching --------------------------------------------------------------------------

void Velotrimmer::switchInput()
{
    // Refused before the flag flips, so a refused switch leaves both the choice and the stored
    // setting as they were.
    if (refuseWhileBusy(DeviceSwitchRefused))
        return;
    m_colorMeter = !m_colorMeter;
    setColorimeter(m_colorMeter ? static_cast<Colorimeter*>(m_cr100) : m_cineMeterII);
    SettingsSaves::store(Key::ColorMeter, m_colorMeter);
}

void Velotrimmer::switchOutput()
{
    if (refuseWhileBusy(DeviceSwitchRefused))
        return;
    m_output = !m_output;
    setDisplay(m_output ? static_cast<DisplayBase*>(m_simulatedDisplay) : m_kestra);
    SettingsSaves::store(Key::Output, m_output);
    // In uniformity mode the new display's LDMs are fetched at once.
    if (uniformityMode())
        fetchLdms();
}

void Velotrimmer::switchCamera()
{
    if (refuseWhileBusy(DeviceSwitchRefused))
        return;
    m_camera = !m_camera;
    setImageSource(m_camera ? m_dummyCamera : static_cast<ImageSource*>(m_cameraController));
    SettingsSaves::store(Key::Camera, m_camera);
}

void Velotrimmer::setColorimeter(Colorimeter* colorimeter)
{
    // Choosing the current meter again does nothing: no reconnection and no reset of the resume
    // step.
    if (colorimeter == m_colorimeter)
        return;
    if (refuseWhileBusy(DeviceSwitchRefused))
        return;
    // The old meter is disconnected before the pointer changes, since disconnecting names the
    // current m_colorimeter.
    connectColorimeter(false);
    m_colorimeter = colorimeter;
    connectColorimeter(true);
    resetResumeStep(ResetRule::Linearity);
    emit colorimeterChanged();
}

void Velotrimmer::setDisplay(DisplayBase* display)
{
    if (display == m_display)
        return;
    if (refuseWhileBusy(DeviceSwitchRefused))
        return;
    // The same condition the connection below is made under.
    if (m_display && m_calibrator)
        disconnect(m_display, &DisplayBase::fetchedOutputConfig, this, &Velotrimmer::fetchedOutputConfig);
    if (m_display)
        disconnect(m_display, &DisplayBase::addressChanged, this, &Velotrimmer::forgetDisplayAnswer);
    m_display = display;
    // Advances the question even when no answer is shown, so noteDisplayAnswer drops an answer
    // still coming from the old display.
    forgetDisplayAnswer();
    if (display)
        connect(display, &DisplayBase::addressChanged, this, &Velotrimmer::forgetDisplayAnswer);
    if (m_calibrator) {
        // The engine's display pointer may be written from this thread at any time.
        m_calibrator->setDisplay(display);
        const bool simulated = display != m_kestra;
        onCalibrator([simulated](Calibrator& calibrator) { calibrator.setSimulatedDisplay(simulated); });
    }
    if (display && m_calibrator)
        connect(display, &DisplayBase::fetchedOutputConfig, this, &Velotrimmer::fetchedOutputConfig);
    // The selected LDM is stored per display address, under the key followed by the address; it is
    // 0 when none is stored.
    if (display)
        m_selectedLdm = SettingReader().value(Key::SelectedLdm + display->address(), 0);
    resetResumeStep(ResetRule::Always);
    emit displayChanged();
}

void Velotrimmer::setImageSource(ImageSource* imageSource)
{
    if (imageSource == m_imageSource)
        return;
    if (refuseWhileBusy(DeviceSwitchRefused))
        return;
    // Withdrawn before the swap, while m_cameraStatusShown still belongs to the old source.
    withdrawCameraStatus();
    m_imageSource = imageSource;
    if (imageSource) {
        // Automatic exposure stays on unless the debug options are on and the operator turned it
        // off; raw images need both the debug options and the raw choice.
        imageSource->autoControlExposure(m_autoControlExposure || !m_useDebugOptions);
        imageSource->useRawImages(m_useRawImages && m_useDebugOptions);
    }
    resetResumeStep(ResetRule::Uniformity);
    emit imageSourceChanged();
    // A new source that is already in trouble shows it at once, rather than at its next report.
    showCameraTrouble();
}

void Velotrimmer::setKestra(Kestra* kestra)
{
    if (kestra == m_kestra)
        return;
    m_kestra = kestra;
    emit kestraChanged();
}

Calibrator* Velotrimmer::calibrator() const
{
    return m_calibrator;
}

Background* Velotrimmer::background() const
{
    return m_background;
}

TileGrader* Velotrimmer::tileGrader() const
{
    return m_background ? m_background->grader() : nullptr;
}

Colorimeter* Velotrimmer::cineMeterII() const
{
    return m_cineMeterII;
}

bool Velotrimmer::showSimulatedDisplay() const
{
    // True for any display but the processor, a null one included.
    return m_display != m_kestra;
}

bool Velotrimmer::kestraIsCurrent() const
{
    return m_kestra && m_display == m_kestra;
}

void Velotrimmer::showProcessorDifference(const QString& text)
{
    // A difference reported while the processor is not the current display leaves the status line
    // alone; when shown, status -1 marks it as a failure.
    if (!kestraIsCurrent())
        return;
    setStatusString(text);
    setStatus(-1);
}

void Velotrimmer::pollDevices()
{
    // Skipped during a run, during a poll still waiting on a slow processor, and after shutdown.
    if (busy() || m_polling || m_shutDown)
        return;
    if (m_mode == Linearity && m_pollColorimeter && m_colorimeter)
        m_colorimeter->read();
    readDisplay();
}

void Velotrimmer::readDisplay()
{
    // A poll waiting for a slow processor lets later ticks through its event loop: they skip.
    if (busy() || m_polling || m_shutDown || !m_pollDisplay)
        return;
    // m_polling is set for this call only and restored on every return, so the exchanged handler
    // and later ticks see a poll in progress.
    const QScopedValueRollback<bool> polling(m_polling, true);
    // Taken before reading: if the display or its address changes meanwhile, the question advances
    // and this answer is dropped.
    const quint64 question = m_displayQuestion;
    ErrorType result = m_display->readStatus();
    // The output configuration is fetched only after a good status, so the first failure is the
    // one reported.
    if (result.ok())
        result = m_display->fetchOutputConfig();
    if (!result.ok())
        qWarning("Error updating display: %s", qUtf8Printable(result.message));
    noteDisplayAnswer(result, question);
}

void Velotrimmer::noteDisplayAnswer(const ErrorType& result, quint64 question)
{
    if (question != m_displayQuestion)
        return;
    const int answer = result.ok() ? DisplayAnswered : DisplayFailed;
    const QString error = result.ok() ? QString() : result.message;
    // Only a change is signalled. Example: two polls that fail with the same message emit once,
    // and a success after them emits again.
    if (answer == m_displayAnswer && error == m_displayError)
        return;
    m_displayAnswer = answer;
    m_displayError = error;
    emit displayAnswerChanged();
}

void Velotrimmer::forgetDisplayAnswer()
{
    ++m_displayQuestion;
    if (m_displayAnswer == DisplayNotAsked)
        return;
    m_displayAnswer = DisplayNotAsked;
    m_displayError.clear();
    emit displayAnswerChanged();
}

void Velotrimmer::showCameraTrouble()
{
    const ErrorType cameraError = m_imageSource ? m_imageSource->errorType() : ErrorType();
    if (!cameraError.ok())
        showCameraStatus(cameraError, m_imageSource->statusMessage());
}

void Velotrimmer::withdrawCameraStatus()
{
    // Cleared only while the status line still shows the camera's own message; anyone else's
    // message stays.
    if (!m_cameraStatusShown.isEmpty() && m_statusString == m_cameraStatusShown) {
        setStatusString(QString());
        setStatus(0);
    }
    m_cameraStatusShown.clear();
}

void Velotrimmer::showCameraStatus(const ErrorType& error, const QString& message)
{
    // Only the camera controller's reports, and only in uniformity mode, reach the status line.
    if (m_imageSource != m_cameraController || !uniformityMode())
        return;
    // Good news is shown only when it replaces a camera message still on the line; otherwise it is
    // dropped.
    if (error.ok() && (m_cameraStatusShown.isEmpty() || m_statusString != m_cameraStatusShown))
        return;
    m_cameraStatusShown = message;
    // The camera's trouble is a failure; the news that it is over replaces it in plain colours.
    if (error.ok()) {
        setStatusString(message);
        setStatus(0);
    } else {
        showFailure(message);
    }
}
