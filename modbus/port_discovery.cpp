/*
 * Builds the ordered list of serial ports from two sources: the kernel ttys a CTtyDatabase
 * reports, and the symbolic links in the per-user virtual ports folder. Both sources fill one map
 * keyed by PortKey, so hardware sorts before virtual and names sort naturally, and an equal key
 * overwrites the earlier entry. CComPortList copies the map's values in order into m_entries, and
 * the position lookups work on that vector. The free functions at the end format a ComPortEntry's
 * identity and details from message keys.
 */
#include "modbus/port_discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/private_exception.h"
#include "platform/trace.h"

namespace fs = std::filesystem;

namespace {

// Hardware ports sort before virtual ones; within a kind, names sort naturally (ttyS2 < ttyS10).
struct PortKey {
    int kind;  // 0 hardware, 1 virtual
    std::string name;

    bool operator<(const PortKey& o) const {
        if (kind != o.kind) return kind < o.kind;
        return NaturalLess(name, o.name);
    }

    // Digit runs are compared by value and everything else by character: for ttyS2 against ttyS10,
    // "ttyS" matches, then 2 < 10.
    static bool NaturalLess(const std::string& a, const std::string& b) {
        size_t i = 0, j = 0;
        while (i < a.size() && j < b.size()) {
            if (std::isdigit(static_cast<unsigned char>(a[i])) &&
                std::isdigit(static_cast<unsigned char>(b[j]))) {
                size_t ei = i, ej = j;
                while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
                while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
                unsigned long long x = std::strtoull(a.substr(i, ei - i).c_str(), nullptr, 10);
                unsigned long long y = std::strtoull(b.substr(j, ej - j).c_str(), nullptr, 10);
                if (x != y) return x < y;
                i = ei;
                j = ej;
            } else {
                if (a[i] != b[j]) return a[i] < b[j];
                ++i;
                ++j;
            }
        }
        // One name ran out first: the shorter remainder sorts first ("tty" < "ttyS"), and equal
        // remainders are not less.
        return a.size() - i < b.size() - j;
    }
};

using PortMap = std::map<PortKey, ComPortEntry>;

bool IsLegacy(const std::string& name) {
    return name.starts_with("ttyS");
}

// The kernel's ttys that are ports: those tied to a device (USB adapters, CDC modems, on-board
// UARTs), but legacy ttyS ports only where a UART answers.
void AddKernelTtys(const PortDiscoveryRoots& r, const CTtyDatabase& db, PortMap& ports) {
    const std::string byIdFolder = r.dev + "/serial/by-id/";
    std::map<std::string, std::string> byId;
    bool byIdRead = false;
    for (const TtyDevice& t : db.Ttys()) {
        // Ttys with no device behind them are skipped, and so are legacy ttyS ports without a
        // UART.
        if (!t.hasDevice || (IsLegacy(t.name) && !t.hasUart)) continue;
        ComPortEntry e;
        e.device = t.node.empty() ? r.dev + "/" + t.name : t.node;
        e.vendorId = t.vendorId;
        e.productId = t.productId;
        e.manufacturer = t.manufacturer;
        e.product = t.product;
        e.serial = t.serial;
        // The first link under the by-id folder wins.
        for (const std::string& link : t.links)
            if (e.byId.empty() && link.starts_with(byIdFolder)) e.byId = link;
        if (e.byId.empty()) {
            // Without udev's database the links still stand in /dev.
            if (!byIdRead) byId = platform::ByIdLinks(r.dev);
            byIdRead = true;
            if (auto it = byId.find(t.name); it != byId.end()) e.byId = it->second;
        }
        // The by-id path survives re-plugging, so a saved choice still finds the adapter.
        e.path = e.byId.empty() ? e.device : e.byId;
        const std::string label =
            !e.product.empty() ? e.product : fs::path(e.byId).filename().string();
        e.displayName = label.empty() ? t.name : label + " (" + t.name + ")";
        ports[{0, t.name}] = std::move(e);
    }
}

// The virtual ports folder; links whose pseudo-terminal is gone are skipped.
void AddVirtualPorts(const PortDiscoveryRoots& r, PortMap& ports) {
    const std::string folder = r.virtualPorts.empty() ? VirtualPortsFolder() : r.virtualPorts;
    // In the shared /tmp another user could have made the folder and planted links in it.
    if (r.virtualPorts.empty() && !VirtualPortsFolderIsPrivate(folder)) return;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        std::error_code ec2;
        // exists follows the link, so links whose pseudo-terminal is gone are skipped.
        if (!fs::is_symlink(e.symlink_status(ec2)) || !fs::exists(e.path(), ec2)) continue;
        const std::string name = e.path().filename().string();
        ComPortEntry entry;
        entry.path = e.path().string();
        // The raw link target is kept unresolved as the device.
        entry.device = fs::read_symlink(e.path(), ec2).string();
        entry.displayName = name + " (" + entry.device + ")";
        entry.isVirtual = true;
        ports[{1, name}] = std::move(entry);
    }
}

}  // namespace

