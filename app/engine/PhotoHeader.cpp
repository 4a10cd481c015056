#include "engine/PhotoHeader.h"

#include <QIODevice>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::array<uchar, 8> PngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::array<uchar, 4> PngHeaderChunk{'I', 'H', 'D', 'R'};
constexpr int PngHeaderLength = 13;

constexpr uchar JpegMarker = 0xFF;
constexpr uchar JpegStart = 0xD8;
constexpr uchar JpegEnd = 0xD9;
constexpr uchar JpegScan = 0xDA;
constexpr uchar JpegTem = 0x01;
constexpr uchar JpegFirstRestart = 0xD0;
constexpr uchar JpegLastRestart = 0xD7;
// Frame headers (SOF0 to SOF15) but the three codes of that range that are something else.
constexpr uchar JpegFirstFrame = 0xC0;
constexpr uchar JpegLastFrame = 0xCF;
constexpr uchar JpegHuffmanTables = 0xC4;
constexpr uchar JpegExtension = 0xC8;
constexpr uchar JpegArithmeticConditioning = 0xCC;
// Cameras put their metadata, previews and colour profiles before the frame header; none puts
// this much. A file that has no frame header by then is refused unread.
constexpr qint64 JpegHeaderReach = 16LL * 1024 * 1024;

constexpr uint16_t TiffLittleEndian = 0x4949; // "II"
constexpr uint16_t TiffBigEndian = 0x4D4D;    // "MM"
constexpr uint16_t TiffMagic = 42;
constexpr uint16_t TiffImageWidth = 256;
constexpr uint16_t TiffImageLength = 257;
constexpr uint16_t TiffShort = 3;
constexpr uint16_t TiffLong = 4;
constexpr int TiffEntrySize = 12;

// Reads exactly size bytes at the device's position.
bool readBytes(QIODevice& device, void* into, qint64 size)
{
    return device.read(static_cast<char*>(into), size) == size;
}

uint32_t bigEndian(const uchar* bytes, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

uint32_t littleEndian(const uchar* bytes, int count)
{
    uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

bool readPng(QIODevice& device, PhotoHeader& header, QString& error)
{
    // The signature, then the header chunk: its length, its type, width and height first.
    std::array<uchar, 8 + 8 + 8> start{};
    if (!readBytes(device, start.data(), qint64(start.size()))) {
        error = QStringLiteral("its PNG header is cut short");
        return false;
    }
    if (bigEndian(start.data() + 8, 4) != PngHeaderLength
        || std::memcmp(start.data() + 12, PngHeaderChunk.data(), PngHeaderChunk.size()) != 0) {
        error = QStringLiteral("it has no PNG header");
        return false;
    }
    header.format = PhotoHeader::Format::Png;
    header.width = bigEndian(start.data() + 16, 4);
    header.height = bigEndian(start.data() + 20, 4);
    return true;
}

bool readJpeg(QIODevice& device, PhotoHeader& header, QString& error)
{
    error = QStringLiteral("its JPEG frame header cannot be found");
    if (!device.seek(2))
        return false;
    // Segments up to the first frame header, which gives the size the decoder works at.
    for (;;) {
        if (device.pos() > JpegHeaderReach)
            return false;
        uchar byte = 0;
        if (!readBytes(device, &byte, 1) || byte != JpegMarker)
            return false;
        uchar marker = JpegMarker;
        while (marker == JpegMarker) { // fill bytes may stand before a marker
            if (device.pos() > JpegHeaderReach || !readBytes(device, &marker, 1))
                return false;
        }
        if (marker == JpegTem || (marker >= JpegFirstRestart && marker <= JpegLastRestart))
            continue; // markers without a segment
        if (marker == JpegStart || marker == JpegEnd || marker == JpegScan)
            return false; // the image data would come before its size
        std::array<uchar, 2> length{};
        if (!readBytes(device, length.data(), 2))
            return false;
        const qint64 segment = bigEndian(length.data(), 2);
        if (segment < 2)
            return false;
        const bool frame = marker >= JpegFirstFrame && marker <= JpegLastFrame && marker != JpegHuffmanTables
                           && marker != JpegExtension && marker != JpegArithmeticConditioning;
        if (frame) {
            // Sample precision, then height and width.
            std::array<uchar, 5> size{};
            if (segment < 2 + qint64(size.size()) || !readBytes(device, size.data(), qint64(size.size())))
                return false;
            header.format = PhotoHeader::Format::Jpeg;
            header.height = bigEndian(size.data() + 1, 2);
            header.width = bigEndian(size.data() + 3, 2);
            if (header.height == 0) {
                error = QStringLiteral("its JPEG frame header gives no height");
                return false;
            }
            error.clear();
            return true;
        }
        if (!device.seek(device.pos() + segment - 2))
            return false;
    }
}

bool readTiff(QIODevice& device, PhotoHeader& header, QString& error)
{
    error = QStringLiteral("its TIFF image directory cannot be read");
    std::array<uchar, 8> start{};
    if (!device.seek(0) || !readBytes(device, start.data(), qint64(start.size())))
        return false;
    const bool little = littleEndian(start.data(), 2) == TiffLittleEndian;
    const auto number = [little](const uchar* bytes, int count) {
        return little ? littleEndian(bytes, count) : bigEndian(bytes, count);
    };
    if (number(start.data() + 2, 2) != TiffMagic) {
        error = QStringLiteral("it is no TIFF the program reads");
        return false;
    }
    std::array<uchar, 2> count{};
    if (!device.seek(number(start.data() + 4, 4)) || !readBytes(device, count.data(), 2))
        return false;
    const uint32_t entries = number(count.data(), 2);
    qint64 width = -1;
    qint64 height = -1;
    for (uint32_t i = 0; i < entries; ++i) {
        std::array<uchar, TiffEntrySize> entry{};
        if (!readBytes(device, entry.data(), TiffEntrySize))
            return false;
        const uint32_t tag = number(entry.data(), 2);
        if (tag != TiffImageWidth && tag != TiffImageLength)
            continue;
        const uint32_t type = number(entry.data() + 2, 2);
        if ((type != TiffShort && type != TiffLong) || number(entry.data() + 4, 4) != 1)
            return false;
        const qint64 value = type == TiffShort ? number(entry.data() + 8, 2) : number(entry.data() + 8, 4);
        (tag == TiffImageWidth ? width : height) = value;
    }
    if (width < 0 || height < 0)
        return false;
    header.format = PhotoHeader::Format::Tiff;
    header.width = width;
    header.height = height;
    error.clear();
    return true;
}

} // namespace

bool PhotoHeader::read(QIODevice& device, PhotoHeader& header, QString& error)
{
    std::array<uchar, 8> start{};
    if (!device.seek(0) || !readBytes(device, start.data(), qint64(start.size()))) {
        error = QStringLiteral("it is too short to be a photo");
        return false;
    }
    if (!device.seek(0)) {
        error = QStringLiteral("it cannot be read from its start");
        return false;
    }
    if (start == PngSignature)
        return readPng(device, header, error);
    if (start[0] == JpegMarker && start[1] == JpegStart)
        return readJpeg(device, header, error);
    const uint16_t order = uint16_t(start[0] | (start[1] << 8));
    if (order == TiffLittleEndian || order == TiffBigEndian)
        return readTiff(device, header, error);
    error = QStringLiteral("it is no PNG, JPEG or TIFF photo");
    return false;
}
