/*
 * Turns command-line words into an Options value, reads and writes register image files, and
 * builds the simulated device from both. ParseOptions walks the arguments, taking a value either
 * inline after "=" or from the next argument, and any bad value throws UsageError through Fail
 * with a message that names the option. CreateDevice reads the image file, lets its type-code and
 * firmware registers choose the type and firmware when the command line did not, builds the
 * CDeviceSim, and then loads the remaining registers over the defaults. FormatImage and
 * WriteFileAtomically produce the dump, which ParseImage can read back.
 */
#include "tools/devsim/devsim_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "app/private_exception.h"
#include "model/dev_types.h"
#include "platform/text.h"

namespace devsim {
namespace {

// Every parse error leaves through this throw. Callers rely on it never returning: ParseFirmware,
// for one, ends in Fail with no return after it.
[[noreturn]] void Fail(std::string message) {
    throw UsageError{std::move(message)};
}

// A whole decimal number within [min, max]; nothing for anything else.
std::optional<int64_t> ParseInt(std::string_view text, int64_t min, int64_t max) {
    int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || value < min || value > max) return std::nullopt;
    return value;
}

int64_t NumberOption(const std::string& name, const std::string& value, int64_t min, int64_t max) {
    auto n = ParseInt(value, min, max);
    if (!n)
        Fail(platform::FormatC("%s needs a whole number from %lld to %lld, not \"%s\"",
                               name.c_str(), static_cast<long long>(min),
                               static_cast<long long>(max), value.c_str()));
    return *n;
}

// Seconds with up to three decimals ("1", "0.25"), as milliseconds.
uint32_t MillisecondsOption(const std::string& name, const std::string& value, int64_t maxSeconds) {
    const size_t dot = value.find('.');
    std::string fraction = dot == std::string::npos ? "" : value.substr(dot + 1);
    const std::optional<int64_t> seconds = ParseInt(value.substr(0, dot), 0, maxSeconds);
    if (!seconds || fraction.size() > 3 || (dot != std::string::npos && fraction.empty()) ||
        fraction.find_first_not_of("0123456789") != std::string::npos ||
        (*seconds == maxSeconds && fraction.find_first_not_of('0') != std::string::npos))
        Fail(
            platform::FormatC("%s needs a number of seconds from 0 to %lld (up to three "
                              "decimals), not \"%s\"",
                              name.c_str(), static_cast<long long>(maxSeconds), value.c_str()));
    // Padding to three digits makes "5" mean 500 ms, not 5 ms.
    fraction.resize(3, '0');
    return static_cast<uint32_t>(*seconds * 1000 + std::stoi(fraction));
}

// A register value: 0..65535, 0x0000..0xFFFF, or -32768..-1 as its two's complement.
std::optional<uint16_t> ParseWord(std::string_view text) {
    // The hex branch needs at least one digit after "0x". Unsigned from_chars refuses a sign, and
    // values over 0xFFFF are refused. Decimal "-1" passes the signed range and casts to 65535.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint32_t v = 0;
        auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), v, 16);
        if (ec != std::errc() || end != text.data() + text.size() || v > 0xFFFF)
            return std::nullopt;
        return static_cast<uint16_t>(v);
    }
    auto v = ParseInt(text, -32768, 65535);
    if (!v) return std::nullopt;
    return static_cast<uint16_t>(*v);
}

