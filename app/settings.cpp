/*
 * Reads and writes the persistent settings through QSettings. Each load, save or preference call
 * opens its own store, enters one section ("ComSettings", "Settings" or "Windows") and reads or
 * writes. The store writes back when it is destroyed at the end of that call. The store is the
 * file given to SetSettingsFile, or the per-user INI store named by organisation and executable
 * name when none is set. MAC addresses are kept as colon-separated hex text.
 */
#include "app/settings.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/window_settings.h"

namespace {

// Guards g_settingsFile, so that SetSettingsFile and SettingsFile may run on different threads.
std::mutex g_fileMutex;
std::string g_settingsFile;  // empty: the per-user store of the running program

constexpr const char* kOrganisation = "KOVALTRA";
constexpr const char* kDefaultLanguage = "English.lng";

std::string ExecutableName() {
    // While a Qt application exists its file path gives the name; before that, /proc/self/exe
    // does, and the product name macro stands in when the link cannot be read.
    if (QCoreApplication::instance())
        return QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString();
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return NORVELCO_PRODUCT_NAME;
    std::string path(buf, static_cast<size_t>(n));
    // The kernel marks a replaced executable; the settings belong to its original name.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    // For a bare name, rfind gives npos and npos + 1 wraps to 0, so the whole text is kept.
    return path.substr(path.rfind('/') + 1);
}

std::unique_ptr<QSettings> OpenStore(const char* section) {
    std::string file = SettingsFile();
    // A fresh store for every call, with nothing cached, so a changed SettingsFile takes effect on
    // the next call.
    auto store =
        file.empty()
            ? std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, kOrganisation,
                                          QString::fromStdString(ExecutableName()))
            : std::make_unique<QSettings>(QString::fromStdString(file), QSettings::IniFormat);
    // Later keys are relative to this group: "Address" is stored as ComSettings/Address.
    store->beginGroup(section);
    return store;
}

int32_t ReadInt(const QSettings& s, const char* name, int32_t def) {
    bool ok = false;
    // toInt fails for an invalid variant and for non-numeric text such as "abc" or "", so each of
    // these gives def.
    int value = s.value(name).toInt(&ok);
    return ok ? value : def;  // a missing or non-numeric value gives the default
}

std::string ReadString(const QSettings& s, const char* name, const std::string& def) {
    QVariant v = s.value(name);
    if (!v.isValid()) return def;
    // A hand-edited INI text with an unquoted comma reads back as a list.
    if (v.typeId() == QMetaType::QStringList) return v.toStringList().join(", ").toStdString();
    return v.toString().toStdString();
}

void WriteString(QSettings& s, const char* name, const std::string& value) {
    s.setValue(name, QString::fromStdString(value));
}

}  // namespace

void SetSettingsFile(const std::string& iniPath) {
    std::lock_guard lock(g_fileMutex);
    g_settingsFile = iniPath;
}

std::string SettingsFile() {
    std::lock_guard lock(g_fileMutex);
    return g_settingsFile;
}

std::string MacToText(const MacAddress& mac) {
    // 17 characters and the terminator.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return buf;
}

MacAddress MacFromText(const std::string& text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    MacAddress mac{};
    // Exactly "xx:xx:xx:xx:xx:xx"; hex digits of either case are taken, so "0A:1b:..." gives 0x0A,
    // 0x1B.
    if (text.size() != 17) return MacAddress{};
    for (size_t i = 0; i < 6; ++i) {
        int hi = hex(text[i * 3]), lo = hex(text[i * 3 + 1]);
        // The last pair has no colon after it; any bad digit or separator gives all zeros rather
        // than a partial address.
        if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != ':')) return MacAddress{};
        mac[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return mac;
}

