/*
 * Writes small synthetic DNG files of uniform or partly clipped scenes and develops them with
 * rawImageLoader. It checks the developed type, size, BGR channel order and linearity, and how the
 * result changes with the third argument. It also checks where the clipping map lies for all eight
 * orientations and that each admitted quality develops. The failure cases check the empty result
 * and the logged LibRaw reason for a file that is not raw, one that is cut short and one that is
 * missing.
 */
#include "engine/RawImageLoader.h"
#include "support/MessageCapture.h"
#include "support/TestPhotos.h"

#include <gtest/gtest.h>

#include <libraw.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QFile>
#include <QTemporaryDir>

#include <array>

namespace {

constexpr int Width = 40;
constexpr int Height = 30;

// A scene of one colour, linear 16-bit BGR.
cv::Mat uniformScene(cv::Vec3w bgr)
{
    // cv::Scalar takes the channels in BGR order, so bgr[2] is the scene's red.
    return cv::Mat(Height, Width, CV_16UC3, cv::Scalar(bgr[0], bgr[1], bgr[2]));
}

class RawImageLoaderTest : public ::testing::Test
{
protected:
    // Writes a DNG under the given name, by default with an .ARW ending, and returns the path.
    std::string dng(const cv::Mat& scene, const QString& name = QStringLiteral("photo.ARW"))
    {
        const QString path = m_folder.filePath(name);
        EXPECT_TRUE(TestPhotos::writeDng(path, scene));
        return path.toStdString();
    }

    // The mean of the developed image away from its borders, where demosaicing has full support.
    static cv::Scalar centreMean(const cv::Mat& developed)
    {
        // A 4-pixel border is left out on every side, so the developed image must be at least 9
        // pixels each way.
        return cv::mean(developed(cv::Rect(4, 4, developed.cols - 8, developed.rows - 8)));
    }

