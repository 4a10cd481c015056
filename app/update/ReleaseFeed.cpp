/*
 * Turns the update server's reply body into the releases newer than a given version. read() passes
 * the body and the size bound to FeedDecompression::unpack, gives each outcome other than Unpacked
 * its own failure text, then parses the unpacked JSON. It keeps each item whose version, parsed by
 * parseVersion and normalized, is above newestKnown, in the server's order. The failure texts are
 * fixed strings filled in by arg.
 */
#include "update/ReleaseFeed.h"

#include "update/FeedDecompression.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

const QString ReleaseFeed::TooLargeMessage = QStringLiteral("The update server's reply is larger than %1 MiB");

namespace {

constexpr qint64 BytesPerMiB = 1024 * 1024;
const QString NotReleaseListMessage = QStringLiteral("The update server's reply is not a release list");
const QString VersionTooLongMessage =
    QStringLiteral("The update server's release list names a version longer than %1 characters");
const QString BrokenMessage = QStringLiteral("The update server's reply could not be decompressed: %1");
const QString UnknownEncodingMessage =
    QStringLiteral("The update server's reply is compressed in a way the program does not read");

} // namespace

ReleaseFeed::Reading ReleaseFeed::read(const QByteArray& sent, const QByteArray& encoding, qint64 maxBytes,
                                       const QVersionNumber& newestKnown)
{
    Reading reading;
    const FeedDecompression::Result unpacked = FeedDecompression::unpack(sent, encoding, maxBytes);
    switch (unpacked.outcome) {
    case FeedDecompression::Outcome::Unpacked:
        break;
    case FeedDecompression::Outcome::TooLarge:
        // Whole MiB, by integer division: a bound of 5 MiB shows 5, and a bound under 1 MiB shows
        // 0.
        reading.failure = TooLargeMessage.arg(maxBytes / BytesPerMiB);
        return reading;
    case FeedDecompression::Outcome::Broken:
        reading.failure = BrokenMessage.arg(unpacked.error);
        return reading;
    case FeedDecompression::Outcome::UnknownEncoding:
        reading.failure = UnknownEncodingMessage;
        return reading;
    }
    const QByteArray& body = unpacked.bytes;
    // No failure and no releases. This also covers a compressed body that unpacks to nothing.
    if (body.isEmpty())
        return reading;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonValue list = document.isObject() ? document.object().value(QStringLiteral("items")) : QJsonValue();
    if (!list.isArray()) {
        // An error page or anything else: no answer about releases, so not "current" either.
        reading.failure = NotReleaseListMessage;
        return reading;
    }
    const QJsonArray items = list.toArray();
    // Counts every item, older ones included. An item that is not an object reads with an empty
    // version, and it is always skipped below.
    reading.listed = items.size();
    for (const QJsonValue& value : items) {
        const QJsonObject item = value.toObject();
        const QString version = item.value(QStringLiteral("version")).toString();
        if (version.size() > MaxVersionChars) {
            reading.failure = VersionTooLongMessage.arg(MaxVersionChars);
            // One such version refuses the whole list, so no partial list of releases is returned.
            reading.newer.clear();
            return reading;
        }
        // Equal counts as known: with 1.4.2 known, "V1.04.2" parses to 1.4.2, compares 0 and is
        // skipped.
        if (QVersionNumber::compare(newestKnown, parseVersion(version).normalized()) >= 0)
            continue;
        reading.newer.append(Release{version, item.value(QStringLiteral("name")).toString(),
                                     item.value(QStringLiteral("url")).toString(),
                                     item.value(QStringLiteral("notes")).toString()});
    }
    if (reading.newer.size() > MaxReleases)
        reading.newer = reading.newer.mid(reading.newer.size() - MaxReleases);
    return reading;
}

QVersionNumber ReleaseFeed::parseVersion(const QString& text)
{
    QString digits = text;
    if (!digits.isEmpty() && !digits.front().isDigit())
        digits.remove(0, 1);
    QList<int> numbers;
    for (const QString& part : digits.split(QLatin1Char('.'))) {
        bool ok = false;
        const int number = part.toInt(&ok, 10);
        // Parts that are empty, negative or not whole numbers are dropped: "2.0.1-rc3" gives 2.0.
        if (ok && number >= 0)
            numbers.append(number);
    }
    return QVersionNumber(numbers);
}
