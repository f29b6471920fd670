// The user, their groups and the other processes, as the system reports them: what a diagnosis
// of a port that will not open needs to know. /proc can be a fake tree in the tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// The user's groups: those of this session (the process) and those of the group database.
struct UserGroups {
    std::string user;
    std::vector<gid_t> session;
    std::vector<gid_t> database;

    static UserGroups Current();
};

struct PortHolder {
    int pid = 0;
    std::string command;
    bool farEnd = false;  // it also holds the master side of the pseudo-terminal
};

// The processes other than this one that have the device open, those at the far end of a
// pseudo-terminal last. Where /proc of other users cannot be read, incomplete is set.
std::vector<PortHolder> FindPortHolders(const std::string& path, const std::string& proc,
                                        bool* incomplete = nullptr);

// The processes whose command is that name.
std::vector<PortHolder> FindProcesses(const std::string& command, const std::string& proc);

// The name of a group, or its number when the group database does not know it.
std::string GroupName(gid_t gid);
std::string UserName(uid_t uid);
// "rw-rw----" for the permission bits of a mode.
std::string ModeText(mode_t mode);

// The sandbox this program runs in: "Flatpak", "Snap" or empty.
std::string SandboxName();
// Whether the braille service is installed: it takes some USB adapters.
bool BrlttyInstalled();

}  // namespace platform
