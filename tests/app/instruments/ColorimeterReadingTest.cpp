/*
 * Tests how a colorimeter reading turns the texts an instrument sends into checked values. Each
 * present text is given to set() under its quantity and a display name, and take() then fills a
 * Values record and returns an empty string, or else a message naming the rule broken. Values the
 * reading does not keep come back as NaN, which same() counts equal to NaN. A luminance factor and
 * a low-light limit are set on a reading between its set() calls and take().
 */
#include "instruments/ColorimeterReading.h"

#include "color/ColorTemperature.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <utility>

namespace {

// NaN marks a value the reading leaves unknown; no comparison with == could match it, hence
// same().
constexpr double Unknown = std::numeric_limits<double>::quiet_NaN();

// A reading as an instrument sends it: each value's text, or none.
struct Sent
{
    // Only the luminance is required, so a braced list such as {"120.5"} sends a luminance alone
    // and leaves the other four absent.
    Sent(std::optional<QString> luminance, std::optional<QString> cct = {}, std::optional<QString> duv = {},
         std::optional<QString> x = {}, std::optional<QString> y = {})
        : luminance(std::move(luminance)), cct(std::move(cct)), duv(std::move(duv)), x(std::move(x)), y(std::move(y))
    {
    }
    std::optional<QString> luminance;
    std::optional<QString> cct;
    std::optional<QString> duv;
    std::optional<QString> x;
    std::optional<QString> y;
};

// Builds a reading from only the texts that are present, so an absent value stays unset rather
// than being set from empty text.
ColorimeterReading readingOf(const Sent& sent)
{
    ColorimeterReading reading;
    // Pointers into sent, not copies, pair each quantity with its optional text for one loop over
    // all five.
    const std::pair<ColorimeterReading::Quantity, const std::optional<QString>*> values[] = {
        {ColorimeterReading::Luminance, &sent.luminance}, {ColorimeterReading::Cct, &sent.cct},
        {ColorimeterReading::Duv, &sent.duv},             {ColorimeterReading::X, &sent.x},
        {ColorimeterReading::Y, &sent.y},
    };
    // Indexed by the quantity itself, so these names line up only while Luminance, Cct, Duv, X and
    // Y have the values 0 to 4 in this order.
    const char* names[] = {"luminance", "CCT", "Duv", "x", "y"};
    for (const auto& [quantity, text] : values) {
        if (*text) {
            // Every case is built from texts that set() accepts, so an empty string is expected
            // here and any rejection belongs to take().
            EXPECT_EQ(reading.set(quantity, QString::fromLatin1(names[quantity]), **text), QString());
        }
    }
    return reading;
}

// The CCT and Duv the library gives a chromaticity, as a meter that computes them so sends them.
std::pair<QString, QString> temperatureTexts(double x, double y)
{
    // The library's own CCT and Duv for a chromaticity: a meter sending exactly these must have
    // its temperature kept.
    const auto temperature = Color::CIEXYZ::colorTemperatureOf(x, y);
    EXPECT_TRUE(temperature) << x << ", " << y;
    // Ten significant digits, and each expected value is parsed back from the same text, so sent
    // and expected agree exactly.
    return {QString::number(temperature->cct, 'g', 10), QString::number(temperature->duv, 'g', 10)};
}

Sent withColour(const QString& luminance, double x, double y)
{
    const auto [cct, duv] = temperatureTexts(x, y);
    // x and y use QString::number's default six significant digits, which holds all four decimals
    // of values such as 0.3127.
    return {luminance, cct, duv, QString::number(x), QString::number(y)};
}

// NaN matches only NaN; otherwise the tolerance is relative above 1 and absolute below, e.g. b =
// 1e6 allows 1e-3 while b = 0.3127 allows 1e-9.
bool same(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b));
}

} // namespace

