// Loading a photo and extracting the wall from it.
#include "common/OutsideText.h"
#include "engine/PhotoReader.h"
#include "engine/RawImageLoader.h"
#include "engine/TileGrader.h"
#include "engine/WallCheck.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <QDebug>
#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>
#include <array>
#include <exception>
#include <iostream>

namespace {

// Raw camera files are known by this ending of their name, in whichever case it is written.
constexpr const char* RawEnding = "arw";
// A photo's path is named in the log up to this length.
constexpr qsizetype PathShown = 1024;
// Otsu picks the threshold itself, so Black only fills the argument; pixels above the chosen level
// become White and the rest 0.
constexpr double Black = 0.0;
constexpr double White = 255.0;
// The outline is simplified to within a hundredth of the image's larger side.
constexpr double SimplificationFraction = 1.0 / 100.0;
// Green in either channel order, drawn 15 pixels wide on the 8-bit preview.
const cv::Scalar ContourColour(0, 255, 0);
constexpr int ContourThickness = 15;
// The exposure is judged on the central tenth of the image each way.
constexpr int CentreFraction = 10;

// The image's grey level in 8 bits (BGR weights, saturating), straight from one, three or four
// channels of any depth without a photo-sized intermediate; false for other channel counts.
bool greyEightBit(const cv::Mat& image, cv::Mat& grey)
{
    const int channels = image.channels();
    if (channels != 1 && channels != 3 && channels != 4)
        return false;
    // The colour conversion takes 8 and 16 bits and single floats; other depths go through floats.
    const int depth = image.depth();
    const bool convertible = depth == CV_8U || depth == CV_16U || depth == CV_32F;
    grey.create(image.size(), CV_8UC1);
    // Each worker keeps its own row buffers, reused from row to row, so memory grows with the
    // threads and not with the photo.
    cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& rows) {
        cv::Mat rowFloat;
        cv::Mat rowGrey;
        for (int r = rows.start; r < rows.end; ++r) {
            cv::Mat in = image.row(r);
            cv::Mat out = grey.row(r);
            if (channels == 1) {
                // Values are saturated, not rescaled: a 16-bit level of 1000 becomes 255, exactly
                // as a three-channel row does below.
                in.convertTo(out, CV_8U);
                continue;
            }
            if (!convertible) {
                in.convertTo(rowFloat, CV_32F);
                in = rowFloat;
            }
            // The grey row keeps the input's depth; the conversion to 8 bits then saturates, so
            // any 16-bit grey above 255 turns white.
            cv::cvtColor(in, rowGrey, channels == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
            rowGrey.convertTo(out, CV_8U);
        }
    });
    return true;
}

void logRefusal(const QString& path, const QString& reason)
{
    qWarning("TileGrader: refused %s: %s", qUtf8Printable(OutsideText::shown(path, PathShown)), qUtf8Printable(reason));
}

} // namespace

