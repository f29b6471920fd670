// Tells when the port list may have changed: udev's events for ttys (adapters plugged in or
// pulled out) and links coming and going in the virtual ports folder.
#pragma once

#include <string>
#include <utility>

#include "modbus/port_discovery.h"
#include "platform/port_events.h"

class CPortMonitor : public platform::CPortEvents {
public:
    // Watches the virtual ports folder (VirtualPortsFolder() when empty) and, with devices,
    // udev's tty events.
    explicit CPortMonitor(std::string virtualFolder = {}, bool devices = true)
        : CPortEvents(virtualFolder.empty() ? VirtualPortsFolder() : std::move(virtualFolder),
                      devices) {}
};
