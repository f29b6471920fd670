/*
 * Turns the errno of a failed serial-port open into finished text that names the cause and its
 * remedy. DiagnoseOpenFailure sorts the error into a sandbox, permission, busy, vanished,
 * not-serial or plain errno case, then reads a DiagnosisContext to pick the message. The context
 * is either built live from the process's groups, environment and installed files, or supplied
 * with a fake /proc and fake groups. Permission compares the device's group with the session's and
 * the database's group lists. Busy walks /proc through FindPortHolders to name the holding
 * process, and every text comes from g_resources by key.
 */
#include "modbus/port_diagnosis.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "app/private_exception.h"

namespace fs = std::filesystem;

namespace {

bool Contains(const std::vector<gid_t>& list, gid_t gid) {
    return std::find(list.begin(), list.end(), gid) != list.end();
}

std::string ReadLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool IsNumber(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Permission(const std::string& path, const DiagnosisContext& c) {
    struct stat st {};
    // When the device cannot even be stat'ed, only the generic permission message is left, with no
    // inserts.
    if (::stat(path.c_str(), &st) != 0) return g_resources.Message("serio.permission");
    const std::string group = GroupName(st.st_gid);
    // The group needs both read and write: for mode 0640 S_IWGRP is missing, so joining the group
    // would not help.
    const bool groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    // Access was refused even though the bits do not grant the group, or the session already has
    // the group, so the mode is at fault; the message quotes the owner, the group and ModeText.
    if (!groupMayUse || Contains(c.groups.session, st.st_gid))
        return g_resources.Message(
            "serio.mode", {path, UserName(st.st_uid), group, ModeText(st.st_mode), c.groups.user});
    // The group is in the database but not in this session: membership was added after login, and
    // a new login takes it up.
    if (Contains(c.groups.database, st.st_gid))
        return g_resources.Message("serio.relogin", {path, group});
    // Remaining case: the user is in neither list and must join the group.
    return g_resources.Message("serio.group", {path, group, c.groups.user});
}

// Appended in two steps: GCC 12 warns of a false overlap in text += "\n" + more.
void AddLine(std::string& text, const std::string& line) {
    text += '\n';
    text += line;
}

std::string Busy(const std::string& path, const DiagnosisContext& c) {
    const std::vector<PortHolder> holders = FindPortHolders(path, c.proc);
    // No holder is found, for example when other users' /proc cannot be read, so only the generic
    // busy text remains.
    if (holders.empty()) return g_resources.Message("serio.busy");
    // FindPortHolders sorts processes that only hold the port ahead of pty far ends, so front is
    // the likeliest culprit.
    const PortHolder& h = holders.front();
    std::string text =
        g_resources.Message("serio.heldby", {path, h.command, std::to_string(h.pid)});
    if (h.command == "ModemManager") AddLine(text, g_resources.Message("serio.modemmanager"));
    if (h.command.starts_with("brltty")) AddLine(text, g_resources.Message("serio.brltty"));
    return text;
}

}  // namespace

UserGroups UserGroups::Current() {
    UserGroups g;
    g.user = UserName(::getuid());
    // A first call with 0 returns the count. The second call may return fewer, or -1, which max
    // clamps to an empty list.
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
        g.session.resize(static_cast<size_t>(n));
        g.session.resize(static_cast<size_t>(std::max(0, ::getgroups(n, g.session.data()))));
    }
    // The effective gid is added because getgroups may leave it out; a duplicate does no harm to
    // Contains.
    g.session.push_back(::getegid());
    if (const passwd* pw = ::getpwuid(::getuid())) {
        int count = 64;
        std::vector<gid_t> list(static_cast<size_t>(count));
        // On failure getgrouplist sets count to the number it needs, so the list is resized and
        // the call retried once.
        if (::getgrouplist(pw->pw_name, pw->pw_gid, list.data(), &count) < 0) {
            list.resize(static_cast<size_t>(count));
            ::getgrouplist(pw->pw_name, pw->pw_gid, list.data(), &count);
        }
        list.resize(static_cast<size_t>(std::max(0, count)));
        g.database = std::move(list);
    }
    return g;
}

DiagnosisContext DiagnosisContext::Live() {
    DiagnosisContext c;
    c.groups = UserGroups::Current();
    std::error_code ec;
    // Flatpak is checked first and wins; Snap needs a non-empty SNAP_NAME.
    if (fs::exists("/.flatpak-info", ec))
        c.sandbox = "Flatpak";
    else if (const char* snap = std::getenv("SNAP_NAME"); snap && *snap)
        c.sandbox = "Snap";
    for (const char* p : {"/usr/bin/brltty", "/bin/brltty", "/usr/sbin/brltty"})
        c.brltty = c.brltty || fs::exists(p, ec);
    return c;
}

