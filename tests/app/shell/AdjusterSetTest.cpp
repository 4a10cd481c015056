// A run's adjusters and the records they adjust, as the controller's builder fills and releases
// them: a wall's worth of records, kept in blocks, each where it was put until the set lets go.
#include "engine/Calibrator.h"
#include "shell/AdjusterSet.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A record as the builder copies it from the display: numbered, named, placed.
Macropixel record(quint32 number)
{
    Macropixel ldm(number, float(number % 100) * 10.0f, float(number / 100) * 10.0f, 10.0f, 10.0f);
    ldm.name = QStringLiteral("00:1a:2b:00:00:%1").arg(number % 256, 2, 16, QLatin1Char('0'));
    ldm.indexInTile = number;
    return ldm;
}

} // namespace

// Records past several blocks, more than were reserved, and a record without an adjuster: each
// list entry is the copy it was given back, still holding what it was given once all are in, and
// a copy the caller changed keeps the change. Taken out, the set is empty and what it held is
// released a block at a time.
TEST(AdjusterSet, KeepsEveryRecordWhereItWasPutUntilReleased)
{
    constexpr auto Reserved = quint32(2 * AdjusterSet::RecordsPerBlock + 10);
    constexpr auto Records = Reserved + 20;
    AdjusterSet set;
    set.reserve(qsizetype(Reserved));
    std::vector<Macropixel*> given;
    for (quint32 number = 1; number <= Records; ++number) {
        Macropixel* kept = number == Records ? set.appendRecord(record(number))
                                             : set.append(std::make_unique<Calibrator>(Calibrator::BalanceMode, number),
                                                          record(number));
        kept->redGain = double(number) / Records;
        given.push_back(kept);
    }

    ASSERT_EQ(set.macropixels().size(), qsizetype(Records));
    EXPECT_EQ(set.adjusters().size(), qsizetype(Records - 1));
    for (quint32 number = 1; number <= Records; ++number) {
        const Macropixel* kept = set.macropixels().at(qsizetype(number) - 1);
        ASSERT_EQ(kept, given[number - 1]) << number;
        const Macropixel expected = record(number);
        EXPECT_EQ(kept->number, number);
        EXPECT_EQ(kept->name, expected.name);
        EXPECT_EQ(kept->x, expected.x);
        EXPECT_EQ(kept->y, expected.y);
        EXPECT_EQ(kept->redGain, double(number) / Records);
    }

    AdjusterSet::Owned owned = set.take();
    EXPECT_TRUE(set.isEmpty());
    EXPECT_TRUE(set.macropixels().isEmpty());
    std::size_t released = 0;
    while (owned.releaseOne())
        ++released;
    // Every adjuster, then the records' blocks: two full ones, the rest of the reserve, and one
    // for the records past it.
    EXPECT_EQ(released, Records - 1 + 4);
}
