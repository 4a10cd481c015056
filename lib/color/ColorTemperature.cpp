#include "color/ColorTemperature.h"

#include <array>
#include <cmath>
#include <cstddef>

namespace Color::CIEXYZ {

namespace {

// A point of the Planckian locus: its reciprocal temperature in mired (10^6 / K), where it lies in
// CIE 1960 (u, v), and the slope of the isotemperature line through it, which is normal to the
// locus there.
struct IsotemperatureLine
{
    double mired;
    double u;
    double v;
    double slope;
};

// The locus from infinite temperature to 1000 K. To 600 mired, Robertson's table (1968); beyond
// it, where Robertson's table ends, points and normals of Krystek's rational approximation of the
// locus, which agrees with the table to 1e-4 where both hold. The normals turn through the
// vertical near 600 mired, where the locus's v is highest.
constexpr std::array<IsotemperatureLine, 47> Locus{{
    {0.0, 0.18006, 0.26352, -0.24341},   {10.0, 0.18066, 0.26589, -0.25479},  {20.0, 0.18133, 0.26846, -0.26876},
    {30.0, 0.18208, 0.27119, -0.28539},  {40.0, 0.18293, 0.27407, -0.30470},  {50.0, 0.18388, 0.27709, -0.32675},
    {60.0, 0.18494, 0.28021, -0.35156},  {70.0, 0.18611, 0.28342, -0.37915},  {80.0, 0.18740, 0.28668, -0.40955},
    {90.0, 0.18880, 0.28997, -0.44278},  {100.0, 0.19032, 0.29326, -0.47888}, {125.0, 0.19462, 0.30141, -0.58204},
    {150.0, 0.19962, 0.30921, -0.70471}, {175.0, 0.20525, 0.31647, -0.84901}, {200.0, 0.21142, 0.32312, -1.0182},
    {225.0, 0.21807, 0.32909, -1.2168},  {250.0, 0.22511, 0.33439, -1.4512},  {275.0, 0.23247, 0.33904, -1.7298},
    {300.0, 0.24010, 0.34308, -2.0637},  {325.0, 0.24792, 0.34655, -2.4681},  {350.0, 0.25591, 0.34951, -2.9641},
    {375.0, 0.26400, 0.35200, -3.5814},  {400.0, 0.27218, 0.35407, -4.3633},  {425.0, 0.28039, 0.35577, -5.3762},
    {450.0, 0.28863, 0.35714, -6.7262},  {475.0, 0.29685, 0.35823, -8.5955},  {500.0, 0.30505, 0.35907, -11.324},
    {525.0, 0.31320, 0.35968, -15.628},  {550.0, 0.32129, 0.36011, -23.325},  {575.0, 0.32931, 0.36038, -40.770},
    {600.0, 0.33724, 0.36051, -116.45},  {625.0, 0.34514, 0.36043, 157.12},   {650.0, 0.35288, 0.36033, 56.229},
    {675.0, 0.36052, 0.36016, 36.148},   {700.0, 0.36803, 0.35992, 27.607},   {725.0, 0.37542, 0.35962, 22.911},
    {750.0, 0.38269, 0.35928, 19.961},   {775.0, 0.38982, 0.35890, 17.951},   {800.0, 0.39682, 0.35849, 16.504},
    {825.0, 0.40370, 0.35806, 15.420},   {850.0, 0.41043, 0.35761, 14.584},   {875.0, 0.41704, 0.35715, 13.925},
    {900.0, 0.42351, 0.35668, 13.395},   {925.0, 0.42985, 0.35619, 12.964},   {950.0, 0.43606, 0.35571, 12.608},
    {975.0, 0.44214, 0.35522, 12.312},   {1000.0, 0.44809, 0.35473, 12.064},
}};

constexpr double MiredPerKelvin = 1.0e6;

// The unit normal of the locus at a line of the table that points above the locus (the side of
// positive Duv, towards green): the direction of the line whose v grows.
Uv aboveAt(const IsotemperatureLine& line)
{
    const double length = std::hypot(1.0, line.slope);
    return line.slope < 0.0 ? Uv{-1.0 / length, -line.slope / length} : Uv{1.0 / length, line.slope / length};
}

// The locus between two neighbouring lines, a share f of the way from the first to the second,
// interpolated in mired, with its unit normal pointing above it.
struct LocusPoint
{
    double mired;
    Uv uv;
    Uv above;

