/*
 * Builds test images and hand-assembled encoded files. Walls of coloured sections are warped into
 * photos by a perspective transform, optionally with marker grids, floor reflections and seeded
 * noise. A little-endian TIFF writer collects directory entries and lays out header, directory,
 * out-of-line values and pixel blocks; both the RGB TIFF and the CFA DNG are written through it.
 * PNGs are assembled chunk by chunk with zlib and a CRC-32, and progressive JPEGs go through
 * libjpeg with a scan script of their own. The size claimers patch width and height fields of an
 * already encoded file in place, leaving its pixel data as it was.
 */
#include "support/TestPhotos.h"

#include "formats/Crc32.h"

#include <opencv2/imgproc.hpp>

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio> // jpeglib.h needs FILE and size_t declared first
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

namespace TestPhotos {

// Section edges come from integer division of the full size, so sections tile the wall with no
// gap: a 100-pixel width in 3 sections gives edges 0, 33, 66 and 100. colours.at throws when fewer
// than wide × high colours are given.
cv::Mat sectionedWall(cv::Size size, int wide, int high, const std::vector<cv::Scalar>& colours)
{
    cv::Mat wall(size, CV_8UC3, cv::Scalar::all(0));
    for (int sy = 0; sy < high; ++sy) {
        for (int sx = 0; sx < wide; ++sx) {
            const cv::Point topLeft(sx * size.width / wide, sy * size.height / high);
            const cv::Point bottomRight((sx + 1) * size.width / wide, (sy + 1) * size.height / high);
            cv::rectangle(wall, cv::Rect(topLeft, bottomRight), colours.at(size_t(sy * wide + sx)), cv::FILLED);
        }
    }
    return wall;
}

cv::Mat photographWall(const cv::Mat& wall, cv::Size photoSize, const Quad& quad, cv::Scalar background)
{
    cv::Mat photo(photoSize, CV_8UC3, background);
    drawWall(photo, wall, quad);
    return photo;
}

// The wall's corners map onto quad in the same order, and BORDER_TRANSPARENT leaves every photo
// pixel outside the warped wall as it was, which is what lets a reflection be drawn onto a photo
// that already holds the wall.
void drawWall(cv::Mat& photo, const cv::Mat& wall, const Quad& quad)
{
    const auto w = float(wall.cols);
    const auto h = float(wall.rows);
    const std::array<cv::Point2f, 4> flat{cv::Point2f(0, 0), cv::Point2f(w, 0), cv::Point2f(w, h), cv::Point2f(0, h)};
    const cv::Mat transform = cv::getPerspectiveTransform(flat.data(), quad.data());
    cv::warpPerspective(wall, photo, transform, photo.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
}

// Margin is a share of each dimension: 0.1 on a 640 × 480 photo gives corners at x 64 and 576, y
// 48 and 432.
Quad framed(cv::Size photoSize, double margin)
{
    const auto left = float(margin * photoSize.width);
    const auto top = float(margin * photoSize.height);
    const auto right = float(photoSize.width) - left;
    const auto bottom = float(photoSize.height) - top;
    return {cv::Point2f(left, top), cv::Point2f(right, top), cv::Point2f(right, bottom), cv::Point2f(left, bottom)};
}

cv::Mat markerGrid(cv::Size photoSize, const Quad& quad, cv::Size cells, double marker, double unlit, double room)
{
    // With 30-pixel cells each marker is the 10 × 10 square starting 10 pixels in, the middle
    // third both ways.
    constexpr int CellPixels = 30;
    cv::Mat wall(cells.height * CellPixels, cells.width * CellPixels, CV_8UC3, cv::Scalar::all(unlit));
    for (int y = 0; y < cells.height; ++y) {
        for (int x = 0; x < cells.width; ++x)
            wall(cv::Rect(x * CellPixels + CellPixels / 3, y * CellPixels + CellPixels / 3, CellPixels / 3,
                          CellPixels / 3))
                .setTo(cv::Scalar::all(marker));
    }
    return photographWall(wall, photoSize, quad, cv::Scalar::all(room));
}

void addFloorReflection(cv::Mat& photo, const cv::Mat& wall, const Quad& quad, double level, double height, int gap)
{
    cv::Mat mirrored;
    // Flipped top to bottom, so the wall's bottom edge comes first below the floor line, as in a
    // mirror; convertTo then scales every channel by level, saturating.
    cv::flip(wall, mirrored, 0);
    mirrored.convertTo(mirrored, -1, level);
    const cv::Point2f down(0.0f, float(gap));
    // The depth is height times the wall's left edge in the photo (bottom-left y minus top-left
    // y); the reflection hangs from the bottom corners shifted down by gap.
    const cv::Point2f depth(0.0f, float(height * double(quad[3].y - quad[0].y)));
    drawWall(photo, mirrored, {quad[3] + down, quad[2] + down, quad[2] + down + depth, quad[3] + down + depth});
}

void addNoise(cv::Mat& photo, int amplitude)
{
    // A fixed seed gives the same sequence of steps on every call, so tests see repeatable noise.
    std::mt19937 random(11);
    std::uniform_int_distribution<int> step(-amplitude, amplitude);
    for (int r = 0; r < photo.rows; ++r) {
        // Rows are walked through their own pointers, so mats that are not continuous in memory
        // are handled; saturate_cast clamps each result to 0..255.
        auto* pixel = photo.ptr<uchar>(r);
        for (int i = 0; i < photo.cols * photo.channels(); ++i)
            pixel[i] = cv::saturate_cast<uchar>(int(pixel[i]) + step(random));
    }
}

Quad mildPerspective(cv::Size photoSize)
{
    const auto w = float(photoSize.width);
    const auto h = float(photoSize.height);
    return {cv::Point2f(0.16f * w, 0.14f * h), cv::Point2f(0.86f * w, 0.12f * h), cv::Point2f(0.9f * w, 0.86f * h),
            cv::Point2f(0.1f * w, 0.88f * h)};
}

namespace {

// A little-endian TIFF writer: entries are collected, then written sorted with their values.
class TiffWriter
{
public:
    enum Type : uint16_t { Byte = 1, Ascii = 2, Short = 3, Long = 4, Rational = 5, SRational = 10 };

    void add(uint16_t tag, Type type, uint32_t count, std::vector<uint8_t> value)
    {
        m_entries.push_back({tag, type, count, std::move(value)});
    }
    void addShort(uint16_t tag, std::vector<uint16_t> values)
    {
        std::vector<uint8_t> bytes;
        for (uint16_t v : values)
            append(bytes, v);
        add(tag, Short, uint32_t(values.size()), bytes);
    }
    void addLong(uint16_t tag, uint32_t value) { addLongs(tag, {value}); }
    void addLongs(uint16_t tag, const std::vector<uint32_t>& values)
    {
        std::vector<uint8_t> bytes;
        for (uint32_t v : values)
            append(bytes, v);
        add(tag, Long, uint32_t(values.size()), bytes);
    }
    void addRationals(uint16_t tag, Type type, const std::vector<double>& values)
    {
        // Each value becomes a rounded numerator over 10000: -1.5372 is written as -15372/10000,
        // the negative numerator going out as its two's-complement bits.
        constexpr int32_t denominator = 10000;
        std::vector<uint8_t> bytes;
        for (double v : values) {
            append(bytes, uint32_t(int32_t(std::lround(v * denominator))));
            append(bytes, uint32_t(denominator));
        }
        add(tag, type, uint32_t(values.size()), bytes);
    }
    void addAscii(uint16_t tag, const std::string& text)
    {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        // The terminating zero is counted, as TIFF's ASCII type requires.
        bytes.push_back(0);
        add(tag, Ascii, uint32_t(bytes.size()), bytes);
    }

    // The file: header, one directory, out-of-line values, then the pixel data as one strip.
    std::vector<uint8_t> file(uint16_t stripOffsetTag, const std::vector<uint8_t>& strip)
    {
        return file(stripOffsetTag, std::vector<std::vector<uint8_t>>{strip});
    }
    // The same with blocks (strips or tiles) one after the other; the entry of offsetsTag must
    // already hold one long per block.
    std::vector<uint8_t> file(uint16_t offsetsTag, const std::vector<std::vector<uint8_t>>& blocks)
    {
        // Sorted by tag; a tag named twice keeps its order.
        std::stable_sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
        // A directory is a two-byte entry count, twelve bytes per entry and a four-byte link to
        // the next directory: with 10 entries that is 126 bytes, so out-of-line values start at 8
        // + 126 = 134.
        const uint32_t directorySize = 2 + 12 * uint32_t(m_entries.size()) + 4;
        uint32_t dataOffset = 8 + directorySize;
        for (const Entry& e : m_entries)
            dataOffset += e.value.size() > 4 ? uint32_t((e.value.size() + 1) & ~size_t(1)) : 0;
        for (Entry& e : m_entries) {
            // Block offsets run on from the end of the out-of-line values, each block after the
            // one before: blocks of 300 and 200 bytes starting at 500 get offsets 500 and 800.
            if (e.tag == offsetsTag) {
                e.value.clear();
                uint32_t offset = dataOffset;
                for (const std::vector<uint8_t>& block : blocks) {
                    append(e.value, offset);
                    offset += uint32_t(block.size());
                }
            }
        }

        // Little-endian byte order mark and TIFF's magic 42, then the first directory's offset,
        // right after this 8-byte header.
        std::vector<uint8_t> out{'I', 'I', 42, 0};
        append(out, uint32_t(8));
        append(out, uint16_t(m_entries.size()));
        std::vector<uint8_t> extra;
        uint32_t extraOffset = 8 + directorySize;
        for (const Entry& e : m_entries) {
            append(out, e.tag);
            append(out, uint16_t(e.type));
            append(out, e.count);
            // Values of four bytes or fewer sit in the entry itself, left-justified and padded
            // with zeros; longer ones are replaced by their offset in the out-of-line area.
            if (e.value.size() <= 4) {
                std::vector<uint8_t> inline4 = e.value;
                inline4.resize(4, 0);
                out.insert(out.end(), inline4.begin(), inline4.end());
            } else {
                append(out, extraOffset + uint32_t(extra.size()));
                extra.insert(extra.end(), e.value.begin(), e.value.end());
                // Padding keeps every out-of-line value at an even offset, matching the size
                // reserved for it above.
                if (extra.size() % 2)
                    extra.push_back(0);
            }
        }
        append(out, uint32_t(0)); // no further directory
        out.insert(out.end(), extra.begin(), extra.end());
        for (const std::vector<uint8_t>& block : blocks)
            out.insert(out.end(), block.begin(), block.end());
        return out;
    }

private:
    struct Entry
    {
        uint16_t tag;
        Type type;
        uint32_t count;
        std::vector<uint8_t> value;
    };

    template <typename T>
    static void append(std::vector<uint8_t>& bytes, T value)
    {
        for (size_t i = 0; i < sizeof(T); ++i)
            bytes.push_back(uint8_t(value >> (8 * i)));
    }

    std::vector<Entry> m_entries;
};

void putBigEndian(std::vector<uchar>& bytes, std::size_t at, uint32_t value, int count)
{
    // Most significant byte first, overwriting bytes already there; the caller must have made
    // room.
    for (int i = 0; i < count; ++i)
        bytes[at + std::size_t(i)] = uchar(value >> (8 * (count - 1 - i)));
}

bool claimPngSize(std::vector<uchar>& png, int width, int height)
{
    // IHDR is the first chunk: length at 8, type at 12, width at 16, height at 20, checksum at 29.
    putBigEndian(png, 16, uint32_t(width), 4);
    putBigEndian(png, 20, uint32_t(height), 4);
    // The CRC covers the chunk type and its 13 data bytes, 12 to 28, and is finalised by inverting
    // its bits, as appendChunk does.
    uint32_t checksum = kCrc32Initial;
    crc32Update(checksum, png.data() + 12, 17);
    putBigEndian(png, 29, ~checksum, 4);
    return true;
}

bool claimJpegSize(std::vector<uchar>& jpeg, int width, int height)
{
    // Segments are walked from just after the start-of-image marker; each length counts itself but
    // not its marker, so the next marker is 2 + length bytes on.
    std::size_t at = 2;
    while (at + 9 < jpeg.size() && jpeg[at] == 0xFF) {
        const uchar marker = jpeg[at + 1];
        const std::size_t length = std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        // Only baseline and progressive Huffman frame headers are patched: after marker, length
        // and precision, height sits at 5 and width at 7, two bytes each.
        if (marker == 0xC0 || marker == 0xC2) {
            putBigEndian(jpeg, at + 5, uint32_t(height), 2);
            putBigEndian(jpeg, at + 7, uint32_t(width), 2);
            return true;
        }
        at += 2 + length;
    }
    return false;
}

bool claimTiffSize(std::vector<uchar>& tiff, int width, int height)
{
    // The byte order comes from the header's first byte and read and write honour it, so files in
    // either order are patched.
    const bool little = tiff[0] == 'I';
    const auto read = [&](std::size_t at, int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            value |= uint32_t(tiff[at + std::size_t(i)]) << (8 * (little ? i : count - 1 - i));
        return value;
    };
    const auto write = [&](std::size_t at, uint32_t value, int count) {
        for (int i = 0; i < count; ++i)
            tiff[at + std::size_t(i)] = uchar(value >> (8 * (little ? i : count - 1 - i)));
    };
    const std::size_t directory = read(4, 4);
    const uint32_t entries = read(directory, 2);
    int patched = 0;
    for (uint32_t e = 0; e < entries; ++e) {
        const std::size_t entry = directory + 2 + 12 * std::size_t(e);
        const uint32_t tag = read(entry, 2);
        if (tag != 256 && tag != 257)
            continue;
        // Width and length may be stored as SHORT (type 3) or LONG, so the patched field is two or
        // four bytes.
        const int size = read(entry + 2, 2) == 3 ? 2 : 4;
        write(entry + 8, uint32_t(tag == 256 ? width : height), size);
        ++patched;
    }
    // True only when exactly two entries were patched; a directory naming either tag twice gives
    // false.
    return patched == 2;
}

} // namespace

std::vector<uchar> tiff(const cv::Mat& bgr, const TiffLayout& layout)
{
    CV_Assert(bgr.type() == CV_8UC3);
    constexpr uint16_t StripOffsets = 273;
    constexpr uint16_t TileOffsets = 324;
    const bool tiled = !layout.tile.empty();
    const cv::Size block = tiled ? layout.tile : cv::Size(bgr.cols, bgr.rows);
    // Rounded-up division: a 100-pixel-wide image in 64-pixel tiles needs 2 across, the second
    // holding 28 real columns and 36 of black.
    const int across = (bgr.cols + block.width - 1) / block.width;
    const int down = (bgr.rows + block.height - 1) / block.height;

    // RGB samples, block after block; tiles past the image's edge are padded with black. A tile
    // larger than the image both ways holds the image's samples only: the directory is what
    // matters there.
    const bool oversized = block.width > bgr.cols && block.height > bgr.rows;
    // Then the one block written is the image's size, so TileByteCounts records fewer bytes than a
    // full tile.
    const cv::Size written = oversized ? bgr.size() : block;
    std::vector<std::vector<uint8_t>> blocks;
    for (int by = 0; by < down; ++by) {
        for (int bx = 0; bx < across; ++bx) {
            std::vector<uint8_t> samples;
            for (int y = 0; y < written.height; ++y) {
                for (int x = 0; x < written.width; ++x) {
                    const int px = bx * block.width + x;
                    const int py = by * block.height + y;
                    const cv::Vec3b pixel = px < bgr.cols && py < bgr.rows ? bgr.at<cv::Vec3b>(py, px) : cv::Vec3b();
                    samples.insert(samples.end(), {pixel[2], pixel[1], pixel[0]});
                }
            }
            blocks.push_back(std::move(samples));
        }
    }

    TiffWriter writer;
    // These entries end up before the image's own, since stable_sort keeps a tag named twice in
    // the order added.
    if (!layout.sizeFirst.empty()) {
        writer.addLong(256, uint32_t(layout.sizeFirst.width));
        writer.addLong(257, uint32_t(layout.sizeFirst.height));
    }
    writer.addLong(256, uint32_t(bgr.cols));   // ImageWidth
    writer.addLong(257, uint32_t(bgr.rows));   // ImageLength
    writer.addShort(258, {8, 8, 8});           // BitsPerSample
    writer.addShort(259, {1});                 // Compression: none
    writer.addShort(262, {2});                 // PhotometricInterpretation: RGB
    writer.addShort(274, {layout.orientation}); // Orientation
    writer.addShort(277, {3});                 // SamplesPerPixel
    writer.addShort(284, {1});                 // PlanarConfiguration: contiguous
    std::vector<uint32_t> counts;
    for (const std::vector<uint8_t>& b : blocks)
        counts.push_back(uint32_t(b.size()));
    if (tiled) {
        writer.addLong(322, uint32_t(block.width));  // TileWidth
        writer.addLong(323, uint32_t(block.height)); // TileLength
        // Placeholder zeros, one long per block, reserve the entry's size; file fills in the
        // offsets.
        writer.addLongs(TileOffsets, std::vector<uint32_t>(blocks.size()));
        writer.addLongs(325, counts);                // TileByteCounts
    } else {
        writer.addLongs(StripOffsets, std::vector<uint32_t>(blocks.size()));
        writer.addLong(278, uint32_t(bgr.rows));     // RowsPerStrip
        writer.addLongs(279, counts);                // StripByteCounts
    }
    return writer.file(tiled ? TileOffsets : StripOffsets, blocks);
}

std::vector<uchar> progressiveJpeg(const cv::Mat& bgr, int scans)
{
    CV_Assert(bgr.type() == CV_8UC3 && scans >= 4 && scans <= 190);
    constexpr int Components = 3;
    constexpr int LastCoefficient = 63;
    // The DC of every component in one scan, then each component's AC coefficients in bands.
    std::vector<jpeg_scan_info> script{{Components, {0, 1, 2, 0}, 0, 0, 0, 0}};
    // One scan goes to the DC and the rest are shared among the components, earlier ones taking
    // the remainder: 8 scans leave 7, split 3, 2 and 2.
    const int acScans = scans - 1;
    for (int c = 0; c < Components; ++c) {
        const int bands = acScans / Components + (c < acScans % Components ? 1 : 0);
        for (int b = 0; b < bands; ++b)
            script.push_back({1, {c, 0, 0, 0}, 1 + b * LastCoefficient / bands, (b + 1) * LastCoefficient / bands, 0, 0});
    }

    jpeg_compress_struct encoder{};
    jpeg_error_mgr errors{};
    encoder.err = jpeg_std_error(&errors);
    jpeg_create_compress(&encoder);
    unsigned char* written = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the output buffer and reports it through written and size; it is freed
    // below once the bytes are copied.
    jpeg_mem_dest(&encoder, &written, &size);
    encoder.image_width = JDIMENSION(bgr.cols);
    encoder.image_height = JDIMENSION(bgr.rows);
    encoder.input_components = Components;
    encoder.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&encoder);
    jpeg_set_quality(&encoder, 90, TRUE);
    // Set after jpeg_set_defaults, which clears any scan script; script must stay alive until
    // compression finishes.
    encoder.scan_info = script.data();
    encoder.num_scans = int(script.size());
    jpeg_start_compress(&encoder, TRUE);
    while (encoder.next_scanline < encoder.image_height) {
        auto* row = const_cast<JSAMPROW>(bgr.ptr<uchar>(int(encoder.next_scanline)));
        jpeg_write_scanlines(&encoder, &row, 1);
    }
    jpeg_finish_compress(&encoder);
    std::vector<uchar> bytes(written, written + size);
    jpeg_destroy_compress(&encoder);
    std::free(written);
    return bytes;
}

bool insertBetweenSegments(std::vector<uchar>& jpeg, std::size_t count)
{
    if (jpeg.size() < 6 || jpeg[2] != 0xFF)
        return false;
    // The segment's big-endian length counts its own two bytes and its data, so it ends at 4 +
    // length: an APP0 of length 16 ends at 20, where the zeros go in before the next marker.
    const std::size_t end = 4 + (std::size_t(jpeg[4]) << 8 | jpeg[5]);
    if (end >= jpeg.size())
        return false;
    jpeg.insert(jpeg.begin() + std::ptrdiff_t(end), count, uchar(0));
    return true;
}

namespace {

void appendChunk(std::vector<uchar>& png, const char* type, const std::vector<uchar>& data)
{
    // Length, type, data, then a CRC over type and data; the length counts only the data.
    const std::size_t start = png.size();
    png.resize(start + 8);
    putBigEndian(png, start, uint32_t(data.size()), 4);
    std::copy_n(type, 4, png.begin() + std::ptrdiff_t(start + 4));
    png.insert(png.end(), data.begin(), data.end());
    uint32_t checksum = kCrc32Initial;
    crc32Update(checksum, png.data() + start + 4, data.size() + 4);
    png.resize(png.size() + 4);
    putBigEndian(png, png.size() - 4, ~checksum, 4);
}

} // namespace

std::vector<uchar> pngWithTrailingData(const cv::Mat& bgr, std::size_t trailingZeros)
{
    CV_Assert(bgr.type() == CV_8UC3);
    std::vector<uchar> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uchar> header(13, 0);
    putBigEndian(header, 0, uint32_t(bgr.cols), 4);
    putBigEndian(header, 4, uint32_t(bgr.rows), 4);
    header[8] = 8; // bits per sample
    header[9] = 2; // RGB
    appendChunk(png, "IHDR", header);

    // The rows (each with its filter byte), then the zeros, in one compressed stream.
    z_stream stream{};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    std::vector<uchar> compressed;
    std::vector<uchar> out(1 << 16);
    // deflate is called again while it fills the 64 KiB output buffer, and on finishing while
    // input remains; whatever it wrote each time is appended.
    const auto feed = [&](std::vector<uchar> in, int flush) {
        stream.next_in = in.data();
        stream.avail_in = uInt(in.size());
        do {
            stream.next_out = out.data();
            stream.avail_out = uInt(out.size());
            deflate(&stream, flush);
            compressed.insert(compressed.end(), out.begin(), out.end() - std::ptrdiff_t(stream.avail_out));
        } while (stream.avail_out == 0 || (flush == Z_FINISH && stream.avail_in > 0));
    };
    for (int r = 0; r < bgr.rows; ++r) {
        // Filter type 0 (none) starts every row, so the rows go in as raw RGB.
        std::vector<uchar> row{0};
        for (int c = 0; c < bgr.cols; ++c) {
            const cv::Vec3b pixel = bgr.at<cv::Vec3b>(r, c);
            row.insert(row.end(), {pixel[2], pixel[1], pixel[0]});
        }
        feed(row, Z_NO_FLUSH);
    }
    constexpr std::size_t ZeroChunk = 1 << 20;
    // Zeros are fed a mebibyte at a time so a large trailingZeros never needs one buffer of its
    // size.
    for (std::size_t left = trailingZeros; left > 0;) {
        const std::size_t count = std::min(left, ZeroChunk);
        feed(std::vector<uchar>(count, 0), Z_NO_FLUSH);
        left -= count;
    }
    feed({}, Z_FINISH);
    deflateEnd(&stream);

    constexpr std::size_t IdatSize = 1 << 16;
    // The compressed stream is split into IDAT chunks of up to 64 KiB, which decoders join back
    // into one stream.
    for (std::size_t at = 0; at < compressed.size(); at += IdatSize)
        appendChunk(png, "IDAT",
                    std::vector<uchar>(compressed.begin() + std::ptrdiff_t(at),
                                       compressed.begin() + std::ptrdiff_t(std::min(at + IdatSize, compressed.size()))));
    appendChunk(png, "IEND", {});
    return png;
}

bool claimSize(std::vector<uchar>& encoded, int width, int height)
{
    // Each format is told by its signature; the PNG needs more than 33 bytes so the IHDR checksum
    // at 29 to 32 exists.
    if (encoded.size() > 33 && encoded[0] == 0x89 && encoded[1] == 'P')
        return claimPngSize(encoded, width, height);
    if (encoded.size() > 4 && encoded[0] == 0xFF && encoded[1] == 0xD8)
        return claimJpegSize(encoded, width, height);
    if (encoded.size() > 8 && (encoded[0] == 'I' || encoded[0] == 'M'))
        return claimTiffSize(encoded, width, height);
    return false;
}

bool writeBytes(const QString& path, const std::vector<uchar>& bytes, std::size_t count)
{
    QFile file(path);
    // Only the first count bytes are written, capped at the data's size: a smaller count gives a
    // truncated file.
    const auto size = qint64(std::min(count, bytes.size()));
    return file.open(QIODevice::WriteOnly) && file.write(reinterpret_cast<const char*>(bytes.data()), size) == size;
}

bool writeDng(const QString& path, const cv::Mat& scene, uint16_t whiteLevel, uint16_t orientation)
{
    CV_Assert(scene.type() == CV_16UC3);
    const int width = scene.cols;
    const int height = scene.rows;

    // RGGB: red on even rows and columns, blue on odd ones, green between.
    std::vector<uint8_t> strip;
    // Two bytes per sample, little-endian to match the writer's II header.
    strip.reserve(size_t(width) * size_t(height) * 2);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const cv::Vec3w& bgr = scene.at<cv::Vec3w>(r, c);
            // Channel indexes the BGR pixel: 2 (red) on even row and column, 0 (blue) on odd both,
            // 1 (green) elsewhere; each site keeps one sample, clamped to whiteLevel.
            const int channel = (r % 2 == 0 && c % 2 == 0) ? 2 : (r % 2 == 1 && c % 2 == 1) ? 0 : 1;
            const uint16_t sample = std::min(bgr[channel], whiteLevel);
            strip.push_back(uint8_t(sample & 0xFF));
            strip.push_back(uint8_t(sample >> 8));
        }
    }

    constexpr uint16_t StripOffsets = 273;
    TiffWriter tiff;
    tiff.addLong(254, 0);                                   // NewSubFileType: the main image
    tiff.addLong(256, uint32_t(width));                     // ImageWidth
    tiff.addLong(257, uint32_t(height));                    // ImageLength
    tiff.addShort(258, {16});                               // BitsPerSample
    tiff.addShort(259, {1});                                // Compression: none
    tiff.addShort(262, {32803});                            // PhotometricInterpretation: CFA
    tiff.addAscii(271, "Corvane");                          // Make
    tiff.addAscii(272, "Test Mosaic");                      // Model
    // A single long for the single strip, rewritten by file with the strip's offset.
    tiff.addLong(StripOffsets, 0);                          // filled in when written
    tiff.addShort(274, {orientation});                      // Orientation
    tiff.addShort(277, {1});                                // SamplesPerPixel
    tiff.addLong(278, uint32_t(height));                    // RowsPerStrip
    tiff.addLong(279, uint32_t(strip.size()));              // StripByteCounts
    tiff.addShort(284, {1});                                // PlanarConfiguration
    tiff.addShort(33421, {2, 2});                           // CFARepeatPatternDim
    // CFA colour codes 0, 1 and 2 are red, green and blue, so this 2 × 2 pattern reads RGGB,
    // matching the mosaic built above.
    tiff.add(33422, TiffWriter::Byte, 4, {0, 1, 1, 2});     // CFAPattern: RGGB
    tiff.add(50706, TiffWriter::Byte, 4, {1, 4, 0, 0});     // DNGVersion
    tiff.addAscii(50708, "Corvane Test Mosaic");            // UniqueCameraModel
    tiff.addLong(50717, whiteLevel);                        // WhiteLevel
    // ColorMatrix1, XYZ to camera: the camera's primaries are linear sRGB's.
    tiff.addRationals(50721, TiffWriter::SRational,
                      {3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570});
    tiff.addRationals(50728, TiffWriter::Rational, {1.0, 1.0, 1.0}); // AsShotNeutral
    tiff.addShort(50778, {21});                             // CalibrationIlluminant1: D65

    const std::vector<uint8_t> bytes = tiff.file(StripOffsets, strip);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    return file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) == qint64(bytes.size());
}

} // namespace TestPhotos
