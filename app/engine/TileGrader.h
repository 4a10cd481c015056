#pragma once

#include "engine/LensCompensation.h"

#include <opencv2/core.hpp>

#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <vector>

// Turns a camera photo of the wall into numbers the engine can grade: loads the photo (a colour
// image file or a raw camera file, with or without a dark frame to subtract), brings it to a
// common 8-bit gamma-encoded form, corrects lens fall-off, finds the wall as the largest bright
// region, warps it to an upright screen image, and averages that over a grid of sections and
// subsections (or over windows centred on mesh locations found in it). Each stage publishes a
// preview image.
//
// A photo's memory is a few times its 8-bit pixels: the lens-corrected photo is never kept whole
// (it is worked out a few rows at a time, for the outline and for the screen image), the screen
// image is kept in half-precision floats (levels as in single floats: the corrected photo reaches
// past 255 and keeps fractions of a level), and each stage's image is freed as the next takes over.
//
// It lives inside the background grabber, on the grabber's thread, and has no lock: its setters
// are slots so that the controller reaches it through queued calls, and the controller's direct
// calls (findMeshLocations, the mesh locations, the linear gain boost) must not overlap a load or
// an averaging pass.
class TileGrader : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool hasScreenContour READ hasScreenContour NOTIFY hasScreenContourChanged)
    Q_PROPERTY(bool reuseScreenContour READ reuseScreenContour WRITE setReuseScreenContour NOTIFY reuseScreenContourChanged)
    Q_PROPERTY(bool hasMeshLocations READ hasMeshLocations NOTIFY hasMeshLocationsChanged)
public:
    // Raw demosaicing values the raw developer knows, and the highlight modes below this limit.
    static constexpr uint BilinearInterpolation = 0;
    static constexpr uint HighlightModeLimit = 10;
    static constexpr uint RebuildFavoringWhite = 3;
    // The wall is usable only as a quadrilateral.
    static constexpr size_t ScreenCorners = 4;

    explicit TileGrader(QObject* parent = nullptr);
    ~TileGrader() override;

    using Contour = std::vector<cv::Point>;
    using Locations = std::vector<cv::Point2f>;

    bool hasScreenContour() const;
    bool reuseScreenContour() const { return m_reuseScreenContour; }
    bool hasMeshLocations() const { return m_meshLocations.has_value(); }

    const std::optional<Contour>& screenContour() const { return m_screenContour; }
    const std::optional<cv::Mat>& meshLocations() const { return m_meshLocations; }
    // Replaces (or, with no value, drops) the mesh locations; the caller announces the change.
    // The averages are not made stale by this: the next recomputation uses the new locations.
    void setMeshLocations(std::optional<cv::Mat> locations) { m_meshLocations = std::move(locations); }
    // The wall of the last photo loaded, upright (ScreenType).
    const cv::Mat& screenImage() const { return m_screenImage; }

    bool profiling() const { return m_profiling; }
    uint linearGainBoost() const { return m_linearGainBoost; }
    float gainTweak() const { return m_gain; }
    QString lensFile() const { return m_lens.lensFile(); }
    bool usingRawImages() const { return m_useRaw; }
    uint rawInterpolation() const { return m_rawInterpolation; }
    uint highlightRecovery() const { return m_highlights; }

    // Loads a photo (and a dark frame to subtract, unless darkPath is empty), corrects it and
    // extracts the wall; false, logged with the reason, when it cannot or the photo cannot be
    // trusted (too large, cut short, blank, over-exposed, misframed, beside a second lit region:
    // see PhotoReader, rawImageLoader, WallCheck).
    // A path ending in "arw", in any case, is developed as raw. Throws nothing.
    bool loadOriginal(QString imagePath, QString darkPath);
    // The simplified outline of the largest bright region of a BGR image, or no value.
    std::optional<Contour> findLargestContour(cv::Mat image);
    // The quadrilateral warped to an upright image of its bounding rectangle's size.
    cv::Mat extractScreen(cv::Mat image, Contour contour) const;
    // The screen image's type: half-precision float BGR, in levels of 8 bits (0..255 and past it,
    // where lens compensation lifted the photo).
    static constexpr int ScreenType = CV_16FC3;
    // The green average of the central tenth of a 16-bit BGR image (0 when that is empty); logs
    // all three averages under the name.
    qint64 centerExposure(cv::Mat3w image, QString name) const;

    // The centres of the lit cells of a screen image as a grid of (x, y) points, rows from the
    // top and points from the left, or no value when they cannot be put in a grid, when more
    // than maxLocations are found (the mesh asked for holds no more; tooMany, when given, is set
    // then), or when stop is requested (from any thread). Throws nothing.
    std::optional<cv::Mat> findMeshLocations(cv::Mat image,
                                             std::size_t maxLocations = std::numeric_limits<std::size_t>::max(),
                                             std::stop_token stop = {}, bool* tooMany = nullptr);
    // The grid of findMeshLocations from its cell centres: rows from the top, each followed from
    // its cell nearest the top-left corner to the one nearest the top-right, cell by cell to the
    // nearest neighbour toward that end. No value, logged, when they cannot be put in a grid or
    // stop is requested. Time close to n log n in the number of locations.
    static std::optional<cv::Mat> orderLocations(Locations locations, int imageWidth, std::stop_token stop = {});
    // The locations next to point: at most count of the nearest (ignoring point itself), keeping
    // those whose squared distance is below factor times the smallest squared distance.
    static Locations nearestNeighbors(const Locations& locations, cv::Point2f point, int count, float factor);

    // One average matrix per section, section row by section row, each of subsection rows and
    // columns of three floats (blue, green, red); recomputed first when stale. The list and the
    // matrices belong to the grader and stay valid until the next recomputation. Null, logged,
    // when they cannot be computed; throws nothing.
    QList<cv::Mat*>* sectionAverages();
    // The averages of a float BGR image (single or half precision), sampled on the grid of sections and subsections
    // (each at least 1) or, when the mesh locations match that resolution, around them.
    std::vector<cv::Mat> computeSectionAverages(cv::Mat image, cv::Size sections, cv::Size subsections);

