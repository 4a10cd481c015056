/*
 * Drives one camera through the SDK, from start-up to photo files. The constructor starts the SDK,
 * reads the saved exposure values and removes photos an earlier run left behind. connectCamera
 * prepares the download folder, connects to the first camera found, points its downloads at that
 * folder and starts live-view polling. The SDK's callbacks run on its own threads: they change
 * only atomic state there and queue every signal and status change onto the camera's thread
 * through onCameraThread. A capture presses the shutter; a finished download or the shutter timer
 * releases it. Every photo is deleted only through DownloadFolder's checks.
 */
#include "instruments/SonyCamera.h"

#include "common/OutsideText.h"
#include "common/SettingReader.h"
#include "instruments/DownloadFolder.h"
#include "instruments/SonyCameraKeys.h"
#include "instruments/camera/CameraSdk.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <algorithm>

// connectCamera repeats SdkInitFailedMessage when it is asked to connect after a failed start-up.
// NoCameraMessage is also the first status after a successful start-up, before any camera has been
// looked for.
const QString SonyCamera::SdkInitFailedMessage = QStringLiteral("Failed to initialize Sony Remote SDK.");
const QString SonyCamera::NoCameraMessage = QStringLiteral("No camera detected");
const QString SonyCamera::CameraReadyMessage = QStringLiteral("Camera ready");

namespace {

namespace Key = SonyCameraKeys;

// A path the camera announced is named in the log up to this length.
constexpr qsizetype ShownPathLimit = 1024;

// Upper-case hexadecimal with no prefix, because the messages add "0x" themselves: 255 becomes
// "FF".
QString hex(std::uint32_t code)
{
    return QString::number(code, 16).toUpper();
}

} // namespace

SonyCamera::SonyCamera(bool liveView, QObject* parent)
    : QObject(parent)
    , m_liveView(liveView)
{
    ErrorType::registerMetaType();

    const std::uint32_t version = SCRSDK::GetSDKVersion();
    // The version packs major, minor and patch into the top three bytes, and the lowest byte is
    // not shown: 0x01020300 prints as 1.2.3.
    qInfo("Sony Remote SDK version %u.%u.%u", (version >> 24) & 0xFF, (version >> 16) & 0xFF, (version >> 8) & 0xFF);
    m_sdkReady = SCRSDK::Init(0);
    // Set even when Init fails, so that releaseSdk, called just below, still calls Release exactly
    // once.
    m_sdkInitialised = true;
    QString text;
    if (m_sdkReady) {
        qInfo("Sony Remote SDK successfully initialized.");
        text = NoCameraMessage;
    } else {
        qInfo("Failed to initialize Sony Remote SDK.");
        releaseSdk();
        text = SdkInitFailedMessage;
    }
    // Nobody listens yet; connectCamera repeats a failed start-up where the operator sees it.
    setStatus(ErrorType::Fatal, text);

    const SettingReader stored;
    // Each value is 0 when no setting was stored.
    m_savedShutter = stored.value(Key::SavedShutter, qulonglong{0});
    m_savedAperture = stored.value(Key::SavedFNumber, qulonglong{0});
    m_savedIso = stored.value(Key::SavedIso, qulonglong{0});
    // Photos left behind by an earlier run: only the camera's own downloads are removed.
    DownloadFolder::removeLeftover(stored.value(Key::LastImage, QString()));
    DownloadFolder::removeLeftover(stored.value(Key::SavedImage, QString()));

    // Both may be emitted on an SDK thread, and then reach the camera's thread queued.
    QObject::connect(this, &SonyCamera::propertiesChanged, this, &SonyCamera::updateProperties);
    // These queued connections let the SDK-thread callbacks trigger property work without touching
    // the camera's objects from another thread.
    QObject::connect(this, &SonyCamera::pleaseFetchProperies, this, &SonyCamera::fetchProperties);
}

// The order matters: the device is disconnected and its info dropped before the SDK is released,
// and the photos go last, each through the download folder's checks.
SonyCamera::~SonyCamera()
{
    qInfo("~SonyCamera()");
    disconnectCamera();
    m_cameraInfo.reset();
    releaseSdk();
    deleteFile(m_imagePath);
    deleteFile(m_savedImagePath);
}

