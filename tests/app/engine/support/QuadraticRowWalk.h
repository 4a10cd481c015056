#pragma once

#include "engine/TileGrader.h"

#include <opencv2/core.hpp>

#include <optional>

// The grader's row walk as it first was, for the tests and the benchmark to hold the ordering
// against: every question (the location nearest a corner, the two nearest a cell, taking a
// location out) goes through the whole list of locations, so the walk takes time with the square
// of their number. Its answers are the ones the grader's ordering must give.
class QuadraticRowWalk
{
public:
    static std::optional<cv::Mat> order(TileGrader::Locations locations, int imageWidth);
};
