/*
 * Builds a grid of square buckets over the finite locations and answers nearest-location questions
 * by scanning rings of buckets outward from the bucket of the point asked about. The constructor
 * counting-sorts each location's index into one flat array, so each bucket's slice keeps the given
 * order. Removal only clears m_alive and lowers the per-row and per-column counts, and narrowSpan
 * then pulls in the span that searches start from and are clipped to. find, remove and search all
 * read the state the constructor leaves, so it must run first.
 */
#include "engine/LocationBuckets.h"

#include <algorithm>
#include <cmath>

namespace {

// As the row walk has always measured: single precision, squared.
float squaredDistanceOf(cv::Point2f a, cv::Point2f b)
{
    const cv::Point2f d = a - b;
    return d.x * d.x + d.y * d.y;
}

bool nearer(const LocationBuckets::Near& a, const LocationBuckets::Near& b)
{
    // Equal distances are ordered by index, so every search picks the location given first, as a
    // linear scan in given order would.
    return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
}

} // namespace

LocationBuckets::LocationBuckets(const std::vector<cv::Point2f>& locations)
    : m_points(locations)
    , m_alive(locations.size(), false)
{
    // Buckets over the locations' extent, about one location each, and never more buckets than
    // three per location, whatever the extent's shape.
    cv::Point2d low(HUGE_VAL, HUGE_VAL);
    // Only finite coordinates widen the extent; a NaN or infinite location would make the grid's
    // size meaningless.
    cv::Point2d high(-HUGE_VAL, -HUGE_VAL);
    for (const cv::Point2f& p : m_points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            continue;
        low = cv::Point2d(std::min(low.x, double(p.x)), std::min(low.y, double(p.y)));
        high = cv::Point2d(std::max(high.x, double(p.x)), std::max(high.y, double(p.y)));
    }
    // At least 1 so that an empty list never divides by zero.
    const auto n = double(std::max<std::size_t>(m_points.size(), 1));
    // Holds only when some location was finite; otherwise the grid stays one bucket with a cell of
    // 1.
    if (low.x <= high.x) {
        const double width = high.x - low.x;
        const double height = high.y - low.y;
        m_origin = low;
        // The area term alone fails for locations on a line: 100 locations along x from 0 to 99
        // have area 0, so the second term gives a cell of 0.99 and about 101 columns in one row.
        // The 1e-6 floor keeps the cell above zero when every location coincides.
        m_cell = std::max({std::sqrt(width * height / n), std::max(width, height) / n, 1e-6});
        m_columns = int(std::floor(width / m_cell)) + 1;
        m_rows = int(std::floor(height / m_cell)) + 1;
    }

    const std::size_t buckets = std::size_t(m_columns) * std::size_t(m_rows);
    // m_start has one more slot than there are buckets, so bucket b's slice always ends at
    // m_start[b + 1].
    m_start.assign(buckets + 1, 0);
    m_rowCount.assign(std::size_t(m_rows), 0);
    m_columnCount.assign(std::size_t(m_columns), 0);
    // A location that is no number is never near anything: it is left out, and a walk that
    // needs it ends without it.
    const auto usable = [](cv::Point2f p) { return std::isfinite(p.x) && std::isfinite(p.y); };
    // Left 0 for non-finite locations, whose entries are never read.
    std::vector<std::uint32_t> bucketOfPoint(m_points.size());
    for (std::size_t i = 0; i < m_points.size(); ++i) {
        if (!usable(m_points[i]))
            continue;
        const Bucket b = bucketOf(m_points[i]);
        bucketOfPoint[i] = std::uint32_t(b.row * m_columns + b.column);
        // Counts go one slot ahead, so the prefix sum below leaves each bucket's first entry in
        // its own slot.
        ++m_start[bucketOfPoint[i] + 1];
    }
    // After this, m_start[buckets] is the number of finite locations; only that many entries of
    // m_entries are filled.
    for (std::size_t b = 0; b < buckets; ++b)
        m_start[b + 1] += m_start[b];
    m_entries.resize(m_points.size());
    // The next free slot of each bucket. Because i rises, each bucket's indices land in given
    // order, which find and the tie rule rely on.
    std::vector<std::uint32_t> filled(m_start.begin(), m_start.end() - 1);
    for (std::size_t i = 0; i < m_points.size(); ++i) {
        if (!usable(m_points[i]))
            continue;
        m_entries[filled[bucketOfPoint[i]]++] = std::uint32_t(i);
        m_alive[i] = true;
        ++m_remaining;
        const Bucket b = bucketOf(m_points[i]);
        ++m_rowCount[std::size_t(b.row)];
        ++m_columnCount[std::size_t(b.column)];
    }
    m_firstRow = 0;
    m_lastRow = m_rows - 1;
    m_firstColumn = 0;
    m_lastColumn = m_columns - 1;
    // With no finite location this leaves first = last + 1 in both directions, an empty span.
    narrowSpan();
}

void LocationBuckets::narrowSpan()
{
    // The edges only ever move inward, which holds because counts only fall after construction.
    while (m_firstRow <= m_lastRow && m_rowCount[std::size_t(m_firstRow)] == 0)
        ++m_firstRow;
    while (m_lastRow >= m_firstRow && m_rowCount[std::size_t(m_lastRow)] == 0)
        --m_lastRow;
    while (m_firstColumn <= m_lastColumn && m_columnCount[std::size_t(m_firstColumn)] == 0)
        ++m_firstColumn;
    while (m_lastColumn >= m_firstColumn && m_columnCount[std::size_t(m_lastColumn)] == 0)
        --m_lastColumn;
}

