/*
 * Tests how TileGrader averages its screen image over a grid of sections and subsections.
 * Parameterised grid cases compare each subsection's average with cv::mean over an expected window
 * of a random screen. Other tests cover constant fractional levels, windows smaller than a pixel
 * and a grader with no screen image. Mesh cases check that the averages follow mesh locations only
 * when the mesh's columns and rows equal sections times subsections. Fixture tests load a
 * synthetic wall photo and check several things: impossible section counts, when the single list
 * of averages is recomputed, and the levels a photo, dark frame and lens file produce together.
 */
#include "engine/TileGrader.h"
#include "support/MessageCapture.h"
#include "support/TestPhotos.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <QSignalSpy>
#include <QTemporaryDir>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>

namespace {

// Windows of the screen image, each the expected sample of one subsection.
struct GridCase
{
    const char* name;
    cv::Size screen;
    // Sections across and down; 0 × 0 is expected to act as one section.
    cv::Size sections;
    // Subsections across and down within each section.
    cv::Size subsections;
    std::vector<std::vector<cv::Rect>> windows; // per section, subsections row by row
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const GridCase& test, std::ostream* os)
{
    *os << test.name;
}

class GridAverages : public ::testing::TestWithParam<GridCase>
{
};

TEST_P(GridAverages, EqualTheMeansOfTheirWindows)
{
    const GridCase& test = GetParam();
    cv::Mat screen(test.screen, CV_32FC3);
    // A fixed seed makes the random screen the same on every run, so a failing window can be
    // reproduced.
    cv::setRNGSeed(7);
    cv::randu(screen, cv::Scalar::all(0.0), cv::Scalar::all(255.0));
    TileGrader grader;
    const std::vector<cv::Mat> averages = grader.computeSectionAverages(screen, test.sections, test.subsections);
    ASSERT_EQ(averages.size(), test.windows.size());
    for (size_t s = 0; s < averages.size(); ++s) {
        const cv::Mat& section = averages[s];
        ASSERT_EQ(section.type(), CV_32FC3);
        ASSERT_EQ(size_t(section.total()), test.windows[s].size());
        for (int i = 0; i < int(section.total()); ++i) {
            // The cases expect fractional window edges to be rounded to whole pixels: in
            // FractionalMargins a window from 31.25 to 93.75 is written as pixels 31 to 93, a Rect
            // 63 wide.
            const cv::Scalar expected = cv::mean(screen(test.windows[s][size_t(i)]));
            // Subsection i is read row by row, row i / cols and column i % cols, matching the
            // order of the windows in each case.
            const cv::Vec3f actual = section.at<cv::Vec3f>(i / section.cols, i % section.cols);
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(actual[c], expected[c], 1e-3) << "section " << s << " window " << i << " channel " << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, GridAverages,
    ::testing::Values(
        // Quarters of 50 pixels less a quarter margin each side: 25 pixels starting at 13 and 63.
        GridCase{"QuartersOfAHundred", cv::Size(100, 100), cv::Size(1, 1), cv::Size(2, 2),
                 {{cv::Rect(13, 13, 25, 25), cv::Rect(63, 13, 25, 25), cv::Rect(13, 63, 25, 25),
                   cv::Rect(63, 63, 25, 25)}}},
        // No sections counts as one.
        GridCase{"NoSectionsIsOne", cv::Size(100, 100), cv::Size(0, 0), cv::Size(1, 1), {{cv::Rect(25, 25, 50, 50)}}},
        // Two sections across of two subsections down: 125 × 65, margins 31.25 and 16.25.
        GridCase{"FractionalMargins", cv::Size(250, 130), cv::Size(2, 1), cv::Size(1, 2),
                 {{cv::Rect(31, 16, 63, 33), cv::Rect(31, 81, 63, 33)},
                  {cv::Rect(156, 16, 63, 33), cv::Rect(156, 81, 63, 33)}}}),
    [](const ::testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

TEST(SectionAverages, FractionalLevelsAverageExactly)
{
    TileGrader grader;
    // A constant screen with fractional levels: every window's mean is that constant, so any
    // rounding in the averaging shows up beyond 1e-4.
    const cv::Mat screen(120, 160, CV_32FC3, cv::Scalar(200.7, 20.3, 0.9));
    const std::vector<cv::Mat> averages = grader.computeSectionAverages(screen, cv::Size(2, 2), cv::Size(3, 3));
    ASSERT_EQ(averages.size(), 4u);
    for (const cv::Mat& section : averages) {
        for (int i = 0; i < int(section.total()); ++i) {
            const cv::Vec3f value = section.at<cv::Vec3f>(i / section.cols, i % section.cols);
            EXPECT_NEAR(value[0], 200.7f, 1e-4f);
            EXPECT_NEAR(value[1], 20.3f, 1e-4f);
            EXPECT_NEAR(value[2], 0.9f, 1e-4f);
        }
    }
}

// Eight subsections across four pixels make each window half a pixel wide.
TEST(SectionAverages, WindowsTooSmallToHoldAPixelSampleTheirStart)
{
    TileGrader grader;
    cv::Mat screen(4, 4, CV_32FC3);
    // Each pixel holds 10 * y + x, so a sampled value names its pixel: 33 is row 3, column 3.
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x)
            screen.at<cv::Vec3f>(y, x) = cv::Vec3f::all(float(10 * y + x));
    }
    const std::vector<cv::Mat> averages = grader.computeSectionAverages(screen, cv::Size(1, 1), cv::Size(8, 8));
    ASSERT_EQ(averages.size(), 1u);
    // cv::checkRange fails on NaN or infinity, which a mean over zero pixels would give.
    EXPECT_TRUE(cv::checkRange(averages[0])) << "no NaN";
    // The first window starts at pixel (0, 0), whose value is 0.
    EXPECT_EQ(averages[0].at<cv::Vec3f>(0, 0), cv::Vec3f::all(0.0f));
    EXPECT_EQ(averages[0].at<cv::Vec3f>(7, 7), cv::Vec3f::all(33.0f)) << "the last row and column, clamped";
}

TEST(SectionAverages, WithoutAScreenImageThereAreNone)
{
    TileGrader grader;
    grader.setSections(3, 2);
    MessageCapture log;
    // No photo has been loaded, yet a list is still returned, only empty.
    QList<cv::Mat*>* averages = grader.sectionAverages();
    ASSERT_NE(averages, nullptr);
    EXPECT_TRUE(averages->isEmpty());
}

// A screen whose first channel is the column and second the row, so that an average tells where
// its window lies.
cv::Mat coordinateScreen()
{
    // 200 columns by 100 rows, so channel values range over 0 to 199 and 0 to 99.
    cv::Mat screen(100, 200, CV_32FC3);
    for (int y = 0; y < screen.rows; ++y) {
        for (int x = 0; x < screen.cols; ++x)
            screen.at<cv::Vec3f>(y, x) = cv::Vec3f(float(x), float(y), 0.0f);
    }
    return screen;
}

cv::Mat meshOf(int rows, int cols)
{
    // Location (c, r) lies at (10 + 45c, 10 + 40r): with 4 columns and 2 rows they span x from 10
    // to 145 and y from 10 to 50.
    cv::Mat mesh(rows, cols, CV_32FC2);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c)
            mesh.at<cv::Vec2f>(r, c) = cv::Vec2f(10.0f + 45.0f * float(c), 10.0f + 40.0f * float(r));
    }
    return mesh;
}

struct MeshCase
{
    const char* name;
    cv::Size sections;
    cv::Size subsections;
    cv::Size mesh; // columns × rows
    // Whether the grader is expected to sample around the mesh rather than on the grid.
    bool meshMode;
};

void PrintTo(const MeshCase& test, std::ostream* os)
{
    *os << test.name;
}

class MeshAverages : public ::testing::TestWithParam<MeshCase>
{
};

TEST_P(MeshAverages, SampleAroundTheMeshOnlyAtItsExactSize)
{
    const MeshCase& test = GetParam();
    TileGrader grader;
    grader.setMeshLocations(meshOf(test.mesh.height, test.mesh.width));
    MessageCapture log;
    const std::vector<cv::Mat> averages =
        grader.computeSectionAverages(coordinateScreen(), test.sections, test.subsections);
    ASSERT_FALSE(averages.empty());
    const cv::Vec3f first = averages[0].at<cv::Vec3f>(0, 0);
    // Around the first location (10, 10) the window reaches a quarter of the way to the next one,
    // cut at the image's edge; on the grid it lies a quarter subsection in.
    if (test.meshMode) {
        EXPECT_NEAR(first[0], 10.0f, 0.6f);
        // A quarter of the 40-pixel spacing is 10 rows, so the window runs from row 0 to 20; the
        // expected 9.5 is the mean of rows 0 to 19.
        EXPECT_NEAR(first[1], 9.5f, 0.6f);
        // The last location looks back to size its window.
        const cv::Mat& last = averages.back();
        const cv::Vec2f location = meshOf(test.mesh.height, test.mesh.width)
                                       .at<cv::Vec2f>(test.mesh.height - 1, test.mesh.width - 1);
        // For ExactSize the last location is (145, 50), so the last subsection's column mean is
        // expected near 144.5.
        EXPECT_NEAR(last.at<cv::Vec3f>(last.rows - 1, last.cols - 1)[0], location[0] - 0.5f, 0.6f);
    } else {
        // On the grid, 2 sections across 200 pixels give 50-pixel subsections; a quarter margin
        // starts the first window at 12.5 and ends it at 37.5, a mean near 25, far from 10.
        EXPECT_GT(std::abs(first[0] - 10.0f), 5.0f);
    }
    // The line is expected whether or not the mesh is used: requested resolution is sections times
    // subsections, here 4 × 2, then the mesh's columns × rows.
    const QString resolution = QStringLiteral("TileGrader: requested resolution %1 x %2, mesh locations %3 x %4")
                                   .arg(test.sections.width * test.subsections.width)
                                   .arg(test.sections.height * test.subsections.height)
                                   .arg(test.mesh.width)
                                   .arg(test.mesh.height);
    EXPECT_TRUE(log.contains(resolution)) << log.messages().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Meshes, MeshAverages,
    ::testing::Values(MeshCase{"ExactSize", cv::Size(2, 1), cv::Size(2, 2), cv::Size(4, 2), true},
                      MeshCase{"OneRowMore", cv::Size(2, 1), cv::Size(2, 2), cv::Size(4, 3), false},
                      MeshCase{"Transposed", cv::Size(2, 1), cv::Size(2, 2), cv::Size(2, 4), false},
                      // One row of locations cannot size a window's height.
                      MeshCase{"SingleRow", cv::Size(2, 1), cv::Size(1, 1), cv::Size(2, 1), false}),
    [](const ::testing::TestParamInfo<MeshCase>& info) { return std::string(info.param.name); });

// A grader that has loaded a photo of a wall, in a folder of its own.
class LoadedGrader : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const cv::Size size(600, 400);
        // All six sections share one colour; only the wall's outline matters to these tests.
        const std::vector<cv::Scalar> colours(6, cv::Scalar(200, 180, 160));
        const cv::Mat wall = TestPhotos::sectionedWall(cv::Size(300, 200), 3, 2, colours);
        m_photo = m_folder.filePath("wall.png");
        ASSERT_TRUE(cv::imwrite(m_photo.toStdString(),
                                TestPhotos::photographWall(wall, size, TestPhotos::mildPerspective(size),
                                                           cv::Scalar::all(10))));
        // An empty dark-frame path loads the photo without dark subtraction; a failed ASSERT here
        // stops the test before its body.
        ASSERT_TRUE(m_grader.loadOriginal(m_photo, QString()));
    }

    // Members are destroyed in reverse order, so the grader goes before the folder holding its
    // photo.
    QTemporaryDir m_folder;
    QString m_photo;
    TileGrader m_grader;
};

