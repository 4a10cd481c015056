/*
 * Stores log texts end to end in fixed blocks and reads them back by Span. append keeps a text as
 * Latin-1 when every unit fits a byte, and as UTF-8 otherwise. For UTF-8 it first measures the
 * text with utf8Size, so the span is known before any byte is written, then encodes it with
 * encodeUtf8. text gathers a span that crosses block edges and decodes it with decodeUtf8, which
 * reads exactly the forms encodeUtf8 writes. m_used and the block list together mark where the
 * next byte goes.
 */
#include "shell/LogTextArena.h"

#include <algorithm>
#include <cstring>

namespace {

bool fitsLatin1(QStringView text)
{
    // An empty text passes and is kept as Latin-1 of no bytes.
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() <= 0xFF; });
}

// What a text takes in UTF-8, a lone surrogate taking three bytes like the rest of its range:
// as many whole characters as fit in maxBytes.
struct Utf8Size
{
    std::size_t bytes = 0;
    qsizetype units = 0; // the UTF-16 units that fit
};

Utf8Size utf8Size(QStringView text, std::size_t maxBytes)
{
    Utf8Size size;
    const qsizetype count = text.size();
    while (size.units < count) {
        const char16_t c = text[size.units].unicode();
        // Three bytes is the default for every unit from 0x800 up, a lone surrogate included,
        // whether it stands alone or ends the text.
        std::size_t bytes = 3;
        qsizetype units = 1;
        if (c < 0x80) {
            bytes = 1;
        } else if (c < 0x800) {
            bytes = 2;
        } else if (QChar::isHighSurrogate(c) && size.units + 1 < count
                   && QChar::isLowSurrogate(text[size.units + 1].unicode())) {
            bytes = 4;
            units = 2;
        }
        // Written as a subtraction so it cannot overflow, since size.bytes never exceeds maxBytes.
        // Example: "aé€" with maxBytes 4 counts 1 byte, then 2, then stops before the euro sign's
        // 3, giving 3 bytes and 2 units.
        if (maxBytes - size.bytes < bytes)
            break;
        size.bytes += bytes;
        size.units += units;
    }
    return size;
}

