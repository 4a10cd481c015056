#include "engine/JpegIntegrity.h"

#include <array>
#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>
#include <jerror.h>

namespace {

// The decoder's warnings that mean the data is cut short or damaged; others (an unknown JFIF
// revision, an odd colour transform code, a bad colour profile) leave the pixels whole.
constexpr std::array DamageWarnings{JWRN_ARITH_BAD_CODE, JWRN_BOGUS_PROGRESSION, JWRN_EXTRANEOUS_DATA,
                                    JWRN_HIT_MARKER,     JWRN_HUFF_BAD_CODE,     JWRN_JPEG_EOF,
                                    JWRN_MUST_RESYNC,    JWRN_NOT_SEQUENTIAL};
// Warnings come with this message level; higher levels are traces.
constexpr int WarningLevel = -1;
// The check decodes at an eighth of the size.
constexpr unsigned ReducedScale = 8;

// The decoder's error handler: the first damage is kept in words; an error leaves the decoding
// through the jump buffer (the decoder is C: it must not be left by an exception).
struct CheckingErrors
{
    jpeg_error_mgr base;
    std::jmp_buf leave;
    std::array<char, JMSG_LENGTH_MAX> first;
    bool damaged;
};

CheckingErrors& errorsOf(j_common_ptr decoder)
{
    // base is the first member: the decoder's error manager is the whole structure.
    return *reinterpret_cast<CheckingErrors*>(decoder->err);
}

void keepFirst(j_common_ptr decoder)
{
    CheckingErrors& errors = errorsOf(decoder);
    if (!errors.damaged) {
        errors.damaged = true;
        (*decoder->err->format_message)(decoder, errors.first.data());
    }
}

[[noreturn]] void stopAtError(j_common_ptr decoder)
{
    keepFirst(decoder);
    std::longjmp(errorsOf(decoder).leave, 1);
}

void noteWarning(j_common_ptr decoder, int level)
{
    if (level != WarningLevel)
        return;
    const int code = decoder->err->msg_code;
    for (const auto warning : DamageWarnings) {
        if (code == warning) {
            keepFirst(decoder);
            return;
        }
    }
}

void sayNothing(j_common_ptr)
{
}

// Decodes the whole image at the reduced scale; true when no error stopped it. Only plain
// structures live in this frame, so that the jump back leaves nothing half-destroyed.
bool decodeReduced(jpeg_decompress_struct& decoder, CheckingErrors& errors, const unsigned char* data,
                   std::size_t size)
{
    if (setjmp(errors.leave) != 0)
        return false;
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, data, static_cast<unsigned long>(size));
    jpeg_read_header(&decoder, TRUE);
    decoder.scale_num = 1;
    decoder.scale_denom = ReducedScale;
    decoder.dct_method = JDCT_IFAST;
    decoder.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&decoder);
    // One row, in the decoder's own memory, freed with it.
    const JDIMENSION rowBytes = decoder.output_width * JDIMENSION(decoder.output_components);
    JSAMPARRAY row = (*decoder.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&decoder), JPOOL_IMAGE, rowBytes, 1);
    while (decoder.output_scanline < decoder.output_height && !errors.damaged) {
        if (jpeg_read_scanlines(&decoder, row, 1) != 1)
            break;
    }
    if (!errors.damaged)
        jpeg_finish_decompress(&decoder); // reads on to the end of the image
    return true;
}

} // namespace

QString JpegIntegrity::damage(const unsigned char* data, std::size_t size)
{
    if (size == 0)
        return QStringLiteral("the file is empty");
    jpeg_decompress_struct decoder{};
    CheckingErrors errors{};
    decoder.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = stopAtError;
    errors.base.emit_message = noteWarning;
    errors.base.output_message = sayNothing;
    decodeReduced(decoder, errors, data, size);
    jpeg_destroy_decompress(&decoder);
    if (!errors.damaged)
        return QString();
    return QString::fromLocal8Bit(errors.first.data());
}
