#pragma once

#include <opencv2/core.hpp>

#include <string>

// Develops one raw camera file in memory into a linear 16-bit three-channel matrix, channels in
// the order blue, green, red. interpolation is LibRaw's demosaicing quality, highlights its
// highlight mode (mode 0 develops at brightness 0.395, any other at 1.0); verbose logs each stage.
// On any failure the result is an empty matrix of that type; the reason is logged.
//
// The file is opened the one way (a regular file, never waited on) and LibRaw reads exactly the
// bytes of that open file, as far as it asks: its sizes, read from its header before anything is
// unpacked, are held to the photo limits, and the file to what such a photo holds.
//
// clipped, when given, receives the developed image's map of clipping (8 bits, 255 where the
// pixel's raw sample stands at the sensor's white level LibRaw reports, 0 elsewhere): clipping is
// told on the sensor's samples, before development scales them, whatever the highlight mode.
//
// One LibRaw processor serves the whole process, so developments never overlap: a call made while
// another runs waits for it.
cv::Mat rawImageLoader(const std::string& path, uint interpolation, uint highlights, bool verbose,
                       cv::Mat* clipped = nullptr);
