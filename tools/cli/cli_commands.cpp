/*
 * Runs one command line of the command-line tool. RunCli selects the settings store, loads the
 * language, parses the options and hands them to Run; Execute opens an optional traffic log, then
 * dispatches to the method of the command. Run's shared helpers turn exceptions into a line on the
 * error stream and an exit status, connect the master, and run transfers on the calling thread
 * with a progress bar on the terminal. The Environment's interrupt flag is read by the progress
 * object, by pauses and by every master made here, so an interrupt ends the work at its next
 * check.
 */
#include "tools/cli/cli_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QSettings>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "app/atomic_file.h"
#include "app/private_exception.h"
#include "app/resource_database.h"
#include "app/settings.h"
#include "app/xml_reader_writer.h"
#include "concurrency/device_job.h"
#include "modbus/modbus_interface.h"
#include "model/dev_interface.h"
#include "platform/deadline.h"
#include "session/config_file.h"
#include "session/device_session.h"
#include "tools/cli/cli_doctor.h"
#include "tools/cli/cli_options.h"
#include "tools/cli/cli_output.h"
#include "tools/cli/cli_run.h"

namespace cli {

namespace {

// Reports progress on the terminal and tells the transfer when the user interrupted.
class CCliProgress : public TransferProgress {
public:
    // The terminal and the flag are held by reference and must outlive the progress object.
    CCliProgress(CliTerminal& terminal, std::string caption, const std::atomic<bool>& interrupted)
        : m_terminal(terminal), m_caption(std::move(caption)), m_interrupted(interrupted) {}
    // Ending the bar on destruction leaves the terminal on a fresh line, even when the transfer
    // throws.
    ~CCliProgress() override { m_terminal.EndProgress(); }
    void SetProgress(double fraction) override { m_terminal.DrawProgress(m_caption, fraction); }
    // The first call keeps the original caption. Pass 1 shows it, and every later pass shows the
    // "verifying" text, each wrapped in the "passof" message. For example, with 2 passes the
    // caption reads as pass 1 of 2 and then pass 2 of 2. From pass 2 on, the previous bar is ended
    // first.
    void BeginPass(int pass, int passes) override {
        if (pass > 1) m_terminal.EndProgress();
        if (m_passCaption.empty()) m_passCaption = m_caption;
        const std::string what = pass == 1 ? m_passCaption : g_resources.Message("verifying");
        m_caption = g_resources.Message("passof", {pass, passes, what});
    }
    // The transfer polls this to stop after the user interrupts.
    bool Cancelled() const override { return m_interrupted; }

private:
    CliTerminal& m_terminal;
    std::string m_caption;
    std::string m_passCaption;  // of the first pass
    const std::atomic<bool>& m_interrupted;
};

}  // namespace

int Run::Execute() {
    // A traffic log that cannot be opened stops the run before any command starts.
    if (int rc = OpenTrafficLog()) return rc;
    const int rc = ExecuteCommand();
    // A command that succeeded still ends with EXIT_FILE when writing the traffic log failed along
    // the way, so a partial log does not pass unnoticed.
    if (rc == EXIT_SUCCESS_CODE && m_trafficWriter && m_trafficWriter->Failed()) return EXIT_FILE;
    return rc;
}

int Run::ExecuteCommand() {
    switch (m_o.command) {
        case Command::Ports:
            return Ports();
        case Command::Identify:
            return Identify();
        case Command::Upload:
            return Upload();
        case Command::Download:
            return Download();
        case Command::New:
            return New();
        case Command::Show:
            // Show reads from the device when the device option is given, else from the file.
            return m_o.device ? ShowDevice() : ShowFile();
        case Command::Set:
            return Set();
        case Command::Monitor:
            return Monitor();
        case Command::Diff:
            return Diff();
        case Command::Report:
            return Report();
        case Command::Doctor:
            return RunDoctor(m_settings, m_env.out, DoctorInputs{});
        case Command::None:
            break;
    }
    // Command::None, and any value that no case handles, ends as a usage error.
    return EXIT_USAGE;
}

int Run::OpenTrafficLog() {
    // Without the option no writer exists, and Execute skips its failure check.
    if (m_o.traffic.empty()) return EXIT_SUCCESS_CODE;
    // The value "-" sends the traffic to the error stream.
    if (m_o.traffic == "-") {
        m_trafficWriter = std::make_unique<CTrafficWriter>(m_env.err);
        return EXIT_SUCCESS_CODE;
    }
    if (int rc = CheckWritable(m_o.traffic)) return rc;
    try {
        // The log file is opened with owner-only access; an open that throws becomes a "cantwrite"
        // message with status EXIT_FILE.
        const int fd = OpenRegularForWriting(m_o.traffic, false, FileAccess::OwnerOnly);
        m_trafficWriter = std::make_unique<CTrafficWriter>(m_env.err, fd, m_o.traffic);
    } catch (const CPrivateException& e) {
        Err() << g_resources.Message("cli.cantwrite", {Safe(m_o.traffic), e.Message()}) << '\n';
        return EXIT_FILE;
    }
    return EXIT_SUCCESS_CODE;
}

int Run::Usage(const std::string& message) {
    Err() << message << '\n' << g_resources.Message("cli.usage") << '\n';
    return EXIT_USAGE;
}

int Run::Cancelled() {
    Err() << g_resources.Message("cli.cancelled") << '\n';
    return EXIT_CANCELLED;
}

int Run::DeviceError(const CPrivateException& e, const std::string& text) {
    // A cancellation, whether the exception carries it or the flag is set, is reported as
    // cancelled with status 130 instead of the error text.
    if (e.IsCancelled() || Interrupted()) return Cancelled();
    Err() << text << '\n';
    return ExitStatus(e.Kind());
}

std::unique_ptr<CModbusInterface> Run::NewMaster() {
    // The Environment's factory, when it is set, makes the master instead of the real port or
    // network.
    std::unique_ptr<CModbusInterface> master = m_env.newMaster
                                                   ? m_env.newMaster(m_settings)
                                                   : std::make_unique<CModbusInterface>(m_settings);
    // Every master made here watches the same interrupt flag.
    master->SetCancelRequest(&m_env.interrupted);
    return master;
}

int Run::Connect(CModbusInterface& master) {
    // Only the two serial links need a port name; the other modes skip this check.
    const bool serial = TraitsOfMode(m_settings.Mode).link == ModeTraits::SERIAL_RTU ||
                        TraitsOfMode(m_settings.Mode).link == ModeTraits::SERIAL_ASCII;
    if (serial && m_settings.COMPortName.empty()) return Usage(g_resources.Message("cli.noport"));
    CCliConnectionUi ui(*this);
    const bool ok = ConnectDevice(master, ui, m_settings, false);
    // The flag is checked after the connect result, so an interrupt during connecting reports as
    // cancelled rather than as a device failure.
    if (Interrupted()) return Cancelled();
    return ok ? EXIT_SUCCESS_CODE : EXIT_DEVICE;
}

int Run::Transfer(const char* captionKey, const std::function<bool(TransferProgress&)>& transfer) {
    CCliProgress progress(m_env.terminal, g_resources.Message(captionKey), m_env.interrupted);
    // The transfer returns false when it stopped without an error, for example on cancel.
    bool completed = false;
    // On this thread: the tool has no event loop to bring an end back to.
    CDeviceJob job([&] { completed = transfer(progress); });
    job.RunHere();
    int rc = EXIT_SUCCESS_CODE;
    // The job keeps the exception the transfer threw; an error is reported first, and only without
    // one does an unfinished or interrupted run count as cancelled.
    if (const std::optional<CPrivateException>& e = job.Error())
        rc = DeviceError(*e, g_resources.Message("comerr", {e->Message(), e->Message()}));
    else if (!completed || Interrupted())
        rc = Cancelled();
    // A write that stopped part-way left the device with old and new settings side by side.
    if (rc != EXIT_SUCCESS_CODE && progress.PartlyWritten())
        Err() << MixtureWarning(progress) << '\n';
    return rc;
}

bool Run::PauseUntil(std::chrono::steady_clock::time_point end) {
    // The signal handler only sets the flag: nothing can wake the sleep, so look at it often.
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Returns true only when the end is reached with no interrupt. An end already past gives a
    // span below zero, which is clamped to 0 so the sleep returns at once. The final check catches
    // a flag set just as the sleep ended.
    return platform::SleepUntil(
               platform::CDeadline::After(std::max(span, std::chrono::milliseconds(0))),
               [this] { return Interrupted(); }, std::chrono::milliseconds(20)) &&
           !Interrupted();
}

int Run::Load(const std::string& path, std::unique_ptr<CDevInterface>& model) {
    try {
        // The model is set only on success; on failure the caller gets "path: message" and
        // EXIT_FILE.
        model = LoadConfiguration(path);
    } catch (const CPrivateException& e) {
        Err() << Safe(path) << ": " << e.Message() << '\n';
        return EXIT_FILE;
    }
    return EXIT_SUCCESS_CODE;
}

int Run::Save(CDevInterface& model, const std::string& path) {
    try {
        SaveConfiguration(model, path);
    } catch (const CPrivateException& e) {
        Err() << Safe(path) << ": " << e.Message() << '\n';
        return EXIT_FILE;
    }
    // With JSON output the confirmation is left out, so the output stream holds nothing else.
    if (!m_o.json) m_env.out << g_resources.Message("cli.saved", {path}) << '\n';
    return EXIT_SUCCESS_CODE;
}

int Run::CheckWritable(const std::string& path) {
    try {
        // This runs before any device work, so an output that cannot be written is found early.
        CheckSaveTarget(path);
    } catch (const CPrivateException& e) {
        Err() << g_resources.Message("cli.cantwrite", {Safe(path), e.Message()}) << '\n';
        return EXIT_FILE;
    }
    return EXIT_SUCCESS_CODE;
}

int Run::Refuse(const std::string& message) {
    Err() << message << '\n';
    // Values that the codec or the model's rules refuse end with EXIT_VALUE.
    return EXIT_VALUE;
}

bool CCliConnectionUi::AskPassword(CModbusInterface& master) {
    std::string password;
    // A password given as an option is sent without a prompt.
    if (m_run.Opts().password) {
        password = *m_run.Opts().password;
    } else {
        std::optional<std::string> typed =
            m_run.Terminal().ReadPassword(g_resources.Message("cli.password"));
        // Closed input (no text) prints "stopcom"; an interrupt prints nothing here, since the
        // caller reports the cancel.
        if (!typed || m_run.Interrupted()) {
            if (!m_run.Interrupted()) m_run.Err() << g_resources.Message("stopcom") << '\n';
            return false;
        }
        password = *typed;
    }
    try {
        // A password the send refuses is printed and counts as a failed unlock.
        SendPassword(master, password);
    } catch (const CPrivateException& e) {
        m_run.Err() << e.Message() << '\n';
        return false;
    }
    return true;
}

void CCliConnectionUi::ShowError(const std::string& text) {
    // An empty text is an exchange the user cancelled; the caller reports that.
    if (!text.empty()) m_run.Err() << text << '\n';
}

namespace {

// The settings store: the file the environment names, else the desktop Configurator's own store,
// so that the port chosen in its connect dialog serves here too. A named file that is a pipe, a
// device or a folder is refused (its errno returned, the store left unset): reading a pipe would
// block for ever.
int SelectSettingsStore() {
    // A path that does not exist fails stat and is still accepted, so the store can be created
    // there later.
    if (const char* file = std::getenv("NORVELCO_SETTINGS"); file && *file) {
        struct stat st {};
        if (::stat(file, &st) == 0 && !S_ISREG(st.st_mode))
            return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        SetSettingsFile(file);
        return 0;
    }
    // Only the file name of the desktop store is taken; the QSettings object is not kept.
    const QSettings desktop(QSettings::IniFormat, QSettings::UserScope, "KOVALTRA",
                            NORVELCO_PRODUCT_NAME);
    SetSettingsFile(desktop.fileName().toStdString());
    return 0;
}

// Model rules may tell the user something while a file is loaded or a value set.
class NoticeToStream {
public:
    explicit NoticeToStream(std::ostream& err) {
        // The hook captures the stream by reference, so the object must not outlive it; the
        // destructor removes the hook.
        SetUserNoticeHook([&err](const std::string& text) { err << text << '\n'; });
    }
    ~NoticeToStream() { SetUserNoticeHook(nullptr); }
    NoticeToStream(const NoticeToStream&) = delete;
    NoticeToStream& operator=(const NoticeToStream&) = delete;
};

}  // namespace

// The port, the line and the device share one status.
int ExitStatus(ErrorKind kind) {
    // Any kind other than the three listed here, the port and line errors among them, ends as
    // EXIT_DEVICE.
    switch (kind) {
        case ERR_CANCELLED:
            return EXIT_CANCELLED;
        case ERR_FILE:
            return EXIT_FILE;
        case ERR_VALUE:
            return EXIT_VALUE;
        default:
            return EXIT_DEVICE;
    }
}

std::chrono::steady_clock::time_point NextPollTime(std::chrono::steady_clock::time_point start,
                                                   std::chrono::steady_clock::time_point now,
                                                   std::chrono::steady_clock::duration period) {
    // The quotient of the two durations is truncated. For example, with start 0, period 1 s and
    // now 2.3 s: 2.3 / 1 gives 2, plus 1 gives 3 s. A now of exactly 2 s also gives 3 s, since the
    // point must lie after now. A now before start gives start itself.
    if (now < start) return start;
    return start + ((now - start) / period + 1) * period;
}

int RunCli(const std::vector<std::string>& args, Environment& env) {
    // The store is chosen before anything reads settings; its error is held back until a language
    // is loaded, so the message can be translated.
    const int settingsError = SelectSettingsStore();
    g_resources.Init();
    std::string language = FindLanguageOption(args);
    if (language.empty() && settingsError) {
        language = "English.lng";  // the settings' default, for the message that follows
    } else if (language.empty()) {
        // Without a language option, the language file comes from the saved application settings.
        CAppSettings app;
        app.Load();
        language = app.GetLanguageFile();
    }
    try {
        g_resources.LoadLanguage(language);
    } catch (const CPrivateException& e) {
        env.err << e.Message() << '\n';
        return EXIT_FILE;
    }
    // Missing texts only bring a warning: the run goes on with the texts that are there.
    if (const int missing = g_resources.MissingTexts(); missing > 0)
        env.err << g_resources.Message("lang.missing", {Safe(language), int32_t{missing}}) << '\n';
    if (settingsError) {
        // The variable is set here, since the error comes only from a named file.
        env.err << g_resources.Message("cli.badsettings", {Safe(std::getenv("NORVELCO_SETTINGS")),
                                                           CMessageFormatter(settingsError).Text()})
                << '\n';
        return EXIT_FILE;
    }

    Options options;
    try {
        options = ParseCommandLine(args);
    } catch (const UsageError& e) {
        env.err << e.message << '\n' << g_resources.Message("cli.usage") << '\n';
        return EXIT_USAGE;
    }
    // Help goes to the output stream with status 0, unlike a usage error, which goes to the error
    // stream with status 2.
    if (options.help) {
        env.out << g_resources.Message("cli.usage") << '\n';
        return EXIT_SUCCESS_CODE;
    }
    // Notices from the model rules go to the error stream for the whole command, and the hook is
    // removed when RunCli returns.
    NoticeToStream notices(env.err);
    try {
        // Run is built inside the try, so a failure in its constructor is caught too.
        Run run(options, env);
        return run.Execute();
    } catch (const std::exception& e) {
        // Nothing above lets a failure through on purpose; report it rather than abort.
        env.err << e.what() << '\n';
        return EXIT_DEVICE;
    }
}

}  // namespace cli
