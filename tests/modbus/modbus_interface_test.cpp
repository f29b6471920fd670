// The Modbus master over a scripted byte transport: framing on the wire, block splitting,
// retries, reply checks, error texts and cancellation, with no port and no real waiting.
#include "modbus/modbus_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/private_exception.h"
#include "modbus/framing.h"
#include "platform/trace.h"
#include "scripted_line.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing::HasSubstr;

using FakeTransport = testing_support::ScriptedLine;

// A scripted clock that the line's reads move on: a read that is served costs costUs, one that
// is not its whole time-out.
struct LineClock : modbus::CTrafficClock {
    int64_t nowUs = 1'000'000;
    int64_t MonotonicUs() const override { return nowUs; }
    int64_t WallUs() const override { return nowUs; }
    void Drive(FakeTransport& line, int64_t costUs) {
        line.elapse = [this, costUs](size_t asked, size_t available, uint32_t timeoutMs) {
            nowUs += available < asked ? int64_t{timeoutMs} * 1000 : costUs;
        };
    }
};

Bytes ReadReplyPdu(uint8_t unit, const std::vector<uint16_t>& values) {
    Bytes pdu{unit, 3, static_cast<uint8_t>(2 * values.size())};
    for (uint16_t v : values) {
        pdu.push_back(static_cast<uint8_t>(v >> 8));
        pdu.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    return pdu;
}

Bytes Rtu(const Bytes& pdu) {
    return modbus::RtuFrame(pdu);
}
Bytes Ascii(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The text a failed block must carry, built from the language file's templates.
std::string CommError(const std::string& label, int shownAddress, int count, const char* reasonKey,
                      int code = 0) {
    std::string why =
        CPrivateException(CPrivateException::Key{reasonKey}, {int32_t{code}}).Message();
    return CPrivateException(CPrivateException::Key{"mbio.message"},
                             {label, int32_t{shownAddress}, int32_t{count}, why})
        .Message();
}

class ModbusMaster : public testing::Test {
protected:
    void SetUp() override {
        testing_support::LoadEnglish();
        platform::SetTraceSink([this](std::string_view line) { trace.emplace_back(line); });
    }
    void TearDown() override { platform::SetTraceSink({}); }

    // A master on a fresh fake line; Baudrate 5 = 38400 bit/s.
    CModbusInterface& Master(int mode, int address = 1, int baudrate = 5) {
        ComSettings s;
        s.Mode = mode;
        s.Address = address;
        s.Baudrate = baudrate;
        s.COMPortName = "/dev/pts/fake";
        auto fake = std::make_unique<FakeTransport>();
        line = fake.get();
        master = std::make_unique<CModbusInterface>(s, std::move(fake));
        master->SetSleepFunction([this](uint32_t ms) { pauses.push_back(ms); });
        return *master;
    }

    // Runs the call and returns the message of the exception it must throw.
    static std::string Failure(const std::function<void()>& call) {
        try {
            call();
        } catch (const CPrivateException& e) {
            return e.Message();
        }
        ADD_FAILURE() << "no exception";
        return "<none>";
    }

    FakeTransport* line = nullptr;
    std::unique_ptr<CModbusInterface> master;
    std::vector<uint32_t> pauses;
    std::vector<std::string> trace;
};

TEST_F(ModbusMaster, RtuReadGoesOutWithCrcAfterDrainAndStoresRegisters) {
    auto& m = Master(MODE_RTU);
    line->input = {0xDE, 0xAD};  // a late reply of an earlier exchange
    line->replies.push_back(Rtu(ReadReplyPdu(1, {0x1234})));
    std::vector<uint16_t> out(1);

    EXPECT_TRUE(m.ReadHoldingRegisters(0, 1, out));

    ASSERT_EQ(line->written.size(), 1u);
    EXPECT_EQ(line->written[0], (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
    EXPECT_EQ(out[0], 0x1234);
    EXPECT_EQ(line->drains, 1);
    // 6 + 5 + 4 bytes at 38400 bit/s; then the silent interval at the port's rate.
    EXPECT_EQ(line->replyTimeouts, (std::vector<uint32_t>{1000 + 15 * 17000 / 38400}));
    EXPECT_EQ(pauses, (std::vector<uint32_t>{4}));
    EXPECT_EQ(trace, (std::vector<std::string>{"ReadHoldingRegisters: adrs=1 size=1"}));
}

TEST_F(ModbusMaster, AsciiFrameCarriesLrcAndRepliesAreDecoded) {
    auto& m = Master(MODE_ASCII);
    line->replies.push_back(Ascii(":0103021234B4\r\n"));
    std::vector<uint16_t> out(1);

    m.ReadHoldingRegisters(0, 1, out);

    ASSERT_EQ(line->written.size(), 1u);
    EXPECT_EQ(line->written[0], Ascii(":010300000001FB\r\n"));
    EXPECT_EQ(out[0], 0x1234);
    EXPECT_TRUE(pauses.empty());  // no silent interval in ASCII
}

TEST_F(ModbusMaster, SlowLinkSplitsIntoBlocksOfEightForUnitOne) {
    auto& m = Master(MODE_RTU_SLOW, /*address=*/7);
    std::vector<uint16_t> values(20);
    for (int i = 0; i < 20; ++i) values[i] = static_cast<uint16_t>(0x100 + i);
    for (auto [from, n] : {std::pair{0, 8}, {8, 8}, {16, 4}})
        line->replies.push_back(
            Rtu(ReadReplyPdu(1, {values.begin() + from, values.begin() + from + n})));
    std::vector<uint16_t> out(20);

    m.ReadHoldingRegisters(100, 20, out);

    ASSERT_EQ(line->written.size(), 3u);
    EXPECT_EQ(line->written[0], Rtu({1, 3, 0, 100, 0, 8}));
    EXPECT_EQ(line->written[1], Rtu({1, 3, 0, 108, 0, 8}));
    EXPECT_EQ(line->written[2], Rtu({1, 3, 0, 116, 0, 4}));
    EXPECT_EQ(out, values);
    // Time-outs at 1200 bit/s whatever the port's rate, the pause at the port's 38400 bit/s.
    EXPECT_EQ(line->replyTimeouts.back(), 1000u + (6 + 11 + 4) * 17000 / 1200);
    EXPECT_EQ(pauses.back(), 4u);
}

TEST_F(ModbusMaster, AttemptsAndUnitFollowTheMode) {
    struct Case {
        int mode;
        size_t attempts;
        uint8_t unit;
    } cases[] = {{MODE_RTU, 3, 7}, {MODE_RTU_SLOW, 10, 1}, {MODE_ASCII, 3, 7}, {42, 3, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto& m = Master(c.mode, /*address=*/0x107);  // only the low 8 bits are sent
        std::vector<uint16_t> out(1);
        EXPECT_EQ(Failure([&] { m.ReadHoldingRegisters(9, 1, out); }),
                  CommError("ReadHoldingRegisters", 10, 1, "mbio.timeout"));
        ASSERT_EQ(line->written.size(), c.attempts);
        const Bytes pdu{c.unit, 3, 0, 9, 0, 1};
        EXPECT_EQ(line->written.back(), c.mode == MODE_ASCII ? modbus::AsciiFrame(pdu) : Rtu(pdu));
    }
}

TEST_F(ModbusMaster, ExceptionReplyIsRetriedThenReported) {
    auto& m = Master(MODE_RTU);
    for (int i = 0; i < 3; ++i) line->replies.push_back(Rtu({1, 0x83, 2}));
    std::vector<uint16_t> out(2);

    std::string message = Failure([&] { m.ReadHoldingRegisters(99, 2, out); });

    EXPECT_EQ(line->written.size(), 3u);
    EXPECT_EQ(message, CommError("ReadHoldingRegisters", 100, 2, "mbio.exception", 2));
    EXPECT_THAT(message, HasSubstr("ReadHoldingRegisters failed (register 100, count 2)"));
    EXPECT_THAT(message, HasSubstr("exception code 2."));
    EXPECT_THAT(trace, testing::Contains("Exception 2"));
}

TEST_F(ModbusMaster, ProtectionExceptionFailsAtOnce) {
    for (uint8_t code : {20, 21}) {
        for (int mode : {MODE_RTU, MODE_ASCII}) {
            SCOPED_TRACE(testing::Message() << "code " << int{code} << " mode " << mode);
            auto& m = Master(mode);
            const Bytes pdu{1, 0x90, code};
            line->replies.push_back(mode == MODE_ASCII ? modbus::AsciiFrame(pdu) : Rtu(pdu));
            const uint16_t password[8] = {0x4142};
            EXPECT_EQ(Failure([&] { m.WriteMultipleRegisters(0, 8, password); }), "PROTECT");
            EXPECT_EQ(line->written.size(), 1u);
        }
    }
}

TEST_F(ModbusMaster, BadRtuRepliesAreRetriedThenReported) {
    Bytes good = Rtu(ReadReplyPdu(1, {0x0102}));
    Bytes badCrc = good;
    badCrc.back() ^= 0xFF;
    Bytes badExceptionCrc = Rtu({1, 0x83, 20});  // a corrupted frame must not lock the user out
    badExceptionCrc.back() ^= 0xFF;
    const Bytes shortReply(good.begin(), good.begin() + 5);
    struct Case {
        const char* name;
        Bytes reply;
        const char* reasonKey;
    } cases[] = {
        {"wrong CRC", badCrc, "mbio.crcerr"},
        {"exception with wrong CRC", badExceptionCrc, "mbio.crcerr"},
        {"short", shortReply, "mbio.invalid_response"},
        {"wrong byte count", Rtu({1, 3, 4, 1, 2}), "mbio.invalid_response"},
        {"silence", {}, "mbio.timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& m = Master(MODE_RTU);
        for (int i = 0; i < 3; ++i) line->replies.push_back(c.reply);
        std::vector<uint16_t> out{0xBEEF};
        EXPECT_EQ(Failure([&] { m.ReadHoldingRegisters(4, 1, out); }),
                  CommError("ReadHoldingRegisters", 5, 1, c.reasonKey));
        EXPECT_EQ(line->written.size(), 3u);
        EXPECT_EQ(out[0], 0xBEEF);

        // The same fault twice, then a good reply: the block succeeds on its third attempt.
        auto& again = Master(MODE_RTU);
        line->replies = {c.reply, c.reply, good};
        EXPECT_TRUE(again.ReadHoldingRegisters(4, 1, out));
        EXPECT_EQ(out[0], 0x0102);
    }
}

// Each RTU attempt drains the line once and reads the reply in at most two calls (its head, then
// the rest); an absent device costs three attempts of drain, reply time-out and silent pause.
TEST_F(ModbusMaster, RtuAttemptsReadInFewCallsAndAnAbsentDeviceCostsThreeTimeOuts) {
    using Read = FakeTransport::ReadCall;
    // One register at 38400 bit/s: 1000 ms + (6 + 5 + 4 bytes) x 17 bit times.
    const uint32_t reply = 1000 + 15 * 17000 / 38400;
    auto& m = Master(MODE_RTU);
    line->replies.push_back(Rtu(ReadReplyPdu(1, {7})));
    std::vector<uint16_t> out(1);
    EXPECT_TRUE(m.ReadHoldingRegisters(0, 1, out));
    EXPECT_EQ(line->reads, (std::vector<Read>{{512, 1}, {5, reply}, {2, reply}}));

    auto costOf = [&](const std::function<void()>& call) {
        pauses.clear();
        Failure(call);
        uint64_t ms = line->waitedMs;
        for (uint32_t p : pauses) ms += p;
        return ms;
    };
    auto& absent = Master(MODE_RTU);
    EXPECT_EQ(costOf([&] { absent.ReadHoldingRegisters(0, 1, out); }), 3 * (1 + reply + 4));
    const std::vector<Read> attempt = {{512, 1}, {5, reply}};
    std::vector<Read> expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), attempt.begin(), attempt.end());
    EXPECT_EQ(line->reads, expected);
    EXPECT_EQ(pauses, (std::vector<uint32_t>{4, 4, 4}));

    // The same probe at 1200 bit/s, the slowest rate, with its longer pause.
    auto& slow = Master(MODE_RTU, 1, 0);
    const uint32_t slowReply = 1000 + 15 * 17000 / 1200;
    EXPECT_EQ(costOf([&] { slow.ReadHoldingRegisters(3002, 1, out); }),
              3 * (1 + slowReply + 120000 / 1200 + 1));
    EXPECT_EQ(line->reads.size(), 6u);
}

TEST_F(ModbusMaster, BadAsciiRepliesAreRetriedThenReported) {
    struct Case {
        const char* name;
        std::string reply;
        const char* reasonKey;
    } cases[] = {
        {"lower-case digits", ":01030400ab00cd80\r\n", "mbio.invalid_response"},
        {"no CR LF", ":0103020001F9", "mbio.invalid_response"},
        // The good two-register reply below with its colon replaced: only the colon is wrong.
        {"no colon", "001030400010002F5\r\n", "mbio.invalid_response"},
        {"wrong LRC", ":0103020001F8\r\n", "mbio.crcerr"},
        {"one character", ":", "mbio.timeout"},
        // Decoded shorter or longer than asked: never taken for the registers.
        {"one register instead of two", ":0103020001F9\r\n", "mbio.invalid_response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& m = Master(MODE_ASCII);
        for (int i = 0; i < 3; ++i) line->replies.push_back(Ascii(c.reply));
        std::vector<uint16_t> out{0xBEEF, 0xBEEF};
        EXPECT_EQ(Failure([&] { m.ReadHoldingRegisters(0, 2, out); }),
                  CommError("ReadHoldingRegisters", 1, 2, c.reasonKey));
        EXPECT_EQ(line->written.size(), 3u);
        EXPECT_EQ(out, (std::vector<uint16_t>{0xBEEF, 0xBEEF}));
    }
    auto& m = Master(MODE_ASCII);
    line->replies = {Ascii(":01030400010002F5\r\n")};
    std::vector<uint16_t> out{0, 0};
    EXPECT_TRUE(m.ReadHoldingRegisters(0, 2, out));
    EXPECT_EQ(out, (std::vector<uint16_t>{1, 2}));
}

// On a bus with several units, another unit's frame is passed over and the wait goes on within
// the same time-out: a late reply of the asked unit is still taken, and none at all is a time-out
// that lasts no longer than usual.
TEST_F(ModbusMaster, OtherUnitsFramesArePassedOverWithinTheSameTimeout) {
    auto frame = [](int mode, const Bytes& pdu) {
        return mode == MODE_ASCII ? modbus::AsciiFrame(pdu) : Rtu(pdu);
    };
    // One register at 38400 bit/s: 1000 ms + (6 + 5 + 4 bytes) x 17 bit times.
    const int64_t timeoutMs = 1000 + 15 * 17000 / 38400;
    for (int mode : {MODE_RTU, MODE_ASCII}) {
        SCOPED_TRACE(mode);
        const Bytes unit2 = frame(mode, ReadReplyPdu(2, {0x0202}));
        const Bytes unit2Refusal = frame(mode, {2, 0x83, 2});
        const Bytes unit1 = frame(mode, ReadReplyPdu(1, {0x0101}));

        // Unit 2's reply, then unit 2's refusal, then ours: ours is taken, with one request.
        auto& m = Master(mode);
        Bytes all = unit2;
        all.insert(all.end(), unit2Refusal.begin(), unit2Refusal.end());
        all.insert(all.end(), unit1.begin(), unit1.end());
        line->replies.push_back(all);
        std::vector<uint16_t> out{0};
        EXPECT_TRUE(m.ReadHoldingRegisters(0, 1, out));
        EXPECT_EQ(out[0], 0x0101);
        EXPECT_EQ(line->written.size(), 1u);

        // Unit 2's reply alone: every attempt ends as a time-out, each within its own time.
        auto& alone = Master(mode);
        LineClock clock;
        clock.Drive(*line, 100'000);  // each frame part arrives 100 ms after the last
        alone.SetTrafficClock(clock);
        for (int i = 0; i < 3; ++i) line->replies.push_back(unit2);
        const int64_t start = clock.nowUs;
        EXPECT_EQ(Failure([&] { alone.ReadHoldingRegisters(0, 1, out); }),
                  CommError("ReadHoldingRegisters", 1, 1, "mbio.timeout"));
        EXPECT_EQ(line->written.size(), 3u);
        // Per attempt: the 1 ms drain, then the reply time-out and not a moment more.
        EXPECT_EQ(clock.nowUs - start, 3 * (1 + timeoutMs) * 1000);
        EXPECT_EQ(out[0], 0x0101);
    }
}

// Only the asked function, or its exception, answers a request; the password write included.
TEST_F(ModbusMaster, ReplyOfAnotherFunctionIsAnInvalidReply) {
    struct Case {
        const char* name;
        uint8_t function;  // of the request
        Bytes reply;
    } cases[] = {
        {"read answered by function 4", 3, {1, 4, 2, 0, 7}},
        {"read answered by another function's exception", 3, {1, 0x84, 2}},
        {"password answered as a register write", 68, {1, 16, 0, 0, 0, 8}},
        {"write answered by the password's exception", 16, {1, 0xC4, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& m = Master(MODE_RTU);
        for (int i = 0; i < 3; ++i) line->replies.push_back(Rtu(c.reply));
        std::vector<uint16_t> words(8);
        const bool read = c.function == 3;
        const std::string failure = Failure([&] {
            if (read)
                m.ReadHoldingRegisters(0, 1, words);
            else if (c.function == 68)
                m.WriteAuthentication(0, 8, words);
            else
                m.WriteMultipleRegisters(0, 8, words);
        });
        EXPECT_EQ(failure, CommError(read ? "ReadHoldingRegisters" : "WriteMultipleRegisters", 1,
                                     read ? 1 : 8, "mbio.invalid_response"));
        EXPECT_EQ(line->written.size(), 3u) << "retried, never taken for a protection";
    }
    // The echo of the asked function passes; its content beyond the length is not compared.
    auto& m = Master(MODE_RTU);
    line->replies = {Rtu({1, 68, 0, 0, 0, 8}), Rtu({1, 16, 0, 11, 0, 2})};
    const uint16_t words[8] = {};
    EXPECT_TRUE(m.WriteAuthentication(0, 8, words));
    EXPECT_TRUE(m.WriteMultipleRegisters(10, 2, words));
}

// An ASCII frame ends at its CR LF: a refusal is a short frame and is taken at once, where the
// line used to be read for the full reply's length until the time-out ran out.
TEST_F(ModbusMaster, AsciiExceptionReplyEndsAtItsCrLf) {
    auto& m = Master(MODE_ASCII);
    for (int i = 0; i < 3; ++i) line->replies.push_back(modbus::AsciiFrame(Bytes{1, 0x83, 2}));
    std::vector<uint16_t> out(100);
    EXPECT_EQ(Failure([&] { m.ReadHoldingRegisters(0, 100, out); }),
              CommError("ReadHoldingRegisters", 1, 100, "mbio.exception", 2));
    EXPECT_EQ(line->waitedMs, 3u) << "only the three 1 ms drains";

    auto& locked = Master(MODE_ASCII);
    line->replies.push_back(modbus::AsciiFrame(Bytes{1, 0x90, 20}));
    const uint16_t values[100] = {};
    EXPECT_EQ(Failure([&] { locked.WriteMultipleRegisters(0, 100, values); }), "PROTECT");
    EXPECT_EQ(line->waitedMs, 1u);

    // A whole reply is read in two parts, its head first: never past its end.
    auto& whole = Master(MODE_ASCII);
    line->replies.push_back(modbus::AsciiFrame(ReadReplyPdu(1, {1, 2, 3})));
    EXPECT_TRUE(whole.ReadHoldingRegisters(0, 3, out));
    EXPECT_EQ(line->waitedMs, 1u);
    EXPECT_EQ(line->reads.size(), 3u);  // drain, head, rest
    EXPECT_EQ(out[2], 3);
}

TEST_F(ModbusMaster, WriteSendsValuesAndChecksTheEchoLength) {
    const uint16_t values[] = {0x0001, 0xA0B0};
    const Bytes request{1, 16, 0, 10, 0, 2, 4, 0x00, 0x01, 0xA0, 0xB0};
    {
        auto& m = Master(MODE_RTU);
        line->replies.push_back(Rtu({1, 16, 0, 10, 0, 2}));
        EXPECT_TRUE(m.WriteMultipleRegisters(10, 2, values));
        EXPECT_EQ(line->written, (std::vector<Bytes>{Rtu(request)}));
        // (11 + 6 + 4) bytes at 38400 bit/s on the write's 4000 ms base.
        EXPECT_EQ(line->replyTimeouts.back(), 4000u + 21 * 17000 / 38400);
    }
    for (const Bytes& echo : {Bytes{1, 16, 0, 11, 0}, Bytes{1, 16}}) {
        auto& m = Master(MODE_RTU);
        for (int i = 0; i < 3; ++i) line->replies.push_back(Rtu(echo));
        EXPECT_EQ(Failure([&] { m.WriteMultipleRegisters(10, 2, values); }),
                  CommError("WriteMultipleRegisters", 11, 2, "mbio.invalid_response"));
        EXPECT_EQ(line->written.size(), 3u);
    }
}

TEST_F(ModbusMaster, AuthenticationUsesFunction68AndNeverTracesThePassword) {
    auto& m = Master(MODE_RTU);
    const uint16_t password[8] = {0x7365, 0x6372, 0x6574};  // "secret"
    line->replies.push_back(Rtu({1, 68, 0, 0, 0, 8}));

    EXPECT_TRUE(m.WriteAuthentication(0, 8, password));

    ASSERT_EQ(line->written.size(), 1u);
    EXPECT_EQ(line->written[0][1], 68);
    EXPECT_EQ(line->written[0][7], 0x73);
    EXPECT_EQ(trace, (std::vector<std::string>{"WriteMultipleRegisters: adrs=1 size=8"}));

    // A refusal reads as a write failure, under the write's label.
    EXPECT_EQ(Failure([&] { m.WriteAuthentication(0, 8, password); }),
              CommError("WriteMultipleRegisters", 1, 8, "mbio.timeout"));
    for (const std::string& t : trace) EXPECT_THAT(t, testing::Not(HasSubstr("73")));
}

TEST_F(ModbusMaster, CancelEndsTheOperationWithoutFurtherRequests) {
    // During a read of several blocks: the current reply is taken, nothing more is asked.
    {
        auto& m = Master(MODE_RTU_SLOW);
        line->replies.push_back(Rtu(ReadReplyPdu(1, std::vector<uint16_t>(8, 5))));
        line->onWrite = [&m] { m.Cancel(); };
        std::vector<uint16_t> out(16);
        EXPECT_EQ(Failure([&] { m.ReadHoldingRegisters(0, 16, out); }), "");
        EXPECT_EQ(line->written.size(), 1u);
    }
    // During an attempt that fails: no further attempt, and no error text for the user.
    for (int mode : {MODE_RTU, MODE_RTU_SLOW}) {
        auto& m = Master(mode);
        line->onWrite = [&m] { m.Cancel(); };
        const uint16_t values[1] = {};
        EXPECT_EQ(Failure([&] { m.WriteMultipleRegisters(0, 1, values); }), "");
        EXPECT_EQ(line->written.size(), 1u);
    }
    // A cancel while nothing runs is forgotten when the next block starts.
    {
        auto& m = Master(MODE_RTU);
        m.Cancel();
        line->replies.push_back(Rtu(ReadReplyPdu(1, {9})));
        std::vector<uint16_t> out(1);
        EXPECT_TRUE(m.ReadHoldingRegisters(0, 1, out));
    }
}

// The caller's own request (an interrupt flag) is read beside Cancel's flag, and unlike it is
// never lowered by the master: it still holds for the next block and the next operation.
TEST_F(ModbusMaster, CallersCancelRequestHoldsForEveryBlock) {
    auto& m = Master(MODE_RTU_SLOW);
    std::atomic<bool> interrupted{false};
    m.SetCancelRequest(&interrupted);
    for (int i = 0; i < 3; ++i)
        line->replies.push_back(Rtu(ReadReplyPdu(1, std::vector<uint16_t>(8, 5))));
    line->onWrite = [&] { interrupted = true; };
    std::vector<uint16_t> out(16);
    EXPECT_EQ(Failure([&] { m.ReadHoldingRegisters(0, 16, out); }), "");
    EXPECT_EQ(line->written.size(), 1u);
    EXPECT_EQ(Failure([&] { m.ReadHoldingRegisters(0, 8, out); }), "");
    EXPECT_EQ(line->written.size(), 2u) << "the reply in hand is taken, no retry or block after";
    // Lowered by its owner, the master runs again.
    interrupted = false;
    line->onWrite = nullptr;
    EXPECT_TRUE(m.ReadHoldingRegisters(0, 8, out));
    m.SetCancelRequest(nullptr);
}

TEST(SerialTiming, ReplyTimeoutAndSilentPause) {
    struct Case {
        uint32_t base;
        size_t bytes;
        int rate;
        uint32_t timeout;
    } cases[] = {
        {1000, 6 + 203 + 4, 38400, 1094},  // 100 registers
        {1000, 6 + 5 + 4, 1200, 1212},
        {4000, 23 + 6 + 4, 9600, 4058},
        {1000, 100, 0, 1000 + 1416},  // a nonsense rate falls back to 1200 bit/s
    };
    for (const Case& c : cases)
        EXPECT_EQ(modbus::SerialReplyTimeout(c.base, c.bytes, c.rate), c.timeout) << c.rate;
    EXPECT_EQ(modbus::RtuSilentPause(38400), 4u);
    EXPECT_EQ(modbus::RtuSilentPause(9600), 13u);
    EXPECT_EQ(modbus::RtuSilentPause(1200), 101u);
}

TEST_F(ModbusMaster, LongReadGetsItsTimeoutFromTheConfiguredRate) {
    for (auto [baudrate, timeout] : {std::pair{5, 1094u}, {0, 1000u + 213 * 17000 / 1200}}) {
        auto& m = Master(MODE_RTU, 1, baudrate);
        std::vector<uint16_t> values(100, 0x5A5A), out(100);
        line->replies.push_back(Rtu(ReadReplyPdu(1, values)));
        m.ReadHoldingRegisters(0, 100, out);
        EXPECT_EQ(line->written.size(), 1u);
        EXPECT_EQ(line->replyTimeouts.back(), timeout);
        EXPECT_EQ(out, values);
    }
}

TEST_F(ModbusMaster, OpenCloseAndRangeGuards) {
    auto& m = Master(MODE_RTU);
    m.Open();
    m.Open();  // reopening closes first
    EXPECT_EQ(line->opens, 2);
    EXPECT_GE(line->closes, 1);
    EXPECT_EQ(line->openedPath, "/dev/pts/fake");
    EXPECT_EQ(line->replyTimeouts, (std::vector<uint32_t>{3000, 3000}));
    m.Close();
    m.Close();

    std::vector<uint16_t> out(300);
    EXPECT_TRUE(m.ReadHoldingRegisters(0, 0, out));
    EXPECT_TRUE(line->written.empty());
    // Ranges the request cannot express, or larger than the caller's buffer, are refused.
    EXPECT_THROW(m.ReadHoldingRegisters(0, 2, std::span(out).first(1)), std::invalid_argument);
    EXPECT_THROW(m.ReadHoldingRegisters(65535, 2, out), std::invalid_argument);
    EXPECT_THROW(m.ReadHoldingRegisters(-1, 1, out), std::invalid_argument);
    EXPECT_TRUE(line->written.empty());
}

TEST_F(ModbusMaster, LongRangesGoOutInBlocksTheProtocolAllows) {
    // Longer ranges than one request may carry: a reply of 128 registers or more would not even
    // fit its byte count.
    struct Case {
        bool write;
        int count;
        std::vector<int> blocks;
    };
    for (const Case& c : {Case{false, 300, {125, 125, 50}}, Case{true, 250, {123, 123, 4}},
                          Case{false, 125, {125}}}) {
        auto& m = Master(MODE_RTU);
        std::vector<uint16_t> words(static_cast<size_t>(c.count));
        for (size_t k = 0; k < words.size(); ++k) words[k] = static_cast<uint16_t>(k + 1);
        int at = 0;
        for (int n : c.blocks) {
            if (c.write) {
                line->replies.push_back(
                    Rtu({1, 16, 0, static_cast<uint8_t>(at), 0, static_cast<uint8_t>(n)}));
            } else {
                line->replies.push_back(Rtu(ReadReplyPdu(
                    1, std::vector<uint16_t>(words.begin() + at, words.begin() + at + n))));
            }
            at += n;
        }
        std::vector<uint16_t> out(words.size());
        if (c.write)
            EXPECT_TRUE(m.WriteMultipleRegisters(0, c.count, words));
        else
            EXPECT_TRUE(m.ReadHoldingRegisters(0, c.count, out));
        ASSERT_EQ(line->written.size(), c.blocks.size()) << c.count;
        at = 0;
        for (size_t b = 0; b < c.blocks.size(); ++b) {
            EXPECT_EQ(line->written[b][3], at) << c.count;  // address low byte
            EXPECT_EQ(line->written[b][5], c.blocks[b]) << c.count;
            at += c.blocks[b];
        }
        if (!c.write) {
            EXPECT_EQ(out, words);
        }
    }
}

// What went wrong travels as the error's kind, so that no caller has to read the message.
TEST_F(ModbusMaster, FailuresCarryTheirKind) {
    Bytes badCrc = Rtu(ReadReplyPdu(1, {0x0102}));
    badCrc.back() ^= 0xFF;
    const struct {
        const char* name;
        Bytes reply;
        ErrorKind kind;
    } cases[] = {
        {"silence", {}, ERR_TIMEOUT},
        {"exception", Rtu({1, 0x83, 2}), ERR_DEVICE_EXCEPTION},
        {"protected", Rtu({1, 0x83, 20}), ERR_PROTECTED},
        {"wrong CRC", badCrc, ERR_COMMUNICATION},
        {"short", Rtu({1, 3, 2, 1}), ERR_COMMUNICATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& m = Master(MODE_RTU);
        for (int i = 0; i < 3; ++i) line->replies.push_back(c.reply);
        std::vector<uint16_t> out(1);
        try {
            m.ReadHoldingRegisters(4, 1, out);
            ADD_FAILURE() << "no exception";
        } catch (const CPrivateException& e) {
            EXPECT_EQ(e.Kind(), c.kind) << e.Message();
        }
    }
    auto& m = Master(MODE_RTU);
    line->onWrite = [&m] { m.Cancel(); };
    std::vector<uint16_t> out(1);
    try {
        m.ReadHoldingRegisters(4, 1, out);
        ADD_FAILURE() << "no exception";
    } catch (const CPrivateException& e) {
        EXPECT_EQ(e.Kind(), ERR_CANCELLED);
    }
}

TEST(ModbusMasterOnSerialPort, OpenOfAnAbsentPortNamesThePath) {
    testing_support::LoadEnglish();
    testing_support::TempDir dir;
    ComSettings s;
    s.COMPortName = dir.File("absent-port");
    CModbusInterface m(s);
    try {
        m.Open();
        ADD_FAILURE() << "opened an absent port";
    } catch (const CPrivateException& e) {
        EXPECT_THAT(e.Message(), HasSubstr(s.COMPortName));
    }
    m.Close();
}

}  // namespace
