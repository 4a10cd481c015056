#include "engine/LensCompensation.h"
#include "support/MessageCapture.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

namespace {

// Which lens files the radial model describes, and with which coefficient.
struct LensName
{
    const char* name;
    const char* file;
    std::optional<float> coefficient;
};

void PrintTo(const LensName& test, std::ostream* os)
{
    *os << test.name;
}

class RadialModelChoice : public ::testing::TestWithParam<LensName>
{
};

TEST_P(RadialModelChoice, FollowsTheBaseName)
{
    EXPECT_EQ(LensCompensation(QString::fromUtf8(GetParam().file)).radialCoefficient(), GetParam().coefficient);
}

INSTANTIATE_TEST_SUITE_P(
    LensFiles, RadialModelChoice,
    ::testing::Values(LensName{"At50", ":src/lenscomp/ILCE-7C_FE_4^024-070_@050.jpg", 1.2829823e-05f},
                      LensName{"At70", ":src/lenscomp/ILCE-7C_FE_4^024-070_@070.jpg", 1.1498427e-05f},
                      LensName{"At70WithoutExtension", "ILCE-7C_FE_4^024-070_@070", 1.1498427e-05f},
                      LensName{"RangeHasItsOwnImage", ":src/lenscomp/ILCE-7C_FE_4^024-070_@050~70.jpg", std::nullopt},
                      LensName{"OtherBody", ":src/lenscomp/ILCE-7SM3_FE_4^024-070_@050.jpg", std::nullopt},
                      LensName{"OtherFocalLength", ":src/lenscomp/ILCE-7C_FE_4^024-070_@035.jpg", std::nullopt},
                      LensName{"None", "", std::nullopt}),
    [](const ::testing::TestParamInfo<LensName>& info) { return std::string(info.param.name); });

TEST(LensCompensation, RadialModelBrightensTheCornersAndKeepsTheCentre)
{
    cv::Mat image(120, 180, CV_32FC3, cv::Scalar::all(100.0f));
    LensCompensation(QStringLiteral(":src/lenscomp/ILCE-7C_FE_4^024-070_@050.jpg")).apply(image);
    EXPECT_NEAR(image.at<cv::Vec3f>(0, 0)[0], 117.66f, 0.01f);
    EXPECT_NEAR(image.at<cv::Vec3f>(0, 0)[2], 117.66f, 0.01f);
    EXPECT_FLOAT_EQ(image.at<cv::Vec3f>(60, 90)[1], 100.0f);
    EXPECT_GT(image.at<cv::Vec3f>(119, 179)[1], 117.0f);
}

class ShadingImage : public ::testing::Test
{
protected:
    // A 180 × 120 shading image, white but for the given bands and a block at the floor.
    QString writeShading(int darkColumns, int darkRows)
    {
        cv::Mat shading(120, 180, CV_8UC3, cv::Scalar::all(255));
        shading.colRange(0, darkColumns).setTo(cv::Scalar::all(128));
        shading.rowRange(0, darkRows).setTo(cv::Scalar::all(128));
        shading(cv::Rect(140, 80, 20, 20)).setTo(cv::Scalar::all(LensCompensation::ShadingFloor));
        const QString path = m_folder.filePath("shading.png");
        EXPECT_TRUE(cv::imwrite(path.toStdString(), shading));
        return path;
    }

    QTemporaryDir m_folder;
};

// The shading image covers the photo at 3:2; the photo's other side crops it, centred.
struct Fit
{
    const char* name;
    cv::Size photo;
    int darkColumns;
    int darkRows;
    cv::Point darkPoint;  // in the photo, under the darker band
    cv::Point whitePoint; // in the photo, clear of it
};

void PrintTo(const Fit& test, std::ostream* os)
{
    *os << test.name;
}

class ShadingFit : public ShadingImage, public ::testing::WithParamInterface<Fit>
{
};

TEST_P(ShadingFit, CoversThePhoto)
{
    const Fit& fit = GetParam();
    const cv::Mat shading = LensCompensation(writeShading(fit.darkColumns, fit.darkRows)).fittedShading(fit.photo);
    ASSERT_EQ(shading.size(), fit.photo);
    EXPECT_EQ(shading.at<cv::Vec3b>(fit.darkPoint), cv::Vec3b::all(128));
    EXPECT_EQ(shading.at<cv::Vec3b>(fit.whitePoint), cv::Vec3b::all(255));
}

INSTANTIATE_TEST_SUITE_P(
    Photos, ShadingFit,
    ::testing::Values(
        // 400 × 300: scaled to 450 × 300 and cropped 25 each side, the band of 60 columns reaches 125.
        Fit{"Narrower", cv::Size(400, 300), 60, 0, cv::Point(115, 150), cv::Point(135, 150)},
        // 600 × 300: scaled to 600 × 400 and cropped 50 above and below, the band of 40 rows reaches 83.
        Fit{"Wider", cv::Size(600, 300), 0, 40, cv::Point(300, 75), cv::Point(300, 92)},
        // 360 × 240 is 3:2 already: scaled twice over and not cropped.
        Fit{"ThreeByTwo", cv::Size(360, 240), 30, 0, cv::Point(55, 120), cv::Point(65, 120)}),
    [](const ::testing::TestParamInfo<Fit>& info) { return std::string(info.param.name); });

TEST_F(ShadingImage, DividesTheFallOffOut)
{
    cv::Mat image(240, 360, CV_32FC3, cv::Scalar::all(64.0f));
    EXPECT_TRUE(LensCompensation(writeShading(30, 0)).apply(image).isEmpty());
    EXPECT_TRUE(cv::checkRange(image));
    EXPECT_NEAR(image.at<cv::Vec3f>(120, 20)[0], 64.0f * 255 / 128, 0.01f);
    EXPECT_FLOAT_EQ(image.at<cv::Vec3f>(120, 180)[1], 64.0f);
    // The block at the floor multiplies five times, no more.
    EXPECT_FLOAT_EQ(image.at<cv::Vec3f>(180, 300)[2], 64.0f * 255 / LensCompensation::ShadingFloor);
}

// A shading image below the floor the program's own images keep would multiply parts of the
// photo up to 255 times; one that cannot be read would leave it uncorrected. Either is refused,
// saying why, and the photo is left as it was.
struct UnusableLens
{
    const char* name;
    const char* said;
    std::function<bool(const QString& path)> write;
};

void PrintTo(const UnusableLens& test, std::ostream* os)
{
    *os << test.name;
}

class UnusableShadingImage : public ShadingImage, public ::testing::WithParamInterface<UnusableLens>
{
};

TEST_P(UnusableShadingImage, IsRefusedAndLeavesThePhotoAsItIs)
{
    const QString path = m_folder.filePath("lens.jpg");
    ASSERT_TRUE(GetParam().write(path));
    EXPECT_FALSE(LensCompensation::refusal(path).isEmpty());

    const cv::Mat before(240, 360, CV_32FC3, cv::Scalar::all(64.0f));
    cv::Mat image = before.clone();
    const QString refusal = LensCompensation(path).apply(image);
    EXPECT_TRUE(refusal.contains(path)) << refusal.toStdString();
    EXPECT_TRUE(refusal.contains(QLatin1String(GetParam().said))) << refusal.toStdString();
    EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0.0);
}

