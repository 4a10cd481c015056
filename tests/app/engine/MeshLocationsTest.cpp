/*
 * Tests how TileGrader finds a grid of lit dots in a screen image and orders their centres into a
 * rows-by-columns CV_32FC2 mesh. The synthetic screens draw one filled circle per cell in mild
 * perspective with a fixed jitter, and can drop one dot or scatter specks among the upper rows.
 * The tests check the centres found and the rejection and width messages logged. They also cover
 * the inputs that give no mesh and the early stop on too many cells or on a stop request. A
 * randomised comparison holds orderLocations to a quadratic reference walk, and a table checks
 * which candidates nearestNeighbors keeps.
 */
#include "engine/TileGrader.h"
#include "support/MessageCapture.h"
#include "support/QuadraticRowWalk.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <QSignalSpy>

#include <cmath>
#include <ostream>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

namespace {

constexpr int Columns = 6;
constexpr int Rows = 4;
const cv::Size ScreenSize(680, 460);

// Where the dot of a cell is drawn: a 100-pixel grid seen in mild perspective (the top row
// narrower), each dot nudged by a fixed jitter of up to 3 pixels.
cv::Point2f dotCentre(int row, int column)
{
    // The bottom row (row 3) keeps the full 100-pixel pitch and row 0 shrinks it to 91. For
    // example, row 0 column 0 has x = 340 − 2.5 × 91 = 112.5 before jitter.
    const float narrowing = 1.0f - 0.03f * float(Rows - 1 - row);
    // The 2.5 offset centres the six columns on x = 340, the middle of the 680-pixel screen.
    const float x = 340.0f + (float(column) - 2.5f) * 100.0f * narrowing;
    // Rows fall at y = 70, 170, 270 and 370, inside the 460-pixel height.
    const float y = 70.0f + float(row) * 100.0f;
    // A modulus of 7 minus 3 gives offsets from −3 to +3. For example, row 1 column 2 gives (7 +
    // 6) % 7 − 3 = +3.
    const float jitterX = float((row * 7 + column * 3) % 7) - 3.0f;
    const float jitterY = float((row * 5 + column * 11) % 7) - 3.0f;
    return {x + jitterX, y + jitterY};
}

// A float screen image with a lit dot per cell, optionally leaving one out, and specks among the
// upper rows: single pixels and blobs of a few pixels, as many as the dots.
cv::Mat dotScreen(std::optional<cv::Point> missing = std::nullopt, bool specks = false)
{
    cv::Mat screen(ScreenSize, CV_32FC3, cv::Scalar::all(0));
    for (int r = 0; r < Rows; ++r) {
        for (int c = 0; c < Columns; ++c) {
            // The missing point is compared as (column, row), so cv::Point(3, 2) drops column 3 of
            // row 2.
            if (missing != cv::Point(c, r))
                cv::circle(screen, dotCentre(r, c), 14, cv::Scalar::all(230), cv::FILLED, cv::LINE_8);
        }
    }
    if (specks) {
        for (int i = 0; i < Rows * Columns; ++i) {
            // The midpoint between a dot in row 0 or 1 and one in the row below at the next column
            // puts each speck between dots. Adding (7, 5) per group of six spreads the groups
            // apart.
            const cv::Point2f between = (dotCentre(i % 2, i % Columns) + dotCentre(1 + i % 2, (i + 1) % Columns)) / 2;
            const cv::Point at(int(between.x) + (i / Columns) * 7, int(between.y) + (i / Columns) * 5);
            // Even i leaves a single lit pixel. Odd i leaves a 2-pixel-high blob that is 2, 3 or 4
            // pixels wide, depending on i % 3.
            if (i % 2 == 0)
                screen.at<cv::Vec3f>(at) = cv::Vec3f::all(230.0f);
            else
                screen(cv::Rect(at, cv::Size(2 + i % 3, 2))).setTo(cv::Scalar::all(230));
        }
    }
    return screen;
}

TEST(MeshLocations, FindsTheGridFromTheTopLeftDespiteSpecks)
{
    TileGrader grader;
    QSignalSpy marked(&grader, &TileGrader::locationsImageUpdated);
    MessageCapture log;
    const std::optional<cv::Mat> mesh = grader.findMeshLocations(dotScreen(std::nullopt, true));
    ASSERT_TRUE(mesh.has_value()) << log.messages().join('\n').toStdString();
    ASSERT_EQ(mesh->rows, Rows);
    ASSERT_EQ(mesh->cols, Columns);
    EXPECT_EQ(mesh->type(), CV_32FC2);
    for (int r = 0; r < Rows; ++r) {
        for (int c = 0; c < Columns; ++c) {
            const cv::Vec2f found = mesh->at<cv::Vec2f>(r, c);
            const cv::Point2f drawn = dotCentre(r, c);
            // Jitter and perspective are in the drawn centres, so the found centre must be within
            // 0.6 pixels of each one.
            EXPECT_NEAR(found[0], drawn.x, 0.6) << "row " << r << " column " << c;
            EXPECT_NEAR(found[1], drawn.y, 0.6) << "row " << r << " column " << c;
        }
    }
    EXPECT_FALSE(log.messages().filter("rejecting contour").isEmpty()) << "the blobs are seen and turned down";
    // One marked image is emitted per search, at the screen's full size.
    ASSERT_EQ(marked.count(), 1);
    EXPECT_EQ(marked.at(0).at(0).value<QImage>().size(), QSize(ScreenSize.width, ScreenSize.height));
}

TEST(MeshLocations, AMissingDotBreaksTheGrid)
{
    TileGrader grader;
    MessageCapture log;
    // Column 3 of row 2 is missing, so that row has five dots while the others have six. The
    // search logs the width mismatch and gives no mesh.
    EXPECT_FALSE(grader.findMeshLocations(dotScreen(cv::Point(3, 2))).has_value());
    EXPECT_FALSE(log.messages().filter("findMeshLocations: inconsistent width! grid is 6 wide").isEmpty())
        << log.messages().join('\n').toStdString();
}

TEST(MeshLocations, NothingToFindGivesNoValue)
{
    TileGrader grader;
    MessageCapture log;
    EXPECT_FALSE(grader.findMeshLocations(cv::Mat(ScreenSize, CV_32FC3, cv::Scalar::all(0))).has_value());
    cv::Mat specks(ScreenSize, CV_32FC3, cv::Scalar::all(0));
    specks.at<cv::Vec3f>(100, 100) = cv::Vec3f::all(200);
    specks.at<cv::Vec3f>(300, 500) = cv::Vec3f::all(200);
    EXPECT_FALSE(grader.findMeshLocations(specks).has_value()) << "single pixels have no area and no centre";
    // An empty Mat gives no mesh, just like a black screen.
    EXPECT_FALSE(grader.findMeshLocations(cv::Mat()).has_value());
}

TEST(MeshLocations, ASingleRowAndASingleDotAreGrids)
{
    TileGrader grader;
    cv::Mat screen(200, 400, CV_32FC3, cv::Scalar::all(0));
    cv::circle(screen, cv::Point(300, 100), 12, cv::Scalar::all(200), cv::FILLED);
    std::optional<cv::Mat> mesh = grader.findMeshLocations(screen);
    ASSERT_TRUE(mesh.has_value());
    // cv::Size is width first, so (1, 1) is a mesh of one cell.
    EXPECT_EQ(mesh->size(), cv::Size(1, 1));

    cv::circle(screen, cv::Point(100, 100), 12, cv::Scalar::all(200), cv::FILLED);
    cv::circle(screen, cv::Point(200, 100), 12, cv::Scalar::all(200), cv::FILLED);
    mesh = grader.findMeshLocations(screen);
    ASSERT_TRUE(mesh.has_value());
    // Three dots on one line form one row of three columns. They are ordered by x, so the dot
    // drawn first, at 300, lands in column 2.
    ASSERT_EQ(mesh->size(), cv::Size(3, 1));
    EXPECT_NEAR(mesh->at<cv::Vec2f>(0, 0)[0], 100.0f, 0.5f);
    EXPECT_NEAR(mesh->at<cv::Vec2f>(0, 2)[0], 300.0f, 0.5f);

    // A screen in doubles, which the colour conversion does not take, reads the same.
    cv::Mat doubles;
    // convertTo keeps the three channels, giving CV_64FC3.
    screen.convertTo(doubles, CV_64F);
    mesh = grader.findMeshLocations(doubles);
    ASSERT_TRUE(mesh.has_value());
    EXPECT_EQ(mesh->size(), cv::Size(3, 1));
}

// The search stops as soon as it has found more cells than the mesh asked for can hold, and when
// asked to: ordering them would cost time for nothing.
TEST(MeshLocations, StopsAtMoreCellsThanTheMeshHoldsOrWhenAsked)
{
    TileGrader grader;
    MessageCapture log;
    bool tooMany = false;
    // A limit of 23 with 24 dots drawn sets tooMany and gives no mesh. No "location (" line
    // appears, so ordering never started.
    EXPECT_FALSE(grader.findMeshLocations(dotScreen(), Rows * Columns - 1, {}, &tooMany).has_value());
    EXPECT_TRUE(tooMany);
    EXPECT_FALSE(log.messages().filter("findMeshLocations: more than the 23 cells of the mesh found").isEmpty());
    EXPECT_TRUE(log.messages().filter("findMeshLocations: location (").isEmpty()) << "no row was walked";

    // A limit equal to the drawn count, 24, is not exceeded and gives the full 6 by 4 mesh.
    const std::optional<cv::Mat> exact = grader.findMeshLocations(dotScreen(), Rows * Columns, {}, &tooMany);
    ASSERT_TRUE(exact.has_value());
    EXPECT_FALSE(tooMany);
    EXPECT_EQ(exact->size(), cv::Size(Columns, Rows));

    std::stop_source stop;
    // A stop requested before the call makes both the search and orderLocations return no value.
    // It leaves tooMany false.
    stop.request_stop();
    log.clear();
    EXPECT_FALSE(grader.findMeshLocations(dotScreen(), Rows * Columns, stop.get_token(), &tooMany).has_value());
    EXPECT_FALSE(tooMany);
    EXPECT_TRUE(log.contains("findMeshLocations: stopped"));
    const TileGrader::Locations cells{dotCentre(0, 0), dotCentre(0, 1)};
    EXPECT_FALSE(TileGrader::orderLocations(cells, ScreenSize.width, stop.get_token()).has_value());
}

// The ordering asks its nearest-location questions of a grid of buckets instead of every
// location: on grids and on what is no grid, it gives the first walk's answers exactly, ties
// (a perfect grid, dots on top of each other) and failures included.
TEST(MeshOrdering, GivesTheQuadraticWalksAnswers)
{
    // A fixed seed makes all 400 trials repeatable.
    std::mt19937 random(20240611);
    const auto uniform = [&random](double low, double high) { return std::uniform_real_distribution<>(low, high)(random); };
    const auto chance = [&random](double p) { return std::bernoulli_distribution(p)(random); };
    int grids = 0;
    for (int trial = 0; trial < 400; ++trial) {
        SCOPED_TRACE(trial);
        // Between 1 and 25 rows and between 1 and 40 columns, so single rows and single columns
        // are covered.
        const int rows = 1 + int(random() % 25);
        const int columns = 1 + int(random() % 40);
        const double pitch = uniform(6.0, 40.0);
        // Half the trials are unrotated. The rest are rotated by up to 0.08 radians either way.
        const double angle = chance(0.5) ? 0.0 : uniform(-0.08, 0.08);
        const double jitter = chance(0.3) ? 0.0 : uniform(0.0, 0.3) * pitch; // none: exact ties everywhere
        // Rounding to whole pixels makes equal coordinates, and so exact ties between distances,
        // more frequent.
        const bool integral = chance(0.3);
        const bool flawed = chance(0.3); // cells not seen or seen twice, stray dots
        TileGrader::Locations locations;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) {
                if (flawed && chance(0.005))
                    continue; // a cell not seen
                double x = 20.0 + c * pitch;
                double y = 20.0 + r * pitch;
                // Rotated about the origin and shifted 30 pixels down, with the jitter added after
                // the rotation.
                const double turnedX = x * std::cos(angle) - y * std::sin(angle) + uniform(-jitter, jitter);
                const double turnedY = x * std::sin(angle) + y * std::cos(angle) + 30.0 + uniform(-jitter, jitter);
                x = integral ? std::round(turnedX) : turnedX;
                y = integral ? std::round(turnedY) : turnedY;
                locations.emplace_back(float(x), float(y));
                if (flawed && chance(0.005))
                    locations.emplace_back(float(x), float(y)); // a dot found twice
            }
        }
        // A flawed trial adds 0 to 2 stray dots anywhere within the grid's span.
        for (int stray = flawed ? int(random() % 3) : 0; stray > 0; --stray)
            locations.emplace_back(float(uniform(0.0, columns * pitch)), float(uniform(0.0, rows * pitch)));
        // Shuffling means the input order gives no hint of the grid.
        std::shuffle(locations.begin(), locations.end(), random);
        // The width covers the grid span plus 40, allowing for the 20-pixel margin on either side.
        const int width = int(columns * pitch + 40.0);