// Idempotent: after the first call the flag is false, so the destructor's call after a failed
// start-up does nothing.
void SonyCamera::releaseSdk()
{
    if (!m_sdkInitialised)
        return;
    m_sdkInitialised = false;
    m_sdkReady = false;
    SCRSDK::Release();
}

// ---- Properties --------------------------------------------------------------------------------

void SonyCamera::setImagePath(const QString& path)
{
    // The path is written to the settings at once, so that a run that ends without cleaning up
    // leaves it for the next constructor to remove.
    if (path == m_imagePath)
        return;
    m_imagePath = path;
    QSettings().setValue(Key::LastImage, path);
    emit imagePathChanged(path);
}

void SonyCamera::setSavedImagePath(const QString& path)
{
    if (path == m_savedImagePath)
        return;
    m_savedImagePath = path;
    QSettings().setValue(Key::SavedImage, path);
    emit savedImagePathChanged(path);
}

// All five conditions must hold at once: a device handle, a live connection, no shutter held down,
// not busy, and no error.
bool SonyCamera::cameraReady() const
{
    return m_device != 0 && m_connected.load() && !m_shutterDown.load() && !m_busy.load() && m_errorType.ok();
}

void SonyCamera::setErrorType(const ErrorType& errorType)
{
    // Only a change between ok and failure is stored and signalled. Going from one failure kind to
    // another keeps the stored error as it was.
    if (m_errorType.ok() == errorType.ok())
        return;
    m_errorType = errorType;
    emit errorTypeChanged();
}

void SonyCamera::setName(const QString& name)
{
    if (name == m_name)
        return;
    m_name = name;
    emit nameChanged(name);
}

void SonyCamera::setVerbose(bool verbose)
{
    if (verbose == m_verbose)
        return;
    m_verbose = verbose;
    emit verboseChanged();
}

// ---- Status ------------------------------------------------------------------------------------

void SonyCamera::setStatus(const ErrorType& error, const QString& message)
{
    // status is emitted on every call, even for a repeated message. statusMessageChanged and the
    // log respond only to a new message; only failures are logged, and those starting with "~ "
    // are logged without the asterisks.
    setErrorType(error);
    if (message != m_statusMessage) {
        m_statusMessage = message;
        emit statusMessageChanged();
        if (!message.isEmpty() && !m_errorType.ok()) {
            if (message.startsWith(QStringLiteral("~ ")))
                qDebug("%s", qUtf8Printable(message));
            else
                qDebug("*** %s ***", qUtf8Printable(message));
        }
    }
    emit status(error, message);
}

void SonyCamera::setStatus(qint32 kind, const QString& message)
{
    // Success maps to a default ErrorType; any other kind becomes a failure that carries the
    // message.
    setStatus(kind == ErrorType::Success ? ErrorType{} : ErrorType::failure(kind, message), message);
}

bool SonyCamera::exchangeBusy(bool busy)
{
    // Returns true only when the value actually changed, so callers on SDK threads can decide
    // whether a signal is owed.
    return m_busy.exchange(busy) != busy;
}

void SonyCamera::setBusy(bool busy)
{
    if (!exchangeBusy(busy))
        return;
    emit cameraBusyChanged(busy);
    emitReady();
}

void SonyCamera::emitReady()
{
    emit cameraReadyChanged(cameraReady());
}

template <typename Step>
void SonyCamera::onCameraThread(Step step)
{
    // Always queued, even from the camera's own thread, so the step runs later from the event loop
    // rather than inside the caller.
    QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

void SonyCamera::waitFor(int milliseconds)
{
    // Keeps the event loop turning while waiting, so the steps the callbacks queue are delivered
    // during a connect or disconnect.
    const QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(WaitSleepMs);
    }
}

void SonyCamera::waitForConnection()
{
    // Stops as soon as the connection is made or any SDK error is recorded, and otherwise after
    // WaitSteps waits of WaitStepMs each.
    for (int step = 0; step < WaitSteps && !m_connected.load() && m_lastSdkCode.load() == 0; ++step)
        waitFor(WaitStepMs);
}

// ---- Connection --------------------------------------------------------------------------------

