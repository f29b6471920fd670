/*
 * Finds the processes that hold a device open, and gathers user, group and environment facts,
 * mostly by reading a proc tree given as a path. FindPortHolders resolves the device to its real
 * path and scans each numeric process's fd links for it. It also marks a holder that has the
 * master side of the device's pseudo-terminal open, which it learns from fdinfo. FindProcesses
 * matches processes by their comm name. UserGroups::Current collects the session's groups and
 * those the user database lists. The other functions turn ids and modes into text, or test for a
 * sandbox or an installed brltty.
 */
#include "platform/user_processes.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace fs = std::filesystem;

namespace platform {
namespace {

// getline drops the newline that ends a comm file; nothing else is trimmed.
std::string ReadLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Only digit strings pass, so non-process entries of the proc tree are skipped.
bool IsNumber(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether an open file (its link target and its fdinfo) is the master side of the pseudo-terminal
// whose slave is device (/dev/pts/N): the kernel names the slave's number as "tty-index".
bool IsFarEndOf(const fs::path& device, const fs::path& target, const fs::path& fdinfo) {
    // A master opened through /dev/ptmx links to a ptmx node, and only a slave under /dev/pts can
    // have one.
    if (target.filename() != "ptmx" || device.parent_path() != "/dev/pts") return false;
    std::ifstream info(fdinfo);
    std::string line;
    while (std::getline(info, line)) {
        if (!line.starts_with("tty-index:")) continue;
        // 10 is the length of "tty-index:". Spaces and tabs after it are skipped, and the rest is
        // compared as text with the slave's number. For example, "tty-index:\t3" matches
        // /dev/pts/3. The first tty-index line decides.
        const size_t digits = line.find_first_not_of(" \t", 10);
        return digits != std::string::npos && line.substr(digits) == device.filename().string();
    }
    return false;
}

}  // namespace

UserGroups UserGroups::Current() {
    UserGroups g;
    g.user = UserName(::getuid());
    // getgroups(0, nullptr) returns the count. The second call's result sizes the list again, and
    // a failure (-1) leaves it empty.
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
        g.session.resize(static_cast<size_t>(n));
        g.session.resize(static_cast<size_t>(std::max(0, ::getgroups(n, g.session.data()))));
    }
    // The effective group is added because getgroups may leave it out, so it may appear twice.
    g.session.push_back(::getegid());
    if (const passwd* pw = ::getpwuid(::getuid())) {
        // Starts with room for 64. When that is too small, getgrouplist returns -1 and sets count
        // to the number needed, and the second call fills the larger list.
        int count = 64;
        std::vector<gid_t> list(static_cast<size_t>(count));
        if (::getgrouplist(pw->pw_name, pw->pw_gid, list.data(), &count) < 0) {
            list.resize(static_cast<size_t>(count));
            ::getgrouplist(pw->pw_name, pw->pw_gid, list.data(), &count);
        }
        list.resize(static_cast<size_t>(std::max(0, count)));
        g.database = std::move(list);
    }
    return g;
}

std::vector<PortHolder> FindPortHolders(const std::string& path, const std::string& proc,
                                        bool* incomplete) {
    std::vector<PortHolder> holders;
    if (incomplete) *incomplete = false;
    std::error_code ec;
    // canonical follows links, so a by-id path compares equal to the fd targets. A path that
    // cannot be resolved gives no holders, with incomplete left false.
    const fs::path device = fs::canonical(path, ec);
    if (ec) return holders;
    const std::string self = std::to_string(::getpid());
    for (const auto& p : fs::directory_iterator(proc, ec)) {
        const std::string pid = p.path().filename().string();
        // This process is skipped, so its own descriptors on the device are never reported.
        if (!IsNumber(pid) || pid == self) continue;
        std::error_code ec2;
        fs::directory_iterator fds(p.path() / "fd", ec2);
        if (ec2) {
            // Only a permission error marks the result incomplete. Other errors, such as a process
            // that exits mid-scan, skip the process silently.
            if (incomplete && ec2 == std::errc::permission_denied) *incomplete = true;
            continue;
        }
        bool holds = false, farEnd = false;
        for (const auto& fd : fds) {
            std::error_code ec3;
            const fs::path target = fs::read_symlink(fd.path(), ec3);
            // A link that cannot be read gives an empty path, which never equals the device.
            holds = holds || target == device;
            farEnd =
                farEnd || IsFarEndOf(device, target, p.path() / "fdinfo" / fd.path().filename());
        }
        if (holds) holders.push_back({std::atoi(pid.c_str()), ReadLine(p.path() / "comm"), farEnd});
    }
    // The program at the other end of a pseudo-terminal provides the port: one that only holds
    // the port comes first.
    std::sort(holders.begin(), holders.end(), [](const PortHolder& a, const PortHolder& b) {
        // false sorts before true, and pid breaks ties in ascending order.
        return std::tie(a.farEnd, a.pid) < std::tie(b.farEnd, b.pid);
    });
    return holders;
}

std::vector<PortHolder> FindProcesses(const std::string& command, const std::string& proc) {
    std::vector<PortHolder> found;
    std::error_code ec;
    for (const auto& p : fs::directory_iterator(proc, ec)) {
        const std::string pid = p.path().filename().string();
        // Exact comparison with the comm file's text; farEnd keeps its default.
        if (IsNumber(pid) && ReadLine(p.path() / "comm") == command)
            found.push_back({std::atoi(pid.c_str()), command});
    }
    return found;
}

std::string GroupName(gid_t gid) {
    // A group unknown to the database is shown as its number.
    if (const group* g = ::getgrgid(gid)) return g->gr_name;
    return std::to_string(gid);
}

std::string UserName(uid_t uid) {
    if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
    return std::to_string(uid);
}

// Bit 8 - i belongs to letter i. For example, 0644 gives rw-r--r--. Bits above the nine permission
// bits are ignored.
std::string ModeText(mode_t mode) {
    std::string text = "---------";
    const char* letters = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        if (mode & (1u << (8 - i))) text[static_cast<size_t>(i)] = letters[i];
    return text;
}

// Flatpak is detected by its info file and Snap by a non-empty SNAP_NAME; neither gives an empty
// string.
std::string SandboxName() {
    std::error_code ec;
    if (fs::exists("/.flatpak-info", ec)) return "Flatpak";
    if (const char* snap = std::getenv("SNAP_NAME"); snap && *snap) return "Snap";
    return "";
}

bool BrlttyInstalled() {
    std::error_code ec;
    // Only these three fixed paths are checked; an error from exists counts as absent.
    for (const char* p : {"/usr/bin/brltty", "/bin/brltty", "/usr/sbin/brltty"})
        if (fs::exists(p, ec)) return true;
    return false;
}

}  // namespace platform
