// The serving side of sockets, for the device simulator: listening, accepting, and datagrams
// that keep track of the interface they came in by. Calls return -1 (or nothing) with errno set.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/socket.h"

namespace platform {

// A non-blocking listening TCP socket at the address.
int ListenTcp(const sockaddr_in& address);
// A non-blocking UDP socket at the address that may broadcast, shares its port with other
// servers of the network, and learns each datagram's interface.
int BindUdpServer(const sockaddr_in& address);
// The address a socket is bound to.
sockaddr_in BoundAddress(int fd);
uint16_t PortOf(const sockaddr_in& address);
// The next waiting connection, non-blocking and without Nagle's delay.
int AcceptClient(int listenFd);
// One waiting datagram: its length, its sender and the index of the interface it came in by (0
// when unknown); nothing when none waits.
std::optional<size_t> ReceiveDatagramFrom(int fd, std::span<uint8_t> buffer, sockaddr_in& sender,
                                          int& interfaceIndex);
// Sends a datagram, out of that interface when interfaceIndex is above 0 (a broadcast answer
// needs it: the limited broadcast address has no route of its own).
void SendDatagramVia(int fd, std::span<const uint8_t> datagram, const sockaddr_in& to,
                     int interfaceIndex);
// send without SIGPIPE from a peer that has gone.
ssize_t SendStreamBytes(int fd, std::span<const uint8_t> bytes);

}  // namespace platform
