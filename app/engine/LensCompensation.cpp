#include "engine/LensCompensation.h"

#include "common/OutsideText.h"
#include "engine/PhotoReader.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <QDebug>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <vector>

namespace {

// Lenses whose fall-off the radial model describes, and its coefficient per focal length.
constexpr std::array RadialLenses{"ILCE-7C_FE_4^024-070_@050", "ILCE-7C_FE_4^024-070_@070"};
constexpr const char* FocalLength50 = "@050";
constexpr const char* FocalLength70 = "@070";
constexpr float Coefficient50 = 1.2829823e-05f;
constexpr float Coefficient70 = 1.1498427e-05f;
// The model's coordinate frame: that of the 180 × 120 shading images, centred.
constexpr float FrameWidth = 180.0f;
constexpr float FrameHeight = 120.0f;

// Shading images are 3:2.
constexpr double ShadingAspect = 1.5;
constexpr float ShadingWhite = 255.0f;
// A lens file is named in the log up to this length.
constexpr qsizetype LensFileShown = 512;
// Images are corrected this many rows at a time.
constexpr int StripeRows = 64;

QString shownLensFile(const QString& lensFile)
{
    return OutsideText::shown(lensFile, LensFileShown);
}

// 255 / s for every shading value. A checked shading image keeps to the floor; a black pixel
// (never reached) would divide as 1 rather than to infinity.
const std::array<float, 256>& shadingFactors()
{
    static const std::array<float, 256> factors = [] {
        std::array<float, 256> table{};
        table[0] = 1.0f;
        for (size_t s = 1; s < table.size(); ++s)
            table[s] = ShadingWhite / float(s);
        return table;
    }();
    return factors;
}

} // namespace

LensCompensation::LensCompensation(QString lensFile)
    : m_lensFile(std::move(lensFile))
{
    m_radial = radialCoefficient();
}

std::optional<float> LensCompensation::radialCoefficient() const
{
    const bool modelled = std::any_of(RadialLenses.begin(), RadialLenses.end(),
                                      [this](const char* lens) { return m_lensFile.contains(QLatin1String(lens)); });
    if (!modelled)
        return std::nullopt;
    // By the base name: a resource path ends in ".jpg", and a focal range such as "@050~70" has its
    // own shading image.
    const QString name = QFileInfo(m_lensFile).completeBaseName();
    if (name.endsWith(QLatin1String(FocalLength50)))
        return Coefficient50;
    if (name.endsWith(QLatin1String(FocalLength70)))
        return Coefficient70;
    return std::nullopt;
}

QString LensCompensation::refusal(const QString& lensFile)
{
    return LensCompensation(lensFile).prepare();
}

QString LensCompensation::prepare()
{
    // A refusal is not kept: a lens file put right is read at the next photo.
    if (m_ready || m_lensFile.isEmpty() || m_radial) {
        m_ready = true;
        return QString();
    }
    PhotoReader::Result read = PhotoReader::read(m_lensFile);
    if (!read.refusal.isEmpty())
        return QStringLiteral("the lens file %1 cannot be used: %2").arg(shownLensFile(m_lensFile), read.refusal);
    double darkest = 0.0;
    cv::minMaxLoc(read.image.reshape(1), &darkest);
    if (darkest < ShadingFloor)
        return QStringLiteral("the lens file %1 cannot be used: its shading falls to %2, below the floor of %3 "
                              "that lens compensation images keep")
            .arg(shownLensFile(m_lensFile))
            .arg(int(darkest))
            .arg(ShadingFloor);
    qDebug("shader is %d x %d, format is %d (0x%X)", read.image.cols, read.image.rows, read.image.type(),
           uint(read.image.type()));
    m_shading = read.image;
    m_ready = true;
    return QString();
}

bool LensCompensation::corrects() const
{
    return m_ready && (m_radial || !m_shading.empty());
}

void LensCompensation::factors(cv::Size size, const cv::Rect& area, cv::Mat& into) const
{
    into.create(area.size(), CV_32FC3);
    if (m_radial) {
        // f = 1 / (1 − (h² + v²) k), with h and v the pixel's offset from the centre in the model's frame.
        const float coefficient = *m_radial;
        for (int r = 0; r < area.height; ++r) {
            const float v = float(r + area.y) * FrameHeight / float(size.height) - FrameHeight / 2;
            const float vv = v * v;
            auto* factor = into.ptr<cv::Vec3f>(r);
            for (int c = 0; c < area.width; ++c) {
                const float h = float(c + area.x) * FrameWidth / float(size.width) - FrameWidth / 2;
                factor[c] = cv::Vec3f::all(1.0f / (1.0f - (h * h + vv) * coefficient));
            }
        }
        return;
    }
    cv::Mat fitted;
    fittedArea(size, area, fitted);
    const std::array<float, 256>& table = shadingFactors();
    for (int r = 0; r < into.rows; ++r) {
        const uchar* shade = fitted.ptr<uchar>(r);
        float* factor = into.ptr<float>(r);
        for (int i = 0; i < area.width * 3; ++i)
            factor[i] = table[shade[i]];
    }
}

