/*
 * Simulates a Modbus device: a register map built from the type table's settings and monitor
 * models, answering requests that begin with the unit and function bytes. Handle is the entry
 * point. It first advances time, which handles relocking and live values, then routes by function
 * code. Each register's kind decides how it is read, checked, written and reset. A write is
 * checked in full before anything is stored. ApplySettings mirrors the configured settings into
 * their read-back rows after construction and after each restart. A fixed seed makes the random
 * live values repeat from run to run.
 */
#include "tools/devsim/device_sim.h"

#include <algorithm>
#include <cstring>

#include "modbus/framing.h"
#include "model/dev_types.h"
#include "platform/text.h"
#include "session/password.h"

namespace devsim {
namespace {

constexpr uint8_t FC_READ = modbus::FC_READ_HOLDING_REGISTERS;
constexpr uint8_t FC_WRITE = modbus::FC_WRITE_MULTIPLE_REGISTERS;
constexpr uint8_t FC_PASSWORD = modbus::FC_WRITE_AUTHENTICATION;

// Radio firmware and hardware address the simulated radio module reports.
constexpr uint16_t kRadioFirmware[3] = {0x0002, 0x0010, 0x0005};

// Big-endian word at the offset: bytes 0x12, 0x34 give 0x1234.
uint16_t Word(std::span<const uint8_t> pdu, size_t at) {
    return static_cast<uint16_t>(pdu[at] << 8 | pdu[at + 1]);
}

void PutWord(std::vector<uint8_t>& out, uint16_t w) {
    out.push_back(static_cast<uint8_t>(w >> 8));
    out.push_back(static_cast<uint8_t>(w & 0xFF));
}

// The validated layout shared by function 16 and function 68: address, quantity and the values.
struct WriteRequest {
    uint16_t address = 0;
    uint16_t count = 0;
    std::vector<uint16_t> values;
};

// Nothing when the quantity, the byte count or the frame length disagree.
std::optional<WriteRequest> ParseWrite(std::span<const uint8_t> pdu) {
    // Layout: unit, function, address at byte 2, quantity at byte 4, byte count at byte 6, values
    // from byte 7. For example, a quantity of 2 needs a byte count of 4 and exactly 11 bytes in
    // all.
    if (pdu.size() < 7) return std::nullopt;
    WriteRequest w;
    w.address = Word(pdu, 2);
    w.count = Word(pdu, 4);
    const size_t bytes = pdu[6];
    if (w.count < 1 || w.count > modbus::kMaxWriteCount || bytes != 2u * w.count ||
        pdu.size() != 7 + bytes)
        return std::nullopt;
    for (size_t i = 0; i < w.count; ++i) w.values.push_back(Word(pdu, 7 + 2 * i));
    return w;
}

// A successful write is answered with unit, function, address and quantity, the first six bytes of
// the request.
std::vector<uint8_t> WriteEcho(std::span<const uint8_t> pdu) {
    return {pdu.begin(), pdu.begin() + 6};
}

}  // namespace

std::optional<PasswordWords> PackPassword(std::string_view utf8) {
    // The same packing as the Configurator's password window, so that its passwords unlock us.
    ::PasswordWords words{};
    // Any packing result other than Ok gives no words.
    if (::PackPassword(utf8, words) != PasswordCheck::Ok) return std::nullopt;
    return words;
}

std::vector<uint8_t> ExceptionReply(uint8_t unit, uint8_t function, uint8_t code) {
    // The high bit marks an exception: function 0x10 comes back as 0x90.
    return {unit, static_cast<uint8_t>(function | 0x80), code};
}

CDeviceSim::CDeviceSim(const SimConfig& config, Clock::time_point now)
    : m_config(config),
      m_lastActivity(now),
      m_lastTick(now),
      m_random(config.seed ? config.seed : 1) {
    // Clamping lets any configured entry select a valid row of the type table.
    m_config.entry = std::clamp(m_config.entry, 0, CDevType::EntryCount() - 1);
    // Settings are added before the monitor. The first model to add an address sets its initial
    // and factory value.
    AddModelRegisters(DEV_SETTINGS);
    AddModelRegisters(DEV_MONITOR);

    // Identification registers have no definition, so WriteRegisters refuses any write to them
    // with an illegal-address exception.
    const auto identify = [this](uint16_t address, uint16_t value) {
        Reg& r = m_registers[address];
        r.value = r.factory = value;
        r.kind = Kind::Identification;
        r.def = nullptr;
    };
    identify(REG_FIRMWARE_MAJOR, m_config.firmware[0]);
    identify(REG_FIRMWARE_MINOR, m_config.firmware[1]);
    identify(REG_FIRMWARE_THIRD, m_config.firmware[2]);
    identify(REG_TYPE_CODE, TypeCode());

    // The text rows are packed by the model's own codec so that the Configurator reads them back.
    const auto version = MakeVersion(m_config.firmware[0], m_config.firmware[1]);
    // A monitor model built only so that SetString packs the strings into words. Those words then
    // become identification registers.
    auto monitor = CDevType().Create(m_config.entry, version, DEV_MONITOR);
    const auto putText = [&](const char* key, const std::string& text) {
        const int index = monitor->IndexOf(key);
        // A key that this model lacks is skipped.
        if (!monitor->Is(index, key)) return;
        CParValue& v = monitor->At(index).Value();
        v.SetString(0, text);
        for (uint16_t k = 0; k < v.Count(); ++k)
            identify(static_cast<uint16_t>(v.Address() + k), v.Word(k));
    };
    putText("serial", m_config.serialNumber);
    putText("model", ModelCode());

    // Only the current values are overwritten. The factory values and kinds stay as the model set
    // them.
    if (auto a = m_keyAddress.find("nrvlfirmver"); a != m_keyAddress.end())
        for (uint16_t k = 0; k < 3; ++k)
            m_registers[static_cast<uint16_t>(a->second + k)].value = kRadioFirmware[k];
    if (auto a = m_keyAddress.find("mac"); a != m_keyAddress.end()) {
        // The low two words of the address follow from the seed and the type code, wrapping modulo
        // 2^32. The same seed and type always give the same address.
        const uint32_t id = m_config.seed * 2654435761u + TypeCode();
        const uint16_t mac[4] = {0x0013, 0xA200, static_cast<uint16_t>(id >> 16),
                                 static_cast<uint16_t>(id)};
        for (uint16_t k = 0; k < 4; ++k)
            m_registers[static_cast<uint16_t>(a->second + k)].value = mac[k];
    }
    // -72 is stored as its 16-bit two's-complement pattern. StepLiveValues reads it back as
    // int16_t.
    SetByKey("rssi", static_cast<uint16_t>(-72));
    SetByKey("actled", 1);
    SetByKey("lonlyled", 0);
    // The device starts locked only when a password is configured.
    m_locked = m_config.password.has_value();
    ApplySettings();
    // Cleared so that construction does not count as a change for TakeChanged.
    m_changed = false;
}

CDeviceSim::~CDeviceSim() = default;

const char* CDeviceSim::ModelCode() const {
    return CDevType::Entry(m_config.entry).modelCode;
}
uint16_t CDeviceSim::TypeCode() const {
    return CDevType::Entry(m_config.entry).typeCode;
}

// Kinds: every row of the settings model is Setting. In the monitor, a writable PAR_LIST32 is
// Command, another writable row is Output, and a read-only row is Status. Rows without words are
// skipped.
void CDeviceSim::AddModelRegisters(int factory) {
    const auto version = MakeVersion(m_config.firmware[0], m_config.firmware[1]);
    auto model = CDevType().Create(m_config.entry, version, factory);
    for (int i = 0; i < model->Count(); ++i) {
        const CParInterface& par = model->At(i);
        const CParValue& v = par.Value();
        if (v.Count() == 0) continue;
        // emplace keeps the first address recorded for a key.
        m_keyAddress.emplace(par.Key(), v.Address());
        const bool writable = (par.Flags() & PARF_READONLY) == 0;
        Kind kind = Kind::Status;
        if (factory == DEV_SETTINGS)
            kind = Kind::Setting;
        else if (par.Type() == PAR_LIST32 && writable)
            kind = Kind::Command;
        else if (writable)
            kind = Kind::Output;
        for (uint16_t k = 0; k < v.Count(); ++k) {
            const uint16_t address = static_cast<uint16_t>(v.Address() + k);
            auto [it, added] = m_registers.try_emplace(address);
            Reg& r = it->second;
            if (added) r.value = r.factory = v.Word(k);
            // A writable row sharing a register with a read-only one (an output and its switch)
            // decides how the register is written.
            if (added || (writable && !r.def)) {
                r.kind = kind;
                r.def = writable ? &par.Definition() : nullptr;
                // The word's position within its parameter. WriteRegisters uses it to assemble a
                // two-word command.
                r.word = k;
            }
        }
    }
}

void CDeviceSim::SetByKey(const char* key, uint16_t value) {
    // An unknown key is ignored. A known key's first address was registered in AddModelRegisters.
    if (auto a = m_keyAddress.find(key); a != m_keyAddress.end())
        m_registers[a->second].value = value;
}

uint16_t CDeviceSim::GetByKey(const char* key) const {
    auto a = m_keyAddress.find(key);
    // An unknown key reads as 0.
    if (a == m_keyAddress.end()) return 0;
    return m_registers.at(a->second).value;
}

void CDeviceSim::CopyRegisters(const char* fromKey, const char* toKey, uint16_t count) {
    auto from = m_keyAddress.find(fromKey), to = m_keyAddress.find(toKey);
    if (from == m_keyAddress.end() || to == m_keyAddress.end()) return;
    // Copies word by word and skips each pair where either address is unmapped.
    for (uint16_t k = 0; k < count; ++k) {
        auto src = m_registers.find(static_cast<uint16_t>(from->second + k));
        auto dst = m_registers.find(static_cast<uint16_t>(to->second + k));
        if (src != m_registers.end() && dst != m_registers.end())
            dst->second.value = src->second.value;
    }
}

std::optional<uint16_t> CDeviceSim::Register(uint16_t address) const {
    auto it = m_registers.find(address);
    if (it == m_registers.end()) return std::nullopt;
    return it->second.value;
}

// Sets the value directly, without the checks of a write and without marking a change. False for
// an unmapped address.
bool CDeviceSim::SetRegister(uint16_t address, uint16_t value) {
    auto it = m_registers.find(address);
    if (it == m_registers.end()) return false;
    it->second.value = value;
    return true;
}

std::vector<std::pair<uint16_t, uint16_t>> CDeviceSim::Image() const {
    std::vector<std::pair<uint16_t, uint16_t>> image;
    image.reserve(m_registers.size());
    for (const auto& [address, reg] : m_registers) image.emplace_back(address, reg.value);
    return image;
}

bool CDeviceSim::TakeChanged() {
    // Returns the flag and clears it, so each change is reported once.
    return std::exchange(m_changed, false);
}

void CDeviceSim::ApplySettings() {
    // Mirrors the PAN id, short address and the eight net-name words into their r-prefixed rows.
    SetByKey("rpanid", GetByKey("panid"));
    SetByKey("rsadrs", GetByKey("sadrs"));
    CopyRegisters("netname", "rnetname", 8);
    // The channel in use: the first one configured, else the lowest the type may use.
    uint16_t channel = 0;
    if (auto a = m_keyAddress.find("ch"); a != m_keyAddress.end()) {
        const ParDefinition* def = m_registers[a->second].def;
        // Scans at most ten channel words and takes the first nonzero one. Words 0, 0, 15 give 15.
        // If all are zero, the low half of the minimum is used, which ValueAllowed treats as the
        // lowest channel.
        for (uint16_t k = 0; k < 10 && channel == 0; ++k)
            channel = m_registers[static_cast<uint16_t>(a->second + k)].value;
        if (channel == 0 && def) channel = static_cast<uint16_t>(def->minimum & 0xFFFF);
    }
    SetByKey("rch", channel);
}

uint32_t CDeviceSim::Random() {
    // xorshift32: cheap, and the same seed gives the same run.
    m_random ^= m_random << 13;
    m_random ^= m_random >> 17;
    m_random ^= m_random << 5;
    return m_random;
}

void CDeviceSim::Tick(Clock::time_point now) {
    // Relocks once a password is set, the device is unlocked, the relock delay is positive and no
    // request has come for that long.
    if (m_config.password && !m_locked && m_config.relockAfterMs > 0 &&
        now - m_lastActivity >= std::chrono::milliseconds(m_config.relockAfterMs))
        m_locked = true;
    // Live values move only in whole seconds. With 2.7 s since the last tick, two steps run and
    // m_lastTick advances 2 s, keeping 0.7 s for the next tick.
    if (now < m_lastTick + std::chrono::seconds(1)) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - m_lastTick);
    m_lastTick += elapsed;
    // After a long gap, at most 3600 steps run.
    StepLiveValues(static_cast<uint32_t>(std::min<int64_t>(elapsed.count(), 3600)));
}

