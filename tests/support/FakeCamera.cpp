/*
 * Stands in for the camera SDK backend in tests. Tests set its behaviour through setters and then
 * read back what happened, such as the recorded calls, the threads they came on, the commands sent
 * and the downloads. Each SDK entry point records its name and calling thread, then answers from
 * state guarded by `m_mutex`. Callbacks and photo taking are not run inline: `post` queues them to
 * one dedicated `QThread`, which runs them in order, each after the configured delay. A session
 * counter, raised by `Connect` and `ReleaseDevice`, makes queued work from an earlier connection
 * do nothing. `InstalledFakeCamera` makes a fake the SDK's backend for its lifetime.
 */
#include "support/FakeCamera.h"

#include "instruments/CameraController.h"
#include "instruments/camera/CameraSdk.h"
#include "instruments/camera/IDeviceCallback.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>

#include <cstring>

const char* const FakeCamera::Model = "FAKE-7";

namespace {

namespace PropertyCode = SCRSDK::PropertyCode;

// Every property is made enabled and writable; an empty `values` list means the camera offers no
// list for that code.
SCRSDK::DeviceProperty makeProperty(std::uint32_t code, std::uint64_t value, std::vector<std::uint64_t> values = {},
                                    std::uint32_t valueType = 0)
{
    SCRSDK::DeviceProperty property;
    property.code = code;
    property.currentValue = value;
    property.values = std::move(values);
    property.valueType = valueType;
    property.enableFlag = 1;
    property.writable = true;
    return property;
}

} // namespace

// `m_context` has no parent; it is moved to the camera thread and freed there through the
// `finished` connection below.
FakeCamera::FakeCamera()
    : m_context(new QObject)
{
    // A camera far from the program's set-up, with the lists a camera offers.
    for (const SCRSDK::DeviceProperty& property : {
             makeProperty(PropertyCode::FNumber, 400, {280, 400, 560, 800, 1100, 1600, 2200},
                          SCRSDK::DeviceProperty::ValueTypeUInt16Array),
             makeProperty(PropertyCode::ShutterSpeed, 0x1003C),
             makeProperty(PropertyCode::Iso, 400, {100, 200, 400, 800, 1600, 3200},
                          SCRSDK::DeviceProperty::ValueTypeUInt32Array),
             makeProperty(PropertyCode::ExposureProgramMode, 2),
             makeProperty(PropertyCode::FileType, 2),
             makeProperty(PropertyCode::JpegQuality, 1),
             makeProperty(PropertyCode::WhiteBalance, 2),
             makeProperty(PropertyCode::FocusMode, 2),
             makeProperty(PropertyCode::MeteringMode, 1),
             makeProperty(PropertyCode::DriveMode, 2),
             makeProperty(PropertyCode::DynamicRangeOptimizer, 1),
             makeProperty(PropertyCode::ImageSize, 2),
             makeProperty(PropertyCode::PictureEffect, 1),
             makeProperty(PropertyCode::ColorTemperature, 5500, {2500, 9900, 100},
                          SCRSDK::DeviceProperty::ValueTypeUInt16Array),
             makeProperty(PropertyCode::StillImageStoreDestination, 2),
             makeProperty(PropertyCode::PriorityKeySettings, 1),
         })
        m_properties[property.code] = property;

    // The frame is encoded as JPEG once; its byte size is what `GetLiveViewImageInfo` reports, and
    // what `GetLiveViewImage` requires the caller's buffer to hold.
    QImage frame(LiveViewWidth, LiveViewHeight, QImage::Format_RGB32);
    frame.fill(QColor(40, 160, 90));
    QBuffer buffer(&m_liveViewFrame);
    buffer.open(QIODevice::WriteOnly);
    frame.save(&buffer, "JPG");

    m_thread.setObjectName(QStringLiteral("fake camera"));
    // Moved before the thread starts, so every lambda queued through `m_context` runs on the
    // camera thread's event loop.
    m_context->moveToThread(&m_thread);
    // Freed on its own thread as it ends, with whatever work was still queued for it.
    QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread.start();
}

// Queued lambdas capture `this`, so the wait ensures none of them is running once the fake's
// members begin to be destroyed.
FakeCamera::~FakeCamera()
{
    m_thread.quit();
    m_thread.wait();
}

// ---- Script ------------------------------------------------------------------------------------

void FakeCamera::setInitResult(bool ok)
{
    const std::lock_guard lock(m_mutex);
    m_initResult = ok;
}

