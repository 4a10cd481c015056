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

QString shownLensFile(const QString& lensFile)
{
    return OutsideText::shown(lensFile, LensFileShown);
}

} // namespace

LensCompensation::LensCompensation(QString lensFile)
    : m_lensFile(std::move(lensFile))
{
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
    LensCompensation lens(lensFile);
    if (lensFile.isEmpty() || lens.radialCoefficient())
        return QString();
    return lens.loadShading();
}

QString LensCompensation::loadShading()
{
    if (!m_shading.empty())
        return QString();
    PhotoReader::Result read = PhotoReader::read(m_lensFile);
    if (!read.refusal.isEmpty())
        return QStringLiteral("the lens file %1 cannot be used: %2").arg(shownLensFile(m_lensFile), read.refusal);
    double darkest = 0.0;
    cv::minMaxLoc(read.image.reshape(1), &darkest);
    if (darkest < ShadingFloor)
        return QStringLiteral("the lens file %1 cannot be used: its shading falls to %2, below the floor of %3 that "
                              "lens compensation images keep")
            .arg(shownLensFile(m_lensFile))
            .arg(int(darkest))
            .arg(ShadingFloor);
    qDebug("shader is %d x %d, format is %d (0x%X)", read.image.cols, read.image.rows, read.image.type(),
           uint(read.image.type()));
    m_shading = read.image;
    return QString();
}

QString LensCompensation::apply(cv::Mat& image)
{
    if (m_lensFile.isEmpty() || image.empty())
        return QString();
    if (image.type() != CV_32FC3)
        return QStringLiteral("lens compensation cannot correct an image of type %1").arg(image.type());
    if (const std::optional<float> coefficient = radialCoefficient()) {
        applyRadial(image, *coefficient);
        return QString();
    }
    if (const QString refused = loadShading(); !refused.isEmpty())
        return refused;
    if (m_fitted.size() != image.size())
        m_fitted = fittedShading(image.size());
    if (m_fitted.empty())
        return QStringLiteral("the lens file %1 cannot be fitted to the photo").arg(shownLensFile(m_lensFile));
    qDebug("original image %d x %d", image.cols, image.rows);
    qDebug("final cvShader %d x %d", m_fitted.cols, m_fitted.rows);
    qDebug("matrix types: original %d shader %d", image.type(), m_fitted.type());
    divideByShading(image, m_fitted);
    return QString();
}

cv::Mat LensCompensation::fittedShading(cv::Size size)
{
    if (size.empty())
        return cv::Mat();
    if (const QString refused = loadShading(); !refused.isEmpty()) {
        qWarning("LensCompensation: %s", qUtf8Printable(refused));
        return cv::Mat();
    }

    // Cover the photo at 3:2: its long side spans the shading image, the other is cropped.
    const int cols = size.width;
    const int rows = size.height;
    const double aspect = double(cols) / rows;
    const double targetWidth = aspect >= ShadingAspect ? cols : rows * ShadingAspect;
    const double targetHeight = aspect <= ShadingAspect ? rows : cols / ShadingAspect;
    qDebug("orig is %d x %d, ar is %f, target %.1f x %.1f, scale %.2f", cols, rows, aspect, targetWidth, targetHeight,
           targetWidth / m_shading.cols);
    const int scaledWidth = std::max(int(targetWidth), 1);
    const int scaledHeight = std::max(int(targetHeight), 1);
    qDebug("scaled is %d x %d", scaledWidth, scaledHeight);

    const int x0 = std::max((scaledWidth - cols) / 2, 0);
    const int y0 = std::max((scaledHeight - rows) / 2, 0);
    const int x1 = std::min(x0 + cols, scaledWidth);
    const int y1 = std::min(y0 + rows, scaledHeight);
    qDebug("cropping to rows (%d %d) cols (%d, %d)", y0, y1, x0, x1);
    if (x1 - x0 == cols && y1 - y0 == rows)
        qDebug("sizes match; straight copy");
    else
        qDebug("sizes don't match; resize copy");

    // The scaled image is never made: each photo pixel is sampled straight from the shading image
    // where scaling, cropping and (when the crop falls short) resizing would have taken it, so the
    // memory is the photo's size whatever its shape. Centres map to centres, as resizing maps them.
    const double cropScaleX = double(x1 - x0) / cols;
    const double cropScaleY = double(y1 - y0) / rows;
    const double sourceScaleX = double(m_shading.cols) / scaledWidth;
    const double sourceScaleY = double(m_shading.rows) / scaledHeight;
    const cv::Matx23d toSource(cropScaleX * sourceScaleX, 0.0, (0.5 * cropScaleX + x0) * sourceScaleX - 0.5, 0.0,
                               cropScaleY * sourceScaleY, (0.5 * cropScaleY + y0) * sourceScaleY - 0.5);
    cv::Mat fitted;
    cv::warpAffine(m_shading, fitted, toSource, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    return fitted;
}

void LensCompensation::applyRadial(cv::Mat& image, float coefficient)
{
    // f = 1 / (1 − (h² + v²) k), with h and v the pixel's offset from the centre in the model's frame.
    std::vector<float> horizontal(size_t(image.cols));
    for (int c = 0; c < image.cols; ++c) {
        const float h = float(c) * FrameWidth / float(image.cols) - FrameWidth / 2;
        horizontal[size_t(c)] = h * h;
    }
    cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& range) {
        for (int r = range.start; r < range.end; ++r) {
            const float v = float(r) * FrameHeight / float(image.rows) - FrameHeight / 2;
            const float vv = v * v;
            auto* pixel = image.ptr<cv::Vec3f>(r);
            for (int c = 0; c < image.cols; ++c)
                pixel[c] *= 1.0f / (1.0f - (horizontal[size_t(c)] + vv) * coefficient);
        }
    });
}

void LensCompensation::divideByShading(cv::Mat& image, const cv::Mat& shading)
{
    // 255 / s for every shading value. A checked shading image keeps to the floor; a black pixel
    // (never reached) would divide as 1 rather than to infinity.
    std::array<float, 256> factor{};
    factor[0] = 1.0f;
    for (size_t s = 1; s < factor.size(); ++s)
        factor[s] = ShadingWhite / float(s);
    cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& range) {
        for (int r = range.start; r < range.end; ++r) {
            float* pixel = image.ptr<float>(r);
            const uchar* shade = shading.ptr<uchar>(r);
            for (int i = 0; i < image.cols * 3; ++i)
                pixel[i] *= factor[shade[i]];
        }
    });
}