// Sections no screen can hold: the list of their averages is larger than any allocation, and
// what the standard library throws then is the averages' refusal, never the caller's. Sections
// that fit are averaged again afterwards.
TEST_F(LoadedGrader, AveragesThatCannotBeComputedAreNoneAndSaySo)
{
    MessageCapture log;
    // INT_MAX × INT_MAX sections: the grader must report the failure and return null rather than
    // let the exception escape.
    m_grader.setSections(std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
    EXPECT_EQ(m_grader.sectionAverages(), nullptr);
    EXPECT_FALSE(log.messages().filter("TileGrader: the section averages could not be computed: ").isEmpty())
        << log.messages().join('\n').toStdString();

    // A fitting size afterwards must compute again, 3 × 2 giving 6 averages.
    m_grader.setSections(3, 2);
    QList<cv::Mat*>* averages = m_grader.sectionAverages();
    ASSERT_NE(averages, nullptr);
    EXPECT_EQ(averages->size(), 6);
}

struct Staleness
{
    const char* name;
    // Applied between the two calls to sectionAverages.
    std::function<void(TileGrader&, const QString& photo)> change;
    // Whether sampledImageUpdated is expected to fire a second time.
    bool recomputed;
    qsizetype sections;
};

void PrintTo(const Staleness& test, std::ostream* os)
{
    *os << test.name;
}

class AverageStaleness : public LoadedGrader, public ::testing::WithParamInterface<Staleness>
{
};

TEST_P(AverageStaleness, RecomputesOnlyWhenTheSectionsOrThePhotoChange)
{
    m_grader.setSections(4, 3);
    m_grader.setSubsections(2, 2);
    // Counts emissions of sampledImageUpdated, which the tests expect once for each computation of
    // the averages.
    QSignalSpy sampled(&m_grader, &TileGrader::sampledImageUpdated);
    QList<cv::Mat*>* first = m_grader.sectionAverages();
    ASSERT_EQ(first->size(), 12);
    ASSERT_EQ(sampled.count(), 1);
    // When nothing is recomputed the list must hold this same matrix object, not only equal
    // values.
    const cv::Mat* firstMatrix = first->front();

    GetParam().change(m_grader, m_photo);
    QList<cv::Mat*>* second = m_grader.sectionAverages();
    EXPECT_EQ(second, first) << "the grader keeps one list";
    EXPECT_EQ(sampled.count(), GetParam().recomputed ? 2 : 1);
    EXPECT_EQ(second->size(), GetParam().sections);
    if (!GetParam().recomputed) {
        EXPECT_EQ(second->front(), firstMatrix);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, AverageStaleness,
    ::testing::Values(
        Staleness{"Nothing", [](TileGrader&, const QString&) {}, false, 12},
        Staleness{"SameSections", [](TileGrader& g, const QString&) { g.setSections(4, 3); }, false, 12},
        Staleness{"MoreSectionRows", [](TileGrader& g, const QString&) { g.setSections(4, 5); }, true, 20},
        Staleness{"SectionsWide", [](TileGrader& g, const QString&) { g.setSectionsW(5); }, true, 15},
        Staleness{"SameSectionsHigh", [](TileGrader& g, const QString&) { g.setSectionsH(3); }, false, 12},
        Staleness{"Subsections", [](TileGrader& g, const QString&) { g.setSubsections(3, 3); }, true, 12},
        Staleness{"MeshLocations", [](TileGrader& g, const QString&) { g.setMeshLocations(meshOf(6, 8)); }, false,
                  12},
        Staleness{"AnotherLoad", [](TileGrader& g, const QString& photo) { g.loadOriginal(photo, QString()); }, true,
                  12}),
    [](const ::testing::TestParamInfo<Staleness>& info) { return std::string(info.param.name); });

// The chain for a colour photo with a dark frame: S-Log3 codes to linear light, the dark frame's
// light taken off, encoded with a power of 0.41, then divided by the lens's shading.
double expectedLevel(int photoCode, int darkCode, double shading)
{
    // Worked through for photo code 130 and dark code 40: linear gives 809 and 34, leaving 775;
    // 775 / 65535 to the power 0.41 is about 0.1621, times 255 rounds to 41, and 41 * 255 / 204 is
    // 51.25.
    const auto linear = [](int code) { return std::round(std::pow(10.0, code / 65.5) / 30.545 * 256.0); };
    const double light = std::max(linear(photoCode) - linear(darkCode), 0.0);
    // The encoded level is rounded to a whole 8-bit value before the shading divides it, so a
    // uniform shading of 204 scales every level by 255 / 204 = 1.25.
    return std::round(std::pow(light / 65535.0, 0.41) * 255.0) * 255.0 / shading;
}

TEST(GraderEndToEnd, PhotoDarkFrameAndLensFileBecomeTheDrawnSections)
{
    QTemporaryDir folder;
    constexpr int Wide = 4;
    constexpr int High = 3;
    // The same level fills the photo's surround and the whole dark frame, so subtracting the dark
    // frame removes the surround.
    constexpr int Ambient = 40;
    constexpr int Shading = 204;
    std::vector<cv::Scalar> colours;
    for (int i = 0; i < Wide * High; ++i)
        colours.emplace_back(130 + 10 * i, 240 - 8 * i, 150 + (i % 3) * 40);

    const cv::Size size(900, 600);
    const cv::Mat wall = TestPhotos::sectionedWall(cv::Size(400, 300), Wide, High, colours);
    const QString photo = folder.filePath("wall.png");
    const QString dark = folder.filePath("dark.png");
    const QString lens = folder.filePath("lens.png");
    ASSERT_TRUE(cv::imwrite(photo.toStdString(), TestPhotos::photographWall(wall, size, TestPhotos::mildPerspective(size),
                                                                            cv::Scalar::all(Ambient))));
    ASSERT_TRUE(cv::imwrite(dark.toStdString(), cv::Mat(size, CV_8UC3, cv::Scalar::all(Ambient))));
    // A uniform lens image of a size other than the photo's, so the expected shading is 204
    // everywhere.
    ASSERT_TRUE(cv::imwrite(lens.toStdString(), cv::Mat(120, 180, CV_8UC3, cv::Scalar::all(Shading))));

    TileGrader grader;
    // The lens file and grid are set before the load so that the load and the averages both use
    // them.
    grader.setLensFile(lens);
    grader.setSections(Wide, High);
    grader.setSubsections(2, 2);
    MessageCapture log;
    ASSERT_TRUE(grader.loadOriginal(photo, dark)) << log.messages().join('\n').toStdString();
    QList<cv::Mat*>* averages = grader.sectionAverages();
    ASSERT_EQ(averages->size(), Wide * High);
    for (int s = 0; s < Wide * High; ++s) {
        const cv::Mat& section = *averages->at(s);
        ASSERT_EQ(section.size(), cv::Size(2, 2));
        for (int i = 0; i < 4; ++i) {
            const cv::Vec3f value = section.at<cv::Vec3f>(i / 2, i % 2);
            for (int c = 0; c < 3; ++c) {
                // One level of tolerance covers the rounding in expectedLevel and the edges of the
                // warp.
                EXPECT_NEAR(value[c], expectedLevel(int(colours[size_t(s)][c]), Ambient, Shading), 1.0)
                    << "section " << s << " subsection " << i << " channel " << c;
            }
        }
    }
}

} // namespace
