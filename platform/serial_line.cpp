#include "platform/serial_line.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/deadline.h"

namespace platform {
namespace {

constexpr int kParitySpace = 4;
constexpr int kStopBitsTwo = 2;

struct RateEntry {
    int rate;
    speed_t code;
};

constexpr RateEntry kRates[] = {
    {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},   {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600}, {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// By parity code: none, odd, even, mark, space.
constexpr tcflag_t kParityBits[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD,
                                    PARENB | CMSPAR};

constexpr tcflag_t kCharacterBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

// Waits for an event on the descriptor; false at the deadline or on an error or hang-up.
bool WaitFor(int fd, short events, const CDeadline& deadline) {
    pollfd p{fd, events, 0};
    const int r = PollUntil(&p, 1, deadline);
    if (r <= 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return false;
    return (p.revents & events) != 0;
}

// Pseudo-terminal slaves cannot hold parity or character-size settings.
bool IsPseudoTerminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

}  // namespace

bool MakeLineSettings(struct termios& tio, int rate, int dataBits, int parity, int stopBits) {
    const RateEntry* entry = nullptr;
    for (const auto& e : kRates)
        if (e.rate == rate) entry = &e;
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    if (!entry || dataBits < 5 || dataBits > 8) return false;
    if (parity < 0 || parity > kParitySpace) return false;
    if (stopBits != 0 && stopBits != kStopBitsTwo) return false;

    cfmakeraw(&tio);
    tio.c_iflag &= ~(INPCK | IGNPAR | IXOFF | IXANY);  // no parity checking, no flow control
    tio.c_cflag &= ~(kCharacterBits | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD | kSizes[dataBits - 5];
    tio.c_cflag |= kParityBits[parity];
    if (stopBits == kStopBitsTwo) tio.c_cflag |= CSTOPB;
    // Reads are bounded by poll, so the driver returns whatever it holds at once.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, entry->code);
    cfsetospeed(&tio, entry->code);
    return true;
}

int OpenSerialExclusive(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::ioctl(fd, TIOCEXCL) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool SetSerialLine(int fd, int rate, int dataBits, int parity, int stopBits) {
    termios tio{};
    if (fd < 0 || ::tcgetattr(fd, &tio) != 0) return false;
    if (!MakeLineSettings(tio, rate, dataBits, parity, stopBits)) return false;
    if (::tcsetattr(fd, TCSANOW, &tio) == 0) return true;
    termios kept{};
    if (errno != EINVAL || !IsPseudoTerminal(fd) || ::tcgetattr(fd, &kept) != 0) return false;
    // The pty refuses a change it cannot hold: keep its character bits, apply the rest.
    tio.c_cflag = (tio.c_cflag & ~kCharacterBits) | (kept.c_cflag & kCharacterBits);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

bool EnableRs485(int fd, bool& switchedOn) {
    // Drivers without RS-485 mode (a pty among them) refuse it.
    bool taken = false;
    serial_rs485 rs485{};
    if (::ioctl(fd, TIOCGRS485, &rs485) == 0) {
        const bool wasEnabled = rs485.flags & SER_RS485_ENABLED;
        rs485.flags =
            (rs485.flags | SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND) & ~SER_RS485_RTS_AFTER_SEND;
        taken = ::ioctl(fd, TIOCSRS485, &rs485) == 0;
        switchedOn = switchedOn || (taken && !wasEnabled);
    }
    // DTR stays low, and so does RTS when nothing drives it; a pty has no lines to set.
    int lines = taken ? TIOCM_DTR : TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &lines);
    return taken;
}

void FlushSerial(int fd) {
    ::tcflush(fd, TCIOFLUSH);
}

void CloseSerial(int fd, bool rs485SwitchedOn) {
    if (fd < 0) return;
    // The driver's RS-485 mode outlives the descriptor: leave it as it was found.
    serial_rs485 rs485{};
    if (rs485SwitchedOn && ::ioctl(fd, TIOCGRS485, &rs485) == 0) {
        rs485.flags &= ~SER_RS485_ENABLED;
        ::ioctl(fd, TIOCSRS485, &rs485);
    }
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);  // releases the advisory lock
}

size_t ReadSerial(int fd, uint8_t* buffer, size_t n, uint32_t totalMs, uint32_t intervalMs) {
    if (fd < 0 || !buffer) return 0;
    const auto deadline = CDeadline::After(std::chrono::milliseconds(totalMs));
    auto waitUntil = deadline;
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buffer + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
            if (intervalMs > 0)
                waitUntil =
                    deadline.Earlier(CDeadline::After(std::chrono::milliseconds(intervalMs)));
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // With VMIN and VTIME 0 an idle line reads 0; a hang-up shows in poll. Any other
        // error ends the read with what arrived.
        if (r < 0 && errno != EAGAIN) break;
        if (!WaitFor(fd, POLLIN, waitUntil)) break;
    }
    return got;
}

size_t WriteSerial(int fd, const uint8_t* buffer, size_t n, uint32_t totalMs) {
    if (fd < 0 || !buffer) return 0;
    const auto deadline = CDeadline::After(std::chrono::milliseconds(totalMs));
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::write(fd, buffer + done, n - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // EIO when the other side of a pty has gone: report the short count.
        if (r == 0 || errno != EAGAIN) break;
        if (!WaitFor(fd, POLLOUT, deadline)) break;
    }
    return done;
}

}  // namespace platform
