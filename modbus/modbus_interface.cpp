/*
 * Drives a Modbus master over one link chosen from the connection mode: serial RTU or ASCII over
 * the given byte transport, or a TCP or UDP network link. Reads and writes are split into blocks
 * within the mode's block size and the protocol limits. RunBlock retries Attempt up to the mode's
 * attempt count and has the link Recover after a failure. Attempt sends a request, receives the
 * reply, judges it with CheckReply and reports it to the traffic recorder before raising any
 * error. A rebuilt link stays closed until Open.
 */
#include "modbus/modbus_interface.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "app/private_exception.h"
#include "concurrency/timer_thread.h"
#include "modbus/framing.h"
#include "modbus/network_link.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace {

constexpr std::string_view kReadLabel = "ReadHoldingRegisters";
constexpr std::string_view kWriteLabel = "WriteMultipleRegisters";
constexpr uint32_t kReadBaseTimeoutMs = 1000;
constexpr uint32_t kWriteBaseTimeoutMs = 4000;
// Added to the request and reply sizes when the link's reply time-out is set.
constexpr size_t kChecksumBytes = 4;  // the CRCs of request and reply
// One past the highest register address: a range may end exactly at it, so address 0xFFFF with
// count 1 passes.
constexpr int kAddressSpace = 0x10000;
// Device exception codes that CheckReply turns into PROTECTED instead of EXCEPTION, so RunBlock
// does not retry them.
constexpr int kProtectCodeLocked = 20;
constexpr int kProtectCodePassword = 21;

void TraceLine(const std::string& line) {
    if (platform::TraceEnabled()) platform::Trace(line);
}

void SleepFor(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A caller's range must fit the address space and the words it hands over.
void CheckRange(int address, int count, size_t words) {
    // Example: address 100 with count 10 and a span of 8 words throws, as does any negative
    // address; count is positive here, since both callers return early for zero or less.
    if (address < 0 || address + count > kAddressSpace || static_cast<size_t>(count) > words)
        throw std::invalid_argument("register range outside the buffer or the address space");
}

modbus::TrafficFraming FramingOf(ModeTraits::Link link) {
    switch (link) {
        case ModeTraits::SERIAL_ASCII:
            return modbus::TrafficFraming::ASCII;
        case ModeTraits::NETWORK_TCP:
            return modbus::TrafficFraming::TCP;
        case ModeTraits::NETWORK_UDP:
            return modbus::TrafficFraming::UDP;
        case ModeTraits::SERIAL_RTU:
            break;
    }
    return modbus::TrafficFraming::RTU;
}

}  // namespace

// Any mode not listed gets the default serial RTU traits.
ModeTraits TraitsOfMode(int mode) {
    switch (mode) {
        case MODE_TCP:
            return {ModeTraits::NETWORK_TCP, -1, 10000, 3, 0};
        case MODE_RTU_SLOW:
            return {ModeTraits::SERIAL_RTU, 1, 8, 10, 1200};
        case MODE_UDP_BROADCAST:
            return {ModeTraits::NETWORK_UDP, -1, 10000, 3, 0};
        case MODE_ASCII:
            return {ModeTraits::SERIAL_ASCII, -1, 10000, 3, 0};
        default:
            return {ModeTraits::SERIAL_RTU, -1, 10000, 3, 0};
    }
}

CModbusInterface::CModbusInterface(const ComSettings& settings,
                                   std::unique_ptr<CByteTransport> serial)
    : m_settings(settings),
      m_serial(std::move(serial)),
      m_sleep(SleepFor),
      m_tcpReplyMs(modbus::kNetworkReplyTimeoutMs),
      m_broadcastWaitMs(modbus::kBroadcastWaitMs) {
    // Checked whatever the mode, since a later SetSettings may choose a serial link that binds to
    // this transport, and Close always closes it.
    if (!m_serial) throw std::invalid_argument("the master needs a serial transport");
    RebuildLink();
}

CModbusInterface::~CModbusInterface() {
    Close();
}

void CModbusInterface::SetSettings(const ComSettings& settings) {
    // Closed first, so the line of the link about to be replaced is not left open; the new link
    // stays closed until Open.
    Close();
    m_settings = settings;
    RebuildLink();
}

void CModbusInterface::SetNetworkTimeouts(uint32_t tcpReplyMs, uint32_t broadcastWaitMs) {
    Close();
    m_tcpReplyMs = tcpReplyMs;
    m_broadcastWaitMs = broadcastWaitMs;
    RebuildLink();
}

