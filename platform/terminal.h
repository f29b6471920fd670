// Terminals: a pseudo-terminal for a simulated serial line, and reading a line without echo.
#pragma once

#include <optional>
#include <string>

namespace platform {

// A pseudo-terminal pair: the slave in raw mode (no echo, no line editing, no character
// translation) at 38400 bit/s, the master non-blocking.
struct PseudoTerminal {
    int master = -1;
    int slave = -1;
    std::string slavePath;
};
// False on failure, with both ends closed, failedStep naming what failed ("posix_openpt",
// "pseudo-terminal", or the slave's path) and errno set.
bool OpenRawPseudoTerminal(PseudoTerminal& pty, std::string& failedStep);
// Throws away what was sent to the terminal and never read.
void DiscardTerminalInput(int fd);

// Shows the prompt on the controlling terminal and reads a line there with echo off; nothing
// when there is no terminal, or the input ended or was interrupted before the line did.
std::optional<std::string> ReadLineWithoutEcho(const std::string& prompt);

}  // namespace platform