// A number is tried first as a type code. A number that matches no type falls through to the
// model-code lookup, which is followed by a case-insensitive comparison of every model code. On
// failure the message lists every entry as "model (code)".
int FindType(const std::string& text) {
    if (auto code = ParseInt(text, 0, 65535)) {
        const int entry = CDevType().FindEntry(static_cast<uint16_t>(*code), 65536);
        if (entry >= 0) return entry;
    }
    int entry = CDevType::FindModel(text);
    for (int i = 0; entry < 0 && i < CDevType::EntryCount(); ++i) {
        const std::string_view code = CDevType::Entry(i).modelCode;
        if (code.size() == text.size() &&
            std::equal(code.begin(), code.end(), text.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            entry = i;
    }
    if (entry < 0) {
        std::string known;
        for (int i = 0; i < CDevType::EntryCount(); ++i)
            known += platform::FormatC("%s%s (%u)", i ? ", " : "", CDevType::Entry(i).modelCode,
                                       CDevType::Entry(i).typeCode);
        Fail("unknown device type \"" + text + "\"; known types: " + known);
    }
    return entry;
}

// Splits at every dot and accepts two or three parts; a missing third part stays 0, so "1.2" gives
// {1, 2, 0}. The loop returns only after the last part parses. A wrong part count or any part that
// fails to parse, such as the empty middle of "1..2", falls through to Fail.
std::array<uint16_t, 3> ParseFirmware(const std::string& text) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t dot = text.find('.', start);
        parts.push_back(std::string_view(text).substr(
            start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    std::array<uint16_t, 3> version = {0, 0, 0};
    const bool shapeOk = parts.size() == 2 || parts.size() == 3;
    for (size_t k = 0; shapeOk && k < parts.size(); ++k) {
        auto v = ParseInt(parts[k], 0, 65535);
        if (!v) break;
        version[k] = static_cast<uint16_t>(*v);
        if (k + 1 == parts.size()) return version;
    }
    Fail("--firmware needs MAJOR.MINOR.THIRD, each 0 to 65535, not \"" + text + "\"");
}

// HOST:PORT, HOST alone (the default port) or :PORT (the loopback address).
void ParseTcpAddress(const std::string& text, NetOptions& net) {
    // rfind takes the last colon. ":1502" leaves the host at its default and sets the port. "host"
    // without a colon gives substr(0, npos), the whole text, and keeps the port. "host:" keeps the
    // port too. Every form turns TCP on.
    const size_t colon = text.rfind(':');
    std::string host = text.substr(0, colon);
    if (colon != std::string::npos && colon + 1 < text.size()) {
        const auto port = ParseInt(std::string_view(text).substr(colon + 1), 0, 65535);
        if (!port) Fail("--tcp needs HOST:PORT with a port from 0 to 65535, not \"" + text + "\"");
        net.tcpPort = static_cast<uint16_t>(*port);
    }
    if (!host.empty()) net.tcpHost = host;
    net.tcp = true;
}

// "1200,1211": register addresses separated by commas.
std::set<uint16_t> ParseAddressList(const std::string& name, const std::string& text) {
    // min maps npos to the end of the text, so the last item runs to the end. Duplicates collapse
    // in the set. An empty item, such as one after a trailing comma, fails in NumberOption on "".
    std::set<uint16_t> addresses;
    size_t start = 0;
    while (true) {
        const size_t comma = std::min(text.find(',', start), text.size());
        addresses.insert(
            static_cast<uint16_t>(NumberOption(name, text.substr(start, comma - start), 0, 65535)));
        if (comma == text.size()) return addresses;
        start = comma + 1;
    }
}

// umask can be read only by setting it, so it is set to 0 and put back at once. The mask is
// process-wide and differs from its old value between the two calls.
mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

const char* UsageText() {
    return "usage: norvelco-devsim [options]\n"
           "A simulated device on a pseudo-terminal (or on the network, below). Prints\n"
           "\"PORT <path>\" and \"LINK <path>\", "
           "then\n"
           "serves Modbus requests until SIGINT or SIGTERM.\n"
           "  --type MODEL-CODE|TYPE-CODE   device type (default RB16KT5_2 / 20242)\n"
           "  --firmware MAJOR.MINOR.THIRD  firmware version (default 1.0.0)\n"
           "  --framing rtu|ascii           Modbus framing (default rtu)\n"
           "  --unit N                      unit identifier 1..247 (default 1)\n"
           "  --link PATH                   link name in the ports folder, or an absolute path\n"
           "  --image FILE                  load \"address value\" lines over the defaults\n"
           "  --dump FILE                   rewrite the register image after every write and at "
           "exit\n"
           "  --serial TEXT                 serial number text (up to 16 bytes)\n"
           "  --password TEXT               protect the device with this password (up to 16 "
           "characters)\n"
           "  --protect-exception 20|21     exception code while protected (default 20)\n"
           "  --relock-after SECONDS        lock again after this idle time, e.g. 1 or 0.5 "
           "(default 0: "
           "never)\n"
           "  --silent                      never answer\n"
           "  --drop-every N                lose every Nth reply\n"
           "  --corrupt-every N             send every Nth reply with a wrong checksum\n"
           "  --exception CODE              refuse every request with this exception code\n"
           "  --delay-ms N                  wait N ms before each reply\n"
           "  --pace BAUD                   take requests and send replies at this line rate\n"
           "                                (11 bits per character)\n"
           "  --stuck ADDR[,ADDR...]        these registers accept writes but keep their value\n"
           "  --seed N                      seed of the live values (default 1)\n"
           "Network (with --tcp or --udp the device serves only the network, no pseudo-terminal;\n"
           "prints \"TCP <address>:<port>\" and \"UDP <port>\" once it listens):\n"
           "  --tcp HOST[:PORT] | :PORT     serve Modbus/TCP (default 127.0.0.1:1502; port 0: any "
           "free port)\n"
           "  --split-reply N               send each Modbus/TCP reply in N segments\n"
           "  --udp                         serve the MAC-addressed broadcast mode on UDP port "
           "502\n"
           "  --udp-port N                  another UDP port (tests without privileges; 0: any "
           "free port)\n"
           "  --mac XX:XX:XX:XX:XX:XX       the device's MAC address (default 02:00:00:00:00:01)\n"
           "  --any-mac                     answer requests for any MAC address, with our own\n"
           "  --echo-requests               send each request back to its sender before the reply\n"
           "  --broadcast-replies           answer to the broadcast address, not to the sender\n"
           "  --silent, --drop-every, --exception and --delay-ms apply to the network as well;\n"
           "  --corrupt-every only to the serial line (the network frames carry no checksum)\n"
           "  --verbose                     log every request and reply on stderr\n"
           "  --help                        this text\n";
}

// Each assignment overwrites, so the last occurrence of an option wins; --stuck replaces its
// earlier list rather than adding to it. The flag lambda rejects an inline value on a switch. The
// value lambda returns the inline value or takes the next argument, advancing i past it so it is
// not read as an option.
Options ParseOptions(const std::vector<std::string>& args) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // rfind("--", 0) == 0 tests for the "--" prefix, so only long options are split at '=';
        // "-h=x" stays whole and is reported as unknown.
        if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        const auto flag = [&] {
            if (inlineValue) Fail(name + " takes no value");
        };
        const auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) Fail(name + " needs a value");
            return args[++i];
        };
        if (name == "--help" || name == "-h") {
            flag();
            o.help = true;
        } else if (name == "--type") {
            o.sim.entry = FindType(value());
            // typeGiven and firmwareGiven tell CreateDevice that an image must not override these
            // choices.
            o.typeGiven = true;
        } else if (name == "--firmware") {
            o.sim.firmware = ParseFirmware(value());
            o.firmwareGiven = true;
        } else if (name == "--framing") {
            const std::string v = value();
            if (v == "rtu")
                o.framing = Framing::Rtu;
            else if (v == "ascii")
                o.framing = Framing::Ascii;
            else
                Fail("--framing is rtu or ascii, not \"" + v + "\"");
        } else if (name == "--unit") {
            o.sim.unit = static_cast<uint8_t>(NumberOption(name, value(), 1, 247));
        } else if (name == "--link") {
            o.link = value();
            if (o.link.empty() || o.link.back() == '/') Fail("--link needs a file name or path");
        } else if (name == "--image") {
            o.image = value();
        } else if (name == "--dump") {
            o.dump = value();
        } else if (name == "--serial") {
            o.sim.serialNumber = value();
            if (o.sim.serialNumber.size() > 16) Fail("--serial takes at most 16 bytes");
        } else if (name == "--password") {
            const std::string v = value();
            o.sim.password = PackPassword(v);
            if (!o.sim.password) Fail("--password needs 1 to 16 characters, each up to U+00FF");
        } else if (name == "--protect-exception") {
            // The range is the two protection exception constants, so only 20 and 21 pass.
            const auto code = NumberOption(name, value(), EXC_PROTECTED, EXC_PROTECTED_ALT);
            o.sim.protectException = static_cast<uint8_t>(code);
        } else if (name == "--relock-after") {
            // The limit of 86400 seconds is one day.
            o.sim.relockAfterMs = MillisecondsOption(name, value(), 86400);
        } else if (name == "--silent") {
            flag();
            o.faults.silent = true;
        } else if (name == "--drop-every") {
            o.faults.dropEvery = static_cast<uint32_t>(NumberOption(name, value(), 1, 1000000));
        } else if (name == "--corrupt-every") {
            o.faults.corruptEvery = static_cast<uint32_t>(NumberOption(name, value(), 1, 1000000));
        } else if (name == "--exception") {
            o.faults.exception = static_cast<uint8_t>(NumberOption(name, value(), 1, 255));
        } else if (name == "--delay-ms") {
            o.faults.delayMs = static_cast<uint32_t>(NumberOption(name, value(), 0, 60000));
        } else if (name == "--pace") {
            o.paceBaud = static_cast<uint32_t>(NumberOption(name, value(), 50, 4000000));
        } else if (name == "--stuck") {
            o.sim.stuck = ParseAddressList(name, value());
        } else if (name == "--seed") {
            o.sim.seed = static_cast<uint32_t>(NumberOption(name, value(), 0, 4294967295));
        } else if (name == "--tcp") {
            ParseTcpAddress(value(), o.net);
        } else if (name == "--split-reply") {
            o.net.splitReply = static_cast<uint32_t>(NumberOption(name, value(), 1, 64));
        } else if (name == "--udp") {
            flag();
            o.net.udp = true;
        } else if (name == "--udp-port") {
            o.net.udpPort = static_cast<uint16_t>(NumberOption(name, value(), 0, 65535));
            // Giving a UDP port also turns UDP on, so --udp is not needed with it.
            o.net.udp = true;
        } else if (name == "--mac") {
            const std::string v = value();
            const auto mac = ParseMac(v);
            if (!mac)
                Fail("--mac needs six hexadecimal byte pairs like 02:00:00:00:00:01, not \"" + v +
                     "\"");
            o.net.mac = *mac;
        } else if (name == "--any-mac") {
            flag();
            o.net.anyMac = true;
        } else if (name == "--echo-requests") {
            flag();
            o.net.echoRequests = true;
        } else if (name == "--broadcast-replies") {
            flag();
            o.net.broadcastReplies = true;
        } else if (name == "--verbose") {
            flag();
            o.verbose = true;
        } else {
            // args[i] still holds the original word, so the message shows any "=value" the user
            // typed.
            Fail("unknown option \"" + args[i] + "\"");
        }
    }
    return o;
}

