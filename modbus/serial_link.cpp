#include "modbus/serial_link.h"

#include <algorithm>
#include <chrono>

#include "modbus/framing.h"
#include "platform/deadline.h"

namespace modbus {
namespace {

constexpr int kFallbackRate = 1200;
constexpr uint32_t kOpenReadTimeoutMs = 3000;
constexpr size_t kDrainBytes = 512;
// Start of an RTU reply: enough to tell an exception reply (the whole of it) from a normal one,
// and to read a read reply's byte count.
constexpr size_t kRtuHead = RtuFrameLength(kExceptionReplyLength);

int UsableRate(int rate) {
    return rate > 0 ? rate : kFallbackRate;
}

// A read that never claims more than it was asked for.
size_t ReadUpTo(CByteTransport& port, uint8_t* buffer, size_t n) {
    return n == 0 ? 0 : std::min(port.Read(buffer, n), n);
}

}  // namespace

uint32_t SerialReplyTimeout(uint32_t baseMs, size_t bytes, int rate) {
    return baseMs + static_cast<uint32_t>(uint64_t{bytes} * 17000 / UsableRate(rate));
}

uint32_t RtuSilentPause(int rate) {
    return 120000 / UsableRate(rate) + 1;
}

CSerialLink::CSerialLink(CByteTransport& port, int timeoutRate)
    : m_port(port), m_timeoutRate(timeoutRate) {}

void CSerialLink::Open(const LineSettings& line) {
    m_port.Open(line);
    m_port.SetReadTimeout(kOpenReadTimeoutMs);
}

void CSerialLink::Close() {
    m_port.Close();
}

uint16_t CSerialLink::SendRequest(std::span<const uint8_t> pdu) {
    m_unit = pdu.empty() ? 0 : pdu[0];
    // Whatever a late reply left on the line must not be taken for the answer to this request.
    m_port.SetReadTimeouts(1, 0);
    uint8_t stale[kDrainBytes];
    TapStale(std::span<const uint8_t>(stale, ReadUpTo(m_port, stale, sizeof stale)));
    const std::vector<uint8_t> frame = Frame(pdu);
    m_port.Write(frame.data(), frame.size());
    TapSent(frame);
    return 0;
}

void CSerialLink::SetReplyTimeout(uint32_t baseMs, size_t bytes) {
    m_replyTimeoutMs = SerialReplyTimeout(baseMs, bytes, m_timeoutRate);
    m_port.SetReadTimeout(m_replyTimeoutMs);
}

uint32_t CSerialLink::ContinueWait(int64_t startUs) {
    // The one deadline of the reply wait, on the link's clock (the test's own, in the tests).
    const auto at = [](int64_t us) {
        return platform::CDeadline::Clock::time_point(std::chrono::microseconds(us));
    };
    const int left =
        platform::CDeadline::After(std::chrono::milliseconds(m_replyTimeoutMs), at(startUs))
            .RemainingMs(at(NowUs()));
    if (left <= 0) return 0;
    m_port.SetReadTimeout(static_cast<uint32_t>(left));
    return static_cast<uint32_t>(left);
}

CRtuLink::CRtuLink(CByteTransport& port, int timeoutRate, int pauseRate, const SleepFunction& sleep)
    : CSerialLink(port, timeoutRate), m_pauseRate(pauseRate), m_sleep(sleep) {}

std::vector<uint8_t> CRtuLink::Frame(std::span<const uint8_t> pdu) const {
    return RtuFrame(pdu);
}

std::vector<uint8_t> CRtuLink::ReadFrame(size_t replyLength, bool& whole) {
    const size_t want = RtuFrameLength(replyLength);
    std::vector<uint8_t> frame(std::max(want, kRtuHead), 0);
    const size_t head = std::min(kRtuHead, want);
    size_t got = ReadUpTo(m_port, frame.data(), head);
    if (got == head) {
        size_t total = want;
        if (frame[1] & EXCEPTION_BIT)
            total = kRtuHead;
        else if (IsForeign(frame))
            total = RtuFrameLength(AnnouncedReplyLength(std::span(frame).first(head)));
        if (total > frame.size()) frame.resize(total);
        if (total > got) got += ReadUpTo(m_port, frame.data() + got, total - got);
        frame.resize(got);
        whole = got == total;
        return frame;
    }
    frame.resize(got);
    whole = false;
    return frame;
}

LinkReply CRtuLink::ReceiveReply(std::span<uint8_t> reply) {
    const int64_t startUs = NowUs();
    bool whole = false;
    std::vector<uint8_t> frame = ReadFrame(reply.size(), whole);
    std::vector<uint8_t> taken = frame;  // every frame of this wait, for the record
    // Another unit's whole, correct frame is not our reply: the wait goes on, within its time.
    while (whole && IsForeign(frame) && RtuCrcOk(frame)) {
        frame.clear();
        whole = false;
        if (ContinueWait(startUs) == 0) break;
        frame = ReadFrame(reply.size(), whole);
        taken.insert(taken.end(), frame.begin(), frame.end());
    }
    TapReceived(taken);

    const size_t got = frame.size();
    const size_t payload = got >= 2 ? got - 2 : got;
    const size_t kept = std::min(payload, reply.size());
    std::copy_n(frame.begin(), kept, reply.begin());
    // A complete frame must carry its CRC, an exception reply included: a corrupted byte must
    // never pass for a device's answer, least of all for a protection exception.
    if (whole && !RtuCrcOk(frame)) return {kept, 0, LinkReply::CHECKSUM};
    if (m_sleep) m_sleep(RtuSilentPause(m_pauseRate));
    return {kept, 0, LinkReply::NONE};
}

std::vector<uint8_t> CAsciiLink::Frame(std::span<const uint8_t> pdu) const {
    return AsciiFrame(pdu);
}

std::vector<uint8_t> CAsciiLink::ReadFrame(int64_t startUs, bool firstFrame) {
    std::vector<uint8_t> chars;
    for (bool first = firstFrame;; first = false) {
        const size_t need = AsciiCharsToFrameEnd(chars);
        if (need == 0) return chars;
        // Each read asks for no more than could end the frame, so the reply ends at its CR LF
        // and a short (exception) reply does not wait out the time-out.
        if (!first && ContinueWait(startUs) == 0) return chars;
        const size_t before = chars.size();
        chars.resize(before + need);
        const size_t got = ReadUpTo(m_port, chars.data() + before, need);
        chars.resize(before + got);
        if (got < need) return chars;  // the time-out ran out
    }
}

LinkReply CAsciiLink::ReceiveReply(std::span<uint8_t> reply) {
    const int64_t startUs = NowUs();
    std::vector<uint8_t> taken;  // every frame of this wait, for the record
    for (bool first = true;; first = false) {
        const std::vector<uint8_t> chars = ReadFrame(startUs, first);
        taken.insert(taken.end(), chars.begin(), chars.end());
        const size_t got = chars.size();
        if (got < 2 || chars[got - 2] != '\r' || chars[got - 1] != '\n') {
            TapReceived(taken);
            return {0, 0, got < 2 ? LinkReply::NONE : LinkReply::MALFORMED};
        }
        std::vector<uint8_t> pdu;
        const AsciiStatus status =
            (got - 2) / 2 == 0 ? AsciiStatus::Ok : AsciiDecodeReply(chars, pdu);
        // Another unit's well-formed frame is not our reply: the wait goes on, within its time.
        if (status == AsciiStatus::Ok && IsForeign(pdu)) continue;
        TapReceived(taken);
        switch (status) {
            case AsciiStatus::Malformed:
                return {0, 0, LinkReply::MALFORMED};
            case AsciiStatus::LrcMismatch:
                return {0, 0, LinkReply::CHECKSUM};
            case AsciiStatus::Ok:
                break;
        }
        const size_t kept = std::min(pdu.size(), reply.size());
        std::copy_n(pdu.begin(), kept, reply.begin());
        return {kept, 0, LinkReply::NONE};
    }
}

}  // namespace modbus
