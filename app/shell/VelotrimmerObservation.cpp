/*
 * Turns camera photos into observed colours for the lit LDMs or tiles. A caller stores a
 * continuation in m_grabContinuation and then starts a capture with getImageLdmRGBData or
 * getImageTileRGBData. The capture works out the lit array's size with arrayGeometry, hands it to
 * the Background through a queued call, records the capture kind in m_grabKind and emits
 * grabImageData. The reply arrives at grabImageDataDone, which uses mapAverages to write each
 * cell's average into the matching records and then calls the continuation. If a capture cannot
 * start, its caller calls its own second part with false.
 */
#include "shell/Velotrimmer.h"

#include "display/DisplayBase.h"
#include "engine/Background.h"
#include "instruments/ImageSource.h"
#include "shell/SettingKeys.h"

#include <QDebug>
#include <QDir>
#include <QSettings>

#include <algorithm>
#include <limits>

namespace {

// Used both when a capture starts and when its averages come back, so either stage fails the run
// with the same reason.
const QString NoCellsInLitArray = QStringLiteral("the lit LDMs hold no array of cells to photograph");

} // namespace

ErrorType Velotrimmer::blankDisplay(bool blank)
{
    // Blanking means switching the lit LDMs off, so the flag is inverted.
    return m_display->lightLitLdms(!blank);
}

bool Velotrimmer::usingRawImages() const
{
    // Raw images take effect only while debug options are also on.
    return m_useRawImages && m_useDebugOptions;
}

// ---- Camera observations -----------------------------------------------------------------------

QString Velotrimmer::dummyCameraSeesNoTiles()
{
    // Serves as the run-failure reason for tile observation.
    return QStringLiteral("the dummy camera cannot photograph tiles");
}

bool Velotrimmer::getImageLdmRGBData(bool verbose)
{
    if (m_display->ldmCount() == 0) {
        // Returns false without failing the run. Callers that set a continuation then call their
        // second part with false themselves.
        qInfo("Velotrimmer::getImageLdmRGBData: No LDMs found, so no capture or processing performed.");
        return false;
    }
    // There is no real grab with the dummy camera: fake RGBs are requested, copied into the
    // adjuster records, and the continuation runs right away with true, before this call returns.
    if (m_imageSource->isDummy()) {
        m_lastGrabVerbose = verbose;
        if (verbose)
            qInfo("Dummy camera used; \"capture\" succeeded.");
        emit m_display->needFakeLdmRGBsChanged();
        QList<Macropixel*> records = m_adjusterSet.macropixels();
        m_display->getLdmObservedRGBs(records);
        emit m_display->ldmDataChanged();
        if (m_grabContinuation)
            m_grabContinuation(true);
        return true;
    }
    // Lit LDM 1 gives the cell size. An LDM capture has one average per cell, so its subarray is 1
    // x 1.
    const Macropixel& reference = m_display->litLdm(1);
    const int width = static_cast<int>(reference.width);
    const int height = static_cast<int>(reference.height);
    return describeArrayAndGrab(width, height, 1, 1, GrabLdms, verbose, "LDM");
}

bool Velotrimmer::getImageTileRGBData(bool verbose)
{
    if (m_display->tileCount() == 0) {
        qInfo("Velotrimmer::getImageTileRGBData: No Tiles found, so no capture or processing performed.");
        return false;
    }
    // Unlike LDMs, tiles have no fake values, so the dummy camera always refuses here.
    if (m_imageSource->isDummy()) {
        if (verbose)
            qInfo("Dummy camera used; tile \"capture\" cannot be done.");
        return false;
    }
    const Tile& reference = m_display->litTile(1);
    const int width = static_cast<int>(reference.width);
    const int height = static_cast<int>(reference.height);
    // Each tile cell is split into the mesh's columns and rows, one average per mesh cell.
    return describeArrayAndGrab(width, height, static_cast<int>(m_tileMeshWidth), static_cast<int>(m_tileMeshHeight),
                                GrabTiles, verbose, "Tile");
}

