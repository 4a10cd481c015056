// The tile grader's cost per photo: loadOriginal and sectionAverages (8 × 6 sections of 20 × 20)
// on a 6000 × 4000 wall JPEG with a shading lens file, against a plain OpenCV pipeline doing the
// same read, float conversion, contour, warp and window means. The grader's extra work is the lens
// compensation, the checks that the photo can be trusted and the previews. Its profiling lines go
// to the standard error stream.
//
// And the peak memory of loading that photo, against OpenCV's read of the same file.
//
// And the mesh registration's ordering of the cell centres found into a grid, at the numbers of
// cells walls have, against the first row walk, which asked every question of every location.
//
// And the grader's refusal of photos no camera makes (headers claiming gigapixels, strips a pixel
// wide), time and peak memory, against the plain OpenCV read the grader did before it checked them.

#include "engine/TileGrader.h"
#include "support/QuadraticRowWalk.h"
#include "support/TestPhotos.h"

#include "PairedTiming.h"
#include "PeakMemory.h"

#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int SectionsWide = 8;
constexpr int SectionsHigh = 6;
constexpr int Subsections = 20;
const cv::Size PhotoSize(6000, 4000);

// The photo and lens file, written once for every benchmark of the run.
struct Files
{
    Files()
    {
        std::vector<cv::Scalar> colours;
        for (int i = 0; i < SectionsWide * SectionsHigh; ++i)
            colours.emplace_back(150 + (i * 7) % 90, 150 + (i * 13) % 90, 150 + (i * 17) % 90);
        const cv::Mat wall = TestPhotos::sectionedWall(cv::Size(4000, 2400), SectionsWide, SectionsHigh, colours);
        photo = folder.filePath("wall.jpg");
        cv::imwrite(photo.toStdString(),
                    TestPhotos::photographWall(wall, PhotoSize, TestPhotos::mildPerspective(PhotoSize),
                                               cv::Scalar::all(12)),
                    {cv::IMWRITE_JPEG_QUALITY, 95});

        // A shading image: white at the centre, darker toward the corners.
        cv::Mat shading(120, 180, CV_8UC3);
        for (int y = 0; y < shading.rows; ++y) {
            for (int x = 0; x < shading.cols; ++x) {
                const double r2 = (std::pow(x - 90.0, 2) + std::pow(y - 60.0, 2)) / (90.0 * 90.0 + 60.0 * 60.0);
                shading.at<cv::Vec3b>(y, x) = cv::Vec3b::all(uchar(std::lround(255.0 * (1.0 - 0.3 * r2))));
            }
        }
        lens = folder.filePath("lens.png");
        cv::imwrite(lens.toStdString(), shading);
    }

    QTemporaryDir folder;
    QString photo;
    QString lens;
};

const Files& files()
{
    static const Files written;
    return written;
}