// Returns load's answer; any exception is logged as a refusal of this photo and gives false.
bool TileGrader::loadOriginal(QString imagePath, QString darkPath)
{
    // Nothing that OpenCV, LibRaw or the standard library throws at a photo leaves the grader:
    // the photo is refused instead.
    try {
        return load(imagePath, darkPath);
    } catch (const cv::Exception& e) {
        logRefusal(imagePath, QStringLiteral("OpenCV: %1").arg(QString::fromStdString(e.what())));
    } catch (const std::bad_alloc&) {
        logRefusal(imagePath, QStringLiteral("there is not enough memory to grade it"));
    } catch (const std::exception& e) {
        logRefusal(imagePath, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        logRefusal(imagePath, QStringLiteral("grading it failed"));
    }
    return false;
}

bool TileGrader::load(const QString& imagePath, const QString& darkPath)
{
    // Only the name's last three letters are checked, with no dot: "photo.ARW" and "photo.arw" are
    // both raw.
    m_useRaw = imagePath.endsWith(QLatin1String(RawEnding), Qt::CaseInsensitive);
    qDebug("loadOriginal: %s, isRaw: %d", qUtf8Printable(OutsideText::shown(imagePath, PathShown)), int(m_useRaw));
    m_timer.start();
    // The photo's images are needed only while it is loaded.
    const auto release = qScopeGuard([this] {
        for (cv::Mat* image : {&m_photo, &m_clipped, &m_darkImage, &m_rawLight, &m_rawDark})
            image->release();
    });

    // A raw photo is read into m_rawLight, 16-bit linear, and only later encoded into the 8-bit
    // m_photo; only the raw reader fills m_clipped.
    cv::Mat& photo = m_useRaw ? m_rawLight : m_photo;
    photo = readImage(imagePath, m_useRaw ? &m_clipped : nullptr);
    const qint64 loadTime = m_timer.elapsed();
    if (photo.empty()) {
        qWarning("TileGrader: unable to load or interpret image from %s.",
                 qUtf8Printable(OutsideText::shown(imagePath, PathShown)));
        return false;
    }

    // A dark frame does its own linearising; without one, a log-coded photo is linearised here,
    // and a raw photo needs neither.
    if (!darkPath.isEmpty()) {
        if (!subtractDark(darkPath))
            return false;
    } else if (!m_useRaw && m_useLog) {
        // The clipping mask must be taken first: it marks the 255 codes of the photo as read,
        // which linearisePhoto overwrites.
        keepClipping();
        linearisePhoto(nullptr);
    }
    if (m_useRaw) {
        // From here on m_photo is 8-bit BGR whatever the source, and the 16-bit images are no
        // longer needed.
        m_photo.create(m_rawLight.size(), CV_8UC3);
        linearTo8BitGamma(m_rawLight, m_photo);
        m_rawLight.release();
        m_rawDark.release();
    }
    if (const QString refused = m_lens.prepare(); !refused.isEmpty()) {
        logRefusal(imagePath, refused);
        return false;
    }
    // m_fitting is read by correctedRow only when the lens corrects, so it is set only then.
    if (m_lens.corrects())
        m_fitting = m_lens.fitting(m_photo.size());

    // The wall's outline, and the other bright regions beside it, in the lens-corrected photo.
    m_timer.restart();
    std::vector<Contour> regions;
    std::optional<size_t> wall;
    // With a kept outline, regions stays empty and wall unset, so detection and the rival check
    // below are both skipped.
    if (!m_reuseScreenContour) {
        // greyContours thresholds this grey in place, so it is used once.
        cv::Mat grey = correctedGrey();
        regions = greyContours(grey, "findLargestContour");
        wall = largestOf(regions);
        if (wall)
            m_screenContour = simplified(regions[*wall], m_photo.size());
        else
            m_screenContour.reset();
        // Recorded so a later photo reusing this outline can be checked against the frame it came
        // from.
        m_contourFrame = m_photo.size();
        emit hasScreenContourChanged();
    }
    const qint64 contourTime = m_timer.elapsed();
    if (!m_screenContour) {
        qWarning("TileGrader failed to detect display in captured image: no contour found!");
        qWarning(" image file: %s", qUtf8Printable(OutsideText::shown(imagePath, PathShown)));
        qWarning("  dark file: %s", qUtf8Printable(OutsideText::shown(darkPath, PathShown)));
        return false;
    }

    // The outline drawn on the 8-bit preview reads the same as one drawn on the corrected photo
    // and then converted, at a fraction of the cost.
    m_timer.restart();
    {
        // Shown before the corner count is checked, so an outline that is refused below is still
        // seen.
        QImage contoured = correctedPreview();
        if (cv::Mat view = viewOf(contoured); !view.empty())
            cv::drawContours(view, std::vector<Contour>{*m_screenContour}, 0, ContourColour, ContourThickness,
                             cv::LINE_8);
        emit contouredImageUpdated(contoured);
    }
    const qint64 contourImageTime = m_timer.elapsed();

    if (m_screenContour->size() != ScreenCorners) {
        qWarning("TileGrader failed to detect rectangular display in captured image: contour has %d points, not 4!",
                 int(m_screenContour->size()));
        return false;
    }
    // A kept outline is the wall's only in a photo of the frame it was found in, and every photo
    // is checked, through a kept outline too: a blank, over-exposed or misframed photo is refused.
    if (m_contourFrame != m_photo.size()) {
        // For example an outline found at 6000 x 4000 is refused on a 3000 x 2000 photo.
        logRefusal(imagePath, QStringLiteral("the kept wall outline was found in a photo of %1 x %2 pixels, this one "
                                             "is %3 x %4")
                                  .arg(m_contourFrame.width)
                                  .arg(m_contourFrame.height)
                                  .arg(m_photo.cols)
                                  .arg(m_photo.rows));
        return false;
    }
    // Every photo passes this check, whether its outline was just found or kept.
    QString refused = WallCheck::refusal(m_photo, *m_screenContour, m_clipped);
    // Beside a wall found in this photo, another lit region as large leaves the wall unknown; a
    // kept outline says where the wall is.
    if (refused.isEmpty() && wall)
        refused = WallCheck::rivalRefusal(m_photo, regions, *wall);
    if (!refused.isEmpty()) {
        logRefusal(imagePath, refused);
        return false;
    }
    // Freed before the warp, which is the last large allocation of the load.
    regions.clear();
    m_clipped.release();

    m_timer.restart();
    // The warp reads m_photo row by row through the lens correction, so the photo may only be
    // released after it.
    warpScreen(*m_screenContour);
    m_photo.release();
    const qint64 extractTime = m_timer.restart();
    // The 16-bit float screen image becomes an 8-bit preview; the float image itself is kept.
    const QImage screen = makeImage(m_screenImage);
    const qint64 screenImageTime = m_timer.elapsed();
    emit screenImageUpdated(screen);
    // Whatever was derived from the previous screen image must be worked out again.
    m_sectionsDirty = true;

    if (m_profiling)
        qDebug("load %lld contour %lld contourImage%lld extract %lld screenImage %lld", loadTime, contourTime,
               contourImageTime, extractTime, screenImageTime);
    return true;
}

// A refusal from the photo reader is logged, and its image, which callers treat as failed when
// empty, is still returned.
cv::Mat TileGrader::readImage(const QString& path, cv::Mat* clipped) const
{
    if (m_useRaw)
        return rawImageLoader(path.toStdString(), m_rawInterpolation, m_highlights, m_profiling, clipped);
    PhotoReader::Result read = PhotoReader::read(path);
    if (!read.refusal.isEmpty())
        logRefusal(path, read.refusal);
    return read.image;
}

bool TileGrader::subtractDark(const QString& darkPath)
{
    // Read without a clipping mask: only the lit photo's clipping counts.
    cv::Mat& dark = m_useRaw ? m_rawDark : m_darkImage;
    dark = readImage(darkPath);
    if (dark.empty()) {
        qWarning("TileGrader: unable to load or interpret dark image from %s.",
                 qUtf8Printable(OutsideText::shown(darkPath, PathShown)));
        qWarning("            dark file %s.", QFileInfo::exists(darkPath) ? "exists" : "does NOT exist");
        return false;
    }
    const cv::Mat& photo = m_useRaw ? m_rawLight : m_photo;
    // The dark frame is subtracted pixel for pixel, so its size must match exactly.
    if (dark.size() != photo.size()) {
        qWarning("TileGrader: dark image %s is %d x %d, the photo %d x %d; cannot subtract it.",
                 qUtf8Printable(OutsideText::shown(darkPath, PathShown)), dark.cols, dark.rows, photo.cols, photo.rows);
        return false;
    }

    // One combined table both subtracts the dark frame and encodes, so the 8-bit photo is never
    // widened to 16 bits.
    if (!m_useRaw) {
        keepClipping();
        linearisePhoto(&m_darkImage);
        m_darkImage.release();
        return true;
    }

    if (m_profiling) {
        qDebug("subtract dark raw from light raw:");
        // Compares the green means of the two centres; for example 12000 lit against 3000 dark
        // prints 4.00.
        const qint64 bright = centerExposure(m_rawLight, QStringLiteral("  bright"));
        const qint64 ambient = centerExposure(m_rawDark, QStringLiteral("    dark"));
        if (ambient != 0)
            qDebug("    bright / dark is %.2f", double(float(bright) / float(ambient)));
        else
            qDebug("    bright / dark is undefined: the dark centre is black");
    }
    // The dark frame is scaled, truncated and capped at 65535 before subtraction; a gain of 1
    // leaves it as read.
    if (m_gain != 1.0f) {
        if (m_profiling)
            qDebug("gain tweak %f", double(m_gain));
        gainTweak(m_rawDark, m_gain);
    }
    cv::subtract(m_rawLight, m_rawDark, m_rawLight); // saturates at 0
    m_rawDark.release();
    return true;
}

// Gives no contours for an empty image or one of two or more than four channels.
std::vector<TileGrader::Contour> TileGrader::brightContours(const cv::Mat& image, const char* caller)
{
    if (image.empty())
        return {};
    cv::Mat grey;
    if (!greyEightBit(image, grey)) {
        qWarning("%s: cannot threshold an image of %d channels", caller, image.channels());
        return {};
    }
    return greyContours(grey, caller);
}

// Overwrites grey with its Otsu black-and-white image, so the caller's matrix changes.
std::vector<TileGrader::Contour> TileGrader::greyContours(cv::Mat& grey, const char* caller)
{
    std::vector<Contour> contours;
    const double threshold = cv::threshold(grey, grey, Black, White, cv::THRESH_BINARY | cv::THRESH_OTSU);
    qDebug("%s: threshold %g", caller, threshold);
    // Only outer outlines are kept, holes ignored, each with every boundary pixel.
    cv::findContours(grey, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    return contours;
}

// Strictly larger wins, so the first of equal areas is kept; with no contour of positive area
// nothing is returned.
std::optional<size_t> TileGrader::largestOf(const std::vector<Contour>& contours)
{
    std::optional<size_t> largest;
    double largestArea = 0.0;
    for (size_t i = 0; i < contours.size(); ++i) {
        const double area = cv::contourArea(contours[i]);
        if (area > largestArea) {
            largestArea = area;
            largest = i;
        }
    }
    return largest;
}

TileGrader::Contour TileGrader::simplified(const Contour& contour, cv::Size size)
{
    // For a 6000 x 4000 photo the outline may stray up to 60 pixels from the traced edge.
    const auto epsilon = float(std::max(size.width * SimplificationFraction, size.height * SimplificationFraction));
    Contour outline;
    cv::approxPolyDP(contour, outline, epsilon, true);
    return outline;
}

// The same detection as in load, but on the image as given, with no lens correction.
std::optional<TileGrader::Contour> TileGrader::findLargestContour(cv::Mat image)
{
    const std::vector<Contour> contours = brightContours(image, "findLargestContour");
    const std::optional<size_t> largest = largestOf(contours);
    if (!largest)
        return std::nullopt;
    return simplified(contours[*largest], image.size());
}

// Warps the whole image at once, unlike warpScreen's tiles, and needs exactly four corners.
cv::Mat TileGrader::extractScreen(cv::Mat image, Contour contour) const
{
    cv::Mat screen;
    if (contour.size() != ScreenCorners || image.empty()) {
        qWarning("TileGrader::extractScreen: needs an image and 4 corners, got a %d x %d image and %d corners",
                 image.cols, image.rows, int(contour.size()));
        return screen;
    }
    cv::warpPerspective(image, screen, cv::Mat(screenTransform(contour)), cv::boundingRect(contour).size(),
                        cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    return screen;
}

// The contour must hold four points. Example: (10,12), (200,8), (205,150), (12,145) sort by y to
// (200,8), (10,12), (12,145), (205,150); the swaps give top-left (10,12), top-right (200,8),
// bottom-right (205,150), bottom-left (12,145).
cv::Matx33d TileGrader::screenTransform(const Contour& contour)
{
    // Top two by y, then each pair left to right: top-left, top-right, bottom-right, bottom-left.
    std::array<cv::Point2f, ScreenCorners> corners;
    std::copy(contour.begin(), contour.end(), corners.begin());
    std::stable_sort(corners.begin(), corners.end(),
                     [](const cv::Point2f& a, const cv::Point2f& b) { return a.y < b.y; });
    if (corners[0].x > corners[1].x)
        std::swap(corners[0], corners[1]);
    if (corners[3].x > corners[2].x)
        std::swap(corners[3], corners[2]);

    // The upright image takes the outline's bounding size, here 196 x 143, keeping roughly the
    // photo's scale.
    const cv::Rect bounds = cv::boundingRect(contour);
    const auto width = float(bounds.width);
    const auto height = float(bounds.height);
    const std::array<cv::Point2f, ScreenCorners> upright{
        cv::Point2f(0, 0), cv::Point2f(width, 0), cv::Point2f(width, height), cv::Point2f(0, height)};
    return cv::Matx33d(cv::getPerspectiveTransform(corners.data(), upright.data(), cv::DECOMP_LU));
}

qint64 TileGrader::centerExposure(cv::Mat3w image, QString name) const
{
    // Integer division: an image under 10 pixels in either direction has no centre and gives 0.
    const int rows = image.rows / CentreFraction;
    const int cols = image.cols / CentreFraction;
    if (rows == 0 || cols == 0) {
        qWarning("%s center exposure: a %d x %d image has no centre to measure", qUtf8Printable(name), image.cols,
                 image.rows);
        return 0;
    }
    // For 4000 rows the window is 400 rows starting at row 1800.
    const int top = image.rows / 2 - rows / 2;
    const int left = image.cols / 2 - cols / 2;
    std::array<qint64, 3> sums{};
    for (int r = top; r < top + rows; ++r) {
        const cv::Vec3w* pixel = image.ptr<cv::Vec3w>(r);
        for (int c = left; c < left + cols; ++c) {
            for (size_t channel = 0; channel < sums.size(); ++channel) {
                const qint64 before = sums[channel];
                sums[channel] += pixel[c][int(channel)];
                if (sums[channel] < before)
                    std::cout << "Sum overflow!  " << c << "," << r << std::endl;
            }
        }
    }
    // Never zero, as the empty centre returned above.
    const qint64 count = qint64(rows) * cols;
    // Printed red first, though the sums are held blue first; the green mean is returned.
    qDebug("%s center exposure RGB = %lld, %lld, %lld", qUtf8Printable(name), sums[2] / count, sums[1] / count,
           sums[0] / count);
    return sums[1] / count;
}
