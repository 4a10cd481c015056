#pragma once

#include <QString>

#include <cstddef>

// Whether a JPEG's image data is whole. A JPEG cut short (a download ended by a full disk or a
// dropped cable) or damaged still decodes: the decoder fills what is missing with grey and only
// warns. This runs the decoder over every scan, reduced to an eighth (the whole entropy-coded
// data is still read, but little is computed or kept), and reports what it warned of.
class JpegIntegrity
{
public:
    // Empty when the decoder read the image whole and undamaged; otherwise the decoder's own
    // words for the first damage it met.
    static QString damage(const unsigned char* data, std::size_t size);
};
