/*
 * Carries out the device-facing commands of Run: listing and watching ports, identifying a device,
 * uploading its configuration to a file, downloading a file to it with kept values, verification
 * and a report, showing its settings, and monitoring it on a one-second grid. A device command
 * makes a master with NewMaster, keeps a Recording on it while it runs, connects, then exchanges,
 * and turns failures into exit statuses through DeviceError, Refuse or Usage. Checks that need no
 * device, such as writable outputs, value rules and keys to keep, run before the port is opened.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/private_exception.h"
#include "app/resource_database.h"
#include "app/settings.h"
#include "modbus/modbus_interface.h"
#include "modbus/port_discovery.h"
#include "modbus/port_monitor.h"
#include "model/dev_types.h"
#include "model/value_check.h"
#include "platform/text.h"
#include "session/device_session.h"
#include "session/monitor_record.h"
#include "session/report.h"
#include "session/verification.h"
#include "tools/cli/cli_run.h"

namespace cli {

using platform::FormatC;

namespace {

// The holding register read for the third firmware word; the first two come from the identity's
// version.
constexpr int kThirdVersionRegister = 3002;

}  // namespace

int Run::Ports() {
    // Watching starts before the first listing: a port that comes in between is not missed.
    std::optional<CPortMonitor> monitor;
    if (m_o.watch) monitor.emplace();
    CComPortList ports;
    // The JSON array is written only for a single listing; in watch mode every port prints as a
    // '+' line, even with JSON output.
    if (m_o.json && !m_o.watch) {
        std::string json = "[";
        for (const ComPortEntry& e : ports.Entries()) {
            // The comma goes before every entry but the first, since json holds only "[" until
            // then.
            if (json.size() > 1) json += ',';
            json += PortJson(e);
        }
        m_env.out << json << "]\n";
    } else {
        for (const ComPortEntry& e : ports.Entries()) PrintPort(e, '+');
    }
    if (!m_o.watch) return EXIT_SUCCESS_CODE;
    m_env.out.flush();
    // Until Ctrl+C: each port that comes or goes, as one line.
    while (!Interrupted()) {
        // Each wait ends after at most 200 ms, so the interrupt flag is checked between waits.
        if (!monitor->Wait(std::chrono::milliseconds(200))) continue;
        // udev sends several events for one adapter: let them settle.
        while (monitor->Wait(std::chrono::milliseconds(100))) {
        }
        CComPortList now;
        // Ports are compared by path and display name, so a port whose name changed prints once as
        // '-' and once as '+'.
        for (const ComPortEntry& e : ports.Entries())
            if (!Listed(now, e)) PrintPort(e, '-');
        for (const ComPortEntry& e : now.Entries())
            if (!Listed(ports, e)) PrintPort(e, '+');
        m_env.out.flush();
        // The new listing becomes the baseline for the next change.
        ports = std::move(now);
    }
    return EXIT_SUCCESS_CODE;
}

bool Run::Listed(const CComPortList& list, const ComPortEntry& e) {
    const int i = list.Find(e.path);
    return i >= 0 && list.GetDisplayName(i) == e.displayName;
}

int Run::Identify() {
    const std::unique_ptr<CModbusInterface> line = NewMaster();
    CModbusInterface& master = *line;
    const Recording recording(*this, master);
    // The Recording is built before Connect and lives until the method returns, so it covers the
    // connect exchanges too.
    if (int rc = Connect(master)) return rc;
    DeviceIdentity id;
    uint16_t firmware[3] = {0, 0, 0};
    try {
        master.Open();
        id = IdentifyDevice(master);
        // The version is split into its high and low 16 bits. For example, 0x00020005 gives the
        // words 2 and 5.
        firmware[0] = static_cast<uint16_t>(id.version >> 16);
        firmware[1] = static_cast<uint16_t>(id.version & 0xFFFF);
        master.ReadHoldingRegisters(kThirdVersionRegister, 1, std::span<uint16_t>(&firmware[2], 1));
        master.Close();
    } catch (const CPrivateException& e) {
        // The port is closed on the failure path as well as on success.
        master.Close();
        return DeviceError(e, e.Message());
    }
    const CDevType types;
    const int entry = types.FindEntry(id.typeCode, id.version);
    // A type code and version pair missing from the type table ends as an unknown device with
    // EXIT_DEVICE.
    if (entry < 0) {
        Err() << g_resources.Message("unknowndev", {int32_t{id.typeCode}}) << '\n';
        return EXIT_DEVICE;
    }
    const std::string firmwareText = FirmwareText(entry, id.version, firmware);
    const char* modelCode = CDevType::Entry(entry).modelCode;
    if (m_o.json) {
        m_env.out << FormatC("{\"typeCode\":%u,\"version\":", id.typeCode)
                  << Quote(VersionText(id.version)) << ",\"firmware\":" << Quote(firmwareText)
                  << ",\"modelCode\":" << Quote(modelCode)
                  << ",\"modelName\":" << Quote(types.LongName(entry)) << "}\n";
    } else {
        m_env.out << g_resources.Message(
                         "cli.identity",
                         {int32_t{id.typeCode}, VersionText(id.version), firmwareText,
                          std::string(modelCode), types.LongName(entry)})
                  << '\n';
    }
    return EXIT_SUCCESS_CODE;
}

int Run::ReadDevice(std::unique_ptr<CDevInterface>& model) {
    const std::unique_ptr<CModbusInterface> line = NewMaster();
    CModbusInterface& master = *line;
    const Recording recording(*this, master);
    if (int rc = Connect(master)) return rc;
    return Transfer("uploading", [&](TransferProgress& progress) {
        model = ReadFromDevice(master, progress);
        // A null model means the upload stopped without an error, and Transfer reports that as
        // cancelled.
        return model != nullptr;
    });
}

int Run::Upload() {
    // The output is checked before connecting, so a path that cannot be written costs no upload.
    if (int rc = CheckWritable(m_o.output)) return rc;
    std::unique_ptr<CDevInterface> model;
    if (int rc = ReadDevice(model)) return rc;
    return Save(*model, m_o.output);
}

int Run::Download() {
    std::unique_ptr<CDevInterface> model;
    if (int rc = Load(m_o.input, model)) return rc;
    model->PrepareStore();
    std::vector<int> kept;
    if (int rc = KeptParameters(*model, kept)) return rc;
    if (!m_o.report.empty())
        if (int rc = CheckWritable(m_o.report)) return rc;
    // Refused before the port is opened: the device would stop the download part-way.
    if (auto problems = CheckValues(*model); !problems.empty()) {
        for (ValueProblem& problem : problems) {
            // Labels and values pass through Safe before they are printed.
            problem.label = Safe(problem.label);
            problem.value = Safe(problem.value);
        }
        return Refuse(DescribeRefusal(problems));
    }
    const std::unique_ptr<CModbusInterface> line = NewMaster();
    CModbusInterface& master = *line;
    const Recording recording(*this, master);
    if (int rc = Connect(master)) return rc;
    // Keeping values means a full upload from the device before anything is written.
    if (!kept.empty())
        if (int rc = KeepDeviceValues(master, *model, kept)) return rc;

    CAppSettings app;
    app.Load();
    // The verify option, when given, wins over the saved preference.
    const bool verify = m_o.verify.value_or(app.GetVerifyAfterDownload());
    std::optional<VerifyResult> verification;
    int rc = Transfer("downloading", [&](TransferProgress& progress) {
        return WriteAndVerify(master, *model, progress, verify, &verification);
    });
    // Said before the report is written: a report that fails must not hide that the device
    // now holds the file's values.
    if (rc == EXIT_SUCCESS_CODE && !m_o.json)
        m_env.out << g_resources.Message(verify ? "cli.verified" : "cli.written") << std::endl;
    // A failed read-back is worth a record too: the report says what differs.
    if (!m_o.report.empty() && (rc == EXIT_SUCCESS_CODE || verification)) {
        ReportData data = ReportOf(*model, PortText(m_settings),
                                   g_resources.Message("report.fromfile", {m_o.input}));
        data.verification = verification;
        data.device = DeviceInfoOf(master);
        // A failed download keeps its own status; the report's failure shows in the status only
        // when the download itself succeeded.
        if (int saved = WriteReport(data, m_o.report)) rc = rc ? rc : saved;
    }
    return rc;
}

int Run::KeptParameters(const CDevInterface& model, std::vector<int>& kept) {
    for (const std::string& key : m_o.keep) {
        const int i = model.IndexOf(key);
        // An unknown key, or a parameter with no value, is a usage error; Is confirms that the
        // index found really names the key.
        if (!model.Is(i, key) || model.At(i).Value().Count() == 0)
            return Usage(
                g_resources.Message("cli.unknownkey", {key, std::string(model.ModelCode())}));
        // A key given twice is kept once, and the indexes end sorted in ascending order.
        if (std::find(kept.begin(), kept.end(), i) == kept.end()) kept.push_back(i);
    }
    std::sort(kept.begin(), kept.end());
    return EXIT_SUCCESS_CODE;
}

int Run::KeepDeviceValues(CModbusInterface& master, CDevInterface& model,
                          const std::vector<int>& kept) {
    std::unique_ptr<CDevInterface> device;
    if (int rc = Transfer("uploading", [&](TransferProgress& progress) {
            device = ReadFromDevice(master, progress);
            return device != nullptr;
        }))
        return rc;
    try {
        // The file must fit the connected device before any value is copied; a mismatch ends with
        // EXIT_DEVICE.
        AcceptForWriting(model, DeviceIdentity{device->TypeCode(), device->Version()});
    } catch (const CPrivateException& e) {
        Err() << g_resources.Message("comerr", {e.Message(), e.Message()}) << '\n';
        return EXIT_DEVICE;
    }
    std::string list;
    for (int i : kept) {
        CParInterface& p = model.At(i);
        // Index i is looked up in the device model as well, and OnChanged lets the model's rules
        // follow each copied value.
        p.SetValue(device->At(i).Value());
        model.OnChanged(i);
        if (!list.empty()) list += ", ";
        // Each entry reads as label [key] = text, and entries are joined with ", ".
        list += p.GetLabel() + " [" + p.Key() + "] = " + model.AdjustText(i, p.GetDisplayText());
    }
    if (!m_o.json) m_env.out << g_resources.Message("cli.kept", {list}) << '\n';
    return EXIT_SUCCESS_CODE;
}

std::optional<DeviceInfo> Run::DeviceInfoOf(CModbusInterface& master) {
    // After an interrupt no device info is read, and the report goes out without it.
    if (Interrupted()) return std::nullopt;
    try {
        return ReadDeviceInfo(master);
    } catch (const CPrivateException& e) {
        // A cancel stays silent, while other errors are printed; either way the report is still
        // written without device info.
        if (!e.IsCancelled()) Err() << e.Message() << '\n';
    }
    return std::nullopt;
}

int Run::ShowDevice() {
    std::unique_ptr<CDevInterface> model;
    if (int rc = ReadDevice(model)) return rc;
    PrintModel(*model);
    return EXIT_SUCCESS_CODE;
}

int Run::Monitor() {
    std::unique_ptr<CMonitorRecorder> recorder;
    if (!m_o.monitorCsv.empty()) {
        // A file that cannot be written is found before the device is bothered.
        if (int rc = CheckWritable(m_o.monitorCsv)) return rc;
        // The recorder is made only after the check has passed.
        recorder = std::make_unique<CMonitorRecorder>(m_o.monitorCsv);
    }
    const std::unique_ptr<CModbusInterface> line = NewMaster();
    CModbusInterface& master = *line;
    // The statistics follow every poll instead of closing the run.
    const Recording recording(*this, master, false);
    if (int rc = Connect(master)) return rc;
    CCliConnectionUi ui(*this);
    bool lastOk = false;  // of the last poll
    // Polls keep a one-second grid from the first: a slow poll does not shift the rest.
    const auto start = std::chrono::steady_clock::now();
    for (int polls = 1;; ++polls) {
        std::unique_ptr<CDevInterface> model;
        // A false result (interrupt, cancel, or an interrupted unlock) ends the loop.
        if (!PollUnlocking(master, ui, model)) break;
        // A failed poll still returns true, with the model left null.
        lastOk = model != nullptr;
        // A failed write to the recorder ends the monitor at once with EXIT_FILE.
        if (recorder && !Record([&] {
                if (model)
                    recorder->AddPoll(*model, MonitorClock::now());
                else
                    recorder->AddFailedPoll(MonitorClock::now());
            }))
            return EXIT_FILE;
        if (m_o.stats) PrintStatistics(master.Statistics());
        // A count of 0 or less runs until the user interrupts.
        if (m_o.count > 0 && polls >= m_o.count) break;
        if (!PauseUntil(
                NextPollTime(start, std::chrono::steady_clock::now(), std::chrono::seconds(1))))
            break;
    }
    if (Interrupted()) return Cancelled();
    // The status rests on the last poll alone: earlier failures do not count.
    return lastOk ? EXIT_SUCCESS_CODE : EXIT_DEVICE;
}

bool Run::PollUnlocking(CModbusInterface& master, CCliConnectionUi& ui,
                        std::unique_ptr<CDevInterface>& model) {
    // A protect error leads to one unlock and a retry. A second protect error after the unlock, or
    // any other error, is printed and the poll counts as failed but not fatal. When the poll
    // throws, the model keeps the value the caller passed in, which is null in Monitor.
    for (bool unlocked = false;;) {
        try {
            model = PollMonitor(master, &m_env.interrupted);
            PrintPoll(*model);
            return true;
        } catch (const CPrivateException& e) {
            if (Interrupted() || e.IsCancelled()) return false;
            if (!e.IsProtect() || unlocked) {
                Err() << g_resources.Message("mon.err") << '\n'
                      << (e.IsProtect() ? g_resources.Message("mon.why.protect") : e.Message())
                      << '\n';
                return true;
            }
            unlocked = Unlock(master, ui);
            if (!unlocked) return !Interrupted();  // the password step said why
        }
    }
}

bool Run::Unlock(CModbusInterface& master, CCliConnectionUi& ui) {
    bool unlocked = false;
    try {
        // The port is open only for the password exchange, and it is closed whether or not the
        // exchange succeeds.
        master.Open();
        unlocked = ui.AskPassword(master);
    } catch (const CPrivateException& open) {
        Err() << open.Message() << '\n';
    }
    master.Close();
    return unlocked;
}

bool Run::Record(const std::function<void()>& write) {
    try {
        // Any CPrivateException from the write is printed and turned into false.
        write();
        return true;
    } catch (const CPrivateException& e) {
        Err() << e.Message() << '\n';
        return false;
    }
}

std::string Run::FirmwareText(int entry, uint32_t version, const uint16_t (&words)[3]) {
    // The type's monitor model formats the three words through its "firmver" parameter. Without
    // that model or that parameter, the words are printed dotted; for example {2, 5, 1} gives
    // "2.5.1".
    std::unique_ptr<CDevInterface> monitor = CDevType().Create(entry, version, DEV_MONITOR);
    if (monitor) {
        const int row = monitor->IndexOf("firmver");
        if (monitor->Is(row, "firmver")) {
            CParInterface& p = monitor->At(row);
            for (size_t k = 0; k < 3; ++k) p.Value().SetWord(k, words[k]);
            return p.GetText();
        }
    }
    return FormatC("%u.%u.%u", words[0], words[1], words[2]);
}

}  // namespace cli
