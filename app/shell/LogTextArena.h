#pragma once

#include <QString>
#include <QStringView>

#include <cstddef>
#include <memory>
#include <vector>

// The texts of a log, end to end in large blocks: an allocation per block rather than per text,
// and no room lost at a block's end, since a text that does not fit runs on into the next block.
// A text whose characters all fit one byte (nearly every log line) is kept as Latin-1, one byte a
// character; any other as UTF-8, so that no text takes more than its UTF-8 form. A lone surrogate,
// which UTF-8 has no form for, is kept in the three bytes UTF-8 gives every other character of
// its range, and read back by this class's own decoder, which also keeps a leading byte-order
// mark (Qt's would drop it). Every text reads back exactly as it was written.
class LogTextArena
{
public:
    // Where a text lies: small enough to sit in every line of a log.
    struct Span
    {
        quint32 block : 31;
        quint32 utf8 : 1; // else Latin-1
        quint32 offset;   // in bytes, from the block's start
        quint32 bytes;    // the text's bytes, in this and the following blocks
    };
    static constexpr std::size_t BlockBytes = 16 * 1024;
    // The longest text a span can hold, in bytes; a longer one (four gigabytes and more) is cut
    // to it, at a character's end.
    static constexpr std::size_t MaxBytes = 0xFFFF'FFFF;

    Span append(QStringView text);
    QString text(Span span) const;
    // Every text gone, and every block freed.
    void clear();

private:
    // Copies bytes to the end of the texts, into as many blocks as they need.
    void put(const std::byte* bytes, std::size_t count);
    // The next text's place: in the last block, or at the start of the block to come.
    Span nextSpan(bool utf8, std::size_t bytes) const;

    std::vector<std::unique_ptr<std::byte[]>> m_blocks;
    // The bytes used in the last block; a full one when there is none.
    std::size_t m_used = BlockBytes;
};