public slots:
    void setReuseScreenContour(bool reuseScreenContour);
    void setSections(int width, int height);
    void setSectionsW(int sections);
    void setSectionsH(int sections);
    void setSubsections(int width, int height);
    void setAspectRatio(float aspectRatio);
    void setProfiling(bool profiling);
    void setLensFile(QString newLensFile);
    // Tone conversions, channel by channel through a lookup table. The converting ones write into
    // the caller's dest, which must be of the named type and at least the source's size; any
    // other is refused, logged. The tweaks change the caller's pixels in place.
    void sLog3To16bitLinear(cv::Mat src, cv::Mat dest);   // 8-bit S-Log3 BGR into 16-bit linear
    void linearTo8BitGamma(cv::Mat3w src, cv::Mat dest);  // 16-bit linear into 8-bit gamma BGR
    void gammaTweak(cv::Mat3w src, float gamma);
    void gainTweak(cv::Mat3w src, float gain);            // saturates to 0..65535
    void useLogImages(bool useLog);
    // An 8-bit BGR preview of a matrix of one, three or four channels (null for any other).
    QImage makeImage(cv::Mat mat) const;
    void useRawImages(bool useRaw);
    void setRawInterpolation(uint interpolation);
    void setHighlightRecovery(uint highlights);
    void setGammaTweak(float gamma);
    void setGainTweak(float gain);
    void setLinearGainBoost(uint boost);

signals:
    void hasScreenContourChanged();
    void reuseScreenContourChanged();
    void hasMeshLocationsChanged();
    void sectionsUpdated();
    void subsectionsUpdated();
    void aspectRatioUpdated();
    void contouredImageUpdated(QImage newContouredImage);
    void screenImageUpdated(QImage newScreenImage);
    void locationsImageUpdated(QImage locationsImage);
    void sampledImageUpdated(QImage sampledImage);
    void imageProcessed(bool successful);
    void averagesUpdated(cv::Mat averagesArray);

