/*
 * Decides whether the wall inside an outline can be graded, returning an operator-readable reason
 * when it cannot and an empty string when it can. refusal masks the outline, tallies the wall's
 * greys and clipped pixels, and tests the grey that its brightest pixels reach against noise,
 * clipping and a band of surround around the grown convex hull. rivalRefusal compares that same
 * level against every other large region found in the photo. Greys histograms carry all of these
 * tests; tallyMasked fills one per row chunk in parallel and merges the chunks under a mutex.
 */
#include "engine/WallCheck.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

namespace {

// Grey in 8 bits with the usual luma weights, in 8-bit fixed point.
constexpr int BlueWeight = 29;
constexpr int GreenWeight = 150;
constexpr int RedWeight = 77;
constexpr int WeightShift = 8;
constexpr int GreyLevels = 256;
constexpr uchar Inside = 1;

int greyOf(const cv::Vec3b& bgr)
{
    // The weights sum to 256, so white gives 256 * 255 >> 8 = 255, and every result fits the 256
    // bins of Greys.
    return (BlueWeight * bgr[0] + GreenWeight * bgr[1] + RedWeight * bgr[2]) >> WeightShift;
}

// The greys of a set of pixels.
struct Greys
{
    // A histogram indexed by grey, so add needs a grey from 0 to 255.
    std::array<qint64, GreyLevels> counts{};
    qint64 total = 0;

    void add(int grey)
    {
        ++counts[size_t(grey)];
        ++total;
    }
    double mean() const
    {
        double sum = 0.0;
        for (size_t g = 0; g < counts.size(); ++g)
            sum += double(g) * double(counts[g]);
        // An empty set has mean 0.
        return total > 0 ? sum / double(total) : 0.0;
    }
    // The grey that share of the pixels reach or pass.
    int level(double share) const
    {
        qint64 reached = 0;
        // Walks down from the brightest grey, summing bins until the share is reached. For
        // example, with 1000 pixels and share 0.02, it returns the highest grey that at least 20
        // pixels reach.
        for (int g = GreyLevels - 1; g > 0; --g) {
            reached += counts[size_t(g)];
            if (double(reached) >= share * double(total))
                return g;
        }
        return 0;
    }
    Greys& operator+=(const Greys& other)
    {
        for (size_t g = 0; g < counts.size(); ++g)
            counts[g] += other.counts[g];
        total += other.total;
        return *this;
    }
    qint64 atOrAbove(double grey) const
    {
        qint64 count = 0;
        // Rounds a fractional threshold up, so 150.75 counts from grey 151; a negative threshold
        // counts from 0.
        for (int g = std::max(0, int(std::ceil(grey))); g < GreyLevels; ++g)
            count += counts[size_t(g)];
        return count;
    }
};

// The wall's greys and how many of its pixels are clipped.
struct WallTally
{
    Greys greys;
    qint64 clipped = 0;

    WallTally& operator+=(const WallTally& other)
    {
        greys += other.greys;
        clipped += other.clipped;
        return *this;
    }
};

std::vector<cv::Point> shifted(const std::vector<cv::Point>& polygon, cv::Point by)
{
    std::vector<cv::Point> result;
    result.reserve(polygon.size());
    for (const cv::Point& p : polygon)
        result.push_back(p + by);
    return result;
}

// A mask of region (a part of the frame): Inside within polygon, 0 elsewhere.
cv::Mat maskOf(const std::vector<cv::Point>& polygon, const cv::Rect& region)
{
    cv::Mat mask(region.size(), CV_8UC1, cv::Scalar(0));
    // The polygon is moved by minus the region's corner, so the mask's origin is the region's
    // top-left. Any part that falls outside the mask is cut off by fillPoly.
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{shifted(polygon, -region.tl())}, cv::Scalar(Inside));
    return mask;
}

// What count(tally, pixel, row, column) makes of every masked pixel of region of the photo,
// the rows spread over the cores, each with a tally of its own, added up.
template <typename Tally, typename Count>
Tally tallyMasked(const cv::Mat& photo, const cv::Mat& mask, const cv::Rect& region, Count count)
{
    Tally total;
    std::mutex adding;
    // Each chunk of rows fills its own part without locking and merges once, under the mutex,
    // because chunks may run at the same time. Tally must start at zero and support +=.
    cv::parallel_for_(cv::Range(0, mask.rows), [&](const cv::Range& rows) {
        Tally part;
        for (int r = rows.start; r < rows.end; ++r) {
            const uchar* inside = mask.ptr<uchar>(r);
            // The mask must match the region's size, and the region must lie within the photo, or
            // these pointers leave the image.
            const cv::Vec3b* pixel = photo.ptr<cv::Vec3b>(r + region.y) + region.x;
            for (int c = 0; c < mask.cols; ++c) {
                if (inside[c] != 0)
                    count(part, pixel[c], r + region.y, c + region.x);
            }
        }
        const std::lock_guard lock(adding);
        total += part;
    });
    return total;
}

