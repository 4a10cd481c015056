/*
 * Holds the controller's settings and observable state, with a setter for each one.
 * restoreSettings reads every stored value, with a default, and sends it through its setter, so
 * startup gets the same clamping and side effects as a change made from the interface. Most stored
 * setters go through storeSetting, which writes the field and SettingsSaves only when the request
 * differs from the field. The setter then may clear the resume step through resetResumeStep, and
 * it emits its change signal. Several options take effect only while developer options are on, so
 * setUseDebugOptions pushes each of them again to the camera controller, background worker and
 * image source. Status, progress, filename and similar state is held in memory only.
 */
#include "shell/Velotrimmer.h"

#include "common/SameValue.h"
#include "common/SettingReader.h"
#include "common/SettingsFormat.h"
#include "display/DisplayBase.h"
#include "display/Kestra.h"
#include "display/SimulatedDisplay.h"
#include "engine/Background.h"
#include "engine/TileGrader.h"
#include "instruments/CameraController.h"
#include "instruments/ImageSource.h"
#include "shell/FileLocations.h"
#include "shell/SettingKeys.h"

#include <QDebug>
#include <QVariant>

#include <algorithm>

namespace {

// Kestra eotfType strings that useSrgb recognises; any other string is treated like SdrPower.
const QString SdrPreserve = QStringLiteral("sdrPreserve");
const QString SdrPower = QStringLiteral("sdrPower");

// Smallest settings that keep the level spacing, the mesh and the progress fraction defined.
constexpr double MinStepSpacing = 0.1;
constexpr uint MinMeshCells = 1;
constexpr uint MinIterations = 1;

// Any other value type: plain equality (floating point values take common/SameValue.h's).
template <typename T>
bool sameValue(const T& a, const T& b)
{
    return a == b;
}

// Default for the stored file path: an empty string when FileLocations gives no documents folder.
QString defaultFolder()
{
    const QString documents = FileLocations::documentsFolder();
    // The trailing slash makes the folder accessor keep the documents folder itself.
    return documents.isEmpty() ? QString() : documents + QLatin1Char('/');
}

} // namespace

// A stored mode from an older or damaged store falls back to the colorimeter correction.
Velotrimmer::Mode Velotrimmer::validMode(uint value)
{
    // Any value from zero up to Template is cast straight to Mode, so the enum's values must run
    // without gaps up to Template; for example, Template + 1 becomes Linearity.
    return value <= Velotrimmer::Template ? static_cast<Velotrimmer::Mode>(value) : Velotrimmer::Linearity;
}

// Must run after m_cameraController exists, because setUseDebugOptions and setAutoControlExposure
// call it without a null check.
void Velotrimmer::restoreSettings()
{
    // A save of the settings that fails is said on the status line too, as a failure, also one
    // that failed before the controller was there to hear it (a device's, as it was made).
    connect(&SettingsSaves::instance(), &SettingsSaves::failed, this, &Velotrimmer::showFailure);
    if (const QString failure = SettingsSaves::instance().failure(); !failure.isEmpty())
        showFailure(failure);
    // The second argument of each value call is the default for a missing key, and its literal
    // type matches the setter's parameter, e.g. the unsigned 6500u for setTargetCCT.
    const SettingReader stored;
    setAmbientBlack(stored.value(Key::AmbientBlack, false));
    setTargetCCT(stored.value(Key::TargetCCT, 6500u));
    setTargetDuv(stored.value(Key::TargetDuv, 0.0));
    setGamma(stored.value(Key::Gamma, 2.4));
    setErrorAllowed(stored.value(Key::ErrorAllowed, 0.3));
    // This is clamped to the Kestra's lumaMax only if m_kestra is already set at this point;
    // otherwise the stored level is kept as it is.
    setBrightnessLevel(stored.value(Key::Brightness, 100u));
    setSteps(stored.value(Key::Steps, 17u));
    setStepSpacing(stored.value(Key::StepSpacing, 2.0));
    setReadDelay(stored.value(Key::ReadDelay, 1500u));
    setReadCount(stored.value(Key::ReadCount, 4u));
    // setFilepath keeps only the folder part of whatever path was stored.
    setFilepath(stored.value(Key::Filepath, defaultFolder()));
    setBalanceTargetRed(stored.value(Key::BalanceRed, 0.0));
    setBalanceTargetGreen(stored.value(Key::BalanceGreen, 0.0));
    setBalanceTargetBlue(stored.value(Key::BalanceBlue, 0.0));
    setTargetTime(stored.value(Key::TargetTime, QString()));
    setUseSrgb(stored.value(Key::UseSrgb, true));
    setTrust1stPoint(stored.value(Key::Trust1st, false));
    setHighGainLimit(stored.value(Key::HighGainLimit, 0.5));
    setLowGainLimit(stored.value(Key::LowGainLimit, 0.25));
    // Restored before the exposure, reflection, log and raw image settings, because their setters
    // read m_useDebugOptions to decide what they actually apply.
    setUseDebugOptions(stored.value(Key::Debug, false));
    setAutoControlExposure(stored.value(Key::AutoControlExposure, true));
    setRemoveReflections(stored.value(Key::RemoveReflections, false));
    setUseLogImages(stored.value(Key::LogImages, false));
    setUseRawImages(stored.value(Key::RawImages, false));
    setLinearGainBoost(stored.value(Key::LinearGainBoost, 2u));
    setRawInterpolation(stored.value(Key::RawInterpolation, 0u));
    setHighlightRecovery(stored.value(Key::Highlights, 1u));
    setBtCompliantIterations(stored.value(Key::BtCompliantIterations, 20u));
    setBtMinIterations(stored.value(Key::BtMinIterations, 50u));
    setBtMaxIterations(stored.value(Key::BtMaxIterations, 400u));
    setTileMeshWidth(stored.value(Key::TileMeshWidth, 20u));
    setTileMeshHeight(stored.value(Key::TileMeshHeight, 20u));
}