void CDeviceSim::StepLiveValues(uint32_t seconds) {
    // Each second: the rssi walks by -3 to +3 within -90 to -60, actled alternates between 2 and
    // 1, and both traffic counters grow by 1 to 3, wrapping at 16 bits. The error counter grows
    // with a chance of 1 in 30.
    for (uint32_t s = 0; s < seconds; ++s) {
        ++m_seconds;
        const int16_t rssi = static_cast<int16_t>(GetByKey("rssi"));
        const int step = static_cast<int>(Random() % 7) - 3;
        SetByKey("rssi", static_cast<uint16_t>(std::clamp(rssi + step, -90, -60)));
        SetByKey("actled", m_seconds % 2 ? 2 : 1);
        SetByKey("tx485ok", static_cast<uint16_t>(GetByKey("tx485ok") + 1 + Random() % 3));
        SetByKey("rx485ok", static_cast<uint16_t>(GetByKey("rx485ok") + 1 + Random() % 3));
        if (Random() % 30 == 0)
            SetByKey("rx485err", static_cast<uint16_t>(GetByKey("rx485err") + 1));
    }
    if (m_keyAddress.count("di1")) {
        // The two inputs toggle every 3 and every 7 seconds.
        SetByKey("di1", (m_seconds / 3) % 2);
        SetByKey("di2", (m_seconds / 7) % 2);
    }
    if (m_keyAddress.count("ai1val")) {
        // A slow triangle between the scaled ends of each enabled input.
        const auto analogue = [this](const char* enable, const char* zero, const char* full,
                                     const char* val, const char* inv, uint32_t period) {
            const int lo = static_cast<int16_t>(GetByKey(zero)),
                      hi = static_cast<int16_t>(GetByKey(full));
            // Example: period 60, half 30, m_seconds 45. The phase is 45, the ramp is 15, and the
            // value lies midway between lo and hi.
            const uint32_t phase = m_seconds % period, half = period / 2;
            const int ramp = static_cast<int>(phase < half ? phase : period - phase);
            // An enable value of 1 forces the reading to 0.
            const int value =
                GetByKey(enable) == 1 ? 0 : lo + (hi - lo) * ramp / static_cast<int>(half);
            SetByKey(val, static_cast<uint16_t>(value));
            // Set when the zero end is above the full end, so the scale runs downward.
            SetByKey(inv, lo > hi ? 1 : 0);
        };
        analogue("enable", "zscal", "fscal", "ai1val", "ai1inv", 60);
        analogue("enable2", "zscal2", "fscal2", "ai2val", "ai2inv", 90);
    }
}