std::unique_ptr<CTtyDatabase> MakeSysfsDatabase(const PortDiscoveryRoots& roots) {
    return platform::MakeSysfsDatabase(roots.sysfs, roots.dev);
}

std::string VirtualPortsFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return std::string(runtime) + "/norvelco/ports";
    return "/tmp/norvelco-" + std::to_string(::getuid()) + "/ports";
}

bool IsPrivateFolder(const std::string& path) {
    struct stat st {};
    // lstat makes a link to a directory fail S_ISDIR; 077 rejects any group or other bit.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

bool VirtualPortsFolderIsPrivate(const std::string& folder) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return true;  // the runtime directory is the user's own
    // The parent is checked, e.g. /tmp/norvelco-1000 for /tmp/norvelco-1000/ports.
    return IsPrivateFolder(fs::path(folder).parent_path().string());
}

CComPortList::CComPortList(const PortDiscoveryRoots& roots)
    : CComPortList(roots, *(roots.IsLive() ? MakeUdevDatabase() : MakeSysfsDatabase(roots))) {}

CComPortList::CComPortList(const PortDiscoveryRoots& roots, const CTtyDatabase& database) {
    PortMap ports;
    // A failing source adds nothing; sources never throw.
    try {
        AddKernelTtys(roots, database, ports);
    } catch (const std::exception& e) {
        platform::Trace(std::string("port list: serial ports left out: ") + e.what());
    }
    try {
        AddVirtualPorts(roots, ports);
    } catch (const std::exception& e) {
        platform::Trace(std::string("port list: virtual ports left out: ") + e.what());
    }
    // The map iterates in PortKey order, which fixes the positions.
    for (auto& [key, entry] : ports) m_entries.push_back(std::move(entry));
}

std::string CComPortList::GetDisplayName(int position) const {
    // Out-of-range positions give an empty string.
    return position >= 0 && position < GetCount()
               ? m_entries[static_cast<size_t>(position)].displayName
               : "";
}

std::string CComPortList::GetPath(int position) const {
    return position >= 0 && position < GetCount() ? m_entries[static_cast<size_t>(position)].path
                                                  : "";
}

int CComPortList::Find(const std::string& path) const {
    for (int i = 0; i < GetCount(); ++i)
        if (m_entries[static_cast<size_t>(i)].path == path) return i;
    return -1;
}

int CComPortList::FindDisplayName(const std::string& name) const {
    int found = -1;
    for (int i = 0; i < GetCount(); ++i)
        if (m_entries[static_cast<size_t>(i)].displayName == name) found = i;
    return found;
}

std::string PortIdentityLine(const ComPortEntry& e) {
    if (e.vendorId.empty() && e.product.empty()) return "";
    // The product id follows the vendor id only when a vendor is known; manufacturer and product
    // are joined with single spaces.
    std::string line = e.vendorId.empty() ? "" : e.vendorId + ":" + e.productId;
    for (const std::string* part : {&e.manufacturer, &e.product})
        if (!part->empty()) line += (line.empty() ? "" : " ") + *part;
    if (!e.serial.empty()) line += ", " + g_resources.Message("port.serialno", {e.serial});
    return line;
}

std::string PortDetailsText(const ComPortEntry& e) {
    std::string text;
    auto add = [&](std::string_view key, const std::string& value) {
        // Empty values add no line, and a newline goes only between lines.
        if (value.empty()) return;
        if (!text.empty()) text += '\n';
        text += g_resources.Message(key, {value});
    };
    add("port.manufacturer", e.manufacturer);
    add("port.product", e.product);
    add("port.usbid", e.vendorId.empty() ? "" : e.vendorId + ":" + e.productId);
    add("port.serial", e.serial);
    add("port.byid", e.byId);
    add("port.device", e.device);
    return text;
}