// Exactly 17 characters: byte pairs at offsets 0, 3, ... 15 with a separator before each pair
// after the first, at offsets 2, 5, ... 14. Separators may be ':' or '-', and the two kinds may be
// mixed. from_chars must take both characters of a pair, so a single digit followed by a separator
// fails.
std::optional<MacAddress> ParseMac(std::string_view text) {
    MacAddress mac{};
    if (text.size() != 17) return std::nullopt;
    for (size_t k = 0; k < mac.size(); ++k) {
        const size_t at = 3 * k;
        if (k > 0 && text[at - 1] != ':' && text[at - 1] != '-') return std::nullopt;
        uint32_t v = 0;
        auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 2, v, 16);
        if (ec != std::errc() || end != text.data() + at + 2) return std::nullopt;
        mac[k] = static_cast<uint8_t>(v);
    }
    return mac;
}

// Each line has its '#' comment cut off and must then hold exactly two whitespace-separated
// fields; a line with no field is skipped. Line numbers count from 1 and prefix each message as
// "file:N: ". A repeated address is refused with the line that first set it. Entries keep file
// order. A last line without a newline is read too, and a trailing newline adds no extra line.
RegisterImage ParseImage(std::string_view text, const std::string& source) {
    RegisterImage image;
    std::map<uint16_t, size_t> seen;
    size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        const size_t nl = text.find('\n');
        std::string line(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Cutting at '#' also ends the line for any field that contains '#'.
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string address, value, extra;
        if (!(fields >> address)) continue;  // blank or comment only
        const auto where = platform::FormatC("%s:%zu: ", source.c_str(), lineNo);
        if (!(fields >> value) || (fields >> extra))
            Fail(where + "expected \"address value\", found \"" + line + "\"");
        const auto a = ParseInt(address, 0, 65535);
        if (!a) Fail(where + "the address \"" + address + "\" is not a number from 0 to 65535");
        const auto v = ParseWord(value);
        if (!v) Fail(where + "the value \"" + value + "\" is not a 16-bit number");
        if (auto [it, fresh] = seen.emplace(static_cast<uint16_t>(*a), lineNo); !fresh)
            Fail(where + platform::FormatC("register %lld is already set on line %zu",
                                           static_cast<long long>(*a), it->second));
        image.emplace_back(static_cast<uint16_t>(*a), *v);
    }
    return image;
}

