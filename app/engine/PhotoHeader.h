#pragma once

#include <QString>
#include <QtGlobal>

class QIODevice;

// What a photo file says of itself before any pixel is decoded: its format and its size, read
// from the PNG's IHDR chunk, the JPEG's frame header or the TIFF's first image directory (the
// image the decoder reads). The decoder would otherwise set the memory it takes by whatever the
// file claims.
class PhotoHeader
{
public:
    enum class Format { Png, Jpeg, Tiff };

    Format format = Format::Png;
    qint64 width = 0;
    qint64 height = 0;

    // The header of the file open in device (read from its start; device must be seekable), or
    // the reason it cannot be read in error. Formats other than these three are refused.
    static bool read(QIODevice& device, PhotoHeader& header, QString& error);
};