void CModbusInterface::RebuildLink() {
    m_traits = TraitsOfMode(m_settings.Mode);
    const int rate = m_settings.BaudRate();
    // A zero time-out rate in the traits makes the time-outs follow the configured baud rate.
    const int timeoutRate = m_traits.timeoutRate ? m_traits.timeoutRate : rate;
    switch (m_traits.link) {
        case ModeTraits::SERIAL_RTU:
            m_link = std::make_unique<modbus::CRtuLink>(*m_serial, timeoutRate, rate, m_sleep);
            break;
        case ModeTraits::SERIAL_ASCII:
            m_link = std::make_unique<modbus::CAsciiLink>(*m_serial, timeoutRate);
            break;
        case ModeTraits::NETWORK_TCP:
            m_link = std::make_unique<modbus::CTcpLink>(*this, m_cancel, m_tcpReplyMs);
            break;
        case ModeTraits::NETWORK_UDP:
            m_link = std::make_unique<modbus::CUdpLink>(m_cancel, m_broadcastWaitMs);
            break;
    }
    // Each new link gets the tap, and the tap, the recorder's clock and its framing are set
    // together, so records stay consistent after a mode change.
    m_tap.clock = &m_recorder.Clock();
    m_link->AttachTap(&m_tap);
    m_recorder.SetFraming(FramingOf(m_traits.link));
}

CModbusLink& CModbusInterface::Link() {
    return *m_link;
}

void CModbusInterface::Open() {
    Close();
    Link().Open(LineSettingsOf(m_settings));
    // A freshly opened line holds nothing left from an earlier failed exchange, so no Recover is
    // needed before the next request.
    m_recover = false;
}

void CModbusInterface::Close() {
    if (m_link) m_link->Close();
    if (m_serial) m_serial->Close();
}

void CModbusInterface::Cancel() {
    // The flag is read by RunBlock after each attempt and is shared with the network links, which
    // are built with a reference to it.
    m_cancel = true;
    if (m_link) m_link->Cancel();
}

void CModbusInterface::Update(CObservable* source) {
    // Only the watchdog of an open Modbus/TCP connection notifies the master.
    if (dynamic_cast<CTimerThread*>(source) && m_traits.link == ModeTraits::NETWORK_TCP && m_link &&
        m_link->IsBlocking())
        m_link->CancelBlockingCall();
}

uint8_t CModbusInterface::UnitIdentifier() const {
    // A fixed unit in the traits, when not negative, overrides the configured address; only the
    // low byte is sent, so 0x101 gives unit 1.
    const int unit = m_traits.fixedUnit >= 0 ? m_traits.fixedUnit : m_settings.Address;
    return static_cast<uint8_t>(unit & 0xFF);
}

bool CModbusInterface::ReadHoldingRegisters(int address, int count, std::span<uint16_t> out) {
    if (count <= 0) return true;
    CheckRange(address, count, out.size());
    const int block = std::min(m_traits.blockSize, modbus::kMaxReadCount);
    // Example: count 300 with a block of 125 sends reads at address, address + 125 and address +
    // 250, of 125, 125 and 50 registers.
    for (int index = 0; index < count; index += block) {
        const int n = std::min(block, count - index);
        const int at = address + index;
        TraceLine(platform::FormatC("ReadHoldingRegisters: adrs=%d size=%d", at + 1, n));
        const Exchange exchange{kReadLabel,
                                at,
                                n,
                                modbus::ReadRequest(UnitIdentifier(), static_cast<uint16_t>(at),
                                                    static_cast<uint8_t>(n)),
                                kReadBaseTimeoutMs,
                                true};
        // Sized to the exact reply; CheckReply accepts only that length with a matching byte
        // count, so the words read below lie within it.
        std::vector<uint8_t> reply(modbus::ExpectedReplyLength(exchange.request));
        RunBlock(exchange, reply);
        const uint8_t* words = reply.data() + modbus::kReadReplyHead;
        // Registers arrive high byte first.
        for (int k = 0; k < n; ++k)
            out[index + k] = static_cast<uint16_t>(words[2 * k] << 8 | words[2 * k + 1]);
    }
    return true;
}

bool CModbusInterface::WriteMultipleRegisters(int address, int count,
                                              std::span<const uint16_t> in) {
    return WriteRegisters(modbus::FC_WRITE_MULTIPLE_REGISTERS, address, count, in);
}

bool CModbusInterface::WriteAuthentication(int address, int count, std::span<const uint16_t> in) {
    return WriteRegisters(modbus::FC_WRITE_AUTHENTICATION, address, count, in);
}

