#pragma once

#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <optional>

// What a photo file says of itself: its format, named by its first bytes, and the few facts its
// decoder does not give: the way up a JPEG was taken (its EXIF block) and whether a TIFF image
// directory names a size twice (the decoder keeps the first and says nothing). The size itself is
// read by each format's own decoder, the way it decodes it (PhotoReader).
namespace PhotoHeader {

enum class Format { Png, Jpeg, Tiff };

// The bytes formatOf needs.
constexpr std::size_t SignatureBytes = 8;

// The format the file's first bytes (at least SignatureBytes) name; no value for any other.
std::optional<Format> formatOf(const uchar* start);

// The orientation (1 to 8, as EXIF and TIFF number them) an EXIF block gives, the block being
// what follows "Exif\0\0" in a JPEG's APP1 segment; 1 when it gives none that can be read.
int exifOrientation(const uchar* block, std::size_t size);

// The first tag that gives a size (width, length, samples, bits, strip or tile dimensions) and
// stands twice in the classic TIFF directory at offset directory of file; 0 when none does or
// the directory cannot be read (its decoder then says why).
std::uint16_t repeatedSizeTag(const uchar* file, std::size_t size, std::uint64_t directory);

} // namespace PhotoHeader
