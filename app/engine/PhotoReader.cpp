/*
 * Opens the file through PhotoBytes with MaxFileBytes as its limit, reads just the signature, and
 * passes the bytes to the reader for that format. Any exception thrown on the way becomes the
 * refusal. A result with a refusal never carries an image, even one partly decoded before the
 * failure.
 */
#include "engine/PhotoReader.h"

#include "engine/PhotoBytes.h"
#include "engine/PhotoHeader.h"
#include "engine/PhotoLimits.h"

#include <exception>
#include <new>
#include <optional>

PhotoReader::Result PhotoReader::read(const QString& path)
{
    Result result;
    try {
        PhotoBytes bytes;
        if (!bytes.open(path, PhotoLimits::MaxFileBytes, result.refusal))
            return result;
        // Fewer bytes mean a file under 8 bytes or a failed read; the read's error is reported
        // when there is one.
        if (bytes.ensure(PhotoHeader::SignatureBytes) < qint64(PhotoHeader::SignatureBytes)) {
            result.refusal = bytes.error().isEmpty() ? QStringLiteral("it is too short to be a photo") : bytes.error();
            return result;
        }
        const std::optional<PhotoHeader::Format> format = PhotoHeader::formatOf(bytes.data());
        if (!format)
            result.refusal = QStringLiteral("it is no PNG, JPEG or TIFF photo");
        else if (*format == PhotoHeader::Format::Jpeg)
            readJpeg(bytes, result);
        else if (*format == PhotoHeader::Format::Png)
            readPng(bytes, result);
        else
            readTiff(bytes, result);
    } catch (const std::bad_alloc&) {
        result.refusal = QStringLiteral("there is not enough memory to read it");
    } catch (const cv::Exception& e) {
        result.refusal = QStringLiteral("OpenCV: %1").arg(QString::fromStdString(e.what()));
    } catch (const std::exception& e) {
        result.refusal = QString::fromLocal8Bit(e.what());
    } catch (...) {
        result.refusal = QStringLiteral("reading it failed");
    }
    // A reader may have filled the image before refusing, so it is dropped here.
    if (!result.refusal.isEmpty())
        result.image.release();
    return result;
}

QString PhotoReader::sizeRefusal(const PhotoBytes& bytes, qint64 width, qint64 height)
{
    // The size bounds are checked first because bytesRefusal's arithmetic relies on them.
    if (QString refusal = PhotoLimits::refusal(width, height); !refusal.isEmpty())
        return refusal;
    return PhotoLimits::bytesRefusal(bytes.size(), width, height);
}
