#pragma once

#include <opencv2/core.hpp>

#include <QString>

class PhotoBytes;

// Reads a colour photo file (PNG, JPEG or TIFF) into 8-bit BGR, standing the way it was taken, but
// only a file that can be trusted to be one. The file is opened the one way (a regular file, never
// a folder, a device or a pipe that would block) and read once, in order, as far as its decoder
// asks: the format's own library (libpng, libjpeg, libtiff) reads the header as it will decode it,
// and its size is held to the photo limits, and the file's bytes to what such a photo holds, before
// any pixel is decoded. The same bytes are then decoded, the decoder bounded: a JPEG's structure is
// read first (its scans counted) and its decoder's warnings of damage refuse it; a PNG's decoder
// inflates nothing past the image's last row and no text or profile chunk; a TIFF's directory may
// name a size once, and its strips or tiles may hold no more than its image.
//
// Nothing is thrown out of it: what a library throws (memory) refuses the file.
class PhotoReader
{
public:
    struct Result
    {
        cv::Mat image;   // 8-bit BGR; empty when refused
        QString refusal; // why the file was refused; empty when read
    };

    // path may also name a resource (":/..."), read the same way.
    static Result read(const QString& path);

private:
    // Each format's decoder, given the file open with its first bytes read.
    static void readJpeg(PhotoBytes& bytes, Result& result);
    static void readPng(PhotoBytes& bytes, Result& result);
    static void readTiff(PhotoBytes& bytes, Result& result);
    // Empty when a header's width × height is within the photo limits and the file is no larger
    // than such a photo; otherwise why not.
    static QString sizeRefusal(const PhotoBytes& bytes, qint64 width, qint64 height);
};
