// What the system knows of its terminal devices: udev's database on a live system, a walk of a
// sysfs tree (the fake trees of the tests) otherwise.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// What the device database knows of one kernel tty.
struct TtyDevice {
    std::string name;        // ttyUSB0
    std::string node;        // /dev/ttyUSB0
    bool hasDevice = false;  // tied to hardware: not a console, virtual terminal or pty
    bool hasUart = false;    // for a legacy ttyS port: the kernel found a UART behind it
    std::string vendorId, productId, manufacturer, product, serial;
    std::vector<std::string> links;  // symbolic links udev made for it
};

// The seam between the port list and the machine.
class CTtyDatabase {
public:
    virtual ~CTtyDatabase() = default;
    // Every tty; a database that cannot be read gives none.
    virtual std::vector<TtyDevice> Ttys() const = 0;
};

// udev's database of the live system; the sysfs walk of /sys when udev cannot be read.
std::unique_ptr<CTtyDatabase> MakeUdevDatabase();
// The walk of sysfs/class/tty, with the device nodes named under dev.
std::unique_ptr<CTtyDatabase> MakeSysfsDatabase(const std::string& sysfs, const std::string& dev);
// The links of dev/serial/by-id, by the kernel name they point to.
std::map<std::string, std::string> ByIdLinks(const std::string& dev);

}  // namespace platform
