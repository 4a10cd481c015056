#include "engine/PhotoReader.h"

#include "engine/JpegIntegrity.h"
#include "engine/PhotoHeader.h"
#include "engine/PhotoLimits.h"

#include "common/OutsideFile.h"

#include <opencv2/imgcodecs.hpp>

#include <QByteArray>
#include <QFile>

namespace {

// A compressed photo is never larger than its pixels at 16 bits in four channels, with room for
// what cameras write beside them (metadata, previews, colour profiles).
constexpr qint64 MaxBytesPerPixel = 8;
constexpr qint64 MetadataAllowance = 64LL * 1024 * 1024;

bool sameSize(const cv::Mat& image, const PhotoHeader& header)
{
    // A JPEG's orientation may turn it a quarter.
    return (image.cols == header.width && image.rows == header.height)
           || (header.format == PhotoHeader::Format::Jpeg && image.cols == header.height && image.rows == header.width);
}

} // namespace

PhotoReader::Result PhotoReader::read(const QString& path)
{
    Result result;
    QFile file;
    if (!OutsideFile::open(path, file, result.refusal))
        return result;

    PhotoHeader header;
    if (!PhotoHeader::read(file, header, result.refusal))
        return result;
    if (const QString refusal = PhotoLimits::refusal(header.width, header.height); !refusal.isEmpty()) {
        result.refusal = refusal;
        return result;
    }
    const qint64 size = file.size();
    const qint64 largest = header.width * header.height * MaxBytesPerPixel + MetadataAllowance;
    if (size > largest) {
        result.refusal = QStringLiteral("its %1 bytes are more than a photo of %2 x %3 pixels holds")
                             .arg(size)
                             .arg(header.width)
                             .arg(header.height);
        return result;
    }

    if (!file.seek(0)) {
        result.refusal = QStringLiteral("it cannot be read: %1").arg(file.errorString());
        return result;
    }
    const QByteArray bytes = file.read(size);
    if (bytes.size() != size) {
        result.refusal = QStringLiteral("it cannot be read whole: %1").arg(file.errorString());
        return result;
    }
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    if (header.format == PhotoHeader::Format::Jpeg) {
        if (const QString damage = JpegIntegrity::damage(data, size_t(bytes.size())); !damage.isEmpty()) {
            result.refusal = QStringLiteral("it is damaged or cut short: %1").arg(damage);
            return result;
        }
    }

    const cv::Mat encoded(1, int(bytes.size()), CV_8U, const_cast<uchar*>(data));
    cv::Mat image = cv::imdecode(encoded, cv::IMREAD_COLOR);
    if (image.empty()) {
        result.refusal = QStringLiteral("it cannot be decoded");
        return result;
    }
    if (!sameSize(image, header)) {
        result.refusal = QStringLiteral("it decodes to %1 x %2 pixels where its header says %3 x %4")
                             .arg(image.cols)
                             .arg(image.rows)
                             .arg(header.width)
                             .arg(header.height);
        return result;
    }
    result.image = image;
    return result;
}