// The same work done straight with OpenCV: read, float, largest bright contour, warp, window means.
// False when it finds no quadrilateral.
bool plainPipeline()
{
    const cv::Mat read = cv::imread(files().photo.toStdString(), cv::IMREAD_COLOR);
    cv::Mat image;
    read.convertTo(image, CV_32FC3);

    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    grey.convertTo(grey, CV_8U);
    cv::threshold(grey, grey, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(grey, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    const auto largest = std::max_element(contours.begin(), contours.end(), [](const auto& a, const auto& b) {
        return cv::contourArea(a) < cv::contourArea(b);
    });
    std::vector<cv::Point> quad;
    cv::approxPolyDP(*largest, quad, std::max(image.cols, image.rows) / 100.0, true);
    if (quad.size() != 4)
        return false;
    std::array<cv::Point2f, 4> corners;
    std::copy(quad.begin(), quad.end(), corners.begin());
    std::sort(corners.begin(), corners.end(), [](auto a, auto b) { return a.y < b.y; });
    if (corners[0].x > corners[1].x)
        std::swap(corners[0], corners[1]);
    if (corners[3].x > corners[2].x)
        std::swap(corners[3], corners[2]);
    const cv::Rect bounds = cv::boundingRect(quad);
    const std::array<cv::Point2f, 4> upright{cv::Point2f(0, 0), cv::Point2f(float(bounds.width), 0),
                                             cv::Point2f(float(bounds.width), float(bounds.height)),
                                             cv::Point2f(0, float(bounds.height))};
    cv::Mat screen;
    cv::warpPerspective(image, screen, cv::getPerspectiveTransform(corners.data(), upright.data()), bounds.size());

    const double w = double(screen.cols) / SectionsWide / Subsections;
    const double h = double(screen.rows) / SectionsHigh / Subsections;
    double total = 0.0;
    for (int y = 0; y < SectionsHigh * Subsections; ++y) {
        for (int x = 0; x < SectionsWide * Subsections; ++x) {
            const cv::Rect window(int(std::lround((x + 0.25) * w)), int(std::lround((y + 0.25) * h)),
                                  int(std::lround(w / 2)), int(std::lround(h / 2)));
            total += cv::mean(screen(window))[1];
        }
    }
    benchmark::DoNotOptimize(total);
    return true;
}

// The grader's load and averages against the plain pipeline, timed in pairs (timePairs); one
// pair first, untimed, so that the file cache and the grader's first buffers fall on neither.
void BM_GraderPhotoPair(benchmark::State& state)
{
    TileGrader grader;
    grader.setLensFile(files().lens);
    grader.setSections(SectionsWide, SectionsHigh);
    grader.setSubsections(Subsections, Subsections);
    grader.setProfiling(true);
    bool graded = true;
    bool plain = true;
    const auto ours = [&] {
        graded = graded && grader.loadOriginal(files().photo, QString());
        if (graded)
            benchmark::DoNotOptimize(grader.sectionAverages()->size());
    };
    const auto reference = [&] { plain = plain && plainPipeline(); };
    ours();
    reference();
    timePairs(state, ours, reference);
    if (!graded)
        state.SkipWithError("the grader did not find the wall");
    else if (!plain)
        state.SkipWithError("the plain pipeline found no quadrilateral");
}
BENCHMARK(BM_GraderPhotoPair)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The peak memory of loadOriginal on the same photo, a grader made afresh for each call so that
// buffers kept from an earlier photo hide nothing, against OpenCV's read of the file alone; both
// timed in pairs (timePairs). peak_over_pixels is the grader's peak over the decoded pixels' bytes
// (width × height × 3).
void BM_GraderPhotoMemory(benchmark::State& state)
{
    bool graded = true;
    const auto ours = [&] {
        TileGrader grader;
        grader.setLensFile(files().lens);
        graded = grader.loadOriginal(files().photo, QString()) && graded;
    };
    const auto reference = [&] {
        const cv::Mat read = cv::imread(files().photo.toStdString(), cv::IMREAD_COLOR);
        benchmark::DoNotOptimize(read.data);
    };
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    ours();
    reference();
    timePairs(state, ours, reference);
    const double oursPeak = peakGrowthBytes(ours);
    state.counters["ours_peak_MB"] = oursPeak / 1e6;
    state.counters["reference_peak_MB"] = peakGrowthBytes(reference) / 1e6;
    state.counters["peak_over_pixels"] = oursPeak / (double(PhotoSize.area()) * 3.0);
    qInstallMessageHandler(previous);
    if (!graded)
        state.SkipWithError("the grader did not find the wall");
}
BENCHMARK(BM_GraderPhotoMemory)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The centres of a wall's mesh cells as the search finds them: a grid of cells 15 pixels apart,
// each centre off by up to a third of a pixel across and a fiftieth down, in the order the
// contours come (bottom up). The walk starts each row at the cell nearest the top-left corner:
// far down a large wall, a cell a third of a pixel higher than its row's first would start the
// row there, which a grid for timing must not do.
TileGrader::Locations meshCentres(int columns, int rows)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> across(-0.3f, 0.3f);
    std::uniform_real_distribution<float> down(-0.02f, 0.02f);
    TileGrader::Locations centres;
    centres.reserve(std::size_t(columns) * std::size_t(rows));
    for (int r = rows - 1; r >= 0; --r) {
        for (int c = 0; c < columns; ++c) {
            const float x = 20.0f + 15.0f * float(c) + across(random);
            centres.emplace_back(x, 20.0f + 15.0f * float(r) + down(random));
        }
    }
    return centres;
}

// The grader's ordering against the first walk, timed in pairs (timePairs); the ordering's first
// call untimed. The walk's lines for every cell are not logged here.
void BM_MeshOrderingPair(benchmark::State& state)
{
    const int columns = int(state.range(0));
    const int rows = int(state.range(1));
    const TileGrader::Locations centres = meshCentres(columns, rows);
    const int width = 40 + 15 * columns;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    bool same = true;
    const auto ours = [&] {
        const std::optional<cv::Mat> mesh = TileGrader::orderLocations(centres, width);
        same = same && mesh && mesh->size() == cv::Size(columns, rows);
    };
    const auto reference = [&] {
        const std::optional<cv::Mat> mesh = QuadraticRowWalk::order(centres, width);
        same = same && mesh && mesh->size() == cv::Size(columns, rows);
    };
    ours();
    timePairs(state, ours, reference);
    qInstallMessageHandler(previous);
    if (!same)
        state.SkipWithError("a side did not order the whole grid");
    state.counters["cells"] = double(centres.size());
}
// 4 050, 36 288 and 80 676 cells: walls of a few, some dozens and a hundred-odd tiles of
// 16 × 9 or 9 × 9 cells, as the registration finds them.
BENCHMARK(BM_MeshOrderingPair)->Args({90, 45})->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshOrderingPair)->Args({288, 126})->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshOrderingPair)->Args({498, 162})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);


