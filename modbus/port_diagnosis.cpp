#include "modbus/port_diagnosis.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "app/private_exception.h"

namespace {

bool Contains(const std::vector<gid_t>& list, gid_t gid) {
    return std::find(list.begin(), list.end(), gid) != list.end();
}

std::string Permission(const std::string& path, const DiagnosisContext& c) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return g_resources.Message("serio.permission");
    const std::string group = GroupName(st.st_gid);
    const bool groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (!groupMayUse || Contains(c.groups.session, st.st_gid))
        return g_resources.Message(
            "serio.mode", {path, UserName(st.st_uid), group, ModeText(st.st_mode), c.groups.user});
    if (Contains(c.groups.database, st.st_gid))
        return g_resources.Message("serio.relogin", {path, group});
    return g_resources.Message("serio.group", {path, group, c.groups.user});
}

// Appended in two steps: GCC 12 warns of a false overlap in text += "\n" + more.
void AddLine(std::string& text, const std::string& line) {
    text += '\n';
    text += line;
}

std::string Busy(const std::string& path, const DiagnosisContext& c) {
    const std::vector<PortHolder> holders = FindPortHolders(path, c.proc);
    if (holders.empty()) return g_resources.Message("serio.busy");
    const PortHolder& h = holders.front();
    std::string text =
        g_resources.Message("serio.heldby", {path, h.command, std::to_string(h.pid)});
    if (h.command == "ModemManager") AddLine(text, g_resources.Message("serio.modemmanager"));
    if (h.command.starts_with("brltty")) AddLine(text, g_resources.Message("serio.brltty"));
    return text;
}

}  // namespace

DiagnosisContext DiagnosisContext::Live() {
    DiagnosisContext c;
    c.groups = UserGroups::Current();
    c.sandbox = platform::SandboxName();
    c.brltty = platform::BrlttyInstalled();
    return c;
}

std::string DiagnoseOpenFailure(const std::string& path, int error, const DiagnosisContext& c) {
    const bool denied = error == EACCES || error == EPERM;
    const bool gone = error == ENOENT || error == ENODEV || error == ENXIO;
    if (!c.sandbox.empty() && (denied || gone))
        return g_resources.Message("serio.sandbox", {path, c.sandbox});
    if (denied) return Permission(path, c);
    if (error == EBUSY || error == EWOULDBLOCK) return Busy(path, c);
    if (gone) {
        std::string text = g_resources.Message("serio.gone", {path});
        // brltty claims some adapters the moment they are plugged in, and their tty vanishes.
        if (c.brltty && path.find("USB") != std::string::npos)
            AddLine(text, g_resources.Message("serio.brltty"));
        return text;
    }
    if (error == ENOTTY || error == ENOTDIR || error == EISDIR)
        return g_resources.Message("serio.notserial", {path});
    return CMessageFormatter(error).Text();
}

std::string DiagnoseOpenFailure(const std::string& path, int error) {
    return DiagnoseOpenFailure(path, error, DiagnosisContext::Live());
}
