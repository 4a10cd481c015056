#pragma once

#include <opencv2/core.hpp>

#include <QString>

#include <vector>

// Whether the wall found in a photo (or the outline kept from an earlier one) can be graded: the
// largest bright region is the wall only when it lies wholly inside the frame, is lit, is not
// clipped, stands out from a darker surround that it does not reach into, and, when it was found
// in this very photo, is the one lit region of its size. A photo that fails is over-exposed,
// misframed, blank or of something else, and its averages would be plainly wrong.
//
// The wall is judged by its level, the grey its brightest pixels reach, against its surround,
// never against a fixed grey: a dim wall in a dark room is lit, a marker grid (a ninth of the
// wall lit) has the markers' level.
class WallCheck
{
public:
    // An 8-bit pixel with any channel at this level is clipped (when no map of clipping is given).
    static constexpr int ClippedLevel = 255;
    // More than this share of the wall's pixels clipped over-exposes it.
    static constexpr double MaxClippedShare = 0.02;
    // The outline keeps at least this many pixels from every edge of the frame.
    static constexpr int FrameEdgeMargin = 1;
    // The wall's level is the grey that this share of its pixels reach or pass.
    static constexpr double LevelShare = 0.02;
    // A wall stands out when its level is this many times its surround's mean grey.
    static constexpr double LitContrast = 2.0;
    // Sensor and compression noise in a dark photo reaches a few grey levels: a wall is lit only
    // when its level stands out of that too.
    static constexpr int NoiseLevel = 4;
    // The surround is a band around the outline, clear of it by a gap (the outline is simplified
    // to within a hundredth of the frame), both as shares of the frame's larger side. When the
    // frame holds less than MinHeldShare of that band (a wall framed with narrow margins), the
    // gap is halved, down to MinSurroundGap, and what of the band the frame holds is used.
    static constexpr double SurroundGap = 0.015;
    static constexpr double SurroundWidth = 0.015;
    static constexpr double MinSurroundGap = 0.003;
    static constexpr double MinHeldShare = 0.25;
    // A wall that reaches past its outline (after the camera or the wall moved) lights its
    // surround on one side at its own level: more than MaxBrightSurroundShare of the surround at
    // WallSurroundLevel of the wall's level or above. A reflection in a floor or in glass is
    // dimmer, and is not the wall.
    static constexpr double WallSurroundLevel = 0.75;
    static constexpr double MaxBrightSurroundShare = 0.05;
    // Another lit region of at least RivalArea of the wall's area, at RivalLevel of its level or
    // above, is a second screen or light: which of them is the wall cannot be told. A reflection
    // of the wall is dimmer.
    static constexpr double RivalArea = 0.25;
    static constexpr double RivalLevel = 0.7;

    // Empty when the wall inside outline can be graded in photo (8-bit BGR as loaded, before lens
    // correction); otherwise the reason, in words the operator can act on. clipped, when not
    // empty, is the photo's map of clipping (8 bits, non-zero where clipped, the photo's size),
    // for photos whose clipping is told before they became 8-bit or had a dark frame taken off.
    static QString refusal(const cv::Mat& photo, const std::vector<cv::Point>& outline,
                           const cv::Mat& clipped = cv::Mat());
    // Empty when no region of regions but the wall's (index wall), all found in photo, is a rival
    // to it; otherwise the reason.
    static QString rivalRefusal(const cv::Mat& photo, const std::vector<std::vector<cv::Point>>& regions,
                                size_t wall);
};
