// The photo readers at their edges: honest files, as cameras and other writers lay them out, read
// to the pixels the formats' reference decoder gives, beside hostile ones refused with the reason,
// before they cost more than the photo they claim to be.
#include "engine/LensCompensation.h"
#include "engine/PhotoReader.h"
#include "engine/TileGrader.h"
#include "support/MessageCapture.h"
#include "support/TestPhotos.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace photoreader {

// Every photo read in these tests is 600 by 400 pixels, so the turned cases swap to 400 by 600.
const cv::Size PhotoSize(600, 400);
const std::vector<cv::Scalar> SectionColours{{200, 120, 120}, {120, 200, 120}, {120, 120, 200},
                                             {200, 200, 120}, {120, 200, 200}, {200, 120, 200}};

// A wall photo with detail enough for the codecs to have something to do.
cv::Mat wallPhoto()
{
    // A 300 by 200 sectioned wall in the six colours, photographed to PhotoSize in mild
    // perspective, then with noise added.
    const cv::Mat wall = TestPhotos::sectionedWall(cv::Size(300, 200), 3, 2, SectionColours);
    cv::Mat photo = TestPhotos::photographWall(wall, PhotoSize, TestPhotos::mildPerspective(PhotoSize), cv::Scalar::all(10));
    TestPhotos::addNoise(photo, 2);
    return photo;
}

// A failed encoding is reported as a test failure. The bytes are still returned, possibly empty.
std::vector<uchar> encoded(const char* format, const cv::Mat& image, const std::vector<int>& parameters = {})
{
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(format, image, bytes, parameters));
    return bytes;
}

