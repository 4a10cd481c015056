// The lens compensation images as shipped, and the lens lists the controller builds from them for
// the connected camera.
#include "support/ControllerFixture.h"

#include "engine/LensCompensation.h"
#include "instruments/Option.h"
#include "shell/SettingKeys.h"
#include "support/MessageCapture.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// A Qt resource path (the leading colon), so the shipped images are read from the resources built
// into the binary; every test joins it to a file name with a slash.
const QString Folder = QStringLiteral(":src/lenscomp");

QStringList shippedImages()
{
    // Only bare file names come back, not paths, so callers prefix Folder again before opening or
    // passing them on.
    return QDir(Folder).entryList({QStringLiteral("*.jpg")}, QDir::Files);
}

// Returns an empty matrix when the resource cannot be opened or the bytes do not decode, and
// callers test empty() before using it.
cv::Mat decoded(const QString& name)
{
    QFile file(Folder + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    // The one-row matrix wraps the read bytes without copying them, so bytes must live until
    // imdecode returns, which it does as a local; the const_cast only satisfies the matrix
    // constructor, since decoding just reads.
    return cv::imdecode(cv::Mat(1, int(bytes.size()), CV_8U, const_cast<char*>(bytes.data())), cv::IMREAD_COLOR);
}

// Options of a list but its leading "none", as (name, type) pairs.
QList<std::pair<QString, QString>> entries(const OptionList& list)
{
    QList<std::pair<QString, QString>> found;
    // Starting at index 1 means a list holding only "none", or nothing at all, gives an empty
    // result.
    for (qsizetype i = 1; i < list.count(); ++i)
        found.append({list.at(i)->name(), list.at(i)->type()});
    return found;
}

TEST(LensImages, ThirtyFourFallOffMapsOfTwoBodiesAndTwoLenses)
{
    const QStringList names = shippedImages();
    // Exactly 34 images: the four cases of LensLists below expect 8, 9, 8 and 9 files per body and
    // lens, which add up to 34.
    ASSERT_EQ(names.size(), 34);
    int large = 0;
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(name.startsWith(QLatin1String("ILCE-7C_FE_4^024-")) || name.startsWith(QLatin1String("ILCE-7SM3_FE_4^024-")));
        const cv::Mat image = decoded(name);
        ASSERT_FALSE(image.empty());
        // Only a name ending in the size bracket marks a 1200x800 image; every other image must be
        // 180x120.
        const bool marked = name.endsWith(QLatin1String("_[1200x800].jpg"));
        large += marked;
        EXPECT_EQ(image.size(), marked ? cv::Size(1200, 800) : cv::Size(180, 120));
        cv::Mat grey;
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
        double darkest = 0.0;
        // reshape(1) views the three channels as one, so minMaxLoc, which needs a single channel,
        // finds the darkest value in any channel.
        cv::minMaxLoc(image.reshape(1), &darkest);
        EXPECT_GE(darkest, LensCompensation::ShadingFloor);
        // An empty refusal is the test's sign that LensCompensation accepts the image.
        EXPECT_TRUE(LensCompensation::refusal(Folder + QLatin1Char('/') + name).isEmpty());
        // The centre is taken at half the rows and columns, for example row 60, column 90 of a
        // 180x120 image.
        const int centre = grey.at<uchar>(grey.rows / 2, grey.cols / 2);
        EXPECT_GE(centre, 250);
        for (const cv::Point corner : {cv::Point(0, 0), cv::Point(grey.cols - 1, 0), cv::Point(0, grey.rows - 1),
                                       cv::Point(grey.cols - 1, grey.rows - 1)})
            EXPECT_LT(grey.at<uchar>(corner), centre - 20);
    }
    EXPECT_EQ(large, 2);
}

// A shipped image applied to a photo of a flat white field taken through its own fall-off gives
// the flat field back.
TEST(LensImages, CompensationDividesTheFallOffOut)
{
    const QString name = QStringLiteral("ILCE-7SM3_FE_4^024-105_@024.jpg");
    cv::Mat photo;
    // Converting to float before applying keeps the division from rounding or clipping at 8 bits.
    decoded(name).convertTo(photo, CV_32FC3);
    ASSERT_FALSE(photo.empty());
    // The image is applied to itself, so the test expects each pixel divided by its own fall-off
    // to come out at 255 in every channel, within half a level.
    LensCompensation(Folder + QLatin1Char('/') + name).apply(photo);
    double low = 0.0;
    double high = 0.0;
    cv::minMaxLoc(photo.reshape(1), &low, &high);
    EXPECT_NEAR(low, 255.0, 0.5);
    EXPECT_NEAR(high, 255.0, 0.5);
}

using ControllerLens = ControllerFixture;

