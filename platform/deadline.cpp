/*
 * Implements the deadline's arithmetic and two waits built on it: PollUntil hands poll the
 * milliseconds left, worked out anew on each pass, and SleepUntil naps in short steps, asking the
 * stop callback before each nap.
 */
#include "platform/deadline.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

namespace platform {

CDeadline CDeadline::After(std::chrono::milliseconds span, Clock::time_point now) {
    CDeadline d;
    d.m_never = false;
    // A negative span is clamped to zero, so After(-5ms) has already expired at now.
    d.m_at = now + std::max(span, std::chrono::milliseconds(0));
    return d;
}

int CDeadline::RemainingMs(Clock::time_point now) const {
    if (m_never) return -1;
    if (now >= m_at) return 0;
    // Rounding up turns 0.2 ms left into 1, so poll never returns before m_at; a gap too large for
    // an int is capped at INT_MAX.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_at - now).count();
    return static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
}

CDeadline CDeadline::Earlier(const CDeadline& other) const {
    if (m_never) return other;
    if (other.m_never) return *this;
    return m_at <= other.m_at ? *this : other;
}

int PollUntil(pollfd* fds, size_t count, const CDeadline& deadline) {
    for (;;) {
        const int r = ::poll(fds, static_cast<nfds_t>(count), deadline.RemainingMs());
        if (r < 0 && errno == EINTR) {
            // A signal: wait on for what is left, unless nothing is.
            if (deadline.Expired()) return 0;
            continue;
        }
        return r;
    }
}

bool SleepUntil(const CDeadline& deadline, const std::function<bool()>& stop,
                std::chrono::milliseconds step) {
    for (;;) {
        if (stop && stop()) return false;
        if (deadline.Expired()) return true;
        const int left = deadline.RemainingMs();
        // Without a limit (-1) each nap is a full step; otherwise the shorter of the two, e.g.
        // step 50 ms with 20 ms left sleeps 20.
        const auto nap = left < 0 ? step : std::min(step, std::chrono::milliseconds(left));
        std::this_thread::sleep_for(nap);
    }
}

}  // namespace platform
