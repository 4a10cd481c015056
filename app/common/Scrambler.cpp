/*
 * Turns a secret text into a storable scrambled value and back, under a 64-bit key that splitKey
 * spreads into eight bytes. encryptToBytes compresses as the mode asks, adds a CRC-16 or SHA-1
 * block over the data as it will be stored, puts one random byte in front and XOR-chains the whole
 * payload behind an unscrambled version and flags byte. decryptToBytes undoes the same steps in
 * reverse, checks the integrity block before anything is decompressed and bounds every length it
 * meets. The text methods wrap both in UTF-8 and Base64, and lastError tells a failure from an
 * empty result.
 */
#include "common/Scrambler.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QDebug>
#include <QtEndian>

namespace {

// The 64-bit key as bytes, cycled over the payload: byte i uses key byte i % 8.
constexpr int kKeyBytes = 8;
constexpr int kChecksumBytes = 2;
constexpr int kDigestBytes = 20;
constexpr int kCompressionLevel = 9;
constexpr int kCompressedHeaderBytes = 4; // qCompress's big-endian length of the original data
// A value the program writes is never longer: version, flags, random byte, digest, length header
// and the data, with room for zlib's overhead on data that does not compress. Bounding the input
// also bounds what decompressing it can yield (deflate expands about 1 000 to 1 at most).
constexpr qsizetype kMaxCypherBytes = 2 * Scrambler::kMaxPlainBytes;

// Seeds the generator for the payload's first byte from the low 16 bits of the millisecond clock.
quint32 seedFromClock()
{
    return quint32(QDateTime::currentMSecsSinceEpoch() & 0xffff);
}

// CRC-16 of the data after any compression, so a damaged value is caught before it is expanded.
quint16 checksumOf(const QByteArray& data)
{
    return qChecksum(QByteArrayView(data), Qt::ChecksumIso3309);
}

} // namespace

Scrambler::Scrambler()
    : m_random(seedFromClock())
{
}

// Only this constructor sets m_keyBytes; after the default one both directions fail with NoKeySet.
Scrambler::Scrambler(quint64 key)
    : m_key(key)
    , m_random(seedFromClock())
{
    splitKey();
}

// Least significant byte first: key 0x0102030405060708 gives m_keyBytes[0] = 0x08 up to
// m_keyBytes[7] = 0x01.
void Scrambler::splitKey()
{
    m_keyBytes = QByteArray(kKeyBytes, '\0');
    for (int i = 0; i < kKeyBytes; ++i)
        m_keyBytes[i] = char((m_key >> (8 * i)) & 0xff);
}

QByteArray Scrambler::encryptToBytes(QByteArray plain)
{
    if (m_keyBytes.isEmpty()) {
        qWarning("No key set.");
        m_lastError = NoKeySet;
        return {};
    }

    if (plain.size() > kMaxPlainBytes) {
        qWarning("Text too long to keep: %lld bytes, at most %lld.", static_cast<long long>(plain.size()),
                 static_cast<long long>(kMaxPlainBytes));
        m_lastError = TooLong;
        return {};
    }

    QByteArray data = std::move(plain);
    char flags = 0;
    // Always compresses even when that grows the data; Auto keeps the compressed form only when it
    // is shorter, so an 8-byte password, which gains qCompress's 4-byte header and zlib's framing,
    // stays uncompressed.
    if (m_compressionMode == Always) {
        data = qCompress(data, kCompressionLevel);
        flags |= CompressedFlag;
    } else if (m_compressionMode == Auto) {
        QByteArray compressed = qCompress(data, kCompressionLevel);
        if (compressed.size() < data.size()) {
            data = std::move(compressed);
            flags |= CompressedFlag;
        }
    }

    QByteArray integrity;
    if (m_protectionMode == Checksum) {
        flags |= ChecksumFlag;
        integrity.resize(kChecksumBytes);
        qToBigEndian(checksumOf(data), integrity.data());
    } else if (m_protectionMode == Hash) {
        flags |= HashFlag;
        integrity = QCryptographicHash::hash(data, QCryptographicHash::Sha1);
    }

    const char randomByte = char(m_random.generate() & 0xff);
    QByteArray payload;
    payload.reserve(1 + integrity.size() + data.size());
    payload.append(randomByte).append(integrity).append(data);

    // Each output byte also mixes in the previous output byte, so the random first byte changes
    // every byte after it: plain 0x41 under key byte 0x10 gives 0x51, and the next byte is then
    // XORed with 0x51 as well.
    char prev = 0;
    for (qsizetype i = 0; i < payload.size(); ++i) {
        payload[i] = char(payload[i] ^ m_keyBytes[i % kKeyBytes] ^ prev);
        prev = payload[i];
    }

    QByteArray result;
    result.reserve(2 + payload.size());
    // Version and flags stay unscrambled so decryption can read them first. With a checksum and no
    // compression, 5 plain bytes give 2 + 1 + 2 + 5 = 10 bytes.
    result.append(kVersion).append(flags).append(payload);
    m_lastError = NoError;
    return result;
}