void FakeCamera::setModel(const std::string& model)
{
    const std::lock_guard lock(m_mutex);
    m_model = model;
}

// A non-zero code makes `EnumCameraObjects` return that code with no list, whatever `discovery`
// is.
void FakeCamera::setDiscovery(Discovery discovery, std::int32_t code)
{
    const std::lock_guard lock(m_mutex);
    m_discovery = discovery;
    m_discoveryCode = code;
}

// Read when work is posted, so a change affects only work posted after this call.
void FakeCamera::setCallbackDelayMs(int delayMs)
{
    const std::lock_guard lock(m_mutex);
    m_delayMs = delayMs;
}

// Consumed by the next `Connect` only.
void FakeCamera::refuseNextConnect()
{
    const std::lock_guard lock(m_mutex);
    m_refuseNext = true;
}

// The shot file and the shot drawer exclude each other: setting either one clears the other.
void FakeCamera::setShotFile(const QString& source)
{
    const std::lock_guard lock(m_mutex);
    m_shotFile = source;
    m_shotDrawer = nullptr;
}

void FakeCamera::setShotDrawer(std::function<QImage()> draw)
{
    const std::lock_guard lock(m_mutex);
    m_shotDrawer = std::move(draw);
    m_shotFile.clear();
}

void FakeCamera::skipDownloads(bool skip)
{
    const std::lock_guard lock(m_mutex);
    m_skipDownloads = skip;
}

// When not empty, this folder is used instead of the one given through `SetSaveInfo`.
void FakeCamera::setDownloadFolder(const QString& folder)
{
    const std::lock_guard lock(m_mutex);
    m_downloadFolder = folder;
}

// Goes through `callBack`, so the warning arrives later on the camera thread, and is dropped if
// the session changes first.
void FakeCamera::fireWarning(std::uint32_t warning)
{
    callBack([warning](SCRSDK::IDeviceCallback& callback) { callback.OnWarning(warning); });
}

// Replaces the whole property and fires no change; tests follow with `firePropertyChanged` if the
// controller should notice.
void FakeCamera::setDeviceProperty(const SCRSDK::DeviceProperty& property)
{
    const std::lock_guard lock(m_mutex);
    m_properties[property.code] = property;
}

void FakeCamera::firePropertyChanged()
{
    callBack([](SCRSDK::IDeviceCallback& callback) { callback.OnPropertyChanged(); });
}

void FakeCamera::failPropertyRead(bool fail)
{
    const std::lock_guard lock(m_mutex);
    m_failPropertyRead = fail;
}

// Only one code can fail at a time; a write of that code returns `PropertyFailure` and changes
// nothing.
void FakeCamera::failPropertyWrite(std::uint32_t code)
{
    const std::lock_guard lock(m_mutex);
    m_failPropertyWrite = code;
}

QStringList FakeCamera::calls() const
{
    const std::lock_guard lock(m_mutex);
    QStringList names;
    for (const auto& call : m_calls)
        names.append(call.first);
    return names;
}

// ---- What happened -----------------------------------------------------------------------------

SCRSDK::DeviceProperty FakeCamera::deviceProperty(std::uint32_t code) const
{
    // An unknown code gives a default-constructed property.
    const std::lock_guard lock(m_mutex);
    const auto found = m_properties.find(code);
    return found == m_properties.end() ? SCRSDK::DeviceProperty{} : found->second;
}

bool FakeCamera::storesOnComputer() const
{
    // Equal when the destination's current value is 1.
    constexpr std::uint64_t DestinationComputer = 1;
    return deviceProperty(PropertyCode::StillImageStoreDestination).currentValue == DestinationComputer;
}

bool FakeCamera::setUpDone(const CameraController& controller) const
{
    if (!storesOnComputer() || !controller.cameraReady() || controller.cameraBusy())
        return false;
    // The controller learns of the camera's readiness through queued signals, so it may still
    // show the camera ready from before the last change. The camera itself knows: the round
    // trip waits until its thread has finished the step that made the change.
    SonyCamera* camera = controller.camera();
    bool ready = false;
    // Blocks until the camera's thread has run the lambda, so this must not be called from that
    // thread, or it waits on itself.
    QMetaObject::invokeMethod(camera, [camera, &ready] { ready = camera->cameraReady(); }, Qt::BlockingQueuedConnection);
    return ready;
}

