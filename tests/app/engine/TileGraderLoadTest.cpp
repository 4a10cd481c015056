#include "engine/TileGrader.h"
#include "support/MessageCapture.h"
#include "support/TestPhotos.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <ostream>
#include <sys/stat.h>
#include <string>
#include <utility>
#include <vector>

namespace {

const cv::Size PhotoSize(600, 400);
const cv::Scalar Background(10, 10, 10);
// Three sections across and two down, each bright enough to be part of the wall.
const std::vector<cv::Scalar> SectionColours{{200, 120, 120}, {120, 200, 120}, {120, 120, 200},
                                             {200, 200, 120}, {120, 200, 200}, {200, 120, 200}};

class TileGraderLoad : public ::testing::Test
{
protected:
    // Writes a PNG under the given name, whatever its ending.
    QString write(const QString& name, const cv::Mat& image)
    {
        const QString png = m_folder.filePath(name + ".png");
        const QString path = m_folder.filePath(name);
        EXPECT_TRUE(cv::imwrite(png.toStdString(), image));
        EXPECT_TRUE(QFile::rename(png, path));
        return path;
    }

    // A wall in linear light, as the camera's sensor sees it, over a dim ambient level.
    static cv::Mat rawWall(cv::Size size)
    {
        const cv::Mat wall(200, 300, CV_16UC3, cv::Scalar(8000, 12000, 10000));
        cv::Mat light(size, CV_16UC3, cv::Scalar::all(600));
        const TestPhotos::Quad quad = TestPhotos::mildPerspective(size);
        const cv::Mat transform = cv::getPerspectiveTransform(std::vector<cv::Point2f>{{0, 0}, {300, 0}, {300, 200}, {0, 200}},
                                                              std::vector<cv::Point2f>(quad.begin(), quad.end()));
        cv::warpPerspective(wall, light, transform, size, cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
        return light;
    }

    static cv::Mat wallPhoto()
    {
        const cv::Mat wall = TestPhotos::sectionedWall(cv::Size(300, 200), 3, 2, SectionColours);
        return TestPhotos::photographWall(wall, PhotoSize, TestPhotos::mildPerspective(PhotoSize), Background);
    }

    // The screen image in single floats (it is kept in half floats, which cv::mean does not take).
    cv::Mat screen() const
    {
        cv::Mat screen;
        m_grader.screenImage().convertTo(screen, CV_32F);
        return screen;
    }

    // The mean colour of the middle of a section of the screen image, as a share of its size.
    cv::Scalar screenSection(int sx, int sy) const
    {
        const cv::Mat screen = this->screen();
        const int w = screen.cols / 3;
        const int h = screen.rows / 2;
        return cv::mean(screen(cv::Rect(sx * w + w / 3, sy * h + h / 3, w / 3, h / 3)));
    }

    QTemporaryDir m_folder;
    TileGrader m_grader;
};

void expectColour(const cv::Scalar& actual, const cv::Scalar& expected, double tolerance)
{
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(actual[c], expected[c], tolerance) << "channel " << c;
}

TEST_F(TileGraderLoad, FindsTheWallAndWarpsItUpright)
{
    QSignalSpy contoured(&m_grader, &TileGrader::contouredImageUpdated);
    QSignalSpy screen(&m_grader, &TileGrader::screenImageUpdated);
    QSignalSpy contourChanged(&m_grader, &TileGrader::hasScreenContourChanged);
    ASSERT_TRUE(m_grader.loadOriginal(write("wall.png", wallPhoto()), QString()));

    ASSERT_TRUE(m_grader.hasScreenContour());
    EXPECT_EQ(contourChanged.count(), 1);
    const TileGrader::Contour& contour = *m_grader.screenContour();
    const cv::Rect bounds = cv::boundingRect(contour);
    EXPECT_EQ(m_grader.screenImage().size(), bounds.size());
    EXPECT_EQ(m_grader.screenImage().type(), CV_16FC3);
    // The corners lie near those the wall was drawn at.
    for (const cv::Point2f& corner : TestPhotos::mildPerspective(PhotoSize)) {
        const auto near = std::any_of(contour.begin(), contour.end(), [&](const cv::Point& p) {
            return cv::norm(cv::Point2f(p) - corner) < 8.0;
        });
        EXPECT_TRUE(near) << corner;
    }
    for (int sy = 0; sy < 2; ++sy) {
        for (int sx = 0; sx < 3; ++sx)
            expectColour(screenSection(sx, sy), SectionColours[size_t(sy * 3 + sx)], 2.0);
    }

    ASSERT_EQ(contoured.count(), 1);
    const QImage contourImage = contoured.at(0).at(0).value<QImage>();
    EXPECT_EQ(contourImage.size(), QSize(PhotoSize.width, PhotoSize.height));
    EXPECT_EQ(contourImage.pixelColor(contour[0].x, contour[0].y), QColor(0, 255, 0));
    ASSERT_EQ(screen.count(), 1);
    EXPECT_EQ(screen.at(0).at(0).value<QImage>().size(), QSize(bounds.width, bounds.height));
}

TEST_F(TileGraderLoad, AFiveCorneredWallIsShownAndRefused)
{
    cv::Mat photo(PhotoSize, CV_8UC3, Background);
    const std::vector<cv::Point> pentagon{{300, 40}, {540, 170}, {470, 370}, {130, 370}, {60, 170}};
    cv::fillPoly(photo, std::vector<std::vector<cv::Point>>{pentagon}, cv::Scalar::all(220));
    QSignalSpy contoured(&m_grader, &TileGrader::contouredImageUpdated);
    QSignalSpy screen(&m_grader, &TileGrader::screenImageUpdated);
    MessageCapture log;
    EXPECT_FALSE(m_grader.loadOriginal(write("pentagon.png", photo), QString()));
    EXPECT_EQ(contoured.count(), 1);
    EXPECT_EQ(screen.count(), 0);
    EXPECT_FALSE(m_grader.hasScreenContour());
    EXPECT_TRUE(log.contains(
        "TileGrader failed to detect rectangular display in captured image: contour has 5 points, not 4!"));
}

TEST_F(TileGraderLoad, ReusingAContourNeedsOne)
{
    const QString black = write("black.png", cv::Mat(PhotoSize, CV_8UC3, cv::Scalar::all(0)));
    m_grader.setReuseScreenContour(true);
    MessageCapture log;
    EXPECT_FALSE(m_grader.loadOriginal(black, QString()));
    EXPECT_TRUE(log.contains("TileGrader failed to detect display in captured image: no contour found!"));
}

// A kept outline spares finding the wall, not checking it: a photo graded through it must show a
// lit wall inside it, with a darker surround, unclipped, in a frame of the same size.
TEST_F(TileGraderLoad, AKeptOutlineStillNeedsALitWallInsideIt)
{
    ASSERT_TRUE(m_grader.loadOriginal(write("wall.png", wallPhoto()), QString()));
    const TileGrader::Contour found = *m_grader.screenContour();
    m_grader.setReuseScreenContour(true);

    // Markers on the wall, a ninth of it lit, as the mesh registration photographs them.
    cv::Mat markers(PhotoSize, CV_8UC3, Background);
    const cv::Rect bounds = cv::boundingRect(found);
    for (int y = bounds.y + 10; y + 20 < bounds.br().y; y += 30) {
        for (int x = bounds.x + 10; x + 20 < bounds.br().x; x += 30)
            markers(cv::Rect(x, y, 10, 10)).setTo(cv::Scalar::all(210));
    }
    MessageCapture log;
    EXPECT_TRUE(m_grader.loadOriginal(write("markers.png", markers), QString())) << log.messages().join('\n').toStdString();
    EXPECT_EQ(*m_grader.screenContour(), found);

    // The wall moved a tenth of the frame after a bumped tripod.
    const cv::Mat wall = TestPhotos::sectionedWall(cv::Size(300, 200), 3, 2, SectionColours);
    TestPhotos::Quad moved = TestPhotos::mildPerspective(PhotoSize);
    for (cv::Point2f& corner : moved)
        corner.x -= 0.1f * float(PhotoSize.width);
    struct Case
    {
        const char* name;
        cv::Mat photo;
        const char* said;
    };
    cv::Mat larger;
    cv::resize(wallPhoto(), larger, PhotoSize * 2);
    const std::vector<Case> cases{
        {"blank", cv::Mat(PhotoSize, CV_8UC3, cv::Scalar::all(0)), "the wall is not lit"},
        {"moved", TestPhotos::photographWall(wall, PhotoSize, moved, Background), "no darker surround"},
        {"overExposed", wallPhoto() * 4, "over-exposed: lower the exposure"},
        {"larger", larger, "the kept wall outline was found in a photo of 600 x 400 pixels"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = write(QString::fromUtf8(c.name) + ".png", c.photo);
        EXPECT_FALSE(m_grader.loadOriginal(path, QString()));
        EXPECT_FALSE(log.messages()
                         .filter(QStringLiteral("TileGrader: refused %1: ").arg(path))
                         .filter(QString::fromUtf8(c.said))
                         .isEmpty())
            << log.messages().join('\n').toStdString();
        EXPECT_EQ(*m_grader.screenContour(), found);
    }
}

// Over-exposed, blank and misframed photos: the largest bright region is no wall to grade, and
// the operator is told what to change.
struct UntrustedPhoto
{
    const char* name;
    std::function<cv::Mat(const cv::Mat& wallPhoto)> draw;
    const char* said;
};

void PrintTo(const UntrustedPhoto& test, std::ostream* os)
{
    *os << test.name;
}

class UntrustedWall : public TileGraderLoad, public ::testing::WithParamInterface<UntrustedPhoto>
{
};

TEST_P(UntrustedWall, IsRefusedWithTheReason)
{
    const QString path = write("photo.png", GetParam().draw(wallPhoto()));
    MessageCapture log;
    EXPECT_FALSE(m_grader.loadOriginal(path, QString()));
    const QStringList said = log.messages().filter(QStringLiteral("TileGrader: refused %1: ").arg(path));
    EXPECT_FALSE(said.filter(QString::fromUtf8(GetParam().said)).isEmpty()) << log.messages().join('\n').toStdString();
}

cv::Mat zoomedIn(const cv::Mat&)
{
    // The wall wider than the frame: its left and right columns of sections fall partly outside.
    const cv::Mat wall = TestPhotos::sectionedWall(cv::Size(300, 200), 3, 2, SectionColours);
    const auto w = float(PhotoSize.width);
    const auto h = float(PhotoSize.height);
    const TestPhotos::Quad quad{cv::Point2f(-0.3f * w, 0.15f * h), cv::Point2f(1.3f * w, 0.15f * h),
                                cv::Point2f(1.3f * w, 0.85f * h), cv::Point2f(-0.3f * w, 0.85f * h)};
    return TestPhotos::photographWall(wall, PhotoSize, quad, Background);
}

cv::Mat halfLitRoom(const cv::Mat&)
{
    cv::Mat room(PhotoSize, CV_8UC3, cv::Scalar::all(20));
    room.colRange(0, PhotoSize.width / 2).setTo(cv::Scalar(150, 170, 180));
    return room;
}

cv::Mat brightSurround(const cv::Mat&)
{
    // A wall that stands out from the room only a little: the room two thirds as bright.
    const cv::Mat wall(200, 300, CV_8UC3, cv::Scalar::all(200));
    return TestPhotos::photographWall(wall, PhotoSize, TestPhotos::mildPerspective(PhotoSize), cv::Scalar::all(135));
}

INSTANTIATE_TEST_SUITE_P(
    Photos, UntrustedWall,
    ::testing::Values(
        UntrustedPhoto{"TwoStopsOver", [](const cv::Mat& wall) -> cv::Mat { return wall * 4; },
                       "over-exposed: lower the exposure"},
        UntrustedPhoto{"AllWhite", [](const cv::Mat&) { return cv::Mat(PhotoSize, CV_8UC3, cv::Scalar::all(255)); },
                       "the wall is not wholly in the picture"},
        UntrustedPhoto{"UniformGrey", [](const cv::Mat&) { return cv::Mat(PhotoSize, CV_8UC3, cv::Scalar::all(128)); },
                       "the wall is not wholly in the picture"},
        UntrustedPhoto{"HalfLitRoom", halfLitRoom, "the wall is not wholly in the picture"},
        UntrustedPhoto{"ZoomedIn", zoomedIn, "the wall is not wholly in the picture"},
        UntrustedPhoto{"BrightSurround", brightSurround, "no darker surround"}),
    [](const ::testing::TestParamInfo<UntrustedPhoto>& info) { return std::string(info.param.name); });

// A photo whose header claims more pixels than any camera makes, or a shape none makes, is refused
// from its header, naming its size and the bound, before a pixel is decoded: decoding asked for
// up to terabytes, or threw out of the grader. A shading lens image is set, whose fitting to a
// narrow photo was the largest cost of all.
struct ClaimedSize
{
    const char* name;
    const char* format; // the file's ending
    int width;
    int height;
    const char* said;
};

void PrintTo(const ClaimedSize& test, std::ostream* os)
{
    *os << test.name;
}

class ClaimedPhotoSize : public TileGraderLoad, public ::testing::WithParamInterface<ClaimedSize>
{
};

TEST_P(ClaimedPhotoSize, IsRefusedFromTheHeader)
{
    const ClaimedSize& test = GetParam();
    const QString lens = m_folder.filePath("lens.png");
    ASSERT_TRUE(cv::imwrite(lens.toStdString(), cv::Mat(120, 180, CV_8UC3, cv::Scalar::all(200))));
    m_grader.setLensFile(lens);
    std::vector<uchar> bytes;
    ASSERT_TRUE(cv::imencode(test.format, cv::Mat(8, 12, CV_8UC3, cv::Scalar(10, 200, 30)), bytes));
    ASSERT_TRUE(TestPhotos::claimSize(bytes, test.width, test.height));
    const QString path = m_folder.filePath(QStringLiteral("claims%1").arg(QString::fromUtf8(test.format)));
    ASSERT_TRUE(TestPhotos::writeBytes(path, bytes, bytes.size()));

    MessageCapture log;
    EXPECT_FALSE(m_grader.loadOriginal(path, QString()));
    const QStringList said = log.messages().filter(
        QStringLiteral("TileGrader: refused %1: %2 x %3 pixels is ").arg(path).arg(test.width).arg(test.height));
    ASSERT_EQ(said.size(), 1) << log.messages().join('\n').toStdString();
    EXPECT_TRUE(said.first().contains(QLatin1String(test.said))) << said.first().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ClaimedPhotoSize,
    ::testing::Values(ClaimedSize{"PngBeyondOpenCVsLimit", ".png", 60000, 60000, "100000000 pixels"},
                      ClaimedSize{"TiffBeyondOpenCVsLimit", ".tif", 60000, 60000, "100000000 pixels"},
                      ClaimedSize{"JpegBeyondOpenCVsLimit", ".jpg", 60000, 60000, "100000000 pixels"},
                      ClaimedSize{"PngOf144Megapixels", ".png", 12000, 12000, "100000000 pixels"},
                      ClaimedSize{"PngOf1024Megapixels", ".png", 32000, 32000, "100000000 pixels"},
                      ClaimedSize{"OneColumn", ".png", 1, 1000000, "a shape no camera makes"},
                      ClaimedSize{"NarrowStrip", ".png", 20, 20000, "a shape no camera makes"},
                      ClaimedSize{"WideTiff", ".tif", 20000, 20, "a shape no camera makes"}),
    [](const ::testing::TestParamInfo<ClaimedSize>& info) { return std::string(info.param.name); });

TEST_F(TileGraderLoad, ARawFileClaimingMorePixelsThanACameraMakesIsRefusedBeforeUnpacking)
{
    const QString small = m_folder.filePath("small.dng");
    ASSERT_TRUE(TestPhotos::writeDng(small, cv::Mat(40, 60, CV_16UC3, cv::Scalar::all(9000))));
    QFile file(small);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray read = file.readAll();
    std::vector<uchar> bytes(read.begin(), read.end());
    ASSERT_TRUE(TestPhotos::claimSize(bytes, 12000, 12000));
    const QString path = m_folder.filePath("huge.arw");
    ASSERT_TRUE(TestPhotos::writeBytes(path, bytes, bytes.size()));

    MessageCapture log;
    EXPECT_FALSE(m_grader.loadOriginal(path, QString()));
    EXPECT_TRUE(m_grader.usingRawImages());
    const QString said =
        QStringLiteral("rawImageLoader: Refused %1: 12000 x 12000 pixels is more than the 100000000 pixels").arg(path);
    EXPECT_FALSE(log.messages().filter(said).isEmpty()) << log.messages().join('\n').toStdString();
}

// A JPEG cut short (a download ended by a full disk or a dropped cable) or damaged decodes with
// its missing part grey; the decoder's warning refuses it, naming the file.
TEST_F(TileGraderLoad, AJpegCutShortOrDamagedIsRefused)
{
    std::vector<uchar> bytes;
    ASSERT_TRUE(cv::imencode(".jpg", wallPhoto(), bytes, {cv::IMWRITE_JPEG_QUALITY, 95}));
    const QString whole = m_folder.filePath("whole.jpg");
    ASSERT_TRUE(TestPhotos::writeBytes(whole, bytes, bytes.size()));
    ASSERT_TRUE(m_grader.loadOriginal(whole, QString()));
    for (int sy = 0; sy < 2; ++sy) {
        for (int sx = 0; sx < 3; ++sx)
            expectColour(screenSection(sx, sy), SectionColours[size_t(sy * 3 + sx)], 4.0);
    }

    std::vector<std::pair<QString, std::vector<uchar>>> damaged;
    for (int percent = 10; percent < 100; percent += 10) {
        const auto end = bytes.begin() + std::ptrdiff_t(bytes.size() * size_t(percent) / 100);
        damaged.emplace_back(QStringLiteral("cut%1.jpg").arg(percent), std::vector<uchar>(bytes.begin(), end));
    }
    damaged.emplace_back(QStringLiteral("noEnd.jpg"), std::vector<uchar>(bytes.begin(), bytes.end() - 2));
    // An end-of-image marker in the middle of the data: the rest is never read.
    std::vector<uchar> marked = bytes;
    marked[marked.size() / 2] = 0xFF;
    marked[marked.size() / 2 + 1] = 0xD9;
    damaged.emplace_back(QStringLiteral("marker.jpg"), marked);

    for (const auto& [name, data] : damaged) {
        SCOPED_TRACE(name.toStdString());
        const QString path = m_folder.filePath(name);
        ASSERT_TRUE(TestPhotos::writeBytes(path, data, data.size()));
        MessageCapture log;
        EXPECT_FALSE(m_grader.loadOriginal(path, QString()));
        const QString said = QStringLiteral("TileGrader: refused %1: it is damaged or cut short: ").arg(path);
        EXPECT_FALSE(log.messages().filter(said).isEmpty()) << log.messages().join('\n').toStdString();
    }
}

// A shading lens image that cannot be used refuses the photo: it is never skipped, and never
// divides the photo by 0.
TEST_F(TileGraderLoad, AnUnusableLensImageRefusesThePhoto)
{
    const QString photo = write("wall.png", wallPhoto());
    const QString black = m_folder.filePath("black.png");
    ASSERT_TRUE(cv::imwrite(black.toStdString(), cv::Mat(120, 180, CV_8UC3, cv::Scalar::all(0))));
    for (const QString& lens : {black, m_folder.filePath("missing.jpg")}) {
        SCOPED_TRACE(lens.toStdString());
        m_grader.setLensFile(lens);
        MessageCapture log;
        EXPECT_FALSE(m_grader.loadOriginal(photo, QString()));
        const QString said = QStringLiteral("TileGrader: refused %1: the lens file %2 cannot be used: ").arg(photo, lens);
        EXPECT_FALSE(log.messages().filter(said).isEmpty()) << log.messages().join('\n').toStdString();
    }
}

// A name ending in "arw", in any case, is developed as raw.
struct NamingCase
{
    const char* name;
    const char* file;
    bool dng; // else a PNG
    bool raw;
    bool loads;
};

void PrintTo(const NamingCase& test, std::ostream* os)
{
    *os << test.name;
}

class TileGraderNaming : public TileGraderLoad, public ::testing::WithParamInterface<NamingCase>
{
};

TEST_P(TileGraderNaming, DecidesTheDevelopmentByTheEnding)
{
    const QString path = GetParam().dng ? m_folder.filePath(GetParam().file) : write(GetParam().file, wallPhoto());
    if (GetParam().dng) {
        ASSERT_TRUE(TestPhotos::writeDng(path, rawWall(cv::Size(400, 300))));
    }
    MessageCapture log;
    EXPECT_EQ(m_grader.loadOriginal(path, QString()), GetParam().loads) << log.messages().join('\n').toStdString();
    EXPECT_EQ(m_grader.usingRawImages(), GetParam().raw);
    if (!GetParam().loads) {
        EXPECT_TRUE(log.contains(QStringLiteral("TileGrader: unable to load or interpret image from %1.").arg(path)));
    }
}

INSTANTIATE_TEST_SUITE_P(Names, TileGraderNaming,
                         ::testing::Values(NamingCase{"CapitalsAreRaw", "wall.ARW", true, true, true},
                                           NamingCase{"LowerCaseIsRawToo", "wall.arw", true, true, true},
                                           NamingCase{"MixedCaseIsRawToo", "wall.Arw", true, true, true},
                                           NamingCase{"AColourPhotoNamedRawIsRefused", "wall.arw", false, true, false},
                                           NamingCase{"OtherNamesAreColourPhotos", "wall.png", false, false, true}),
                         [](const ::testing::TestParamInfo<NamingCase>& info) { return std::string(info.param.name); });

// What is no photo, or has a header no photo has, is refused at once, saying what it is: a pipe
// is never opened for reading (that would wait for a writer for ever), a JPEG that is all fill
// bytes is not read to its end, and a file larger than its pixels can be is not read at all.
TEST_F(TileGraderLoad, WhatIsNoPhotoIsRefusedAtOnce)
{
    const QString empty = m_folder.filePath("empty.png");
    ASSERT_TRUE(TestPhotos::writeBytes(empty, {}, 0));
    const QString text = m_folder.filePath("text.jpg");
    const std::string words = "this is a photo, believe it\n";
    ASSERT_TRUE(TestPhotos::writeBytes(text, std::vector<uchar>(words.begin(), words.end()), words.size()));
    const QString folder = m_folder.filePath("folder.png");
    ASSERT_TRUE(QDir(m_folder.path()).mkdir("folder.png"));
    const QString pipe = m_folder.filePath("pipe.jpg");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString fill = m_folder.filePath("fill.jpg");
    std::vector<uchar> fillBytes(20 * 1024 * 1024, 0xFF);
    fillBytes[1] = 0xD8;
    ASSERT_TRUE(TestPhotos::writeBytes(fill, fillBytes, fillBytes.size()));

    // Headers cut short, out of order, or claiming what no photo is, made from a 12 x 8 image.
    const auto encoded = [](const char* format) {
        std::vector<uchar> bytes;
        EXPECT_TRUE(cv::imencode(format, cv::Mat(8, 12, CV_8UC3, cv::Scalar(10, 200, 30)), bytes));
        return bytes;
    };
    const auto writeFile = [this](const char* name, const std::vector<uchar>& bytes) {
        const QString path = m_folder.filePath(QString::fromUtf8(name));
        EXPECT_TRUE(TestPhotos::writeBytes(path, bytes, bytes.size()));
        return path;
    };
    const std::vector<uchar> png = encoded(".png");
    const QString pngCut = writeFile("pngCut.png", std::vector<uchar>(png.begin(), png.begin() + 12));
    std::vector<uchar> otherChunk = png;
    std::copy_n("tEXt", 4, otherChunk.begin() + 12);
    const QString pngNoHeader = writeFile("pngNoHeader.png", otherChunk);
    std::vector<uchar> noPixels = png;
    ASSERT_TRUE(TestPhotos::claimSize(noPixels, 0, 0));
    const QString pngNoPixels = writeFile("pngNoPixels.png", noPixels);
    std::vector<uchar> noHeight = encoded(".jpg");
    ASSERT_TRUE(TestPhotos::claimSize(noHeight, 12, 0));
    const QString jpegNoHeight = writeFile("jpegNoHeight.jpg", noHeight);
    const QString jpegScanFirst =
        writeFile("jpegScanFirst.jpg", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
    const QString tiffPastEnd = writeFile("tiffPastEnd.tif", {'I', 'I', 42, 0, 0x40, 0x42, 0x0F, 0x00, 0, 0});
    const QString bigTiff = writeFile("bigTiff.tif", {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // A small image followed by more than any photo of its size holds (the file is sparse).
    const QString padded = writeFile("padded.png", png);
    const qint64 paddedSize = 70LL * 1024 * 1024;
    ASSERT_TRUE(QFile::resize(padded, paddedSize));

    const std::vector<std::pair<QString, QString>> cases{
        {empty, "it is too short to be a photo"},
        {text, "it is no PNG, JPEG or TIFF photo"},
        {folder, "it is a folder"},
        {pipe, "it is a named pipe"},
        {fill, "its JPEG frame header cannot be found"},
        {pngCut, "its PNG header is cut short"},
        {pngNoHeader, "its PNG header cannot be read: IDAT: Missing IHDR before IDAT"},
        {pngNoPixels, "its PNG header cannot be read: Invalid IHDR data"},
        {jpegNoHeight, "its JPEG header cannot be read: Empty JPEG image (DNL not supported)"},
        {jpegScanFirst, "its JPEG header cannot be read: Invalid JPEG file structure: SOS before SOF"},
        {tiffPastEnd, "its TIFF image directory cannot be read: TIFFFetchDirectory: photo: Can not read TIFF directory count"},
        {bigTiff, "it is no TIFF the program reads"},
        {padded, QStringLiteral("its %1 bytes are more than a photo of 12 x 8 pixels holds").arg(paddedSize)}};
    MessageCapture log;
    for (const auto& [path, said] : cases) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_FALSE(m_grader.loadOriginal(path, QString()));
        EXPECT_TRUE(log.contains(QStringLiteral("TileGrader: refused %1: %2").arg(path, said)))
            << log.messages().join('\n').toStdString();
    }
}

TEST_F(TileGraderLoad, AMissingPhotoOrDarkFrameFailsTheLoad)
{
    const QString photo = write("wall.png", wallPhoto());
    MessageCapture log;
    const QString missing = m_folder.filePath("missing.png");
    EXPECT_FALSE(m_grader.loadOriginal(missing, QString()));
    EXPECT_TRUE(log.contains(QStringLiteral("TileGrader: unable to load or interpret image from %1.").arg(missing)));
    EXPECT_FALSE(m_grader.loadOriginal(photo, missing));
    EXPECT_TRUE(log.contains(QStringLiteral("TileGrader: unable to load or interpret dark image from %1.").arg(missing)));
    EXPECT_TRUE(log.contains("            dark file does NOT exist."));
}

// The dark frame is held to the same checks as the photo: one claiming 60000 x 60000 pixels
// threw out of the grader.
TEST_F(TileGraderLoad, ADarkFrameClaimingMorePixelsThanACameraMakesFailsTheLoad)
{
    std::vector<uchar> bytes;
    ASSERT_TRUE(cv::imencode(".png", cv::Mat(8, 12, CV_8UC3, Background), bytes));
    ASSERT_TRUE(TestPhotos::claimSize(bytes, 60000, 60000));
    const QString dark = m_folder.filePath("dark.png");
    ASSERT_TRUE(TestPhotos::writeBytes(dark, bytes, bytes.size()));
    MessageCapture log;
    EXPECT_FALSE(m_grader.loadOriginal(write("wall.png", wallPhoto()), dark));
    EXPECT_TRUE(log.contains(QStringLiteral("TileGrader: unable to load or interpret dark image from %1.").arg(dark)));
    EXPECT_FALSE(log.messages().filter(QStringLiteral("TileGrader: refused %1: 60000 x 60000 pixels is more").arg(dark))
                     .isEmpty());
}

TEST_F(TileGraderLoad, ADarkFrameOfAnotherSizeFailsTheLoad)
{
    const QString photo = write("wall.png", wallPhoto());
    const QString dark = write("dark.png", cv::Mat(PhotoSize.height, PhotoSize.width - 2, CV_8UC3, Background));
    MessageCapture log;
    EXPECT_FALSE(m_grader.loadOriginal(photo, dark));
    EXPECT_FALSE(log.messages().filter("cannot subtract").isEmpty());
}

TEST_F(TileGraderLoad, DarkSubtractionStopsAtBlack)
{
    // A reflection in the dark frame brighter than the wall where it falls.
    cv::Mat dark(PhotoSize, CV_8UC3, Background);
    const cv::Rect reflection(280, 180, 40, 40);
    dark(reflection).setTo(cv::Scalar::all(250));
    ASSERT_TRUE(m_grader.loadOriginal(write("wall.png", wallPhoto()), write("dark.png", dark)));

    // The reflection's place in the screen image: black, not wrapped around to white.
    const TileGrader::Contour& contour = *m_grader.screenContour();
    const cv::Rect bounds = cv::boundingRect(contour);
    const cv::Mat screen = this->screen();
    const cv::Point centre(300 - bounds.x, 200 - bounds.y); // near enough: the warp is mild there
    const cv::Scalar hole = cv::mean(screen(cv::Rect(centre - cv::Point(5, 5), cv::Size(10, 10))));
    expectColour(hole, cv::Scalar::all(0), 0.5);
    const cv::Scalar lit = cv::mean(screen(cv::Rect(20, 20, 10, 10)));
    EXPECT_GT(lit[0], 100.0);
}

TEST_F(TileGraderLoad, RawPhotoAndRawDarkFrameGoThroughTheLoad)
{
    const cv::Size size(400, 300);
    const cv::Mat light = rawWall(size);
    const cv::Mat dark(size, CV_16UC3, cv::Scalar::all(600));
    const QString lightPath = m_folder.filePath("light.ARW");
    const QString darkPath = m_folder.filePath("dark.ARW");
    ASSERT_TRUE(TestPhotos::writeDng(lightPath, light));
    ASSERT_TRUE(TestPhotos::writeDng(darkPath, dark));

    m_grader.setProfiling(true);
    MessageCapture log;
    ASSERT_TRUE(m_grader.loadOriginal(lightPath, darkPath)) << log.messages().join('\n').toStdString();
    EXPECT_TRUE(m_grader.usingRawImages());
    ASSERT_TRUE(m_grader.hasScreenContour());
    const cv::Rect bounds = cv::boundingRect(*m_grader.screenContour());
    EXPECT_EQ(m_grader.screenImage().size(), bounds.size());
    EXPECT_NEAR(bounds.width, 0.8 * size.width, 8);
    EXPECT_NEAR(bounds.height, 0.76 * size.height, 8);
    EXPECT_FALSE(log.messages().filter("bright center exposure RGB").isEmpty());
    EXPECT_FALSE(log.messages().filter("bright / dark is").isEmpty());

    // The ambient level was taken off the wall.
    const double withDark = cv::mean(screen())[1];
    ASSERT_TRUE(m_grader.loadOriginal(lightPath, QString()));
    EXPECT_LT(withDark, cv::mean(screen())[1] - 1.0);
}

} // namespace
