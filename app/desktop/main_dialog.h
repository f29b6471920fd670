// The Configurator's main window: the current model in a list, five commands across the top,
// the model menu, and the device transfers that run on the worker behind a progress window.
#pragma once

#include <QDialog>
#include <QTimer>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/resource_database.h"
#include "app/settings.h"
#include "concurrency/device_job.h"
#include "concurrency/observer.h"
#include "modbus/modbus_interface.h"
#include "model/dev_interface.h"
#include "platform/message_format.h"
#include "session/device_session.h"
#include "session/report.h"
#include "session/verification.h"

class CParameterListCtrl;
class CProgressDialog;
class CStatusLine;
class QKeySequence;
class CTrafficWindow;
class QLabel;
class QTranslator;
class QMenu;
class QMenuBar;
class QPoint;
class QPushButton;
class QToolButton;

// Command identifiers of the main window.
enum MainCommand : int {
    CMD_UPLOAD = 1001,
    CMD_DOWNLOAD = 1002,
    CMD_SAVE = 1003,
    CMD_LOAD = 1004,
    CMD_MONITOR = 1005,
    CMD_JAPANESE = 1006,
    CMD_MODEL_FIRST = 0x9000,  // + position in the device-type table
};

class CNorveltDlg : public QDialog, public CResourceManager, public CObserver {
    Q_OBJECT
public:
    // The master defaults to one on the persisted connection settings.
    explicit CNorveltDlg(std::unique_ptr<CModbusInterface> master = nullptr,
                         QWidget* parent = nullptr);
    ~CNorveltDlg() override;

    // Runs a command as its button, menu item or message would.
    void OnCommand(int id);
    // Loads the chosen language file and rebuilds every text; also the model when there is none.
    // A file that fails is reported and the last language that loaded (at start: English) stays
    // in use; returns whether the chosen file loaded.
    bool ApplyLanguage();
    // Switches to a language file beside the program shortly after the command; saved once it
    // has loaded.
    void SwitchLanguage(const std::string& file);
    // The model button and the list show the current model.
    void RefreshModel();
    void ShowModelMenu();
    // One item per language file present, named as the file names itself, the current one checked.
    void FillLanguageMenu(QMenu& menu);
    // The product, its version and build, and the language file in use.
    std::string AboutText() const;
    // The model menu's items, the current model checked.
    void FillModelMenu(QMenu& menu);
    // Asks before edits that were neither saved nor written would be lost: true when the caller
    // may go on (saved, discarded, or nothing to lose).
    bool KeepOrDropChanges();

    // The keys of the five commands, of the model menu and of the language menu.
    static QKeySequence CommandKey(int k);
    static QKeySequence ModelMenuKey();
    static QKeySequence LanguageMenuKey();
    // Asks for a file and writes the hand-over report of the current model there: a PDF for a
    // name ending in .pdf, else an HTML page.
    void SaveReport();
    // The command bar's context menu: languages, the read-back after downloads, the report.
    void ShowCommandBarMenu(const QPoint& at);
    // Opens (or brings forward) the traffic window of the master; recording starts with its
    // first opening.
    void ShowTraffic();
    // The menu bar above the command bar: File, Device, View, Help, every text from the language
    // file; rebuilt with each language.
    QMenuBar* MenuBar() const { return m_menuBar; }
    // File > Save: into the open file without a question, else as Save As.
    void SaveInPlace();
    // The configuration files last opened or saved that still exist, newest first (at most five).
    static std::vector<std::string> RecentFiles();
    // Device > Compare with device: the parameters whose values differ between the list and the
    // connected device, in a window; returns the lines shown (empty when none differ).
    std::string CompareWithDevice();
    // Help > Manual: the installed manual page, else the README, in a window of its own.
    void ShowManual();
    // The window's size and place from the settings where they fit the screens, else the
    // template's size shrunk to the screen; saved on close.
    void RestorePlacement();
    CTrafficWindow* TrafficWindow() const { return m_trafficWindow.get(); }

    // Where the file commands and the report get their file names: (save?, title, filter) ->
    // path, empty when the user cancelled. The default is the desktop's file dialog.
    using FileChooser =
        std::function<std::string(bool save, const QString& title, const QString& filter)>;
    void SetFileChooser(FileChooser chooser) { m_fileChooser = std::move(chooser); }
    // Whether a report shows the network key in clear (the report dialog's check box; off until
    // the user ticks it, and then remembered while the window is open).
    void SetReportIncludesKey(bool include) { m_reportIncludesKey = include; }
    // Where the file dialog of a command starts: the folder last used (the open file's own one
    // when saving the configuration) and a name from the model and the serial number of the
    // device the list was read from, or the open file's own name. An open dialog names a file
    // only when it is there.
    QString FileDialogStart(bool save, const QString& suffix) const;
    // The port question and password window of the connection step (tests script them).
    void SetConnectionUi(ConnectionUi* ui) { m_connectionUi = ui; }
    // Runs the monitor window on the connected master.
    using MonitorRunner = std::function<void(CModbusInterface& master)>;
    void SetMonitorRunner(MonitorRunner runner) { m_monitorRunner = std::move(runner); }

    const std::shared_ptr<CDevInterface>& Device() const { return m_device; }
    CParameterListCtrl* List() const { return m_list; }
    // The progress window of the current or last transfer.
    const std::shared_ptr<CProgressDialog>& Progress() const { return m_progress; }
    QPushButton* ModelButton() const { return m_modelButton; }
    QToolButton* CommandButton(int k) const { return m_buttons[static_cast<size_t>(k)]; }
    CAppSettings& AppSettings() { return m_appSettings; }
    CStatusLine* StatusLine() const { return m_statusLine; }
    // The list holds edits that were neither saved nor written to the device.
    bool Modified() const { return m_modified; }
    // The configuration file the list was last opened from or saved to; empty for none.
    const std::string& FileName() const { return m_fileName; }