cv::Mat reference(const std::vector<uchar>& bytes)
{
    // With IMREAD_COLOR, OpenCV's decoder gives 8-bit BGR and applies any EXIF orientation it
    // finds, so expected JPEG pixels come out upright.
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

// An EXIF segment naming an orientation, put right after a JPEG's start of image.
std::vector<uchar> withExifOrientation(std::vector<uchar> jpeg, uint16_t orientation)
{
    // Only the orientation is filled in here. It is narrowed to one byte, which holds the values 1
    // to 8 used below.
    const std::vector<uchar> segment{0xFF, 0xE1, 0x00, 34,  'E', 'x', 'i', 'f', 0,    0,    'I',
                                     'I',  42,   0,    8,   0,   0,   0,   1,   0,    0x12, 0x01,
                                     3,    0,    1,    0,   0,   0,   uchar(orientation), 0, 0, 0,
                                     0,    0,    0,    0};
    // Offset 2 puts the segment directly after the two-byte start-of-image marker, ahead of
    // everything the encoder wrote.
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

class PhotoReaderTest : public ::testing::Test
{
protected:
    // Writes the bytes under the given name in the temporary folder and returns the path. A failed
    // write is reported, but the path is still returned.
    QString write(const QString& name, const std::vector<uchar>& bytes)
    {
        const QString path = m_folder.filePath(name);
        EXPECT_TRUE(TestPhotos::writeBytes(path, bytes, bytes.size()));
        return path;
    }

    // The folder and everything written to it are removed along with the fixture.
    QTemporaryDir m_folder;
};

struct HonestFile
{
    const char* name;
    const char* ending;
    // Called inside the test, so each parameter builds its bytes only when it runs.
    std::function<std::vector<uchar>()> bytes;
    std::function<cv::Mat()> expected; // the pixels it must read to
    double tolerance;                  // in levels, for decoders that scale 16 bits differently
};

void PrintTo(const HonestFile& test, std::ostream* os)
{
    *os << test.name;
}

class HonestPhoto : public PhotoReaderTest, public ::testing::WithParamInterface<HonestFile>
{
};

TEST_P(HonestPhoto, ReadsToTheReferencePixels)
{
    // The name ending is kept, so the reader sees the file under the ending its format would have.
    const PhotoReader::Result read = PhotoReader::read(write(QStringLiteral("photo%1").arg(GetParam().ending), GetParam().bytes()));
    // An empty refusal is the only sign that the file was accepted.
    ASSERT_TRUE(read.refusal.isEmpty()) << read.refusal.toStdString();
    const cv::Mat expected = GetParam().expected();
    // Whatever the format or bit depth, the reader must give 8-bit BGR at the expected size,
    // within the case's tolerance in every channel.
    ASSERT_EQ(read.image.type(), CV_8UC3);
    ASSERT_EQ(read.image.size(), expected.size());
    EXPECT_LE(cv::norm(read.image, expected, cv::NORM_INF), GetParam().tolerance);
}

// The stored pixels of a photo taken the given way up: the upright photo turned back.
cv::Mat storedFor(const cv::Mat& upright, int orientation)
{
    cv::Mat stored = upright.clone();
    // An orientation tells how to turn the stored pixels upright, so each case applies the reverse
    // turn. For example, with 6 the 600 by 400 photo is stored turned anticlockwise, as 400 by
    // 600, and reading it turns it back.
    switch (orientation) {
    case 2: cv::flip(stored, stored, 1); break;
    case 3: cv::flip(stored, stored, -1); break;
    case 4: cv::flip(stored, stored, 0); break;
    case 5: cv::transpose(stored, stored); break;
    case 6: cv::rotate(stored, stored, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    // Orientation 7 is a flip on both axes followed by a transpose. Orientation 1 and any other
    // value leave the pixels as they are.
    case 7: cv::flip(stored, stored, -1); cv::transpose(stored, stored); break;
    case 8: cv::rotate(stored, stored, cv::ROTATE_90_CLOCKWISE); break;
    default: break;
    }
    return stored;
}

HonestFile tiffTurned(const char* name, uint16_t orientation)
{
    // The expected pixels are the upright photo itself, with no tolerance. The empty second and
    // third fields leave out the tiles and the repeated size that other cases set.
    return {name, ".tif",
            [orientation] { return TestPhotos::tiff(storedFor(wallPhoto(), orientation), {orientation, {}, {}}); },
            [] { return wallPhoto(); }, 0.0};
}

HonestFile jpegTurned(const char* name, uint16_t orientation)
{
    const auto bytes = [orientation] {
        return withExifOrientation(encoded(".jpg", storedFor(wallPhoto(), orientation)), orientation);
    };
    // The expected pixels are OpenCV's own decode of the very same bytes, turned upright by its
    // orientation handling.
    return {name, ".jpg", bytes, [bytes] { return reference(bytes()); }, 0.0};
}

HonestFile sameAsReference(const char* name, const char* ending, std::function<std::vector<uchar>()> bytes,
                           double tolerance = 0.0)
{
    return {name, ending, bytes, [bytes] { return reference(bytes()); }, tolerance};
}

INSTANTIATE_TEST_SUITE_P(
    Files, HonestPhoto,
    ::testing::Values(
        sameAsReference("BaselineJpeg", ".jpg", [] { return encoded(".jpg", wallPhoto(), {cv::IMWRITE_JPEG_QUALITY, 95}); }),
        sameAsReference("ProgressiveJpeg", ".jpg",
                        [] { return encoded(".jpg", wallPhoto(), {cv::IMWRITE_JPEG_PROGRESSIVE, 1}); }),
        sameAsReference("JpegWithRestartMarkers", ".jpg",
                        [] { return encoded(".jpg", wallPhoto(), {cv::IMWRITE_JPEG_RST_INTERVAL, 4}); }),
        sameAsReference("GreyJpeg", ".jpg",
                        [] {
                            cv::Mat grey;
                            cv::cvtColor(wallPhoto(), grey, cv::COLOR_BGR2GRAY);
                            return encoded(".jpg", grey);
                        }),
        sameAsReference("JpegOfTenScans", ".jpg", [] { return TestPhotos::progressiveJpeg(wallPhoto(), 10); }),
        sameAsReference("JpegOfAHundredScans", ".jpg", [] { return TestPhotos::progressiveJpeg(wallPhoto(), 100); }),
        // Bytes between segments leave every pixel as the clean file's.
        HonestFile{"JpegWithBytesBetweenSegments", ".jpg",
                   [] {
                       std::vector<uchar> bytes = encoded(".jpg", wallPhoto());
                       EXPECT_TRUE(TestPhotos::insertBetweenSegments(bytes, 40));
                       return bytes;
                   },
                   [] { return reference(encoded(".jpg", wallPhoto())); }, 0.0},
        jpegTurned("JpegUpright", 1), jpegTurned("JpegTurnedClockwise", 6), jpegTurned("JpegTurnedAnticlockwise", 8),
        tiffTurned("TiffUpright", 1), tiffTurned("TiffMirrored", 2), tiffTurned("TiffUpsideDown", 3),
        tiffTurned("TiffMirroredUpsideDown", 4), tiffTurned("TiffTransposed", 5), tiffTurned("TiffTurnedClockwise", 6),
        tiffTurned("TiffTransverse", 7), tiffTurned("TiffTurnedAnticlockwise", 8),
        HonestFile{"TiffInTiles", ".tif", [] { return TestPhotos::tiff(wallPhoto(), {1, {256, 256}, {}}); },
                   [] { return wallPhoto(); }, 0.0},
        sameAsReference("CompressedTiff", ".tif", [] { return encoded(".tif", wallPhoto()); }),
        sameAsReference("SixteenBitTiff", ".tif",
                        [] {
                            cv::Mat deep;
                            // Scaling by 257 maps 255 to 65535, so each 8-bit level becomes an
                            // exact 16-bit one. The tolerance of 1 below allows the reader and the
                            // reference to round the way back differently.
                            wallPhoto().convertTo(deep, CV_16U, 257.0);
                            return encoded(".tif", deep);
                        },
                        1.0),
        sameAsReference("Png", ".png", [] { return encoded(".png", wallPhoto()); }),
        sameAsReference("SixteenBitPng", ".png",
                        [] {
                            cv::Mat deep;
                            wallPhoto().convertTo(deep, CV_16U, 257.0);
                            return encoded(".png", deep);
                        }),
        sameAsReference("GreyPng", ".png",
                        [] {
                            cv::Mat grey;
                            cv::cvtColor(wallPhoto(), grey, cv::COLOR_BGR2GRAY);
                            return encoded(".png", grey);
                        }),
        // A little left in the compressed data past the last row, as some writers leave it.
        HonestFile{"PngWithSlackAfterTheImage", ".png", [] { return TestPhotos::pngWithTrailingData(wallPhoto(), 1000); },
                   [] { return wallPhoto(); }, 0.0}),
    [](const ::testing::TestParamInfo<HonestFile>& info) { return std::string(info.param.name); });

// A photo taken sideways is graded the way up it was taken, TIFF and JPEG alike.
TEST_F(PhotoReaderTest, APhotoTakenSidewaysIsGraded)
{
    // Orientations 6 and 8 are both quarter turns, so the stored image is taller than wide. The
    // graded screen must come out wider than tall.
    for (const uint16_t orientation : {6, 8}) {
        SCOPED_TRACE(orientation);
        const cv::Mat stored = storedFor(wallPhoto(), orientation);
        // The same stored pixels go in as a TIFF with its orientation field and as a JPEG with the
        // EXIF segment.
        for (const auto& [name, bytes] :
             {std::pair{QStringLiteral("turned.tif"), TestPhotos::tiff(stored, {orientation, {}, {}})},
              std::pair{QStringLiteral("turned.jpg"), withExifOrientation(encoded(".jpg", stored), orientation)}}) {
            TileGrader grader;
            MessageCapture log;
            EXPECT_TRUE(grader.loadOriginal(write(name, bytes), QString())) << log.messages().join('\n').toStdString();
            EXPECT_GT(grader.screenImage().cols, grader.screenImage().rows);
        }
    }
}

struct HostileFile
{
    const char* name;
    const char* ending;
    std::function<std::vector<uchar>()> bytes;
    const char* refusal;
};

void PrintTo(const HostileFile& test, std::ostream* os)
{
    *os << test.name;
}

class HostilePhoto : public PhotoReaderTest, public ::testing::WithParamInterface<HostileFile>
{
};

// Refused with the reason, whether read as a photo or as a lens image, and in a fraction of a
// second: nothing is decoded past what the header allows.
TEST_P(HostilePhoto, IsRefusedWithTheReason)
{
    const QString path = write(QStringLiteral("photo%1").arg(GetParam().ending), GetParam().bytes());
    QElapsedTimer timer;
    timer.start();
    const PhotoReader::Result read = PhotoReader::read(path);
    // Reading must finish within 2000 ms, even for files whose headers claim far larger work.
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_TRUE(read.image.empty());
    EXPECT_TRUE(read.refusal.contains(QLatin1String(GetParam().refusal))) << read.refusal.toStdString();

    QString lensRefusal;
    // The lens reader must give the same reason, and do so without throwing.
    EXPECT_NO_THROW(lensRefusal = LensCompensation::refusal(path));
    EXPECT_TRUE(lensRefusal.contains(QLatin1String(GetParam().refusal))) << lensRefusal.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostilePhoto,
    ::testing::Values(
        HostileFile{"JpegOfAHundredAndOneScans", ".jpg", [] { return TestPhotos::progressiveJpeg(wallPhoto(), 101); },
                    "it holds more than 100 scans"},
        HostileFile{"JpegOfAHundredAndNinetyScans", ".jpg", [] { return TestPhotos::progressiveJpeg(wallPhoto(), 190); },
                    "it holds more than 100 scans"},
        HostileFile{"JpegDamagedInARestartInterval", ".jpg",
                    [] {
                        std::vector<uchar> bytes = encoded(".jpg", wallPhoto(), {cv::IMWRITE_JPEG_RST_INTERVAL, 4});
                        const std::vector<uchar> restart{0xFF, 0xD0};
                        // Finds the first restart marker, which the restart interval of 4 makes
                        // sure exists.
                        const auto at = std::search(bytes.begin(), bytes.end(), restart.begin(), restart.end());
                        EXPECT_NE(at, bytes.end());
                        // Six bytes are inserted eight bytes ahead of that marker, inside the
                        // coded data of the first restart interval.
                        bytes.insert(at - 8, {0x5A, 0xA5, 0x3C, 0xC3, 0x0F, 0xF0});
                        return bytes;
                    },
                    "it is damaged or cut short"},
        HostileFile{"PngWithZerosAfterTheImage", ".png",
                    [] { return TestPhotos::pngWithTrailingData(wallPhoto(), 100'000'000); },
                    "its image data goes on past its last row"},
        HostileFile{"TiffNamingItsSizeTwice", ".tif",
                    [] { return TestPhotos::tiff(wallPhoto(), {1, {}, {12000, 8000}}); },
                    "its TIFF image directory names a size twice"},
        HostileFile{"TiffNamingTheSameSizeTwice", ".tif",
                    [] { return TestPhotos::tiff(wallPhoto(), {1, {}, PhotoSize}); },
                    "its TIFF image directory names a size twice"},
        HostileFile{"TiffOfOneHugeTile", ".tif", [] { return TestPhotos::tiff(wallPhoto(), {1, {20000, 20000}, {}}); },
                    "its TIFF tiles of 1200000000 bytes are more than its image of 600 x 400 pixels holds"}),
    [](const ::testing::TestParamInfo<HostileFile>& info) { return std::string(info.param.name); });

// Whether call returns within a few seconds; a call still waiting on the named pipe at path is
// then set free (the pipe opened for writing and closed) before the answer is given.
bool returnsAtOnce(const std::string& path, const std::function<void()>& call)
{
    // The future from std::async blocks in its destructor until the call ends. A call stuck on the
    // pipe therefore has to be freed before this function returns.
    std::future<void> running = std::async(std::launch::async, call);
    if (running.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
        return true;
    // Opening the write end lets a reader blocked in open go on, and closing it gives that reader
    // end of file. With O_NONBLOCK, the open fails instead of waiting while no reader is there, so
    // the loop retries every 50 ms, up to 100 times.
    for (int tries = 0; tries < 100 && running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++tries) {
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
    }
    // False even when the call was freed, since it did not return within the first 5 seconds.
    return false;
}

// Raw files and lens images are opened the one way photos are: a named pipe is refused at once,
// never waited on.
TEST_F(PhotoReaderTest, ANamedPipeIsRefusedAtOnceWhateverItIsNamed)
{
    // The three names take the raw path under both letter cases and the photo path, so every
    // reader is tried on a pipe.
    for (const char* name : {"x.ARW", "x.arw", "x.jpg"}) {
        SCOPED_TRACE(name);
        const QString path = m_folder.filePath(QString::fromUtf8(name));
        ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        TileGrader grader;
        MessageCapture log;
        bool loaded = true;
        // loaded starts true, so the false checked below has to come from loadOriginal itself.
        ASSERT_TRUE(returnsAtOnce(path.toStdString(), [&] { loaded = grader.loadOriginal(path, QString()); }));
        EXPECT_FALSE(loaded);
        EXPECT_TRUE(log.messages().join('\n').contains(QLatin1String("it is a named pipe")))
            << log.messages().join('\n').toStdString();
        QString lens;
        ASSERT_TRUE(returnsAtOnce(path.toStdString(), [&] { lens = LensCompensation::refusal(path); }));
        EXPECT_TRUE(lens.contains(QLatin1String("it is a named pipe"))) << lens.toStdString();
    }
}

} // namespace photoreader