std::optional<std::vector<uint8_t>> CDeviceSim::Handle(std::span<const uint8_t> request,
                                                       Clock::time_point now) {
    Tick(now);
    // Requests that are too short, or meant for another unit, get no reply and do not refresh the
    // relock timer.
    if (request.size() < 2) return std::nullopt;
    const uint8_t unit = request[0], function = request[1];
    if (unit != 0 && unit != m_config.unit) return std::nullopt;
    m_lastActivity = now;

    std::vector<uint8_t> reply;
    // While locked, every function except the password function gets the configured protect
    // exception.
    if (function != FC_PASSWORD && m_locked)
        reply = ExceptionReply(unit, function, m_config.protectException);
    else if (function == FC_READ)
        reply = ReadRegisters(request);
    else if (function == FC_WRITE)
        reply = WriteRegisters(request);
    else if (function == FC_PASSWORD)
        reply = Authenticate(request);
    else
        reply = ExceptionReply(unit, function, EXC_ILLEGAL_FUNCTION);
    // A broadcast is applied but never answered.
    if (unit == 0) return std::nullopt;
    return reply;
}

std::vector<uint8_t> CDeviceSim::ReadRegisters(std::span<const uint8_t> pdu) {
    const uint8_t unit = pdu[0], function = pdu[1];
    // A read request is exactly six bytes.
    if (pdu.size() != 6) return ExceptionReply(unit, function, EXC_ILLEGAL_VALUE);
    const uint16_t address = Word(pdu, 2), count = Word(pdu, 4);
    if (count < 1 || count > modbus::kMaxReadCount)
        return ExceptionReply(unit, function, EXC_ILLEGAL_VALUE);
    // The sum is computed as int, so address 0xFFFF with count 2 gives 0x10001 and is refused
    // instead of wrapping.
    if (address + count > 0x10000) return ExceptionReply(unit, function, EXC_ILLEGAL_ADDRESS);
    std::vector<uint8_t> reply = {unit, function, static_cast<uint8_t>(2 * count)};
    for (uint32_t a = address; a < address + count; ++a) {
        auto it = m_registers.find(static_cast<uint16_t>(a));
        // One unmapped register in the range refuses the whole read. No partial reply is sent.
        if (it == m_registers.end()) return ExceptionReply(unit, function, EXC_ILLEGAL_ADDRESS);
        // The reset command is an action, not a stored value.
        PutWord(reply, it->second.kind == Kind::Command ? 0 : it->second.value);
    }
    return reply;
}