    // A committed edit in the list.
    void Update(CObservable* source) override;

    // Escape hides an open editor and never closes the window; the close box does.
    void reject() override;

signals:
    // A language switch has run; loaded tells whether the chosen file loaded.
    void LanguageSwitched(bool loaded);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Desktop font, style or theme changes rebuild the layout, deferred while minimised.
    bool event(QEvent* event) override;

private:
    bool LoadLanguageFile();
    void PlaceControls();
    void LayoutControls();
    void UpdateMinimumSize();
    QSize TemplateSize() const;
    void Relayout();
    void RunMonitor();
    void BuildCommandBar();
    void LayoutCommandBar();
    void BuildMenuBar();
    void AddRecentFile(const std::string& path);
    void OpenFile(const std::string& path);
    bool ConnectDevice();
    void RunTransfer(int mode);
    // A transfer's job has finished: its progress window's modal run ends.
    void EndProgress();
    void ReadFromDevice();
    void WriteToDevice();
    // The transfer's error, if any, with the addition below it; the addition alone otherwise.
    // Runs the read (0) or write (1) job behind the progress window; the job's error, if any.
    std::optional<CPrivateException> RunJob(int mode);
    void ShowPendingError(const std::optional<CPrivateException>& error,
                          const std::string& addition);
    void SaveConfiguration();
    void SaveTo(const std::string& path);
    QString ToolTip(int k) const;
    void LoadConfiguration();
    void OpenConfiguration(const std::string& path);
    void SetCurrentModel(std::shared_ptr<CDevInterface> model);
    // includeKey: the report's "network key in clear" check box, shown and read back when given.
    std::string ChooseFile(bool save, const QString& title, const QString& filter,
                           const QString& suffix, bool* includeKey = nullptr);
    std::string ChooseConfigurationFile(bool save);

    // A status text kept as its key and inserts, so that a language switch renders it anew;
    // without a key it is literal text (an error's first line).
    struct StatusText {
        StatusText() = default;
        StatusText(std::string k, std::vector<platform::FormatArg> a)
            : key(std::move(k)), args(std::move(a)) {}
        std::string key;
        std::vector<platform::FormatArg> args;
        std::string literal;
        std::string detail;  // an error's whole message
        bool error = false;
        // The model list entry whose long name is the first insert, named anew in each language.
        int modelEntry = -1;
    };
    static StatusText NewModelStatus(int entry);
    static StatusText ErrorStatus(const std::string& message);
    void SetOrigin(StatusText text);
    void SetOutcome(StatusText text);
    void SetModified(bool modified);
    void ShowStatus();
    void UpdateTitle();
    void LoadQtTranslations();
    void ShowReadOrigin();
    // Wait cursor and "Connecting to ..." while the connection step probes the device.
    void BeginBusy(const ComSettings& settings);
    void EndBusy();

    CAppSettings m_appSettings;
    std::shared_ptr<CProgressDialog> m_progress;
    std::unique_ptr<CDevInterface> m_readModel;  // the model a finished upload read
    // What the last download of the current model found, for the report as long as the model
    // still holds the words that were written.
    struct LastDownload {
        std::shared_ptr<CDevInterface> model;
        std::vector<uint16_t> words;
        std::string port;
        std::optional<VerifyResult> verification;
        std::optional<DeviceInfo> device;
    };
    std::optional<LastDownload> m_lastDownload;
    bool m_reportIncludesKey = false;
    // The device the current list was read from, and the words it held then.
    struct ReadOrigin {
        std::shared_ptr<CDevInterface> model;
        std::vector<uint16_t> words;
        std::string port;
        std::string firmware;
        std::string serial;
    };
    std::optional<ReadOrigin> m_readOrigin;
    DeviceLabel m_readLabel;     // and the device it came from
    std::string m_originSerial;  // the serial number of the device the list was read from
    QTimer m_languageTimer;
    std::string m_loadedLanguage;  // the last language file that loaded; empty before the first
    bool m_relayoutPending = false;
    bool m_relayoutQueued = false;
    std::shared_ptr<CDevInterface> m_device;
    std::unique_ptr<CModbusInterface> m_master;
    CDeviceJob m_readJob;
    CDeviceJob m_writeJob;
    QMenuBar* m_menuBar;
    QWidget* m_commandBar;
    std::array<QToolButton*, 5> m_buttons{};
    QLabel* m_modelLabel;
    QPushButton* m_modelButton;
    CParameterListCtrl* m_list;
    FileChooser m_fileChooser;
    ConnectionUi* m_connectionUi = nullptr;
    std::unique_ptr<ConnectionUi> m_dialogUi;
    MonitorRunner m_monitorRunner;
    CStatusLine* m_statusLine;
    StatusText m_origin;
    StatusText m_outcome;
    bool m_modified = false;
    std::unique_ptr<QTranslator> m_qtTranslator;  // Qt's own texts in the chosen language
    int m_currentEntry = -1;                      // the device-type table entry of the model shown
    bool m_busy = false;
    bool m_writeDone = false;         // the last download ran to its end
    bool m_allBlocksWritten = false;  // every block reached the device, even if cancelled later
    std::string m_fileName;
    // Last, so that it stops listening before the master goes.
    std::unique_ptr<CTrafficWindow> m_trafficWindow;
};
