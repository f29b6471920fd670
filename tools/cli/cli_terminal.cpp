/*
 * Draws a text progress bar on standard error and reads passwords without echo. DrawProgress
 * redraws only when stderr is a terminal and the whole percent has changed. EndProgress ends a
 * drawn bar with a newline and resets the state for the next bar.
 */
#include "tools/cli/cli_terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/terminal.h"

namespace cli {
namespace {

// Loops over partial writes and retries after EINTR. Any other error, or a zero-byte write, drops
// the rest without reporting it.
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

}  // namespace

void CTtyTerminal::DrawProgress(const std::string& caption, double fraction) {
    if (!isatty(STDERR_FILENO)) return;
    constexpr int kWidth = 30;
    const double f = std::clamp(fraction, 0.0, 1.0);
    const int percent = static_cast<int>(f * 100.0);
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    // Example: fraction 0.5 gives 50%, 15 '#' and 15 '-'. A leading \r redraws over the same line.
    const int filled = static_cast<int>(f * kWidth);
    std::string line = "\r" + caption + " [" + std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(kWidth - filled), '-') + "] ";
    char number[8];
    std::snprintf(number, sizeof number, "%3d%%", percent);
    WriteAll(STDERR_FILENO, line + number);
    m_drawn = true;
}

void CTtyTerminal::EndProgress() {
    if (m_drawn) WriteAll(STDERR_FILENO, "\n");
    m_drawn = false;
    m_lastPercent = -1;
}

std::optional<std::string> CTtyTerminal::ReadPassword(const std::string& prompt) {
    return platform::ReadLineWithoutEcho(prompt);
}

}  // namespace cli
