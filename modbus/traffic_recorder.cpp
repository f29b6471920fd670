/*
 * Turns the master's reports of requests, replies and retries into statistics and worded traffic
 * entries for its listeners. Each Note method first updates both the lifetime and the session
 * totals under m_statsMutex. It then returns early unless a listener is registered, so hex dumps
 * and texts are built only while someone listens. Entries are stamped through the set clock and
 * delivered under m_listenerMutex on the calling thread. Write-authentication frames are masked
 * before they are dumped.
 */
#include "modbus/traffic_recorder.h"

#include <algorithm>

#include "app/resource_database.h"
#include "modbus/framing.h"
#include "modbus/network_link.h"
#include "platform/text.h"

namespace modbus {
namespace {

// "3001–3004 (4 registers)" in the words of the key's texts; shown addresses are 1-based.
std::string RangeText(const char* key, int address, int count) {
    // A single register uses the key with "1" appended and shows just its address. With key
    // "traffic.read" and address 3000, count 1 gives "traffic.read1" with 3001, and count 4 gives
    // 3001, 3004 and 4.
    if (count == 1)
        return g_resources.Message(platform::FormatC("%s1", key), {int32_t{address + 1}});
    return g_resources.Message(key,
                               {int32_t{address + 1}, int32_t{address + count}, int32_t{count}});
}

std::string ExceptionText(int code) {
    // Looks up a text for each exception code, such as "traffic.exc2"; a code without its own text
    // is worded with "traffic.excunknown".
    std::string what = g_resources.GetMessageText(platform::FormatC("traffic.exc%d", code));
    if (what.empty()) what = g_resources.Message("traffic.excunknown");
    return g_resources.Message("traffic.exception", {int32_t{code}, what});
}

// Where the data unit starts in a request frame, and how many trailing bytes are not its data.
struct FrameLayout {
    size_t head;
    size_t tail;
    size_t unitWidth;  // wire bytes per data-unit byte
};

// RTU has nothing before the data unit and no kept trailer, so masking runs to the frame's end and
// covers the CRC. ASCII keeps the ':' and CR LF and counts two wire bytes per data byte. TCP and
// UDP keep their headers.
FrameLayout LayoutOf(TrafficFraming framing) {
    switch (framing) {
        case TrafficFraming::ASCII:
            return {1, 2, 2};  // ':' ... CR LF
        case TrafficFraming::TCP:
            return {kTcpHeaderBytes, 0, 1};
        case TrafficFraming::UDP:
            return {kUdpHeaderBytes, 0, 1};
        case TrafficFraming::RTU:
            break;
    }
    return {0, 0, 1};
}

}  // namespace

void CTrafficRecorder::AddListener(CTrafficListener* listener) {
    // Null is ignored, and a listener already present is not added twice; m_recording is switched
    // on while the lock is held.
    if (!listener) return;
    std::lock_guard lock(m_listenerMutex);
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
    m_recording = true;
}

void CTrafficRecorder::RemoveListener(CTrafficListener* listener) {
    std::lock_guard lock(m_listenerMutex);
    // Removes every occurrence of the listener. Taking the mutex waits out a Deliver in progress,
    // and recording stops once the list is empty.
    std::erase(m_listeners, listener);
    m_recording = !m_listeners.empty();
}

TrafficStatistics CTrafficRecorder::Statistics() const {
    std::lock_guard lock(m_statsMutex);
    return m_stats;
}

TrafficStatistics CTrafficRecorder::SessionStatistics() const {
    std::lock_guard lock(m_statsMutex);
    return m_sessionStats;
}

void CTrafficRecorder::ResetStatistics() {
    std::lock_guard lock(m_statsMutex);
    // Resets only the lifetime totals; the session totals restart only with
    // BeginStatisticsSession.
    m_stats = {};
}

void CTrafficRecorder::BeginStatisticsSession() {
    std::lock_guard lock(m_statsMutex);
    m_sessionStats = {};
}

// Applies the same change to both totals under one lock, so a reader never sees one updated
// without the other.
template <typename Fn>
void CTrafficRecorder::Count(Fn&& change) {
    std::lock_guard lock(m_statsMutex);
    change(m_stats);
    change(m_sessionStats);
}

void CTrafficRecorder::Deliver(const TrafficEntry& entry) {
    std::lock_guard lock(m_listenerMutex);
    // Listeners run while the mutex is held, so a listener that calls AddListener or
    // RemoveListener from OnTraffic would block on this same non-recursive mutex.
    for (CTrafficListener* listener : m_listeners) listener->OnTraffic(entry);
}

TrafficEntry CTrafficRecorder::Entry(TrafficDirection direction, TrafficKind kind,
                                     int64_t monotonicUs) const {
    TrafficEntry e;
    e.monotonicUs = monotonicUs;
    // Converts a monotonic stamp to wall time by taking the current wall time less how long ago
    // the event was. With monotonic now at 5,000,000 and the event at 4,200,000, the entry gets a
    // wall time 800,000 µs before now.
    e.wallUs = m_clock->WallUs() - (m_clock->MonotonicUs() - monotonicUs);
    e.direction = direction;
    e.framing = m_framing;
    e.kind = kind;
    return e;
}

std::string CTrafficRecorder::MaskedRequestBytes(const RecordedRequest& request,
                                                 const WireTap& tap) const {
    const std::vector<uint8_t>& frame = tap.sent;
    if (request.function != FC_WRITE_AUTHENTICATION) return HexBytes(frame);
    // The password, and the checksum computed from it, never reach a record.
    const FrameLayout layout = LayoutOf(m_framing);
    // The frame head and the write request's leading fields stay in clear; from is capped at the
    // frame's size, so a short frame is shown unmasked.
    const size_t from = std::min(frame.size(), layout.head + kWriteRequestHead * layout.unitWidth);
    // The kept trailer (ASCII's CR LF) must fit after from; otherwise nothing is masked, and the
    // bytes from there on are shown as the tail.
    const size_t to = frame.size() >= from + layout.tail ? frame.size() - layout.tail : from;
    std::string hex = HexBytes(std::span(frame).first(from));
    // Each masked byte becomes "**", so the frame length stays visible; the first one gets no
    // leading space when nothing comes before it.
    for (size_t i = from; i < to; ++i) hex += hex.empty() ? "**" : " **";
    const std::string tail = HexBytes(std::span(frame).subspan(to));
    if (!tail.empty()) hex += (hex.empty() ? "" : " ") + tail;
    return hex;
}

void CTrafficRecorder::NoteRetry(int attempt, int attempts) {
    // Retries are counted even with no listener; only building the entry needs one.
    Count([](TrafficStatistics& s) { ++s.retries; });
    if (!Recording()) return;
    TrafficEntry e = Entry(TrafficDirection::EVENT, TrafficKind::RETRY, m_clock->MonotonicUs());
    e.meaning = g_resources.Message("traffic.retry", {int32_t{attempt}, int32_t{attempts}});
    Deliver(e);
}

void CTrafficRecorder::NoteRequest(const RecordedRequest& request, const WireTap& tap,
                                   int64_t sentUs) {
    Count([](TrafficStatistics& s) { ++s.requests; });
    if (!Recording()) return;
    // Bytes drained before the request are reported first, as an RX entry stamped with the send
    // time, so the record keeps wire order.
    if (!tap.stale.empty()) {
        TrafficEntry stale = Entry(TrafficDirection::RX, TrafficKind::STALE_BYTES, sentUs);
        stale.bytes = HexBytes(tap.stale);
        stale.meaning =
            g_resources.Message("traffic.stale", {static_cast<int32_t>(tap.stale.size())});
        Deliver(stale);
    }
    TrafficEntry e = Entry(TrafficDirection::TX, TrafficKind::REQUEST, sentUs);
    e.bytes = MaskedRequestBytes(request, tap);
    // Reads and authentication writes each have their own wording, and any other function is
    // worded as a write.
    const char* key = request.function == FC_READ_HOLDING_REGISTERS ? "traffic.read"
                      : request.function == FC_WRITE_AUTHENTICATION ? "traffic.password"
                                                                    : "traffic.write";
    e.meaning = RangeText(key, request.address, request.count);
    Deliver(e);
}

void CTrafficRecorder::NoteReply(const RecordedRequest& request, ReplyOutcome outcome, int code,
                                 const WireTap& tap, int64_t sentUs, int attempt, int attempts) {
    // Clamped at zero, so a reply stamped before the send never gives a negative time.
    const int64_t waitedUs = std::max<int64_t>(0, tap.receivedUs - sentUs);
    const bool isRead = request.function == FC_READ_HOLDING_REGISTERS;
    TrafficKind kind = TrafficKind::REPLY;
    switch (outcome) {
        case ReplyOutcome::OK: {
            const int64_t wall = m_clock->WallUs();
            // The wall time is read once, so the lifetime and session totals get the same
            // last-reply time.
            Count([&](TrafficStatistics& s) {
                s.AddReply(waitedUs);
                s.lastGoodReplyWallUs = wall;
            });
            break;
        }
        case ReplyOutcome::EXCEPTION:
            kind = TrafficKind::EXCEPTION;
            // Exception replies did arrive, so they count toward the mean and maximum response
            // times as well as toward exceptions.
            Count([&](TrafficStatistics& s) {
                s.AddReply(waitedUs);
                ++s.exceptions;
            });
            break;
        case ReplyOutcome::TIMEOUT:
            kind = TrafficKind::TIMEOUT;
            Count([](TrafficStatistics& s) { ++s.timeouts; });
            break;
        case ReplyOutcome::CHECKSUM_ERROR:
            kind = TrafficKind::CHECKSUM_ERROR;
            Count([](TrafficStatistics& s) { ++s.checksumErrors; });
            break;
        case ReplyOutcome::INVALID_REPLY:
        // Transaction mismatches, closed connections and bad lengths all count as invalid replies
        // in the statistics, though each gets its own wording below.
        case ReplyOutcome::INVALID_TRANSACTION:
        case ReplyOutcome::CONNECTION_CLOSED:
        case ReplyOutcome::INVALID_LENGTH:
            kind = TrafficKind::INVALID_REPLY;
            Count([](TrafficStatistics& s) { ++s.invalidReplies; });
            break;
    }
    if (!Recording()) return;
    // When nothing was received, as on a time-out, the entry is an EVENT instead of RX, still
    // stamped at tap.receivedUs.
    const bool bytes = !tap.received.empty();
    TrafficEntry e =
        Entry(bytes ? TrafficDirection::RX : TrafficDirection::EVENT, kind, tap.receivedUs);
    e.bytes = HexBytes(tap.received);
    e.responseUs = waitedUs;
    switch (outcome) {
        case ReplyOutcome::OK:
            // A read reply gives only its register count, with a separate text for one register,
            // while a write reply repeats the range written.
            e.meaning = isRead
                            ? (request.count == 1
                                   ? g_resources.Message("traffic.reply1")
                                   : g_resources.Message("traffic.reply", {int32_t{request.count}}))
                            : RangeText("traffic.written", request.address, request.count);
            break;
        case ReplyOutcome::EXCEPTION:
            e.meaning = ExceptionText(code);
            break;
        case ReplyOutcome::TIMEOUT:
            // Rounds to the nearest millisecond: 1,499 µs gives 1 and 1,500 µs gives 2.
            e.meaning = g_resources.Message(
                "traffic.timeout",
                {int64_t{(waitedUs + 500) / 1000}, int32_t{attempt}, int32_t{attempts}});
            break;
        case ReplyOutcome::CHECKSUM_ERROR:
            e.meaning = g_resources.Message("traffic.crc");
            break;
        case ReplyOutcome::INVALID_REPLY:
            e.meaning = g_resources.Message("traffic.invalid");
            break;
        case ReplyOutcome::INVALID_TRANSACTION:
            e.meaning = g_resources.Message("traffic.transaction", {int32_t{code}});
            break;
        case ReplyOutcome::CONNECTION_CLOSED:
            e.meaning = g_resources.Message("traffic.closed");
            break;
        case ReplyOutcome::INVALID_LENGTH:
            e.meaning = g_resources.Message("traffic.badlength");
            break;
    }
    Deliver(e);
}

}  // namespace modbus
