// The lens-corrected photo, worked out a few rows at a time: its grey for the outline, its preview
// and the screen image warped out of it. The whole corrected photo, four times the 8-bit photo's
// bytes in floats, is never made.
#include "engine/TileGrader.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>

namespace {

// Rows worked out at a time by each thread: a megabyte or two of floats at a camera's width.
constexpr int StripeRows = 8;
// The screen image is warped in tiles of this size: the part of the photo a tile reads is little
// more than the tile, however the wall slants.
constexpr int TileRows = 32;
constexpr int TileColumns = 256;
// The source rows a stripe of the screen image reads reach this far past the corners' images (the
// bilinear interpolation reads the next pixel too).
constexpr int WarpReach = 2;

// Calls work(area, corrected, factors) for stripes of the rows of an image of size, on the cores,
// each thread with buffers of its own.
template <typename Work>
void forStripes(cv::Size size, Work work)
{
    cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& range) {
        cv::Mat corrected;
        cv::Mat factors;
        for (int top = range.start; top < range.end; top += StripeRows)
            work(cv::Rect(0, top, size.width, std::min(top + StripeRows, range.end) - top), corrected, factors);
    });
}

cv::Matx33d translation(double x, double y)
{
    return cv::Matx33d(1.0, 0.0, x, 0.0, 1.0, y, 0.0, 0.0, 1.0);
}

} // namespace

void TileGrader::correctedArea(const cv::Rect& area, cv::Mat& corrected, cv::Mat& factors) const
{
    m_photo(area).convertTo(corrected, CV_32F);
    if (!m_lens.corrects())
        return;
    m_lens.factors(m_photo.size(), area, factors);
    cv::multiply(corrected, factors, corrected);
}

cv::Mat TileGrader::correctedGrey() const
{
    cv::Mat grey(m_photo.size(), CV_8UC1);
    forStripes(m_photo.size(), [&](const cv::Rect& area, cv::Mat& corrected, cv::Mat& factors) {
        correctedArea(area, corrected, factors);
        cv::Mat greyRows;
        cv::cvtColor(corrected, greyRows, cv::COLOR_BGR2GRAY);
        cv::Mat out = grey(area);
        greyRows.convertTo(out, CV_8U);
    });
    return grey;
}

QImage TileGrader::correctedPreview() const
{
    QImage image(m_photo.cols, m_photo.rows, QImage::Format_BGR888);
    cv::Mat view = viewOf(image);
    if (view.empty())
        return QImage();
    forStripes(m_photo.size(), [&](const cv::Rect& area, cv::Mat& corrected, cv::Mat& factors) {
        correctedArea(area, corrected, factors);
        cv::Mat out = view(area);
        corrected.convertTo(out, CV_8U);
    });
    return image;
}

void TileGrader::warpScreen(const Contour& contour)
{
    const cv::Rect bounds = cv::boundingRect(contour);
    const cv::Matx33d toScreen = screenTransform(contour);
    const cv::Matx33d toPhoto = toScreen.inv();
    const cv::Rect frame(0, 0, m_photo.cols, m_photo.rows);

    m_screenImage.create(bounds.size(), ScreenType);
    const int tilesAcross = (bounds.width + TileColumns - 1) / TileColumns;
    const int tilesDown = (bounds.height + TileRows - 1) / TileRows;
    cv::parallel_for_(cv::Range(0, tilesAcross * tilesDown), [&](const cv::Range& range) {
        cv::Mat corrected;
        cv::Mat factors;
        cv::Mat warped;
        for (int index = range.start; index < range.end; ++index) {
            const cv::Rect tile = cv::Rect((index % tilesAcross) * TileColumns, (index / tilesAcross) * TileRows,
                                           TileColumns, TileRows)
                                  & cv::Rect(cv::Point(), bounds.size());
            // The photo's part this tile reads: the image of its corners (the transform keeps lines
            // straight), and the next pixel.
            std::vector<cv::Point> reached;
            for (const cv::Point corner : {tile.tl(), cv::Point(tile.br().x - 1, tile.y),
                                           cv::Point(tile.br().x - 1, tile.br().y - 1),
                                           cv::Point(tile.x, tile.br().y - 1)}) {
                const cv::Vec3d p = toPhoto * cv::Vec3d(corner.x, corner.y, 1.0);
                reached.emplace_back(cvFloor(p[0] / p[2]), cvFloor(p[1] / p[2]));
            }
            const cv::Rect area = cv::Rect(cv::boundingRect(reached).tl() - cv::Point(WarpReach, WarpReach),
                                           cv::boundingRect(reached).br() + cv::Point(WarpReach, WarpReach))
                                  & frame;
            cv::Mat out = m_screenImage(tile);
            if (area.empty()) {
                out.setTo(cv::Scalar::all(0));
                continue;
            }
            correctedArea(area, corrected, factors);
            const cv::Matx33d toTile = translation(-tile.x, -tile.y) * toScreen * translation(area.x, area.y);
            cv::warpPerspective(corrected, warped, cv::Mat(toTile), tile.size(), cv::INTER_LINEAR,
                                cv::BORDER_CONSTANT, cv::Scalar());
            warped.convertTo(out, CV_16F);
        }
    });
}
