#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The cell centres of a mesh search, in a grid of buckets of about one centre each, so that the
// row walk's nearest-location questions look only near where they ask and the walk takes time
// close to n log n where asking every location each time took n squared.
//
// Every answer is the one a search through the remaining locations in their given order would
// give: distances are compared as squared distances in single precision, and of equally near
// locations the one given first wins.
class LocationBuckets
{
public:
    explicit LocationBuckets(const std::vector<cv::Point2f>& locations);

    bool empty() const { return m_remaining == 0; }
    std::size_t remaining() const { return m_remaining; }
    cv::Point2f at(std::size_t index) const { return m_points[index]; }

    // The remaining location nearest to point; none when none remains.
    std::optional<std::size_t> nearest(cv::Point2f point) const;
    // At most count remaining locations nearest to point, nearest first, leaving out any at
    // point itself (squared distance 0); with their squared distances.
    struct Near
    {
        float distance;
        std::size_t index;
    };
    std::vector<Near> nearestOthers(cv::Point2f point, std::size_t count) const;
    // The first given remaining location at exactly point; none when none is.
    std::optional<std::size_t> find(cv::Point2f point) const;
    void remove(std::size_t index);

private:
    struct Bucket
    {
        int column;
        int row;
    };
    Bucket bucketOf(cv::Point2f point) const;
    // The count nearest remaining locations to point by (squared distance, given order).
    std::vector<Near> search(cv::Point2f point, std::size_t count, bool skipSame) const;
    void visit(int column, int row, cv::Point2f point, std::size_t count, bool skipSame, std::vector<Near>& best) const;
    // Moves the span's edges in past the rows and columns of buckets that hold no remaining location.
    void narrowSpan();

    std::vector<cv::Point2f> m_points;
    std::vector<bool> m_alive;
    std::size_t m_remaining = 0;
    cv::Point2d m_origin;
    double m_cell = 1.0;
    int m_columns = 1;
    int m_rows = 1;
    // The locations of bucket b are m_entries[m_start[b] .. m_start[b + 1]), in given order.
    std::vector<std::uint32_t> m_start;
    std::vector<std::uint32_t> m_entries;
    // Remaining locations per row and per column of buckets, and the span that holds any.
    std::vector<std::uint32_t> m_rowCount;
    std::vector<std::uint32_t> m_columnCount;
    int m_firstRow = 0;
    int m_lastRow = -1;
    int m_firstColumn = 0;
    int m_lastColumn = -1;
};
