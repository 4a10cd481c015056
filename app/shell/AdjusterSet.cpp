/*
 * Owns the adjusters, the records they adjust and the tile copies of a run, and hands out QList
 * views of them. Records are copied into vectors of fixed capacity, so a pointer to a record stays
 * valid until the set is emptied. take moves every owned container into an Owned, clearing the
 * views first, and Owned deletes its contents from the last entry to the first.
 */
#include "shell/AdjusterSet.h"

#include "engine/Calibrator.h"

#include <algorithm>
#include <utility>

namespace {

template <typename T>
bool releaseLast(std::vector<T>& owned)
{
    if (owned.empty())
        return false;
    owned.pop_back();
    return true;
}

} // namespace

AdjusterSet::Owned::~Owned()
{
    // A whole destruction follows the same order as release a slice at a time.
    while (releaseOne()) {
    }
}

bool AdjusterSet::Owned::releaseOne()
{
    // Short-circuit: records go only once no adjuster is left, and tiles only once no record is
    // left.
    return releaseLast(adjusters) || releaseLast(records) || releaseLast(tiles);
}

void AdjusterSettings::applyTo(Calibrator& calibrator) const
{
    calibrator.setStepRGB(targets[0], targets[1], targets[2]);
    calibrator.setReadDelay(readDelay);
    // One reading per measurement and no error allowance, whatever the settings hold.
    calibrator.setReadCount(1);
    calibrator.setErrorAllowed(0.0);
    calibrator.setHighGainLimit(highGainLimit);
    calibrator.setLowGainLimit(lowGainLimit);
}

AdjusterSet::AdjusterSet() = default;

AdjusterSet::~AdjusterSet()
{
    clear();
}

void AdjusterSet::reserve(qsizetype adjusters, qsizetype tiles)
{
    m_ownedAdjusters.reserve(static_cast<std::size_t>(adjusters));
    m_recordsExpected = static_cast<std::size_t>(adjusters);
    // Rounded up: 2500 records need 3 blocks of 1024.
    m_ownedRecords.reserve((m_recordsExpected + RecordsPerBlock - 1) / RecordsPerBlock);
    m_adjusters.reserve(adjusters);
    m_macropixels.reserve(adjusters);
    m_ownedTiles.reserve(static_cast<std::size_t>(tiles));
    m_tiles.reserve(tiles);
}

Macropixel* AdjusterSet::keep(const Macropixel& record)
{
    // Records are pushed only while a block has room, so no block reallocates.
    if (m_ownedRecords.empty() || m_ownedRecords.back().size() == m_ownedRecords.back().capacity()) {
        // Room for the records reserved; past them, twice the room of the block before.
        const std::size_t room = m_recordsExpected > 0 || m_ownedRecords.empty()
                                     ? m_recordsExpected
                                     : 2 * m_ownedRecords.back().capacity();
        RecordBlock block;
        block.reserve(std::clamp<std::size_t>(room, 1, RecordsPerBlock));
        m_ownedRecords.push_back(std::move(block));
    }
    // Saturates at 0 once more records come than were reserved.
    m_recordsExpected -= std::min<std::size_t>(m_recordsExpected, 1);
    RecordBlock& block = m_ownedRecords.back();
    block.push_back(record);
    m_macropixels.append(&block.back());
    return &block.back();
}

Macropixel* AdjusterSet::append(std::unique_ptr<Calibrator> adjuster, const Macropixel& record)
{
    // The pointer is taken before the unique_ptr is moved from.
    m_adjusters.append(adjuster.get());
    m_ownedAdjusters.push_back(std::move(adjuster));
    return keep(record);
}

Macropixel* AdjusterSet::appendRecord(const Macropixel& record)
{
    return keep(record);
}

Tile* AdjusterSet::appendTile(std::unique_ptr<Tile> tile)
{
    Tile* view = tile.get();
    m_tiles.append(view);
    m_ownedTiles.push_back(std::move(tile));
    return view;
}

void AdjusterSet::clear()
{
    // The returned Owned is destroyed at once, which deletes everything in release order.
    take(); // released here, in order
}

AdjusterSet::Owned AdjusterSet::take()
{
    // The views go before the objects they point to.
    m_adjusters.clear();
    m_macropixels.clear();
    m_tiles.clear();
    Owned owned;
    owned.adjusters = std::exchange(m_ownedAdjusters, {});
    owned.records = std::exchange(m_ownedRecords, {});
    owned.tiles = std::exchange(m_ownedTiles, {});
    // A set refilled without reserve starts again from one-record blocks.
    m_recordsExpected = 0;
    return owned;
}
