// The master's traffic record and statistics on a fake line with a fake clock: the exact entries
// of each kind of exchange, the password never in a record, and counts that match what the line
// did to the replies.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "modbus/framing.h"
#include "modbus/modbus_interface.h"
#include "modbus/traffic.h"
#include "model/dev_types.h"
#include "scripted_line.h"
#include "session/device_session.h"
#include "test_support.h"
#include "tools/devsim/device_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;
using modbus::TrafficDirection;
using modbus::TrafficEntry;
using modbus::TrafficKind;

// Time passes only on the line: a reply takes a few milliseconds, a silent wait its whole
// time-out.
class FakeClock : public modbus::CTrafficClock {
public:
    // Both times come from now alone, which only the line's elapse hook advances; wallUs is
    // kWallAtZero plus now, so an entry's wallUs minus monotonicUs is always kWallAtZero.
    int64_t MonotonicUs() const override { return now; }
    int64_t WallUs() const override { return kWallAtZero + now; }
    static constexpr int64_t kWallAtZero = 1796998074123456;  // 2026-12-11T14:07:54.123456Z
    // Microseconds since the fake start.
    int64_t now = 0;
};

using testing_support::ScriptedLine;

struct Recorder : modbus::CTrafficListener {
    // Keeps every entry in the order the master reports it; tests clear the list between cases.
    void OnTraffic(const TrafficEntry& e) override { entries.push_back(e); }
    std::vector<TrafficEntry> entries;
};

// (direction, bytes, meaning) of an entry, for readable comparisons.
struct Seen {
    const char* dir;
    std::string bytes;
    std::string meaning;
    // Defaulted equality compares all three fields, and the operator<< below lets gtest print a
    // mismatched entry readably.
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.dir << " [" << s.bytes << "] " << s.meaning;
}
// Any direction other than TX and RX shows as "--", which is how notes such as time-outs and
// retries appear.
std::vector<Seen> Summary(const std::vector<TrafficEntry>& entries) {
    std::vector<Seen> out;
    for (const auto& e : entries) {
        const char* dir = e.direction == TrafficDirection::TX   ? "TX"
                          : e.direction == TrafficDirection::RX ? "RX"
                                                                : "--";
        out.push_back({dir, e.bytes, e.meaning});
    }
    return out;
}

Bytes Rtu(const Bytes& pdu) {
    return modbus::RtuFrame(pdu);
}

std::string Hex(const Bytes& b) {
    return modbus::HexBytes(b);
}

class TrafficRecord : public testing::Test {
protected:
    void SetUp() override { testing_support::LoadEnglish(); }

    // Each call builds a new master over a new scripted line and replaces the previous one, while
    // the clock and recorder carry over, so a test running several cases clears recorder.entries
    // itself.
    CModbusInterface& Master(int mode = MODE_RTU) {
        ComSettings s;
        s.Mode = mode;
        s.Address = 1;
        s.Baudrate = 5;  // 38400 bit/s
        auto line = std::make_unique<ScriptedLine>();
        // A silent read takes its whole time-out, a reply a few milliseconds.
        line->elapse = [this](size_t, size_t available, uint32_t timeoutMs) {
            clock.now += available == 0 ? int64_t{timeoutMs} * 1000 : 2000;
        };
        // Kept as a raw pointer because ownership of the line moves into the master; it is valid
        // only while that master lives.
        m_line = line.get();
        master = std::make_unique<CModbusInterface>(s, std::move(line));
        // Pauses between attempts cost nothing here, not even fake time, since this function
        // leaves the clock alone.
        master->SetSleepFunction([](uint32_t) {});
        master->SetTrafficClock(clock);
        master->AddTrafficListener(&recorder);
        return *master;
    }
    ScriptedLine& Line() { return *m_line; }

    FakeClock clock;
    Recorder recorder;
    std::unique_ptr<CModbusInterface> master;

private:
    ScriptedLine* m_line = nullptr;
};

