#pragma once

#include <QByteArray>
#include <QString>

// Unpacks a release list the server compressed ("gzip", or "deflate": zlib's stream, or the bare
// deflate stream some servers send under that name), never past a bound: a few kilobytes may
// unpack to gigabytes, so the bound holds for what is unpacked, not what was sent.
namespace FeedDecompression {

enum class Outcome { Unpacked, TooLarge, Broken, UnknownEncoding };

struct Result
{
    Outcome outcome = Outcome::Unpacked;
    QByteArray bytes;
    // zlib's reason for a broken stream.
    QString error;
};

// The body as sent in the given Content-Encoding (empty or "identity": as it is), unpacked to at
// most bound bytes.
Result unpack(const QByteArray& body, const QByteArray& encoding, qint64 bound);

} // namespace FeedDecompression