bool SonyCamera::connectCamera()
{
    if (!m_sdkReady) {
        // The report made while the camera was built reached nobody.
        setStatus(ErrorType::Fatal, SdkInitFailedMessage);
        return false;
    }
    // Photos land only in the program's own folder: without it a capture has nowhere safe to go.
    if (const QString problem = DownloadFolder::prepare(); !problem.isEmpty()) {
        qWarning("%s", qUtf8Printable(problem));
        setStatus(ErrorType::Fatal, problem);
        return false;
    }
    // The scope guard clears m_connecting on every return path below.
    m_connecting = true;
    const auto connected = qScopeGuard([this] { m_connecting = false; });
    setBusy(true);
    // The timers are made once, on the first connect, as children of this object, and are reused
    // afterwards.
    if (!m_shutterTimer) {
        m_shutterTimer = new QTimer(this);
        m_shutterTimer->setSingleShot(true);
        // A coarse timer may fire up to 5 % early, releasing a shutter whose download is near.
        m_shutterTimer->setTimerType(Qt::PreciseTimer);
        QObject::connect(m_shutterTimer, &QTimer::timeout, this, &SonyCamera::sendShutterUp);
        m_liveViewTimer = new QTimer(this);
        QObject::connect(m_liveViewTimer, &QTimer::timeout, this, &SonyCamera::pollLiveView);
        m_propertyTimer = new QTimer(this);
        m_propertyTimer->setSingleShot(true);
        QObject::connect(m_propertyTimer, &QTimer::timeout, this, &SonyCamera::updateProperties);
    }
    // Any earlier device is released before discovery, so a reconnect never leaves two handles.
    disconnectCamera();

    qInfo("Looking for cameras...");
    setStatus(ErrorType::Success, QStringLiteral("Looking for camera..."));
    std::unique_ptr<SCRSDK::CameraObjectList> cameras;
    const std::int32_t found = SCRSDK::EnumCameraObjects(cameras, DiscoverySeconds);
    if (found != SCRSDK::Status::Ok || !cameras) {
        qInfo("SonyCamera::connect: No cameras detected");
        cameras.reset();
        // Busy is cleared first, so readiness has already been signalled when the fatal status
        // arrives.
        if (m_busy.load())
            setBusy(false);
        const auto code = static_cast<std::uint32_t>(found);
        if (code == SCRSDK::Status::AdaptorUnavailable) {
            qDebug("Could not create adaptor: CRSDK libraries probably not found. Are they installed properly?");
            setStatus(ErrorType::Fatal,
                      QStringLiteral("Camera discovery error 0x%1; are SDK libraries not installed?").arg(hex(code)));
        } else if (code != 0) {
            setStatus(ErrorType::Fatal, QStringLiteral("Camera discovery error 0x%1").arg(hex(code)));
        } else {
            setStatus(ErrorType::Fatal, NoCameraMessage);
        }
        return false;
    }

    if (cameras->count() > 0) {
        qInfo("Connecting to first camera found...");
        m_cameraInfo.reset();
        // Only the first camera listed is used.
        m_cameraInfo = SCRSDK::CreateCameraObjectInfo(cameras->cameras.front());
        const QString model = QString::fromStdString(m_cameraInfo->model);
        // Busy was set above, so cameraReady is false here and this clears the name; the model is
        // named at the end, once the camera is ready.
        setName(cameraReady() ? model : QString());
        qInfo("Camera model [%s], USB PID %u, connection type [%s], adaptor [%s]", qUtf8Printable(model),
              m_cameraInfo->usbProductId, m_cameraInfo->connectionType.c_str(), m_cameraInfo->adaptor.c_str());

        m_lastSdkCode = 0;
        std::int32_t result = connectDevice();
        // A refused connection, which OnError records without a status, gets exactly one more
        // attempt after a full disconnect.
        if (m_lastSdkCode.load() == SCRSDK::Status::ConnectRefused) {
            disconnectCamera();
            m_lastSdkCode = 0;
            result = connectDevice();
        }
        if (m_connected.load()) {
            const QString folder = DownloadFolder::path();
            qInfo("SonyCamera images will be saved to %s", qUtf8Printable(folder));
            // Downloads go straight into the program's own folder, which prepare has just checked.
            result = SCRSDK::SetSaveInfo(m_device, folder.toStdU16String(), std::u16string(), -1);
            if (result != SCRSDK::Status::Ok)
                qInfo("SonyCamera::set_save_info: could not set save path: error 0x%X", static_cast<unsigned>(result));
        }
        // When connected, result holds SetSaveInfo's code, so live view is not polled unless the
        // save path was accepted.
        if (result == SCRSDK::Status::Ok)
            m_liveViewTimer->start(LiveViewIntervalMs);
        if (m_connected.load())
            sendLiveViewSetting();
    }

    cameras.reset();
    if (m_busy.load())
        setBusy(false);
    const bool ready = cameraReady();
    if (!ready) {
        const std::uint32_t code = m_lastSdkCode.load();
        setStatus(ErrorType::Fatal, code != 0 ? QStringLiteral("Camera connection error 0x%1").arg(hex(code))
                                              : QStringLiteral("Camera connection error"));
    } else {
        setStatus(ErrorType::Success, CameraReadyMessage);
    }
    setName(ready && m_cameraInfo ? QString::fromStdString(m_cameraInfo->model) : QString());
    if (ready)
        fetchProperties();
    return ready;
}

