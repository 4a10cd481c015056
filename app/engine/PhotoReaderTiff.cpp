// Reading a TIFF photo: libtiff reads the directory and decodes the pixels, bounded.
#include "engine/ImageBuffers.h"
#include "engine/PhotoBytes.h"
#include "engine/PhotoHeader.h"
#include "engine/PhotoLimits.h"
#include "engine/PhotoReader.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The byte order comes from the file's first byte: with 'I' the magic 42 must sit in bytes 2 and 3
// as 42, 0, and with any other first byte as 0, 42; any other magic value is refused before
// libtiff opens the file.
constexpr std::array<uchar, 2> ClassicMagic{42, 0}; // as little-endian bytes; big-endian reverses them
constexpr size_t TiffMessageLength = 512;
// A strip or tile may hold at most the image's own decoded bytes, or this much for a small image
// in blocks larger than itself (a 256-pixel tile over a thumbnail).
constexpr qint64 SmallImageBlock = 1024 * 1024;
// Rows decoded at a time, unless a strip or tile is taller: their colour values take this much.
constexpr qint64 RasterBytes = 16 * 1024 * 1024;
// TIFF orientation values run from 1 to 8; any other value read from the tag is treated as upright
// when the image is turned.
constexpr int TiffUpright = 1;
constexpr int TiffLastOrientation = 8;

// The handle libtiff passes to every I/O procedure and to the error handler: position is the read
// cursor, and message keeps only the first error reported.
struct TiffDecoding
{
    PhotoBytes* bytes;
    qint64 position;
    std::array<char, TiffMessageLength> message;
};

// Asks PhotoBytes to hold the bytes up to position + count and copies only what is held, so a
// short count tells libtiff the file ended. For example, at position 100 with count 50 and 120
// bytes held, it copies 20. It returns 0 once the cursor is past the end.
tmsize_t readTiffBytes(thandle_t handle, void* into, tmsize_t count)
{
    TiffDecoding& job = *static_cast<TiffDecoding*>(handle);
    if (count <= 0 || job.position >= job.bytes->size())
        return 0;
    const qint64 held = job.bytes->ensure(job.position + count);
    const qint64 available = std::max<qint64>(0, std::min<qint64>(count, held - job.position));
    std::memcpy(into, job.bytes->data() + job.position, size_t(available));
    job.position += available;
    return tmsize_t(available);
}

// Nothing is written, because the file is opened for reading only.
tmsize_t writeTiffBytes(thandle_t, void*, tmsize_t)
{
    return 0;
}

// The unsigned offset is read as signed, so a backward SEEK_CUR works. A target before byte 0, or
// one that overflows, returns -1 and leaves the cursor alone. A target past the end is allowed,
// and reads from there return 0.
toff_t seekTiffBytes(thandle_t handle, toff_t offset, int whence)
{
    TiffDecoding& job = *static_cast<TiffDecoding*>(handle);
    qint64 base = 0;
    if (whence == SEEK_CUR)
        base = job.position;
    else if (whence == SEEK_END)
        base = job.bytes->size();
    const auto signedOffset = static_cast<qint64>(offset);
    if (signedOffset < -base || (signedOffset > 0 && base + signedOffset < base))
        return toff_t(-1);
    job.position = base + signedOffset;
    return toff_t(job.position);
}

int closeTiffBytes(thandle_t)
{
    return 0;
}

// The whole file's size, not just the bytes held so far.
toff_t tiffBytesSize(thandle_t handle)
{
    return toff_t(static_cast<TiffDecoding*>(handle)->bytes->size());
}

// Returning 0 means no mapping, so every read goes through readTiffBytes.
int mapTiffBytes(thandle_t, void**, toff_t*)
{
    return 0;
}

void unmapTiffBytes(thandle_t, void*, toff_t)
{
}

// Writes the module, or "libtiff", then the formatted text, cut to 512 characters. Later errors
// are dropped, so the refusal names the first one.
int keepTiffError(TIFF*, void* user, const char* module, const char* format, va_list arguments)
{
    TiffDecoding& job = *static_cast<TiffDecoding*>(user);
    if (job.message[0] == '\0') {
        const int written = std::snprintf(job.message.data(), job.message.size(), "%s: ", module ? module : "libtiff");
        if (written > 0 && size_t(written) < job.message.size())
            std::vsnprintf(job.message.data() + written, job.message.size() - size_t(written), format, arguments);
    }
    return 1; // handled: the process-wide handlers are not called
}

// Warnings are swallowed and never reach the process-wide handler.
int passOverTiffWarning(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

// Closes the TIFF on every return from readTiff.
struct TiffCloser
{
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// The rows decoded at a time: whole strips or tiles, as many as fit the raster's bytes.
uint32_t tiffChunkRows(TIFF* tiff, uint32_t width, uint32_t height)
{
    // When there is no tiling or strip tag, the whole height is one block; the clamp keeps it
    // between 1 and height.
    uint32_t block = height;
    if (TIFFIsTiled(tiff))
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &block);
    else
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &block);
    block = std::clamp<uint32_t>(block, 1, height);
    // The rows whose 32-bit RGBA values fit the raster, rounded down to whole blocks. For example,
    // a width of 4000 fits 1048 rows, and with 16-row strips that gives 65 strips, or 1040 rows. A
    // block taller than this is still decoded whole.
    const qint64 fitting = std::max<qint64>(RasterBytes / (qint64(width) * qint64(sizeof(uint32_t))), 1);
    const qint64 blocks = std::max<qint64>(fitting / block, 1);
    return uint32_t(std::min<qint64>(blocks * block, height));
}

