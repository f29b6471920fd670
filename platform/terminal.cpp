/*
 * Opens a raw pseudo-terminal pair for a simulated serial line, and reads a line from the
 * controlling terminal with echo off. OpenRawPseudoTerminal resets the caller's struct, then opens
 * the master, grants, unlocks and names the slave, opens the slave and makes it raw at 38400
 * bit/s. Each failure closes whatever was opened and leaves errno as the failing call set it.
 * ReadLineWithoutEcho saves the terminal settings, switches echo off, and reads byte by byte until
 * a line ends. It restores the saved settings before it returns, whether or not the line was
 * complete.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

// Loops because write may take only part of the text, and retries on EINTR. Any other error, or a
// write of zero bytes, ends the loop silently, so the caller never learns of a short write.
void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

// Closes a descriptor when the scope ends.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    // A negative descriptor, as a failed open gives, is never passed to close.
    ~Fd() {
        if (m_fd >= 0) close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

bool OpenRawPseudoTerminal(PseudoTerminal& pty, std::string& failedStep) {
    // Reset first, so a failed call leaves both descriptors at -1 and the path empty.
    pty = PseudoTerminal{};
    // O_NOCTTY keeps the master from becoming this process's controlling terminal. O_CLOEXEC keeps
    // it from being inherited by programs this process executes.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        failedStep = "posix_openpt";
        return false;
    }
    char name[128];
    // The short-circuit stops at the first failing step. name holds the slave's path only when all
    // three calls succeed.
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        // errno is saved before close, which may overwrite it, so the caller sees the error of the
        // step that failed.
        const int e = errno;
        close(master);
        failedStep = "pseudo-terminal";
        errno = e;
        return false;
    }
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave < 0 || tcgetattr(slave, &tio) != 0) {
        const int e = errno;
        if (slave >= 0) close(slave);
        close(master);
        failedStep = name;
        errno = e;
        return false;
    }
    // Raw: no echo of the requests back to us, no line editing, no character translation.
    cfmakeraw(&tio);
    cfsetispeed(&tio, B38400);
    cfsetospeed(&tio, B38400);
    tcsetattr(slave, TCSANOW, &tio);
    // Only the master becomes non-blocking; the slave keeps blocking reads and writes.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    pty.master = master;
    pty.slave = slave;
    pty.slavePath = name;
    return true;
}

void DiscardTerminalInput(int fd) {
    tcflush(fd, TCIFLUSH);
}

std::optional<std::string> ReadLineWithoutEcho(const std::string& prompt) {
    // /dev/tty is the controlling terminal even when stdin or stdout is redirected. Fd closes it
    // on every return path.
    Fd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.Get() < 0) return {};
    termios saved{};
    if (tcgetattr(tty.Get(), &saved) != 0) return {};
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With ECHO off the typed characters stay hidden. ECHONL still echoes the newline, so the
    // cursor moves on after Enter.
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH throws away input typed before the prompt appeared.
    if (tcsetattr(tty.Get(), TCSAFLUSH, &quiet) != 0) return {};
    WriteAll(tty.Get(), prompt);

    std::string line;
    bool complete = false;
    for (;;) {
        char c = 0;
        const ssize_t n = read(tty.Get(), &c, 1);
        // An interrupt (EINTR: the handler does not restart reads) or the end of input gives up.
        if (n <= 0) break;
        if (c == '\n' || c == '\r') {
            complete = true;
            break;
        }
        line += c;
    }
    // Runs on both outcomes, so echo comes back even after an interrupted or ended read.
    tcsetattr(tty.Get(), TCSAFLUSH, &saved);
    if (!complete) {
        // No newline was echoed for an incomplete line, so one is written to end the prompt's
        // line.
        WriteAll(tty.Get(), "\n");
        return {};
    }
    return line;
}

}  // namespace platform