// Writes the text as utf8Size counted it; the end of what was written.
std::byte* encodeUtf8(QStringView text, std::byte* into)
{
    const auto put = [&into](unsigned value) { *into++ = std::byte(value); };
    const qsizetype count = text.size();
    for (qsizetype i = 0; i < count; ++i) {
        char32_t c = text[i].unicode();
        // Only a valid pair is combined; a lone surrogate stays one unit and takes the three-byte
        // branch, as utf8Size counted it.
        if (QChar::isHighSurrogate(c) && i + 1 < count && QChar::isLowSurrogate(text[i + 1].unicode()))
            c = QChar::surrogateToUcs4(char16_t(c), text[++i].unicode());
        if (c < 0x80) {
            put(c);
        } else if (c < 0x800) {
            put(0xC0 | (c >> 6));
            put(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            put(0xE0 | (c >> 12));
            put(0x80 | ((c >> 6) & 0x3F));
            put(0x80 | (c & 0x3F));
        } else {
            put(0xF0 | (c >> 18));
            put(0x80 | ((c >> 12) & 0x3F));
            put(0x80 | ((c >> 6) & 0x3F));
            put(0x80 | (c & 0x3F));
        }
    }
    return into;
}

// Reads what encodeUtf8 wrote, lone surrogates and a leading byte-order mark included (Qt's
// decoder would replace the one and drop the other).
QString decodeUtf8(const std::byte* from, std::size_t bytes)
{
    // Never more UTF-16 units than bytes.
    QString text(qsizetype(bytes), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    char16_t* const start = out;
    const auto at = [from](std::size_t i) { return unsigned(from[i]); };
    for (std::size_t i = 0; i < bytes;) {
        // No byte is checked: every lead here is one encodeUtf8 wrote, so its length and
        // continuation bytes follow. Example: E2 82 AC takes the three-byte branch and gives
        // 0x20AC.
        const unsigned lead = at(i);
        if (lead < 0x80) {
            *out++ = char16_t(lead);
            i += 1;
        } else if (lead < 0xE0) {
            *out++ = char16_t(((lead & 0x1F) << 6) | (at(i + 1) & 0x3F));
            i += 2;
        } else if (lead < 0xF0) {
            *out++ = char16_t(((lead & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F));
            i += 3;
        } else {
            const char32_t c = ((lead & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6)
                               | (at(i + 3) & 0x3F);
            *out++ = QChar::highSurrogate(c);
            *out++ = QChar::lowSurrogate(c);
            i += 4;
        }
    }
    // The string was sized for the worst case and is cut to the units written, 3 for the 6 bytes
    // of "aé€".
    text.resize(out - start);
    return text;
}

} // namespace

LogTextArena::Span LogTextArena::nextSpan(bool utf8, std::size_t bytes) const
{
    // m_used below BlockBytes means the last block exists and has room. With no blocks m_used
    // equals BlockBytes, so the first text gets block 0 at offset 0, the block put is about to
    // make. This must run before put, which moves m_used.
    const bool inLast = m_used < BlockBytes;
    const std::size_t block = inLast ? m_blocks.size() - 1 : m_blocks.size();
    return Span{quint32(block), utf8, quint32(inLast ? m_used : 0), quint32(bytes)};
}

void LogTextArena::put(const std::byte* bytes, std::size_t count)
{
    while (count > 0) {
        if (m_used == BlockBytes) {
            // The bytes start uninitialised; every byte before m_used has been written before any
            // span points at it.
            m_blocks.push_back(std::make_unique_for_overwrite<std::byte[]>(BlockBytes));
            m_used = 0;
        }
        const std::size_t piece = std::min(count, BlockBytes - m_used);
        std::memcpy(m_blocks.back().get() + m_used, bytes, piece);
        m_used += piece;
        bytes += piece;
        count -= piece;
    }
}

LogTextArena::Span LogTextArena::append(QStringView text)
{
    if (fitsLatin1(text)) {
        // Latin-1 takes one byte per unit, so cutting the units to MaxBytes cuts the bytes to it.
        if (std::size_t(text.size()) > MaxBytes)
            text = text.first(qsizetype(MaxBytes));
        const Span span = nextSpan(false, std::size_t(text.size()));
        // A kilobyte at a time, through a buffer on the stack.
        std::byte piece[1024];
        while (!text.isEmpty()) {
            const qsizetype count = std::min(text.size(), qsizetype(sizeof piece));
            std::transform(text.begin(), text.begin() + count, piece, [](QChar c) { return std::byte(c.unicode()); });
            put(piece, std::size_t(count));
            text = text.sliced(count);
        }
        return span;
    }

    const Utf8Size size = utf8Size(text, MaxBytes);
    text = text.first(size.units);
    const Span span = nextSpan(true, size.bytes);
    // Example: with m_used at 16380, a 6-byte text misses this path. It is encoded aside, and put
    // writes 4 bytes here and 2 at the start of a new block, while its span keeps offset 16380.
    if (m_used < BlockBytes && BlockBytes - m_used >= size.bytes) {
        // Nearly always: straight into the block being filled.
        encodeUtf8(text, m_blocks.back().get() + m_used);
        m_used += size.bytes;
        return span;
    }
    const auto encoded = std::make_unique_for_overwrite<std::byte[]>(size.bytes);
    encodeUtf8(text, encoded.get());
    put(encoded.get(), size.bytes);
    return span;
}

QString LogTextArena::text(Span span) const
{
    const std::size_t bytes = span.bytes;
    // An empty text is never looked up, since its span may name a block not yet made.
    if (bytes == 0)
        return QString();
    const std::byte* from = m_blocks[span.block].get() + span.offset;
    // A text that runs on into the following blocks is gathered first.
    std::unique_ptr<std::byte[]> gathered;
    // For the example above, 16380 + 6 exceeds 16384, so 4 bytes are copied from this block and 2
    // from the next.
    if (span.offset + bytes > BlockBytes) {
        gathered = std::make_unique_for_overwrite<std::byte[]>(bytes);
        std::size_t done = 0;
        std::size_t block = span.block;
        std::size_t offset = span.offset;
        while (done < bytes) {
            const std::size_t piece = std::min(bytes - done, BlockBytes - offset);
            std::memcpy(gathered.get() + done, m_blocks[block].get() + offset, piece);
            done += piece;
            ++block;
            offset = 0;
        }
        from = gathered.get();
    }
    if (!span.utf8)
        return QString::fromLatin1(reinterpret_cast<const char*>(from), qsizetype(bytes));
    return decodeUtf8(from, bytes);
}

void LogTextArena::clear()
{
    // A fresh vector frees the blocks and the table that held them. m_used is set to full so the
    // next append starts a new block 0; spans handed out before this point at nothing.
    m_blocks = std::vector<std::unique_ptr<std::byte[]>>();
    m_used = BlockBytes;
}
