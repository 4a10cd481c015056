#include "engine/JpegIntegrity.h"

#include <algorithm>
#include <cstring>

#include <jerror.h>

namespace {

// The decoder's warnings that mean the pixels are not the file's: data cut short or damaged.
constexpr std::array DamageWarnings{JWRN_ARITH_BAD_CODE, JWRN_BOGUS_PROGRESSION, JWRN_HIT_MARKER,
                                    JWRN_HUFF_BAD_CODE,  JWRN_JPEG_EOF,          JWRN_MUST_RESYNC,
                                    JWRN_NOT_SEQUENTIAL};
// Warnings come with this message level; higher levels are traces.
constexpr int WarningLevel = -1;

constexpr unsigned char Marker = 0xFF;
constexpr unsigned char Stuffed = 0x00;
constexpr unsigned char StartOfImage = 0xD8;
constexpr unsigned char EndOfImage = 0xD9;
constexpr unsigned char StartOfScan = 0xDA;
constexpr unsigned char Temporary = 0x01;
constexpr unsigned char FirstRestart = 0xD0;
constexpr unsigned char LastRestart = 0xD7;
constexpr unsigned char App1 = 0xE1;
constexpr std::array<char, 6> ExifName{'E', 'x', 'i', 'f', '\0', '\0'};

bool isRestart(int marker)
{
    return marker >= FirstRestart && marker <= LastRestart;
}

JpegIntegrity::Errors& errorsOf(j_common_ptr decoder)
{
    // base is the first member: the decoder's error manager is the whole structure.
    return *reinterpret_cast<JpegIntegrity::Errors*>(decoder->err);
}

void keepFirst(j_common_ptr decoder)
{
    JpegIntegrity::Errors& errors = errorsOf(decoder);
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
    // Bytes left over before a restart marker are the rest of a damaged restart interval: its
    // data held more than its blocks, so what was decoded of it is not what was written. Bytes
    // between other segments are passed over without touching a pixel.
    const bool damagedInterval = code == JWRN_EXTRANEOUS_DATA && isRestart(decoder->err->msg_parm.i[1]);
    if (damagedInterval || std::find(DamageWarnings.begin(), DamageWarnings.end(), code) != DamageWarnings.end())
        keepFirst(decoder);
}

void sayNothing(j_common_ptr)
{
}

// Past the entropy-coded data that starts at from: the position of the next marker (a 0xFF not
// stuffed, not a restart), or size.
std::size_t pastEntropyData(const unsigned char* data, std::size_t size, std::size_t from)
{
    std::size_t at = from;
    while (at < size) {
        const auto* found = static_cast<const unsigned char*>(std::memchr(data + at, Marker, size - at));
        if (!found)
            return size;
        at = std::size_t(found - data);
        if (at + 1 >= size)
            return size;
        const unsigned char next = data[at + 1];
        if (next == Stuffed || isRestart(next) || next == Marker)
            at += 1; // a stuffed byte, a restart, or a fill byte before a marker
        else
            return at;
    }
    return size;
}

} // namespace

void JpegIntegrity::install(jpeg_decompress_struct& decoder, Errors& errors)
{
    decoder.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = stopAtError;
    errors.base.emit_message = noteWarning;
    errors.base.output_message = sayNothing;
    errors.damaged = false;
    errors.first.fill('\0');
}

QString JpegIntegrity::words(const Errors& errors)
{
    if (!errors.damaged)
        return QString();
    return QString::fromLocal8Bit(errors.first.data());
}

JpegIntegrity::Structure JpegIntegrity::structure(const unsigned char* data, std::size_t size)
{
    Structure found;
    std::size_t at = 2; // past the start of image
    while (at + 1 < size) {
        if (data[at] != Marker) {
            // Bytes between segments: the decoder passes over them too.
            const auto* next = static_cast<const unsigned char*>(std::memchr(data + at, Marker, size - at));
            if (!next)
                break;
            at = std::size_t(next - data);
            continue;
        }
        const unsigned char marker = data[at + 1];
        if (marker == Marker) { // a fill byte
            at += 1;
            continue;
        }
        at += 2;
        if (marker == EndOfImage)
            break;
        if (marker == StartOfImage || marker == Temporary || isRestart(marker) || marker == Stuffed)
            continue;
        if (at + 2 > size)
            break;
        const std::size_t length = std::size_t(data[at]) << 8 | data[at + 1];
        if (length < 2)
            break; // the decoder refuses it
        const std::size_t end = std::min(at + length, size);
        if (marker == App1 && !found.exif && length >= 2 + ExifName.size()
            && std::memcmp(data + at + 2, ExifName.data(), ExifName.size()) == 0 && end > at + 2 + ExifName.size()) {
            found.exif = data + at + 2 + ExifName.size();
            found.exifSize = end - (at + 2 + ExifName.size());
        }
        if (marker == StartOfScan) {
            if (++found.scans > MaxScans) {
                found.refusal = QStringLiteral("it holds more than %1 scans, more than any camera writes").arg(MaxScans);
                return found;
            }
            at = pastEntropyData(data, size, end);
        } else {
            at = end;
        }
    }
    return found;
}