std::int32_t SonyCamera::connectDevice()
{
    // This object is passed as the receiver of the SDK callbacks, which set m_connected or
    // m_lastSdkCode and so end the wait.
    const std::int32_t result = SCRSDK::Connect(*m_cameraInfo, this, &m_device, 0, true);
    waitForConnection();
    return result;
}

void SonyCamera::sendLiveViewSetting()
{
    SCRSDK::SetDeviceSetting(m_device, SCRSDK::Setting::LiveView, m_liveView ? 1 : 0);
}

void SonyCamera::disconnectCamera()
{
    // The timers stop first, so no shutter release or live-view poll reaches a device that is
    // being released. The loop then waits for OnDisconnected to clear m_connected.
    if (m_device != 0) {
        qInfo("Disconnecting camera...");
        for (QTimer* timer : {m_shutterTimer, m_liveViewTimer, m_propertyTimer}) {
            if (timer)
                timer->stop();
        }
        SCRSDK::Disconnect(m_device);
        for (int step = 0; step < WaitSteps && m_connected.load(); ++step)
            waitFor(WaitStepMs);
        qInfo("...releasing camera...");
        if (const std::int32_t result = SCRSDK::ReleaseDevice(m_device); result != SCRSDK::Status::Ok)
            qDebug("   ReleaseDevice() error 0x%X", static_cast<unsigned>(result));
        m_device = 0;
        emitReady();
        qInfo("...disconnection done.");
    }
    setName(QString());
    emitReady();
}

bool SonyCamera::reconnectCamera()
{
    qInfo("SonyCamera::reconnectCamera()");
    // Reuses the camera found by an earlier connectCamera, with no new discovery; without one
    // there is nothing to reconnect.
    if (!m_cameraInfo)
        return false;
    m_connecting = true;
    const auto connected = qScopeGuard([this] { m_connecting = false; });
    disconnectCamera();
    m_lastSdkCode = 0;
    connectDevice();
    if (m_connected.load())
        sendLiveViewSetting();
    setBusy(false);
    // A shutter left pressed across the reconnect counts as released.
    if (m_shutterDown.exchange(false))
        emitReady();
    return cameraReady();
}

// ---- Callbacks (SDK threads) -------------------------------------------------------------------

void SonyCamera::OnConnected(std::uint32_t version)
{
    // The state changes here on the SDK thread. Only the flags saying which parts changed travel
    // to the camera's thread, where the signals are emitted.
    qInfo("~ SonyCamera::OnConnected, version %u", version);
    m_lastSdkCode = 0;
    const bool connectedChanged = !m_connected.exchange(true);
    const bool busyChanged = exchangeBusy(false);
    const bool shutterChanged = m_shutterDown.exchange(false);
    onCameraThread([this, connectedChanged, busyChanged, shutterChanged] {
        finishConnected(connectedChanged, busyChanged, shutterChanged);
    });
}

