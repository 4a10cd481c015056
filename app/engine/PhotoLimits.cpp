#include "engine/PhotoLimits.h"

#include <algorithm>

QString PhotoLimits::refusal(qint64 width, qint64 height)
{
    if (width <= 0 || height <= 0)
        return QStringLiteral("its size %1 x %2 holds no pixels").arg(width).arg(height);
    if (width > MaxPixels / height)
        return QStringLiteral("%1 x %2 pixels is more than the %3 pixels of the largest photo a camera makes")
            .arg(width)
            .arg(height)
            .arg(MaxPixels);
    const double aspect = double(std::max(width, height)) / double(std::min(width, height));
    if (aspect > MaxAspect)
        return QStringLiteral("%1 x %2 pixels is a shape no camera makes: its sides may differ %3 times at most")
            .arg(width)
            .arg(height)
            .arg(MaxAspect);
    return QString();
}