namespace {

// Whether an open file (its link target and its fdinfo) is the master side of the pseudo-terminal
// whose slave is device (/dev/pts/N): the kernel names the slave's number as "tty-index".
bool IsFarEndOf(const fs::path& device, const fs::path& target, const fs::path& fdinfo) {
    if (target.filename() != "ptmx" || device.parent_path() != "/dev/pts") return false;
    std::ifstream info(fdinfo);
    std::string line;
    while (std::getline(info, line)) {
        if (!line.starts_with("tty-index:")) continue;
        // 10 is the length of "tty-index:". The blanks after it are skipped and the rest must
        // equal the device's file name, e.g. "tty-index:\t3" for /dev/pts/3. Only the first such
        // line counts.
        const size_t digits = line.find_first_not_of(" \t", 10);
        return digits != std::string::npos && line.substr(digits) == device.filename().string();
    }
    return false;
}

}  // namespace

std::vector<PortHolder> FindPortHolders(const std::string& path, const std::string& proc,
                                        bool* incomplete) {
    std::vector<PortHolder> holders;
    if (incomplete) *incomplete = false;
    std::error_code ec;
    // Canonicalising resolves by-id links to the real node, which is what the fd links in /proc
    // point at; a path that does not resolve gives no holders.
    const fs::path device = fs::canonical(path, ec);
    if (ec) return holders;
    const std::string self = std::to_string(::getpid());
    for (const auto& p : fs::directory_iterator(proc, ec)) {
        const std::string pid = p.path().filename().string();
        // Non-numeric /proc entries and this process itself are skipped.
        if (!IsNumber(pid) || pid == self) continue;
        std::error_code ec2;
        fs::directory_iterator fds(p.path() / "fd", ec2);
        if (ec2) {
            // Only a permission denial marks the list incomplete; a process that ended meanwhile
            // is skipped quietly.
            if (incomplete && ec2 == std::errc::permission_denied) *incomplete = true;
            continue;
        }
        bool holds = false, farEnd = false;
        for (const auto& fd : fds) {
            std::error_code ec3;
            // A failed read_symlink leaves target empty, which never equals device.
            const fs::path target = fs::read_symlink(fd.path(), ec3);
            holds = holds || target == device;
            farEnd =
                farEnd || IsFarEndOf(device, target, p.path() / "fdinfo" / fd.path().filename());
        }
        if (holds) holders.push_back({std::atoi(pid.c_str()), ReadLine(p.path() / "comm"), farEnd});
    }
    // The program at the other end of a pseudo-terminal provides the port: one that only holds
    // the port comes first.
    std::sort(holders.begin(), holders.end(), [](const PortHolder& a, const PortHolder& b) {
        // false sorts before true, so plain holders come first, then by ascending pid.
        return std::tie(a.farEnd, a.pid) < std::tie(b.farEnd, b.pid);
    });
    return holders;
}

std::vector<PortHolder> FindProcesses(const std::string& command, const std::string& proc) {
    std::vector<PortHolder> found;
    std::error_code ec;
    for (const auto& p : fs::directory_iterator(proc, ec)) {
        const std::string pid = p.path().filename().string();
        if (IsNumber(pid) && ReadLine(p.path() / "comm") == command)
            found.push_back({std::atoi(pid.c_str()), command});
    }
    return found;
}

std::string DiagnoseOpenFailure(const std::string& path, int error, const DiagnosisContext& c) {
    const bool denied = error == EACCES || error == EPERM;
    const bool gone = error == ENOENT || error == ENODEV || error == ENXIO;
    // Inside a sandbox, both a denial and a missing device mean the sandbox does not expose the
    // port, so this check comes before the others.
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
    // Any other errno falls back to its plain text.
    return CMessageFormatter(error).Text();
}

std::string DiagnoseOpenFailure(const std::string& path, int error) {
    // The live context is rebuilt on every call.
    return DiagnoseOpenFailure(path, error, DiagnosisContext::Live());
}

std::string GroupName(gid_t gid) {
    if (const group* g = ::getgrgid(gid)) return g->gr_name;
    return std::to_string(gid);
}

std::string UserName(uid_t uid) {
    if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
    return std::to_string(uid);
}

std::string ModeText(mode_t mode) {
    std::string text = "---------";
    const char* letters = "rwxrwxrwx";
    // Bit 8-i walks from 0400 (owner read) down to 0001, so 0660 gives "rw-rw----"; bits above the
    // nine permission bits are ignored.
    for (int i = 0; i < 9; ++i)
        if (mode & (1u << (8 - i))) text[static_cast<size_t>(i)] = letters[i];
    return text;
}