        const std::optional<cv::Mat> ordered = TileGrader::orderLocations(locations, width);
        const std::optional<cv::Mat> reference = QuadraticRowWalk::order(locations, width);
        // Both orderings must agree on whether a mesh exists. Only then are their meshes compared.
        ASSERT_EQ(ordered.has_value(), reference.has_value());
        if (!ordered)
            continue;
        ++grids;
        ASSERT_EQ(ordered->size(), reference->size());
        // A NORM_INF distance of 0 means every coordinate of every cell is identical, ties
        // included.
        EXPECT_EQ(cv::norm(*ordered, *reference, cv::NORM_INF), 0.0);
    }
    // The trials must be mostly grids for the comparison to exercise successful orderings, not
    // only failures.
    EXPECT_GT(grids, 150) << "most trials are grids";
}

// Candidates on a line from the point, at the given squared distances, in list order.
struct NeighbourCase
{
    const char* name;
    std::vector<float> squaredDistances;
    // How many of the nearest candidates nearestNeighbors may return.
    int count;
    // Bound on squared distance relative to the nearest one. For example, in SecondBeyondTheFactor
    // 1.5 × 100 = 150, so 151 is dropped even though two may be kept. With a factor of 0, every
    // candidate up to count is kept.
    float factor;
    std::vector<size_t> expected; // indices into squaredDistances
};