// ---- Persisted settings ------------------------------------------------------------------------

template <typename T>
bool Velotrimmer::storeSetting(T& field, const T& given, const T& kept, const QString& key)
{
    // Compares against the requested value, not the clamped one, so an out-of-range request whose
    // clamped result equals the field still stores and signals. Returns true only when it wrote,
    // which is what lets callers skip the resume reset and the signal.
    if (sameValue(field, given))
        return false;
    field = kept;
    SettingsSaves::store(key, QVariant::fromValue(kept));
    return true;
}

void Velotrimmer::resetResumeStep(ResetRule rule)
{
    // Decides whether a changed setting makes a partly finished run of the current mode invalid;
    // if so, the next run starts again from step zero.
    bool applies = false;
    switch (rule) {
    case ResetRule::Linearity:
        applies = m_mode == Linearity;
        break;
    case ResetRule::LinearitySimulated:
        // Settings that shape the simulated display's output only matter to a linearity run that
        // is driving that display.
        applies = m_mode == Linearity && m_display == m_simulatedDisplay;
        break;
    case ResetRule::Balance:
        applies = m_mode == Balance;
        break;
    case ResetRule::Uniformity:
        applies = uniformityMode();
        break;
    case ResetRule::Always:
        applies = true;
        break;
    }
    if (applies)
        setResumeStep(0);
}

void Velotrimmer::setFilepath(const QString& path)
{
    // Comparing folders means that choosing another file in the same folder stores nothing.
    const QString folder = FileLocations::folderOf(path);
    if (folder == m_filepath)
        return;
    m_filepath = folder;
    SettingsSaves::store(Key::Filepath, folder);
}

void Velotrimmer::setTargetCCT(uint targetCCT)
{
    // CCT requests are held between MinTargetCCT and MaxTargetCCT; a change only restarts a
    // linearity run on the simulated display.
    if (!storeSetting(m_targetCCT, targetCCT, std::clamp(targetCCT, MinTargetCCT, MaxTargetCCT), Key::TargetCCT))
        return;
    resetResumeStep(ResetRule::LinearitySimulated);
    emit targetCCTChanged(m_targetCCT);
}

void Velotrimmer::setTargetDuv(double targetDuv)
{
    // Duv is held symmetrically within ±MaxAbsTargetDuv.
    if (!storeSetting(m_targetDuv, targetDuv, std::clamp(targetDuv, -MaxAbsTargetDuv, MaxAbsTargetDuv), Key::TargetDuv))
        return;
    resetResumeStep(ResetRule::LinearitySimulated);
    emit targetDuvChanged();
}

