// The one deadline of every blocking wait: the time left is worked out from a fixed moment, so
// a signal or an early wake-up never stretches or cuts the wait.
#include "platform/deadline.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <thread>

using platform::CDeadline;
using std::chrono::milliseconds;
using Clock = CDeadline::Clock;

namespace {

// Every case measures time from this one fixed moment an hour past the clock's epoch, so the
// results do not depend on when or how slowly the test runs.
const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);

TEST(Deadline, TimeLeftIsRoundedUpAndNeverNegative) {
    struct Case {
        int spanMs;
        std::chrono::microseconds elapsed;
        int left;
        bool expired;
    };
    const Case cases[] = {
        {100, std::chrono::microseconds(0), 100, false},
        {100, std::chrono::microseconds(99'200), 1, false},  // 0.8 ms left is still a wait
        {100, std::chrono::microseconds(1), 100, false},
        {100, std::chrono::microseconds(100'000), 0, true},
        {100, std::chrono::microseconds(250'000), 0, true},
        {0, std::chrono::microseconds(0), 0, true},
        {-5, std::chrono::microseconds(0), 0, true},
    };
    for (const Case& c : cases) {
        const CDeadline d = CDeadline::After(milliseconds(c.spanMs), kStart);
        EXPECT_EQ(d.RemainingMs(kStart + c.elapsed), c.left)
            << c.spanMs << " ms after " << c.elapsed.count() << " us";
        EXPECT_EQ(d.Expired(kStart + c.elapsed), c.expired) << c.spanMs;
        EXPECT_FALSE(d.IsNever());
    }
}

// Remaining time is -1, which poll takes as waiting without limit, and the deadline stays
// unexpired even a year later.
TEST(Deadline, WithoutLimitNeverPassesAndTellsPollToWaitOn) {
    const CDeadline never = CDeadline::Never();
    EXPECT_TRUE(never.IsNever());
    EXPECT_FALSE(never.Expired(kStart + std::chrono::hours(24 * 365)));
    EXPECT_EQ(never.RemainingMs(kStart), -1);
}

// Whichever deadline passes first is kept, whatever the argument order. Never loses to any finite
// deadline, and two Nevers stay Never.
TEST(Deadline, EarlierKeepsTheFirstToPass) {
    const CDeadline a = CDeadline::After(milliseconds(50), kStart);
    const CDeadline b = CDeadline::After(milliseconds(20), kStart);
    EXPECT_EQ(a.Earlier(b).RemainingMs(kStart), 20);
    EXPECT_EQ(b.Earlier(a).RemainingMs(kStart), 20);
    EXPECT_EQ(a.Earlier(CDeadline::Never()).RemainingMs(kStart), 50);
    EXPECT_EQ(CDeadline::Never().Earlier(b).RemainingMs(kStart), 20);
    EXPECT_TRUE(CDeadline::Never().Earlier(CDeadline::Never()).IsNever());
}

// Put writes one byte, making the read end readable for poll. If pipe fails, the test fails and
// both descriptors stay -1.
class Pipe {
public:
    Pipe() { EXPECT_EQ(pipe(m_fds), 0); }
    ~Pipe() {
        close(m_fds[0]);
        close(m_fds[1]);
    }
    int ReadEnd() const { return m_fds[0]; }
    void Put() { EXPECT_EQ(write(m_fds[1], "x", 1), 1); }

private:
    int m_fds[2] = {-1, -1};
};

// The handler does nothing. Installing it makes SIGUSR1 cut a blocking poll short instead of
// ending the process.
void NoteSignal(int) {}

// Sends a signal without SA_RESTART to the waiting thread while it polls.
class SignalDuringWait {
public:
    // The handler is installed before the sending thread starts, so the signal never meets the
    // default action. The flags stay zero, so there is no SA_RESTART. The thread targets the
    // constructing thread, which is the one that will poll.
    explicit SignalDuringWait(milliseconds after) {
        struct sigaction action {};
        action.sa_handler = NoteSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &m_old);
        const pthread_t waiter = pthread_self();
        m_thread = std::thread([waiter, after] {
            std::this_thread::sleep_for(after);
            pthread_kill(waiter, SIGUSR1);
        });
    }
    // The thread is joined before the old action comes back, so the signal always lands while the
    // empty handler is in place.
    ~SignalDuringWait() {
        m_thread.join();
        sigaction(SIGUSR1, &m_old, nullptr);
    }

private:
    struct sigaction m_old {};
    std::thread m_thread;
};

TEST(Deadline, PollReturnsAtOnceWhenReady) {
    Pipe p;
    p.Put();
    pollfd fd{p.ReadEnd(), POLLIN, 0};
    const auto start = Clock::now();
    // A descriptor that is already ready returns 1 without waiting, with both a 5 s deadline and
    // no limit.
    EXPECT_EQ(platform::PollUntil(&fd, 1, CDeadline::After(milliseconds(5000))), 1);
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
    EXPECT_EQ(platform::PollUntil(&fd, 1, CDeadline::Never()), 1);
}

TEST(Deadline, PollWaitsOutTheWholeTimeThroughASignal) {
    Pipe p;
    pollfd fd{p.ReadEnd(), POLLIN, 0};
    const auto start = Clock::now();
    {
        SignalDuringWait signal(milliseconds(10));
        // The signal cuts poll short after about 10 ms. PollUntil must go on polling for the time
        // left to the fixed deadline, so the call ends with 0 (time-out) no sooner than 80 ms
        // after start.
        EXPECT_EQ(platform::PollUntil(&fd, 1, CDeadline::After(milliseconds(80), start)), 0);
    }
    EXPECT_GE(Clock::now() - start, milliseconds(80));
}

// SleepUntil asks the stop function once per step. It returns true when the deadline passes and
// false when the stop function answers true.
TEST(Deadline, SleepEndsAtTheDeadlineOrWhenAskedToStop) {
    int looks = 0;
    EXPECT_TRUE(platform::SleepUntil(
        CDeadline::After(milliseconds(0)), [&] { return ++looks > 100; }, milliseconds(1)));
    EXPECT_EQ(looks, 1) << "a passed deadline sleeps no more";
    looks = 0;
    EXPECT_FALSE(platform::SleepUntil(
        CDeadline::Never(), [&] { return ++looks == 3; }, milliseconds(1)));
    EXPECT_EQ(looks, 3);
    // A stop answered on the first look returns false without sleeping out the 1000 ms step.
    EXPECT_FALSE(platform::SleepUntil(
        CDeadline::After(milliseconds(5000)), [] { return true; }, milliseconds(1000)));
}

}  // namespace
