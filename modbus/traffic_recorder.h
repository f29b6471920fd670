// The master's traffic record: what its listeners hear of each frame, time-out and retry, the
// meaning of each in the user's language, and the communication statistics. The master runs
// the exchange and says what happened; the recorder words it and counts it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "modbus/modbus_link.h"
#include "modbus/traffic.h"

namespace modbus {

// One block's request as the record names it.
struct RecordedRequest {
    uint8_t function = 0;
    int address = 0;  // 0-based
    int count = 0;
};

// What the master's checks made of one reply.
enum class ReplyOutcome {
    OK,
    EXCEPTION,  // code: the exception code
    TIMEOUT,
    CHECKSUM_ERROR,
    INVALID_REPLY,
    INVALID_TRANSACTION,  // code: the transaction received
    CONNECTION_CLOSED,    // the server ended the connection
    INVALID_LENGTH,       // a header announcing no unit at all
};

class CTrafficRecorder {
public:
    // Listeners hear of every entry on the thread that runs the exchange. A listener must be
    // removed before it goes; removal waits for an entry being delivered to it.
    void AddListener(CTrafficListener* listener);
    void RemoveListener(CTrafficListener* listener);
    // Whether anyone listens: the frames' bytes are kept only then.
    bool Recording() const { return m_recording.load(std::memory_order_relaxed); }

    // Where the timestamps come from (tests give a clock of their own); not owned.
    void SetClock(const CTrafficClock& clock) { m_clock = &clock; }
    const CTrafficClock& Clock() const { return *m_clock; }
    // How the frames of the current mode are laid out on the wire.
    void SetFraming(TrafficFraming framing) { m_framing = framing; }

    // Any thread: since construction (or ResetStatistics), and since the last
    // BeginStatisticsSession.
    TrafficStatistics Statistics() const;
    TrafficStatistics SessionStatistics() const;
    void ResetStatistics();
    void BeginStatisticsSession();

    // The exchange's thread. attempts: how many the block may take in all.
    void NoteRetry(int attempt, int attempts);
    void NoteRequest(const RecordedRequest& request, const WireTap& tap, int64_t sentUs);
    void NoteReply(const RecordedRequest& request, ReplyOutcome outcome, int code,
                   const WireTap& tap, int64_t sentUs, int attempt, int attempts);

private:
    TrafficEntry Entry(TrafficDirection direction, TrafficKind kind, int64_t monotonicUs) const;
    std::string MaskedRequestBytes(const RecordedRequest& request, const WireTap& tap) const;
    void Deliver(const TrafficEntry& entry);
    template <typename Fn>
    void Count(Fn&& change);

    const CTrafficClock* m_clock = &CTrafficClock::System();
    TrafficFraming m_framing = TrafficFraming::RTU;
    std::mutex m_listenerMutex;
    std::vector<CTrafficListener*> m_listeners;  // under m_listenerMutex
    std::atomic<bool> m_recording{false};        // whether m_listeners holds any
    mutable std::mutex m_statsMutex;
    TrafficStatistics m_stats;  // under m_statsMutex, as the session's
    TrafficStatistics m_sessionStats;
};

}  // namespace modbus
