#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Ends the test program when a test case runs past its limit, naming the case on standard error
// first: a case that hangs costs its own limit, not the whole allowance of its suite (the cases
// of a suite run in one process). CTest gives each suite its cases' limit in the environment
// (cmake/TestSuitesAdd.cmake); a program run by hand without it lets its cases run as long as
// they take.
class CaseWatchdog : public ::testing::EmptyTestEventListener
{
public:
    // The variable holding the limit, in whole seconds.
    static constexpr const char* kLimitVariable = "VELOTRIM_CASE_TIMEOUT";
    // The program's exit status when a case ran past its limit (as timeout(1) has it).
    static constexpr int kTimedOutStatus = 124;

    // The limit the environment gives; nothing when it gives none, or no positive number.
    static std::optional<std::chrono::seconds> limitFromEnvironment();

    explicit CaseWatchdog(std::chrono::seconds limit);
    ~CaseWatchdog() override;
    CaseWatchdog(const CaseWatchdog&) = delete;
    CaseWatchdog& operator=(const CaseWatchdog&) = delete;

    void OnTestStart(const ::testing::TestInfo& test) override;
    void OnTestEnd(const ::testing::TestInfo& test) override;

private:
    void watch();

    const std::chrono::seconds m_limit;
    std::mutex m_mutex; // guards the four below
    std::condition_variable m_changed;
    std::string m_running; // the case running; empty between cases
    std::chrono::steady_clock::time_point m_deadline;
    bool m_stopping = false;
    std::thread m_thread; // declared last: it starts once the members it reads exist
};
