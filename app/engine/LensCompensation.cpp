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

LensCompensation::Fitting LensCompensation::fitting(cv::Size size) const
{
    Fitting fitting;
    fitting.size = size;
    if (m_radial) {
        fitting.columnSquares.resize(size_t(size.width));
        for (int c = 0; c < size.width; ++c) {
            const float h = float(c) * FrameWidth / float(size.width) - FrameWidth / 2;
            fitting.columnSquares[size_t(c)] = h * h;
        }
        return fitting;
    }
    if (m_shading.empty() || size.empty())
        return fitting;

    // Cover the photo at 3:2: its long side spans the shading image, the other is cropped.
    const int cols = size.width;
    const int rows = size.height;
    const double aspect = double(cols) / rows;
    const double targetWidth = aspect >= ShadingAspect ? cols : rows * ShadingAspect;
    const double targetHeight = aspect <= ShadingAspect ? rows : cols / ShadingAspect;
    const int scaledWidth = std::max(int(targetWidth), 1);
    const int scaledHeight = std::max(int(targetHeight), 1);
    const int x0 = std::max((scaledWidth - cols) / 2, 0);
    const int y0 = std::max((scaledHeight - rows) / 2, 0);
    const int x1 = std::min(x0 + cols, scaledWidth);
    const int y1 = std::min(y0 + rows, scaledHeight);
    qDebug("orig is %d x %d, ar is %f, target %.1f x %.1f, scale %.2f", cols, rows, aspect, targetWidth, targetHeight,
           targetWidth / m_shading.cols);
    qDebug("scaled is %d x %d", scaledWidth, scaledHeight);
    qDebug("cropping to rows (%d %d) cols (%d, %d)", y0, y1, x0, x1);
    qDebug(x1 - x0 == cols && y1 - y0 == rows ? "sizes match; straight copy" : "sizes don't match; resize copy");

    // The scaled image is never made: each photo pixel is sampled straight from the shading image
    // where scaling, cropping and (when the crop falls short) resizing would have taken it.
    // Centres map to centres, as resizing maps them.
    const auto place = [](int count, double cropScale, int offset, double sourceScale, int sourceCount,
                          std::vector<int>& index, std::vector<float>& weight) {
        index.resize(size_t(count));
        weight.resize(size_t(count));
        for (int i = 0; i < count; ++i) {
            const double at = ((i + 0.5) * cropScale + offset) * sourceScale - 0.5;
            const double clamped = std::clamp(at, 0.0, double(sourceCount - 1));
            const int left = std::min(int(clamped), sourceCount - 1);
            index[size_t(i)] = left;
            weight[size_t(i)] = float(clamped - left);
        }
    };
    place(cols, double(x1 - x0) / cols, x0, double(m_shading.cols) / scaledWidth, m_shading.cols, fitting.column,
          fitting.columnWeight);
    place(rows, double(y1 - y0) / rows, y0, double(m_shading.rows) / scaledHeight, m_shading.rows, fitting.row,
          fitting.rowWeight);
    return fitting;
}

void LensCompensation::mixRows(const Fitting& fitting, int row, std::vector<float>& mixed) const
{
    // The shading image's two rows about this photo row, mixed; its last column repeated, for a
    // pixel right of it.
    const int top = fitting.row[size_t(row)];
    const int bottom = std::min(top + 1, m_shading.rows - 1);
    const float down = fitting.rowWeight[size_t(row)];
    const uchar* upper = m_shading.ptr<uchar>(top);
    const uchar* lower = m_shading.ptr<uchar>(bottom);
    const int values = m_shading.cols * 3;
    mixed.resize(size_t(values) + 3);
    for (int i = 0; i < values; ++i)
        mixed[size_t(i)] = float(upper[i]) + down * float(int(lower[i]) - int(upper[i]));
    std::copy_n(mixed.begin() + values - 3, 3, mixed.begin() + values);
}

void LensCompensation::fittedRow(const Fitting& fitting, int row, int x0, int x1, uchar* fitted) const
{
    std::vector<float> mixed;
    mixRows(fitting, row, mixed);
    for (int c = x0; c < x1; ++c) {
        const float* left = mixed.data() + size_t(fitting.column[size_t(c)]) * 3;
        const float across = fitting.columnWeight[size_t(c)];
        for (int k = 0; k < 3; ++k)
            *fitted++ = uchar(int(left[k] + across * (left[k + 3] - left[k]) + 0.5f)); // within 0..255
    }
}

void LensCompensation::rowFactors(const Fitting& fitting, int row, int x0, int x1, float* factors) const
{
    if (m_radial) {
        // f = 1 / (1 − (h² + v²) k), with h and v the pixel's offset from the centre in the model's frame.
        const float v = float(row) * FrameHeight / float(fitting.size.height) - FrameHeight / 2;
        const float vv = v * v;
        const float coefficient = *m_radial;
        for (int c = x0; c < x1; ++c) {
            const float factor = 1.0f / (1.0f - (fitting.columnSquares[size_t(c)] + vv) * coefficient);
            *factors++ = factor;
            *factors++ = factor;
            *factors++ = factor;
        }
        return;
    }
    // 255 / s of the fitted shading (as fittedRow gives it), s at least the floor in a checked image.
    thread_local std::vector<float> mixed;
    mixRows(fitting, row, mixed);
    const std::array<float, 256>& table = shadingFactors();
    for (int c = x0; c < x1; ++c) {
        const float* left = mixed.data() + size_t(fitting.column[size_t(c)]) * 3;
        const float across = fitting.columnWeight[size_t(c)];
        for (int k = 0; k < 3; ++k)
            *factors++ = table[size_t(int(left[k] + across * (left[k + 3] - left[k]) + 0.5f))];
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
    const Fitting fitted = fitting(image.size());
    cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& range) {
        std::vector<float> factor(size_t(image.cols) * 3);
        for (int r = range.start; r < range.end; ++r) {
            rowFactors(fitted, r, 0, image.cols, factor.data());
            float* pixel = image.ptr<float>(r);
            for (size_t i = 0; i < factor.size(); ++i)
                pixel[i] *= factor[i];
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
    const Fitting fitted = fitting(size);
    cv::Mat shading(size, CV_8UC3);
    for (int r = 0; r < size.height; ++r)
        fittedRow(fitted, r, 0, size.width, shading.ptr<uchar>(r));
    return shading;
}