int FakeCamera::callCount(const QString& call) const
{
    return static_cast<int>(callThreads(call).size());
}

// In call order with duplicates kept, so a test can check which thread made each call.
QList<QThread*> FakeCamera::callThreads(const QString& call) const
{
    const std::lock_guard lock(m_mutex);
    QList<QThread*> threads;
    for (const auto& [name, thread] : m_calls) {
        if (name == call)
            threads.append(thread);
    }
    return threads;
}

// Each Release command's parameter is appended in decimal with no separator: parameters 1 then 2
// give "12".
QString FakeCamera::releaseCommands() const
{
    const std::lock_guard lock(m_mutex);
    return m_releaseCommands;
}

QString FakeCamera::saveFolder() const
{
    const std::lock_guard lock(m_mutex);
    return m_saveFolder;
}

QStringList FakeCamera::downloads() const
{
    const std::lock_guard lock(m_mutex);
    return m_downloads;
}

std::uint32_t FakeCamera::liveViewSetting() const
{
    const std::lock_guard lock(m_mutex);
    return m_liveViewSetting;
}

bool FakeCamera::connected() const
{
    const std::lock_guard lock(m_mutex);
    return m_connected;
}

// ---- Delivery ----------------------------------------------------------------------------------

void FakeCamera::record(const QString& call)
{
    // Callers hold `m_mutex`; every call site takes it before calling.
    m_calls.append({call, QThread::currentThread()});
}

void FakeCamera::post(std::function<void()> work)
{
    int delay = 0;
    {
        const std::lock_guard lock(m_mutex);
        delay = m_delayMs;
    }
    // One thread runs the camera's work in order, each piece after its delay.
    QMetaObject::invokeMethod(
        m_context,
        [delay, work = std::move(work)] {
            // The sleep runs on the camera thread, so one piece's delay also holds back every
            // piece queued after it.
            QThread::msleep(static_cast<unsigned long>(delay));
            work();
        },
        Qt::QueuedConnection);
}

void FakeCamera::callBack(Call call)
{
    // The session is taken when the callback is queued, not when it runs, so a `Connect` or
    // `ReleaseDevice` in between makes the delivery do nothing.
    int session = 0;
    {
        const std::lock_guard lock(m_mutex);
        session = m_session;
    }
    post([this, session, call = std::move(call)] {
        // Held for the whole delivery, so `Connect` and `ReleaseDevice` cannot swap `m_callback`
        // while it is in use. Locks are taken as `m_callbackMutex` then `m_mutex`, the same order
        // as in those two methods.
        const std::lock_guard callbackLock(m_callbackMutex);
        {
            const std::lock_guard lock(m_mutex);
            if (session != m_session)
                return;
        }
        if (m_callback)
            call(*m_callback);
    });
}

bool FakeCamera::knownHandle(SCRSDK::DeviceHandle handle) const
{
    // Zero never matches, and `ReleaseDevice` sets `m_handle` to 0, so a released handle fails, as
    // does a handle from any earlier `Connect`.
    return handle != 0 && handle == m_handle;
}

// ---- The SDK -----------------------------------------------------------------------------------

std::uint32_t FakeCamera::GetSDKVersion()
{
    const std::lock_guard lock(m_mutex);
    record(QStringLiteral("GetSDKVersion"));
    return Version;
}

bool FakeCamera::Init(std::uint32_t)
{
    const std::lock_guard lock(m_mutex);
    record(QStringLiteral("Init"));
    return m_initResult;
}

bool FakeCamera::Release()
{
    const std::lock_guard lock(m_mutex);
    record(QStringLiteral("Release"));
    return true;
}

std::int32_t FakeCamera::EnumCameraObjects(std::unique_ptr<SCRSDK::CameraObjectList>& list, std::uint8_t)
{
    const std::lock_guard lock(m_mutex);
    record(QStringLiteral("EnumCameraObjects"));
    // A non-zero code takes precedence; `NoList` with code 0 returns 0 and leaves `list`
    // untouched.
    if (m_discoveryCode != 0 || m_discovery == Discovery::NoList)
        return m_discoveryCode;
    list = std::make_unique<SCRSDK::CameraObjectList>();
    if (m_discovery == Discovery::OneCamera)
        list->cameras.push_back(SCRSDK::CameraObjectInfo{m_model, 0x0D9B, "USB", "fake adaptor"});
    return 0;
}

