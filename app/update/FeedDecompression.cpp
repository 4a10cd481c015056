#include "update/FeedDecompression.h"

#include <zlib.h>

#include <algorithm>

namespace FeedDecompression {

namespace {

// zlib's window of 32 KiB; + 32: a zlib or gzip header, told apart by zlib; negative: no header.
constexpr int WindowBits = 15;
constexpr int AnyHeader = 32;
constexpr qsizetype PieceBytes = 64 * 1024;

// Inflates with the given window bits; Broken with zlib's reason when the stream is not one.
Result inflateWith(const QByteArray& body, int windowBits, qint64 bound)
{
    Result result;
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK)
        return {Outcome::Broken, {}, QStringLiteral("zlib could not start")};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.constData()));
    stream.avail_in = uInt(body.size());
    int status = Z_OK;
    while (status == Z_OK) {
        // One byte past the bound tells that the list is larger.
        const qsizetype room = std::min<qint64>(PieceBytes, bound + 1 - result.bytes.size());
        if (room <= 0) {
            result.outcome = Outcome::TooLarge;
            break;
        }
        const qsizetype start = result.bytes.size();
        result.bytes.resize(start + room);
        stream.next_out = reinterpret_cast<Bytef*>(result.bytes.data() + start);
        stream.avail_out = uInt(room);
        status = inflate(&stream, Z_NO_FLUSH);
        result.bytes.resize(start + room - qsizetype(stream.avail_out));
        if (status == Z_BUF_ERROR && stream.avail_in == 0)
            break; // the body ended before the stream did
    }
    if (result.outcome != Outcome::TooLarge && status != Z_STREAM_END) {
        result.outcome = Outcome::Broken;
        result.error = stream.msg ? QString::fromLatin1(stream.msg) : QStringLiteral("the stream ends early");
    }
    if (result.bytes.size() > bound)
        result.outcome = Outcome::TooLarge;
    inflateEnd(&stream);
    if (result.outcome != Outcome::Unpacked)
        result.bytes.clear();
    return result;
}

} // namespace

Result unpack(const QByteArray& body, const QByteArray& encoding, qint64 bound)
{
    const QByteArray name = encoding.trimmed().toLower();
    if (name.isEmpty() || name == "identity") {
        if (body.size() > bound)
            return {Outcome::TooLarge, {}, {}};
        return {Outcome::Unpacked, body, {}};
    }
    if (name == "gzip" || name == "x-gzip")
        return inflateWith(body, WindowBits + AnyHeader, bound);
    if (name == "deflate") {
        Result result = inflateWith(body, WindowBits + AnyHeader, bound);
        if (result.outcome == Outcome::Broken)
            result = inflateWith(body, -WindowBits, bound);
        return result;
    }
    return {Outcome::UnknownEncoding, {}, {}};
}

} // namespace FeedDecompression