// Honest readings at the edge of every rule, and the values taken of them: a value a light can
// have is kept, a derived one without meaning for the colour is unknown, and darkness reads 0.
TEST(ColorimeterReading, HonestReadingsAreTaken)
{
    // Computed once for the chromaticity 0.3127, 0.3290, whose expected CCT and Duv recur below.
    const auto [d65Cct, d65Duv] = temperatureTexts(0.3127, 0.3290);
    const struct
    {
        const char* what;
        Sent sent;
        ColorimeterReading::Values taken;
    } cases[] = {
        {"luminance alone", {"120.5"}, {120.5, Unknown, Unknown, Unknown, Unknown}},
        {"darkness", {"0"}, {0, Unknown, Unknown, Unknown, Unknown}},
        {"below darkness within a meter's noise", {"-0.05"}, {0, Unknown, Unknown, Unknown, Unknown}},
        {"the brightest a meter reports", {"1e6"}, {1e6, Unknown, Unknown, Unknown, Unknown}},
        {"a white with its own temperature", withColour("100", 0.3127, 0.3290),
         {100, d65Cct.toDouble(), d65Duv.toDouble(), 0.3127, 0.3290}},
        // Meters compute temperatures their own ways; near the locus they agree within a few mired.
        {"a white's temperature computed another way", {"100", "6504", "0.0012", "0.3127", "0.3290"},
         {100, 6504, 0.0012, 0.3127, 0.3290}},
        {"a white's CCT alone", {"100", "6504", std::nullopt, "0.3127", "0.3290"}, {100, 6504, Unknown, 0.3127, 0.3290}},
        // Saturated colours a display shows: their temperatures lie far out, but they are theirs.
        {"a saturated green beside its chromaticity", withColour("40", 0.25, 0.60),
         {40, temperatureTexts(0.25, 0.60).first.toDouble(), temperatureTexts(0.25, 0.60).second.toDouble(), 0.25, 0.60}},
        {"a pink, warmer than any white", withColour("2", 0.4318, 0.2455),
         {2, temperatureTexts(0.4318, 0.2455).first.toDouble(), temperatureTexts(0.4318, 0.2455).second.toDouble(), 0.4318, 0.2455}},
        {"a bluish white above 100 000 K", withColour("900", 0.239, 0.236),
         {900, temperatureTexts(0.239, 0.236).first.toDouble(), temperatureTexts(0.239, 0.236).second.toDouble(), 0.239, 0.236}},
        // Far from the locus a meter's own way may name another chromaticity: no meaning, no value.
        {"a pink's temperature computed another way", {"2", "2500", "-0.0707", "0.4318", "0.2455"},
         {2, Unknown, Unknown, 0.4318, 0.2455}},
        // A magenta has no temperature: nearest to it is the locus's end at infinite temperature.
        {"a magenta", {"2", "100000", "-0.1007", "0.309", "0.174"}, {2, Unknown, Unknown, 0.309, 0.174}},
        {"the red end of the spectrum, x + y = 1", {"5", std::nullopt, std::nullopt, "0.7347", "0.2653"},
         {5, Unknown, Unknown, 0.7347, 0.2653}},
        {"the violet end of the spectrum", {"5", std::nullopt, std::nullopt, "0.1741", "0.0050"}, {5, Unknown, Unknown, 0.1741, 0.005}},
        {"x and y both 0: no chromaticity", {"0.01", "5000", std::nullopt, "0", "0"}, {0.01, 5000, Unknown, Unknown, Unknown}},
        {"x alone: no chromaticity", {"1", std::nullopt, std::nullopt, "0.4"}, {1, Unknown, Unknown, Unknown, Unknown}},
        // Without a chromaticity to hold them to, derived values are taken within their ranges.
        {"CCT and Duv at the ends of their ranges", {"1", "100000", "-0.1"}, {1, 100000, -0.1, Unknown, Unknown}},
        {"CCT and Duv at the other ends", {"1", "500", "0.1"}, {1, 500, 0.1, Unknown, Unknown}},
        {"CCT and Duv beyond their ranges", {"1", "100001", "0.1001"}, {1, Unknown, Unknown, Unknown, Unknown}},
        {"a CCT of 1e38, beyond its range", {"1", "1e38", "-0.1001"}, {1, Unknown, Unknown, Unknown, Unknown}},
        {"a CCT below its range", {"1", "499", "-0.3"}, {1, Unknown, Unknown, Unknown, Unknown}},
        {"the farthest Duv any light has", {"1", "6500", "0.3"}, {1, 6500, Unknown, Unknown, Unknown}},
    };
    for (const auto& c : cases) {
        // Zeroed first, so a field take() leaves untouched would read 0 and fail against NaN.
        ColorimeterReading::Values taken{};
        // An empty string from take() is what accepts the reading; each field is then checked on
        // its own so a failure names the one that differs.
        EXPECT_EQ(readingOf(c.sent).take(taken), QString()) << c.what;
        EXPECT_TRUE(same(taken.luminance, c.taken.luminance)) << c.what << ": luminance " << taken.luminance;
        EXPECT_TRUE(same(taken.cct, c.taken.cct)) << c.what << ": CCT " << taken.cct;
        EXPECT_TRUE(same(taken.duv, c.taken.duv)) << c.what << ": Duv " << taken.duv;
        EXPECT_TRUE(same(taken.x, c.taken.x)) << c.what << ": x " << taken.x;
        EXPECT_TRUE(same(taken.y, c.taken.y)) << c.what << ": y " << taken.y;
    }
}