void Velotrimmer::setReadDelay(uint readDelay)
{
    const uint clamped = std::clamp(readDelay, MinReadDelayMs, MaxReadDelayMs);
    // The grabber always hears the delay, so that it has it even when the setting is unchanged.
    onBackground([clamped](Background& background) { background.setReadDelay(static_cast<int>(clamped)); });
    // Unlike most setters, both the compared and the kept value are the clamped one, so an
    // out-of-range request that clamps to the current delay stores nothing.
    if (!storeSetting(m_readDelay, clamped, clamped, Key::ReadDelay))
        return;
    emit readDelayChanged(m_readDelay);
}

void Velotrimmer::setReadCount(uint readCount)
{
    // At least one reading per step; 0 is kept as 1.
    if (!storeSetting(m_readCount, readCount, std::clamp(readCount, 1u, MaxReadCount), Key::ReadCount))
        return;
    emit readCountChanged();
}

void Velotrimmer::setSteps(uint steps)
{
    // At least one step: a request of 0 stores 1 and restarts a linearity run.
    if (!storeSetting(m_steps, steps, std::max(steps, 1u), Key::Steps))
        return;
    resetResumeStep(ResetRule::Linearity);
    emit stepsChanged();
}

void Velotrimmer::setGamma(double gamma)
{
    if (!storeSetting(m_gamma, gamma, std::clamp(gamma, MinGamma, MaxGamma), Key::Gamma))
        return;
    resetResumeStep(ResetRule::LinearitySimulated);
    emit gammaChanged();
}

void Velotrimmer::setAmbientBlack(bool ambientBlack)
{
    if (!storeSetting(m_ambientBlack, ambientBlack, ambientBlack, Key::AmbientBlack))
        return;
    emit ambientBlackChanged();
}

void Velotrimmer::setStepSpacing(double stepSpacing)
{
    // Equal or falling levels would divide by zero when the curves are built.
    const double kept = stepSpacing > MinStepSpacing ? stepSpacing : MinStepSpacing;
    if (!storeSetting(m_stepSpacing, stepSpacing, kept, Key::StepSpacing))
        return;
    resetResumeStep(ResetRule::Linearity);
    emit stepSpacingChanged();
}

void Velotrimmer::setBrightnessLevel(uint brightnessLevel)
{
    // The cap applies only when a Kestra object exists; lumaMax is converted to uint before
    // storing.
    if (m_kestra && brightnessLevel > m_kestra->lumaMax())
        brightnessLevel = static_cast<uint>(m_kestra->lumaMax());
    if (!storeSetting(m_brightnessLevel, brightnessLevel, brightnessLevel, Key::Brightness))
        return;
    resetResumeStep(ResetRule::LinearitySimulated);
    emit brightnessLevelChanged();
}

bool Velotrimmer::useSrgb()
{
    // With no current Kestra, the processor's answer defaults to sRGB.
    bool processorAnswer = true;
    if (kestraIsCurrent()) {
        // The reported type is cached in m_kestraEotfType on each call.
        m_kestraEotfType = m_kestra->eotfType();
        if (m_kestraEotfType != SdrPreserve && m_kestraEotfType != SdrPower)
            qDebug("*** WARNING: unknown Kestra eotfType %s; assuming sdrPower ***", qUtf8Printable(m_kestraEotfType));
        processorAnswer = m_kestraEotfType == SdrPreserve;
    }
    // With developer options on, the stored flag overrides the processor; otherwise the stored
    // flag is ignored.
    return m_useDebugOptions ? m_useSrgb : processorAnswer;
}

void Velotrimmer::setUseSrgb(bool useSrgb)
{
    if (!storeSetting(m_useSrgb, useSrgb, useSrgb, Key::UseSrgb))
        return;
    resetResumeStep(ResetRule::Linearity);
    emit useSrgbChanged();
}

void Velotrimmer::setTrust1stPoint(bool trust1stPoint)
{
    if (!storeSetting(m_trust1stPoint, trust1stPoint, trust1stPoint, Key::Trust1st))
        return;
    resetResumeStep(ResetRule::Linearity);
    emit trust1stPointChanged();
}

void Velotrimmer::setStatusString(const QString& statusString)
{
    if (statusString == m_statusString)
        return;
    m_statusString = statusString;
    emit statusStringChanged();
}

void Velotrimmer::setStatus(int status)
{
    if (status == m_status)
        return;
    m_status = status;
    emit statusChanged();
}

void Velotrimmer::showFailure(const QString& text)
{
    setStatusString(text);
    // Status -1 marks a failure; setMode resets it to 0.
    setStatus(-1);
}

void Velotrimmer::setFilename(const QString& filename)
{
    if (filename == m_filename)
        return;
    m_filename = filename;
    emit filenameChanged();
}