QByteArray Scrambler::decryptToBytes(QByteArray cypher)
{
    if (m_keyBytes.isEmpty()) {
        qWarning("No key set.");
        m_lastError = NoKeySet;
        return {};
    }
    // Three bytes are the least a value can hold: version, flags and the random byte.
    if (cypher.size() < 3)
        return {};
    if (cypher.at(0) != kVersion) {
        m_lastError = UnknownVersion;
        qWarning("Invalid version or not a cyphertext.");
        return {};
    }

    // The length is bounded before any unscrambling or decompressing work is done.
    if (cypher.size() > kMaxCypherBytes) {
        m_lastError = IntegrityFailed;
        return {};
    }

    const char flags = cypher.at(1);
    QByteArray payload = cypher.mid(2);
    // prev takes the scrambled byte, not the recovered one, which mirrors encryptToBytes, where
    // prev was the byte it had just written.
    char prev = 0;
    for (qsizetype i = 0; i < payload.size(); ++i) {
        const char scrambled = payload[i];
        payload[i] = char(scrambled ^ m_keyBytes[i % kKeyBytes] ^ prev);
        prev = scrambled;
    }
    payload.remove(0, 1); // the random byte

    // With neither integrity flag set, intact stays true and nothing is checked.
    bool intact = true;
    if (flags & ChecksumFlag) {
        if (payload.size() < kChecksumBytes) {
            intact = false;
        } else {
            const quint16 stored = qFromBigEndian<quint16>(payload.constData());
            payload.remove(0, kChecksumBytes);
            intact = stored == checksumOf(payload);
        }
    } else if (flags & HashFlag) {
        if (payload.size() < kDigestBytes) {
            intact = false;
        } else {
            const QByteArray stored = payload.left(kDigestBytes);
            payload.remove(0, kDigestBytes);
            intact = stored == QCryptographicHash::hash(payload, QCryptographicHash::Sha1);
        }
    }
    if (!intact) {
        m_lastError = IntegrityFailed;
        return {};
    }

    if (flags & CompressedFlag) {
        // The length header is read first: nothing is expanded that could not be a password.
        if (payload.size() >= kCompressedHeaderBytes
            && qFromBigEndian<quint32>(payload.constData()) > quint32(kMaxPlainBytes)) {
            m_lastError = IntegrityFailed;
            return {};
        }
        QByteArray expanded = qUncompress(payload);
        // An empty result is only right when the header says the original was empty; anything
        // else is a damaged value, which must not pass for an empty password.
        const bool headerSaysEmpty = payload.size() >= kCompressedHeaderBytes
            && qFromBigEndian<quint32>(payload.constData()) == 0;
        if (expanded.isEmpty() && !headerSaysEmpty) {
            m_lastError = IntegrityFailed;
            return {};
        }
        payload = std::move(expanded);
    }
    // Also bounds uncompressed values, which the length header above never covered.
    if (payload.size() > kMaxPlainBytes) {
        m_lastError = IntegrityFailed;
        return {};
    }
    m_lastError = NoError;
    return payload;
}

// A refused text gives empty bytes and so an empty string; lastError tells this apart from an
// empty password.
QString Scrambler::encryptToText(QString plain)
{
    const QByteArray cypher = encryptToBytes(plain.toUtf8());
    return QString::fromLatin1(cypher.toBase64());
}

// An empty result is also what a value that fails any check gives; lastError says which.
QString Scrambler::decryptToText(QString cypher)
{
    const QByteArray bytes = QByteArray::fromBase64(cypher.toLatin1());
    return QString::fromUtf8(decryptToBytes(bytes));
}
