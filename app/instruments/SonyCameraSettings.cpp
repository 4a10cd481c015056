// SonyCamera: the fixed shooting set-up, the shutter and white balance from the display, the
// exposure in clicks and the saved exposure.
#include "instruments/SonyCamera.h"

#include "instruments/SonyCameraKeys.h"
#include "instruments/camera/CameraSdk.h"

#include <QMutex>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

namespace PropertyCode = SCRSDK::PropertyCode;

// The sixteen settings kept, in the order of their slots.
constexpr std::array<std::uint32_t, 16> KeptCodes = {
    PropertyCode::PriorityKeySettings, PropertyCode::ExposureProgramMode, PropertyCode::FileType,
    PropertyCode::JpegQuality, PropertyCode::ImageSize, PropertyCode::MeteringMode, PropertyCode::WhiteBalance,
    PropertyCode::ColorTemperature, PropertyCode::FocusMode, PropertyCode::DriveMode,
    PropertyCode::DynamicRangeOptimizer, PropertyCode::PictureEffect, PropertyCode::StillImageStoreDestination,
    PropertyCode::ShutterSpeed, PropertyCode::Iso, PropertyCode::FNumber};

// The fixed set-up.
constexpr std::uint64_t PriorityComputer = 2;
constexpr std::uint64_t ProgramManual = 1;
constexpr std::uint64_t FileTypeJpeg = 1;
constexpr std::uint64_t FileTypeRaw = 2;
constexpr std::uint64_t JpegFine = 3;
constexpr std::uint64_t ImageSizeLarge = 1;
constexpr std::uint64_t MeteringCentreWeighted = 6;
constexpr std::uint64_t WhiteBalanceColourTemperature = 256;
constexpr std::uint64_t FocusManual = 1;
constexpr std::uint64_t DriveSingle = 1;
constexpr std::uint64_t DroOff = 0;
constexpr std::uint64_t PictureEffectOff = 0;
constexpr std::uint64_t DestinationComputer = 1;

// Raw value forms.
constexpr std::uint64_t ShutterFifth = 0x10005;
constexpr std::uint64_t ShutterEighth = 0x10008;
constexpr std::uint64_t IsoMask = 0x0FFFFFFF;
constexpr std::uint64_t IsoAuto = 0xFFFFFF;
constexpr std::uint64_t FNumberF8 = 800;
constexpr std::uint64_t FNumberLimit = 65500;
constexpr double RateTolerance = 0.002;
constexpr std::int64_t CctSearchStart = 15000;
constexpr std::size_t SummaryLimit = 100;

const QString IsoAutoNotice = QStringLiteral("ISO cannot be AUTO: please set a fixed ISO");

namespace Key = SonyCameraKeys;

// Keeps the low 28 bits of a raw ISO value, and every ISO comparison and log goes through it. Bits
// above those are ignored, so IsoAuto matches wherever those upper bits are set.
std::uint64_t isoOf(std::uint64_t value)
{
    return value & IsoMask;
}

// Raw f-numbers are in hundredths, so 350 becomes "3.5" and 800 becomes "8.0".
QString fNumberText(std::uint64_t value)
{
    return QString::number(static_cast<double>(value) / 100.0, 'f', 1);
}

// True when the frequency is within the tolerance of a whole, non-zero multiple of the divisor.
bool wholeMultiple(double frequency, double divisor)
{
    // The test is relative. At 59.94 Hz over 5, the quotient is 11.988 and rounds to 12, and 1 -
    // 11.988/12 = 0.001 passes. At 144 Hz over 5, the quotient is 28.8 and rounds to 29, giving
    // 0.0069, which fails.
    const double quotient = frequency / divisor;
    // A rate below half the divisor rounds to zero, and the non-zero test below then rejects it.
    const double whole = std::round(quotient);
    return whole != 0.0 && std::abs(1.0 - quotient / whole) < RateTolerance;
}

} // namespace

SCRSDK::DeviceProperty& SonyCamera::property(std::uint32_t code)
{
    // The position of the code in KeptCodes is the slot it occupies in m_properties, so both must
    // keep the same order.
    const auto found = std::find(KeptCodes.begin(), KeptCodes.end(), code);
    Q_ASSERT(found != KeptCodes.end());
    return m_properties.at(static_cast<std::size_t>(found - KeptCodes.begin()));
}