LocationBuckets::Bucket LocationBuckets::bucketOf(cv::Point2f point) const
{
    const auto clampTo = [](double value, int count) {
        // Negative, zero and NaN positions all go to bucket 0, and positions past the grid go to
        // the last bucket, so points asked about outside the extent map to an edge bucket. With
        // origin 0 and cell 2, x = 5.3 gives 2.65 and column 2.
        if (!(value > 0.0)) // also not a number
            return 0;
        return value >= double(count - 1) ? count - 1 : int(value);
    };
    return {clampTo((double(point.x) - m_origin.x) / m_cell, m_columns),
            clampTo((double(point.y) - m_origin.y) / m_cell, m_rows)};
}

std::optional<std::size_t> LocationBuckets::nearest(cv::Point2f point) const
{
    // A location exactly at point counts here, unlike in nearestOthers.
    const std::vector<Near> found = search(point, 1, false);
    if (found.empty())
        return std::nullopt;
    return found.front().index;
}

std::vector<LocationBuckets::Near> LocationBuckets::nearestOthers(cv::Point2f point, std::size_t count) const
{
    return search(point, count, true);
}

std::optional<std::size_t> LocationBuckets::find(cv::Point2f point) const
{
    // A stored location went to its bucket through the same bucketOf, so an exactly equal point is
    // in this bucket or nowhere.
    const Bucket b = bucketOf(point);
    const std::size_t bucket = std::size_t(b.row) * std::size_t(m_columns) + std::size_t(b.column);
    for (std::uint32_t e = m_start[bucket]; e < m_start[bucket + 1]; ++e) {
        const std::uint32_t i = m_entries[e];
        if (m_alive[i] && m_points[i] == point)
            return i;
    }
    return std::nullopt;
}

void LocationBuckets::remove(std::size_t index)
{
    // Ignoring removed indices keeps a second removal from lowering the counts again.
    if (index >= m_points.size() || !m_alive[index])
        return;
    m_alive[index] = false;
    --m_remaining;
    // The same bucket the constructor counted it in, so the counts stay exact.
    const Bucket b = bucketOf(m_points[index]);
    --m_rowCount[std::size_t(b.row)];
    --m_columnCount[std::size_t(b.column)];
    narrowSpan();
}

void LocationBuckets::visit(int column, int row, cv::Point2f point, std::size_t count, bool skipSame,
                            std::vector<Near>& best) const
{
    const std::size_t bucket = std::size_t(row) * std::size_t(m_columns) + std::size_t(column);
    for (std::uint32_t e = m_start[bucket]; e < m_start[bucket + 1]; ++e) {
        const std::uint32_t i = m_entries[e];
        if (!m_alive[i])
            continue;
        const float distance = squaredDistanceOf(m_points[i], point);
        if (skipSame && distance == 0.0f)
            continue;
        const Near candidate{distance, i};
        // When best is full, only a candidate that beats the current worst is inserted; best stays
        // sorted and at most count long.
        if (best.size() == count && !nearer(candidate, best.back()))
            continue;
        best.insert(std::upper_bound(best.begin(), best.end(), candidate, nearer), candidate);
        if (best.size() > count)
            best.pop_back();
    }
}

std::vector<LocationBuckets::Near> LocationBuckets::search(cv::Point2f point, std::size_t count, bool skipSame) const
{
    std::vector<Near> best;
    if (count == 0 || m_remaining == 0)
        return best;
    const Bucket centre = bucketOf(point);
    // Rings of buckets about the point's bucket, from the first that reaches a remaining
    // location. A location beyond ring r is more than (r - 1) buckets away (one bucket spares
    // rounding), so the search ends when the candidates are all nearer than that.
    const int first = std::max({0, m_firstRow - centre.row, centre.row - m_lastRow, m_firstColumn - centre.column,
                                centre.column - m_lastColumn});
    // The centre is always inside the grid, so this ring reaches every bucket.
    const int last = std::max(m_columns, m_rows);
    for (int r = first; r <= last; ++r) {
        const int top = std::max(centre.row - r, m_firstRow);
        const int bottom = std::min(centre.row + r, m_lastRow);
        const int left = std::max(centre.column - r, m_firstColumn);
        const int right = std::min(centre.column + r, m_lastColumn);
        for (int row = top; row <= bottom; ++row) {
            if (m_rowCount[std::size_t(row)] == 0)
                continue;
            // A ring's top and bottom rows are visited across their clipped width, and its middle
            // rows only at the two side columns. At ring 0 the centre row is the top row, so it is
            // visited once.
            if (row == centre.row - r || row == centre.row + r) {
                for (int column = left; column <= right; ++column)
                    visit(column, row, point, count, skipSame, best);
                continue;
            }
            if (centre.column - r >= m_firstColumn)
                visit(centre.column - r, row, point, count, skipSame, best);
            if (r > 0 && centre.column + r <= m_lastColumn)
                visit(centre.column + r, row, point, count, skipSame, best);
        }
        if (best.size() == count) {
            // With r = 3 and a cell of 2, reach is 4, and the search stops once the worst
            // candidate's squared distance is under 16.
            const double reach = double(r - 1) * m_cell;
            // At r = 0, reach is −cell and its square is positive, so without the r ≥ 1 test the
            // search could stop before checking nearby buckets.
            if (r >= 1 && double(best.back().distance) < reach * reach)
                break;
        }
    }
    return best;
}
