// The lens-corrected photo, worked out a row at a time: its grey for the outline, its preview and
// the screen image warped out of it. The whole corrected photo, four times the 8-bit photo's bytes
// in floats, is never made.
#include "engine/TileGrader.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The screen image is warped in tiles of this size: the part of the photo a tile reads is little
// more than the tile, however the wall slants.
constexpr int TileRows = 32;
constexpr int TileColumns = 256;
// The part of the photo a tile reads reaches this far past its corners' images (the bilinear
// interpolation reads the next pixel too).
constexpr int WarpReach = 2;
// The grey of a corrected pixel: the weights of OpenCV's colour conversion, blue first.
constexpr float GreyBlue = 0.114f;
constexpr float GreyGreen = 0.587f;
constexpr float GreyRed = 0.299f;

// A corrected level (never negative) rounded into 8 bits, saturating.
uchar eightBit(float level)
{
    return uchar(std::min(int(level + 0.5f), 255));
}

cv::Matx33d translation(double x, double y)
{
    return cv::Matx33d(1.0, 0.0, x, 0.0, 1.0, y, 0.0, 0.0, 1.0);
}

} // namespace

void TileGrader::correctedRow(int row, int x0, int x1, float* corrected, std::vector<float>& factors) const
{
    const uchar* photo = m_photo.ptr<uchar>(row) + size_t(x0) * 3;
    const size_t values = size_t(x1 - x0) * 3;
    if (!m_lens.corrects()) {
        for (size_t i = 0; i < values; ++i)
            corrected[i] = float(photo[i]);
        return;
    }
    factors.resize(values);
    m_lens.rowFactors(m_fitting, row, x0, x1, factors.data());
    for (size_t i = 0; i < values; ++i)
        corrected[i] = float(photo[i]) * factors[i];
}

void TileGrader::forCorrectedRows(const std::function<void(int, const std::vector<float>&)>& work) const
{
    cv::parallel_for_(cv::Range(0, m_photo.rows), [&](const cv::Range& rows) {
        std::vector<float> corrected(size_t(m_photo.cols) * 3);
        std::vector<float> factors;
        for (int r = rows.start; r < rows.end; ++r) {
            correctedRow(r, 0, m_photo.cols, corrected.data(), factors);
            work(r, corrected);
        }
    });
}

cv::Mat TileGrader::correctedGrey() const
{
    cv::Mat grey(m_photo.size(), CV_8UC1);
    forCorrectedRows([&](int row, const std::vector<float>& corrected) {
        uchar* out = grey.ptr<uchar>(row);
        for (int c = 0; c < m_photo.cols; ++c) {
            const float* bgr = corrected.data() + size_t(c) * 3;
            out[c] = eightBit(bgr[0] * GreyBlue + bgr[1] * GreyGreen + bgr[2] * GreyRed);
        }
    });
    return grey;
}

QImage TileGrader::correctedPreview() const
{
    QImage image(m_photo.cols, m_photo.rows, QImage::Format_BGR888);
    cv::Mat view = viewOf(image);
    if (view.empty())
        return QImage();
    forCorrectedRows([&](int row, const std::vector<float>& corrected) {
        uchar* out = view.ptr<uchar>(row);
        for (size_t i = 0; i < corrected.size(); ++i)
            out[i] = eightBit(corrected[i]);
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
        std::vector<float> factors;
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
            const cv::Rect around = cv::boundingRect(reached);
            const cv::Rect area = cv::Rect(around.tl() - cv::Point(WarpReach, WarpReach),
                                           around.br() + cv::Point(WarpReach, WarpReach))
                                  & frame;
            cv::Mat out = m_screenImage(tile);
            if (area.empty()) {
                out.setTo(cv::Scalar::all(0));
                continue;
            }
            corrected.create(area.size(), CV_32FC3);
            for (int r = 0; r < area.height; ++r)
                correctedRow(area.y + r, area.x, area.br().x, corrected.ptr<float>(r), factors);
            const cv::Matx33d toTile = translation(-tile.x, -tile.y) * toScreen * translation(area.x, area.y);
            cv::warpPerspective(corrected, warped, cv::Mat(toTile), tile.size(), cv::INTER_LINEAR,
                                cv::BORDER_CONSTANT, cv::Scalar());
            warped.convertTo(out, CV_16F);
        }
    });
}
