/*
 * Ends the test program when a single test case runs longer than a limit taken from the
 * environment. `OnTestStart` records the case's name and a steady-clock deadline, and `OnTestEnd`
 * clears the name; both wake the watcher thread that the constructor starts. That thread sleeps
 * without a timeout between cases and until the deadline during a case. When the deadline passes,
 * it prints the case's name and exits with `kTimedOutStatus`. The destructor sets the stop flag
 * and joins the thread. All shared fields are read and written under `m_mutex`.
 */
#include "support/CaseWatchdog.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The whole string must be a base-10 number: "30" gives 30 s, while "30s", " 30", "0", "-5" or a
// value too large for `long long` all give nothing.
std::optional<std::chrono::seconds> CaseWatchdog::limitFromEnvironment()
{
    const char* text = std::getenv(kLimitVariable);
    if (!text)
        return std::nullopt;
    long long seconds = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, seconds);
    if (error != std::errc() || stop != end || seconds <= 0)
        return std::nullopt;
    return std::chrono::seconds(seconds);
}

CaseWatchdog::CaseWatchdog(std::chrono::seconds limit)
    : m_limit(limit)
    , m_thread([this] { watch(); })
{
}

// The flag is set under the lock, so the watcher cannot check it and then begin waiting after the
// notify has already gone out. The join happens before any member is destroyed.
CaseWatchdog::~CaseWatchdog()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_one();
    m_thread.join();
}

void CaseWatchdog::OnTestStart(const ::testing::TestInfo& test)
{
    {
        std::lock_guard lock(m_mutex);
        m_running = std::string(test.test_suite_name()) + '.' + test.name();
        // Uses the steady clock, so a change to the wall clock moves no deadline.
        m_deadline = std::chrono::steady_clock::now() + m_limit;
    }
    m_changed.notify_one();
}

void CaseWatchdog::OnTestEnd(const ::testing::TestInfo&)
{
    {
        std::lock_guard lock(m_mutex);
        m_running.clear();
    }
    m_changed.notify_one();
}

void CaseWatchdog::watch()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_running.empty()) {
            m_changed.wait(lock);
            continue;
        }
        // Wakes on a notify, a spurious wake-up or the deadline. The checks below decide which it
        // was: a new case brings a later deadline, so its start does not count as a timeout.
        m_changed.wait_until(lock, m_deadline);
        if (m_stopping || m_running.empty() || std::chrono::steady_clock::now() < m_deadline)
            continue;
        // The case's own thread may hold anything; only the standard channels are touched, and
        // the program ends without running its destructors (the next test program clears what
        // it leaves in the temporary folder).
        std::fflush(stdout);
        std::fprintf(stderr, "\n%s did not end within its limit of %lld s: the test program ends here.\n",
                     m_running.c_str(), static_cast<long long>(m_limit.count()));
        // `_Exit` is not required to flush stdio buffers, so both streams are flushed by hand
        // first, keeping the test's earlier output ahead of this message.
        std::fflush(stderr);
        std::_Exit(kTimedOutStatus);
    }
}
