#include "engine/RawImageLoader.h"

#include "engine/PhotoBytes.h"
#include "engine/PhotoLimits.h"

#include <libraw.h>

#include <opencv2/imgproc.hpp>

#include <QDebug>

#include <algorithm>
#include <array>
#include <cstdio> // jpeglib.h needs FILE and size_t declared first
#include <cstring>
#include <memory>
#include <mutex>

#include <jpeglib.h>

namespace {

// Without automatic brightening, mode 0 (clip) would leave the developed image brighter than the
// other modes; this brightness keeps the levels of all modes comparable.
constexpr float ClippedHighlightsBrightness = 0.395f;
constexpr float DefaultBrightness = 1.0f;
constexpr int OutputBitsPerSample = 16;
constexpr int DevelopedColours = 3;
// A sample within this share of the sensor's range below its white level is clipped: sensors
// pile their saturated samples at the white level, and lossy raw compression scatters them just
// below it.
constexpr unsigned ClippedMarginDivisor = 200;
constexpr uchar Clipped = 255;
// LibRaw's flip bits: 1 mirrors the columns, 2 the rows, 4 swaps rows and columns.
constexpr int FlipColumns = 1;
constexpr int FlipRows = 2;
constexpr int FlipTranspose = 4;
// A line or number LibRaw reads as text is never longer than this.
constexpr qint64 TextReach = 64;
constexpr int SkippedWithNumber = 24;

// LibRaw's input: the bytes of the file opened the one way, read as far as LibRaw asks.
class BytesStream : public LibRaw_abstract_datastream
{
public:
    explicit BytesStream(PhotoBytes& bytes)
        : m_bytes(bytes)
    {
    }

    int valid() override { return 1; }
    int read(void* into, size_t size, size_t count) override
    {
        if (size == 0 || count == 0)
            return 0;
        const auto remaining = size_t(std::max<qint64>(m_bytes.size() - m_position, 0));
        const size_t wanted = count > remaining / size + 1 ? remaining : std::min(size * count, remaining);
        const qint64 available =
            std::min(qint64(wanted), std::max<qint64>(held(m_position + qint64(wanted)) - m_position, 0));
        if (available <= 0)
            return 0;
        std::memcpy(into, m_bytes.data() + m_position, size_t(available));
        m_position += available;
        return int((size_t(available) + size - 1) / size);
    }
    int seek(INT64 offset, int whence) override
    {
        const qint64 base = whence == SEEK_CUR ? m_position : whence == SEEK_END ? m_bytes.size() : 0;
        m_position = std::clamp<qint64>(base + offset, 0, m_bytes.size());
        return 0;
    }
    INT64 tell() override { return m_position; }
    INT64 size() override { return m_bytes.size(); }
    int get_char() override { return held(m_position + 1) > m_position ? m_bytes.data()[m_position++] : -1; }
    char* gets(char* line, int size) override
    {
        if (size <= 0 || held(m_position + size) <= m_position)
            return nullptr;
        const qint64 end = std::min(held(m_position + size), m_position + size - 1);
        int length = 0;
        while (m_position < end) {
            const char c = char(m_bytes.data()[m_position++]);
            line[length++] = c;
            if (c == '\n')
                break;
        }
        line[length] = '\0';
        return line;
    }
    int scanf_one(const char* format, void* value) override
    {
        std::array<char, TextReach + 1> text{};
        const qint64 end = std::min(held(m_position + TextReach), m_position + TextReach);
        if (end <= m_position)
            return 0;
        std::memcpy(text.data(), m_bytes.data() + m_position, size_t(end - m_position));
        const int scanned = std::sscanf(text.data(), format, value);
        if (scanned > 0) {
            // Past the number read, as LibRaw's own streams go.
            for (int skipped = 0; m_position < end && skipped <= SkippedWithNumber; ++skipped) {
                const char c = char(m_bytes.data()[++m_position]);
                if (c == '\0' || c == ' ' || c == '\t' || c == '\n')
                    break;
            }
        }
        return scanned;
    }
    int eof() override { return held(m_position + 1) <= m_position ? 1 : 0; }
    void* make_jas_stream() override { return nullptr; }
    int jpeg_src(void* decoder) override
    {
        const qint64 end = held(m_bytes.size());
        jpeg_mem_src(static_cast<j_decompress_ptr>(decoder), m_bytes.data() + m_position,
                     static_cast<unsigned long>(std::max<qint64>(end - m_position, 0)));
        return 0;
    }

private:
    // The bytes held once those up to end are asked for.
    qint64 held(qint64 end) { return m_bytes.ensure(end); }

    PhotoBytes& m_bytes;
    qint64 m_position = 0;
};

// The process's one LibRaw processor and the lock that keeps its developments apart.
class RawDeveloper
{
public:
    static RawDeveloper& instance()
    {
        static RawDeveloper developer;
        return developer;
    }

