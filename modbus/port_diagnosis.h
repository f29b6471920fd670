// Why a serial port cannot be opened, in the user's words and with the one thing that fixes it:
// the port's group, a session older than the group membership, another program holding the
// port, a port that is gone or is no serial device, a sandbox without device access.
#pragma once

#include <string>

#include "platform/user_processes.h"

using platform::FindPortHolders;
using platform::FindProcesses;
using platform::GroupName;
using platform::ModeText;
using platform::PortHolder;
using platform::UserGroups;
using platform::UserName;

// What the diagnosis looks at; tests give a fake /proc, fake groups and a fake sandbox.
struct DiagnosisContext {
    std::string proc = "/proc";
    UserGroups groups;
    std::string sandbox;  // "Flatpak", "Snap" or empty
    bool brltty = false;  // the braille service is installed: it takes some USB adapters

    static DiagnosisContext Live();
};

// The reason, as finished text, why opening path failed with the errno value.
std::string DiagnoseOpenFailure(const std::string& path, int error,
                                const DiagnosisContext& context);
std::string DiagnoseOpenFailure(const std::string& path, int error);
