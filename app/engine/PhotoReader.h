#pragma once

#include <opencv2/core.hpp>

#include <QString>

// Reads a colour photo file (PNG, JPEG or TIFF) into 8-bit BGR, as OpenCV decodes it, but only a
// file that can be trusted to be one: a regular file (never a folder, a device or a pipe that
// would block), whose header gives a size within the photo limits before anything is decoded,
// no larger than such a photo can be, and, for a JPEG, whose data the decoder reads whole. The
// file is read once; what is checked is what is decoded.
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
};