// ---- Property update ---------------------------------------------------------------------------

void SonyCamera::updateProperties()
{
    // Guards against re-entry: a change sent from inside walk can lead back here before m_updating
    // is cleared.
    if (m_updating)
        return;
    // While connecting, nothing is read or sent; the update is only put off until the property
    // timer fires.
    if (m_connecting) {
        fetchProperties();
        return;
    }
    m_updating = true;

    std::vector<SCRSDK::DeviceProperty> read;
    if (SCRSDK::GetDeviceProperties(m_device, read) != SCRSDK::Status::Ok) {
        qInfo("SonyCamera: Failed to get device properties.");
        m_updating = false;
        return;
    }
    // The notice is rebuilt on each pass, from the message of the one change sent below or from
    // the ISO AUTO check in logSummary. A pass with neither reports success.
    m_propertyNotice.clear();
    // Only the sixteen kept codes are copied into their slots; any other property the camera
    // reports is dropped before the SDK list is released.
    for (const SCRSDK::DeviceProperty& entry : read) {
        if (std::find(KeptCodes.begin(), KeptCodes.end(), entry.code) != KeptCodes.end())
            property(entry.code) = entry;
    }
    SCRSDK::ReleaseDeviceProperties(m_device, read);

    // One change at a time: the camera reports it, and the next update goes on.
    const auto walk = [this] {
        using namespace PropertyCode;
        // The || chain stops at the first call that returns true, meaning a change was accepted.
        // updateProperty_ returns false for a disabled or already-matching setting, so the walk
        // skips past settings that are fine.
        if (updateProperty_(PriorityKeySettings, PriorityComputer, QStringLiteral("~ Setting control priority to computer..."))
            || updateProperty_(ExposureProgramMode, ProgramManual, QStringLiteral("Setting program mode to M..."))
            || updateProperty_(FileType, m_rawImages ? FileTypeRaw : FileTypeJpeg,
                               m_rawImages ? QStringLiteral("Setting file type to Raw...")
                                           : QStringLiteral("Setting file type to JPEG..."))
            || (!m_rawImages && updateProperty_(JpegQuality, JpegFine, QStringLiteral("Setting fine JPEG quality...")))
            || updateProperty_(ImageSize, ImageSizeLarge, QStringLiteral("Setting large image size..."))
            || updateProperty_(MeteringMode, MeteringCentreWeighted, QStringLiteral("Setting center-weighted metering mode..."))
            || updateProperty_(WhiteBalance, WhiteBalanceColourTemperature, QStringLiteral("Setting white balance..."))
            || displayColorTemp(static_cast<int>(m_displayCct))
            || updateProperty_(FocusMode, FocusManual, QStringLiteral("Setting manual focus mode..."))
            || updateProperty_(DriveMode, DriveSingle, QStringLiteral("Setting single-image drive mode..."))
            || updateProperty_(DynamicRangeOptimizer, DroOff, QStringLiteral("Setting DRO off..."))
            || updateProperty_(PictureEffect, PictureEffectOff, QStringLiteral("Setting picture effect off..."))
            || updateProperty_(StillImageStoreDestination, DestinationComputer,
                               QStringLiteral("Setting image destination to computer only...")))
            return;
        // Manual exposure control stops the walk after the fixed set-up, so the saved shutter, ISO
        // and aperture are left to the user.
        if (!m_autoControl)
            return;
        // The saved shutter is pushed whenever one exists, even without m_useSaved, because
        // displayRate sets it from the display rate alone.
        if (m_savedShutter != 0 && updateProperty_(ShutterSpeed, m_savedShutter, QStringLiteral("Setting saved shutter...")))
            return;
        // The full saved exposure is restored only when asked for and when all three values are
        // non-zero. This mirrors the check in useSavedExposure.
        if (m_useSaved && m_savedShutter != 0 && m_savedIso != 0 && m_savedAperture != 0) {
            if (updateProperty_(ShutterSpeed, m_savedShutter, QStringLiteral("Setting saved shutter..."))
                || updateProperty_(Iso, m_savedIso, QStringLiteral("Setting saved ISO...")))
                return;
            // The aperture is the last step, so its result does not matter; nothing follows it in
            // the walk.
            updateProperty_(FNumber, m_savedAperture, QStringLiteral("Setting saved aperture..."));
        }
    };
    walk();

    // logSummary runs after walk, so it sees the values just written by updateProperty_, and its
    // ISO AUTO notice replaces any change message.
    logSummary();
    if (!m_propertyNotice.isEmpty())
        setStatus(ErrorType::Retryable, m_propertyNotice);
    else
        setStatus(ErrorType::Success, QStringLiteral(""));
    emitReady();

    // Only reported while the shutter is not held down.
    if (m_verbose && !m_shutterDown.load()) {
        if (property(PropertyCode::FNumber).writable && property(PropertyCode::Iso).writable)
            qDebug(" *** SonyCamera::updateProperties(): good ISO and iris! ***");
        else
            qDebug(" *** SonyCamera::updateProperties(): bad ISO or iris ***");
    }
    m_updating = false;
}

