/*
 * Formats and buffers the traffic record: timestamps, hex dumps, one text line per entry and the
 * statistics summary. Response times are kept in microseconds and rounded to whole milliseconds
 * only when shown. CTrafficClock reads a steady clock for ordering and durations, and the system
 * clock for wall time. CTrafficBuffer is a listener that keeps at most m_limit entries under its
 * mutex, dropping the oldest, until a reader takes them all at once.
 */
#include "modbus/traffic.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "app/private_exception.h"
#include "platform/text.h"

namespace modbus {
namespace {

// std::llround rounds halves away from zero, so 1.5 ms shows as 2 and 0.4 ms as 0.
int64_t RoundedMs(double ms) {
    return static_cast<int64_t>(std::llround(ms));
}

}  // namespace

bool TrafficEntry::IsError() const {
    switch (kind) {
        case TrafficKind::EXCEPTION:
        case TrafficKind::TIMEOUT:
        case TrafficKind::CHECKSUM_ERROR:
        case TrafficKind::INVALID_REPLY:
        case TrafficKind::FAILURE:
            return true;
        default:
            return false;
    }
}

// With no replies the mean is 0 instead of a division by zero; 3 replies totalling 4,500 µs give
// 1.5 ms.
double TrafficStatistics::MeanResponseMs() const {
    if (replies == 0) return 0;
    return static_cast<double>(totalResponseUs) / static_cast<double>(replies) / 1000.0;
}

// Each reply adds to the count and the total, and it raises the maximum only when it is larger;
// nothing here lowers the maximum.
void TrafficStatistics::AddReply(int64_t responseUs) {
    ++replies;
    totalResponseUs += responseUs;
    if (responseUs > maxResponseUs) maxResponseUs = responseUs;
}

int64_t CTrafficClock::MonotonicUs() const {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t CTrafficClock::WallUs() const {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// One shared function-local instance, built on the first call.
const CTrafficClock& CTrafficClock::System() {
    static const CTrafficClock clock;
    return clock;
}

// Upper-case digits, with one space between bytes and none at either end: {0x01, 0xAB} gives "01
// AB", and an empty span gives "".
std::string HexBytes(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 3);
    for (uint8_t b : bytes) {
        if (!hex.empty()) hex += ' ';
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    return hex;
}

std::string IsoTimestamp(int64_t wallUs) {
    // Floor division, so that a time before the epoch still gets a positive fraction.
    int64_t seconds = wallUs / 1000000;
    // For example, -1 µs: C++ division truncates to 0 seconds with remainder -1, and the
    // correction turns these into second -1 and fraction 999999.
    int64_t micros = wallUs % 1000000;
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    // Wall time is shown in UTC, with the microseconds appended after the seconds and a trailing
    // Z.
    gmtime_r(&t, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return std::string(text) + platform::FormatC(".%06lldZ", static_cast<long long>(micros));
}

std::string FormatTrafficLine(const TrafficEntry& entry) {
    static constexpr const char* kDirections[] = {"TX", "RX", "--"};
    std::string line = IsoTimestamp(entry.wallUs);
    line += ' ';
    // The direction's integer value indexes the array, giving TX, RX or -- for the three
    // directions.
    line += kDirections[static_cast<int>(entry.direction)];
    line += ' ';
    line += entry.bytes;
    line += "  ";
    line += entry.meaning;
    // Only entries with a non-negative response time get the ms suffix; a time-out's meaning
    // already carries its waited milliseconds.
    if (entry.responseUs >= 0 && entry.kind != TrafficKind::TIMEOUT)
        line += g_resources.Message(
            "traffic.ms", {int64_t{RoundedMs(static_cast<double>(entry.responseUs) / 1000)}});
    return line;
}

std::string GroupedNumber(uint64_t n) {
    const std::string digits = std::to_string(n);
    const std::string separator = g_resources.GetMessageText("num.groupsep");
    std::string grouped;
    // Inserts the separator wherever the number of digits left is a multiple of three: 1234567
    // with "," becomes 1,234,567, and numbers under 1000 get none.
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += separator;
        grouped += digits[i];
    }
    return grouped;
}

std::string StatisticsText(const TrafficStatistics& s) {
    std::string text = g_resources.Message(
        "stat.text",
        {GroupedNumber(s.requests), GroupedNumber(s.replies), GroupedNumber(s.timeouts),
         GroupedNumber(s.checksumErrors), GroupedNumber(s.exceptions), GroupedNumber(s.retries),
         int64_t{RoundedMs(s.MeanResponseMs())}, int64_t{RoundedMs(s.MaxResponseMs())}});
    // The last-reply clock is shown only once a good reply has stamped a wall time, and it uses
    // local time, unlike the UTC of IsoTimestamp.
    if (s.lastGoodReplyWallUs > 0) {
        const std::time_t t = static_cast<std::time_t>(s.lastGoodReplyWallUs / 1000000);
        std::tm local{};
        localtime_r(&t, &local);
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
        text += g_resources.Message("stat.last", {std::string(clock)});
    }
    return text;
}

void CTrafficBuffer::OnTraffic(const TrafficEntry& entry) {
    std::lock_guard lock(m_mutex);
    m_entries.push_back(entry);
    // After the push, the oldest entries go until the limit holds, and each one removed is counted
    // in m_dropped.
    while (m_entries.size() > m_limit) {
        m_entries.pop_front();
        ++m_dropped;
    }
}

std::vector<TrafficEntry> CTrafficBuffer::Take() {
    std::lock_guard lock(m_mutex);
    // Moves out every entry and empties the buffer; Take leaves the dropped count unchanged.
    std::vector<TrafficEntry> out(std::make_move_iterator(m_entries.begin()),
                                  std::make_move_iterator(m_entries.end()));
    m_entries.clear();
    return out;
}

uint64_t CTrafficBuffer::Dropped() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

}  // namespace modbus
