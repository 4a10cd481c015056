#pragma once

#include <opencv2/core.hpp>

#include <cstddef>

// Helpers for the grader's photo-sized matrices (tens to hundreds of megabytes each), whose fresh
// allocation and first touch can cost more than the work done on them.
namespace ImageBuffers {

// From the first call on (once per process), every block of LargeBlock bytes or more is mapped
// for itself and handed back to the system when freed. The C library otherwise raises that
// threshold to the size of each large block freed, and keeps the next ones of that size (a
// photo's grey, the contour search's copy) in its heap once freed: tens of megabytes that count
// against every later stage of a photo, and of the next photos.
constexpr std::size_t LargeBlock = 1024 * 1024;
void handLargeBlocksBack();

// src converted to depth (same channels, scale 1, saturating) into dst, reusing dst's pixels when
// they have the right size and type, with the rows spread over the cores.
void convertDepth(const cv::Mat& src, cv::Mat& dst, int depth);

// Turns image, stored the way orientation (1 to 8, as EXIF and TIFF number them) says, so that it
// stands the way it was taken: 2 to 4 flip it, 5 to 8 turn it a quarter (mirrored for 5 and 7).
void orient(cv::Mat& image, int orientation);

} // namespace ImageBuffers
