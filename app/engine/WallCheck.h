#pragma once

#include <opencv2/core.hpp>

#include <QString>

#include <vector>

// Whether the wall found in a photo (or the outline kept from an earlier one) can be graded: the
// largest bright region is the wall only when it lies wholly inside the frame, is lit, stands
// out from a darker surround and is not clipped at the top of the range. A photo that fails is
// over-exposed, misframed, blank or of something else, and its averages would be plainly wrong.
class WallCheck
{
public:
    // A pixel with any channel at or above this level (8 bits) is clipped.
    static constexpr int ClippedLevel = 254;
    // More than this share of the wall's pixels clipped over-exposes it.
    static constexpr double MaxClippedShare = 0.02;
    // The outline keeps at least this many pixels from every edge of the frame.
    static constexpr int FrameEdgeMargin = 1;
    // A lit wall has at least this share of its pixels at or above this grey level.
    static constexpr int LitLevel = 32;
    static constexpr double MinLitShare = 0.02;
    // The surround is a band around the outline, clear of it by a gap (the outline is simplified
    // to within a hundredth of the frame), both as shares of the frame's larger side.
    static constexpr double SurroundGap = 0.015;
    static constexpr double SurroundWidth = 0.015;
    // The surround is darker when its mean grey is at most this share of the wall's, and no more
    // than a small share of its pixels is above that (a wall that reaches past its outline, after
    // the camera or the wall moved, lights the surround on one side).
    static constexpr double MaxSurroundShare = 0.5;
    static constexpr double MaxBrightSurroundShare = 0.05;

    // Empty when the wall inside outline can be graded in photo (8-bit BGR as loaded, before lens
    // correction); otherwise the reason, in words the operator can act on.
    static QString refusal(const cv::Mat& photo, const std::vector<cv::Point>& outline);
};