std::int32_t FakeCamera::Connect(const SCRSDK::CameraObjectInfo&, SCRSDK::IDeviceCallback* callback,
                                 SCRSDK::DeviceHandle* handle, std::int32_t, bool)
{
    bool refuse = false;
    {
        const std::lock_guard callbackLock(m_callbackMutex);
        const std::lock_guard lock(m_mutex);
        record(QStringLiteral("Connect"));
        m_callback = callback;
        // Each connection gets a new handle and a new session, so callbacks still queued for the
        // previous connection are dropped.
        m_handle = m_nextHandle++;
        *handle = m_handle;
        ++m_session;
        // Reads and clears the flag in one step, so only one connection is refused.
        refuse = std::exchange(m_refuseNext, false);
    }
    // `Connect` itself returns 0 either way; a refusal arrives only as an `OnError` callback.
    if (refuse) {
        callBack([](SCRSDK::IDeviceCallback& target) { target.OnError(SCRSDK::Status::ConnectRefused); });
    } else {
        callBack([this](SCRSDK::IDeviceCallback& target) {
            {
                const std::lock_guard lock(m_mutex);
                // Set only when `OnConnected` is delivered, so live-view calls made before then
                // return `InvalidHandle`.
                m_connected = true;
            }
            target.OnConnected(ConnectionVersion);
        });
    }
    return 0;
}

std::int32_t FakeCamera::Disconnect(SCRSDK::DeviceHandle handle)
{
    {
        const std::lock_guard lock(m_mutex);
        record(QStringLiteral("Disconnect"));
        if (!knownHandle(handle))
            return InvalidHandle;
        // When not connected, it returns 0 and sends no `OnDisconnected`.
        if (!m_connected)
            return 0;
    }
    callBack([this](SCRSDK::IDeviceCallback& target) {
        {
            const std::lock_guard lock(m_mutex);
            m_connected = false;
        }
        target.OnDisconnected(0);
    });
    return 0;
}

// Works at once rather than through the queue: holding the callback lock means no delivery is in
// progress, and the new session drops everything still queued.
std::int32_t FakeCamera::ReleaseDevice(SCRSDK::DeviceHandle handle)
{
    const std::lock_guard callbackLock(m_callbackMutex);
    const std::lock_guard lock(m_mutex);
    record(QStringLiteral("ReleaseDevice"));
    if (!knownHandle(handle))
        return InvalidHandle;
    m_callback = nullptr;
    m_connected = false;
    m_handle = 0;
    ++m_session;
    return 0;
}

std::int32_t FakeCamera::SetSaveInfo(SCRSDK::DeviceHandle handle, const std::u16string& folder, const std::u16string&,
                                     std::int32_t)
{
    const std::lock_guard lock(m_mutex);
    record(QStringLiteral("SetSaveInfo"));
    if (!knownHandle(handle))
        return InvalidHandle;
    m_saveFolder = QString::fromStdU16String(folder);
    return 0;
}

std::int32_t FakeCamera::SetDeviceSetting(SCRSDK::DeviceHandle handle, std::uint32_t key, std::uint32_t value)
{
    const std::lock_guard lock(m_mutex);
    record(QStringLiteral("SetDeviceSetting"));
    if (!knownHandle(handle))
        return InvalidHandle;
    // Only the live-view key is kept; other keys are accepted and ignored.
    if (key == SCRSDK::Setting::LiveView)
        m_liveViewSetting = value;
    return 0;
}

std::int32_t FakeCamera::GetDeviceProperties(SCRSDK::DeviceHandle handle,
                                              std::vector<SCRSDK::DeviceProperty>& properties)
{
    const std::lock_guard lock(m_mutex);
    record(QStringLiteral("GetDeviceProperties"));
    if (!knownHandle(handle))
        return InvalidHandle;
    if (m_failPropertyRead)
        return PropertyFailure;
    // Appends to the caller's vector without clearing it first.
    for (const auto& entry : m_properties)
        properties.push_back(entry.second);
    return 0;
}

std::int32_t FakeCamera::SetDeviceProperty(SCRSDK::DeviceHandle handle, const SCRSDK::DeviceProperty& property)
{
    {
        const std::lock_guard lock(m_mutex);
        record(QStringLiteral("SetDeviceProperty"));
        if (!knownHandle(handle))
            return InvalidHandle;
        if (property.code == m_failPropertyWrite)
            return PropertyFailure;
        // `operator[]` creates an entry for an unknown code; only `currentValue` is copied from
        // the property sent.
        m_properties[property.code].currentValue = property.currentValue;
    }
    // Fires even when the value did not change.
    callBack([](SCRSDK::IDeviceCallback& target) { target.OnPropertyChanged(); });
    return 0;
}

