// One monotonic deadline for every blocking wait. A wait works out the time left anew after each
// wake-up, so a signal (EINTR) or an early wake-up never makes the whole wait longer than asked,
// and a change of the wall clock never makes it shorter.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

struct pollfd;

namespace platform {

class CDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // span from now; a span of zero or less has already passed.
    static CDeadline After(std::chrono::milliseconds span, Clock::time_point now = Clock::now());
    // A wait without limit.
    static CDeadline Never() { return CDeadline(); }

    bool IsNever() const { return m_never; }
    bool Expired(Clock::time_point now = Clock::now()) const { return !m_never && now >= m_at; }
    // Whole milliseconds left, rounded up so that a wait never ends early: 0 once passed, -1
    // without limit (as poll() takes it).
    int RemainingMs(Clock::time_point now = Clock::now()) const;
    // The earlier of the two: a gap between bytes inside the time-out of a whole read.
    CDeadline Earlier(const CDeadline& other) const;

private:
    CDeadline() = default;
    Clock::time_point m_at{};
    bool m_never = true;
};

// poll() until one of the descriptors is ready, the deadline passes or poll fails; a signal
// only resumes the wait with the time left. Returns what poll returned last: > 0 ready, 0 at
// the deadline, < 0 failed (errno set, never EINTR).
int PollUntil(pollfd* fds, size_t count, const CDeadline& deadline);

// Sleeps until the deadline or until stop() is true, looking at it every stepMs; false when
// stop ended it. For a flag that a signal handler sets and nothing can wake a wait on.
bool SleepUntil(const CDeadline& deadline, const std::function<bool()>& stop,
                std::chrono::milliseconds step);

}  // namespace platform
