/*
 * Picks the target LDM whose camera reading becomes the red, green and blue balance target, and
 * sets up, reports and summarizes a uniformity run over the wall's LDMs or, in Template mode, over
 * tile macropixels. Choosing a target goes through chooseTargetLdm, setSelectedLdm and an image
 * grab whose continuation is targetLdmGrabbed. That grab may repeat through adjustExposureClicks,
 * and acceptTargetLdm judges the final reading; m_targetLdmPending marks this whole sequence. A
 * run goes through startUniformity, setupBalance and buildBalancers or buildTemplaters;
 * adjustersBuilt then configures the calibrator and starts the workers, or cancelSetup undoes the
 * set-up. Both paths share m_adjusterSet, and each empties it before filling it.
 */
#include "shell/Velotrimmer.h"

#include "common/SettingsFormat.h"
#include "display/DisplayBase.h"
#include "engine/Calibrator.h"
#include "instruments/CameraController.h"
#include "instruments/ImageSource.h"
#include "shell/SettingKeys.h"

#include <QDebug>
#include <QScopedValueRollback>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace {

// The green level adjustExposureClicks steers the target LDM's reading toward.
constexpr int TargetExposureGreen = 175;
// How many green levels one exposure click is taken to move the reading; dividing the green
// shortfall by it gives the clicks to request.
constexpr double GreenPerClick = 20.0;
// The mesh test pattern: a faint mesh, so the cells show without hiding the picture; its dark
// cells take this gain in red and blue.
constexpr float MeshTestPatternAmount = 0.05f;
constexpr double MeshTestPatternDarkGain = -1.0;

} // namespace

// ---- Target LDM and tile -----------------------------------------------------------------------

void Velotrimmer::chooseTargetLdm(int ldmNumber)
{
    // Ignored while another operation runs, so a running grab or run keeps its adjusters.
    if (busy())
        return;
    // LDM numbers run from 1 to ldmCount; 0 and anything above are refused here with a failure
    // shown.
    if (ldmNumber < 1 || static_cast<uint>(ldmNumber) > m_display->ldmCount()) {
        qDebug("Velotrimmer::chooseTargetLdm(): no LDM #%d", ldmNumber);
        showFailure(QStringLiteral("There is no LDM #%1.").arg(ldmNumber));
        return;
    }
    setStatusString(QStringLiteral("Testing target LDM..."));
    // The pending flag makes acceptTargetLdm check the reading's range and lets
    // adjustExposureClicks change the camera; targetLdmGrabbed clears it at the end.
    m_targetLdmPending = true;
    setSelectedLdm(ldmNumber);
}

// Takes the first LDM, in LDM-number order, whose tile number matches; a negative tile number
// never matches, and no match is only logged.
void Velotrimmer::chooseTargetTile(int tileNumber)
{
    const uint count = m_display->ldmCount();
    for (uint number = 1; number <= count; ++number) {
        if (tileNumber >= 0 && m_display->ldm(number).tileNumber == static_cast<quint32>(tileNumber)) {
            qDebug("Velotrimmer::chooseTargetTile() -> LDM %d", number);
            chooseTargetLdm(static_cast<int>(number));
            return;
        }
    }
    qDebug("Velotrimmer::chooseTargetTile() didn't find LDM!");
}

void Velotrimmer::setSelectedLdm(int selectedLdm)
{
    if (busy())
        return;
    const bool valid = selectedLdm >= 1 && static_cast<uint>(selectedLdm) <= m_display->ldmCount();
    // 0 is accepted and means no selection: it is stored and announced, but nothing is grabbed.
    if (selectedLdm != 0 && !valid) {
        qDebug("setSelectedLDM: no LDM #%d", selectedLdm);
        m_targetLdmPending = false;
        return;
    }
    m_selectedLdm = selectedLdm;
    qDebug("setSelectedLDM #%d", selectedLdm);
    // The key carries the display's address, so each display keeps its own selected LDM.
    SettingsSaves::store(Key::SelectedLdm + m_display->address(), selectedLdm);
    emit selectedLdmChanged();
    if (selectedLdm == 0)
        return;

    deleteAdjusters();
    // The set holds only the chosen LDM, so the first macropixel read in targetLdmGrabbed is that
    // LDM.
    m_adjusterSet.appendRecord(m_display->ldm(static_cast<uint>(selectedLdm)));
    runNothing();
    m_aeCount = 0;
    // The grab reports through this continuation; when the grab cannot even start, the
    // continuation is called directly with false so the same clean-up runs.
    m_grabContinuation = [this](bool success) { targetLdmGrabbed(success); };
    if (!getImageLdmRGBData(false))
        targetLdmGrabbed(false);
}