bool Velotrimmer::describeArrayAndGrab(int width, int height, int subColumns, int subRows, int kind, bool verbose,
                                       const char* what)
{
    // Checked before arrayGeometry, which divides the lit extents by these sizes.
    if (width == 0 || height == 0) {
        qWarning("Error: reference %s has a zero dimension: %d w, %d h", what, width, height);
        failRun(QStringLiteral("the reference %1 has a zero dimension").arg(QLatin1String(what)));
        return false;
    }
    const std::optional<ArrayGeometry> geometry = arrayGeometry(width, height);
    if (!geometry) {
        failRun(NoCellsInLitArray);
        return false;
    }
    if (verbose)
        qInfo("%s array is %d x %d (one %s is %d x %d)", what, geometry->columns, geometry->rows, what, width, height);
    ImageSource* source = m_imageSource;
    // Captures copies, because the call runs later on the Background's thread.
    onBackground([source, geometry = *geometry, subColumns, subRows](Background& background) {
        background.setImageSource(source);
        background.setArrayInfo(geometry.columns, geometry.rows, geometry.aspect);
        background.setSubarrayInfo(subColumns, subRows);
    });
    // mapAverages reads this to choose the matching reference when the reply arrives.
    m_grabKind = kind;
    m_lastGrabVerbose = verbose;
    emit grabImageData(verbose);
    return true;
}

std::optional<Velotrimmer::ArrayGeometry> Velotrimmer::arrayGeometry(int width, int height) const
{
    // With no lit LDM the extents hold their sentinels (minimum above maximum); their difference
    // is taken in 64 bits so that it cannot overflow.
    const qint64 spanX = qint64(m_display->maxLitLdmX()) - m_display->minLitLdmX();
    const qint64 spanY = qint64(m_display->maxLitLdmY()) - m_display->minLitLdmY();
    // For example, lit LDMs spanning x 0 to 1920 and y 0 to 1080, with 240 x 270 cells, give 8
    // columns, 4 rows and an aspect of about 1.78. A span shorter than one cell gives 0, and the
    // array is refused.
    const qint64 columns = spanX > 0 ? spanX / width : 0;
    const qint64 rows = spanY > 0 ? spanY / height : 0;
    // Counts that do not fit in an int are refused too, so the casts below cannot truncate.
    if (columns <= 0 || rows <= 0 || columns > std::numeric_limits<int>::max() || rows > std::numeric_limits<int>::max()) {
        qWarning("Error: the lit array holds no cells: %lld columns, %lld rows (lit LDMs span %lld w, %lld h; "
                 "one cell is %d w, %d h)",
                 static_cast<long long>(std::max<qint64>(columns, 0)), static_cast<long long>(std::max<qint64>(rows, 0)),
                 static_cast<long long>(spanX), static_cast<long long>(spanY), width, height);
        return std::nullopt;
    }
    return ArrayGeometry{static_cast<int>(columns), static_cast<int>(rows),
                         static_cast<float>(spanX) / static_cast<float>(spanY)};
}

void Velotrimmer::grabImageDataDone(bool success, QList<cv::Mat*>* averagesArrayList, const QString& failure)
{
    // A grab that succeeded can still fail when its averages are mapped. A failed grab with an
    // empty reason fails no run here, and the continuation decides what happens next.
    if (success)
        success = mapAverages(averagesArrayList);
    // A failed grab fails the run for the reason of its last try (a display that was not
    // blanked, a camera without a photo, a photo the grader refused), not the camera's in general.
    else if (!failure.isEmpty())
        failRun(failure);
    if (m_grabContinuation)
        m_grabContinuation(success);
}

