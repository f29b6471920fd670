// The one fake line of the tests: a byte transport that answers each request with the next
// scripted reply, or passes it to a simulated device behind it, with faults injected on the way
// back. No wait is real unless a test asks for one: a silent read returns at once and only
// counts the time-out it would have waited (waitedMs, or the test's clock through elapse), so
// that retries and time-outs of seconds cost nothing. The test may change the line while the
// worker uses it: swap the device behind it, make it fall silent or slow.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "modbus/byte_transport.h"
#include "modbus/framing.h"
#include "tools/devsim/device_sim.h"

namespace testing_support {

class ScriptedLine : public CByteTransport {
public:
    using Bytes = std::vector<uint8_t>;

    // Only the scripted replies answer; without one the line is silent.
    ScriptedLine() = default;
    // The device answers each RTU request the scripted replies leave unanswered.
    explicit ScriptedLine(devsim::CDeviceSim& sim) : m_sim(&sim) {}

    void Open(const LineSettings& line) override {
        std::lock_guard lock(m_mutex);
        ++opens;
        openedPath = line.portName;
        isOpen = true;
    }
    void Close() override {
        std::lock_guard lock(m_mutex);
        ++closes;
        isOpen = false;
    }
    void SetReadTimeout(uint32_t totalMs) override {
        std::lock_guard lock(m_mutex);
        replyTimeouts.push_back(totalMs);
        m_timeoutMs = totalMs;
    }
    void SetReadTimeouts(uint32_t totalMs, uint32_t intervalMs) override {
        std::lock_guard lock(m_mutex);
        drains += totalMs == 1 && intervalMs == 0;
        m_timeoutMs = totalMs;
    }
    size_t Read(uint8_t* buffer, size_t n) override {
        std::unique_lock lock(m_mutex);
        const uint32_t timeout = m_timeoutMs;
        // A reply wait on a silent line lasts when asked to; flushing stale bytes (1 ms) does not.
        if (input.empty() && timeout > 1 && stallMs > 0) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
            lock.lock();
        }
        reads.push_back({n, timeout});
        // A real port waits out its whole time-out when fewer bytes arrive than were asked for.
        if (input.size() < n) waitedMs += timeout;
        if (elapse) elapse(n, input.size(), timeout);
        n = std::min(n, input.size());
        std::copy_n(input.begin(), n, buffer);
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    size_t Write(const uint8_t* buffer, size_t n) override {
        Bytes frame(buffer, buffer + n);
        if (writeStallMs > 0 && IsRegisterWrite(frame))
            std::this_thread::sleep_for(std::chrono::milliseconds(writeStallMs));
        {
            std::lock_guard lock(m_mutex);
            written.push_back(frame);
            if (!replies.empty()) {
                input.insert(input.end(), replies.front().begin(), replies.front().end());
                replies.pop_front();
            } else if (m_sim) {
                Answer(std::move(frame));
            }
        }
        if (onWrite) onWrite();
        return n;
    }

    // Another device behind the same line.
    void SetSim(devsim::CDeviceSim& sim) {
        std::lock_guard lock(m_mutex);
        m_sim = &sim;
    }
    std::optional<uint16_t> Register(uint16_t address) {
        std::lock_guard lock(m_mutex);
        return m_sim->Register(address);
    }
    // Requests that reached the device, checksum removed.
    size_t RequestCount() const {
        std::lock_guard lock(m_mutex);
        return m_requests.size();
    }
    // Requests of one function code, as (address, count).
    std::vector<std::pair<int, int>> Requests(uint8_t function) const {
        std::lock_guard lock(m_mutex);
        std::vector<std::pair<int, int>> out;
        for (const auto& r : m_requests)
            if (r.size() >= 6 && r[1] == function)
                out.emplace_back(r[2] << 8 | r[3], r[4] << 8 | r[5]);
        return out;
    }
    // How many identifications (reads of the type code) have started.
    int Polls() const {
        int polls = 0;
        for (const auto& [address, count] : Requests(3)) polls += address == 3003 ? 1 : 0;
        return polls;
    }

    // ---- the script ----
    std::deque<Bytes> replies;  // answered in turn, before the device is asked
    std::deque<uint8_t> input;  // bytes waiting on the line
    std::function<void()> onWrite;
    // Sees each reply frame of the device before it goes on the line: may change it (a spoiled
    // checksum), or return false to lose it.
    std::function<bool(Bytes& frame)> fault;
    // Moves the test's clock on for each read: (bytes asked, bytes there, time-out in ms).
    std::function<void(size_t asked, size_t available, uint32_t timeoutMs)> elapse;
    std::atomic<bool> silent{false};
    std::atomic<int> stallMs{0};       // really waited by each reply wait on a silent line
    std::atomic<int> writeStallMs{0};  // before a register write reaches the device
    std::atomic<int> writesAnswered{0};
    std::atomic<int> answerWrites{-1};  // register writes answered before they fall silent; -1: all

    // ---- what crossed the line ----
    struct ReadCall {
        size_t asked;
        uint32_t timeoutMs;
        bool operator==(const ReadCall&) const = default;
    };
    std::vector<Bytes> written;
    std::vector<ReadCall> reads;
    std::vector<uint32_t> replyTimeouts;
    uint64_t waitedMs = 0;  // what the reads would have waited on a real line
    int opens = 0, closes = 0, drains = 0;
    std::string openedPath;
    std::atomic<bool> isOpen{false};

private:
    static bool IsRegisterWrite(const Bytes& frame) { return frame.size() > 1 && frame[1] == 16; }

    // Under m_mutex.
    void Answer(Bytes frame) {
        if (!modbus::RtuCrcOk(frame)) return;
        frame.resize(frame.size() - 2);
        m_requests.push_back(frame);
        if (silent) return;
        const bool write = IsRegisterWrite(frame);
        if (write && answerWrites >= 0 && writesAnswered >= answerWrites) return;
        if (auto reply = m_sim->Handle(frame, devsim::Clock::now())) {
            Bytes framed = modbus::RtuFrame(*reply);
            if (!fault || fault(framed)) input.insert(input.end(), framed.begin(), framed.end());
        }
        if (write) ++writesAnswered;
    }

    mutable std::mutex m_mutex;
    devsim::CDeviceSim* m_sim = nullptr;
    std::vector<Bytes> m_requests;
    uint32_t m_timeoutMs = 0;
};

}  // namespace testing_support