// May emit cameraReadyChanged up to three times, once for each part of the state that changed.
void SonyCamera::finishConnected(bool connectedChanged, bool busyChanged, bool shutterChanged)
{
    if (connectedChanged)
        emitReady();
    if (busyChanged) {
        emit cameraBusyChanged(false);
        emitReady();
    }
    if (shutterChanged)
        emitReady();
}

void SonyCamera::OnDisconnected(std::uint32_t error)
{
    qInfo("SonyCamera::OnDisconnected, error 0x%X", error);
    m_lastSdkCode = 0;
    if (m_connected.exchange(false))
        onCameraThread([this] { emitReady(); });
}

void SonyCamera::OnError(std::uint32_t error)
{
    qInfo("SonyCamera::OnError: error 0x%X", error);
    // Recording the code ends waitForConnection early. A refusal gets no status, because
    // connectCamera retries it.
    m_lastSdkCode = error;
    if (error == SCRSDK::Status::ConnectRefused) {
        if (exchangeBusy(false)) {
            onCameraThread([this] {
                emit cameraBusyChanged(false);
                emitReady();
            });
        }
        return;
    }
    onCameraThread([this, error] { setStatus(ErrorType::Retryable, QStringLiteral("Camera error 0x%1").arg(hex(error))); });
}

void SonyCamera::OnWarning(std::uint32_t warning)
{
    // The Reconnected branch restores the same state as OnConnected and then reports the camera
    // ready again.
    if (warning == SCRSDK::Warning::Reconnecting) {
        qInfo("~ SonyCamera::OnWarning: disconnected; trying to reconnect...");
        onCameraThread([this] {
            setStatus(ErrorType::Retryable,
                      QStringLiteral("SonyCamera disconnected (turned off or unplugged?); trying to reconnect..."));
        });
    } else if (warning == SCRSDK::Warning::Reconnected) {
        qInfo("~ SonyCamera::OnWarning: reconnected.");
        m_lastSdkCode = 0;
        const bool connectedChanged = !m_connected.exchange(true);
        const bool busyChanged = exchangeBusy(false);
        const bool shutterChanged = m_shutterDown.exchange(false);
        onCameraThread([this, connectedChanged, busyChanged, shutterChanged] {
            finishConnected(connectedChanged, busyChanged, shutterChanged);
            setStatus(ErrorType::Success, CameraReadyMessage);
        });
    }
}

void SonyCamera::OnPropertyChanged()
{
    // Queued to the camera's thread by the connection made at construction.
    emit propertiesChanged();
}

void SonyCamera::OnCompleteDownload(const std::u16string& filename)
{
    // Backslashes become slashes, so the path has the form DownloadFolder checks.
    const QString path = QString::fromStdU16String(filename).replace(QLatin1Char('\\'), QLatin1Char('/'));
    // The new path is recorded before the previous photo is deleted, so the setting always names a
    // photo that exists.
    onCameraThread([this, path] {
        if (m_verbose)
            qDebug("SonyCamera completed download: %s", qUtf8Printable(path));
        const QString previous = m_imagePath;
        setImagePath(path);
        sendShutterUp();
        if (previous != path)
            deleteFile(previous);
    });
}

// ---- Still capture -----------------------------------------------------------------------------

bool SonyCamera::captureImage()
{
    if (!cameraReady()) {
        qInfo("SonyCamera::captureImage(): can't capture: camera not ready or already capturing.");
        qInfo("    handle: %lld, isConnected: %d, shutterDown: %d, busy: %d", static_cast<long long>(m_device),
              m_connected.load(), m_shutterDown.load(), m_busy.load());
        return false;
    }
    // Busy is set between the two commands, so cameraReady turns false before the shutter goes
    // down.
    SCRSDK::SendCommand(m_device, SCRSDK::Command::Release, SCRSDK::Command::Up);
    setBusy(true);
    SCRSDK::SendCommand(m_device, SCRSDK::Command::Release, SCRSDK::Command::Down);
    if (!m_shutterDown.exchange(true))
        emitReady();
    if (m_verbose)
        qDebug("Shutter down sent");
    setStatus(ErrorType::Success, QStringLiteral("Camera capturing image"));
    // If no download arrives within ShutterTimeoutMs, the timer releases the shutter anyway.
    if (m_shutterTimer)
        m_shutterTimer->start(ShutterTimeoutMs);
    else
        qWarning("shutter timer not available!");
    return true;
}

