/*
 * Implements the two Modbus serial framings and the request layouts. Crc16 and Lrc compute the
 * checksums, RtuFrame and RtuCrcOk wrap and check RTU frames, and AsciiFrame wraps ASCII frames.
 * One DecodeAscii routine serves both the lenient and the strict ASCII reading.
 * ExpectedReplyLength and AnnouncedReplyLength predict reply sizes, and AsciiCharsToFrameEnd uses
 * the latter on a partly received ASCII reply.
 */
#include "modbus/framing.h"

#include <array>

namespace modbus {
namespace {

// The high-byte and low-byte tables of the Modbus serial line CRC (reflected polynomial 0xA001),
// built at compile time; they equal the published tables entry for entry.
struct CrcTables {
    std::array<uint8_t, 256> hi{}, lo{};
};

constexpr CrcTables MakeCrcTables() {
    CrcTables t;
    for (unsigned i = 0; i < 256; ++i) {
        // Each index goes through eight shift-and-xor steps of the reflected CRC; the result's low
        // byte is stored in hi and its high byte in lo.
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        t.hi[i] = static_cast<uint8_t>(crc & 0xFF);
        t.lo[i] = static_cast<uint8_t>(crc >> 8);
    }
    return t;
}

constexpr CrcTables kCrc = MakeCrcTables();
// Checks a few entries at compile time, so a change to the generator fails the build instead of
// the checksums.
static_assert(kCrc.hi[1] == 0xC1 && kCrc.lo[1] == 0xC0 && kCrc.hi[255] == 0x40 &&
              kCrc.lo[255] == 0x40);

constexpr char kHex[] = "0123456789ABCDEF";

int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

uint16_t Crc16(std::span<const uint8_t> data) {
    // The register starts with both bytes set, and the byte held in hi is the one sent first,
    // which is why it ends up in the result's low byte.
    uint8_t hi = 0xFF, lo = 0xFF;
    for (uint8_t b : data) {
        uint8_t i = b ^ hi;
        hi = lo ^ kCrc.hi[i];
        lo = kCrc.lo[i];
    }
    return static_cast<uint16_t>((lo << 8) | hi);
}

uint8_t Lrc(std::span<const uint8_t> data) {
    uint8_t sum = 0;
    // Wraps modulo 256. Example: bytes 0x01 and 0x03 sum to 0x04, giving an LRC of 0xFC, so all
    // bytes plus the LRC sum to zero.
    for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
    return static_cast<uint8_t>(-sum);
}

std::vector<uint8_t> RtuFrame(std::span<const uint8_t> pdu) {
    std::vector<uint8_t> frame(pdu.begin(), pdu.end());
    uint16_t crc = Crc16(pdu);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

bool RtuCrcOk(std::span<const uint8_t> frame) {
    // A frame needs at least one data byte besides the two CRC bytes.
    if (frame.size() < 3) return false;
    uint16_t crc = Crc16(frame.first(frame.size() - 2));
    return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

std::vector<uint8_t> AsciiFrame(std::span<const uint8_t> pdu) {
    std::vector<uint8_t> frame;
    // Example: the data unit {0x01, 0x03} becomes ':' '0' '1' '0' '3' 'F' 'C' CR LF, which is 9
    // characters, as AsciiFrameLength(2) gives.
    frame.reserve(AsciiFrameLength(pdu.size()));
    frame.push_back(':');
    auto put = [&](uint8_t b) {
        frame.push_back(static_cast<uint8_t>(kHex[b >> 4]));
        frame.push_back(static_cast<uint8_t>(kHex[b & 0x0F]));
    };
    for (uint8_t b : pdu) put(b);
    put(Lrc(pdu));
    frame.push_back('\r');
    frame.push_back('\n');
    return frame;
}

namespace {

// ':' + digit pairs + CR LF, the last pair being the LRC.
AsciiStatus DecodeAscii(std::span<const uint8_t> frame, bool upperOnly, std::vector<uint8_t>& pdu) {
    pdu.clear();
    // The shortest accepted frame is ':', one digit pair and CR LF; that pair is the LRC alone, so
    // ':00' CR LF decodes to an empty data unit.
    if (frame.size() < 5 || frame[0] != ':' || frame[frame.size() - 2] != '\r' ||
        frame[frame.size() - 1] != '\n')
        return AsciiStatus::Malformed;
    const auto digits = frame.subspan(1, frame.size() - 3);
    if (digits.size() % 2 != 0) return AsciiStatus::Malformed;
    // In strict mode any character from 'a' on is refused, which rules out lower-case hex digits.
    auto value = [upperOnly](uint8_t c) { return upperOnly && c >= 'a' ? -1 : HexValue(c); };
    pdu.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        int h = value(digits[i]), l = value(digits[i + 1]);
        if (h < 0 || l < 0) return AsciiStatus::Malformed;
        pdu.push_back(static_cast<uint8_t>(h << 4 | l));
    }
    uint8_t lrc = pdu.back();
    pdu.pop_back();
    return Lrc(pdu) == lrc ? AsciiStatus::Ok : AsciiStatus::LrcMismatch;
}

}  // namespace

std::optional<std::vector<uint8_t>> AsciiDecode(std::span<const uint8_t> frame, bool* lrcOk) {
    std::vector<uint8_t> pdu;
    AsciiStatus status = DecodeAscii(frame, false, pdu);
    // A malformed frame leaves lrcOk true; only an LRC mismatch sets it false.
    if (lrcOk) *lrcOk = status != AsciiStatus::LrcMismatch;
    if (status != AsciiStatus::Ok) return std::nullopt;
    return pdu;
}

AsciiStatus AsciiDecodeReply(std::span<const uint8_t> frame, std::vector<uint8_t>& pdu) {
    return DecodeAscii(frame, true, pdu);
}

std::vector<uint8_t> ReadRequest(uint8_t unit, uint16_t address, uint8_t count) {
    // Example: unit 1, address 0x0010 and count 2 give {1, 3, 0x00, 0x10, 0, 2}; the quantity's
    // high byte is always 0.
    return {unit,
            FC_READ_HOLDING_REGISTERS,
            static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address & 0xFF),
            0,
            count};
}

std::vector<uint8_t> WriteRequest(uint8_t unit, uint8_t function, uint16_t address,
                                  std::span<const uint16_t> values) {
    const auto count = static_cast<uint8_t>(values.size());
    std::vector<uint8_t> pdu{
        unit, function, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF),
        0,    count,    static_cast<uint8_t>(2 * count)};
    for (uint16_t v : values) {
        pdu.push_back(static_cast<uint8_t>(v >> 8));
        pdu.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    return pdu;
}

size_t ExpectedReplyLength(std::span<const uint8_t> request) {
    // Example: a read of 10 registers expects 3 + 20 = 23 bytes. Any other request, including one
    // too short to hold a count, gets the write echo's 6.
    if (request.size() >= 6 && request[1] == FC_READ_HOLDING_REGISTERS)
        return kReadReplyHead + 2u * request[5];
    return kWriteReplyLength;
}

size_t AnnouncedReplyLength(std::span<const uint8_t> head) {
    if (head.size() < 2) return 0;
    // Example: {1, 0x83} gives 3; {1, 3} gives 0 until the byte count is known; {1, 3, 20} gives
    // 23.
    if (head[1] & EXCEPTION_BIT) return kExceptionReplyLength;
    if (head[1] != FC_READ_HOLDING_REGISTERS) return kWriteReplyLength;
    return head.size() < kReadReplyHead ? 0 : kReadReplyHead + head[2];
}

size_t AsciiCharsToFrameEnd(std::span<const uint8_t> chars) {
    // The longest reply: a read reply with the largest byte count a frame can announce.
    constexpr size_t kLongest = AsciiFrameLength(kReadReplyHead + 255);
    // Example: ':01' decodes head {1}, which announces nothing yet, so the shortest reply's 11
    // characters leave 8. ':010314' gives head {1, 3, 0x14}, a 23-byte unit of 51 characters,
    // leaving 44. Past that, with no CR LF yet, the result is 1 each time.
    const size_t n = chars.size();
    if ((n >= 2 && chars[n - 2] == '\r' && chars[n - 1] == '\n') || n >= kLongest) return 0;
    std::vector<uint8_t> head;
    for (size_t i = 1; i + 1 < n && head.size() < kReadReplyHead; i += 2) {
        const int high = HexValue(chars[i]), low = HexValue(chars[i + 1]);
        if (high < 0 || low < 0) break;
        head.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    const size_t announced = AnnouncedReplyLength(head);
    const size_t total = AsciiFrameLength(announced ? announced : kExceptionReplyLength);
    return total > n ? total - n : 1;
}

}  // namespace modbus