// The header starts with '#', which ParseImage skips, so a dump can be loaded again with --image.
std::string FormatImage(const CDeviceSim& device) {
    std::string out = platform::FormatC("# norvelco-devsim register image: %s, type code %u\n",
                                        device.ModelCode(), device.TypeCode());
    for (const auto& [address, value] : device.Image())
        out += platform::FormatC("%u %u\n", address, value);
    return out;
}

// The temporary file sits beside the target so that rename replaces the target in one step on the
// same file system: a reader sees either the old file or the new one whole. write is retried on
// EINTR and resumed after a partial write. The error is saved before fchmod and close can change
// errno. On any failure the temporary file is removed and the error text is thrown.
void WriteFileAtomically(const std::string& path, const std::string& content) {
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) throw CPrivateException(path + ": " + CMessageFormatter(errno).Text());
    size_t done = 0;
    bool ok = true;
    while (ok && done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    const int error = ok ? 0 : errno;
    // mkstemp makes the file private; an image is ordinary data.
    fchmod(fd, 0666 & ~CurrentUmask());
    if (close(fd) != 0 && ok) ok = false;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        const int e = error ? error : errno;
        unlink(temp.c_str());
        throw CPrivateException(path + ": " + CMessageFormatter(e).Text());
    }
}

// Type and firmware must be settled before the device is built because CDeviceSim takes its config
// at construction; options is non-const because the entry and firmware are written back into it.
// An explicit --type must match the image's type code. The image registers from 3000 to 3003 are
// then skipped because they have already been used. ApplySettings runs after the image is loaded
// so the radio link status follows the loaded settings, and TakeChanged clears the flag so loading
// alone does not count as a change for the dump.
std::unique_ptr<CDeviceSim> CreateDevice(Options& options, Clock::time_point now) {
    RegisterImage image;
    if (!options.image.empty()) {
        std::ifstream in(options.image, std::ios::binary);
        if (!in) Fail(options.image + ": " + CMessageFormatter(errno).Text());
        std::ostringstream text;
        text << in.rdbuf();
        image = ParseImage(text.str(), options.image);
    }
    std::map<uint16_t, uint16_t> fromImage(image.begin(), image.end());
    if (auto t = fromImage.find(REG_TYPE_CODE); t != fromImage.end()) {
        if (!options.typeGiven) {
            const int entry = CDevType().FindEntry(t->second, 65536);
            if (entry < 0)
                Fail(platform::FormatC("%s: unknown type code %u in register 3003",
                                       options.image.c_str(), t->second));
            options.sim.entry = entry;
        } else if (t->second != CDevType::Entry(options.sim.entry).typeCode) {
            Fail(platform::FormatC("%s: the image is of type code %u, not of %s (%u)",
                                   options.image.c_str(), t->second,
                                   CDevType::Entry(options.sim.entry).modelCode,
                                   CDevType::Entry(options.sim.entry).typeCode));
        }
    }
    if (!options.firmwareGiven)
        for (uint16_t k = 0; k < 3; ++k)
            if (auto f = fromImage.find(static_cast<uint16_t>(REG_FIRMWARE_MAJOR + k));
                f != fromImage.end())
                options.sim.firmware[k] = f->second;

    auto device = std::make_unique<CDeviceSim>(options.sim, now);
    for (const auto& [address, value] : image) {
        if (address >= REG_FIRMWARE_MAJOR && address <= REG_TYPE_CODE) continue;  // taken above
        if (!device->SetRegister(address, value))
            Fail(platform::FormatC("%s: register %u is not in the register map of %s",
                                   options.image.c_str(), address, device->ModelCode()));
    }
    for (uint16_t address : options.sim.stuck)
        if (!device->HasRegister(address))
            Fail(platform::FormatC("--stuck: register %u is not in the register map of %s", address,
                                   device->ModelCode()));
    device->ApplySettings();
    device->TakeChanged();
    return device;
}

}  // namespace devsim