void Velotrimmer::targetLdmGrabbed(bool success)
{
    // Each good grab may move the exposure and grab again, up to MaxExposureAdjustments times;
    // past that count the last reading is used as it is.
    if (success && !m_adjusterSet.macropixels().isEmpty()) {
        if (adjustExposureClicks()) {
            ++m_aeCount;
            qDebug("aeCount %d", m_aeCount);
            if (m_aeCount < MaxExposureAdjustments) {
                if (getImageLdmRGBData(false))
                    return;
                // A re-grab that cannot start counts as a failed reading.
                success = false;
            }
        }
    }
    if (success && !m_adjusterSet.macropixels().isEmpty()) {
        const Macropixel& target = *m_adjusterSet.macropixels().constFirst();
        if (acceptTargetLdm(target)) {
            setBalanceTargetRed(target.redObserved);
            setBalanceTargetGreen(target.greenObserved);
            setBalanceTargetBlue(target.blueObserved);
            setTargetTime(QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss yyyy-MM-dd")));
            qInfo("LDM #%d: %s", target.number, qUtf8Printable(m_display->dumpLdm(target.number)));
            // The exposure that gave the accepted target is saved; setupBalance later asks the
            // image source to use the saved exposure.
            m_imageSource->saveExposure();
        }
    } else {
        qWarning("Error: unable to get RGB values for selected LDM");
        showFailure(QStringLiteral("Unable to get RGB values for the target LDM."));
    }
    // Runs after success and failure alike: the single-LDM adjuster set is dropped and the pending
    // flag is cleared last.
    deleteAdjusters();
    endRunning();
    emit selectedLdmChanged();
    emit m_display->ldmDataChanged();
    m_targetLdmPending = false;
}

bool Velotrimmer::acceptTargetLdm(const Macropixel& ldm)
{
    // Outside the target sequence any reading is accepted; the range check applies only while
    // choosing a target.
    if (!m_targetLdmPending)
        return true;
    const int red = static_cast<int>(ldm.redObserved);
    const int green = static_cast<int>(ldm.greenObserved);
    const int blue = static_cast<int>(ldm.blueObserved);
    QString title;
    QString advice;
    // Darkness is checked first, so a reading dark in green but bright in red is reported as too
    // dark.
    if (green < TargetMinGreen || red < TargetMinRedBlue || blue < TargetMinRedBlue) {
        title = QStringLiteral("Target LDM too dark");
        advice = QStringLiteral("Increase camera\u2019s exposure or KESTRA\u2019s brightness");
    } else if (green > TargetMaxGreen || red > TargetMaxRedBlue || blue > TargetMaxRedBlue) {
        title = QStringLiteral("Target LDM too bright");
        advice = QStringLiteral("Decrease camera\u2019s exposure or KESTRA\u2019s brightness");
    } else {
        setStatusString(QStringLiteral("Using target LDM\u2019s RGB %1, %2, %3").arg(red).arg(green).arg(blue));
        return true;
    }
    showFailure(title);
    // Each chained arg fills the lowest placeholder still open, so the calls map to %1 through %8
    // in order, and the repeated %5 and %7 both take the red/blue bounds.
    emit showMessageBox(title,
                        QStringLiteral("This LDM's RGB values are %2, %3, %4. Target RGB values<br>must be between %5, "
                                       "%6, %5 and %7, %8, %7.<br><br>%1.<br>Aim for an exposure between middle gray "
                                       "and 75% peak white,<br>or a reading of +0.3 to +0.7 on the camera\u2019s "
                                       "exposure meter.")
                            .arg(advice)
                            .arg(red)
                            .arg(green)
                            .arg(blue)
                            .arg(TargetMinRedBlue)
                            .arg(TargetMinGreen)
                            .arg(TargetMaxRedBlue)
                            .arg(TargetMaxGreen));
    return false;
}

bool Velotrimmer::adjustExposureClicks()
{
    // Exposure is changed only while choosing a target and only when the camera controller is the
    // image source; true asks the caller to grab again.
    if (!m_targetLdmPending || m_imageSource != m_cameraController)
        return false;
    if (!m_autoControlExposure && m_useDebugOptions)
        return false;
    if (m_adjusterSet.macropixels().isEmpty())
        return false;
    const int green = static_cast<int>(m_adjusterSet.macropixels().constFirst()->greenObserved);
    // Example: green 115 gives (175 - 115) / 20 = 3 clicks; green 140 gives 1.75, rounded to 2;
    // green 180 gives -0.25, rounded to 0.
    const int clicks = static_cast<int>(std::round(static_cast<float>(TargetExposureGreen - green) / GreenPerClick));
    waitWhileRunning(m_exposureTiming.settleMs);
    qDebug("******* %+d clicks: green is %d  (target %d, diff %+d) *******", clicks, green, TargetExposureGreen,
           TargetExposureGreen - green);
    const bool changed = m_imageSource->changeExposure(clicks) != 0;
    qDebug("requested %+d clicks, got %schanges", clicks, changed ? "" : "NO ");
    if (changed)
        waitWhileRunning(m_exposureTiming.changedSettleMs);
    // Zero clicks returns whether anything changed; clicks requested but refused means the camera
    // is at its limit, so the failure is shown and the loop stops.
    if (clicks == 0 || changed)
        return changed;
    qDebug("exposure didn't change; camera at limits.");
    showFailure(QStringLiteral("Can't properly expose target LDM; please adjust KESTRA brightness."));
    return false;
}

void Velotrimmer::displayLdm(int ldmNumber)
{
    // Negative numbers are clamped to 0 before the dump.
    const uint number = static_cast<uint>(std::max(ldmNumber, 0));
    QString text = m_display->dumpLdm(number);
    // Errors are added only once every balance target is nonzero. Each is shown as a percentage
    // seven characters wide with three decimals, so 0.0123 reads "  1.230".
    if (m_balanceTargetRed != 0.0 && m_balanceTargetGreen != 0.0 && m_balanceTargetBlue != 0.0) {
        text += QStringLiteral(";  errors %1%, %2%, %3%")
                    .arg(100.0 * ldmRedError(ldmNumber), 7, 'f', 3, QLatin1Char(' '))
                    .arg(100.0 * ldmGreenError(ldmNumber), 7, 'f', 3, QLatin1Char(' '))
                    .arg(100.0 * ldmBlueError(ldmNumber), 7, 'f', 3, QLatin1Char(' '));
    }
    setStatusString(text);
    qInfo("%s", qUtf8Printable(text));
    // Logging is switched on for the adjuster with this number and off for every other one.
    setLoggableAdjuster(number);
}

void Velotrimmer::displayTile(int tileNumber)
{
    const uint number = static_cast<uint>(std::max(tileNumber, 0));
    const QString text = m_display->dumpTile(number);
    setStatusString(text);
    qInfo("%s", qUtf8Printable(text));
    setLoggableAdjuster(number);
}

void Velotrimmer::setLoggableAdjuster(uint number)
{
    for (Calibrator* adjuster : m_adjusterSet.adjusters())
        adjuster->setLoggable(adjuster->number() == number);
}

// The observed channel is passed as a member-function pointer, so the three wrappers below only
// choose the target and the DisplayBase accessor; negative numbers read as 0.
double Velotrimmer::ldmError(int ldmNumber, double target, double (DisplayBase::*observed)(uint))
{
    const uint number = static_cast<uint>(std::max(ldmNumber, 0));
    return relativeError((m_display->*observed)(number), target);
}

double Velotrimmer::ldmRedError(int ldmNumber)
{
    return ldmError(ldmNumber, m_balanceTargetRed, &DisplayBase::ldmRedObserved);
}

double Velotrimmer::ldmGreenError(int ldmNumber)
{
    return ldmError(ldmNumber, m_balanceTargetGreen, &DisplayBase::ldmGreenObserved);
}

double Velotrimmer::ldmBlueError(int ldmNumber)
{
    return ldmError(ldmNumber, m_balanceTargetBlue, &DisplayBase::ldmBlueObserved);
}

// ---- The wall's LDM configuration ------------------------------------------------------------

void Velotrimmer::fetchLdms()
{
    if (!uniformityMode())
        return;
    qInfo("Getting LDM configuration...");
    // Waits FetchLdmsDelayMs without showing the wait as a run, before asking the display.
    setRunningSilently(true);
    waitWhileRunning(FetchLdmsDelayMs);
    setRunningSilently(false);
    // The program may have begun to quit during the wait: no new request then.
    if (m_shutDown)
        return;
    // The question counter is read before the request and passed with its result to
    // noteDisplayAnswer.
    const quint64 question = m_displayQuestion;
    // m_layoutAsked stays true only for the fetch and is restored on every return;
    // fetchedOutputConfig reads it to tell this operator-asked read from the program's own reads.
    const QScopedValueRollback<bool> asked(m_layoutAsked, true);
    const ErrorType result = m_display->fetchOutputConfig();
    if (!result.ok())
        qWarning("Fetch LDMs failed: %s", qUtf8Printable(result.message));
    noteDisplayAnswer(result, question);
}

void Velotrimmer::fetchedOutputConfig()
{
    // The operator's lit tiles are lit again when he chose the mode or the output. A read the
    // program makes itself (the read at start, the poll, a read-back), of the same wall or of
    // another, shows the wall as the display lights it and sends nothing.
    if (m_mode == Template && m_layoutAsked)
        m_display->recallLitTiles();
}

void Velotrimmer::updateProgress()
{
    const QString items = m_mode == Template ? QStringLiteral("macropixels") : QStringLiteral("LDMs");
    uint active = 0;
    // The slowest running adjuster sets the progress; adjusters that have stopped are skipped.
    uint smallest = std::numeric_limits<uint>::max();
    for (Calibrator* adjuster : m_adjusterSet.adjusters()) {
        if (!adjuster->running())
            continue;
        ++active;
        smallest = std::min(smallest, adjuster->iteration());
    }
    // With no adjuster running there is no iteration to show.
    if (active == 0)
        return;
    // Example: running adjusters at iterations 3, 5 and 7 with m_btMaxIterations 20 give 3 / 20 =
    // 0.15.
    const double fraction = static_cast<double>(smallest) / static_cast<double>(m_btMaxIterations);
    const QString remaining = Calibrator::updateStatusTimeRemaining(m_runStartTime, fraction);
    // Iteration 0 is shown as setting initial gains. In that branch one arg call fills both %4
    // (items) and %5 (remaining time).
    const QString text = smallest == 0
                             ? QStringLiteral("%1 %2 of %3 %4: setting initial gains%5...")
                                   .arg(QStringLiteral("Uniformity"))
                                   .arg(active)
                                   .arg(m_configuredAdjusters)
                                   .arg(items, remaining)
                             : QStringLiteral("%1 %2 of %3 %4: iteration %5%6...")
                                   .arg(QStringLiteral("Uniformity"))
                                   .arg(active)
                                   .arg(m_configuredAdjusters)
                                   .arg(items)
                                   .arg(smallest)
                                   .arg(remaining);
    setStatusString(text);
    setProgress(fraction);
}

void Velotrimmer::setMeshTestPattern()
{
    const uint across = m_tileMeshWidth;
    const uint down = m_tileMeshHeight;
    std::vector<Macropixel> cells;
    // Each adjustable tile is cut into across × down cells in row-major order: with across 4,
    // index 6 is column 2, row 1.
    for (uint index = 1; index <= m_display->adjustableTileCount(); ++index) {
        const Tile& tile = m_display->adjustableTile(index);
        // A tile without area has no cells; a mesh of no cells has no cell size.
        if (!(tile.width > 0.0f && tile.height > 0.0f) || across == 0 || down == 0)
            continue;
        const float cellWidth = tile.width / float(across);
        const float cellHeight = tile.height / float(down);
        for (uint i = 0; i < across * down; ++i) {
            Macropixel cell(0, float(i % across) * cellWidth + tile.x, float(i / across) * cellHeight + tile.y,
                            cellWidth, cellHeight);
            cell.name = tile.name;
            cell.tileNumber = tile.number;
            const Macropixel* ldm = m_display->findLdm(tile.number, int(cell.x), int(cell.y));
            // An existing comment covers the 0 case; a found LDM gives its number here.
            cell.indexInTile = ldm ? ldm->number : 0; // 0: in no LDM, so not uploaded
            // The parity comes from wall coordinates, so the board runs on across tile borders.
            const auto cx = qint64(cell.x / cellWidth);
            const auto cy = qint64(cell.y / cellHeight);
            // Cells whose column plus row is even are dark; the rest keep gain 0.
            const double gain = (cx + cy) % 2 == 0 ? MeshTestPatternDarkGain : 0.0;
            cell.redGain = gain;
            cell.blueGain = gain;
            cells.push_back(std::move(cell));
        }
    }
    // The list points into cells, which is not resized after this and outlives the send.
    QList<Macropixel*> list;
    list.reserve(qsizetype(cells.size()));
    for (Macropixel& cell : cells)
        list.append(&cell);
    const ErrorType result = m_display->setMeshRGBs(list, MeshTestPatternAmount);
    if (!result.ok())
        showFailure(tr("Mesh test pattern not sent: %1").arg(result.message));
}

// ---- Uniformity set-up -------------------------------------------------------------------------

bool Velotrimmer::refuseUniformityDevices()
{
    // A template run photographs tiles, which the dummy camera cannot: refused before its mesh
    // goes to the processor, not failed after.
    if (m_mode != Template || !m_imageSource->isDummy())
        return false;
    const QString text = QStringLiteral("High Resolution Uniformity not started: %1. Uncheck \"Dummy camera\" in "
                                        "Preferences, Alternate Devices.")
                             .arg(dummyCameraSeesNoTiles());
    // True means refused; the reason goes to the log and the status line.
    qInfo("%s", qUtf8Printable(text));
    setStatusString(text);
    return true;
}

bool Velotrimmer::setupBalance()
{
    if (!uniformityMode() || refuseUniformityDevices())
        return false;
    if (m_display->ldmCount() == 0) {
        showFailure(QStringLiteral("The display has no LDMs to adjust."));
        return false;
    }
    // The target's saved exposure is used from here on; cancelSetup turns this off again.
    m_imageSource->useSavedExposure(true);
    // updateProgress estimates the time remaining from this start time.
    m_runStartTime = QDateTime::currentDateTime();
    if (m_mode == Template)
        qInfo("Adjustable Tiles: %d,  Ldms: %d", m_display->adjustableTileCount(), m_display->adjustableLdmCount());
    const bool built = m_mode == Balance ? buildBalancers() : buildTemplaters();
    if (!built)
        return false;
    // Building may still be in progress: an empty set counts as nothing to adjust only once the
    // builder has stopped.
    if (!m_adjusterBuilder.isBuilding() && m_adjusterSet.isEmpty()) {
        showFailure(QStringLiteral("Nothing to adjust: the display has no adjustable LDMs or tiles."));
        return false;
    }
    return true;
}

bool Velotrimmer::startUniformity()
{
    if (!setupBalance())
        return false;
    // Stop is offered while the adjusters are built; the calibrator starts when they are.
    announceRunning();
    // Shows the builder's counts at the start; showSetupProgress rewrites the same line as
    // building advances.
    showSetupProgress(m_adjusterBuilder.built(), m_adjusterBuilder.total());
    return true;
}

void Velotrimmer::showSetupProgress(qsizetype built, qsizetype total)
{
    setStatusString(tr("Preparing adjusters: %1 of %2 %3...").arg(built).arg(total).arg(m_adjusterBuilder.items()));
}

void Velotrimmer::adjustersBuilt()
{
    // A run that was stopped, or a program that is quitting, does not start the calibrator.
    if (!m_running || m_shutDown)
        return;
    configureBalancers_(m_mode);
    startWorkers();
}

void Velotrimmer::cancelSetup()
{
    // Acts only while adjusters are being built; a started run is not touched here.
    if (!m_adjusterBuilder.isBuilding())
        return;
    m_adjusterBuilder.cancel();
    qInfo("Uniformity set-up stopped after %lld of %lld %s.", static_cast<long long>(m_adjusterBuilder.built()),
          static_cast<long long>(m_adjusterBuilder.total()), qUtf8Printable(m_adjusterBuilder.items()));
    deleteAdjusters();
    m_imageSource->useSavedExposure(false);
    showFailure(QStringLiteral("%1 cancelled before it started.").arg(QStringLiteral("Uniformity")));
}

AdjusterSettings Velotrimmer::adjusterSettings() const
{
    AdjusterSettings settings;
    settings.targets = {m_balanceTargetRed, m_balanceTargetGreen, m_balanceTargetBlue};
    // Removing reflections drops the read delay to 0.
    settings.readDelay = m_removeReflections ? 0u : m_readDelay;
    settings.highGainLimit = m_highGainLimit;
    settings.lowGainLimit = m_lowGainLimit;
    settings.compliantIterations = m_btCompliantIterations;
    settings.minIterations = m_btMinIterations;
    settings.maxIterations = m_btMaxIterations;
    return settings;
}

bool Velotrimmer::buildBalancers()
{
    deleteAdjusters();
    // Always reports success; an empty result is judged by setupBalance.
    m_adjusterBuilder.startBalance(m_adjusterSet, *m_display, adjusterSettings());
    return true;
}

bool Velotrimmer::buildTemplaters()
{
    deleteAdjusters();
    qInfo("buildTemplaters after deletion: %lld balancers, %lld ldms",
          static_cast<long long>(m_adjusterSet.adjusters().size()),
          static_cast<long long>(m_adjusterSet.macropixels().size()));
    // The builder may refuse a template run with a reason, which is shown as the failure.
    const std::optional<QString> refusal =
        m_adjusterBuilder.startTemplate(m_adjusterSet, *m_display, adjusterSettings(), {m_tileMeshWidth, m_tileMeshHeight});
    if (refusal) {
        showFailure(*refusal);
        return false;
    }
    return true;
}

void Velotrimmer::configureBalancers_(Mode mode)
{
    if (m_adjusterSet.isEmpty())
        return;
    // m_configuredAdjusters is the count that updateProgress and summarizeUniformity divide by or
    // show.
    m_configuredAdjusters = static_cast<uint>(m_adjusterSet.size());
    m_display->setCycling(false);
    setTask(mode == Balance ? Calibrator::Balance : Calibrator::Template);

    // The adjusters were configured with these settings as they were built.
    const AdjusterSettings settings = m_adjusterBuilder.settings();
    const QList<Calibrator*> adjusters = m_adjusterSet.adjusters();
    const QList<Macropixel*> macropixels = m_adjusterSet.macropixels();
    const QList<Tile*> tiles = m_adjusterSet.tiles();
    // The lambda copies mode, the settings and the three lists, so it reads no member of this
    // object when it runs.
    onCalibrator([=](Calibrator& calibrator) {
        calibrator.setMode(mode);
        settings.applyTo(calibrator);
        calibrator.setLoggable(true);
        calibrator.setAdjusters(adjusters);
        calibrator.setMacropixels(macropixels);
        calibrator.setTiles(tiles);
    });
}

void Velotrimmer::summarizeUniformity()
{
    const QList<Calibrator*>& adjusters = m_adjusterSet.adjusters();
    if (adjusters.isEmpty()) {
        qInfo("%s had no adjusters; nothing to summarize.", "Uniformity");
        return;
    }
    uint fewestIterations = std::numeric_limits<uint>::max();
    uint mostIterations = 0;
    qint64 iterationSum = 0;
    uint fewestPoints = std::numeric_limits<uint>::max();
    uint mostPoints = 0;
    qint64 pointSum = 0;
    for (Calibrator* adjuster : adjusters) {
        const uint iterations = adjuster->iteration();
        // Points are counted with an allowed error of 0.0.
        const uint points = adjuster->pointsWithinError(0.0);
        fewestIterations = std::min(fewestIterations, iterations);
        mostIterations = std::max(mostIterations, iterations);
        iterationSum += iterations;
        fewestPoints = std::min(fewestPoints, points);
        mostPoints = std::max(mostPoints, points);
        pointSum += points;
    }
    // Averages use integer division: iterations 4, 6 and 11 give "4 - 11 iterations; 7 on
    // average".
    qInfo("%s took %d - %d iterations; %lld on average.", "Uniformity", fewestIterations, mostIterations,
          static_cast<long long>(iterationSum / adjusters.size()));
    // Points are averaged over m_configuredAdjusters rather than over the list; a zero count
    // prints n/a instead of dividing.
    if (m_configuredAdjusters == 0)
        qInfo("%s had %d - %d weighted points; n/a on average.", "Uniformity", fewestPoints, mostPoints);
    else
        qInfo("%s had %d - %d weighted points; %d on average.", "Uniformity", fewestPoints, mostPoints,
              static_cast<int>(pointSum / m_configuredAdjusters));
}
