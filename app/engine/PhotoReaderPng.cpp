// Reading a PNG photo: libpng reads the header and decodes the pixels, bounded.
#include "engine/PhotoBytes.h"
#include "engine/PhotoLimits.h"
#include "engine/PhotoReader.h"

#include <png.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Text, profile and other ancillary chunks are skipped unread; were one inflated, this would bound it.
constexpr png_alloc_size_t ChunkMemoryBound = 8 * 1024 * 1024;
// After the image's last row, its compressed data ends within the decoder's look-ahead: what the
// last row takes compressed, and this much beside (chunk headers, the checksum, buffered input).
constexpr qint64 LastRowSlack = 64 * 1024;
constexpr int PngBgrChannels = 3;
constexpr size_t PngMessageLength = 256;

// The decoder's state: only plain data, as the decoder leaves its calls by a jump on error.
struct PngDecoding
{
    png_structp png;
    png_infop info;
    PhotoBytes* bytes;
    qint64 position;
    qint64 allowance; // bytes the decoder may still read; negative while unbounded
    bool cutShort;
    bool pastImage;
    std::array<char, PngMessageLength> message;
};

void keepPngMessage(PngDecoding& job, const char* message)
{
    if (job.message[0] == '\0')
        std::snprintf(job.message.data(), job.message.size(), "%s", message);
}

void readPngData(png_structp png, png_bytep out, size_t count)
{
    PngDecoding& job = *static_cast<PngDecoding*>(png_get_io_ptr(png));
    if (job.allowance >= 0) {
        if (qint64(count) > job.allowance) {
            job.pastImage = true;
            png_error(png, "its image data goes on past its last row");
        }
        job.allowance -= qint64(count);
    }
    if (job.bytes->ensure(job.position + qint64(count)) < job.position + qint64(count)) {
        job.cutShort = true;
        png_error(png, "the file ends early");
    }
    std::memcpy(out, job.bytes->data() + job.position, count);
    job.position += qint64(count);
}

[[noreturn]] void stopPngAtError(png_structp png, png_const_charp message)
{
    keepPngMessage(*static_cast<PngDecoding*>(png_get_error_ptr(png)), message);
    png_longjmp(png, 1);
}

void passOverPngWarning(png_structp, png_const_charp)
{
    // Warnings (and benign errors) leave the pixels whole: a profile or text chunk.
}

bool readPngHeader(PngDecoding& job)
{
    if (setjmp(png_jmpbuf(job.png)) != 0)
        return false;
    png_set_read_fn(job.png, &job, readPngData);
    // The decoder refuses sides no photo within the limits can have; the limits themselves are
    // checked on what it read, before anything of the image's size is allocated.
    png_set_user_limits(job.png, png_uint_32(PhotoLimits::MaxPixels), png_uint_32(PhotoLimits::MaxPixels));
    png_set_chunk_malloc_max(job.png, ChunkMemoryBound);
    // Every ancillary chunk but the transparency (which the decoder needs) is skipped unread.
    png_set_keep_unknown_chunks(job.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(job.png, job.info);
    return true;
}

// Decodes into rows (height rows of stride bytes, 8-bit BGR).
bool decodePngRows(PngDecoding& job, unsigned char* rows, size_t stride)
{
    if (setjmp(png_jmpbuf(job.png)) != 0)
        return false;
    png_structp png = job.png;
    const png_byte colourType = png_get_color_type(png, job.info);
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_expand_gray_1_2_4_to_8(png);
        png_set_gray_to_rgb(png);
    }
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_bgr(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, job.info);
    const png_uint_32 width = png_get_image_width(png, job.info);
    const png_uint_32 height = png_get_image_height(png, job.info);
    if (png_get_rowbytes(png, job.info) != size_t(width) * PngBgrChannels)
        png_error(png, "its rows do not decode to 8-bit colour");
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            if (pass == passes - 1 && y == height - 1)
                job.allowance = qint64(width) * PhotoLimits::MaxBytesPerPixel + 1 + LastRowSlack;
            png_read_row(png, rows + size_t(y) * stride, nullptr);
        }
    }
    return true;
}

} // namespace

void PhotoReader::readPng(PhotoBytes& bytes, Result& result)
{
    PngDecoding job{};
    job.bytes = &bytes;
    job.allowance = -1;
    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, stopPngAtError, passOverPngWarning);
    job.info = job.png ? png_create_info_struct(job.png) : nullptr;
    if (!job.info) {
        png_destroy_read_struct(&job.png, nullptr, nullptr);
        result.refusal = QStringLiteral("there is not enough memory to read it");
        return;
    }

    if (!readPngHeader(job)) {
        result.refusal = job.cutShort ? QStringLiteral("its PNG header is cut short")
                                      : QStringLiteral("its PNG header cannot be read: %1")
                                            .arg(QString::fromLocal8Bit(job.message.data()));
    } else if (QString refusal = sizeRefusal(bytes, png_get_image_width(job.png, job.info),
                                             png_get_image_height(job.png, job.info));
               !refusal.isEmpty()) {
        result.refusal = refusal;
    } else {
        cv::Mat image(int(png_get_image_height(job.png, job.info)), int(png_get_image_width(job.png, job.info)),
                      CV_8UC3);
        if (decodePngRows(job, image.data, image.step))
            result.image = image;
        else if (job.pastImage)
            result.refusal = QStringLiteral("its image data goes on past its last row");
        else
            result.refusal = QStringLiteral("it is damaged or cut short: %1").arg(QString::fromLocal8Bit(job.message.data()));
    }
    png_destroy_read_struct(&job.png, &job.info, nullptr);
}