void Velotrimmer::setCalibrationAvailable(bool calibrationAvailable)
{
    if (calibrationAvailable == m_calibrationAvailable)
        return;
    m_calibrationAvailable = calibrationAvailable;
    emit calibrationAvailableChanged();
}

void Velotrimmer::setProgress(double progress)
{
    if (sameValue(progress, m_progress))
        return;
    m_progress = progress;
    emit progressChanged();
}

void Velotrimmer::setResumeStep(uint resumeStep)
{
    if (resumeStep == m_resumeStep)
        return;
    m_resumeStep = resumeStep;
    emit resumeStepChanged();
}

void Velotrimmer::setErrorAllowed(double errorAllowed)
{
    if (!storeSetting(m_errorAllowed, errorAllowed, errorAllowed, Key::ErrorAllowed))
        return;
    emit errorAllowedChanged();
}

void Velotrimmer::setMode(Mode mode)
{
    // The empty string is passed to refuseWhileBusy and the refusal is logged only to debug
    // output.
    if (refuseWhileBusy(QString())) {
        qDebug("Can't switch modes while running!");
        return;
    }
    // A Mode that is out of range falls back to Linearity before the comparison.
    mode = validMode(mode);
    if (mode == m_mode)
        return;
    m_mode = mode;
    setStatus(0);
    setStatusString(QStringLiteral(" "));
    // A camera already in trouble says so as its mode comes up.
    showCameraTrouble();
    // Adjusters built for the previous mode are dropped before the new mode is stored and its data
    // fetched.
    deleteAdjusters();
    SettingsSaves::store(Key::Mode, static_cast<uint>(mode));
    // Uniformity modes need their LDM data loaded as soon as they are entered.
    if (uniformityMode())
        fetchLdms();
    // Any mode change restarts the run, whatever resumeStep held.
    setResumeStep(0);
    emit modeChanged();
}

void Velotrimmer::setBalanceTargetRed(double value)
{
    if (!storeSetting(m_balanceTargetRed, value, value, Key::BalanceRed))
        return;
    resetResumeStep(ResetRule::Balance);
    emit balanceTargetRedChanged();
}

void Velotrimmer::setBalanceTargetGreen(double value)
{
    if (!storeSetting(m_balanceTargetGreen, value, value, Key::BalanceGreen))
        return;
    resetResumeStep(ResetRule::Balance);
    emit balanceTargetGreenChanged();
}

void Velotrimmer::setBalanceTargetBlue(double value)
{
    if (!storeSetting(m_balanceTargetBlue, value, value, Key::BalanceBlue))
        return;
    resetResumeStep(ResetRule::Balance);
    emit balanceTargetBlueChanged();
}

void Velotrimmer::setTargetTime(const QString& targetTime)
{
    if (!storeSetting(m_targetTime, targetTime, targetTime, Key::TargetTime))
        return;
    emit targetTimeChanged();
}

void Velotrimmer::setFakeLdmVariation(double fakeLdmVariation)
{
    if (sameValue(fakeLdmVariation, m_fakeLdmVariation))
        return;
    m_fakeLdmVariation = fakeLdmVariation;
    emit fakeLdmVariationChanged();
}

void Velotrimmer::setColorimeterType(int colorimeterType)
{
    // The requested type is not passed on: it only decides whether switchInput is called, and the
    // signal follows the type read back afterwards, so a refused switch emits nothing.
    const int before = this->colorimeterType();
    if (colorimeterType == before)
        return;
    switchInput(); // refused, with the reason in the status line, while a run is under way
    if (this->colorimeterType() != before)
        emit colorimeterTypeChanged();
}

void Velotrimmer::setCameraType(int cameraType)
{
    // As with the colorimeter, switchCamera picks the camera itself; the request only triggers it.
    const int before = this->cameraType();
    if (cameraType == before)
        return;
    switchCamera(); // refused, with the reason in the status line, while a run is under way
    if (this->cameraType() != before)
        emit cameraTypeChanged();
}

void Velotrimmer::setOutputType(int outputType)
{
    // switchOutput likewise ignores the requested value beyond this comparison.
    const int before = this->outputType();
    if (outputType == before)
        return;
    switchOutput(); // refused, with the reason in the status line, while a run is under way
    if (this->outputType() != before)
        emit outputTypeChanged();
}

