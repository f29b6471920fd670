// Modbus RTU and Modbus ASCII over a byte transport.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "modbus/byte_transport.h"
#include "modbus/modbus_link.h"

namespace modbus {

using SleepFunction = std::function<void(uint32_t ms)>;

// Reply time-out: the base plus 17 bit times per byte at the rate.
uint32_t SerialReplyTimeout(uint32_t baseMs, size_t bytes, int rate);
// The silent interval after an RTU reply before the next request may go out.
uint32_t RtuSilentPause(int rate);

// The part shared by both framings: the drain before each request and the reply time-out.
class CSerialLink : public CModbusLink {
public:
    // timeoutRate sets the reply time-outs (a slow link may use less than the port's rate).
    CSerialLink(CByteTransport& port, int timeoutRate);

    void Open(const LineSettings& line) override;
    void Close() override;
    uint16_t SendRequest(std::span<const uint8_t> pdu) override;
    void SetReplyTimeout(uint32_t baseMs, size_t bytes) override;

protected:
    virtual std::vector<uint8_t> Frame(std::span<const uint8_t> pdu) const = 0;
    // Whether a checked frame's data unit comes from another unit than the one asked: on a bus
    // with several units such a frame is passed over and the wait goes on.
    bool IsForeign(std::span<const uint8_t> pdu) const { return !pdu.empty() && pdu[0] != m_unit; }
    // What is left of the reply time-out that began at startUs; 0 when it has run out. Set as the
    // read time-out before the wait goes on.
    uint32_t ContinueWait(int64_t startUs);
    CByteTransport& m_port;

private:
    int m_timeoutRate;
    uint32_t m_replyTimeoutMs = 0;
    uint8_t m_unit = 0;  // of the last request
};

class CRtuLink : public CSerialLink {
public:
    // pauseRate is the port's real rate; sleep waits the silent interval after each reply.
    CRtuLink(CByteTransport& port, int timeoutRate, int pauseRate, const SleepFunction& sleep);
    LinkReply ReceiveReply(std::span<uint8_t> reply) override;

protected:
    std::vector<uint8_t> Frame(std::span<const uint8_t> pdu) const override;

private:
    // Reads one frame: the awaited reply's length, or the length another unit's frame announces.
    // whole: it came to the end that its head tells (a CRC is due).
    std::vector<uint8_t> ReadFrame(size_t replyLength, bool& whole);

    int m_pauseRate;
    const SleepFunction& m_sleep;
};

class CAsciiLink : public CSerialLink {
public:
    using CSerialLink::CSerialLink;
    LinkReply ReceiveReply(std::span<uint8_t> reply) override;

protected:
    std::vector<uint8_t> Frame(std::span<const uint8_t> pdu) const override;

private:
    // Reads up to a frame's CR LF, never past it; what arrived when the time-out ran out first.
    // firstFrame: the reply time-out is still whole.
    std::vector<uint8_t> ReadFrame(int64_t startUs, bool firstFrame);
};

}  // namespace modbus