void ComSettings::Load() {
    auto s = OpenStore("ComSettings");
    Address = ReadInt(*s, "Address", 1);
    COMPort = ReadInt(*s, "COMPort", 0);
    COMPortName = ReadString(*s, "COMPortName", "");
    COMPortDisplayName = ReadString(*s, "COMPortDisplayName", "");
    IRCOMPortName = ReadString(*s, "IRCOMPortName", "");
    IRCOMPortDisplayName = ReadString(*s, "IRCOMPortDisplayName", "");
    // Default index 5, which BaudRate maps to 38400.
    Baudrate = ReadInt(*s, "Baudrate", 5);
    Character = 0;  // never read back: every serial connection sets it explicitly
    // Default code 1, which is PARITY_ODD; ParityCode passes it on unchanged.
    Parity = ReadInt(*s, "Parity", 1);
    Stop = ReadInt(*s, "Stop", 0);
    Mode = ReadInt(*s, "Mode", 0);
    ServerAddress = ReadString(*s, "ServerAddress", kDefaultServerAddress);
    ServicePort = ReadString(*s, "ServicePort", "502");
    TargetMac = MacFromText(ReadString(*s, "TargetMac", ""));
    SourceMac = MacFromText(ReadString(*s, "SourceMac", ""));
}

void ComSettings::Save() const {
    auto s = OpenStore("ComSettings");
    s->setValue("Address", Address);
    s->setValue("COMPort", COMPort);
    WriteString(*s, "COMPortName", COMPortName);
    WriteString(*s, "COMPortDisplayName", COMPortDisplayName);
    WriteString(*s, "IRCOMPortName", IRCOMPortName);
    WriteString(*s, "IRCOMPortDisplayName", IRCOMPortDisplayName);
    s->setValue("Baudrate", Baudrate);
    // Written although Load ignores it, so a stored value never comes back.
    s->setValue("Character", Character);
    s->setValue("Parity", Parity);
    s->setValue("Stop", Stop);
    s->setValue("Mode", Mode);
    WriteString(*s, "ServerAddress", ServerAddress);
    WriteString(*s, "ServicePort", ServicePort);
    WriteString(*s, "TargetMac", MacToText(TargetMac));
    WriteString(*s, "SourceMac", MacToText(SourceMac));
}

int ComSettings::BaudRate() const {
    static constexpr int kRates[] = {1200, 2400, 4800, 9600, 19200, 38400};
    // Baudrate is an index into the rate table: 3 gives 9600, while 6 or -1 gives 1200.
    return Baudrate >= 0 && Baudrate < 6 ? kRates[Baudrate] : 1200;
}

int ComSettings::DataBits() const {
    // Character 1 means 8 data bits; 0, the value Load leaves, and any other value mean 7.
    return Character == 1 ? 8 : 7;
}

int ComSettings::StopBits() const {
    // The stored index 1 becomes serial code 2 (STOPBITS_TWO); every other index means one stop
    // bit.
    return Stop == 1 ? STOPBITS_TWO : STOPBITS_ONE;
}

void CAppSettings::Load() {
    auto s = OpenStore("Settings");
    m_languageFile = ReadString(*s, "DisplayLanguage", "");
    // A stored empty text counts as missing, so the language file name is never empty after Load.
    if (m_languageFile.empty()) m_languageFile = kDefaultLanguage;
    // Any non-zero number turns verification on, and a missing or non-numeric value reads as 1,
    // which is on.
    m_verifyAfterDownload = ReadInt(*s, "VerifyAfterDownload", 1) != 0;
}

void CAppSettings::Save() const {
    auto s = OpenStore("Settings");
    WriteString(*s, "DisplayLanguage", m_languageFile);
    s->setValue("VerifyAfterDownload", m_verifyAfterDownload ? 1 : 0);
}

int32_t LoadPreference(const char* name, int32_t def) {
    // Shares the "Settings" section with CAppSettings, so a preference name must differ from
    // "DisplayLanguage" and "VerifyAfterDownload".
    auto s = OpenStore("Settings");
    return ReadInt(*s, name, def);
}

void SavePreference(const char* name, int32_t value) {
    auto s = OpenStore("Settings");
    s->setValue(name, value);
}

std::string LoadPreferenceText(const char* name, const std::string& def) {
    auto s = OpenStore("Settings");
    return ReadString(*s, name, def);
}

void SavePreferenceText(const char* name, const std::string& value) {
    auto s = OpenStore("Settings");
    WriteString(*s, name, value);
}

std::string LoadWindowPlacement(const char* window) {
    auto s = OpenStore("Windows");
    return ReadString(*s, window, "");
}

void SaveWindowPlacement(const char* window, const std::string& placement) {
    // Each window's text is one key of the "Windows" section, named by the window.
    auto s = OpenStore("Windows");
    WriteString(*s, window, placement);
}