void SonyCamera::logSummary()
{
    // The dashes are shown for any setting that is disabled or carries a value with no readable
    // form.
    QByteArray shutterText = "---------";
    QByteArray apertureText = "-----";
    QByteArray isoText = "----";
    const SCRSDK::DeviceProperty& shutter = property(PropertyCode::ShutterSpeed);
    if (shutter.enabled()) {
        m_currentShutter = shutter.currentValue;
        // Shutter values pack the numerator in the upper 16 bits and the denominator in the lower
        // 16. ShutterFifth therefore reads as 1/5 sec.
        const std::uint64_t numerator = (m_currentShutter >> 16) & 0xFFFF;
        const std::uint64_t denominator = m_currentShutter & 0xFFFF;
        const auto special = [](std::uint64_t part) { return part == 0xFFFE || part == 0xFFFF; };
        // A half equal to 0xFFFE or 0xFFFF has no fraction form, and the dashes stay.
        if (!special(numerator) && !special(denominator))
            shutterText = QStringLiteral("%1/%2 sec").arg(numerator).arg(denominator).toUtf8();
    }
    const SCRSDK::DeviceProperty& aperture = property(PropertyCode::FNumber);
    if (aperture.enabled()) {
        m_currentAperture = aperture.currentValue;
        // Values of FNumberLimit or more are left as dashes. Whole stops print without decimals,
        // so 800 gives "f/8" while 350 gives "f/3.5".
        if (m_currentAperture < FNumberLimit) {
            apertureText = (m_currentAperture % 100 == 0 ? QStringLiteral("f/%1").arg(m_currentAperture / 100)
                                                         : QStringLiteral("f/%1").arg(fNumberText(m_currentAperture)))
                               .toUtf8();
        }
    }
    const SCRSDK::DeviceProperty& iso = property(PropertyCode::Iso);
    if (iso.enabled()) {
        // m_current* are only refreshed here, and saveExposure stores exactly these values.
        m_currentIso = iso.currentValue;
        if (isoOf(m_currentIso) == IsoAuto) {
            isoText = "ISO AUTO";
            // ISO AUTO is reported as a retryable status, since a fixed ISO is needed for exposure
            // to be stepped.
            m_propertyNotice = IsoAutoNotice;
        } else {
            isoText = QStringLiteral("ISO %1").arg(isoOf(m_currentIso)).toUtf8();
        }
    }

    std::array<char, SummaryLimit + 1> line{};
    // snprintf cuts the line at SummaryLimit characters, and the zero-filled array keeps it
    // terminated.
    std::snprintf(line.data(), line.size(), "%11s  %-6s  %s", shutterText.constData(), apertureText.constData(),
                  isoText.constData());
    // Function statics are shared by every SonyCamera. Logging only lines that differ from the
    // last one keeps the repeated updates quiet, and the mutex guards the shared copy.
    static QMutex lastLineMutex;
    static QByteArray lastLine;
    const QMutexLocker lock(&lastLineMutex);
    if (lastLine != line.data()) {
        lastLine = line.data();
        qDebug("%s", line.data());
    }
}

