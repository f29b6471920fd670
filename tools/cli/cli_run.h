// The run of one command line of the tool: the commands on a device, the commands on files and
// the steps they share. Only the tool's own files include it.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/private_exception.h"
#include "app/settings.h"
#include "modbus/modbus_interface.h"
#include "modbus/port_discovery.h"
#include "model/dev_interface.h"
#include "session/device_session.h"
#include "session/report.h"
#include "tools/cli/cli_commands.h"
#include "tools/cli/cli_options.h"
#include "tools/cli/cli_output.h"

namespace cli {

class Run;

// The connection step's questions, answered from the command line or the terminal.
class CCliConnectionUi : public ConnectionUi {
public:
    explicit CCliConnectionUi(Run& run) : m_run(run) {}
    bool ChoosePort(ComSettings&) override { return true; }
    bool AskPassword(CModbusInterface& master) override;
    void ShowError(const std::string& text) override;

private:
    Run& m_run;
};

// One command line: its command with the options, the streams and the connection settings.
class Run {
public:
    Run(const Options& options, Environment& env)
        : m_o(options),
          m_env(env),
          m_settings(ConnectionSettings(options, ComSettings::Loaded())) {}

    int Execute();
    std::ostream& Err() { return m_env.err; }
    const Options& Opts() const { return m_o; }
    CliTerminal& Terminal() { return m_env.terminal; }
    bool Interrupted() const { return m_env.interrupted; }

private:
    // ---- steps shared by the commands (cli_commands.cpp) ----

    int ExecuteCommand();
    // The log holds the reply bytes, the network key among them: it is the owner's alone. A
    // pipe, a device or a folder is refused before the device is touched, as for every output.
    int OpenTrafficLog();
    int Usage(const std::string& message);
    int Cancelled();
    // A failure of a device command, its exit status by its kind; a cancelled exchange is the
    // user's interrupt.
    int DeviceError(const CPrivateException& e, const std::string& text);
    // A master on the tool's settings that stops after its current reply once the user interrupts
    // (the signal handler only sets the flag; the master reads it before each reply and retry).
    std::unique_ptr<CModbusInterface> NewMaster();
    // The connection step with the tool's answers; 0 when the command may go on.
    int Connect(CModbusInterface& master);
    // Runs a transfer with the progress bar; 0 when it completed.
    int Transfer(const char* captionKey, const std::function<bool(TransferProgress&)>& transfer);
    // False once the user interrupted.
    bool PauseUntil(std::chrono::steady_clock::time_point end);
    int Load(const std::string& path, std::unique_ptr<CDevInterface>& model);
    int Save(CDevInterface& model, const std::string& path);
    // Refuses an output path that cannot be written before any time is spent on the device.
    int CheckWritable(const std::string& path);
    int Refuse(const std::string& message);

    // ---- commands on a device (cli_device_commands.cpp) ----

    int Ports();
    static bool Listed(const CComPortList& list, const ComPortEntry& e);
    int Identify();
    // The connection step, then the whole settings model read from the device.
    int ReadDevice(std::unique_ptr<CDevInterface>& model);
    int Upload();
    int Download();
    // The parameters --keep names, in index order; a key the model lacks ends the command.
    int KeptParameters(const CDevInterface& model, std::vector<int>& kept);
    // Reads the device and takes the kept parameters' values from it, each followed by the
    // model's rules as after an edit; the file itself stays as it is.
    int KeepDeviceValues(CModbusInterface& master, CDevInterface& model,
                         const std::vector<int>& kept);
    // The unit's identification for a report; without it the report still lists the settings.
    std::optional<DeviceInfo> DeviceInfoOf(CModbusInterface& master);
    int ShowDevice();
    int Monitor();
    // One monitor poll, printed; model stays empty when it failed (said on stderr). A device
    // that locked itself again asks for its password first: once it has taken it, the same poll
    // runs once more rather than being lost. False when the user interrupted.
    bool PollUnlocking(CModbusInterface& master, CCliConnectionUi& ui,
                       std::unique_ptr<CDevInterface>& model);
    bool Unlock(CModbusInterface& master, CCliConnectionUi& ui);
    // One line of a monitor recording; false (with the message) when the file fails.
    bool Record(const std::function<void()>& write);
    // The firmware as the monitor's firmware row shows the three version words.
    static std::string FirmwareText(int entry, uint32_t version, const uint16_t (&words)[3]);

    // ---- commands on files (cli_file_commands.cpp) ----

    int Diff();
    int Report();
    static ReportData ReportOf(const CDevInterface& model, std::string port, std::string source);
    int WriteReport(ReportData data, const std::string& path);
    int New();
    int ShowFile();
    int Set();
    static int FindModelEntry(const std::string& code);
    int Assign(CDevInterface& model, const std::string& key, const std::string& value);
    // A list item by its value or by its text exactly as the list shows it.
    int AssignListItem(CParInterface& p, const std::string& value);
    // Comma-separated channel numbers inside the parameter's range, stored ascending and followed
    // by zeros, as the channel editor delivers them; an empty value clears the set.
    int AssignChannels(CParInterface& p, const std::string& value);
    static std::string Trim(const std::string& text);

    // ---- output (cli_output.cpp) ----

    static std::string PortJson(const ComPortEntry& e);
    // A port: path, name and for an adapter its identity, tab-separated. While watching, a line
    // starts with + for a port that came and - for one that went; JSON gives an event object.
    void PrintPort(const ComPortEntry& e, char change);
    void PrintStatistics(const modbus::TrafficStatistics& stats);
    // A value its parameter does not allow is marked on its row with what is allowed.
    void PrintRows(const CDevInterface& model);
    void PrintModel(const CDevInterface& model);
    void PrintPoll(const CDevInterface& model);
    static std::string Now();

    // The traffic log of --traffic on the master while the command uses it, and the statistics
    // of --stats once it is done, whatever the outcome.
    class Recording {
    public:
        Recording(Run& run, CModbusInterface& master, bool statsAtEnd = true)
            : m_run(run), m_master(master), m_statsAtEnd(statsAtEnd) {
            if (m_run.m_trafficWriter) master.AddTrafficListener(m_run.m_trafficWriter.get());
        }
        ~Recording() {
            if (m_run.m_trafficWriter) m_master.RemoveTrafficListener(m_run.m_trafficWriter.get());
            if (m_statsAtEnd && m_run.m_o.stats) m_run.PrintStatistics(m_master.Statistics());
        }
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;

    private:
        Run& m_run;
        CModbusInterface& m_master;
        bool m_statsAtEnd;
    };

    const Options& m_o;
    Environment& m_env;
    ComSettings m_settings;
    std::unique_ptr<CTrafficWriter> m_trafficWriter;
};

}  // namespace cli