TEST_F(TrafficRecord, EachKindOfExchangeGivesItsEntries) {
    // The read reply holds byte count 8 and the four registers 1, 2, 3 and 4; the write echo
    // repeats start 0x0BB8, which is 3000, and count 2.
    const Bytes readReply = Rtu({1, 3, 8, 0, 1, 0, 2, 0, 3, 0, 4});
    const Bytes writeEcho = Rtu({1, 16, 0x0B, 0xB8, 0, 2});
    // Function code 0x83 is 3 with the high bit set, which marks a Modbus exception, here with
    // code 2.
    const Bytes exception = Rtu({1, 0x83, 2});
    Bytes corrupted = readReply;
    // Flipping every bit of the last CRC byte makes the frame fail its checksum while keeping its
    // length.
    corrupted.back() ^= 0xFF;
    // Registers are zero-based in the request and shown one-based in the meanings, so 3000 for 4
    // registers reads as 3001–3004.
    const std::string readFrame = Hex(modbus::RtuFrame(modbus::ReadRequest(1, 3000, 4)));
    std::vector<uint16_t> words(4);
    const uint16_t values[2] = {0x1234, 0x5678};

    struct Case {
        const char* name;
        std::vector<Bytes> replies;
        std::function<void(CModbusInterface&)> call;
        std::vector<Seen> expected;
    };
    const std::vector<Case> cases = {
        {"read",
         {readReply},
         [&](CModbusInterface& m) { m.ReadHoldingRegisters(3000, 4, words); },
         {{"TX", readFrame, "read 3001–3004 (4 registers)"},
          {"RX", Hex(readReply), "reply 4 registers"}}},
        {"write",
         {writeEcho},
         [&](CModbusInterface& m) { m.WriteMultipleRegisters(3000, 2, values); },
         {{"TX", Hex(modbus::RtuFrame(modbus::WriteRequest(1, 16, 3000, values))),
           "write 3001–3002 (2 registers)"},
          {"RX", Hex(writeEcho), "written 3001–3002 (2 registers)"}}},
        {"exception, then the retry succeeds",
         {exception, readReply},
         [&](CModbusInterface& m) { m.ReadHoldingRegisters(3000, 4, words); },
         {{"TX", readFrame, "read 3001–3004 (4 registers)"},
          {"RX", Hex(exception), "exception 2: illegal data address"},
          {"--", "", "retry, attempt 2 of 3"},
          {"TX", readFrame, "read 3001–3004 (4 registers)"},
          {"RX", Hex(readReply), "reply 4 registers"}}},
        {"time-out, then the retry succeeds",
         {{}, readReply},
         [&](CModbusInterface& m) { m.ReadHoldingRegisters(3000, 4, words); },
         {{"TX", readFrame, "read 3001–3004 (4 registers)"},
          // 1000 ms + 6 + 11 + 4 bytes (data units and CRCs) at 17 bit times each at 38400 bit/s.
          {"--", "", "time-out after 1009 ms, attempt 1 of 3"},
          {"--", "", "retry, attempt 2 of 3"},
          {"TX", readFrame, "read 3001–3004 (4 registers)"},
          {"RX", Hex(readReply), "reply 4 registers"}}},
        {"checksum error, then the retry succeeds",
         {corrupted, readReply},
         [&](CModbusInterface& m) { m.ReadHoldingRegisters(3000, 4, words); },
         {{"TX", readFrame, "read 3001–3004 (4 registers)"},
          {"RX", Hex(corrupted), "checksum error"},
          {"--", "", "retry, attempt 2 of 3"},
          {"TX", readFrame, "read 3001–3004 (4 registers)"},
          {"RX", Hex(readReply), "reply 4 registers"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh master per case, so each starts with an empty script and at attempt 1; an empty
        // Bytes in replies is a silent line that times out.
        auto& m = Master();
        for (const Bytes& r : c.replies) Line().replies.push_back(r);
        c.call(m);
        EXPECT_EQ(Summary(recorder.entries), c.expected);
        // Cleared by hand, since the recorder outlives the master rebuilt for the next case.
        recorder.entries.clear();
    }
}

TEST_F(TrafficRecord, EntriesCarryTimesAndErrorsAreMarked) {
    auto& m = Master();
    // Three silent replies make all three attempts in MODE_RTU time out, so the call gives up and
    // throws.
    Line().replies = {{}, {}, {}};
    std::vector<uint16_t> words(1);
    EXPECT_THROW(m.ReadHoldingRegisters(3003, 1, words), CPrivateException);

    ASSERT_EQ(recorder.entries.size(), 8u);  // three requests, three time-outs, two retries
    const TrafficEntry& tx = recorder.entries[0];
    // Order: TX, time-out, retry, TX, time-out, retry, TX, time-out.
    const TrafficEntry& timeout = recorder.entries[1];
    EXPECT_FALSE(tx.IsError());
    EXPECT_TRUE(timeout.IsError());
    EXPECT_EQ(timeout.kind, TrafficKind::TIMEOUT);
    // The response time runs from the request to the end of the silent read.
    EXPECT_EQ(timeout.responseUs, timeout.monotonicUs - tx.monotonicUs);
    EXPECT_EQ(timeout.wallUs - timeout.monotonicUs, FakeClock::kWallAtZero);
    // 1006 ms is 1000 ms plus the line time of 15 bytes (a 6-byte request unit, a 5-byte reply
    // unit for one register and 4 CRC bytes) at 17 bit times each: 255 bit times, 6.6 ms at 38400
    // bit/s, shown in whole milliseconds.
    EXPECT_EQ(recorder.entries.back().meaning, "time-out after 1006 ms, attempt 3 of 3");
    // The request is stamped 1,000 µs after the clock's zero and the time-out 1,007,000 µs after
    // it, 1006 ms later; register 3003 is 0B BB in the frame and 3004 in the meaning, and the
    // time-out line has no bytes.
    EXPECT_EQ(modbus::FormatTrafficLine(tx),
              "2026-12-11T14:07:54.124456Z TX 01 03 0B BB 00 01 F6 0B  read 3004 (1 register)");
    EXPECT_EQ(modbus::FormatTrafficLine(timeout),
              "2026-12-11T14:07:55.130456Z --   time-out after 1006 ms, attempt 1 of 3");
}

TEST_F(TrafficRecord, PasswordDataIsMaskedInEveryFraming) {
    const uint16_t password[8] = {0x7333, 0x6372, 0x6574, 0, 0, 0, 0, 0};
    // Sixteen masked bytes, one " **" each.
    const std::string masked16 = " ** ** ** ** ** ** ** ** ** ** ** ** ** ** ** **";
    struct Case {
        int mode;
        Bytes echo;
        std::string expected;  // the request as recorded
    };
    // In RTU the head stays readable (address 01, function 0x44, start 0, count 8, byte count
    // 0x10) while the sixteen data bytes and both CRC bytes are masked; in ASCII the head's 14 hex
    // digits stay, while the 32 data digits and 2 LRC digits are masked and CR LF is kept.
    const Case cases[] = {
        {MODE_RTU, Rtu({1, 68, 0, 0, 0, 8}),
         "01 44 00 00 00 08 10" + masked16 + " ** **"},  // the CRC would betray the password
        {MODE_ASCII,
         {':', '0', '1', '4', '4', '0', '0', '0', '0', '0', '0', '0', '8', 'B', '3', '\r', '\n'},
         // ':' and the digits of the head, then every digit of the data and of the LRC masked.
         "3A 30 31 34 34 30 30 30 30 30 30 30 38 31 30" + masked16 + masked16 + " ** ** 0D 0A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto& m = Master(c.mode);
        Line().replies.push_back(c.echo);
        m.WriteAuthentication(0, 8, password);
        // Two entries: the request and the device's echo.
        ASSERT_EQ(recorder.entries.size(), 2u);
        EXPECT_EQ(recorder.entries[0].bytes, c.expected);
        EXPECT_EQ(recorder.entries[0].meaning, "password 1–8 (8 registers)");
        for (const auto& e : recorder.entries) {
            // No entry may hold the first password word, either as raw bytes or as its hex digits
            // in ASCII framing.
            EXPECT_EQ(e.bytes.find("73 33"), std::string::npos);
            EXPECT_EQ(e.bytes.find("37 33 33 33"), std::string::npos);  // "7333" in ASCII
        }
        recorder.entries.clear();
    }
}

TEST_F(TrafficRecord, StatisticsMatchTheInjectedFaults) {
    testing_support::LoadEnglish();
    devsim::SimConfig config;
    config.entry = CDevType::FindModel("RB16KT5QA");
    // The simulator answers for the chosen model, so ReadFromDevice can run a whole upload against
    // it.
    devsim::CDeviceSim sim(config);
    // The device behind the line loses every third reply and spoils the checksum of every fifth
    // one it sends; the statistics must count exactly what the line did.
    auto lossy = std::make_unique<ScriptedLine>(sim);
    ScriptedLine& line = *lossy;
    int replies = 0, dropped = 0, corrupted = 0;
    // replies counts every reply frame, and the check for 3 comes before the one for 5, so of the
    // first 15 replies 3, 6, 9, 12 and 15 vanish while only 5 and 10 are spoiled.
    line.fault = [&](Bytes& frame) {
        if (++replies % 3 == 0) {
            ++dropped;
            return false;
        }
        if (replies % 5 == 0) {
            frame.back() ^= 0xFF;
            ++corrupted;
        }
        return true;
    };
    ComSettings s;
    s.Mode = MODE_RTU_SLOW;  // ten attempts per block: the upload gets through
    CModbusInterface m(s, std::move(lossy));
    m.SetSleepFunction([](uint32_t) {});
    TransferProgress progress;
    m.Open();
    // Session counts start here, before the upload.
    m.BeginStatisticsSession();
    ASSERT_NE(ReadFromDevice(m, progress), nullptr);

    const modbus::TrafficStatistics stats = m.SessionStatistics();
    ASSERT_GT(dropped, 0);
    ASSERT_GT(corrupted, 0);
    // Each frame the master wrote is one request, retries included.
    EXPECT_EQ(stats.requests, static_cast<uint64_t>(line.written.size()));
    // A dropped reply is silence on the line, so it must show as a time-out.
    EXPECT_EQ(stats.timeouts, static_cast<uint64_t>(dropped));
    EXPECT_EQ(stats.checksumErrors, static_cast<uint64_t>(corrupted));
    // Each lost or spoiled reply brings exactly one retry, and the finished upload shows no block
    // ran out of attempts.
    EXPECT_EQ(stats.retries, stats.timeouts + stats.checksumErrors);
    // Every request ends as exactly one of a good reply, a time-out or a checksum error.
    EXPECT_EQ(stats.replies, stats.requests - stats.timeouts - stats.checksumErrors);
    EXPECT_EQ(stats.exceptions, 0u);
    EXPECT_GT(stats.lastGoodReplyWallUs, 0);
    // Counted with nobody listening; the master's own totals include the session's.
    EXPECT_EQ(m.Statistics().requests, stats.requests);
    // A new session zeroes only the session counts; the master's totals keep the upload.
    m.BeginStatisticsSession();
    EXPECT_EQ(m.SessionStatistics().requests, 0u);
    EXPECT_EQ(m.Statistics().requests, stats.requests);
}

// With room for 3, five entries leave the newest three, 2, 3 and 4, and count the two overwritten
// ones as dropped; Take also empties the buffer.
TEST(TrafficBuffer, KeepsTheNewestUpToItsLimit) {
    modbus::CTrafficBuffer buffer(3);
    for (int i = 0; i < 5; ++i) {
        TrafficEntry e;
        e.meaning = std::to_string(i);
        buffer.OnTraffic(e);
    }
    const auto taken = buffer.Take();
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken.front().meaning, "2");
    EXPECT_EQ(buffer.Dropped(), 2u);
    EXPECT_TRUE(buffer.Take().empty());
}

// IsoTimestamp takes microseconds since the Unix epoch, negative values included, and
// GroupedNumber puts a comma between each group of three digits, so 999 gets none.
TEST(TrafficText, TimestampsAndNumbers) {
    testing_support::LoadEnglish();
    EXPECT_EQ(modbus::IsoTimestamp(0), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(modbus::IsoTimestamp(-1), "1969-12-31T23:59:59.999999Z");
    EXPECT_EQ(modbus::GroupedNumber(1203), "1,203");
    EXPECT_EQ(modbus::GroupedNumber(999), "999");
    EXPECT_EQ(modbus::GroupedNumber(1234567), "1,234,567");
}

}  // namespace