    QTemporaryDir m_folder;
};

TEST_F(RawImageLoaderTest, DevelopsTheMosaicToItsSizeWithRedLastAndBlueFirst)
{
    // The scene is blue 2000, green 6000 and red 12000. A developed mean with red above 1.5 ×
    // green, and green above 1.5 × blue, shows red in channel 2 and blue in channel 0.
    const std::string path = dng(uniformScene({2000, 6000, 12000}));
    const cv::Mat developed = rawImageLoader(path, 0, 1, false);
    ASSERT_EQ(developed.type(), CV_16UC3);
    EXPECT_EQ(developed.size(), cv::Size(Width, Height));
    const cv::Scalar mean = centreMean(developed);
    EXPECT_GT(mean[2], 1.5 * mean[1]);
    EXPECT_GT(mean[1], 1.5 * mean[0]);
    const cv::Vec3w corner = developed.at<cv::Vec3w>(0, 0);
    // Even at the border, where demosaicing has the least to work with, the red stays above the
    // blue.
    EXPECT_GT(corner[2], corner[0]);
}

TEST_F(RawImageLoaderTest, DevelopmentIsLinear)
{
    const cv::Scalar single = centreMean(rawImageLoader(dng(uniformScene({3000, 4000, 5000})), 0, 1, false));
    const cv::Scalar doubled =
        centreMean(rawImageLoader(dng(uniformScene({6000, 8000, 10000}), "double.ARW"), 0, 1, false));
    for (int c = 0; c < 3; ++c) {
        // Each single-scene mean must be above 100 so that the ratio below means something.
        ASSERT_GT(single[c], 100.0) << "channel " << c;
        EXPECT_NEAR(doubled[c] / single[c], 2.0, 0.01) << "channel " << c;
    }
}

TEST_F(RawImageLoaderTest, ClippedHighlightsDevelopDarker)
{
    const std::string path = dng(uniformScene({3000, 4000, 5000}));
    const cv::Scalar clipped = centreMean(rawImageLoader(path, 0, 0, false));
    const cv::Scalar unclipped = centreMean(rawImageLoader(path, 0, 1, false));
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(clipped[c] / unclipped[c], 0.395, 0.005) << "channel " << c;
}

TEST_F(RawImageLoaderTest, AFileThatIsNotRawGivesAnEmptyResultAndLibRawsReason)
{
    const QString png = m_folder.filePath(QStringLiteral("photo.png"));
    ASSERT_TRUE(cv::imwrite(png.toStdString(), cv::Mat(Height, Width, CV_8UC3, cv::Scalar(10, 20, 30))));
    MessageCapture log;
    const cv::Mat developed = rawImageLoader(png.toStdString(), 0, 0, false);
    EXPECT_TRUE(developed.empty());
    // The empty result still has type CV_16UC3.
    EXPECT_EQ(developed.type(), CV_16UC3);
    const QString expected = QStringLiteral("rawImageLoader: Cannot open %1: %2")
                                 .arg(png, QString::fromUtf8(libraw_strerror(LIBRAW_FILE_UNSUPPORTED)));
    EXPECT_TRUE(log.messages().join('\n').contains(expected)) << log.messages().join('\n').toStdString();
}

// A raw file cut short (a download ended by a full disk or a dropped cable) opens, as its header
// is whole, but is never developed: its missing data is not made up.
TEST_F(RawImageLoaderTest, ARawFileCutShortGivesAnEmptyResultAndLibRawsReason)
{
    const std::string whole = dng(uniformScene({3000, 4000, 5000}));
    QFile file(QString::fromStdString(whole));
    // The file is cut to half its size, so the header is intact but part of the image data is
    // gone.
    ASSERT_TRUE(file.resize(file.size() / 2));
    MessageCapture log;
    EXPECT_TRUE(rawImageLoader(whole, 0, 1, false).empty());
    const QString expected = QStringLiteral("rawImageLoader: Cannot unpack %1: %2")
                                 .arg(QString::fromStdString(whole), QString::fromUtf8(libraw_strerror(LIBRAW_IO_ERROR)));
    EXPECT_TRUE(log.messages().join('\n').contains(expected)) << log.messages().join('\n').toStdString();
}

TEST_F(RawImageLoaderTest, AMissingFileGivesAnEmptyResult)
{
    MessageCapture log;
    // The log must also show "done!" after the open has failed.
    EXPECT_TRUE(rawImageLoader(m_folder.filePath("missing.ARW").toStdString(), 0, 0, true).empty());
    EXPECT_TRUE(log.messages().join('\n').contains("Cannot open"));
    EXPECT_TRUE(log.messages().join('\n').contains("done!")) << "the processor is recycled after a failure too";
}

// The map of clipping lies where the developed image is clipped, whichever way up the camera was
// held: LibRaw turns the image as it develops it, and the map is turned with it.
class RawClippingMap : public RawImageLoaderTest, public ::testing::WithParamInterface<uint16_t>
{
};

TEST_P(RawClippingMap, LiesUnderTheClippedPixels)
{
    cv::Mat scene(Height, Width, CV_16UC3, cv::Scalar::all(4000));
    // A 14 by 10 block at 65535 (140 pixels) on a background of 4000.
    scene(cv::Rect(2, 2, 14, 10)).setTo(cv::Scalar::all(65535));
    const QString path = m_folder.filePath(QStringLiteral("turned.ARW"));
    ASSERT_TRUE(TestPhotos::writeDng(path, scene, 65535, GetParam()));
    cv::Mat clipped;
    const cv::Mat developed = rawImageLoader(path.toStdString(), 0, 1, false, &clipped);
    ASSERT_FALSE(developed.empty());
    // From orientation 5 on, width and height swap, so the developed image is 30 wide.
    EXPECT_EQ(developed.cols, GetParam() >= 5 ? Height : Width) << "turned a quarter from orientation 5 on";
    ASSERT_EQ(clipped.size(), developed.size());
    ASSERT_EQ(clipped.type(), CV_8UC1);
    cv::Mat grey;
    cv::cvtColor(developed, grey, cv::COLOR_BGR2GRAY);
    double brightest = 0.0;
    cv::minMaxLoc(grey, nullptr, &brightest);
    // Pixels above 90% of the brightest grey count as bright.
    const cv::Mat bright = grey > brightest * 0.9;
    const double shared = cv::countNonZero(bright & clipped);
    const double either = cv::countNonZero(bright | clipped);
    // At least 70% overlap, shared over either: the map must cover the bright region without
    // spreading much past it.
    EXPECT_GT(shared / either, 0.7) << "clipped " << cv::countNonZero(clipped) << ", bright " << cv::countNonZero(bright);
    EXPECT_GT(cv::countNonZero(clipped), 100);
}

INSTANTIATE_TEST_SUITE_P(Orientations, RawClippingMap, ::testing::Values<uint16_t>(1, 2, 3, 4, 5, 6, 7, 8),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                             return "Orientation" + std::to_string(info.param);
                         });

// Every demosaicing quality the grader admits develops the file.
class RawQualityTest : public RawImageLoaderTest, public ::testing::WithParamInterface<uint>
{
};

TEST_P(RawQualityTest, DevelopsAtThisQuality)
{
    // The quality under test is the second argument. Red above blue shows the colours survive at
    // every quality.
    const cv::Mat developed = rawImageLoader(dng(uniformScene({2000, 6000, 12000})), GetParam(), 1, false);
    ASSERT_EQ(developed.size(), cv::Size(Width, Height));
    const cv::Scalar mean = centreMean(developed);
    EXPECT_GT(mean[2], mean[0]);
}

INSTANTIATE_TEST_SUITE_P(AdmittedQualities, RawQualityTest, ::testing::Values(0u, 1u, 2u, 3u, 4u, 11u, 12u),
                         [](const ::testing::TestParamInfo<uint>& info) {
                             return "Quality" + std::to_string(info.param);
                         });

} // namespace