std::int32_t FakeCamera::SendCommand(SCRSDK::DeviceHandle handle, std::uint32_t command, std::uint32_t parameter)
{
    int session = 0;
    {
        const std::lock_guard lock(m_mutex);
        record(QStringLiteral("SendCommand"));
        if (!knownHandle(handle))
            return InvalidHandle;
        // Commands other than Release are accepted and ignored. A Release with the Down parameter
        // takes a photo unless downloads are skipped.
        if (command != SCRSDK::Command::Release)
            return 0;
        m_releaseCommands += QString::number(parameter);
        if (parameter != SCRSDK::Command::Down || m_skipDownloads)
            return 0;
        session = m_session;
    }
    post([this, session] { takePhoto(session); });
    return 0;
}

// Runs on the camera thread. The photo number rises even if writing then fails. For example, with
// folder "/tmp/x", number 7 and no shot file, the path is "/tmp/x/DSC00007.JPG"; a shot file
// "a.png" gives the suffix "png". With neither a shot file nor a drawer, nothing is written and no
// callback follows.
void FakeCamera::takePhoto(int session)
{
    QString shotFile;
    std::function<QImage()> draw;
    QString folder;
    int number = 0;
    {
        const std::lock_guard lock(m_mutex);
        if (session != m_session)
            return;
        shotFile = m_shotFile;
        draw = m_shotDrawer;
        folder = m_downloadFolder.isEmpty() ? m_saveFolder : m_downloadFolder;
        number = ++m_photoNumber;
    }
    const QString suffix = shotFile.isEmpty() ? QStringLiteral("JPG") : QFileInfo(shotFile).suffix();
    const QString path = QStringLiteral("%1/DSC%2.%3").arg(folder).arg(number, 5, 10, QLatin1Char('0')).arg(suffix);
    bool written = false;
    // `QFile::copy` does not overwrite an existing file, so it returns false and no download is
    // reported.
    if (!shotFile.isEmpty())
        written = QFile::copy(shotFile, path);
    else if (draw)
        written = draw().save(path, "JPG");
    if (!written)
        return;
    {
        const std::lock_guard lock(m_mutex);
        m_downloads.append(path);
    }
    // Reported the way the camera's own platform writes paths.
    const std::u16string reported = QString(path).replace(QLatin1Char('/'), QLatin1Char('\\')).toStdU16String();
    callBack([reported](SCRSDK::IDeviceCallback& target) { target.OnCompleteDownload(reported); });
}

std::int32_t FakeCamera::GetLiveViewImageInfo(SCRSDK::DeviceHandle handle, SCRSDK::LiveViewImageInfo& info)
{
    const std::lock_guard lock(m_mutex);
    record(QStringLiteral("GetLiveViewImageInfo"));
    if (!knownHandle(handle) || !m_connected)
        return InvalidHandle;
    info.bufferSize = static_cast<std::uint32_t>(m_liveViewFrame.size());
    return 0;
}

std::int32_t FakeCamera::GetLiveViewImage(SCRSDK::DeviceHandle handle, SCRSDK::ImageDataBlock& block)
{
    const std::lock_guard lock(m_mutex);
    record(QStringLiteral("GetLiveViewImage"));
    // A buffer smaller than the frame gets `InvalidHandle`; otherwise the whole frame is copied.
    if (!knownHandle(handle) || !m_connected || block.capacity < static_cast<std::uint32_t>(m_liveViewFrame.size()))
        return InvalidHandle;
    std::memcpy(block.data, m_liveViewFrame.constData(), static_cast<std::size_t>(m_liveViewFrame.size()));
    block.imageSize = static_cast<std::uint32_t>(m_liveViewFrame.size());
    return 0;
}

// ---- Installation ------------------------------------------------------------------------------

InstalledFakeCamera::InstalledFakeCamera()
    : m_fake(std::make_shared<FakeCamera>())
    , m_previous(SCRSDK::installBackend(m_fake))
{
}

// Puts back whichever backend was installed before this object was made.
InstalledFakeCamera::~InstalledFakeCamera()
{
    SCRSDK::installBackend(m_previous);
}