// The connected camera's lens names, and for the stored lens its focal lengths and ranges.
struct LensCase
{
    const char* name;
    const char* camera;
    const char* lens;
    const char* lensShown;
    const char* file;
    const char* label;
    // Counts the options that follow "none" in the file list.
    int files; // of that body and lens
};

// Makes gtest print a case by its name rather than as raw bytes when a check fails.
void PrintTo(const LensCase& test, std::ostream* os)
{
    *os << test.name;
}

class LensLists : public ControllerFixture, public ::testing::WithParamInterface<LensCase>
{
};

TEST_P(LensLists, OfferTheCamerasLensesAndTheStoredLensFocalLengths)
{
    const LensCase& test = GetParam();
    const QString path = Folder + QLatin1Char('/') + QString::fromUtf8(test.file);
    QSettings settings;
    // Both settings are written before build(), so the controller finds them stored once it is
    // built; with no camera, the check below expects them to add no options yet.
    settings.setValue(Key::LensName, QString::fromUtf8(test.lens));
    settings.setValue(Key::LensFile, path);
    Velotrimmer& velotrimmer = build();
    ASSERT_EQ(velotrimmer.lensNameList()->count(), 1); // no camera yet: only "none"

    velotrimmer.setCameraName(QString::fromUtf8(test.camera));

    const auto lenses = entries(*velotrimmer.lensNameList());
    // Either body offers the same two lenses, whichever lens is stored.
    ASSERT_EQ(lenses.size(), 2);
    EXPECT_TRUE(lenses.contains({QStringLiteral("FE 4/24-70"), QStringLiteral("FE_4^024-070")}));
    EXPECT_TRUE(lenses.contains({QStringLiteral("FE 4/24-105"), QStringLiteral("FE_4^024-105")}));
    EXPECT_TRUE(lenses.contains({QString::fromUtf8(test.lensShown), QString::fromUtf8(test.lens)}));
    EXPECT_EQ(velotrimmer.lensName(), QString::fromUtf8(test.lens));

    const auto files = entries(*velotrimmer.lensFileList());
    EXPECT_EQ(files.size(), test.files);
    for (const auto& [label, type] : files)
        EXPECT_TRUE(type.startsWith(Folder + QStringLiteral("/%1_%2_@").arg(QString::fromUtf8(test.camera), QString::fromUtf8(test.lens))))
            << type.toStdString();
    // The label comes from the file name: "_@050~70.jpg" shows as "@50~70mm", and
    // "_@035_[1200x800].jpg" as "@35mm [1200x800]", with leading zeros dropped, "mm" added and the
    // size bracket kept after a space.
    EXPECT_TRUE(files.contains({QString::fromUtf8(test.label), path})) << test.label;
    EXPECT_EQ(velotrimmer.lensFile(), path);
}

INSTANTIATE_TEST_SUITE_P(
    ShippedImages, LensLists,
    ::testing::Values(
        LensCase{"FocalRange", "ILCE-7C", "FE_4^024-105", "FE 4/24-105", "ILCE-7C_FE_4^024-105_@050~70.jpg", "@50~70mm", 8},
        LensCase{"BracketedSize", "ILCE-7C", "FE_4^024-070", "FE 4/24-70", "ILCE-7C_FE_4^024-070_@035_[1200x800].jpg",
                 "@35mm [1200x800]", 9},
        LensCase{"FocalLength", "ILCE-7SM3", "FE_4^024-070", "FE 4/24-70", "ILCE-7SM3_FE_4^024-070_@024.jpg", "@24mm", 8},
        LensCase{"NoLeadingZero", "ILCE-7SM3", "FE_4^024-105", "FE 4/24-105", "ILCE-7SM3_FE_4^024-105_@105.jpg", "@105mm",
                 9}),
    [](const ::testing::TestParamInfo<LensCase>& info) { return std::string(info.param.name); });

