/*
 * Three independent helpers for large OpenCV matrices: a once-per-process malloc setting, a depth
 * conversion split into row stripes run in parallel, and an in-place turn by an EXIF-style
 * orientation code. They share no state.
 */
#include "engine/ImageBuffers.h"

#include <opencv2/core/utility.hpp>

#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace ImageBuffers {

void handLargeBlocksBack()
{
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, int(LargeBlock)); });
#endif
}

void convertDepth(const cv::Mat& src, cv::Mat& dst, int depth)
{
    if (dst.data == src.data && src.depth() != depth) {
        // Converting a matrix into itself: the source must outlive the new destination.
        const cv::Mat source = src;
        // Releasing first makes create allocate fresh pixels, so stripes never write into the
        // buffer that source still reads.
        dst.release();
        convertDepth(source, dst, depth);
        return;
    }
    dst.create(src.size(), CV_MAKETYPE(depth, src.channels()));
    // Stripes cover disjoint row ranges, so threads write separate parts of dst without locking.
    cv::parallel_for_(cv::Range(0, src.rows), [&](const cv::Range& rows) {
        const cv::Mat stripe = src.rowRange(rows.start, rows.end);
        cv::Mat out = dst.rowRange(rows.start, rows.end);
        stripe.convertTo(out, depth);
    });
}

void orient(cv::Mat& image, int orientation)
{
    // flipCode of cv::flip: 1 about the vertical axis, 0 about the horizontal, -1 both.
    constexpr int Horizontal = 1;
    constexpr int Vertical = 0;
    constexpr int Both = -1;
    constexpr int Mirrored = 2;
    constexpr int UpsideDown = 3;
    constexpr int MirroredUpsideDown = 4;
    constexpr int Transposed = 5;
    constexpr int QuarterClockwise = 6;
    constexpr int Transverse = 7;
    constexpr int QuarterAnticlockwise = 8;
    if (orientation >= Transposed && orientation <= QuarterAnticlockwise) {
        // A separate matrix is used because cv::transpose works in place only on square matrices.
        cv::Mat turned;
        cv::transpose(image, turned);
        image = turned;
    }
    switch (orientation) {
    case Mirrored:
    // Transposing then flipping about the vertical axis gives a quarter turn clockwise.
    case QuarterClockwise:
        cv::flip(image, image, Horizontal);
        break;
    case UpsideDown:
    case Transverse:
        cv::flip(image, image, Both);
        break;
    case MirroredUpsideDown:
    case QuarterAnticlockwise:
        cv::flip(image, image, Vertical);
        break;
    // Orientation 1 and any value outside 2 to 8 leave the image as stored.
    default:
        break;
    }
}

} // namespace ImageBuffers
