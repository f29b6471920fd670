/*
 * Serves one faulty device over two transports: Modbus/TCP stream clients and MAC-addressed UDP
 * broadcast datagrams. Run polls the stop descriptor, the listener, the UDP socket and every
 * client each round, ticks the device, then accepts, drains datagrams and serves the clients that
 * have input. ServeClient cuts whole frames out of each client's buffer by their header length and
 * hands them to TcpModeReply, while ServeDatagram hands each datagram to BroadcastModeReply. Pause
 * and WriteAll also watch the stop descriptor and set m_stopping, which every loop checks, so a
 * stop ends the work at the next check.
 */
#include "tools/devsim/net_server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/private_exception.h"
#include "platform/deadline.h"
#include "platform/server_socket.h"

namespace devsim {
namespace {

// Transaction (2 bytes), protocol (2) and length (2); the length counts the unit byte and the PDU
// after it.
constexpr size_t kTcpHeader = 6;
constexpr uint8_t kTcpServerUnit = 0;
constexpr uint8_t kTcpServerUnitAlt = 255;
// Offsets 2–3 hold 0xFF 0xFF, 6–11 the target MAC and 12–17 the requester's MAC; the data unit
// starts at 18.
constexpr size_t kUdpHeader = 18;
constexpr size_t kMaxRequest = 512;     // longer than any request a master may send
constexpr uint32_t kSegmentGapMs = 20;  // keeps the segments of a split reply apart on the wire
constexpr int kTickMs = 250;

[[noreturn]] void Fail(const std::string& what, int error) {
    throw CPrivateException(what + ": " + CMessageFormatter(error).Text());
}

int Opened(int fd, const sockaddr_in& address) {
    if (fd < 0) Fail(platform::AddressText(address), errno);
    return fd;
}

// The request must hold at least four bytes. The length is written big-endian; a 5-byte PDU gives
// 0x00 0x05.
Frame TcpReply(std::span<const uint8_t> request, const Frame& pdu) {
    Frame frame(request.begin(), request.begin() + 4);  // transaction and protocol as asked
    frame.push_back(static_cast<uint8_t>(pdu.size() >> 8));
    frame.push_back(static_cast<uint8_t>(pdu.size() & 0xFF));
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

}  // namespace

std::optional<Frame> BroadcastModeReply(std::span<const uint8_t> request, const NetOptions& net,
                                        CFaultyDevice& device, Clock::time_point now) {
    // At least one byte past the header is required, so a header-only datagram is ignored.
    if (request.size() <= kUdpHeader || request[2] != 0xFF || request[3] != 0xFF)
        return std::nullopt;
    const auto target = request.subspan(6, 6);
    if (!net.anyMac && !std::equal(target.begin(), target.end(), net.mac.begin()))
        return std::nullopt;
    auto reply = device.Answer(request.subspan(kUdpHeader), now);
    if (!reply) return std::nullopt;
    Frame frame;
    frame.reserve(kUdpHeader + reply->pdu.size());
    // Bytes 0–3 are echoed, byte 4 is zero and byte 5 holds the low eight bits of the reply
    // length.
    frame.assign(request.begin(), request.begin() + 4);
    frame.push_back(0);
    frame.push_back(static_cast<uint8_t>(reply->pdu.size() & 0xFF));
    for (size_t i = 12; i < 18; ++i) frame.push_back(request[i]);  // the requester
    for (uint8_t b : net.mac) frame.push_back(b);
    frame.insert(frame.end(), reply->pdu.begin(), reply->pdu.end());
    return frame;
}

std::optional<Frame> TcpModeReply(std::span<const uint8_t> request, CFaultyDevice& device,
                                  Clock::time_point now) {
    // A nonzero protocol identifier marks another protocol. The size check guarantees that pdu[0]
    // exists.
    if (request.size() <= kTcpHeader || request[2] != 0 || request[3] != 0) return std::nullopt;
    Frame pdu(request.begin() + kTcpHeader, request.end());
    const uint8_t unit = pdu[0];
    // Over TCP these two reach the server itself; on a serial line 0 stays a broadcast.
    if (unit == kTcpServerUnit || unit == kTcpServerUnitAlt) pdu[0] = device.Device().Config().unit;
    auto reply = device.Answer(pdu, now);
    // The empty check guards the write to pdu[0] below.
    if (!reply || reply->pdu.empty()) return std::nullopt;
    reply->pdu[0] = unit;  // the answer carries the unit that was asked
    return TcpReply(request, reply->pdu);
}

CNetServer::CNetServer(CFaultyDevice& device, const NetOptions& options)
    : m_device(device), m_options(options) {
    // If the UDP bind fails after the TCP listener opened, both handlers close the listener before
    // the exception leaves.
    try {
        if (options.tcp) {
            const sockaddr_in address =
                platform::ResolveIPv4(options.tcpHost, std::to_string(options.tcpPort));
            m_listen = Opened(platform::ListenTcp(address), address);
            m_tcpAddress = platform::BoundAddress(m_listen);
        }
        if (options.udp) {
            const sockaddr_in address = platform::MakeAddress(0, options.udpPort);
            m_udp = Opened(platform::BindUdpServer(address), address);
        }
    } catch (const platform::CSocketError& e) {
        if (m_listen >= 0) close(m_listen);
        throw CPrivateException(options.tcpHost + ": " + e.what());
    } catch (...) {
        if (m_listen >= 0) close(m_listen);
        throw;
    }
}

CNetServer::~CNetServer() {
    for (const Client& c : m_clients) close(c.fd);
    if (m_listen >= 0) close(m_listen);
    if (m_udp >= 0) close(m_udp);
}

std::string CNetServer::TcpAddress() const {
    return platform::AddressText(m_tcpAddress);
}

uint16_t CNetServer::TcpPort() const {
    return platform::PortOf(m_tcpAddress);
}

uint16_t CNetServer::UdpPort() const {
    // Returns 0 when UDP was not asked for.
    return m_udp >= 0 ? platform::PortOf(platform::BoundAddress(m_udp)) : 0;
}

void CNetServer::Run(int stopFd, const std::function<void()>& afterRound) {
    m_stopFd = stopFd;
    while (!m_stopping) {
        // The order is fixed: 0 is stop, 1 the listener, 2 UDP, and client k sits at index 3+k.
        // poll ignores negative descriptors, so a listener that was not opened is skipped.
        std::vector<pollfd> fds = {{stopFd, POLLIN, 0}, {m_listen, POLLIN, 0}, {m_udp, POLLIN, 0}};
        for (const Client& c : m_clients) fds.push_back({c.fd, POLLIN, 0});
        const int n = poll(fds.data(), fds.size(), kTickMs);
        // EINTR just starts the next round; any other poll error ends Run.
        if (n < 0 && errno != EINTR) break;
        if (n > 0 && (fds[0].revents & POLLIN)) break;
        // Runs on timeouts too, so the device is ticked at least every kTickMs.
        m_device.Device().Tick(Clock::now());
        if (n > 0 && (fds[1].revents & POLLIN)) {
            const int fd = platform::AcceptClient(m_listen);
            if (fd >= 0) m_clients.push_back({fd, {}});
        }
        if (n > 0 && (fds[2].revents & POLLIN)) ServeDatagram();
        // Clients accepted in this round have no entry yet; they are polled from the next.
        for (size_t i = 3, k = 0; i < fds.size() && !m_stopping; ++i, ++k) {
            if (!fds[i].revents) continue;
            // Marking fd -1 instead of erasing keeps indices aligned with fds until the erase
            // after the loop.
            if (!ServeClient(m_clients[k])) {
                close(m_clients[k].fd);
                m_clients[k].fd = -1;
            }
        }
        std::erase_if(m_clients, [](const Client& c) { return c.fd < 0; });
        if (afterRound) afterRound();
    }
}

bool CNetServer::ServeClient(Client& client) {
    uint8_t chunk[512];
    const ssize_t n = read(client.fd, chunk, sizeof chunk);
    // An interrupted or would-block read keeps the client; other errors drop it.
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    client.buffer.insert(client.buffer.end(), chunk, chunk + n);
    while (client.buffer.size() >= kTcpHeader && !m_stopping) {
        // For example, bytes 4–5 of 00 06 need 12 bytes buffered before the frame is cut.
        const size_t length = size_t{client.buffer[4]} << 8 | client.buffer[5];
        // No request is that long or empty: the stream is not Modbus/TCP.
        if (length == 0 || length > kMaxRequest) return false;
        if (client.buffer.size() < kTcpHeader + length) break;
        const Frame request(
            client.buffer.begin(),
            client.buffer.begin() + static_cast<std::ptrdiff_t>(kTcpHeader + length));
        client.buffer.erase(client.buffer.begin(),
                            client.buffer.begin() + static_cast<std::ptrdiff_t>(request.size()));
        const auto reply = TcpModeReply(request, m_device, Clock::now());
        // The frame is already consumed, so an unanswered request does not stall the ones behind
        // it.
        if (!reply) continue;
        // A stop during the delay keeps the client; Run ends on m_stopping.
        if (!Pause(m_device.Faults().delayMs)) return true;
        if (!SendStream(client.fd, *reply)) return false;
    }
    return true;
}

bool CNetServer::SendStream(int fd, std::span<const uint8_t> frame) {
    // Segment k ends at size·(k+1)/segments. For example, 12 bytes in 3 segments end at 4, 8 and
    // 12. Clamping to the size keeps every segment non-empty.
    const size_t segments = std::min<size_t>(m_options.splitReply, frame.size());
    for (size_t k = 0, sent = 0; k < segments; ++k) {
        const size_t end = frame.size() * (k + 1) / segments;
        // A stop between segments returns true with the rest unsent; Run ends on m_stopping.
        if (k > 0 && !Pause(kSegmentGapMs)) return true;
        if (!WriteAll(fd, frame.subspan(sent, end - sent))) return false;
        sent = end;
    }
    return true;
}

void CNetServer::ServeDatagram() {
    uint8_t buffer[2048];
    // Reads until ReceiveDatagramFrom yields nothing, so one readiness report drains every queued
    // datagram.
    for (;;) {
        sockaddr_in sender{};
        // The interface the request came in on: the answer leaves by the same one.
        int interfaceIndex = 0;
        const auto n = platform::ReceiveDatagramFrom(m_udp, buffer, sender, interfaceIndex);
        if (!n) return;
        const std::span<const uint8_t> request(buffer, *n);
        auto reply = BroadcastModeReply(request, m_options, m_device, Clock::now());
        if (!reply) continue;
        // The echo goes out before the fault delay, and only for datagrams that are answered.
        if (m_options.echoRequests) SendDatagram(request, sender, interfaceIndex);
        if (!Pause(m_device.Faults().delayMs)) return;
        sockaddr_in to = sender;
        // Only the address is replaced; the sender's port is kept.
        if (m_options.broadcastReplies) to.sin_addr = platform::BroadcastAddress(0).sin_addr;
        SendDatagram(*reply, to, interfaceIndex);
    }
}

void CNetServer::SendDatagram(std::span<const uint8_t> datagram, const sockaddr_in& to,
                              int interfaceIndex) {
    platform::SendDatagramVia(m_udp, datagram, to, interfaceIndex);
}

bool CNetServer::Pause(uint32_t ms) {
    // With no delay, only an earlier stop makes this false.
    if (ms == 0) return !m_stopping;
    const auto deadline = platform::CDeadline::After(std::chrono::milliseconds(ms));
    while (!m_stopping && !deadline.Expired()) {
        pollfd p{m_stopFd, POLLIN, 0};
        // PollUntil waits no longer than the deadline. A readable stop descriptor ends the loop
        // through m_stopping.
        if (platform::PollUntil(&p, 1, deadline) > 0 && (p.revents & POLLIN)) m_stopping = true;
    }
    return !m_stopping;
}

bool CNetServer::WriteAll(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = platform::SendStreamBytes(fd, bytes);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {m_stopFd, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) return false;
            if (p[1].revents & POLLIN) {
                m_stopping = true;
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace devsim
