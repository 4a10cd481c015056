/*
 * Orders a flat list of grid locations into a mesh, row by row, answering every question with a
 * full scan of the list. Each pass takes the top row: it starts at the location nearest the
 * image's top-left corner and ends at the one nearest its top-right corner. From the current
 * location it steps to whichever neighbour lies closest to that end, removing each location it
 * passes. Rows are stacked top to bottom into a two-channel float matrix. There is no mesh when a
 * walk finds no neighbour or a row's length differs from the first row's.
 */
#include "support/QuadraticRowWalk.h"

#include <algorithm>
#include <vector>

namespace {

float squaredDistance(cv::Point2f a, cv::Point2f b)
{
    const cv::Point2f d = a - b;
    return d.x * d.x + d.y * d.y;
}

// Strict comparison keeps the earliest of equally near locations; a single location gives 0.
size_t nearestTo(const TileGrader::Locations& locations, cv::Point2f point)
{
    size_t nearest = 0;
    for (size_t i = 1; i < locations.size(); ++i) {
        if (squaredDistance(locations[i], point) < squaredDistance(locations[nearest], point))
            nearest = i;
    }
    return nearest;
}

std::optional<TileGrader::Locations> takeTopRow(TileGrader::Locations& locations, int imageWidth)
{
    const cv::Point2f start = locations[nearestTo(locations, cv::Point2f(0, 0))];
    const cv::Point2f end = locations[nearestTo(locations, cv::Point2f(float(imageWidth), 0))];
    TileGrader::Locations row;
    cv::Point2f current = start;
    while (current != end) {
        row.push_back(current);
        // Taken out so later neighbour searches cannot step back onto it.
        locations.erase(std::find(locations.begin(), locations.end(), current));
        const TileGrader::Locations neighbours = TileGrader::nearestNeighbors(locations, current, 2, 1.5f);
        if (neighbours.empty())
            return std::nullopt;
        const size_t next = nearestTo(neighbours, end);
        if (!(squaredDistance(neighbours[next], end) >= 0.0f))
            return std::nullopt;
        current = neighbours[next];
    }
    row.push_back(end);
    locations.erase(std::find(locations.begin(), locations.end(), end));
    return row;
}

} // namespace

std::optional<cv::Mat> QuadraticRowWalk::order(TileGrader::Locations locations, int imageWidth)
{
    std::vector<TileGrader::Locations> rows;
    while (!locations.empty()) {
        std::optional<TileGrader::Locations> row = takeTopRow(locations, imageWidth);
        if (!row)
            return std::nullopt;
        // Every row must match the first row's length, or the locations do not form a grid.
        if (!rows.empty() && rows.front().size() != row->size())
            return std::nullopt;
        rows.push_back(std::move(*row));
    }
    if (rows.empty())
        return std::nullopt;
    cv::Mat mesh(int(rows.size()), int(rows.front().size()), CV_32FC2);
    for (int r = 0; r < mesh.rows; ++r) {
        for (int c = 0; c < mesh.cols; ++c)
            mesh.at<cv::Vec2f>(r, c) = cv::Vec2f(rows[size_t(r)][size_t(c)].x, rows[size_t(r)][size_t(c)].y);
    }
    return mesh;
}
