/*
 * Lists the kernel's tty devices with their hardware and USB identity, from one of two sources
 * behind CTtyDatabase. CSysfsDatabase walks class/tty under a given sysfs root, climbing from each
 * tty's device directory to the USB device that carries identity files; it works on a fake tree as
 * well as on /sys. CUdevDatabase enumerates the tty subsystem through libudev and reads the same
 * attributes from the USB parent. It fills empty fields from udev's properties and collects the
 * device's links. It falls back to the sysfs walk of /sys when udev cannot be opened or scanned.
 * ByIdLinks maps the serial/by-id links back to kernel names.
 */
#include "platform/tty_database.h"

#include <libudev.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace platform {
namespace {

// Only the first line is read, with trailing whitespace such as a newline or carriage return
// stripped. A missing or unreadable file gives an empty string.
std::string ReadLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

// The sysfs walk: what a fake tree can hold, and what udev would read itself.
class CSysfsDatabase : public CTtyDatabase {
public:
    CSysfsDatabase(std::string sysfs, std::string dev)
        : m_sysfs(std::move(sysfs)), m_dev(std::move(dev)) {}

    std::vector<TtyDevice> Ttys() const override {
        std::vector<TtyDevice> ttys;
        std::error_code ec;
        // With the error_code overload, a missing class/tty directory gives an empty list instead
        // of throwing.
        for (const auto& e : fs::directory_iterator(fs::path(m_sysfs) / "class/tty", ec)) {
            TtyDevice t;
            t.name = e.path().filename().string();
            // The node is built from the name under m_dev, not read from the tree.
            t.node = m_dev + "/" + t.name;
            std::error_code ec2;
            t.hasDevice = fs::exists(e.path() / "device", ec2);
            const std::string type = ReadLine(e.path() / "type");
            // A missing type file or a "0" means no UART; any other value, e.g. "4", sets hasUart.
            t.hasUart = !type.empty() && type != "0";
            if (t.hasDevice) ReadUsb(e.path(), t);
            ttys.push_back(std::move(t));
        }
        return ttys;
    }

private:
    // The USB device above a tty's interface holds the identity.
    static void ReadUsb(const fs::path& ttyDir, TtyDevice& t) {
        std::error_code ec;
        // canonical resolves the device link to its real path, so parent_path climbs the physical
        // hierarchy from the interface up to the USB device.
        fs::path dev = fs::canonical(ttyDir / "device", ec);
        // At most four directories are tried: the device itself and three ancestors. The walk
        // stops early on an error, an empty path or the root.
        for (int up = 0; !ec && up < 4 && !dev.empty() && dev != dev.root_path();
             ++up, dev = dev.parent_path()) {
            // A directory with idVendor or product is taken as the USB device, and all five fields
            // are read from it; missing files leave fields empty. An error from exists sets ec and
            // ends the loop.
            if (!fs::exists(dev / "idVendor", ec) && !fs::exists(dev / "product", ec)) continue;
            t.vendorId = ReadLine(dev / "idVendor");
            t.productId = ReadLine(dev / "idProduct");
            t.manufacturer = ReadLine(dev / "manufacturer");
            t.product = ReadLine(dev / "product");
            t.serial = ReadLine(dev / "serial");
            return;
        }
    }

    std::string m_sysfs;
    std::string m_dev;
};

// The tty database of a live system, read through libudev: it adds what udev's rules found
// (names from the USB id database, the by-id links) to what sysfs holds.

std::string Str(const char* s) {
    // libudev returns null for an absent value; that becomes an empty string.
    return s ? s : "";
}

// One deleter, overloaded for the three libudev types, so UdevPtr releases whichever kind it
// holds.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

class CUdevDatabase : public CTtyDatabase {
public:
    std::vector<TtyDevice> Ttys() const override {
        UdevPtr<udev> u(udev_new());
        if (!u) return MakeSysfsDatabase("/sys", "/dev")->Ttys();
        UdevPtr<udev_enumerate> en(udev_enumerate_new(u.get()));
        if (!en || udev_enumerate_add_match_subsystem(en.get(), "tty") < 0 ||
            udev_enumerate_scan_devices(en.get()) < 0)
            return MakeSysfsDatabase("/sys", "/dev")->Ttys();
        std::vector<TtyDevice> ttys;
        udev_list_entry* entry;
        // Each entry names a syspath. A device that vanished since the scan gives null and is
        // skipped.
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
            UdevPtr<udev_device> d(
                udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
            if (d) ttys.push_back(Read(d.get()));
        }
        return ttys;
    }

private:
    static TtyDevice Read(udev_device* d) {
        TtyDevice t;
        t.name = Str(udev_device_get_sysname(d));
        t.node = Str(udev_device_get_devnode(d));
        // When udev reports no device node, the node is named after the kernel name under /dev.
        if (t.node.empty()) t.node = "/dev/" + t.name;
        const std::string syspath = Str(udev_device_get_syspath(d));
        // Checks for the device link on the live filesystem at the tty's syspath, as the sysfs
        // walk does.
        t.hasDevice = ::access((syspath + "/device").c_str(), F_OK) == 0;
        const std::string type = Str(udev_device_get_sysattr_value(d, "type"));
        t.hasUart = !type.empty() && type != "0";
        // The parent is owned by the child device.
        if (udev_device* usb =
                udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device")) {
            t.vendorId = Str(udev_device_get_sysattr_value(usb, "idVendor"));
            t.productId = Str(udev_device_get_sysattr_value(usb, "idProduct"));
            t.manufacturer = Str(udev_device_get_sysattr_value(usb, "manufacturer"));
            t.product = Str(udev_device_get_sysattr_value(usb, "product"));
            t.serial = Str(udev_device_get_sysattr_value(usb, "serial"));
        }
        // Adapters that do not name themselves are named by udev's USB id database.
        auto fill = [d](std::string& field, const char* property) {
            if (field.empty()) field = Str(udev_device_get_property_value(d, property));
        };
        fill(t.vendorId, "ID_VENDOR_ID");
        fill(t.productId, "ID_MODEL_ID");
        fill(t.manufacturer, "ID_VENDOR_FROM_DATABASE");
        fill(t.product, "ID_MODEL_FROM_DATABASE");
        fill(t.serial, "ID_SERIAL_SHORT");
        udev_list_entry* link;
        udev_list_entry_foreach(link, udev_device_get_devlinks_list_entry(d))
            t.links.push_back(Str(udev_list_entry_get_name(link)));
        return t;
    }
};

}  // namespace

std::unique_ptr<CTtyDatabase> MakeUdevDatabase() {
    return std::make_unique<CUdevDatabase>();
}

std::unique_ptr<CTtyDatabase> MakeSysfsDatabase(const std::string& sysfs, const std::string& dev) {
    return std::make_unique<CSysfsDatabase>(sysfs, dev);
}

// Keyed by the filename of each link's target, e.g. a link to ../../ttyUSB0 gives key ttyUSB0 and
// the link's full path as value. Unreadable links are skipped, and a missing directory gives an
// empty map. When two links share a target, the one iterated later wins.
std::map<std::string, std::string> ByIdLinks(const std::string& dev) {
    std::map<std::string, std::string> byId;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(dev) / "serial/by-id", ec)) {
        std::error_code ec2;
        fs::path target = fs::read_symlink(e.path(), ec2);
        if (!ec2) byId[target.filename().string()] = e.path().string();
    }
    return byId;
}

}  // namespace platform
