// Reading a JPEG photo: libjpeg reads the header and decodes the pixels, warning of damage.
#include "engine/ImageBuffers.h"
#include "engine/JpegIntegrity.h"
#include "engine/PhotoBytes.h"
#include "engine/PhotoHeader.h"
#include "engine/PhotoReader.h"

#include <jerror.h>

#include <algorithm>
#include <array>

namespace {

// Cameras put their metadata, previews and colour profiles before the frame header; none puts
// this much. The header is not looked for past it.
constexpr qint64 JpegHeaderReach = 16LL * 1024 * 1024;
// The decoder's own memory beyond the coefficients of a progressive image (whose every component
// it keeps in 16 bits per sample while the scans come): tables, rows and marker data.
constexpr qint64 JpegWorkingMemory = 32LL * 1024 * 1024;
constexpr qint64 CoefficientBytes = sizeof(JCOEF);
// The rows decoded at a time.
constexpr int JpegRowsPerCall = 16;
// What the decoder is given when the file ends early: an end of image, after its warning.
constexpr std::array<JOCTET, 2> JpegFakeEnd{0xFF, JPEG_EOI};

// The decoder's source: the file's bytes as far as they are read, never past reach.
struct JpegSource
{
    jpeg_source_mgr base; // first: the decoder sees only it
    PhotoBytes* bytes;
    qint64 handedOut; // bytes given to the decoder so far
    qint64 reach;
    bool pastReach;
};

JpegSource& jpegSourceOf(j_decompress_ptr decoder)
{
    return *reinterpret_cast<JpegSource*>(decoder->src);
}

void startJpegSource(j_decompress_ptr)
{
}

boolean fillJpegSource(j_decompress_ptr decoder)
{
    JpegSource& source = jpegSourceOf(decoder);
    const qint64 end = std::min(source.bytes->ensure(std::min(source.handedOut + PhotoBytes::ReadChunk, source.reach)),
                                source.reach);
    if (end > source.handedOut) {
        source.base.next_input_byte = source.bytes->data() + source.handedOut;
        source.base.bytes_in_buffer = size_t(end - source.handedOut);
        source.handedOut = end;
        return TRUE;
    }
    if (source.reach < source.bytes->size() && source.bytes->error().isEmpty()) {
        source.pastReach = true;
        ERREXIT(decoder, JERR_INPUT_EOF);
    }
    WARNMS(decoder, JWRN_JPEG_EOF);
    source.base.next_input_byte = JpegFakeEnd.data();
    source.base.bytes_in_buffer = JpegFakeEnd.size();
    return TRUE;
}

void skipJpegSource(j_decompress_ptr decoder, long count)
{
    JpegSource& source = jpegSourceOf(decoder);
    if (count <= 0)
        return;
    if (size_t(count) <= source.base.bytes_in_buffer) {
        source.base.next_input_byte += count;
        source.base.bytes_in_buffer -= size_t(count);
        return;
    }
    // Past what was handed out: on from there, read when the decoder next asks.
    source.handedOut = std::min(source.handedOut + (count - qint64(source.base.bytes_in_buffer)), source.reach);
    source.base.bytes_in_buffer = 0;
    fillJpegSource(decoder);
}

void endJpegSource(j_decompress_ptr)
{
}

// Only plain structures live in the frames of the functions that call the decoder, so that a jump
// back from an error leaves nothing half-destroyed.
struct JpegDecoding
{
    jpeg_decompress_struct decoder;
    JpegIntegrity::Errors errors;
    JpegSource source;
};

bool readJpegHeader(JpegDecoding& job)
{
    if (setjmp(job.errors.leave) != 0)
        return false;
    jpeg_create_decompress(&job.decoder);
    job.decoder.src = &job.source.base;
    jpeg_read_header(&job.decoder, TRUE);
    return true;
}

// Decodes into rows (height rows of stride bytes, 8-bit BGR), stopping at the first damage.
bool decodeJpegRows(JpegDecoding& job, unsigned char* rows, size_t stride, qint64 memoryBound)
{
    if (setjmp(job.errors.leave) != 0)
        return false;
    jpeg_decompress_struct& decoder = job.decoder;
    decoder.out_color_space = JCS_EXT_BGR;
    decoder.mem->max_memory_to_use = long(memoryBound);
    jpeg_start_decompress(&decoder);
    if (decoder.output_components != 3)
        ERREXIT(&decoder, JERR_CONVERSION_NOTIMPL);
    std::array<JSAMPROW, JpegRowsPerCall> pointers{};
    while (decoder.output_scanline < decoder.output_height && !job.errors.damaged) {
        const JDIMENSION first = decoder.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(JpegRowsPerCall, decoder.output_height - first);
        for (JDIMENSION i = 0; i < count; ++i)
            pointers[i] = rows + size_t(first + i) * stride;
        jpeg_read_scanlines(&decoder, pointers.data(), count);
    }
    if (!job.errors.damaged)
        jpeg_finish_decompress(&decoder); // reads on to the end of the image
    return !job.errors.damaged;
}

} // namespace

void PhotoReader::readJpeg(PhotoBytes& bytes, Result& result)
{
    JpegDecoding job{};
    JpegIntegrity::install(job.decoder, job.errors);
    job.source.base.init_source = startJpegSource;
    job.source.base.fill_input_buffer = fillJpegSource;
    job.source.base.skip_input_data = skipJpegSource;
    job.source.base.resync_to_restart = jpeg_resync_to_restart;
    job.source.base.term_source = endJpegSource;
    job.source.bytes = &bytes;
    job.source.reach = std::min(JpegHeaderReach, bytes.size());

    const bool header = readJpegHeader(job);
    if (!header || job.source.pastReach) {
        result.refusal = job.source.pastReach ? QStringLiteral("its JPEG frame header cannot be found")
                                              : QStringLiteral("its JPEG header cannot be read: %1")
                                                    .arg(JpegIntegrity::words(job.errors));
    } else if (QString refusal = sizeRefusal(bytes, job.decoder.image_width, job.decoder.image_height);
               !refusal.isEmpty()) {
        result.refusal = refusal;
    } else if (job.decoder.jpeg_color_space != JCS_YCbCr && job.decoder.jpeg_color_space != JCS_RGB
               && job.decoder.jpeg_color_space != JCS_GRAYSCALE) {
        result.refusal = QStringLiteral("its colours are in CMYK or another space no camera writes");
    } else if (!bytes.readAll()) {
        result.refusal = bytes.error();
    } else if (const JpegIntegrity::Structure structure = JpegIntegrity::structure(bytes.data(), size_t(bytes.size()));
               !structure.refusal.isEmpty()) {
        result.refusal = structure.refusal;
    } else {
        const qint64 width = job.decoder.image_width;
        const qint64 height = job.decoder.image_height;
        job.source.reach = bytes.size();
        cv::Mat image(int(height), int(width), CV_8UC3);
        const qint64 memoryBound = width * height * job.decoder.num_components * CoefficientBytes + JpegWorkingMemory;
        if (!decodeJpegRows(job, image.data, image.step, memoryBound)) {
            result.refusal = QStringLiteral("it is damaged or cut short: %1").arg(JpegIntegrity::words(job.errors));
        } else {
            ImageBuffers::orient(image, PhotoHeader::exifOrientation(structure.exif, structure.exifSize));
            result.image = image;
        }
    }
    jpeg_destroy_decompress(&job.decoder);
}