void PrintTo(const NeighbourCase& test, std::ostream* os)
{
    *os << test.name;
}

class NearestNeighbors : public ::testing::TestWithParam<NeighbourCase>
{
};

TEST_P(NearestNeighbors, KeepTheNearestWithinTheFactor)
{
    const NeighbourCase& test = GetParam();
    const cv::Point2f point(10, 20);
    TileGrader::Locations locations;
    // Each candidate lies on the horizontal line through the point, at the square root of its
    // entry, so its squared distance is that entry.
    for (float d2 : test.squaredDistances)
        locations.emplace_back(point.x + std::sqrt(d2), point.y);
    TileGrader::Locations expected;
    for (size_t i : test.expected)
        expected.push_back(locations[i]);
    // Whole vectors are compared, so both the candidates kept and their order must match.
    EXPECT_EQ(TileGrader::nearestNeighbors(locations, point, test.count, test.factor), expected);
}

// Each case's name becomes its test name through the lambda below.
INSTANTIATE_TEST_SUITE_P(
    Table, NearestNeighbors,
    ::testing::Values(NeighbourCase{"BothWithinTheFactor", {100, 140, 160}, 2, 1.5f, {0, 1}},
                      NeighbourCase{"SecondBeyondTheFactor", {100, 151}, 2, 1.5f, {0}},
                      NeighbourCase{"FactorIsOnSquaredDistances", {100, 149}, 2, 1.5f, {0, 1}},
                      NeighbourCase{"NearestComeFirst", {160, 140, 100}, 2, 1.5f, {2, 1}},
                      NeighbourCase{"TheLocationItselfIsSkipped", {0, 100}, 2, 1.5f, {1}},
                      NeighbourCase{"TiesKeepListOrder", {100, 100, 100}, 2, 1.5f, {0, 1}},
                      NeighbourCase{"NothingNear", {}, 2, 1.5f, {}},
                      NeighbourCase{"NoFactorKeepsAll", {100, 400}, 2, 0.0f, {0, 1}}),
    [](const ::testing::TestParamInfo<NeighbourCase>& info) { return std::string(info.param.name); });

} // namespace