bool SonyCamera::updateProperty_(std::uint32_t code, std::uint64_t value, const QString& message)
{
    SCRSDK::DeviceProperty& setting = property(code);
    // Returning false here is what lets the walk in updateProperties move on to the next setting.
    if (!setting.enabled() || setting.currentValue == value)
        return false;
    const std::uint64_t before = setting.currentValue;
    // The new value is written into the kept copy before sending, because SetDeviceProperty takes
    // the whole property.
    setting.currentValue = value;
    m_propertyNotice = message;
    if (code == PropertyCode::ShutterSpeed) {
        qDebug("%s", qUtf8Printable(QStringLiteral("%1 (current %2 (%3/%4), new %5 (%6/%7))")
                                        .arg(message)
                                        .arg(before)
                                        .arg(before >> 16)
                                        .arg(before & 0xFFFF)
                                        .arg(value)
                                        .arg(value >> 16)
                                        .arg(value & 0xFFFF)));
    } else if (code == PropertyCode::Iso) {
        qDebug("%s", qUtf8Printable(QStringLiteral("%1 (current %2, new %3)").arg(message).arg(isoOf(before)).arg(isoOf(value))));
    } else if (code == PropertyCode::FNumber) {
        qDebug("%s", qUtf8Printable(
                         QStringLiteral("%1 (current %2, new %3)").arg(message, fNumberText(before), fNumberText(value))));
    } else {
        qDebug("%s", qUtf8Printable(QStringLiteral("%1 (current %2, new %3)").arg(message).arg(before).arg(value)));
    }
    const std::int32_t result = SCRSDK::SetDeviceProperty(m_device, setting);
    if (result == SCRSDK::Status::Ok) {
        // Only an accepted change returns true, which ends the current walk.
        emit pleaseFetchProperies();
        return true;
    }
    qInfo("SonyCamera::updateProperty_ error 0x%X", static_cast<unsigned>(result));
    return false;
}

void SonyCamera::fetchProperties()
{
    // QTimer::start restarts a running timer, so repeated calls push the single fetch later rather
    // than queuing several.
    if (m_propertyTimer)
        m_propertyTimer->start(PropertyDelayMs);
}

// ---- Exposure in clicks ------------------------------------------------------------------------

int SonyCamera::adjustFNumber(int clicks, bool doIt)
{
    const SCRSDK::DeviceProperty& aperture = property(PropertyCode::FNumber);
    if (aperture.valueType != SCRSDK::DeviceProperty::ValueTypeUInt16Array) {
        qDebug("SonyCamera::adjustFNumber: unexpected value type 0x%x != 0x%x", aperture.valueType,
               SCRSDK::DeviceProperty::ValueTypeUInt16Array);
        return 0;
    }
    const std::vector<std::uint64_t>& values = aperture.values;
    if (values.size() < 2) {
        qDebug("SonyCamera::adjustFNumber: no fNumber array; can't adjust");
        return 0;
    }
    // Indexes run from smallest to largest f-number. A positive click lowers the index, opening
    // the iris, and the target is held between the first value at or above f/8 and the last.
    const int last = static_cast<int>(values.size()) - 1;
    const auto atLeast = [&](std::uint64_t value) {
        const auto found = std::find_if(values.begin(), values.end(), [&](std::uint64_t v) { return v >= value; });
        return found == values.end() ? -1 : static_cast<int>(found - values.begin());
    };
    // With no value at or above f/8 the floor falls back to index 0.
    const int lowest = std::max(atLeast(FNumberF8), 0);
    const int foundCurrent = atLeast(aperture.currentValue);
    // A current value above every listed one is treated as the top entry.
    const int current = foundCurrent < 0 ? last : foundCurrent;
    // Example: for values [400,560,800,1100,1600] with current 1600 (index 4) and clicks 3, lowest
    // is 2 and target is max(1,2) = 2. The call returns 2, not 3.
    const int target = std::min(std::max(current - clicks, lowest), last);
    qDebug("FNumber %+d (of %+d) clicks from %d to %d", current - target, clicks,
           static_cast<int>(values.at(static_cast<std::size_t>(current))),
           static_cast<int>(values.at(static_cast<std::size_t>(target))));
    // With doIt false only the click count is worked out, which adjustExposure uses to probe.
    if (target != current && doIt)
        updateProperty_(PropertyCode::FNumber, values.at(static_cast<std::size_t>(target)), QStringLiteral("Setting new aperture..."));
    return current - target;
}