bool Velotrimmer::mapAverages(const QList<cv::Mat*>* averages)
{
    // The reply is checked against the reference of its own kind: its sizes divide the extents.
    const bool tiles = m_grabKind == GrabTiles;
    int width = 0;
    int height = 0;
    if (tiles) {
        const Tile& reference = m_display->litTile(1);
        width = static_cast<int>(reference.width);
        height = static_cast<int>(reference.height);
    } else {
        const Macropixel& reference = m_display->litLdm(1);
        width = static_cast<int>(reference.width);
        height = static_cast<int>(reference.height);
    }
    // A null list of averages is refused here, before cellOf reads it.
    if (width == 0 || height == 0 || !averages) {
        qWarning("Error: no averages (%p), or reference %s has a zero dimension: %d w, %d h",
                 static_cast<const void*>(averages), tiles ? "Tile" : "LDM", width, height);
        failRun(QStringLiteral("the photo gave no averages for the lit %1s").arg(tiles ? "tile" : "LDM"));
        return false;
    }
    const std::optional<ArrayGeometry> geometry = arrayGeometry(width, height);
    if (!geometry) {
        failRun(NoCellsInLitArray);
        return false;
    }
    const int columns = geometry->columns;
    const int minX = m_display->minLitLdmX();
    const int minY = m_display->minLitLdmY();
    // The cell under an item's centre holds its average.
    auto cellOf = [&](float x, float y) -> const cv::Mat* {
        // Coordinates are shifted by half a cell before dividing. For example, with width 240,
        // minX 0 and x 300: (120 + 300) / 240 = 1.75, which truncates to column 1.
        const int column = static_cast<int>((static_cast<float>(width / 2) + x - static_cast<float>(minX)) / static_cast<float>(width));
        const int row = static_cast<int>((static_cast<float>(height / 2) + y - static_cast<float>(minY)) / static_cast<float>(height));
        // Averages are row-major: row 2 of an 8-column array at column 1 gives index 17. An index
        // past the list's end yields no cell.
        const qsizetype index = static_cast<qsizetype>(row) * columns + column;
        if (column < 0 || row < 0 || column >= columns || index >= averages->size())
            return nullptr;
        return averages->at(index);
    };

    if (!tiles) {
        const uint count = m_display->ldmCount();
        for (uint number = 1; number <= count; ++number) {
            const Macropixel& ldm = m_display->ldm(number);
            if (!ldm.isOn())
                continue;
            const cv::Mat* cell = cellOf(ldm.x, ldm.y);
            // An LDM that is off, has no cell, or whose cell is empty or not three 32-bit float
            // channels keeps its previous observed values.
            if (!cell || cell->empty() || cell->type() != CV_32FC3)
                continue;
            // Only element (0,0) is read, since LDM cells are 1 x 1. Channel 2 goes to red and
            // channel 0 to blue.
            const cv::Vec3f pixel = cell->at<cv::Vec3f>(0, 0);
            m_display->setLdmRGBObserved(number, pixel[2], pixel[1], pixel[0]);
        }
        emit m_display->ldmDataChanged();
        // Copies the new observations into the adjusters' own macropixel records.
        if (!m_adjusterSet.macropixels().isEmpty()) {
            QList<Macropixel*> records = m_adjusterSet.macropixels();
            m_display->getLdmObservedRGBs(records);
        }
        return true;
    }

    // A tile must have one LDM record per mesh cell. For example, a 4 x 3 mesh needs 12, and a
    // tile with any other count is skipped with a warning.
    const qsizetype cells = static_cast<qsizetype>(m_tileMeshWidth) * m_tileMeshHeight;
    for (Tile* tile : m_adjusterSet.tiles()) {
        if (!tile->lit)
            continue;
        if (tile->ldms.size() != cells) {
            qWarning("grabImageDataDone(): tile %d mpel count is %lld, not %zu!", tile->number,
                     static_cast<long long>(tile->ldms.size()), static_cast<size_t>(cells));
            continue;
        }
        const cv::Mat* cell = cellOf(tile->x, tile->y);
        // The tile's cell must hold at least a mesh-sized grid of averages. If not, the tile is
        // skipped, and the mapping still reports success.
        if (!cell || cell->type() != CV_32FC3 || cell->rows < static_cast<int>(m_tileMeshHeight)
            || cell->cols < static_cast<int>(m_tileMeshWidth))
            continue;
        for (uint row = 0; row < m_tileMeshHeight; ++row) {
            for (uint column = 0; column < m_tileMeshWidth; ++column) {
                const cv::Vec3f pixel = cell->at<cv::Vec3f>(static_cast<int>(row), static_cast<int>(column));
                // Records are row-major within the tile: with a mesh 4 wide, row 1 and column 2
                // give record 6.
                Macropixel* record = tile->ldms.at(static_cast<qsizetype>(row * m_tileMeshWidth + column));
                record->redObserved = pixel[2];
                record->greenObserved = pixel[1];
                record->blueObserved = pixel[0];
            }
        }
    }
    return true;
}