    cv::Mat develop(const std::string& path, uint interpolation, uint highlights, bool verbose, cv::Mat* clipped);

private:
    RawDeveloper() = default;

    void setParameters(uint interpolation, uint highlights);
    // Why the opened file's sizes, read from its header before anything is unpacked, are none a
    // camera makes, or the file holds more than such a photo; empty when neither.
    QString sizeRefusal(qint64 fileBytes) const;
    // The visible samples at the sensor's white, 255 where clipped, as the unpacked raw data is
    // laid out (before the image is turned).
    cv::Mat clippedSamples();
    // The clipped samples turned and sized as the developed image is.
    cv::Mat developedLayout(cv::Mat clipped, cv::Size developed) const;
    // The developed samples as a BGR matrix, or an empty one when the image is not three colours
    // of 16 bits.
    static cv::Mat copyImage(const libraw_processed_image_t& image, const std::string& path);

    std::mutex m_mutex;
    LibRaw m_processor;
};

cv::Mat RawDeveloper::develop(const std::string& path, uint interpolation, uint highlights, bool verbose,
                              cv::Mat* clipped)
{
    const char* file = path.c_str();
    if (verbose)
        qDebug(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>> raw image is at %s", file);

    cv::Mat result(0, 0, CV_16UC3);
    cv::Mat clippedRaw;
    std::lock_guard lock(m_mutex);
    setParameters(interpolation, highlights);
    if (verbose)
        qDebug("libRaw set up: interpolation %u, highlights %u; opening file...", interpolation, highlights);

    // Each stage runs only when the ones before it succeeded; the processor is recycled either way.
    PhotoBytes bytes;
    QString opening;
    int error = LIBRAW_IO_ERROR;
    std::unique_ptr<BytesStream> stream;
    if (!bytes.open(QString::fromStdString(path), PhotoLimits::MaxFileBytes, opening)) {
        qWarning("rawImageLoader: Cannot open %s: %s\n", file, qUtf8Printable(opening));
    } else {
        stream = std::make_unique<BytesStream>(bytes);
        error = m_processor.open_datastream(stream.get());
        if (error != LIBRAW_SUCCESS)
            qWarning("rawImageLoader: Cannot open %s: %s\n", file, libraw_strerror(error));
    }
    if (verbose)
        qDebug("open returned");
    if (error == LIBRAW_SUCCESS) {
        if (const QString refusal = sizeRefusal(bytes.size()); !refusal.isEmpty()) {
            qWarning("rawImageLoader: Refused %s: %s", file, qUtf8Printable(refusal));
            error = LIBRAW_DATA_ERROR;
        } else {
            if (verbose)
                qDebug("opened; going to unpack...");
            error = m_processor.unpack();
            if (error != LIBRAW_SUCCESS)
                qWarning("rawImageLoader: Cannot unpack %s: %s\n", file, libraw_strerror(error));
            else if (clipped)
                clippedRaw = clippedSamples();
        }
    }
    if (error == LIBRAW_SUCCESS) {
        if (verbose)
            qDebug("unpacked; going to process...");
        error = m_processor.dcraw_process();
        if (error != LIBRAW_SUCCESS)
            qWarning("rawImageLoader: Cannot postprocess %s: %s\n", file, libraw_strerror(error));
        else if (verbose)
            qDebug("Successfully processed %s", file);
    }
    if (error == LIBRAW_SUCCESS) {
        const std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> image(
            m_processor.dcraw_make_mem_image(), &LibRaw::dcraw_clear_mem);
        if (image) {
            if (verbose)
                qDebug("Made image for %s: channels %d, bits %d, width %d, height %d", file, image->colors,
                       image->bits, image->width, image->height);
            result = copyImage(*image, path);
        }
    }
    if (clipped)
        *clipped = result.empty() ? cv::Mat() : developedLayout(clippedRaw, result.size());

    m_processor.recycle();
    if (verbose)
        qDebug("<<<<<<<<<<<<<<<<<<<<<<<<<<<< raw image %s done!", file);
    return result;
}

void RawDeveloper::setParameters(uint interpolation, uint highlights)
{
    libraw_output_params_t& params = m_processor.imgdata.params;
    params.use_camera_wb = 1;
    params.no_auto_bright = 1;
    params.adjust_maximum_thr = 0;
    params.gamm[0] = 1.0; // linear output
    params.gamm[1] = 1.0;
    params.output_bps = OutputBitsPerSample;
    params.user_qual = static_cast<int>(interpolation);
    params.four_color_rgb = 0;
    params.med_passes = 0;
    params.highlight = static_cast<int>(highlights);
    params.bright = highlights == 0 ? ClippedHighlightsBrightness : DefaultBrightness;
}

QString RawDeveloper::sizeRefusal(qint64 fileBytes) const
{
    // The sensor's whole area (masked borders included) is what unpacking takes; the visible
    // area is what is developed.
    const libraw_image_sizes_t& sizes = m_processor.imgdata.sizes;
    const qint64 sensorPixels = qint64(sizes.raw_width) * sizes.raw_height;
    if (sensorPixels > PhotoLimits::MaxPixels)
        return PhotoLimits::refusal(sizes.raw_width, sizes.raw_height);
    if (QString refusal = PhotoLimits::refusal(sizes.width, sizes.height); !refusal.isEmpty())
        return refusal;
    return PhotoLimits::bytesRefusal(fileBytes, sizes.raw_width, sizes.raw_height);
}

cv::Mat RawDeveloper::clippedSamples()
{
    const libraw_image_sizes_t& sizes = m_processor.imgdata.sizes;
    const libraw_colordata_t& colour = m_processor.imgdata.color;
    const libraw_rawdata_t& raw = m_processor.imgdata.rawdata;
    const unsigned white = colour.maximum;
    const unsigned black = std::min(colour.black, white);
    const unsigned threshold = white - (white - black) / ClippedMarginDivisor;
    const size_t pitch = sizes.raw_pitch ? sizes.raw_pitch : size_t(sizes.raw_width) * sizeof(ushort);
    cv::Mat clipped(sizes.height, sizes.width, CV_8UC1, cv::Scalar(0));
    if (white == 0)
        return clipped;
    for (int r = 0; r < clipped.rows; ++r) {
        uchar* out = clipped.ptr<uchar>(r);
        const size_t row = size_t(r) + sizes.top_margin;
        for (int c = 0; c < clipped.cols; ++c) {
            const size_t column = size_t(c) + sizes.left_margin;
            bool atWhite = false;
            if (raw.raw_image) {
                atWhite = reinterpret_cast<const ushort*>(reinterpret_cast<const char*>(raw.raw_image) + row * pitch)[column] >= threshold;
            } else if (raw.color4_image) {
                const ushort* pixel = reinterpret_cast<const ushort(*)[4]>(reinterpret_cast<const char*>(raw.color4_image) + row * pitch)[column];
                atWhite = std::any_of(pixel, pixel + 4, [threshold](ushort s) { return s >= threshold; });
            } else if (raw.color3_image) {
                const ushort* pixel = reinterpret_cast<const ushort(*)[3]>(reinterpret_cast<const char*>(raw.color3_image) + row * pitch)[column];
                atWhite = std::any_of(pixel, pixel + 3, [threshold](ushort s) { return s >= threshold; });
            }
            out[c] = atWhite ? Clipped : 0;
        }
    }
    return clipped;
}

cv::Mat RawDeveloper::developedLayout(cv::Mat clipped, cv::Size developed) const
{
    if (clipped.empty())
        return cv::Mat(developed, CV_8UC1, cv::Scalar(0));
    // As LibRaw copies its image out: rows mirrored, then columns, then rows and columns swapped.
    const int flip = m_processor.imgdata.sizes.flip;
    if ((flip & FlipRows) && (flip & FlipColumns))
        cv::flip(clipped, clipped, -1);
    else if (flip & FlipRows)
        cv::flip(clipped, clipped, 0);
    else if (flip & FlipColumns)
        cv::flip(clipped, clipped, 1);
    if (flip & FlipTranspose)
        cv::transpose(clipped, clipped);
    // A camera whose pixels are not square is developed stretched.
    if (clipped.size() != developed)
        cv::resize(clipped, clipped, developed, 0, 0, cv::INTER_NEAREST);
    return clipped;
}

cv::Mat RawDeveloper::copyImage(const libraw_processed_image_t& image, const std::string& path)
{
    const size_t samples = size_t(image.width) * image.height * DevelopedColours;
    if (image.type != LIBRAW_IMAGE_BITMAP || image.colors != DevelopedColours || image.bits != OutputBitsPerSample
        || image.data_size < samples * sizeof(ushort)) {
        qWarning("rawImageLoader: %s developed to %d colours of %d bits; expected 3 colours of 16 bits",
                 path.c_str(), image.colors, image.bits);
        return cv::Mat(0, 0, CV_16UC3);
    }

    // LibRaw's samples are red, green, blue, pixel after pixel; the matrix holds blue, green, red.
    const cv::Mat rgb(image.height, image.width, CV_16UC3, const_cast<unsigned char*>(image.data));
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    return bgr;
}

} // namespace

cv::Mat rawImageLoader(const std::string& path, uint interpolation, uint highlights, bool verbose, cv::Mat* clipped)
{
    return RawDeveloper::instance().develop(path, interpolation, highlights, verbose, clipped);
}
