/*
 * Opens and drives the simulator's server sockets. OpenBound creates a non-blocking, close-on-exec
 * IPv4 socket with address reuse, turns on broadcast and IP_PKTINFO for UDP, then binds, and for
 * TCP also listens. The datagram helpers use recvmsg and sendmsg with an in_pktinfo control
 * message, so that a reply can leave by the interface its request came in on.
 */
#include "platform/server_socket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

int OpenBound(int type, const sockaddr_in& address) {
    const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    // Several simulated devices may share the broadcast port of one network.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (type == SOCK_DGRAM) {
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        // IP_PKTINFO makes recvmsg attach the arriving interface's index, which
        // ReceiveDatagramFrom reads.
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && listen(fd, 8) != 0)) {
        // errno is saved across close so that the caller sees the bind or listen failure, not
        // anything from close.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

int ListenTcp(const sockaddr_in& address) {
    return OpenBound(SOCK_STREAM, address);
}

int BindUdpServer(const sockaddr_in& address) {
    return OpenBound(SOCK_DGRAM, address);
}

sockaddr_in BoundAddress(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    // When getsockname fails, the zeroed address is returned, so its port reads as 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return address;
}

uint16_t PortOf(const sockaddr_in& address) {
    return ntohs(address.sin_port);
}

int AcceptClient(int listenFd) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

std::optional<size_t> ReceiveDatagramFrom(int fd, std::span<uint8_t> buffer, sockaddr_in& sender,
                                          int& interfaceIndex) {
    iovec data{buffer.data(), buffer.size()};
    // Room for exactly one in_pktinfo message, aligned as a cmsghdr so that the CMSG macros can
    // walk it.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    sender = sockaddr_in{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &message, 0);
    if (n < 0) return std::nullopt;
    // Stays 0 when no IP_PKTINFO entry came with the datagram.
    interfaceIndex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            interfaceIndex = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
    return static_cast<size_t>(n);
}

void SendDatagramVia(int fd, std::span<const uint8_t> datagram, const sockaddr_in& to,
                     int interfaceIndex) {
    iovec data{const_cast<uint8_t*>(datagram.data()), datagram.size()};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // A control message is attached only for a positive index; with 0 the kernel routes by the
    // destination alone.
    if (interfaceIndex > 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // Only the interface is chosen: the zeroed ipi_spec_dst and ipi_addr leave the source
        // address to the kernel.
        info.ipi_ifindex = interfaceIndex;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    sendmsg(fd, &message, MSG_NOSIGNAL);
}

ssize_t SendStreamBytes(int fd, std::span<const uint8_t> bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

}  // namespace platform