int SonyCamera::adjustIso(int clicks)
{
    const SCRSDK::DeviceProperty& iso = property(PropertyCode::Iso);
    if (iso.valueType != SCRSDK::DeviceProperty::ValueTypeUInt32Array) {
        qDebug("SonyCamera::adjustIso: unexpected value type 0x%x != 0x%x", iso.valueType,
               SCRSDK::DeviceProperty::ValueTypeUInt32Array);
        return 0;
    }
    const std::vector<std::uint64_t>& values = iso.values;
    if (values.size() < 2) {
        qDebug("SonyCamera::adjustIso: no ISO array; can't adjust");
        return 0;
    }
    // ISO AUTO at either end is no step of the range.
    int first = 0;
    int last = static_cast<int>(values.size()) - 1;
    if (isoOf(values.front()) == IsoAuto)
        ++first;
    if (isoOf(values.back()) == IsoAuto)
        --last;
    if (first > last)
        return 0;
    // Index order is rising ISO, so positive clicks raise ISO, the opposite direction to
    // adjustFNumber's index.
    int current = last; // a current value above every listed one stays at the top
    const std::uint64_t currentIso = isoOf(iso.currentValue);
    if (currentIso == IsoAuto) {
        // A current ISO AUTO is stepped from the lowest fixed ISO.
        current = first;
    } else {
        for (int index = first; index <= last; ++index) {
            if (isoOf(values.at(static_cast<std::size_t>(index))) >= currentIso) {
                current = index;
                break;
            }
        }
    }
    // The return value is how far ISO actually moved, which adjustExposure hands over to the
    // aperture.
    const int target = std::clamp(current + clicks, first, last);
    qDebug("iso %+d (of %+d) clicks from %d to %d", target - current, clicks,
           static_cast<int>(isoOf(values.at(static_cast<std::size_t>(current)))),
           static_cast<int>(isoOf(values.at(static_cast<std::size_t>(target)))));
    if (target != current)
        updateProperty_(PropertyCode::Iso, values.at(static_cast<std::size_t>(target)), QStringLiteral("Setting new ISO..."));
    return target - current;
}

int SonyCamera::adjustExposure(int clicks)
{
    qDebug("==========================");
    // Asking for 100 clicks with no change returns how many clicks would bring the aperture to its
    // f/8 floor.
    const int toF8 = adjustFNumber(100, false);
    int isoClicks = 0;
    // Whatever f/8 cannot absorb goes to ISO. Example: for clicks 3 and toF8 2, ISO is asked for
    // 1. If ISO moves 1, the aperture gets 2 clicks and the total is 3.
    if (toF8 != clicks) {
        qDebug("set to f/8: aperture wants %d clicks, so adjust ISO %d clicks", toF8, clicks - toF8);
        isoClicks = adjustIso(clicks - toF8);
    }
    // The aperture is given whatever ISO did not take, so a clamped ISO leaves the rest to the
    // aperture within its own limits.
    const int fClicks = clicks - isoClicks;
    if (toF8 + isoClicks != clicks)
        qDebug("iso did %d clicks, so adjust fNumber %d clicks", isoClicks, fClicks);
    const int apertureClicks = adjustFNumber(fClicks, true);
    // The changes count is the number of single steps sent, regardless of direction.
    const int changes = std::abs(apertureClicks) + std::abs(isoClicks);
    qDebug("adjusted aperture %d, iso %d, for %d of %d clicks (emit %d changes)", apertureClicks, isoClicks,
           apertureClicks + isoClicks, clicks, changes);
    emit exposureAdjusted(changes);
    return apertureClicks + isoClicks;
}

// ---- Display-driven settings -------------------------------------------------------------------

void SonyCamera::displayRate(double frequency)
{
    std::uint64_t shutter = 0;
    // A rate that is no positive, finite frequency gives no shutter.
    if (std::isfinite(frequency) && frequency > 0.0) {
        // Five is tried first, so a rate that is a multiple of both, such as 40 Hz, gets
        // ShutterFifth.
        if (wholeMultiple(frequency, 5.0))
            shutter = ShutterFifth;
        else if (wholeMultiple(frequency, 8.0))
            shutter = ShutterEighth;
    }
    if (shutter == 0) {
        qInfo("SonyCamera: didn't set a shutter speed for display refresh rate %.2f Hz", frequency);
        // Clearing the saved shutter also stops updateProperties from pushing a shutter at all.
        m_savedShutter = 0;
        return;
    }
    m_savedShutter = shutter;
    qInfo("SonyCamera: using shutter speed 1/%lld for display refresh rate %.2f Hz",
          static_cast<long long>(shutter & 0xFFFF), frequency);
    // When the camera is not ready, the same value is applied later by the walk in
    // updateProperties.
    updateProperty_(PropertyCode::ShutterSpeed, shutter, QStringLiteral("Setting saved shutter..."));
}