void Velotrimmer::setTileGraderProfiling(bool tileGraderProfiling)
{
    // Profiling is kept in memory only and is never stored.
    if (tileGraderProfiling == m_tileGraderProfiling)
        return;
    m_tileGraderProfiling = tileGraderProfiling;
    onTileGrader([tileGraderProfiling](TileGrader& grader) { grader.setProfiling(tileGraderProfiling); });
    emit tileGraderProfilingChanged();
}

void Velotrimmer::setCameraName(const QString& cameraName)
{
    if (cameraName == m_cameraName)
        return;
    m_cameraName = cameraName;
    emit cameraNameChanged();
    // The lens file list is refreshed after the name changes, since it depends on the camera.
    getLensFiles();
}

void Velotrimmer::setLensName(const QString& lensName)
{
    // There is no equality check: every call emits and stores, even for the same name.
    m_lensName = lensName;
    emit lensNameChanged();
    SettingsSaves::store(Key::LensName, lensName);
}

void Velotrimmer::setLensFile(const QString& lensFile)
{
    // A rejected file is neither kept nor stored.
    if (!acceptLensFile(lensFile)) {
        emit lensFileChanged(m_lensFile); // the interface shows again the choice that stands
        return;
    }
    m_lensFile = lensFile;
    emit lensFileChanged(lensFile);
    SettingsSaves::store(Key::LensFile, lensFile);
}

void Velotrimmer::setUseDebugOptions(bool useDebugOptions)
{
    if (useDebugOptions == m_useDebugOptions)
        return;
    m_useDebugOptions = useDebugOptions;
    emit useDebugOptionsChanged();
    emit useSrgbChanged();

    // Automatic exposure is forced on whenever developer options are off; otherwise it follows the
    // stored flag.
    m_cameraController->autoControlExposure(m_autoControlExposure || !useDebugOptions);
    // The stored flags stay untouched; only the applied values depend on developer options, so
    // turning the options back on restores them.
    const bool removeReflections = m_removeReflections && useDebugOptions;
    const bool logImages = m_useLogImages && useDebugOptions;
    onBackground([removeReflections, logImages](Background& background) {
        background.removeReflections(removeReflections);
        background.useLogImages(logImages);
    });
    // With no image source yet, only the emitted signals reflect the change.
    if (m_imageSource)
        m_imageSource->useRawImages(m_useRawImages && useDebugOptions);
    // These signals are emitted because the effective values may have flipped even though the
    // stored flags did not.
    emit removeReflectionsChanged();
    emit useLogImagesChanged();
    emit useRawImagesChanged();

    // Template mode needs developer options, so leaving them moves to Balance; setMode refuses
    // this while a run is busy, and the mode then stays Template.
    if (!useDebugOptions && m_mode == Template)
        setMode(Balance);
    setStatusString(useDebugOptions ? QStringLiteral("Developer options are on.")
                                    : QStringLiteral("Developer options are off."));
    SettingsSaves::store(Key::Debug, useDebugOptions);
}

void Velotrimmer::setHighGainLimit(double highGainLimit)
{
    if (!storeSetting(m_highGainLimit, highGainLimit, highGainLimit, Key::HighGainLimit))
        return;
    emit highGainLimitChanged();
}

void Velotrimmer::setLowGainLimit(double lowGainLimit)
{
    if (!storeSetting(m_lowGainLimit, lowGainLimit, lowGainLimit, Key::LowGainLimit))
        return;
    emit lowGainLimitChanged();
}

void Velotrimmer::setBtCompliantIterations(uint iterations)
{
    if (!storeSetting(m_btCompliantIterations, iterations, iterations, Key::BtCompliantIterations))
        return;
    emit btCompliantIterationsChanged();
}

void Velotrimmer::setBtMinIterations(uint iterations)
{
    if (!storeSetting(m_btMinIterations, iterations, iterations, Key::BtMinIterations))
        return;
    emit btMinIterationsChanged();
}

void Velotrimmer::setBtMaxIterations(uint iterations)
{
    // The progress of a uniformity run is a fraction of this number.
    if (!storeSetting(m_btMaxIterations, iterations, std::max(iterations, MinIterations), Key::BtMaxIterations))
        return;
    emit btMaxIterationsChanged();
}

void Velotrimmer::setTileMeshWidth(uint width)
{
    // Cell sizes are tile sizes divided by the mesh.
    if (!storeSetting(m_tileMeshWidth, width, std::max(width, MinMeshCells), Key::TileMeshWidth))
        return;
    emit tileMeshWidthChanged();
}

