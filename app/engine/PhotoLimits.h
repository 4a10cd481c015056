#pragma once

#include <QString>
#include <QtGlobal>

// The photos the grader takes: of the size and shape a camera makes. A photo's size comes from
// its file, and a file can claim any size; every photo is held to these bounds before its pixels
// are decoded, so that memory and time stay what a camera's photo costs.
class PhotoLimits
{
public:
    // The largest camera the program drives makes 24 megapixels; this leaves room for any body
    // it may drive later.
    static constexpr qint64 MaxPixels = 100'000'000;
    // Cameras make 1:1 to 16:9 frames, either way up; wider or narrower shapes come from no camera.
    static constexpr double MaxAspect = 4.0;
    // The longest side a photo within both bounds can have: MaxPixels at MaxAspect.
    static constexpr qint64 MaxSide = 20'000;
    // A file is never larger than its pixels at 16 bits in four channels (raw files hold fewer),
    // with room for what cameras write beside them (metadata, previews, colour profiles).
    static constexpr qint64 MaxBytesPerPixel = 8;
    static constexpr qint64 MetadataAllowance = 64LL * 1024 * 1024;
    // The largest file a photo within the bounds can be, whatever its header says.
    static constexpr qint64 MaxFileBytes = MaxPixels * MaxBytesPerPixel + MetadataAllowance;

    // Empty when a photo of width × height is one a camera could have made; otherwise why not,
    // naming its size and the bound it breaks.
    static QString refusal(qint64 width, qint64 height);
    // Empty when a file of fileBytes can hold a photo of width × height (already within the
    // bounds); otherwise why not.
    static QString bytesRefusal(qint64 fileBytes, qint64 width, qint64 height);
};