bool SonyCamera::displayColorTemp(int cct)
{
    const SCRSDK::DeviceProperty& temperature = property(PropertyCode::ColorTemperature);
    // The colour temperature must come as a three-entry range. Otherwise cct is only remembered,
    // and the walk in updateProperties calls back here with it on each pass.
    if (temperature.valueType != SCRSDK::DeviceProperty::ValueTypeUInt16Array || temperature.values.size() != 3) {
        m_displayCct = cct;
        return false;
    }
    // The range entries are taken as minimum, maximum and step, in that order.
    const auto minimum = static_cast<std::int64_t>(temperature.values.at(0));
    const auto maximum = static_cast<std::int64_t>(temperature.values.at(1));
    const auto step = static_cast<std::int64_t>(temperature.values.at(2));
    // Walk up while the distance falls, within what the camera offers; a zero step stops at once.
    std::int64_t best = CctSearchStart;
    std::int64_t nearest = -1;
    for (std::int64_t value = minimum; value <= maximum; value += step) {
        const std::int64_t distance = std::abs(value - cct);
        if (distance >= best)
            break;
        best = distance;
        nearest = value;
        if (step <= 0)
            break;
    }
    if (nearest < 0)
        return false;
    // cct is remembered only once a camera value has been found for it.
    m_displayCct = cct;
    if (static_cast<std::uint64_t>(nearest) == temperature.currentValue)
        return false;
    // White balance is put into colour-temperature mode first, because the temperature only takes
    // effect in that mode. Its result is ignored and only the temperature change is returned.
    updateProperty_(PropertyCode::WhiteBalance, WhiteBalanceColourTemperature, QStringLiteral("Setting white balance..."));
    return updateProperty_(PropertyCode::ColorTemperature, static_cast<std::uint64_t>(nearest),
                           QStringLiteral("Setting color temp..."));
}

// ---- Exposure memory ---------------------------------------------------------------------------

void SonyCamera::saveExposure()
{
    // The values are those last read by logSummary, not read from the camera here.
    m_savedAperture = m_currentAperture;
    m_savedIso = m_currentIso;
    m_savedShutter = m_currentShutter;
    // QSettings with no arguments uses the application's organisation and name, so the three keys
    // persist across runs.
    QSettings settings;
    settings.setValue(Key::SavedFNumber, static_cast<qulonglong>(m_savedAperture));
    settings.setValue(Key::SavedIso, static_cast<qulonglong>(m_savedIso));
    settings.setValue(Key::SavedShutter, static_cast<qulonglong>(m_savedShutter));
    qInfo("Saved Exposure parameters.");
}

void SonyCamera::useSavedExposure(bool useSaved)
{
    // Refusing also clears m_useSaved, so an earlier request to use the saved exposure is dropped.
    if (useSaved && (m_savedShutter == 0 || m_savedAperture == 0 || m_savedIso == 0)) {
        qInfo("Can't use saved exposure because a value is zero: shutter %lld aperture %lld iso %lld",
              static_cast<long long>(m_savedShutter), static_cast<long long>(m_savedAperture),
              static_cast<long long>(m_savedIso));
        m_useSaved = false;
        return;
    }
    m_useSaved = useSaved;
    // Only switching on triggers an update; switching off leaves the current exposure as it is.
    if (useSaved)
        updateProperties();
}

void SonyCamera::autoControlExposure(bool autoControl)
{
    // Takes effect at the next updateProperties pass, since nothing is sent here.
    m_autoControl = autoControl;
}

void SonyCamera::useRawImages(bool useRaw)
{
    m_rawImages = useRaw;
    // The walk resends the file type and, for JPEG, the quality.
    updateProperties();
}
