// The tests' main as CTest runs it: a case that hangs ends its program at its own limit, named,
// and what a killed test program left in the temporary folder goes when the next one starts.
// Each runs this program anew with a case that is disabled, so that it never runs by itself.
#include "support/CaseWatchdog.h"
#include "support/OwnedTempFolder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

constexpr int kProgramLimitMs = 60000;

struct Ended
{
    bool inTime = false;
    QProcess::ExitStatus status = QProcess::NormalExit;
    int code = 0;
    QString errors;
};

// This program with the disabled case `name` alone, in the environment given.
Ended runCase(const char* name, const QProcessEnvironment& environment)
{
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_also_run_disabled_tests"),
                   QStringLiteral("--gtest_filter=TestMain.") + QLatin1String(name)});
    Ended ended;
    ended.inTime = program.waitForFinished(kProgramLimitMs);
    if (!ended.inTime) {
        program.kill();
        program.waitForFinished();
    }
    ended.status = program.exitStatus();
    ended.code = program.exitCode();
    ended.errors = QString::fromLocal8Bit(program.readAllStandardError());
    return ended;
}

} // namespace

TEST(TestMain, DISABLED_HangsOnPurpose)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kProgramLimitMs));
}

TEST(TestMain, DISABLED_IsKilledLeavingItsFolders)
{
    const OwnedTempFolder own(QStringLiteral("probe"));
    ASSERT_TRUE(own.error().isEmpty()) << own.error().toStdString();
    std::fprintf(stderr, "\nfolders %s %s\n", qPrintable(own.path()), qgetenv("XDG_CONFIG_HOME").constData());
    std::fflush(stderr);
    std::raise(SIGKILL);
}

TEST(TestMain, ACaseThatHangsEndsItsProgramAtItsOwnLimitNamingIt)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(CaseWatchdog::kLimitVariable), QStringLiteral("2"));
    QElapsedTimer clock;
    clock.start();
    const Ended ended = runCase("DISABLED_HangsOnPurpose", environment);
    ASSERT_TRUE(ended.inTime) << "the hanging case ran on: " << ended.errors.toStdString();
    EXPECT_EQ(ended.status, QProcess::NormalExit);
    EXPECT_EQ(ended.code, CaseWatchdog::kTimedOutStatus);
    EXPECT_THAT(ended.errors.toStdString(),
                ::testing::HasSubstr("TestMain.DISABLED_HangsOnPurpose did not end within its limit of 2 s"));
    // Ended at the case's limit, long before the case itself would have (twice kProgramLimitMs).
    EXPECT_GE(clock.elapsed(), 2000);
}

TEST(TestMain, WhatAKilledTestProgramLeftIsClearedByTheNextAtItsStart)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QLatin1String(CaseWatchdog::kLimitVariable));
    const Ended killed = runCase("DISABLED_IsKilledLeavingItsFolders", environment);
    ASSERT_TRUE(killed.inTime);
    EXPECT_EQ(killed.status, QProcess::CrashExit);
    static const QRegularExpression line(QStringLiteral("\\nfolders (\\S+) (\\S+)\\n"));
    const auto said = line.match(killed.errors);
    ASSERT_TRUE(said.hasMatch()) << killed.errors.toStdString();
    const QString own = said.captured(1);
    const QString settings = said.captured(2);

    // Whichever test program starts next clears them (one running beside may be first); a folder
    // not abandoned stays: this program's own settings, and one it holds now.
    const OwnedTempFolder held(QStringLiteral("probe"));
    ASSERT_TRUE(held.error().isEmpty()) << held.error().toStdString();
    const Ended next = runCase("NoCaseAtAll", environment);
    ASSERT_TRUE(next.inTime);
    EXPECT_EQ(next.code, 0) << next.errors.toStdString();
    EXPECT_FALSE(QFileInfo::exists(own));
    EXPECT_FALSE(QFileInfo::exists(settings));
    EXPECT_TRUE(QFileInfo::exists(held.path()));
    EXPECT_TRUE(QFileInfo::exists(qEnvironmentVariable("XDG_CONFIG_HOME")));
}