QString LensCompensation::apply(cv::Mat& image)
{
    if (m_lensFile.isEmpty() || image.empty())
        return QString();
    if (image.type() != CV_32FC3)
        return QStringLiteral("lens compensation cannot correct an image of type %1").arg(image.type());
    if (const QString refused = prepare(); !refused.isEmpty())
        return refused;
    qDebug("original image %d x %d", image.cols, image.rows);
    cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& range) {
        cv::Mat factor;
        for (int top = range.start; top < range.end; top += StripeRows) {
            const cv::Rect area(0, top, image.cols, std::min(top + StripeRows, range.end) - top);
            factors(image.size(), area, factor);
            cv::Mat stripe = image(area);
            cv::multiply(stripe, factor, stripe);
        }
    });
    return QString();
}

cv::Mat LensCompensation::fittedShading(cv::Size size)
{
    if (size.empty())
        return cv::Mat();
    if (const QString refused = prepare(); !refused.isEmpty()) {
        qWarning("LensCompensation: %s", qUtf8Printable(refused));
        return cv::Mat();
    }
    if (m_shading.empty())
        return cv::Mat();
    cv::Mat fitted;
    fittedArea(size, cv::Rect(cv::Point(), size), fitted);
    return fitted;
}

void LensCompensation::fittedArea(cv::Size size, const cv::Rect& area, cv::Mat& fitted) const
{
    // Cover the photo at 3:2: its long side spans the shading image, the other is cropped.
    const int cols = size.width;
    const int photoRows = size.height;
    const double aspect = double(cols) / photoRows;
    const double targetWidth = aspect >= ShadingAspect ? cols : photoRows * ShadingAspect;
    const double targetHeight = aspect <= ShadingAspect ? photoRows : cols / ShadingAspect;
    const int scaledWidth = std::max(int(targetWidth), 1);
    const int scaledHeight = std::max(int(targetHeight), 1);
    const int x0 = std::max((scaledWidth - cols) / 2, 0);
    const int y0 = std::max((scaledHeight - photoRows) / 2, 0);
    const int x1 = std::min(x0 + cols, scaledWidth);
    const int y1 = std::min(y0 + photoRows, scaledHeight);
    if (area.tl() == cv::Point()) {
        qDebug("orig is %d x %d, ar is %f, target %.1f x %.1f, scale %.2f", cols, photoRows, aspect, targetWidth,
               targetHeight, targetWidth / m_shading.cols);
        qDebug("scaled is %d x %d", scaledWidth, scaledHeight);
        qDebug("cropping to rows (%d %d) cols (%d, %d)", y0, y1, x0, x1);
        if (x1 - x0 == cols && y1 - y0 == photoRows)
            qDebug("sizes match; straight copy");
        else
            qDebug("sizes don't match; resize copy");
    }

    // The scaled image is never made: each photo pixel is sampled straight from the shading image
    // where scaling, cropping and (when the crop falls short) resizing would have taken it, so the
    // memory is that of the area asked for whatever the photo's shape. Centres map to centres, as
    // resizing maps them.
    const double cropScaleX = double(x1 - x0) / cols;
    const double cropScaleY = double(y1 - y0) / photoRows;
    const double sourceScaleX = double(m_shading.cols) / scaledWidth;
    const double sourceScaleY = double(m_shading.rows) / scaledHeight;
    const double columnOffset = double(area.x) * cropScaleX * sourceScaleX;
    const double rowOffset = double(area.y) * cropScaleY * sourceScaleY;
    const cv::Matx23d toSource(cropScaleX * sourceScaleX, 0.0,
                               (0.5 * cropScaleX + x0) * sourceScaleX - 0.5 + columnOffset, 0.0,
                               cropScaleY * sourceScaleY, (0.5 * cropScaleY + y0) * sourceScaleY - 0.5 + rowOffset);
    cv::warpAffine(m_shading, fitted, toSource, area.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
}