// Photos the grader must refuse, a shading lens image chosen: small PNG, TIFF and JPEG files whose
// header claims 12000², 32000² or 60000² pixels, real PNGs of shapes no camera makes, a PNG with a
// gigabyte of compressed zeros after its image and a 24-megapixel JPEG of 190 scans. Before the checks, OpenCV's read decoded whatever the header claimed (a JPEG's
// missing data comes out grey), and the lens fitting then scaled the shading image to cover it.
struct HostilePhoto
{
    enum Kind {
        Claimed,       // a small image whose header claims width × height
        Pixels,        // real pixels of that size
        TrailingZeros, // a PNG of that size whose compressed data goes on with a gigabyte of zeros
        ManyScans,     // a progressive JPEG of that size in 190 scans
    };
    const char* format; // the file's ending
    int width;
    int height;
    Kind kind;
    bool reference; // OpenCV's read is timed beside ours
};

QString hostileFile(const HostilePhoto& photo)
{
    const QString path = files().folder.filePath(QStringLiteral("hostile-%1x%2%3")
                                                     .arg(photo.width)
                                                     .arg(photo.height)
                                                     .arg(QString::fromUtf8(photo.format)));
    std::vector<uchar> bytes;
    const cv::Mat pixels(photo.height, photo.width, CV_8UC3, cv::Scalar(150, 160, 170));
    if (photo.kind == HostilePhoto::Claimed) {
        if (!cv::imencode(photo.format, cv::Mat(8, 12, CV_8UC3, cv::Scalar(10, 200, 30)), bytes)
            || !TestPhotos::claimSize(bytes, photo.width, photo.height))
            return QString();
    } else if (photo.kind == HostilePhoto::TrailingZeros) {
        bytes = TestPhotos::pngWithTrailingData(pixels, 1'000'000'000);
    } else if (photo.kind == HostilePhoto::ManyScans) {
        bytes = TestPhotos::progressiveJpeg(pixels, 190);
    } else if (!cv::imencode(photo.format, pixels, bytes)) {
        return QString();
    }
    return TestPhotos::writeBytes(path, bytes, bytes.size()) ? path : QString();
}

// loadOriginal refusing the file against cv::imread of it, timed in pairs (timePairs) where OpenCV
// reads it at all; then the peak memory each adds (peakGrowthBytes). reference_decoded is 1 when
// OpenCV gave an image, which the grader went on to grade.
void BM_HostilePhotoRefusal(benchmark::State& state, HostilePhoto photo)
{
    const QString path = hostileFile(photo);
    if (path.isEmpty()) {
        state.SkipWithError("the photo could not be written");
        return;
    }
    TileGrader grader;
    grader.setLensFile(files().lens);
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    bool refused = true;
    bool decoded = false;
    const auto ours = [&] { refused = !grader.loadOriginal(path, QString()) && refused; };
    const auto reference = [&] {
        const cv::Mat read = cv::imread(path.toStdString(), cv::IMREAD_COLOR);
        decoded = !read.empty();
    };
    ours(); // the shading image is read once, at the first photo
    if (photo.reference) {
        timePairs(state, ours, reference);
    } else {
        for (auto _ : state)
            state.SetIterationTime(secondsOf(ours));
        state.SetLabel("no reference: OpenCV's read throws at this size");
    }
    state.counters["ours_peak_MB"] = peakGrowthBytes(ours) / 1e6;
    if (photo.reference) {
        state.counters["reference_peak_MB"] = peakGrowthBytes(reference) / 1e6;
        state.counters["reference_decoded"] = decoded ? 1.0 : 0.0;
    }
    qInstallMessageHandler(previous);
    if (!refused)
        state.SkipWithError("the grader took the photo");
}
// OpenCV reads up to 2^30 pixels: a header claiming 60000² makes its read throw, which is what
// ended the program; there ours runs alone.
BENCHMARK_CAPTURE(BM_HostilePhotoRefusal, Png12000, HostilePhoto{".png", 12000, 12000, HostilePhoto::Claimed, true})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostilePhotoRefusal, Png32000, HostilePhoto{".png", 32000, 32000, HostilePhoto::Claimed, true})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostilePhotoRefusal, Png60000, HostilePhoto{".png", 60000, 60000, HostilePhoto::Claimed, false})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostilePhotoRefusal, Tiff12000, HostilePhoto{".tif", 12000, 12000, HostilePhoto::Claimed, true})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostilePhotoRefusal, Tiff32000, HostilePhoto{".tif", 32000, 32000, HostilePhoto::Claimed, true})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostilePhotoRefusal, Tiff60000, HostilePhoto{".tif", 60000, 60000, HostilePhoto::Claimed, false})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostilePhotoRefusal, Jpeg12000, HostilePhoto{".jpg", 12000, 12000, HostilePhoto::Claimed, true})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostilePhotoRefusal, Jpeg32000, HostilePhoto{".jpg", 32000, 32000, HostilePhoto::Claimed, true})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostilePhotoRefusal, Jpeg60000, HostilePhoto{".jpg", 60000, 60000, HostilePhoto::Claimed, false})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostilePhotoRefusal, PngOneColumn, HostilePhoto{".png", 1, 1000000, HostilePhoto::Pixels, true})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
// Files whose cost hides past the header: compressed data after a PNG's image (OpenCV's read
// inflates all of it), and a progressive JPEG of more scans than a camera writes.
BENCHMARK_CAPTURE(BM_HostilePhotoRefusal, PngZerosAfterTheImage,
                  HostilePhoto{".png", 600, 400, HostilePhoto::TrailingZeros, true})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostilePhotoRefusal, JpegOf190Scans, HostilePhoto{".jpg", 6000, 4000, HostilePhoto::ManyScans, true})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostilePhotoRefusal, PngNarrowStrip, HostilePhoto{".png", 20, 20000, HostilePhoto::Pixels, true})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
