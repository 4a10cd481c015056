#pragma once

#include <TessellaExport.h>

#include <optional>

namespace Color::CIEXYZ {

// A chromaticity in the CIE 1960 uniform chromaticity scale, the plane in which colour
// temperatures and their distances from the Planckian locus are measured.
struct Uv
{
    double u = 0.0;
    double v = 0.0;
};

// A chromaticity in the CIE 1931 (x, y) plane.
struct Xy
{
    double x = 0.0;
    double y = 0.0;
};

// A correlated colour temperature in kelvin, and Duv: the signed distance in the CIE 1960 (u, v)
// plane from the Planckian locus, positive above it (towards green), negative below (towards
// magenta).
struct ColorTemperature
{
    double cct = 0.0;
    double duv = 0.0;
};

// The lowest correlated colour temperature computed here; there is no upper bound, the locus
// ends at infinite temperature.
inline constexpr double LowestCct = 1000.0;

// The CIE 1960 (u, v) of a CIE 1931 (x, y); nothing for a value that is not finite or a point
// where the transformation has no value (-2x + 12y + 3 not above 0).
TESSELLA_EXPORT std::optional<Uv> uvOf(double x, double y);

// The CIE 1931 (x, y) of a CIE 1960 (u, v); nothing where it has no value.
TESSELLA_EXPORT std::optional<Xy> xyOf(const Uv& uv);

// The correlated colour temperature and Duv of a CIE 1931 chromaticity: the temperature of the
// nearest point of the Planckian locus, the foot of the normal through the chromaticity, and the
// distance to it; near the locus, where a normal is an isotemperature line, these are Robertson's.
// Nothing where the colour has no temperature here: a value that is not finite, or a point whose
// foot would lie beyond the locus, warmer than LowestCct or past its end at infinite temperature.
// Far from the locus the temperature loses its meaning; a caller decides how far it trusts one (a
// distance of 0.05 is the usual bound).
TESSELLA_EXPORT std::optional<ColorTemperature> colorTemperatureOf(double x, double y);

// The CIE 1960 (u, v) that a correlated colour temperature and Duv name: the point of the locus
// at that temperature, moved by Duv along its isotemperature line. Nothing for a temperature that
// is not finite or below LowestCct, or a Duv that is not finite; an infinite temperature is the
// locus's end.
TESSELLA_EXPORT std::optional<Uv> uvOf(const ColorTemperature& temperature);

} // namespace Color::CIEXYZ