bool CDeviceSim::ValueAllowed(const Reg& reg, uint16_t value) const {
    if (reg.kind == Kind::Output) return value <= 1;
    if (reg.kind != Kind::Setting || !reg.def) return true;
    const ParDefinition& def = *reg.def;
    switch (def.type) {
        case PAR_UINT16:
        case PAR_HEX16:
        case PAR_LIST16:
            return def.minimum >= def.maximum || (value >= def.minimum && value <= def.maximum);
        case PAR_INT16: {
            const int16_t n = static_cast<int16_t>(value);
            return def.minimum >= def.maximum || (n >= def.minimum && n <= def.maximum);
        }
        case PAR_CHANNELS: {
            const uint16_t lowest = static_cast<uint16_t>(def.minimum & 0xFFFF);
            const uint16_t highest = static_cast<uint16_t>((def.minimum >> 16) & 0xFFFF);
            return value == 0 || (value >= lowest && value <= highest);
        }
        default:
            return true;
    }
}

std::vector<uint8_t> CDeviceSim::WriteRegisters(std::span<const uint8_t> pdu) {
    const uint8_t unit = pdu[0], function = pdu[1];
    const auto w = ParseWrite(pdu);
    if (!w) return ExceptionReply(unit, function, EXC_ILLEGAL_VALUE);
    if (w->address + w->count > 0x10000) return ExceptionReply(unit, function, EXC_ILLEGAL_ADDRESS);

    // Everything is checked before anything is stored: a refused request changes nothing.
    std::optional<uint32_t> command;
    uint16_t commandWords[2] = {0, 0};
    for (uint16_t i = 0; i < w->count; ++i) {
        const uint16_t address = static_cast<uint16_t>(w->address + i);
        auto it = m_registers.find(address);
        // Identification and read-only registers have no definition, so a write touching any of
        // them is refused as a whole.
        if (it == m_registers.end() || !it->second.def)
            return ExceptionReply(unit, function, EXC_ILLEGAL_ADDRESS);
        const Reg& reg = it->second;
        if (reg.kind == Kind::Command) {
            // The command's words are placed by the parity of their word index, low word first.
            // Setting command to 0 only marks that a command is present.
            commandWords[reg.word & 1] = w->values[i];
            command = 0;
        } else if (!ValueAllowed(reg, w->values[i])) {
            return ExceptionReply(unit, function, EXC_ILLEGAL_VALUE);
        }
    }
    if (command) {
        // Example: words 2 and 0 assemble to the command value 2.
        command = commandWords[0] | static_cast<uint32_t>(commandWords[1]) << 16;
        if (*command != RESET_NONE && *command != RESET_RESTART && *command != RESET_FACTORY)
            return ExceptionReply(unit, function, EXC_ILLEGAL_VALUE);
    }

    for (uint16_t i = 0; i < w->count; ++i) {
        const uint16_t address = static_cast<uint16_t>(w->address + i);
        Reg& reg = m_registers[address];
        // Command words are never stored. A stuck address accepts the write but keeps its old
        // value.
        if (reg.kind != Kind::Command && m_config.stuck.count(address) == 0)
            reg.value = w->values[i];
    }
    // Marked as changed even when every written address was stuck.
    m_changed = true;
    // The reset runs after storing, so a factory reset overrides settings written in the same
    // request.
    if (command) RunResetCommand(*command);
    return WriteEcho(pdu);
}

