/*
 * Builds the adjusters of a run into an AdjusterSet and deletes old ones a slice at a time, driven
 * by one zero-interval single-shot timer that each slice restarts while work remains. A start
 * first cancels any build, hands the set's previous contents to the release queue, reserves room
 * and starts the timer. workSlice always empties the release queue before it builds anything, so a
 * new build begins only after the old objects are gone. The progressed, released and finished
 * signals report from workSlice, except that a build of nothing completes inside start.
 */
#include "shell/AdjusterBuilder.h"

#include "display/DisplayBase.h"
#include "engine/Calibrator.h"

#include <QDebug>
#include <QElapsedTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

AdjusterBuilder::AdjusterBuilder(QObject* parent)
    : QObject(parent)
{
    // Single-shot with no interval: each slice runs on a later turn of the event loop, so input
    // and painting run between slices.
    m_slices.setSingleShot(true);
    m_slices.setInterval(0);
    connect(&m_slices, &QTimer::timeout, this, &AdjusterBuilder::workSlice);
}

void AdjusterBuilder::returnFreedPages()
{
#if defined(__GLIBC__)
    // glibc only; with other C libraries this does nothing.
    malloc_trim(0);
#endif
}

void AdjusterBuilder::startBalance(AdjusterSet& set, DisplayBase& display, const AdjusterSettings& settings)
{
    // One adjuster per adjustable LDM, so the total is their count.
    start(Kind::Balance, set, display, settings, display.adjustableLdmCount());
}

std::optional<QString> AdjusterBuilder::startTemplate(AdjusterSet& set, DisplayBase& display,
                                                      const AdjusterSettings& settings, const Mesh& mesh)
{
    // A refused template still ends a build in progress, but the set is left as it is, because
    // only start releases it.
    cancel();
    const uint tiles = display.adjustableTileCount();
    for (uint k = 1; k <= tiles; ++k) {
        const Tile& tile = display.adjustableTile(k);
        // A tile without an LDM grid cannot be divided into cells that fit its LDMs.
        if (tile.ldmColumns == 0 || tile.ldmRows == 0)
            return tr("Tile %1 has no LDM grid (%2, %3), so it cannot be divided into cells")
                .arg(tile.name)
                .arg(tile.ldmColumns)
                .arg(tile.ldmRows);
        // Each tile must hold a whole number of cells per LDM: a 20 by 20 mesh fits a 4 by 5 LDM
        // grid, but with 3 LDM columns 20 % 3 = 2, so it is refused.
        if (mesh.across % tile.ldmColumns != 0 || mesh.down % tile.ldmRows != 0)
            return tr("Tile %1 cell size (%2, %3) not divisible by LDM size (%4, %5)")
                .arg(tile.name)
                .arg(mesh.across)
                .arg(mesh.down)
                .arg(tile.ldmColumns)
                .arg(tile.ldmRows);
    }
    // Kept only once every tile has passed.
    m_mesh = mesh;
    // The cast comes first so the product is computed in qsizetype, not uint: 3 tiles of 20 by 20
    // cells give 1200 adjusters.
    start(Kind::Template, set, display, settings, qsizetype(tiles) * mesh.across * mesh.down);
    return std::nullopt;
}

void AdjusterBuilder::start(Kind kind, AdjusterSet& set, DisplayBase& display, const AdjusterSettings& settings,
                            qsizetype total)
{
    cancel();
    // The set's old contents join the release queue, and workSlice builds nothing until that queue
    // is empty.
    release(set);
    m_kind = kind;
    m_set = &set;
    m_display = &display;
    m_settings = settings;
    m_total = total;
    m_built = 0;
    // A null tile makes the first buildCell open tile 1.
    m_tile = nullptr;
    m_tileIndex = 0;
    m_cellInTile = 0;
    if (kind == Kind::Balance)
        set.reserve(total);
    else
        set.reserve(total, display.adjustableTileCount());
    // Nothing to build: done at once, without a slice (and without finished).
    if (total == 0) {
        // m_building stays false here, so isBuilding is already false when start returns.
        logBuilt();
        return;
    }
    m_building = true;
    m_slices.start();
}

void AdjusterBuilder::cancel()
{
    // Only the flag: the next slice sees it and stops without finished, while any queued release
    // still goes on.
    m_building = false;
}

void AdjusterBuilder::release(AdjusterSet& set)
{
    AdjusterSet::Owned owned = set.take();
    // Nothing to delete: no queue entry, no slice and no released signal.
    if (owned.adjusters.empty() && owned.records.empty() && owned.tiles.empty())
        return;
    m_releasing.push_back(std::move(owned));
    m_slices.start();
}

void AdjusterBuilder::releaseNow()
{
    if (m_releasing.empty())
        return;
    // Destroying each Owned deletes all it holds in its release order.
    m_releasing.clear();
    emit released();
}