private:
    bool load(const QString& imagePath, const QString& darkPath);
    std::optional<cv::Mat> findMesh(const cv::Mat& image, std::size_t maxLocations, const std::stop_token& stop,
                                    bool& tooMany);
    // A photo or dark frame read by the rule of the current load: developed when raw, else 8-bit
    // BGR; empty, the reason logged, when it cannot be read or trusted. clipped, when given,
    // receives a raw photo's map of clipping.
    cv::Mat readImage(const QString& path, cv::Mat* clipped = nullptr) const;
    bool subtractDark(const QString& darkPath);
    // The map of the 8-bit photo's clipped pixels (255 where a channel is at 255), kept before
    // a tone conversion or a dark frame moves them off the top.
    void keepClipping();
    // The S-Log3 photo, or its difference from the S-Log3 dark frame (scaled by the gain tweak),
    // in linear light re-encoded to 8-bit gamma, in place, a row at a time: the tone tables of
    // sLog3To16bitLinear, gainTweak and linearTo8BitGamma composed, with no 16-bit image.
    void linearisePhoto(const cv::Mat* dark);
    // The external contours of the bright regions of a BGR image (Otsu threshold), every boundary
    // point kept; caller names the operation in the log.
    static std::vector<Contour> brightContours(const cv::Mat& image, const char* caller);
    // The same of an 8-bit grey image, thresholded in place.
    static std::vector<Contour> greyContours(cv::Mat& grey, const char* caller);
    // The index of the contour of largest area (the first of equals); none when there is none.
    static std::optional<size_t> largestOf(const std::vector<Contour>& contours);
    // The outline of a contour of an image of size, simplified to within a hundredth of its larger side.
    static Contour simplified(const Contour& contour, cv::Size size);
    void setAverages(std::vector<cv::Mat> averages);
    // The perspective transform that takes a four-cornered outline to the upright rectangle of
    // its bounding rectangle's size (its corners sorted top-left, top-right, bottom-right,
    // bottom-left).
    static cv::Matx33d screenTransform(const Contour& contour);
    // An 8-bit preview converted into a new image, on which the caller may draw.
    static cv::Mat viewOf(QImage& image);

    // The lens-corrected photo (32-bit float BGR, 0..255 and past it), worked out a row at a time
    // from the 8-bit photo: columns x0..x1 − 1 of row into corrected, factors being the caller's
    // buffer.
    void correctedRow(int row, int x0, int x1, float* corrected, std::vector<float>& factors) const;
    // Calls work(row, corrected) for every row of it, the rows spread over the cores.
    void forCorrectedRows(const std::function<void(int, const std::vector<float>&)>& work) const;
    // Its grey in 8 bits (saturating), for the outline.
    cv::Mat correctedGrey() const;
    // Its 8-bit preview (saturating).
    QImage correctedPreview() const;
    // The quadrilateral of it warped into m_screenImage (ScreenType), as extractScreen warps.
    void warpScreen(const Contour& contour);

    // Each image is kept only while a load needs it.
    cv::Mat m_photo;   // as read or developed: 8-bit BGR, dark frame subtracted
    cv::Mat m_clipped; // its clipped pixels, when told before the photo became what it is
    cv::Mat m_darkImage;
    cv::Mat m_rawLight;
    cv::Mat m_rawDark;
    std::optional<Contour> m_screenContour;
    cv::Size m_contourFrame; // of the photo the contour was found in
    bool m_reuseScreenContour = false;
    cv::Mat m_screenImage; // ScreenType
    std::optional<cv::Mat> m_meshLocations;
    int m_sectionsWide = 0;
    int m_sectionsHigh = 0;
    int m_subsectionsWide = 0;
    int m_subsectionsHigh = 0;
    std::vector<cv::Mat> m_averages;    // owns the matrices that m_sectionAverages points to
    QList<cv::Mat*> m_sectionAverages;
    bool m_sectionsDirty = false;
    float m_aspectRatio = 2.0f;
    bool m_profiling = false;
    QElapsedTimer m_timer;
    LensCompensation m_lens;
    LensCompensation::Fitting m_fitting; // of the photo being loaded
    bool m_useLog = false;
    bool m_useRaw = false;
    uint m_linearGainBoost = 1;
    uint m_rawInterpolation = BilinearInterpolation;
    uint m_highlights = 0;
    float m_gamma = 1.0f;
    float m_gain = 1.0f;
};

Q_DECLARE_METATYPE(cv::Mat)
