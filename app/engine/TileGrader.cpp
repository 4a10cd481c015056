/*
 * Holds the grader's construction and its settings slots, each storing a value that the loading
 * and averaging code reads later. Changing a section or subsection count marks the averages stale,
 * so sectionAverages recomputes them on its next call, while the update signals fire on every
 * call. Raw settings outside the developer's known values are replaced by defaults before they are
 * stored.
 */
#include "engine/TileGrader.h"

#include "engine/ImageBuffers.h"

#include <QDebug>

#include <algorithm>
#include <array>

namespace {

// Demosaicing qualities the raw developer accepts.
constexpr std::array<uint, 7> KnownInterpolations{0, 1, 2, 3, 4, 11, 12};

} // namespace

TileGrader::TileGrader(QObject* parent)
    : QObject(parent)
{
    ImageBuffers::handLargeBlocksBack();
}

TileGrader::~TileGrader() = default;

bool TileGrader::hasScreenContour() const
{
    // A contour held with any number of points other than four counts as none.
    return m_screenContour && m_screenContour->size() == ScreenCorners;
}

void TileGrader::setReuseScreenContour(bool reuseScreenContour)
{
    // The notify signal fires only on a real change.
    if (m_reuseScreenContour == reuseScreenContour)
        return;
    m_reuseScreenContour = reuseScreenContour;
    emit reuseScreenContourChanged();
}

void TileGrader::setSections(int width, int height)
{
    // Only a changed count makes the averages stale; sectionsUpdated is sent either way.
    if (width != m_sectionsWide || height != m_sectionsHigh)
        m_sectionsDirty = true;
    m_sectionsWide = width;
    m_sectionsHigh = height;
    emit sectionsUpdated();
}

void TileGrader::setSectionsW(int sections)
{
    if (sections != m_sectionsWide)
        m_sectionsDirty = true;
    m_sectionsWide = sections;
    emit sectionsUpdated();
}

void TileGrader::setSectionsH(int sections)
{
    if (sections != m_sectionsHigh)
        m_sectionsDirty = true;
    m_sectionsHigh = sections;
    emit sectionsUpdated();
}

void TileGrader::setSubsections(int width, int height)
{
    if (width != m_subsectionsWide || height != m_subsectionsHigh)
        m_sectionsDirty = true;
    m_subsectionsWide = width;
    m_subsectionsHigh = height;
    emit subsectionsUpdated();
}

void TileGrader::setAspectRatio(float aspectRatio)
{
    // The aspect ratio does not make the averages stale.
    m_aspectRatio = aspectRatio;
    emit aspectRatioUpdated();
}

void TileGrader::setProfiling(bool profiling)
{
    m_profiling = profiling;
}

void TileGrader::setLensFile(QString newLensFile)
{
    // The same path keeps the current compensation instead of building it again.
    if (newLensFile != m_lens.lensFile())
        m_lens = LensCompensation(newLensFile);
}

void TileGrader::useLogImages(bool useLog)
{
    m_useLog = useLog;
}

void TileGrader::useRawImages(bool useRaw)
{
    m_useRaw = useRaw;
}

void TileGrader::setRawInterpolation(uint interpolation)
{
    // For example 5 or 10 is not in the list and becomes 0, while 11 is kept.
    if (std::find(KnownInterpolations.begin(), KnownInterpolations.end(), interpolation) == KnownInterpolations.end()) {
        qDebug("Unknown raw interpolation value %u; using 0 (bilinear)", interpolation);
        interpolation = BilinearInterpolation;
    }
    m_rawInterpolation = interpolation;
}

void TileGrader::setHighlightRecovery(uint highlights)
{
    // Modes 0 through 9 are kept; 10 or above becomes 3.
    if (highlights >= HighlightModeLimit) {
        qDebug("unknown highlight recovery mode %u, using 3 (rebuild favoring white)", highlights);
        highlights = RebuildFavoringWhite;
    }
    m_highlights = highlights;
}

void TileGrader::setGammaTweak(float gamma)
{
    m_gamma = gamma;
}

void TileGrader::setGainTweak(float gain)
{
    m_gain = gain;
}

void TileGrader::setLinearGainBoost(uint boost)
{
    m_linearGainBoost = boost;
}