bool CModbusInterface::WriteRegisters(uint8_t function, int address, int count,
                                      std::span<const uint16_t> in) {
    if (count <= 0) return true;
    CheckRange(address, count, in.size());
    // At most kMaxWriteCount registers per block, so the count and the byte count 2 x count each
    // fit a single byte of the request.
    const int block = std::min(m_traits.blockSize, modbus::kMaxWriteCount);
    for (int index = 0; index < count; index += block) {
        const int n = std::min(block, count - index);
        const int at = address + index;
        // Only address and count: a function 68 block holds the password.
        TraceLine(platform::FormatC("WriteMultipleRegisters: adrs=%d size=%d", at + 1, n));
        const Exchange exchange{
            kWriteLabel,
            at,
            n,
            modbus::WriteRequest(UnitIdentifier(), function, static_cast<uint16_t>(at),
                                 in.subspan(index, n)),
            kWriteBaseTimeoutMs,
            false};
        std::vector<uint8_t> reply(modbus::ExpectedReplyLength(exchange.request));
        RunBlock(exchange, reply);
    }
    return true;
}

void CModbusInterface::RunBlock(const Exchange& exchange, std::span<uint8_t> reply) {
    m_cancel = false;
    // Example with three attempts: a time-out on the first two marks the link for recovery, each
    // retry is noted, and Recover runs before it; a third failure is rethrown. A protect refusal
    // is rethrown at once, and exceptions other than CPrivateException leave without a retry or a
    // recovery mark.
    for (int attempt = 1;; ++attempt) {
        try {
            if (attempt > 1) m_recorder.NoteRetry(attempt, m_traits.attempts);
            if (m_recover) {
                m_recover = false;
                Link().Recover();
            }
            Attempt(exchange, reply, attempt);
            // A read ends as soon as its reply is in; a write's block is done on the device.
            if (exchange.cancelAfterReply && CancelRequested()) throw CPrivateException();
            return;
        } catch (const CPrivateException& e) {
            // The user asked to stop: say so, not what the last attempt ran into.
            if (CancelRequested()) throw CPrivateException();
            // What is left of a failed exchange must not meet the next request, in this block or
            // the next; a refusal for the password is a whole, clean answer.
            if (!e.IsProtect()) m_recover = true;
            if (e.IsProtect() || attempt >= m_traits.attempts) throw;
        }
    }
}

void CModbusInterface::Attempt(const Exchange& exchange, std::span<uint8_t> reply, int attempt) {
    CModbusLink& link = Link();
    // Zeroed so that nothing from an earlier attempt can be read as part of this reply.
    std::fill(reply.begin(), reply.end(), 0);
    m_tap.keepBytes = m_recorder.Recording();
    m_tap.receivedUs = 0;
    // The byte buffers are kept, and so cleared, only while recording.
    if (m_tap.keepBytes) {
        m_tap.stale.clear();
        m_tap.sent.clear();
        m_tap.received.clear();
    }
    const uint16_t transaction = link.SendRequest(exchange.request);
    // Stamped after SendRequest returns; the reply's arrival is measured from here.
    const int64_t sentUs = m_recorder.Clock().MonotonicUs();
    m_recorder.NoteRequest(RecordedOf(exchange), m_tap, sentUs);
    // The time-out grows with the bytes on the line: the request, the expected reply and both
    // checksums.
    link.SetReplyTimeout(exchange.baseTimeoutMs,
                         exchange.request.size() + reply.size() + kChecksumBytes);
    const LinkReply got = link.ReceiveReply(reply);
    // The link may stamp the arrival through the tap; when it did not, the end of ReceiveReply
    // stands for it.
    if (m_tap.receivedUs == 0) m_tap.receivedUs = m_recorder.Clock().MonotonicUs();
    const Verdict verdict = CheckReply(exchange, reply, got, transaction);
    // Recorded before any error is thrown, so failed attempts appear in the record too.
    m_recorder.NoteReply(RecordedOf(exchange), OutcomeOf(verdict.reason), verdict.code, m_tap,
                         sentUs, attempt, m_traits.attempts);
    if (verdict.reason != REPLY_OK) RaiseCommError(exchange, verdict.reason, verdict.code);
}

