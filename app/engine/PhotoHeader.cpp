/*
 * Reads a few fixed header fields without a decoder. formatOf compares the first bytes with known
 * signatures. The other two functions walk one TIFF directory through TiffBytes, which checks the
 * byte order and magic, reads integers in either order, and accepts a directory only when all its
 * entries lie within the bytes, so later entry reads stay in bounds.
 */
#include "engine/PhotoHeader.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::array<uchar, 8> PngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uchar JpegMarker = 0xFF;
constexpr uchar JpegStart = 0xD8;
constexpr std::array<uchar, 2> TiffLittleEndian{'I', 'I'};
constexpr std::array<uchar, 2> TiffBigEndian{'M', 'M'};
// The classic TIFF's magic number; BigTIFF's is 43.
constexpr std::uint16_t TiffMagic = 42;
constexpr std::size_t TiffHeaderSize = 8;
constexpr std::size_t TiffEntrySize = 12;

constexpr std::uint16_t TiffOrientation = 274;
constexpr std::uint16_t TiffShort = 3;
constexpr int UprightOrientation = 1;
constexpr int LastOrientation = 8;
// Tags whose values set how much a decoder allocates.
constexpr std::array<std::uint16_t, 7> SizeTags{256, 257, 258, 277, 278, 322, 323};

// A TIFF structure (a TIFF file, or the block of an EXIF segment) read with its byte order.
class TiffBytes
{
public:
    TiffBytes(const uchar* bytes, std::size_t size)
        : m_bytes(bytes)
        , m_size(size)
    {
        // Shorter input stays invalid, since reading the magic would run past it.
        if (size >= TiffHeaderSize) {
            m_little = std::equal(TiffLittleEndian.begin(), TiffLittleEndian.end(), bytes);
            m_valid = (m_little || std::equal(TiffBigEndian.begin(), TiffBigEndian.end(), bytes))
                      && number(2, 2) == TiffMagic;
        }
    }

    bool valid() const { return m_valid; }
    // Checking at first and subtracting avoids the overflow that at + count could give with a huge
    // offset.
    bool holds(std::uint64_t at, std::uint64_t count) const { return at <= m_size && count <= m_size - at; }
    std::uint32_t number(std::uint64_t at, int count) const
    {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            // Little-endian bytes are taken last to first. The bytes 2A 00 read as 0x002A = 42.
            const uchar byte = m_bytes[at + std::uint64_t(m_little ? count - 1 - i : i)];
            value = (value << 8) | byte;
        }
        return value;
    }
    // The entry count of the directory at offset, when the directory lies wholly in the bytes.
    std::optional<std::uint32_t> entries(std::uint64_t directory) const
    {
        if (!holds(directory, 2))
            return std::nullopt;
        const std::uint32_t count = number(directory, 2);
        // The product is 64-bit; at most 65535 entries of 12 bytes each.
        if (!holds(directory + 2, std::uint64_t(count) * TiffEntrySize))
            return std::nullopt;
        return count;
    }
    static std::uint64_t entry(std::uint64_t directory, std::uint32_t index)
    {
        return directory + 2 + std::uint64_t(index) * TiffEntrySize;
    }

private:
    const uchar* m_bytes;
    std::size_t m_size;
    bool m_little = false;
    bool m_valid = false;
};

} // namespace

namespace PhotoHeader {

std::optional<Format> formatOf(const uchar* start)
{
    // Up to SignatureBytes are read from start; callers must hold that many.
    if (std::equal(PngSignature.begin(), PngSignature.end(), start))
        return Format::Png;
    if (start[0] == JpegMarker && start[1] == JpegStart)
        return Format::Jpeg;
    // Only the byte-order mark is compared here, not the magic number.
    if (std::equal(TiffLittleEndian.begin(), TiffLittleEndian.end(), start)
        || std::equal(TiffBigEndian.begin(), TiffBigEndian.end(), start))
        return Format::Tiff;
    return std::nullopt;
}

int exifOrientation(const uchar* block, std::size_t size)
{
    const TiffBytes tiff(block, size);
    if (!tiff.valid())
        return UprightOrientation;
    // The first directory's offset is at byte 4, counted from the block's start.
    const std::uint64_t directory = tiff.number(4, 4);
    const std::optional<std::uint32_t> count = tiff.entries(directory);
    if (!count)
        return UprightOrientation;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::uint64_t at = TiffBytes::entry(directory, i);
        // Only an entry of type SHORT with a count of 1 is used; its value sits in the first two
        // bytes of the value field.
        if (tiff.number(at, 2) != TiffOrientation || tiff.number(at + 2, 2) != TiffShort || tiff.number(at + 4, 4) != 1)
            continue;
        const auto orientation = int(tiff.number(at + 8, 2));
        // The first matching entry decides, and a value outside 1 to 8 counts as upright.
        return orientation >= UprightOrientation && orientation <= LastOrientation ? orientation : UprightOrientation;
    }
    return UprightOrientation;
}

std::uint16_t repeatedSizeTag(const uchar* file, std::size_t size, std::uint64_t directory)
{
    const TiffBytes tiff(file, size);
    // An invalid header and an unreadable directory both give 0.
    const std::optional<std::uint32_t> count = tiff.valid() ? tiff.entries(directory) : std::nullopt;
    if (!count)
        return 0;
    std::array<bool, SizeTags.size()> seen{};
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto tag = std::uint16_t(tiff.number(TiffBytes::entry(directory, i), 2));
        const auto* found = std::find(SizeTags.begin(), SizeTags.end(), tag);
        if (found == SizeTags.end())
            continue;
        // seen runs parallel to SizeTags, one flag per tag.
        bool& already = seen[size_t(found - SizeTags.begin())];
        // This returns at the second sighting, so the tag reported is the first to repeat in
        // directory order.
        if (already)
            return tag;
        already = true;
    }
    return 0;
}

} // namespace PhotoHeader
