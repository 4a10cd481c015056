#include "color/ColorTemperature.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace {

using Color::CIEXYZ::colorTemperatureOf;
using Color::CIEXYZ::ColorTemperature;
using Color::CIEXYZ::Uv;
using Color::CIEXYZ::uvOf;
using Color::CIEXYZ::xyOf;

// Two published approximations of the Planckian locus, independent of the isotemperature lines:
// Krystek's rational functions in (u, v), within about 1e-4 from 1000 K to 15 000 K, and the cubic
// splines in (x, y) of Kim and others, from 1667 K to 25 000 K.
Uv krystek(double t)
{
    return {(0.860117757 + 1.54118254e-4 * t + 1.28641212e-7 * t * t) / (1.0 + 8.42420235e-4 * t + 7.08145163e-7 * t * t),
            (0.317398726 + 4.22806245e-5 * t + 4.20481691e-8 * t * t) / (1.0 - 2.89741816e-5 * t + 1.61456053e-7 * t * t)};
}

Uv kim(double t)
{
    const double t2 = t * t;
    const double t3 = t2 * t;
    const double x = t < 4000.0 ? -0.2661239e9 / t3 - 0.2343589e6 / t2 + 0.8776956e3 / t + 0.179910
                                : -3.0258469e9 / t3 + 2.1070379e6 / t2 + 0.2226347e3 / t + 0.240390;
    const double y = t < 2222.0   ? ((-1.1063814 * x - 1.34811020) * x + 2.18555832) * x - 0.20219683
                     : t < 4000.0 ? ((-0.9549476 * x - 1.37418593) * x + 2.09137015) * x - 0.16748867
                                  : ((3.0817580 * x - 5.87338670) * x + 3.75112997) * x - 0.37001483;
    return *uvOf(x, y);
}

} // namespace

// The standard illuminants' chromaticities and their well-known temperatures and distances.
TEST(ColorTemperature, StandardIlluminantsHaveTheirKnownTemperatures)
{
    const struct
    {
        const char* name;
        double x;
        double y;
        double cct;
        double duv;
    } illuminants[] = {
        {"A", 0.44757, 0.40745, 2856.0, 0.0000}, {"D50", 0.34567, 0.35850, 5003.0, 0.0032},
        {"D55", 0.33242, 0.34743, 5503.0, 0.0033}, {"D65", 0.31271, 0.32902, 6504.0, 0.0032},
        {"D75", 0.29902, 0.31485, 7504.0, 0.0032}, {"E", 1.0 / 3.0, 1.0 / 3.0, 5455.0, -0.0044},
    };
    for (const auto& illuminant : illuminants) {
        const std::optional<ColorTemperature> found = colorTemperatureOf(illuminant.x, illuminant.y);
        ASSERT_TRUE(found) << illuminant.name;
        EXPECT_NEAR(found->cct, illuminant.cct, 3.0) << illuminant.name;
        EXPECT_NEAR(found->duv, illuminant.duv, 0.0002) << illuminant.name;
    }
}

// The locus the temperatures are read from is the Planckian locus: it agrees with two published
// approximations wherever they hold, so that no line of the table is mistaken.
TEST(ColorTemperature, TheLocusAgreesWithPublishedApproximations)
{
    for (double mired = 40.0; mired <= 600.0; mired += 5.0) {
        const double cct = 1.0e6 / mired;
        const std::optional<Uv> locus = uvOf(ColorTemperature{cct, 0.0});
        ASSERT_TRUE(locus) << cct;
        const Uv spline = kim(cct);
        EXPECT_NEAR(locus->u, spline.u, 5e-4) << cct << " K";
        EXPECT_NEAR(locus->v, spline.v, 5e-4) << cct << " K";
        if (cct <= 15000.0) {
            const Uv rational = krystek(cct);
            EXPECT_NEAR(locus->u, rational.u, 2e-4) << cct << " K";
            EXPECT_NEAR(locus->v, rational.v, 2e-4) << cct << " K";
        }
    }
}

// A temperature and distance name a chromaticity, and that chromaticity has them back, at every
// temperature the locus is read at and on both sides of it.
TEST(ColorTemperature, ATemperatureAndItsChromaticityGoBothWays)
{
    for (const double cct : {Color::CIEXYZ::LowestCct + 1.0, 1250.0, 1800.0, 2700.0, 4000.0, 6500.0, 9300.0, 20000.0, 100000.0}) {
        for (const double duv : {-0.05, -0.02, 0.0, 0.004, 0.03, 0.05}) {
            const std::optional<Uv> uv = uvOf(ColorTemperature{cct, duv});
            ASSERT_TRUE(uv) << cct << " K, " << duv;
            const auto xy = xyOf(*uv);
            ASSERT_TRUE(xy) << cct << " K, " << duv;
            const std::optional<Uv> back = uvOf(xy->x, xy->y);
            ASSERT_TRUE(back);
            EXPECT_NEAR(back->u, uv->u, 1e-12);
            EXPECT_NEAR(back->v, uv->v, 1e-12);
            const std::optional<ColorTemperature> found = colorTemperatureOf(xy->x, xy->y);
            ASSERT_TRUE(found) << cct << " K, " << duv;
            EXPECT_NEAR(1.0e6 / found->cct, 1.0e6 / cct, 1e-6) << cct << " K, " << duv;
            EXPECT_NEAR(found->duv, duv, 1e-9) << cct << " K, " << duv;
        }
    }
}

// Where a colour has no temperature, none is made up.
TEST(ColorTemperature, AColourWithoutATemperatureHasNone)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct
    {
        const char* what;
        double x;
        double y;
    } cases[] = {
        {"warmer than the lowest temperature", 0.67, 0.33},
        {"deep red", 0.70, 0.29},
        {"bluer than the locus's end", 0.2179, 0.2137},
        {"a blue primary", 0.15, 0.06},
        {"not a number", nan, 0.33},
        {"infinite", 0.31, inf},
        {"where the chromaticity plane has no (u, v)", 1.0, -0.1},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(colorTemperatureOf(c.x, c.y)) << c.what;

    EXPECT_FALSE(uvOf(ColorTemperature{999.0, 0.0}));
    EXPECT_FALSE(uvOf(ColorTemperature{-6500.0, 0.0}));
    EXPECT_FALSE(uvOf(ColorTemperature{nan, 0.0}));
    EXPECT_FALSE(uvOf(ColorTemperature{6500.0, nan}));
    // The locus ends at infinite temperature.
    const std::optional<Uv> end = uvOf(ColorTemperature{inf, 0.0});
    ASSERT_TRUE(end);
    EXPECT_NEAR(end->u, 0.18006, 1e-12);
    EXPECT_NEAR(end->v, 0.26352, 1e-12);
}