CModbusInterface::Verdict CModbusInterface::CheckReply(const Exchange& exchange,
                                                       std::span<const uint8_t> reply,
                                                       const LinkReply& got,
                                                       uint16_t transaction) const {
    const std::vector<uint8_t>& request = exchange.request;
    auto invalid = [] {
        TraceLine("Invalid response");
        return Verdict{INVALID_RESPONSE};
    };
    // Link faults are judged first, then an empty reply as a time-out, then the transaction, the
    // unit and function, an exception reply, and last the exact length and the byte count.
    if (got.fault == LinkReply::CHECKSUM) return {CRC_ERROR};
    if (got.fault == LinkReply::MALFORMED) return invalid();
    if (got.fault == LinkReply::CLOSED) {
        TraceLine("Connection closed");
        return {CONNECTION_CLOSED};
    }
    if (got.fault == LinkReply::BAD_LENGTH) {
        TraceLine("Invalid length");
        return {INVALID_LENGTH};
    }
    if (got.length == 0) {
        TraceLine("Timeout");
        return {TIMEOUT};
    }
    if (got.transaction != transaction) {
        TraceLine("Invalid transaction");
        return {INVALID_TRANSACTION, got.transaction};
    }
    // Only the asked unit's answer to the asked function: anything else would put another
    // device's registers, or another request's answer, in this one's place. (The serial links
    // have already passed over other units' frames; over the network the unit is refused.)
    if (reply[0] != request[0] ||
        (got.length >= 2 && (reply[1] & ~modbus::EXCEPTION_BIT) != request[1]))
        return invalid();
    // More than two bytes are needed before reply[2] holds the exception code.
    if (got.length > 2 && (reply[1] & modbus::EXCEPTION_BIT)) {
        const int code = reply[2];
        TraceLine(platform::FormatC("Exception %d", code));
        if (code == kProtectCodeLocked || code == kProtectCodePassword) return {PROTECTED, code};
        return {EXCEPTION, code};
    }
    // Exactly the expected length: a short or long answer must never pass for the registers.
    if (got.length != reply.size()) return invalid();
    // A read must announce the registers it carries; a write's echo is relied on for its length
    // only.
    if (request[1] == modbus::FC_READ_HOLDING_REGISTERS &&
        size_t{reply[2]} != reply.size() - modbus::kReadReplyHead)
        return invalid();
    // Reaching here for a read of 2 registers, for example, means a 7-byte reply whose byte count
    // is 4.
    return {};
}

// ---- what the record hears ----

void CModbusInterface::SetTrafficClock(const modbus::CTrafficClock& clock) {
    // The tap is pointed at the same clock, so sent and received times come from one source.
    m_recorder.SetClock(clock);
    m_tap.clock = &clock;
}

modbus::RecordedRequest CModbusInterface::RecordedOf(const Exchange& exchange) {
    return {exchange.request[1], exchange.address, exchange.count};
}

modbus::ReplyOutcome CModbusInterface::OutcomeOf(Reason reason) {
    switch (reason) {
        // A protect refusal is recorded as an ordinary exception reply.
        case EXCEPTION:
        case PROTECTED:
            return modbus::ReplyOutcome::EXCEPTION;
        case TIMEOUT:
            return modbus::ReplyOutcome::TIMEOUT;
        case CRC_ERROR:
            return modbus::ReplyOutcome::CHECKSUM_ERROR;
        case INVALID_RESPONSE:
            return modbus::ReplyOutcome::INVALID_REPLY;
        case INVALID_TRANSACTION:
            return modbus::ReplyOutcome::INVALID_TRANSACTION;
        case CONNECTION_CLOSED:
            return modbus::ReplyOutcome::CONNECTION_CLOSED;
        case INVALID_LENGTH:
            return modbus::ReplyOutcome::INVALID_LENGTH;
        case REPLY_OK:
            break;
    }
    return modbus::ReplyOutcome::OK;
}

void CModbusInterface::RaiseCommError(const Exchange& exchange, Reason reason,
                                      int exceptionCode) const {
    // Thrown before the message table is used, so PROTECTED needs no key in it.
    if (reason == PROTECTED) throw CPrivateException(std::string(CPrivateException::kProtect));
    // Indexed by Reason; only the exception text takes an insert, the others ignore it.
    static constexpr std::string_view kReasonKeys[] = {
        "mbio.timeout",  "mbio.invalid_transaction", "mbio.invalid_response",
        "mbio.crcerr",   "mbio.exception",           "mbio.closed",
        "mbio.badlength"};
    const std::string why = g_resources.Message(kReasonKeys[reason], {int32_t{exceptionCode}});
    // Only a time-out and a device exception get their own error kind; every other reason is a
    // communication error.
    const ErrorKind kind = reason == TIMEOUT     ? ERR_TIMEOUT
                           : reason == EXCEPTION ? ERR_DEVICE_EXCEPTION
                                                 : ERR_COMMUNICATION;
    // The message receives the label, the one-based address, the count and the reason text.
    throw CPrivateException(
        kind, CPrivateException::Key{"mbio.message"},
        {std::string(exchange.label), int32_t{exchange.address + 1}, int32_t{exchange.count}, why});
}