void addGrey(Greys& greys, const cv::Vec3b& bgr, int, int)
{
    greys.add(greyOf(bgr));
}

// The greys of the photo inside polygon.
Greys greysInside(const cv::Mat& photo, const std::vector<cv::Point>& polygon)
{
    // The box is clipped to the frame; a polygon wholly outside the frame gives an empty tally.
    const cv::Rect region = cv::boundingRect(polygon) & cv::Rect(0, 0, photo.cols, photo.rows);
    if (region.empty())
        return Greys();
    return tallyMasked<Greys>(photo, maskOf(polygon, region), region, addGrey);
}

// The convex polygon with every edge moved out by distance (its corners where the moved edges meet).
std::vector<cv::Point> grown(const std::vector<cv::Point>& convex, double distance)
{
    const size_t n = convex.size();
    // Outward normals: away from the centre, which a convex polygon holds on the inner side of
    // every edge.
    cv::Point2d centre;
    // The mean of the corners lies inside a convex polygon, so it decides which side is outward.
    for (const cv::Point& p : convex)
        centre += cv::Point2d(p) / double(n);
    std::vector<cv::Point2d> normals(n);
    for (size_t i = 0; i < n; ++i) {
        const cv::Point2d a(convex[i]);
        const cv::Point2d edge = cv::Point2d(convex[(i + 1) % n]) - a;
        const double length = cv::norm(edge);
        // A zero-length edge gets a zero normal.
        cv::Point2d normal = length > 0.0 ? cv::Point2d(edge.y, -edge.x) * (1.0 / length) : cv::Point2d();
        if ((a + edge * 0.5 - centre).dot(normal) < 0.0)
            normal = -normal;
        normals[i] = normal;
    }
    std::vector<cv::Point> result;
    result.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const cv::Point2d& before = normals[(i + n - 1) % n];
        const cv::Point2d& after = normals[i];
        // The corner moves along the sum of the normals, far enough for both edges to move by distance.
        const cv::Point2d sum = before + after;
        const double cosine = sum.dot(after);
        // sum·after equals 1 plus the cosine between the two normals, and sum·before gives the
        // same value. Scaling by distance/cosine therefore moves each edge by distance. For
        // example, a square corner with normals (1,0) and (0,1) gives cosine 1 and shift (d,d).
        // Nearly opposite normals fall back to one normal.
        const cv::Point2d shift = cosine > 1e-6 ? sum * (distance / cosine) : after * distance;
        const cv::Point2d moved = cv::Point2d(convex[i]) + shift;
        result.emplace_back(cvRound(moved.x), cvRound(moved.y));
    }
    return result;
}

// The band of the frame between the outline grown by gap and by gap + width.
struct Surround
{
    Greys greys;
    double bandArea = 0.0; // the whole band's, the frame's or not
};

Surround surroundOf(const cv::Mat& photo, const std::vector<cv::Point>& hull, double gap, double width)
{
    Surround surround;
    const std::vector<cv::Point> inner = grown(hull, gap);
    const std::vector<cv::Point> outer = grown(hull, gap + width);
    // Measured on the full polygons, including any part past the frame, so it can be set against
    // how many band pixels the frame holds.
    surround.bandArea = cv::contourArea(outer) - cv::contourArea(inner);
    const cv::Rect region = cv::boundingRect(outer) & cv::Rect(0, 0, photo.cols, photo.rows);
    if (region.empty())
        return surround;
    cv::Mat mask = maskOf(outer, region);
    // Blanking the inner polygon leaves only the band between the two outlines.
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{shifted(inner, -region.tl())}, cv::Scalar(0));
    surround.greys = tallyMasked<Greys>(photo, mask, region, addGrey);
    return surround;
}

} // namespace