std::vector<uint8_t> CDeviceSim::Authenticate(std::span<const uint8_t> pdu) {
    const uint8_t unit = pdu[0], function = pdu[1];
    const auto w = ParseWrite(pdu);
    // The password is exactly eight words at address 0.
    if (!w || w->count != 8) return ExceptionReply(unit, function, EXC_ILLEGAL_VALUE);
    if (w->address != 0) return ExceptionReply(unit, function, EXC_ILLEGAL_ADDRESS);
    // Without a configured password, any eight words unlock. A wrong password gets the protect
    // exception and leaves the lock as it was.
    if (m_config.password &&
        !std::equal(w->values.begin(), w->values.end(), m_config.password->begin()))
        return ExceptionReply(unit, function, m_config.protectException);
    m_locked = false;
    return WriteEcho(pdu);
}

void CDeviceSim::RunResetCommand(uint32_t command) {
    // A factory reset restores only Setting registers. Any other command value, including
    // RESET_NONE, leaves the registers alone.
    if (command == RESET_FACTORY) {
        for (auto& [address, reg] : m_registers)
            if (reg.kind == Kind::Setting) reg.value = reg.factory;
        Restart();
    } else if (command == RESET_RESTART) {
        Restart();
    }
}

void CDeviceSim::Restart() {
    // A restart clears the traffic counters, switches the outputs off, relocks when a password is
    // set and reapplies the settings.
    SetByKey("tx485ok", 0);
    SetByKey("rx485ok", 0);
    SetByKey("rx485err", 0);
    for (auto& [address, reg] : m_registers)
        if (reg.kind == Kind::Output) reg.value = 0;
    m_locked = m_config.password.has_value();
    ApplySettings();
    m_changed = true;
}

}  // namespace devsim