// A shading image that cannot be used is refused where it is chosen: the choice that stood
// stays (and is announced again for the interface to show), and the status line and the log say
// why; it is never stored.
TEST_F(ControllerLens, AnUnusableShadingImageIsRefusedWhenChosen)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString black = folder.filePath(QStringLiteral("black.png"));
    // Three kinds of refusal are tried: an all-black image that exists, a link whose target was
    // never made, and a path with no file at all.
    ASSERT_TRUE(cv::imwrite(black.toStdString(), cv::Mat(120, 180, CV_8UC3, cv::Scalar::all(0))));
    const QString dangling = folder.filePath(QStringLiteral("dangling.jpg"));
    ASSERT_TRUE(QFile::link(folder.filePath(QStringLiteral("gone.jpg")), dangling));
    const QString good = Folder + QStringLiteral("/ILCE-7SM3_FE_4^024-105_@024.jpg");
    Velotrimmer& velotrimmer = build();
    velotrimmer.setLensFile(good);
    ASSERT_EQ(velotrimmer.lensFile(), good);
    // The spy starts after the good choice is set, so it records only what the refusals emit.
    QSignalSpy changed(&velotrimmer, &Velotrimmer::lensFileChanged);

    for (const QString& lens : {black, dangling, folder.filePath(QStringLiteral("missing.jpg"))}) {
        SCOPED_TRACE(lens.toStdString());
        // A fresh capture for each path keeps one attempt's warnings apart from the next.
        MessageCapture log;
        velotrimmer.setLensFile(lens);
        EXPECT_EQ(velotrimmer.lensFile(), good);
        ASSERT_FALSE(changed.isEmpty());
        // takeLast removes the newest emission, so the next path's check cannot pass on this one's
        // signal.
        EXPECT_EQ(changed.takeLast().at(0).toString(), good);
        // Only the start is fixed; the reason after the colon differs for each path.
        const QString said = QStringLiteral("Lens file refused: the lens file %1 cannot be used: ").arg(lens);
        EXPECT_TRUE(velotrimmer.statusString().startsWith(said)) << velotrimmer.statusString().toStdString();
        EXPECT_FALSE(log.warnings().filter(said).isEmpty()) << log.messages().join('\n').toStdString();
        EXPECT_EQ(QSettings().value(Key::LensFile).toString(), good);
    }
}

TEST_F(ControllerLens, AStoredLensFileNoLongerListedIsDropped)
{
    QSettings settings;
    settings.setValue(Key::LensName, QStringLiteral("FE_4^024-070"));
    // No listed image has focal length @999, so the stored file cannot be matched once the
    // camera's list is built.
    settings.setValue(Key::LensFile, Folder + QStringLiteral("/ILCE-7C_FE_4^024-070_@999.jpg"));
    Velotrimmer& velotrimmer = build();

    velotrimmer.setCameraName(QStringLiteral("ILCE-7C"));

    EXPECT_EQ(velotrimmer.lensName(), QStringLiteral("FE_4^024-070"));
    // "none" plus the nine images for this body and lens, the same count as the BracketedSize
    // case.
    EXPECT_EQ(velotrimmer.lensFileList()->count(), 1 + 9);
    EXPECT_TRUE(velotrimmer.lensFile().isEmpty());
}

// When the camera goes, the emptied lists are announced, and the options on show until then stay
// readable while the announcement is heard; the stored choice waits for the next camera.
TEST_F(ControllerLens, NoCameraStillAnnouncesTheEmptiedListsBeforeReleasingTheOptions)
{
    const QString path = Folder + QStringLiteral("/ILCE-7C_FE_4^024-070_@050.jpg");
    QSettings settings;
    settings.setValue(Key::LensName, QStringLiteral("FE_4^024-070"));
    settings.setValue(Key::LensFile, path);
    Velotrimmer& velotrimmer = build();
    velotrimmer.setCameraName(QStringLiteral("ILCE-7C"));
    ASSERT_GT(velotrimmer.lensFileList()->count(), 1);
    // Index 1 is the first real option after "none"; the QPointer becomes null once that Option is
    // deleted.
    const QPointer<Option> shownLens = velotrimmer.lensNameList()->at(1);
    const QPointer<Option> shownFile = velotrimmer.lensFileList()->at(1);

    QSignalSpy names(&velotrimmer, &Velotrimmer::lensNameListChanged);
    QSignalSpy files(&velotrimmer, &Velotrimmer::lensFileListChanged);
    int heardWhileAlive = 0;
    // Adds one only if both options shown before the change still exist when a list signal
    // arrives.
    const auto hear = [&] { heardWhileAlive += !shownLens.isNull() && !shownFile.isNull(); };
    QObject::connect(&velotrimmer, &Velotrimmer::lensNameListChanged, hear);
    QObject::connect(&velotrimmer, &Velotrimmer::lensFileListChanged, hear);

    velotrimmer.setCameraName(QString());

    EXPECT_EQ(names.count(), 1);
    EXPECT_EQ(files.count(), 1);
    // Two means both list signals were emitted while the old options were still alive; the null
    // checks that follow show they were deleted afterwards.
    EXPECT_EQ(heardWhileAlive, 2);
    EXPECT_TRUE(shownLens.isNull());
    EXPECT_TRUE(shownFile.isNull());
    EXPECT_EQ(velotrimmer.lensNameList()->count(), 1);
    EXPECT_EQ(velotrimmer.lensFileList()->count(), 1);
    // Dropping the camera empties the lists but keeps the chosen file, both in the controller and
    // in the settings.
    EXPECT_EQ(velotrimmer.lensFile(), path);
    EXPECT_EQ(QSettings().value(Key::LensFile).toString(), path);
}

} // namespace