QString WallCheck::refusal(const cv::Mat& photo, const std::vector<cv::Point>& outline, const cv::Mat& clipped)
{
    if (photo.empty() || photo.type() != CV_8UC3 || outline.size() < 3)
        return QStringLiteral("there is no wall outline to check");
    const cv::Rect frame(0, 0, photo.cols, photo.rows);
    const cv::Rect inner(FrameEdgeMargin, FrameEdgeMargin, photo.cols - 2 * FrameEdgeMargin,
                         photo.rows - 2 * FrameEdgeMargin);
    const cv::Rect bounds = cv::boundingRect(outline);
    // The outline's box must sit inside the frame with the margin, which also keeps the masked
    // tally below within the photo.
    if (inner.empty() || (bounds & inner) != bounds)
        return QStringLiteral("the wall is not wholly in the picture");
    // A map is used only when it matches the photo's size and type. Otherwise a pixel counts as
    // clipped when any of its channels reaches ClippedLevel.
    const bool clippingMapped = !clipped.empty() && clipped.size() == photo.size() && clipped.type() == CV_8UC1;

    // The wall: its greys and its clipped pixels.
    const WallTally tally = tallyMasked<WallTally>(photo, maskOf(outline, bounds), bounds,
                                                   [&](WallTally& part, const cv::Vec3b& bgr, int row, int column) {
                                                       part.greys.add(greyOf(bgr));
                                                       const bool atTop =
                                                           clippingMapped ? clipped.at<uchar>(row, column) != 0
                                                                          : std::max({bgr[0], bgr[1], bgr[2]})
                                                                                >= ClippedLevel;
                                                       part.clipped += atTop ? 1 : 0;
                                                   });
    const Greys& wall = tally.greys;
    const qint64 clippedPixels = tally.clipped;
    const int level = wall.level(LevelShare);
    // With the constants shown, a level below 2 * 4 = 8 is taken as unlit.
    if (wall.total == 0 || level < LitContrast * NoiseLevel)
        return QStringLiteral("the wall is not lit: nothing in the picture stands out of the dark (is the display "
                              "on, the lens uncovered and the exposure long enough?)");
    const double clippedShare = double(clippedPixels) / double(wall.total);
    if (clippedShare > MaxClippedShare)
        return QStringLiteral("over-exposed: lower the exposure (%1% of the wall's pixels are clipped)")
            .arg(clippedShare * 100.0, 0, 'f', 1);

    // The surround: as much of the band as the frame holds, the gap narrowed for narrow margins.
    std::vector<cv::Point> hull;
    // grown needs a convex polygon, which the raw outline may not be.
    cv::convexHull(outline, hull);
    // For a 4000 by 3000 frame, both the gap and the band width start at 0.015 * 4000 = 60 pixels.
    const double side = std::max(photo.cols, photo.rows);
    Surround surround;
    // The gap goes 0.015, 0.0075, 0.00375, then stops at 0.001875; the 0.999 keeps floating-point
    // halving from skipping the last step. If no try holds enough of the band, the last one is
    // used.
    for (double gap = SurroundGap; gap >= MinSurroundGap * 0.999; gap /= 2.0) {
        surround = surroundOf(photo, hull, std::max(gap * side, 1.0), std::max(SurroundWidth * side, 1.0));
        if (double(surround.greys.total) >= MinHeldShare * surround.bandArea)
            break;
    }
    if (surround.greys.total == 0)
        return QStringLiteral("no darker surround: the wall reaches the edges of the picture (leave a margin of "
                              "dark around it)");
    // For example, a wall level of 120 is refused when the surround's mean grey is above 60.
    if (surround.greys.mean() * LitContrast > double(level))
        return QStringLiteral("no darker surround: the wall cannot be told from what is around it");
    // The surround is refused when more than 5% of it reaches three quarters of the wall's level.
    if (double(surround.greys.atOrAbove(WallSurroundLevel * level))
        > MaxBrightSurroundShare * double(surround.greys.total))
        return QStringLiteral(
            "no darker surround: the wall reaches past its outline (has the camera or the wall moved?)");
    return QString();
}

QString WallCheck::rivalRefusal(const cv::Mat& photo, const std::vector<std::vector<cv::Point>>& regions, size_t wall)
{
    // An out-of-range index or a photo that is not 8-bit BGR is not refused.
    if (wall >= regions.size() || photo.type() != CV_8UC3)
        return QString();
    const double wallArea = cv::contourArea(regions[wall]);
    int wallLevel = -1;
    for (size_t i = 0; i < regions.size(); ++i) {
        if (i == wall)
            continue;
        const double area = cv::contourArea(regions[i]);
        // Regions under a quarter of the wall's area, and degenerate ones, are never rivals.
        if (area < RivalArea * wallArea || area <= 0.0)
            continue;
        // The wall's level is computed once, and only when there is a rival candidate.
        if (wallLevel < 0)
            wallLevel = greysInside(photo, regions[wall]).level(LevelShare);
        const int level = greysInside(photo, regions[i]).level(LevelShare);
        // For example, against a wall level of 200, a region reaching 140 is a rival.
        if (double(level) >= RivalLevel * double(wallLevel))
            return QStringLiteral("two lit regions: another screen or light, %1% of the wall's size, is in the "
                                  "picture, and which is the wall cannot be told (cover it, or frame the wall alone)")
                .arg(int(std::lround(100.0 * area / wallArea)));
    }
    return QString();
}