void Velotrimmer::setTileMeshHeight(uint height)
{
    if (!storeSetting(m_tileMeshHeight, height, std::max(height, MinMeshCells), Key::TileMeshHeight))
        return;
    emit tileMeshHeightChanged();
}

void Velotrimmer::setAutoControlExposure(bool autoControlExposure)
{
    if (autoControlExposure == m_autoControlExposure)
        return;
    m_autoControlExposure = autoControlExposure;
    emit autoControlExposureChanged();
    SettingsSaves::store(Key::AutoControlExposure, autoControlExposure);
    // The effective value is the flag OR "developer options off"; for example, flag false with
    // developer options off still leaves automatic exposure on.
    m_cameraController->autoControlExposure(autoControlExposure || !m_useDebugOptions);
}

void Velotrimmer::setRemoveReflections(bool removeReflections)
{
    const bool applied = removeReflections && m_useDebugOptions;
    // The background worker hears the applied value on every call, before the change check, so it
    // always has it.
    onBackground([applied](Background& background) { background.removeReflections(applied); });
    if (!storeSetting(m_removeReflections, removeReflections, removeReflections, Key::RemoveReflections))
        return;
    emit removeReflectionsChanged();
}

void Velotrimmer::setUseLogImages(bool useLogImages)
{
    const bool applied = useLogImages && m_useDebugOptions;
    // As with reflections, the worker is told before the change check, and only with developer
    // options on.
    onBackground([applied](Background& background) { background.useLogImages(applied); });
    if (!storeSetting(m_useLogImages, useLogImages, useLogImages, Key::LogImages))
        return;
    emit useLogImagesChanged();
}

void Velotrimmer::setUseRawImages(bool useRawImages)
{
    // The image source is told even when the flag is unchanged, and only if one exists.
    if (m_imageSource)
        m_imageSource->useRawImages(useRawImages && m_useDebugOptions);
    if (useRawImages == m_useRawImages)
        return;
    m_useRawImages = useRawImages;
    emit useRawImagesChanged();
    qDebug("Velotrimmer:useRawImages %d", useRawImages ? 1 : 0);
    SettingsSaves::store(Key::RawImages, useRawImages);
}

void Velotrimmer::setLinearGainBoost(uint linearGainBoost)
{
    // The grader is always told the boost, even when the stored value is unchanged.
    onTileGrader([linearGainBoost](TileGrader& grader) { grader.setLinearGainBoost(linearGainBoost); });
    if (!storeSetting(m_linearGainBoost, linearGainBoost, linearGainBoost, Key::LinearGainBoost))
        return;
    emit linearGainBoostChanged();
}

void Velotrimmer::setRawInterpolation(uint rawInterpolation)
{
    // The grader hears the interpolation on every call; storing happens only on change.
    onTileGrader([rawInterpolation](TileGrader& grader) { grader.setRawInterpolation(rawInterpolation); });
    if (!storeSetting(m_rawInterpolation, rawInterpolation, rawInterpolation, Key::RawInterpolation))
        return;
    emit rawInterpolationChanged();
}

void Velotrimmer::setHighlightRecovery(uint highlightRecovery)
{
    // The grader is updated before the change check, as with the other grader settings.
    onTileGrader([highlightRecovery](TileGrader& grader) { grader.setHighlightRecovery(highlightRecovery); });
    if (!storeSetting(m_highlightRecovery, highlightRecovery, highlightRecovery, Key::Highlights))
        return;
    emit highlightRecoveryChanged();
}

void Velotrimmer::setGainTweak(float gainTweak)
{
    // The tweak goes to the grader on every call but is held only in memory, not stored.
    onTileGrader([gainTweak](TileGrader& grader) { grader.setGainTweak(gainTweak); });
    if (sameValue(gainTweak, m_gainTweak))
        return;
    m_gainTweak = gainTweak;
    emit gainTweakChanged();
}

void Velotrimmer::appendLinearityLog(QString text)
{
    // Each entry is stamped with the current local time at Info level, and its other text fields
    // are left empty.
    m_linearityLog.appendEntry(QDateTime::currentDateTime(), QString(), LogModel::Info, QString(), text);
}

void Velotrimmer::clearLinearityLog()
{
    m_linearityLog.clear();
}

void Velotrimmer::updateStatusString(QString newString)
{
    // Passes straight through, so an unchanged string emits nothing.
    setStatusString(newString);
}