// Readings no light could give: each says which rule it breaks, naming the values as they came.
TEST(ColorimeterReading, ImpossibleReadingsSayWhy)
{
    const struct
    {
        const char* what;
        Sent sent;
        QString why;
    } cases[] = {
        {"luminance above any display's", {"1000000.5"}, "the luminance \"1000000.5\" is out of range (-0.05 to 1000000)"},
        {"luminance 1e38", {"1e38"}, "the luminance \"1e38\" is out of range (-0.05 to 1000000)"},
        {"luminance below darkness", {"-0.051"}, "the luminance \"-0.051\" is out of range (-0.05 to 1000000)"},
        {"luminance -5", {"-5"}, "the luminance \"-5\" is out of range (-0.05 to 1000000)"},
        {"luminance -1e38", {"-1e38"}, "the luminance \"-1e38\" is out of range (-0.05 to 1000000)"},
        {"a CCT of 0", {"1", "0"}, "the CCT \"0\" is out of range (above 0)"},
        {"a negative CCT", {"1", "-6500"}, "the CCT \"-6500\" is out of range (above 0)"},
        {"a Duv farther than any light", {"1", "6500", "0.3001"}, "the Duv \"0.3001\" is out of range (-0.3 to 0.3)"},
        {"a Duv of -5", {"1", "6500", "-5"}, "the Duv \"-5\" is out of range (-0.3 to 0.3)"},
        {"x above 1", {"1", std::nullopt, std::nullopt, "1.5", "0.3"}, "the x \"1.5\" is out of range (0 to 1)"},
        {"y below 0", {"1", std::nullopt, std::nullopt, "0.3", "-0.0001"}, "the y \"-0.0001\" is out of range (0 to 1)"},
        {"x + y above 1", {"1", std::nullopt, std::nullopt, "0.7", "0.6"},
         "the chromaticity x \"0.7\", y \"0.6\" is no colour's (x and y above 0, x + y at most 1)"},
        {"x + y just above 1", {"1", std::nullopt, std::nullopt, "0.7347", "0.2654"},
         "the chromaticity x \"0.7347\", y \"0.2654\" is no colour's (x and y above 0, x + y at most 1)"},
        {"x of 0 with a y", {"1", std::nullopt, std::nullopt, "0", "0.3"},
         "the chromaticity x \"0\", y \"0.3\" is no colour's (x and y above 0, x + y at most 1)"},
        {"y of 0 with an x", {"1", std::nullopt, std::nullopt, "0.3", "0"},
         "the chromaticity x \"0.3\", y \"0\" is no colour's (x and y above 0, x + y at most 1)"},
        // Near the locus a temperature means one chromaticity: the one measured, or the reading is no light's.
        {"2000 K beside a 6500 K white", {"100", "2000", "0.0033", "0.3127", "0.3290"},
         "the CCT \"2000\" and Duv \"0.0033\" are not those of the chromaticity x \"0.3127\", y \"0.3290\" (6504 K, +0.0033)"},
        {"1e38 K beside a white", {"100", "1e38", std::nullopt, "0.3127", "0.3290"},
         "the CCT \"1e38\" is not that of the chromaticity x \"0.3127\", y \"0.3290\" (6504 K, +0.0033)"},
        {"a white's temperature beside another Duv", {"100", std::nullopt, "-0.0033", "0.3127", "0.3290"},
         "the Duv \"-0.0033\" is not that of the chromaticity x \"0.3127\", y \"0.3290\" (6504 K, +0.0033)"},
        {"a CCT below the lowest beside a white", {"100", "900", std::nullopt, "0.3127", "0.3290"},
         "the CCT \"900\" is not that of the chromaticity x \"0.3127\", y \"0.3290\" (6504 K, +0.0033)"},
    };
    for (const auto& c : cases) {
        ColorimeterReading::Values taken{};
        // The message must match word for word, quotes and ranges included, since the reading
        // quotes each value as it was sent.
        EXPECT_EQ(readingOf(c.sent).take(taken), c.why) << c.what;
    }
}

