#pragma once

#include <QString>

#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdio> // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

// Whether a JPEG can be trusted, judged on what its decoder meets and on the file's structure.
//
// A JPEG cut short (a download ended by a full disk or a dropped cable) or damaged still decodes:
// the decoder fills what is missing with grey and only warns. The decoder's error manager here
// keeps the first warning that means the pixels are not the file's (a premature end, a corrupt
// scan) and leaves the decoding at an error; other warnings (bytes left between segments, an odd
// JFIF revision or colour profile) leave the pixels whole and are passed over.
//
// A progressive JPEG is decoded scan after scan, and a file can hold any number of scans: the
// structure is read first, without decoding, and a file of more scans than a camera writes is
// refused before its pixels are decoded.
class JpegIntegrity
{
public:
    // Cameras and libjpeg's own progressive scripts write a dozen scans or so; this is far above
    // any of them, and bounds the decoding time at a few times that of one photo.
    static constexpr int MaxScans = 100;

    // The decoder's error manager: base must stay the first member (the decoder sees only it).
    // The caller sets leave with setjmp before any decoder call that may fail; an error jumps
    // there. The decoder is C: it must not be left by an exception.
    struct Errors
    {
        jpeg_error_mgr base;
        std::jmp_buf leave;
        std::array<char, JMSG_LENGTH_MAX> first;
        bool damaged; // a warning meant damage, or an error stopped the decoding
    };

    // Makes errors the decoder's error manager.
    static void install(jpeg_decompress_struct& decoder, Errors& errors);
    // The decoder's own words for the first damage or error it met; empty when none.
    static QString words(const Errors& errors);

    // What the structure of a whole JPEG file says before it is decoded.
    struct Structure
    {
        int scans = 0;
        const unsigned char* exif = nullptr; // the EXIF block of the first APP1 "Exif" segment
        std::size_t exifSize = 0;
        QString refusal; // why the file is refused; empty when it is not
    };
    // Reads the markers of a whole JPEG file (skipping each scan's entropy-coded data): counts
    // its scans, refusing more than MaxScans, and finds its EXIF block.
    static Structure structure(const unsigned char* data, std::size_t size);
};
