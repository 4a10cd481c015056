#include "engine/WallCheck.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

// Labels of the pixels around and inside the outline.
enum Label : uchar { Elsewhere = 0, Surround = 1, Wall = 2 };

// Grey in 8 bits with the usual luma weights, in 8-bit fixed point.
constexpr int BlueWeight = 29;
constexpr int GreenWeight = 150;
constexpr int RedWeight = 77;
constexpr int WeightShift = 8;

struct Tally
{
    qint64 wall = 0;
    qint64 clipped = 0;
    qint64 lit = 0;
    double wallGrey = 0.0;
    qint64 surround = 0;
    qint64 brightSurround = 0;
    double surroundGrey = 0.0;
};

int greyOf(const cv::Vec3b& bgr)
{
    return (BlueWeight * bgr[0] + GreenWeight * bgr[1] + RedWeight * bgr[2]) >> WeightShift;
}

// The polygon grown about its centre so that each edge moves out by at least distance.
std::vector<cv::Point> grown(const std::vector<cv::Point>& polygon, double distance)
{
    const cv::Moments moments = cv::moments(polygon);
    if (!(std::abs(moments.m00) > 0.0))
        return polygon;
    const cv::Point2d centre(moments.m10 / moments.m00, moments.m01 / moments.m00);
    double nearestEdge = HUGE_VAL;
    for (size_t i = 0; i < polygon.size(); ++i) {
        const cv::Point2d a = polygon[i];
        const cv::Point2d b = polygon[(i + 1) % polygon.size()];
        const double length = cv::norm(b - a);
        if (length > 0.0)
            nearestEdge = std::min(nearestEdge, std::abs((b - a).cross(centre - a)) / length);
    }
    if (!(nearestEdge > 0.0) || !std::isfinite(nearestEdge))
        return polygon;
    const double scale = 1.0 + distance / nearestEdge;
    std::vector<cv::Point> result;
    result.reserve(polygon.size());
    for (const cv::Point& p : polygon) {
        const cv::Point2d moved = centre + (cv::Point2d(p) - centre) * scale;
        result.emplace_back(cvRound(moved.x), cvRound(moved.y));
    }
    return result;
}

std::vector<cv::Point> shifted(const std::vector<cv::Point>& polygon, cv::Point by)
{
    std::vector<cv::Point> result;
    result.reserve(polygon.size());
    for (const cv::Point& p : polygon)
        result.push_back(p + by);
    return result;
}

// Calls count(label, pixel) for every labelled pixel of the photo.
template <typename Count>
void forLabelled(const cv::Mat& photo, const cv::Mat& labels, cv::Point origin, Count count)
{
    for (int r = 0; r < labels.rows; ++r) {
        const uchar* label = labels.ptr<uchar>(r);
        const cv::Vec3b* pixel = photo.ptr<cv::Vec3b>(r + origin.y) + origin.x;
        for (int c = 0; c < labels.cols; ++c) {
            if (label[c] != Elsewhere)
                count(label[c], pixel[c]);
        }
    }
}

Tally tally(const cv::Mat& photo, const cv::Mat& labels, cv::Point origin)
{
    Tally counts;
    forLabelled(photo, labels, origin, [&counts](uchar label, const cv::Vec3b& bgr) {
        if (label != Wall)
            return;
        const int grey = greyOf(bgr);
        ++counts.wall;
        counts.wallGrey += grey;
        counts.lit += grey >= WallCheck::LitLevel ? 1 : 0;
        counts.clipped += std::max({bgr[0], bgr[1], bgr[2]}) >= WallCheck::ClippedLevel ? 1 : 0;
    });
    // The surround, against the wall's level.
    const double bright = counts.wall > 0 ? WallCheck::MaxSurroundShare * counts.wallGrey / double(counts.wall) : 0.0;
    forLabelled(photo, labels, origin, [&counts, bright](uchar label, const cv::Vec3b& bgr) {
        if (label != Surround)
            return;
        const int grey = greyOf(bgr);
        ++counts.surround;
        counts.surroundGrey += grey;
        counts.brightSurround += grey > bright ? 1 : 0;
    });
    return counts;
}

} // namespace

QString WallCheck::refusal(const cv::Mat& photo, const std::vector<cv::Point>& outline)
{
    if (photo.empty() || photo.type() != CV_8UC3 || outline.size() < 3)
        return QStringLiteral("there is no wall outline to check");
    const cv::Rect frame(0, 0, photo.cols, photo.rows);
    const cv::Rect inner(FrameEdgeMargin, FrameEdgeMargin, photo.cols - 2 * FrameEdgeMargin,
                         photo.rows - 2 * FrameEdgeMargin);
    const cv::Rect bounds = cv::boundingRect(outline);
    if (inner.empty() || (bounds & inner) != bounds)
        return QStringLiteral("the wall is not wholly in the picture");

    // The outline, a gap around it and the surround beyond, labelled in the part of the frame
    // they cover.
    const double side = std::max(photo.cols, photo.rows);
    const std::vector<cv::Point> gap = grown(outline, SurroundGap * side);
    const std::vector<cv::Point> outer = grown(outline, (SurroundGap + SurroundWidth) * side);
    const cv::Rect region = cv::boundingRect(outer) & frame;
    cv::Mat labels(region.size(), CV_8UC1, cv::Scalar(Elsewhere));
    const cv::Point origin = region.tl();
    cv::fillPoly(labels, std::vector<std::vector<cv::Point>>{shifted(outer, -origin)}, cv::Scalar(Surround));
    cv::fillPoly(labels, std::vector<std::vector<cv::Point>>{shifted(gap, -origin)}, cv::Scalar(Elsewhere));
    cv::fillPoly(labels, std::vector<std::vector<cv::Point>>{shifted(outline, -origin)}, cv::Scalar(Wall));
    const Tally counts = tally(photo, labels, origin);

    if (counts.wall == 0 || double(counts.lit) < MinLitShare * double(counts.wall))
        return QStringLiteral("the wall is not lit (is the display on and the lens uncovered?)");
    const double clippedShare = double(counts.clipped) / double(counts.wall);
    if (clippedShare > MaxClippedShare)
        return QStringLiteral("over-exposed: lower the exposure (%1% of the wall's pixels are clipped)")
            .arg(clippedShare * 100.0, 0, 'f', 1);
    const double wallMean = counts.wallGrey / double(counts.wall);
    if (counts.surround == 0 || counts.surroundGrey / double(counts.surround) > MaxSurroundShare * wallMean)
        return QStringLiteral("no darker surround: the wall cannot be told from what is around it");
    if (double(counts.brightSurround) > MaxBrightSurroundShare * double(counts.surround))
        return QStringLiteral(
            "no darker surround: the wall reaches past its outline (has the camera or the wall moved?)");
    return QString();
}
