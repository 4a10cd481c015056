/*
 * Checks a claimed size against the camera bounds, then the file's length against that size,
 * giving a reason or an empty string.
 */
#include "engine/PhotoLimits.h"

#include <algorithm>

// Holds with equality: 20,000² = 400,000,000 = MaxPixels × MaxAspect.
static_assert(PhotoLimits::MaxSide * PhotoLimits::MaxSide <= PhotoLimits::MaxPixels * PhotoLimits::MaxAspect);

QString PhotoLimits::refusal(qint64 width, qint64 height)
{
    if (width <= 0 || height <= 0)
        return QStringLiteral("its size %1 x %2 holds no pixels").arg(width).arg(height);
    // Dividing rather than multiplying keeps an absurd claimed size from overflowing; height is
    // positive here.
    if (width > MaxPixels / height)
        return QStringLiteral("%1 x %2 pixels is more than the %3 pixels of the largest photo a camera makes")
            .arg(width)
            .arg(height)
            .arg(MaxPixels);
    // Long side over short side, so either way up counts the same: 6000 × 1000 gives 6 and is
    // refused.
    const double aspect = double(std::max(width, height)) / double(std::min(width, height));
    if (aspect > MaxAspect)
        return QStringLiteral("%1 x %2 pixels is a shape no camera makes: its sides may differ %3 times at most")
            .arg(width)
            .arg(height)
            .arg(MaxAspect);
    return QString();
}

QString PhotoLimits::bytesRefusal(qint64 fileBytes, qint64 width, qint64 height)
{
    // Only called within the bounds, where width × height × 8 is at most 800,000,000 and cannot
    // overflow.
    if (fileBytes > width * height * MaxBytesPerPixel + MetadataAllowance)
        return QStringLiteral("its %1 bytes are more than a photo of %2 x %3 pixels holds")
            .arg(fileBytes)
            .arg(width)
            .arg(height);
    return QString();
}
