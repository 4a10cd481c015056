// Every check the grader holds a wall to, at its edge: honest photos of a lit wall that must be
// graded beside hostile or spoilt ones that must be refused with the reason, drawn by the photo
// test support and loaded through the grader as the grabber loads them.
#include "engine/TileGrader.h"
#include "support/MessageCapture.h"
#include "support/TestPhotos.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace wallcheck {

const cv::Size PhotoSize(600, 400);
const cv::Size WallSize(300, 200);
constexpr double Room = 10.0;
// Three sections across and two down; their greys run from 129 to 191.
const std::vector<cv::Scalar> SectionColours{{200, 120, 120}, {120, 200, 120}, {120, 120, 200},
                                             {200, 200, 120}, {120, 200, 200}, {200, 120, 200}};

cv::Mat sections(double scale)
{
    std::vector<cv::Scalar> colours;
    for (const cv::Scalar& colour : SectionColours)
        colours.push_back(colour * scale);
    return TestPhotos::sectionedWall(WallSize, 3, 2, colours);
}

cv::Mat uniform(double level)
{
    return cv::Mat(WallSize, CV_8UC3, cv::Scalar::all(level));
}

// A wall of the given look in a room of the given level, in mild perspective.
cv::Mat wallIn(const cv::Mat& wall, double room, const TestPhotos::Quad& quad = TestPhotos::mildPerspective(PhotoSize))
{
    return TestPhotos::photographWall(wall, PhotoSize, quad, cv::Scalar::all(room));
}

// The wall on the left of the frame, upright, and a lit rectangle on the right.
cv::Mat wallBeside(const cv::Rect& light, double level)
{
    const TestPhotos::Quad left{cv::Point2f(40, 100), cv::Point2f(250, 100), cv::Point2f(250, 300), cv::Point2f(40, 300)};
    cv::Mat photo = wallIn(sections(1.0), Room, left);
    photo(light).setTo(cv::Scalar::all(level));
    return photo;
}

struct WallPhoto
{
    const char* name;
    std::function<cv::Mat()> draw;
    const char* refusal; // nullptr: graded
};

void PrintTo(const WallPhoto& test, std::ostream* os)
{
    *os << test.name;
}

class WallCheckTest : public ::testing::Test
{
protected:
    QString write(const QString& name, const cv::Mat& image)
    {
        const QString path = m_folder.filePath(name);
        EXPECT_TRUE(cv::imwrite(path.toStdString(), image));
        return path;
    }

    // Loads the photo; graded when refusal is null, else refused with it in the reason.
    void expectJudged(const QString& path, const char* refusal, const QString& dark = QString())
    {
        MessageCapture log;
        const bool graded = m_grader.loadOriginal(path, dark);
        const std::string said = log.messages().join('\n').toStdString();
        if (!refusal) {
            EXPECT_TRUE(graded) << said;
            return;
        }
        EXPECT_FALSE(graded);
        EXPECT_FALSE(log.messages().filter(QStringLiteral("TileGrader: refused %1: ").arg(path))
                         .filter(QString::fromUtf8(refusal))
                         .isEmpty())
            << said;
    }

    QTemporaryDir m_folder;
    TileGrader m_grader;
};

class FoundWall : public WallCheckTest, public ::testing::WithParamInterface<WallPhoto>
{
};