QString AdjusterBuilder::items() const
{
    return m_kind == Kind::Template ? QStringLiteral("macropixels") : QStringLiteral("LDMs");
}

void AdjusterBuilder::workSlice()
{
    QElapsedTimer slice;
    slice.start();
    // Checked before each object, so a slice may run over the budget by one object's work.
    const auto timeLeft = [&slice] { return slice.elapsed() < SliceBudget.count(); };
    const bool wasReleasing = !m_releasing.empty();
    while (!m_releasing.empty() && timeLeft()) {
        // releaseOne returns false once that Owned is empty.
        if (!m_releasing.front().releaseOne())
            m_releasing.pop_front();
    }
    // A build goes on once what went before it has gone.
    if (m_releasing.empty()) {
        while (m_building && m_built < m_total && timeLeft())
            buildOne();
    }
    const bool buildLeft = m_building && m_built < m_total;
    // Rearmed before the signals, so a slot that calls cancel still finds the timer running and
    // sees the build stop on the next slice.
    if (!m_releasing.empty() || buildLeft)
        m_slices.start();
    if (wasReleasing && m_releasing.empty())
        emit released();
    if (buildLeft) {
        emit progressed(m_built, m_total);
    } else if (m_building) {
        // Cleared before finished is emitted, so a slot that starts a new build does not have its
        // m_building set back to false.
        m_building = false;
        logBuilt();
        emit finished();
    }
}

void AdjusterBuilder::logBuilt() const
{
    if (m_kind == Kind::Balance)
        qInfo("buildBalancers: %lld balancers,  %lld ldms", static_cast<long long>(m_set->adjusters().size()),
              static_cast<long long>(m_set->macropixels().size()));
    else
        qInfo("buildTemplaters: %lld balancers,  %lld tiles,  %lld macropixels",
              static_cast<long long>(m_set->adjusters().size()), static_cast<long long>(m_set->tiles().size()),
              static_cast<long long>(m_set->macropixels().size()));
}

void AdjusterBuilder::buildOne()
{
    if (m_kind == Kind::Template) {
        buildCell();
        return;
    }
    // LDMs are numbered from 1, so the next one is one past the count built.
    const auto index = uint(m_built + 1);
    const Macropixel& record = m_display->adjustableLdm(index);
    auto adjuster = std::make_unique<Calibrator>(Calibrator::BalanceMode, record.number);
    // Only the first adjuster logs.
    if (index == 1)
        adjuster->setLoggable(true);
    m_settings.applyTo(*adjuster);
    m_set->append(std::move(adjuster), record);
    ++m_built;
}

void AdjusterBuilder::buildCell()
{
    // A new tile copy is opened before the first cell and whenever the current one is full: with a
    // 20 by 20 mesh, after 400 cells.
    if (!m_tile || m_cellInTile == m_mesh.across * m_mesh.down) {
        m_tile = m_set->appendTile(std::make_unique<Tile>(m_display->adjustableTile(++m_tileIndex)));
        m_cellInTile = 0;
    }
    // Cells go row by row: with 20 across, j = 45 is column 5, row 2, at x = 5 × cellWidth + tile
    // x.
    const uint j = m_cellInTile++;
    // Cell numbers run on across tiles, from 1.
    const auto cellNumber = quint32(m_built + 1);
    const float cellWidth = m_tile->width / static_cast<float>(m_mesh.across);
    const float cellHeight = m_tile->height / static_cast<float>(m_mesh.down);
    Macropixel cell;
    cell.number = cellNumber;
    cell.x = static_cast<float>(j % m_mesh.across) * cellWidth + m_tile->x;
    cell.y = static_cast<float>(j / m_mesh.across) * cellHeight + m_tile->y;
    cell.width = cellWidth;
    cell.height = cellHeight;
    // The LDM under the cell's top-left corner, truncated to whole units; 0 when the display finds
    // none.
    const Macropixel* holder = m_display->findLdm(m_tile->number, static_cast<int>(cell.x), static_cast<int>(cell.y));
    cell.indexInTile = holder ? holder->number : 0;
    cell.name = m_tile->name;
    cell.tileNumber = m_tile->number;
    cell.adjustable = true;
    auto adjuster = std::make_unique<Calibrator>(Calibrator::TemplateMode, cellNumber);
    // applyTo leaves out the template limits, so they are set here.
    adjuster->setMinPointsToFinish(m_settings.compliantIterations);
    adjuster->setMinIterationsAdjusters(m_settings.minIterations);
    adjuster->setMaxIterationsAdjusters(m_settings.maxIterations);
    m_settings.applyTo(*adjuster);
    // The tile's list points at the set's copy, which stays where it is, since a record block
    // never grows past its room.
    m_tile->ldms.append(m_set->append(std::move(adjuster), cell));
    ++m_built;
}