void Velotrimmer::getLdmsObserved()
{
    // Outside a run, the request is ignored and ldmsObserved is never emitted.
    if (!m_running)
        return;
    // With a real camera, the result arrives asynchronously through getLdmsObservedPart2. The
    // dummy camera answers synchronously below.
    if (!m_imageSource->isDummy()) {
        m_grabContinuation = [this](bool ok) { getLdmsObservedPart2(ok); };
        if (!getImageLdmRGBData(false))
            getLdmsObservedPart2(false);
        return;
    }
    emit m_display->needFakeLdmRGBsChanged();
    QList<Macropixel*> records = m_adjusterSet.macropixels();
    m_display->getLdmObservedRGBs(records);
    emit ldmsObserved(m_adjusterSet.macropixels());
}

void Velotrimmer::getLdmsObservedPart2(bool ok)
{
    if (ok) {
        emit ldmsObserved(m_adjusterSet.macropixels());
        return;
    }
    qWarning("Velotrimmer::getLdmsObservedPart2() failed; terminating balance");
    failRun(QStringLiteral("the camera could not observe the LDMs"));
}

void Velotrimmer::getTilesObserved()
{
    if (!m_running)
        return;
    // Tiles are observed only in Template mode, and only with a real camera. Every other case
    // fails the run.
    if (m_mode == Template && !m_imageSource->isDummy()) {
        m_grabContinuation = [this](bool ok) { getTilesObservedPart2(ok); };
        if (!getImageTileRGBData(true))
            getTilesObservedPart2(false);
        return;
    }
    qWarning(m_mode == Template ? "getTilesObserved: not usable with dummy camera." : "getTilesObserved: not Template mode.");
    failRun(m_mode == Template ? dummyCameraSeesNoTiles() : QStringLiteral("tiles are observed only in High Resolution Uniformity"));
}

void Velotrimmer::getTilesObservedPart2(bool ok)
{
    if (ok) {
        emit tilesObserved(m_adjusterSet.tiles());
        return;
    }
    qWarning("Velotrimmer::getTilesObservedPart2() failed; terminating balance");
    failRun(QStringLiteral("the camera could not observe the tiles"));
}

// ---- Capture-and-processing test -----------------------------------------------------------------

void Velotrimmer::grabImage(bool verbose)
{
    // A refused start leaves the status untouched.
    if (refuseStart())
        return;
    m_grabTestTimer.start();
    if (verbose)
        qInfo("##### Image capture and processing test #####");
    // Puts the shell into a running state with no calibrator task, so failRun records its reason
    // in m_runFailure for the status line below.
    runNothing();
    m_runFailure.clear();
    m_grabContinuation = [this](bool success) { grabImagePart2(success); };
    // Only the balance run measures LDMs; the other modes work on tiles.
    const bool started = m_mode == Balance ? getImageLdmRGBData(verbose) : getImageTileRGBData(verbose);
    // A capture that cannot start ends the test as failed, so that the interface is not left busy.
    if (!started)
        grabImagePart2(false);
}

void Velotrimmer::grabImagePart2(bool success)
{
    // The run ends before the status is set, and m_runFailure keeps whatever the capture recorded.
    endRunning();
    if (m_lastGrabVerbose)
        qInfo("##### Capture and processing test done in %.3f seconds #####",
              static_cast<double>(m_grabTestTimer.elapsed()) / 1000.0);
    if (success)
        setStatusString(QStringLiteral("Image capture and processing succeeded."));
    else if (!m_runFailure.isEmpty())
        setStatusString(QStringLiteral("Image capture or processing failed: %1.").arg(m_runFailure));
    else
        setStatusString(QStringLiteral("Image capture or processing failed."));
    // 1 means success and -1 means failure. runNothing had set the status to 0 while the test ran.
    setStatus(success ? 1 : -1);
}
