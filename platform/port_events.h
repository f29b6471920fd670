// The events after which a list of serial ports may have changed: udev's events for ttys
// (adapters plugged in or pulled out), links coming and going in a folder, and ptys ending.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct udev;
struct udev_monitor;

namespace platform {

class CPortEvents {
public:
    // Watches the folder of virtual ports and, with devices, udev's tty events. A source that
    // cannot be watched is left out.
    CPortEvents(std::string virtualFolder, bool devices);
    ~CPortEvents();
    CPortEvents(const CPortEvents&) = delete;
    CPortEvents& operator=(const CPortEvents&) = delete;

    // The descriptors to wait on for input; an event loop calls Drain when one is readable.
    std::vector<int> Descriptors() const;
    // Reads the pending events; true when the list may have changed.
    bool Drain();
    // Waits up to the time-out for events and drains them; true when the list may have changed.
    bool Wait(std::chrono::milliseconds timeout);

private:
    void Arm();

    std::string m_folder;
    int m_inotify = -1;
    int m_folderWatch = -1;
    int m_ptsWatch = -1;
    std::string m_watchedFolder;
    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
};

}  // namespace platform