// Decodes the image into 8-bit BGR rows, as stored (the caller turns it); false, the reason in
// job.message, when it cannot.
bool decodeTiff(TIFF* tiff, TiffDecoding& job, cv::Mat& image)
{
    // TIFFRGBAImageOK and Begin report here, and their reason is used only when no error was kept
    // already.
    std::array<char, TiffMessageLength> reason{};
    TIFFRGBAImage reader{};
    if (!TIFFRGBAImageOK(tiff, reason.data()) || !TIFFRGBAImageBegin(&reader, tiff, 0, reason.data())) {
        if (job.message[0] == '\0')
            std::snprintf(job.message.data(), job.message.size(), "%s", reason.data());
        return false;
    }
    // Rows in the order stored; the orientation is applied afterwards, flips and turns alike.
    reader.req_orientation = reader.orientation;
    const uint32_t width = reader.width;
    const uint32_t height = reader.height;
    const uint32_t rows = tiffChunkRows(tiff, width, height);
    // One band of packed RGBA, allocated once and reused for each band.
    std::vector<uint32_t> raster(size_t(width) * rows);
    bool read = true;
    for (uint32_t top = 0; top < height && read; top += rows) {
        const uint32_t count = std::min(rows, height - top);
        // Tells the reader which band of rows to decode next.
        reader.row_offset = int(top);
        reader.col_offset = 0;
        read = TIFFRGBAImageGet(&reader, raster.data(), width, count) != 0;
        for (uint32_t r = 0; r < count && read; ++r) {
            const uint32_t* in = raster.data() + size_t(r) * width;
            auto* out = image.ptr<cv::Vec3b>(int(top + r));
            // Each packed value is split into its channels and stored as blue, green, red.
            for (uint32_t c = 0; c < width; ++c)
                out[c] = cv::Vec3b(uchar(TIFFGetB(in[c])), uchar(TIFFGetG(in[c])), uchar(TIFFGetR(in[c])));
        }
    }
    TIFFRGBAImageEnd(&reader);
    // An error sent to the handler while Get still succeeded refuses the image too.
    return read && job.message[0] == '\0';
}

} // namespace

void PhotoReader::readTiff(PhotoBytes& bytes, Result& result)
{
    // This relies on the caller having already read the first four bytes.
    const uchar* start = bytes.data();
    const bool little = start[0] == 'I';
    if (start[2] != ClassicMagic[little ? 0 : 1] || start[3] != ClassicMagic[little ? 1 : 0]) {
        result.refusal = QStringLiteral("it is no TIFF the program reads");
        return;
    }

    TiffDecoding job{};
    job.bytes = &bytes;
    // The options are freed right after the open that uses them.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) {
        result.refusal = QStringLiteral("there is not enough memory to read it");
        return;
    }
    // Caps any single allocation libtiff makes at the largest file allowed.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(PhotoLimits::MaxFileBytes));
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepTiffError, &job);
    TIFFOpenOptionsSetWarningHandlerExtR(options, passOverTiffWarning, &job);
    // "m": the bytes are read through the procedures, never mapped.
    const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt("photo", "rm", &job, readTiffBytes, writeTiffBytes, seekTiffBytes,
                                                                   closeTiffBytes, tiffBytesSize, mapTiffBytes, unmapTiffBytes, options));
    TIFFOpenOptionsFree(options);
    // A failed open leaves the handler's first message as the reason.
    if (!tiff) {
        result.refusal = QStringLiteral("its TIFF image directory cannot be read: %1").arg(QString::fromLocal8Bit(job.message.data()));
        return;
    }

    // A tag that is missing leaves 0, and sizeRefusal decides what that means.
    uint32_t width = 0;
    uint32_t height = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    // libtiff keeps one value per tag, so the directory's raw bytes at the current offset are
    // scanned for a size tag given twice; a nonzero result is that tag's number.
    if (const uint16_t repeated = PhotoHeader::repeatedSizeTag(bytes.data(), size_t(bytes.held()),
                                                               TIFFCurrentDirOffset(tiff.get()));
        repeated != 0) {
        result.refusal = QStringLiteral("its TIFF image directory names a size twice (tag %1)").arg(repeated);
        return;
    }
    if (QString refusal = sizeRefusal(bytes, width, height); !refusal.isEmpty()) {
        result.refusal = refusal;
        return;
    }
    // For example, an 8-bit RGB image 4000 wide and 3000 high gives 12000 × 3000 = 36,000,000
    // bytes. A 100 × 100 image gives only 30,000 bytes, yet its blocks may still be up to 1 MiB.
    const qint64 imageBytes = qint64(TIFFScanlineSize64(tiff.get())) * height;
    const qint64 blockBytes = TIFFIsTiled(tiff.get()) ? qint64(TIFFTileSize64(tiff.get())) : qint64(TIFFStripSize64(tiff.get()));
    if (blockBytes <= 0 || blockBytes > std::max(imageBytes, SmallImageBlock)) {
        result.refusal = QStringLiteral("its TIFF %1 of %2 bytes are more than its image of %3 x %4 pixels holds")
                             .arg(TIFFIsTiled(tiff.get()) ? QStringLiteral("tiles") : QStringLiteral("strips"))
                             .arg(blockBytes)
                             .arg(width)
                             .arg(height);
        return;
    }
    // With no orientation tag, the default (upright) is read.
    uint16_t orientation = TiffUpright;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);

    cv::Mat image(int(height), int(width), CV_8UC3);
    if (!decodeTiff(tiff.get(), job, image)) {
        result.refusal = QStringLiteral("it is damaged or cannot be decoded: %1").arg(QString::fromLocal8Bit(job.message.data()));
        return;
    }
    // The rows are decoded as stored, so the orientation turns or flips them only here.
    ImageBuffers::orient(image, orientation >= TiffUpright && orientation <= TiffLastOrientation ? orientation
                                                                                                      : TiffUpright);
    result.image = image;
}
