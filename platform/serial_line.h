// The operating system's side of a serial port: opening a terminal device for exclusive use, its
// line settings, RS-485 mode and timed reads and writes. The port class above owns the errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct termios;

namespace platform {

// Parity codes: 0 none, 1 odd, 2 even, 3 mark, 4 space. Stop-bit codes: 0 one, 2 two.

// Opens the device read-write, non-blocking, never as the controlling terminal, and for this
// process only (TIOCEXCL, which fails on anything that is not a terminal, and an advisory lock,
// which keeps out a second copy running as root). The descriptor, or -1 with errno set.
int OpenSerialExclusive(const std::string& path);
// Raw mode with the rate, data bits, parity and stop bits; a pseudo-terminal, which cannot hold
// parity or character size, keeps its own. False when the system refuses them.
bool SetSerialLine(int fd, int rate, int dataBits, int parity, int stopBits);
// RS-485 mode (RTS raised while sending) where the driver has it; DTR low, and RTS low when
// nothing drives it. Whether the driver took it; switchedOn is set when this call turned it on.
bool EnableRs485(int fd, bool& switchedOn);
// Drops whatever waits in both directions.
void FlushSerial(int fd);
// Leaves the device as it was found and closes it: RS-485 mode off when this process turned it
// on, the exclusive flag cleared (a pty keeps it as long as its master lives).
void CloseSerial(int fd, bool rs485SwitchedOn);
// Up to n bytes that arrived within totalMs, ending intervalMs after the last byte when
// intervalMs is not 0; 0 when none. Never fails.
size_t ReadSerial(int fd, uint8_t* buffer, size_t n, uint32_t totalMs, uint32_t intervalMs);
// Bytes written within totalMs; a short count on failure.
size_t WriteSerial(int fd, const uint8_t* buffer, size_t n, uint32_t totalMs);

// The termios line settings for a rate, data bits, parity code and stop-bit code, in raw mode.
// Returns false for a rate, character size (5..8), parity or stop-bit code the system cannot
// set. Kept apart so that it can be tested directly: pseudo-terminals silently drop parity and
// character-size settings.
bool MakeLineSettings(struct termios& tio, int rate, int dataBits, int parity, int stopBits);

}  // namespace platform