    // The signed distance of a point from the normal through this locus point, positive on the
    // warm side; and its signed distance along the normal, which is its Duv.
    double along(const Uv& point) const { return (point.u - uv.u) * above.v - (point.v - uv.v) * above.u; }
    double across(const Uv& point) const { return (point.u - uv.u) * above.u + (point.v - uv.v) * above.v; }
};

LocusPoint between(std::size_t first, double f)
{
    const IsotemperatureLine& a = Locus[first];
    const IsotemperatureLine& b = Locus[first + 1];
    const auto mix = [f](double p, double q) { return p + f * (q - p); };
    const Uv aboveA = aboveAt(a);
    const Uv aboveB = aboveAt(b);
    const Uv above{mix(aboveA.u, aboveB.u), mix(aboveA.v, aboveB.v)};
    const double length = std::hypot(above.u, above.v);
    return {mix(a.mired, b.mired), {mix(a.u, b.u), mix(a.v, b.v)}, {above.u / length, above.v / length}};
}

// Between two neighbouring lines on whose two sides a point lies, the normal through it: the foot
// of the point on the locus, found as uvOf names a chromaticity, so that the two agree. The side
// of the interpolated normal the point is on changes once from the first line to the second;
// halving the interval pins the share down to the last bit that matters.
LocusPoint footBetween(std::size_t first, const Uv& point)
{
    constexpr int Halvings = 48;
    // Near the locus the point is on the warm side of the first normal; beyond where the normals
    // cross, on the cool side.
    const bool warmOfFirst = between(first, 0.0).along(point) > 0.0;
    double low = 0.0;
    double high = 1.0;
    for (int i = 0; i < Halvings; ++i) {
        const double middle = (low + high) / 2.0;
        if ((between(first, middle).along(point) > 0.0) == warmOfFirst)
            low = middle;
        else
            high = middle;
    }
    return between(first, (low + high) / 2.0);
}

} // namespace

std::optional<Uv> uvOf(double x, double y)
{
    if (!std::isfinite(x) || !std::isfinite(y))
        return std::nullopt;
    const double denominator = -2.0 * x + 12.0 * y + 3.0;
    if (!(denominator > 0.0))
        return std::nullopt;
    return Uv{4.0 * x / denominator, 6.0 * y / denominator};
}

std::optional<Xy> xyOf(const Uv& uv)
{
    if (!std::isfinite(uv.u) || !std::isfinite(uv.v))
        return std::nullopt;
    const double denominator = 2.0 * uv.u - 8.0 * uv.v + 4.0;
    if (!(denominator > 0.0))
        return std::nullopt;
    return Xy{3.0 * uv.u / denominator, 2.0 * uv.v / denominator};
}

std::optional<ColorTemperature> colorTemperatureOf(double x, double y)
{
    const std::optional<Uv> point = uvOf(x, y);
    if (!point)
        return std::nullopt;
    // Every stretch of the locus whose end normals the point lies between holds a foot of it; far
    // from the locus the normals cross and there may be more than one. The nearest is the one.
    std::optional<ColorTemperature> nearest;
    double previous = between(0, 0.0).along(*point);
    for (std::size_t i = 0; i + 1 < Locus.size(); ++i) {
        const double next = between(i, 1.0).along(*point);
        const bool straddles = (previous > 0.0) != (next > 0.0);
        previous = next;
        if (!straddles)
            continue;
        const LocusPoint foot = footBetween(i, *point);
        // At the locus's end the temperature is infinite: no colour is given one there.
        if (!(foot.mired > 0.0))
            continue;
        const double duv = foot.across(*point);
        if (!nearest || std::abs(duv) < std::abs(nearest->duv))
            nearest = ColorTemperature{MiredPerKelvin / foot.mired, duv};
    }
    return nearest;
}

std::optional<Uv> uvOf(const ColorTemperature& temperature)
{
    if (std::isnan(temperature.cct) || !std::isfinite(temperature.duv) || !(temperature.cct >= LowestCct))
        return std::nullopt;
    const double mired = MiredPerKelvin / temperature.cct;
    std::size_t first = 0;
    while (first + 2 < Locus.size() && Locus[first + 1].mired < mired)
        ++first;
    const IsotemperatureLine& a = Locus[first];
    const IsotemperatureLine& b = Locus[first + 1];
    const LocusPoint foot = between(first, (mired - a.mired) / (b.mired - a.mired));
    return Uv{foot.uv.u + temperature.duv * foot.above.u, foot.uv.v + temperature.duv * foot.above.v};
}

} // namespace Color::CIEXYZ
