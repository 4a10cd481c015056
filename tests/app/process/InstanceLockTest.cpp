#include "process/InstanceLock.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// A lock file that goes while a start takes it over (its velotrim ended, another start took it
// over and ended) is taken afresh: the start runs, and no look at it makes an empty file that
// would then pass for a running velotrim. The file goes at a random moment of each take-over.
TEST(InstanceLock, ALockThatVanishesDuringATakeOverIsTakenAfresh)
{
    constexpr int kRounds = 400;
    constexpr int kLongestDelayUs = 300;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("Velotrim.lock"));
    int held = 0;
    int failed = 0;
    for (int round = 0; round < kRounds; ++round) {
        {
            QFile garbled(path);
            ASSERT_TRUE(garbled.open(QIODevice::WriteOnly | QIODevice::Truncate));
            garbled.write("\x01garbled\xff");
        }
        const auto delay = std::chrono::microseconds(QRandomGenerator::global()->bounded(kLongestDelayUs));
        std::thread remover([&path, delay] {
            std::this_thread::sleep_for(delay);
            QFile::remove(path);
        });
        InstanceLock lock(folder.path());
        const InstanceLock::Outcome outcome = lock.tryLock();
        remover.join();
        held += outcome == InstanceLock::Outcome::Held ? 1 : 0;
        failed += outcome == InstanceLock::Outcome::Failed ? 1 : 0;
        EXPECT_TRUE(outcome != InstanceLock::Outcome::Failed) << lock.error().toStdString();
    }
    EXPECT_EQ(held, 0) << "of " << kRounds << " starts with nothing running";
    EXPECT_EQ(failed, 0);
}
