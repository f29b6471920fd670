/*
 * Prints a diagnosis of serial-port access: the ports found, with the owner, group and mode of
 * each device node and whether this process can read and write it, the user's groups, the
 * processes holding each port, interfering services, and the virtual ports folder. DoctorInputs
 * supplies the roots and the context, so the sections can run over a given tree instead of the
 * live system. Only the last step opens the configured port, and the status is 0 only when that
 * open succeeds.
 */
#include "tools/cli/cli_doctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "app/private_exception.h"
#include "modbus/serial_io.h"

namespace fs = std::filesystem;

namespace cli {
namespace {

// Advice under a finding is indented, one level per line of it.
void Advice(std::ostream& out, const std::string& text, const char* indent = "  ") {
    size_t start = 0;
    // Each line of the text is printed with the indent. An empty text still prints one indented
    // blank line, and a trailing newline adds one more. For example, with "a\n", end 1 prints "a",
    // then start 2 equals the size, so an empty line follows.
    while (start <= text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        out << indent << text.substr(start, end - start) << '\n';
        start = end + 1;
    }
}

std::string GroupList(const std::vector<gid_t>& gids) {
    std::vector<gid_t> seen;
    std::string text;
    for (gid_t g : gids) {
        // Repeated group ids are skipped, so each group is named once, in the order first seen.
        if (std::find(seen.begin(), seen.end(), g) != seen.end()) continue;
        seen.push_back(g);
        text += (text.empty() ? "" : ", ") + GroupName(g);
    }
    return text;
}

void Ports(const CComPortList& ports, const DoctorInputs& in, std::ostream& out) {
    if (ports.GetCount() == 0) {
        out << g_resources.Message("doc.noports") << '\n';
        return;
    }
    out << g_resources.Message("doc.ports", {int32_t{ports.GetCount()}}) << '\n';
    for (const ComPortEntry& e : ports.Entries()) {
        const std::string identity = PortIdentityLine(e);
        out << "  " << e.path << "  " << e.displayName << (identity.empty() ? "" : "  " + identity)
            << '\n';
        struct stat st {};
        // When stat fails, the errno it left is what gets diagnosed.
        if (::stat(e.device.c_str(), &st) != 0) {
            Advice(out, DiagnoseOpenFailure(e.device, errno, in.context), "    ");
            continue;
        }
        const std::vector<platform::FormatArg> node = {e.device, UserName(st.st_uid),
                                                       GroupName(st.st_gid), ModeText(st.st_mode)};
        // AT_EACCESS tests against the effective ids, as an open by this process would be judged.
        if (::faccessat(AT_FDCWD, e.device.c_str(), R_OK | W_OK, AT_EACCESS) == 0) {
            out << "    " << g_resources.Message("doc.nodeok", node) << '\n';
        } else {
            // errno is saved before the message calls can change it.
            const int error = errno;
            out << "    " << g_resources.Message("doc.node", node) << '\n';
            Advice(out, DiagnoseOpenFailure(e.device, error, in.context), "      ");
        }
    }
}

void Groups(const DiagnosisContext& c, std::ostream& out) {
    out << g_resources.Message("doc.user", {c.groups.user}) << '\n';
    out << g_resources.Message("doc.session", {GroupList(c.groups.session)}) << '\n';
    out << g_resources.Message("doc.database", {GroupList(c.groups.database)}) << '\n';
    std::vector<gid_t> missing;
    // Groups that the database grants but the session lacks only take effect after a new login.
    for (gid_t g : c.groups.database)
        if (std::find(c.groups.session.begin(), c.groups.session.end(), g) ==
            c.groups.session.end())
            missing.push_back(g);
    if (!missing.empty()) Advice(out, g_resources.Message("doc.relogin", {GroupList(missing)}));
}

void Holders(const CComPortList& ports, const DoctorInputs& in, std::ostream& out) {
    bool any = false, incomplete = false;
    for (const ComPortEntry& e : ports.Entries()) {
        bool partial = false;
        for (const PortHolder& h : FindPortHolders(e.device, in.context.proc, &partial)) {
            any = true;
            out << g_resources.Message("doc.holder", {e.path, h.command, std::to_string(h.pid)})
                << '\n';
        }
        // Any port whose holder search was partial makes the whole list incomplete.
        incomplete = incomplete || partial;
    }
    if (!any) out << g_resources.Message("doc.noholders") << '\n';
    if (incomplete) Advice(out, g_resources.Message("doc.incomplete"));
}

void Services(const DoctorInputs& in, std::ostream& out) {
    if (!in.context.sandbox.empty())
        out << g_resources.Message("doc.sandbox", {in.context.sandbox}) << '\n';
    for (const PortHolder& p : FindProcesses("ModemManager", in.context.proc)) {
        out << g_resources.Message("doc.mm", {std::to_string(p.pid)}) << '\n';
        Advice(out, g_resources.Message("serio.modemmanager"));
        // Only the first matching process is reported.
        break;
    }
    if (in.context.brltty) {
        out << g_resources.Message("doc.brltty") << '\n';
        Advice(out, g_resources.Message("serio.brltty"));
    }
}

void VirtualFolder(const DoctorInputs& in, std::ostream& out) {
    const std::string folder =
        in.roots.virtualPorts.empty() ? VirtualPortsFolder() : in.roots.virtualPorts;
    // The privacy check applies only to the default folder: when its parent exists the folder is
    // reported as unsafe, else as missing; a folder given in the inputs skips the check.
    if (in.roots.virtualPorts.empty() && !VirtualPortsFolderIsPrivate(folder)) {
        const std::string base = fs::path(folder).parent_path().string();
        std::error_code ec;
        if (fs::exists(fs::symlink_status(base, ec)))
            out << g_resources.Message("doc.vunsafe", {base}) << '\n';
        else
            out << g_resources.Message("doc.vmissing", {folder}) << '\n';
        return;
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        out << g_resources.Message("doc.vmissing", {folder}) << '\n';
        return;
    }
    out << g_resources.Message("doc.vfolder", {folder}) << '\n';
    std::vector<fs::path> links;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (fs::is_symlink(e.symlink_status(ec))) links.push_back(e.path());
    std::sort(links.begin(), links.end());
    for (const fs::path& link : links) {
        const std::string target = fs::read_symlink(link, ec).string();
        // exists follows the link, so a link whose target is gone is reported as stale.
        out << "  "
            << g_resources.Message(fs::exists(link, ec) ? "doc.vlink" : "doc.vstale",
                                   {link.filename().string(), target})
            << '\n';
    }
}

}  // namespace

int RunDoctor(const ComSettings& settings, std::ostream& out, const DoctorInputs& in) {
    // Live roots read the ports directly; other roots go through a sysfs database built from them.
    const CComPortList ports = in.roots.IsLive()
                                   ? CComPortList(in.roots)
                                   : CComPortList(in.roots, *MakeSysfsDatabase(in.roots));
    Ports(ports, in, out);
    Groups(in.context, out);
    Holders(ports, in, out);
    Services(in, out);
    VirtualFolder(in, out);
    // With no port configured, every section still prints and the status is 1.
    if (settings.COMPortName.empty()) {
        out << g_resources.Message("doc.noport") << '\n';
        return 1;
    }
    try {
        CSerialIO port;
        // The open's success is all that is tested; a refusal prints its message and gives status
        // 1.
        port.Open(LineSettingsOf(settings));
    } catch (const CPrivateException& e) {
        out << e.Message() << '\n';
        return 1;
    }
    out << g_resources.Message("doc.openok", {settings.COMPortName}) << '\n';
    return 0;
}

}  // namespace cli