// Each value is a finite number, and the reading holds it once.
TEST(ColorimeterReading, AValueIsOneFiniteNumber)
{
    // Each text is rejected at set() itself: non-finite values, overflow such as 1e999, empty
    // text, a decimal comma and an inner space all count as not a number.
    for (const QString text : {"nan", "inf", "-inf", "1e999", "abc", "", "120,5", "12 5"}) {
        ColorimeterReading reading;
        EXPECT_EQ(reading.set(ColorimeterReading::Luminance, QStringLiteral("luminance"), text),
                  QStringLiteral("the luminance \"%1\" is not a number").arg(text));
        // A rejected text leaves the quantity unset, so a later set() of it is not a duplicate.
        EXPECT_FALSE(reading.has(ColorimeterReading::Luminance)) << qPrintable(text);
    }
    ColorimeterReading reading;
    // Spaces around the number are accepted, unlike the inner space in "12 5".
    EXPECT_EQ(reading.set(ColorimeterReading::Cct, QStringLiteral("CCT"), QStringLiteral(" 6500 ")), QString());
    // A second CCT is refused even though its text is valid; the first set() already holds one.
    EXPECT_EQ(reading.set(ColorimeterReading::Cct, QStringLiteral("CCT"), QStringLiteral("6500")),
              QStringLiteral("the answer holds more than one CCT"));
}

// A meter's filter factor scales what it reports, and its own low-light limit reads as darkness.
TEST(ColorimeterReading, AFilterFactorAndALowLightLimitApplyToTheLuminanceTaken)
{
    const struct
    {
        const char* luminance;
        double factor;
        double darkBelow;
        double taken;
    } cases[] = {
        {"10", 3.98, 0.0, 39.8}, {"0.04", 1.0, 0.05, 0.0}, {"0.05", 1.0, 0.05, 0.05}, {"0.02", 3.0, 0.05, 0.06}, {"-0.01", 3.0, 0.05, 0.0},
    };
    for (const auto& c : cases) {
        ColorimeterReading reading = readingOf({QString::fromLatin1(c.luminance)});
        reading.setLuminanceFactor(c.factor);
        reading.setDarkBelow(c.darkBelow);
        ColorimeterReading::Values taken{};
        // ASSERT stops the test at the first refused reading, before a stale luminance can be
        // compared.
        ASSERT_EQ(reading.take(taken), QString()) << c.luminance;
        EXPECT_NEAR(taken.luminance, c.taken, 1e-12) << c.luminance << " x " << c.factor;
    }
}