void SonyCamera::sendShutterUp()
{
    // The guard makes a second release a no-op: once a download has released the shutter, the
    // timer finds it up.
    if (m_device == 0 || !m_connected.load() || !m_shutterDown.load())
        return;
    SCRSDK::SendCommand(m_device, SCRSDK::Command::Release, SCRSDK::Command::Up);
    setBusy(false);
    m_shutterDown = false;
    emitReady();
    if (m_verbose)
        qDebug("Shutter up sent");
    setStatus(ErrorType::Success, CameraReadyMessage);
}

// ---- Files -------------------------------------------------------------------------------------

void SonyCamera::saveImage()
{
    // Nothing new since the last save: the saved photo stays.
    if (m_imagePath.isEmpty())
        return;
    // The earlier saved photo is deleted unless it is the very file being saved.
    if (m_imagePath != m_savedImagePath)
        deleteFile(m_savedImagePath);
    if (m_verbose)
        qDebug("SonyCamera::saveImage: [%s]", qUtf8Printable(m_imagePath));
    setSavedImagePath(m_imagePath);
    // Clearing the current path makes a second save with no new capture do nothing.
    setImagePath(QString());
}

void SonyCamera::deleteImages()
{
    deleteFile(m_imagePath);
    deleteFile(m_savedImagePath);
}

void SonyCamera::cleanup()
{
    qInfo("SonyCamera::cleanup()");
    disconnectCamera();
    deleteImages();
}

void SonyCamera::deleteFile(const QString& path) const
{
    // The path is checked once here for the log message, and removePhoto checks it again through
    // the opened folder.
    if (path.isEmpty() || !QFile::exists(path))
        return;
    // The path is the camera's word: only a photo in the download folder is ever deleted on it,
    // as for the leftovers a setting names, and exactly the path that was checked.
    const QString photo = DownloadFolder::deletablePath(path);
    if (photo.isEmpty()) {
        qInfo("SonyCamera: left %s alone: it is no photo in the camera's download folder %s",
              qUtf8Printable(OutsideText::shown(path, ShownPathLimit)), qUtf8Printable(DownloadFolder::path()));
        return;
    }
    if (m_verbose)
        qDebug("deleting %s", qUtf8Printable(OutsideText::shown(photo, ShownPathLimit)));
    if (!DownloadFolder::removePhoto(path))
        qInfo("SonyCamera: could not delete %s", qUtf8Printable(OutsideText::shown(photo, ShownPathLimit)));
}

// ---- Live view ---------------------------------------------------------------------------------

void SonyCamera::pollLiveView()
{
    if (!m_liveView || m_device == 0)
        return;
    SCRSDK::LiveViewImageInfo info;
    if (const std::int32_t result = SCRSDK::GetLiveViewImageInfo(m_device, info); result != SCRSDK::Status::Ok) {
        qDebug("glvi: GetLiveViewImageInfo retcode 0x%X", static_cast<unsigned>(result));
        return;
    }
    // The buffer only grows, so later frames reuse its memory.
    if (m_liveViewBuffer.size() < info.bufferSize)
        m_liveViewBuffer.resize(info.bufferSize);
    SCRSDK::ImageDataBlock block;
    block.data = m_liveViewBuffer.data();
    block.capacity = static_cast<std::uint32_t>(m_liveViewBuffer.size());
    if (SCRSDK::GetLiveViewImage(m_device, block) != SCRSDK::Status::Ok)
        return;
    // The size is clamped to the capacity, so loadFromData never reads past the buffer.
    m_liveViewImageSize = std::min(block.imageSize, block.capacity);
    if (!m_liveViewImage.loadFromData(m_liveViewBuffer.data(), static_cast<int>(m_liveViewImageSize), "JPG")) {
        qDebug("loadFromData failed!");
        return;
    }
    // A copy is emitted, so the next poll can reuse m_liveViewImage while receivers still hold the
    // frame.
    emit liveViewImageChanged(m_liveViewImage.copy());
}