// The wall is found in the photo itself.
TEST_P(FoundWall, IsGradedOrRefusedWithTheReason)
{
    expectJudged(write("photo.png", GetParam().draw()), GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Photos, FoundWall,
    ::testing::Values(
        // Lit is judged against the room, not against a fixed grey.
        WallPhoto{"DimWallInADarkRoom", [] { return wallIn(sections(0.15), 2); }, nullptr},
        WallPhoto{"DimWallEightTimesItsRoom", [] { return wallIn(sections(0.085), 2); }, nullptr},
        WallPhoto{"WallInANoisyRoom",
                  [] {
                      cv::Mat photo = wallIn(sections(1.0), Room);
                      TestPhotos::addNoise(photo, 3);
                      return photo;
                  },
                  nullptr},
        WallPhoto{"WallWithinTheNoise", [] { return wallIn(sections(0.03), 1); }, "the wall is not lit"},
        WallPhoto{"DisplayOffInADarkRoom",
                  [] {
                      cv::Mat photo = wallIn(uniform(5), 2);
                      TestPhotos::addNoise(photo, 1);
                      return photo;
                  },
                  "the wall is not lit"},
        // Clipped at 255, the top of an 8-bit photo, and not below it.
        WallPhoto{"WallJustBelowTheTop", [] { return wallIn(uniform(254), Room); }, nullptr},
        WallPhoto{"WallAtTheTop", [] { return wallIn(uniform(255), Room); }, "over-exposed: lower the exposure"},
        // The surround: what of its band the frame holds.
        WallPhoto{"TwoPercentMargins", [] { return wallIn(sections(1.0), Room, TestPhotos::framed(PhotoSize, 0.02)); },
                  nullptr},
        WallPhoto{"OnePercentMargins", [] { return wallIn(sections(1.0), Room, TestPhotos::framed(PhotoSize, 0.01)); },
                  nullptr},
        WallPhoto{"RoomAlmostAsBright", [] { return wallIn(uniform(200), 135); },
                  "no darker surround: the wall cannot be told from what is around it"},
        WallPhoto{"WallAtTheFramesEdge",
                  [] {
                      return wallIn(sections(1.0), Room,
                                    {cv::Point2f(0, 60), cv::Point2f(520, 60), cv::Point2f(520, 340), cv::Point2f(0, 340)});
                  },
                  "the wall is not wholly in the picture"},
        // A reflection is dimmer than the wall: the wall has not moved.
        WallPhoto{"FloorReflectionAt60Percent",
                  [] {
                      cv::Mat photo = wallIn(sections(1.0), Room);
                      TestPhotos::addFloorReflection(photo, sections(1.0), TestPhotos::mildPerspective(PhotoSize), 0.6,
                                                     0.3, 4);
                      return photo;
                  },
                  nullptr},
        // Another lit region: a small lamp or a dim poster leaves no doubt which is the wall; a
        // second screen or light as bright and a quarter as large or larger does.
        WallPhoto{"SmallLampBeside", [] { return wallBeside(cv::Rect(400, 150, 60, 60), 255); }, nullptr},
        WallPhoto{"DimPosterBeside", [] { return wallBeside(cv::Rect(340, 120, 160, 160), 90); }, nullptr},
        WallPhoto{"LargerDimPosterBeside", [] { return wallBeside(cv::Rect(320, 80, 240, 240), 90); },
                  "two lit regions"},
        WallPhoto{"LargerLightBeside", [] { return wallBeside(cv::Rect(300, 60, 280, 280), 250); },
                  "two lit regions"},
        WallPhoto{"SecondScreenBeside", [] { return wallBeside(cv::Rect(320, 120, 160, 160), 180); },
                  "two lit regions"}),
    [](const ::testing::TestParamInfo<WallPhoto>& info) { return std::string(info.param.name); });

class KeptOutline : public WallCheckTest, public ::testing::WithParamInterface<WallPhoto>
{
};

// The mesh registration keeps the outline found in a photo of the lit wall and grades the next
// photo, its marker grid, through it: a ninth of the wall is lit.
TEST_P(KeptOutline, IsGradedOrRefusedWithTheReason)
{
    ASSERT_TRUE(m_grader.loadOriginal(write("white.png", wallIn(uniform(220), 24)), QString()));
    m_grader.setReuseScreenContour(true);
    const TileGrader::Contour kept = *m_grader.screenContour();
    expectJudged(write("markers.png", GetParam().draw()), GetParam().refusal);
    EXPECT_EQ(*m_grader.screenContour(), kept);
}

INSTANTIATE_TEST_SUITE_P(
    Photos, KeptOutline,
    ::testing::Values(
        WallPhoto{"MarkersInALitRoom",
                  [] { return TestPhotos::markerGrid(PhotoSize, TestPhotos::mildPerspective(PhotoSize), {16, 9}, 220, 24, 24); },
                  nullptr},
        WallPhoto{"MarkersOnABlackWall",
                  [] { return TestPhotos::markerGrid(PhotoSize, TestPhotos::mildPerspective(PhotoSize), {16, 9}, 220, 0, 14); },
                  nullptr},
        WallPhoto{"MarkersInADarkRoom",
                  [] { return TestPhotos::markerGrid(PhotoSize, TestPhotos::mildPerspective(PhotoSize), {16, 9}, 220, 8, 8); },
                  nullptr},
        WallPhoto{"MarkersDarkerThanTheRoom",
                  [] { return TestPhotos::markerGrid(PhotoSize, TestPhotos::mildPerspective(PhotoSize), {16, 9}, 60, 40, 40); },
                  "no darker surround: the wall cannot be told from what is around it"},
        WallPhoto{"WallMovedAfterTheOutline",
                  [] {
                      TestPhotos::Quad moved = TestPhotos::mildPerspective(PhotoSize);
                      for (cv::Point2f& corner : moved)
                          corner.x -= 0.1f * float(PhotoSize.width);
                      return wallIn(uniform(220), 24, moved);
                  },
                  "the wall reaches past its outline (has the camera or the wall moved?)"}),
    [](const ::testing::TestParamInfo<WallPhoto>& info) { return std::string(info.param.name); });

// Clipping is told where it happens: on the lit photo before a dark frame is taken off it, and on
// a raw file's samples against the sensor's white level, before development scales them.
TEST_F(WallCheckTest, ClippingIsToldBeforeTheDarkFrameIsTakenOff)
{
    // A bright room: the blanked wall still reflects it at 150.
    const QString dark = write("dark.png", cv::Mat(PhotoSize, CV_8UC3, cv::Scalar::all(150)));
    expectJudged(write("bright.png", wallIn(uniform(250), Room)), nullptr, dark);
    expectJudged(write("clipped.png", wallIn(uniform(255), Room)), "over-exposed: lower the exposure", dark);
}

struct RawWall
{
    const char* name;
    uint highlights;
    double shareOfWhite; // the wall's samples, as a share of the sensor's white level
    const char* refusal;
};

void PrintTo(const RawWall& test, std::ostream* os)
{
    *os << test.name;
}

class RawClipping : public WallCheckTest, public ::testing::WithParamInterface<RawWall>
{
};

TEST_P(RawClipping, IsToldOnTheSensorsSamples)
{
    constexpr uint16_t White = 16383; // a 14-bit sensor
    const cv::Size size(400, 300);
    const double wall = GetParam().shareOfWhite * White;
    cv::Mat scene(size, CV_16UC3, cv::Scalar::all(300));
    const TestPhotos::Quad quad = TestPhotos::mildPerspective(size);
    const cv::Mat flat(200, 300, CV_16UC3, cv::Scalar::all(wall));
    const cv::Mat transform = cv::getPerspectiveTransform(
        std::vector<cv::Point2f>{{0, 0}, {300, 0}, {300, 200}, {0, 200}}, std::vector<cv::Point2f>(quad.begin(), quad.end()));
    cv::warpPerspective(flat, scene, transform, size, cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    const QString path = m_folder.filePath("wall.ARW");
    ASSERT_TRUE(TestPhotos::writeDng(path, scene, White));

    m_grader.setHighlightRecovery(GetParam().highlights);
    expectJudged(path, GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RawClipping,
    ::testing::Values(RawWall{"ClipToWhiteAtWhite", 0, 1.0, "over-exposed: lower the exposure"},
                      RawWall{"UnclipAtWhite", 1, 1.0, "over-exposed: lower the exposure"},
                      RawWall{"BlendAtWhite", 2, 1.0, "over-exposed: lower the exposure"},
                      RawWall{"RebuildAtWhite", 5, 1.0, "over-exposed: lower the exposure"},
                      RawWall{"ClipToWhiteBelowWhite", 0, 0.95, nullptr},
                      RawWall{"UnclipBelowWhite", 1, 0.95, nullptr},
                      RawWall{"BlendBelowWhite", 2, 0.95, nullptr},
                      RawWall{"RebuildBelowWhite", 5, 0.95, nullptr}),
    [](const ::testing::TestParamInfo<RawWall>& info) { return std::string(info.param.name); });

} // namespace wallcheck