bool writeJpeg(const QString& path, const cv::Mat& image)
{
    return cv::imwrite(path.toStdString(), image, {cv::IMWRITE_JPEG_QUALITY, 95});
}

cv::Mat falloff()
{
    cv::Mat shading(120, 180, CV_8UC3);
    for (int y = 0; y < shading.rows; ++y) {
        for (int x = 0; x < shading.cols; ++x)
            shading.at<cv::Vec3b>(y, x) = cv::Vec3b::all(uchar(255 - (std::abs(x - 90) + std::abs(y - 60))));
    }
    return shading;
}

INSTANTIATE_TEST_SUITE_P(
    Lenses, UnusableShadingImage,
    ::testing::Values(
        UnusableLens{"AllBlack", "below the floor",
                     [](const QString& p) { return writeJpeg(p, cv::Mat(120, 180, CV_8UC3, cv::Scalar::all(0))); }},
        UnusableLens{"BlackCorner", "below the floor",
                     [](const QString& p) {
                         cv::Mat shading = falloff();
                         shading(cv::Rect(0, 0, 10, 10)).setTo(cv::Scalar::all(0));
                         return writeJpeg(p, shading);
                     }},
        UnusableLens{"JustBelowTheFloor", "below the floor",
                     [](const QString& p) {
                         return cv::imwrite((p + ".png").toStdString(),
                                            cv::Mat(120, 180, CV_8UC3, cv::Scalar::all(LensCompensation::ShadingFloor - 1)))
                                && QFile::rename(p + ".png", p);
                     }},
        UnusableLens{"Missing", "cannot be opened", [](const QString&) { return true; }},
        UnusableLens{"DanglingLink", "cannot be opened",
                     [](const QString& p) { return QFile::link(p + ".gone", p); }},
        UnusableLens{"CutShort", "damaged or cut short",
                     [](const QString& p) {
                         std::vector<uchar> bytes;
                         cv::imencode(".jpg", falloff(), bytes);
                         QFile file(p);
                         return file.open(QIODevice::WriteOnly)
                                && file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size() / 2)) > 0;
                     }},
        UnusableLens{"NoImage", "no PNG, JPEG or TIFF",
                     [](const QString& p) {
                         QFile file(p);
                         return file.open(QIODevice::WriteOnly) && file.write("not a lens image at all\n") > 0;
                     }}),
    [](const ::testing::TestParamInfo<UnusableLens>& info) { return std::string(info.param.name); });

// The fitting samples the shading image straight into the photo's size: a photo of any shape
// costs its own pixels, where scaling the whole image to cover it first took rows × 1.5 by rows.
TEST_F(ShadingImage, FittingANarrowPhotoCostsOnlyItsOwnPixels)
{
    LensCompensation lens(writeShading(0, 40));
    const cv::Mat fitted = lens.fittedShading(cv::Size(1, 1000000));
    ASSERT_EQ(fitted.size(), cv::Size(1, 1000000));
    // The photo's one column is the shading image's middle one, spread over its height: the
    // darker band of its top third, then white.
    EXPECT_EQ(fitted.at<cv::Vec3b>(0, 0), cv::Vec3b::all(128));
    EXPECT_EQ(fitted.at<cv::Vec3b>(300000, 0), cv::Vec3b::all(128));
    EXPECT_EQ(fitted.at<cv::Vec3b>(750000, 0), cv::Vec3b::all(255));
}

} // namespace
