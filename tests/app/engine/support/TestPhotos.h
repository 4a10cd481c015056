#pragma once

#include <opencv2/core.hpp>

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// Photos for the grader's tests and benchmark, drawn with OpenCV and written through the real
// codecs: walls of coloured sections seen in perspective, and raw camera files.
namespace TestPhotos {

// Corners of a wall in a photo: top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<cv::Point2f, 4>;

// A flat wall of sections wide × high, each filled with colours[section row × wide + section column]
// (BGR), of size pixels.
cv::Mat sectionedWall(cv::Size size, int wide, int high, const std::vector<cv::Scalar>& colours);

// The flat wall warped onto quad in a photo of the given size and background (8-bit BGR).
cv::Mat photographWall(const cv::Mat& wall, cv::Size photoSize, const Quad& quad, cv::Scalar background);

// The flat wall warped onto quad in photo, over what is there.
void drawWall(cv::Mat& photo, const cv::Mat& wall, const Quad& quad);

// A quad of the photo's size framing the wall upright, margin (a share of each side) from every edge.
Quad framed(cv::Size photoSize, double margin);

// The mesh registration's photo: the wall (of cells across and down) dark at unlit but for a
// square marker at the centre of each cell, a ninth of the cell, at marker; the room at room.
cv::Mat markerGrid(cv::Size photoSize, const Quad& quad, cv::Size cells, double marker, double unlit, double room);

// The wall's reflection in a glossy floor below it: the wall mirrored, at level times its
// brightness, height times its height tall, gap pixels below its bottom edge.
void addFloorReflection(cv::Mat& photo, const cv::Mat& wall, const Quad& quad, double level, double height, int gap);

// Sensor noise: every channel moved by up to amplitude either way (seeded, so repeatable).
void addNoise(cv::Mat& photo, int amplitude);

// A quad inset into a photo of size with a mild perspective: the top edge narrower than the bottom.
Quad mildPerspective(cv::Size photoSize);

// An encoded PNG, JPEG or TIFF (as cv::imencode writes them) altered to claim another size in
// its header (the PNG's chunk checksum made good again), its pixel data left as it was: a small
// file that asks its decoder for width × height pixels. False for any other format.
bool claimSize(std::vector<uchar>& encoded, int width, int height);

// A TIFF of an 8-bit BGR image, uncompressed RGB, laid out as asked: stored in strips (or in
// tiles of tile, when not empty) with the Orientation tag given (the pixels are stored as given:
// turn them first), and, when sizeFirst is not empty, a directory that names that width and
// length before the image's own.
struct TiffLayout
{
    std::uint16_t orientation = 1;
    cv::Size tile;
    cv::Size sizeFirst;
};
std::vector<uchar> tiff(const cv::Mat& bgr, const TiffLayout& layout);

// A progressive JPEG of an 8-bit BGR image written by libjpeg in exactly scans scans (at least 4,
// at most 190): the DC of all components first, then each component's AC coefficients in bands.
std::vector<uchar> progressiveJpeg(const cv::Mat& bgr, int scans);

// Puts count bytes of zeros between a JPEG's first segment after the start of image and the next:
// bytes a decoder passes over, leaving every pixel as it was. False when there is no such segment.
bool insertBetweenSegments(std::vector<uchar>& jpeg, std::size_t count);

// A PNG of an 8-bit BGR image whose compressed image data goes on, after the image's last row,
// with trailingZeros bytes of zeros (compressed with it, a thousand to one).
std::vector<uchar> pngWithTrailingData(const cv::Mat& bgr, std::size_t trailingZeros);

// Writes bytes to a file; false when it cannot be written whole.
bool writeBytes(const QString& path, const std::vector<uchar>& bytes, std::size_t count);

// Writes an uncompressed CFA DNG of a 16-bit BGR scene: RGGB mosaic of its samples, 16 bits, one
// strip, with DNGVersion, a colour matrix for linear sRGB primaries, a neutral as-shot white and
// the sensor's white level (samples above it are written at it), and the way up the camera was
// held (TIFF's Orientation). False when the file cannot be written.
bool writeDng(const QString& path, const cv::Mat& scene, std::uint16_t whiteLevel = 65535,
              std::uint16_t orientation = 1);

} // namespace TestPhotos
