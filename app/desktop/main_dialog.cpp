#include "app/desktop/main_dialog.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QStringList>
#include <QTime>
#include <QToolButton>
#include <QTranslator>

#include "app/atomic_file.h"
#include "app/private_exception.h"
#include "modbus/modbus_interface.h"
#include "model/dev_types.h"
#include "model/value_check.h"
#include "platform/message_format.h"
#include "platform/trace.h"
#include "session/config_file.h"
#include "ui/connect_dialog.h"
#include "ui/monitor_dialog.h"
#include "ui/parameter_list.h"
#include "ui/pass_dialog.h"
#include "ui/progress_dialog.h"
#include "ui/report_document.h"
#include "ui/status_line.h"
#include "ui/traffic_window.h"
#include "ui/window_placement.h"
#include "ui/window_utils.h"

namespace {

constexpr int kDialogId = 102;
constexpr int kCommandBarHeight = 52;
constexpr int kButtonHeight = 48;
constexpr int kLanguageDelayMs = 100;
constexpr int kStatusTop = 420;     // dialog units: below the list
constexpr int kStatusHeight = 22;   // two rows of text
constexpr int kDialogHeight = 424;  // without the status line
constexpr const char* kDefaultLanguage = "English.lng";
constexpr int kSettleMs = 120;  // for the window manager to take a closed window away
constexpr int kListLeft = 7, kListTop = 58, kListHeight = 359;  // dialog units
constexpr int kMinListHeight = 80;  // pixels: a few rows stay in view on any screen
constexpr int kMinWidth = 300;      // dialog units: five captions still readable
constexpr const char* kPlacementName = "Main";

// The connection step's questions asked with the program's own windows.
class DialogConnectionUi : public ConnectionUi {
public:
    explicit DialogConnectionUi(QWidget* owner) : m_owner(owner) {}
    bool ChoosePort(ComSettings& settings) override {
        return CConnectDialog(m_owner).Run(settings);
    }
    bool AskPassword(CModbusInterface& master) override {
        return UnlockDevice(m_owner, master) == PASSWORD_ACCEPTED;
    }
    void ShowError(const std::string& text) override {
        ::ShowError(m_owner, text, MessageIcon::Error);
    }

private:
    QWidget* m_owner;
};

std::string Now() {
    return FromQ(QTime::currentTime().toString("HH:mm"));
}

std::string BaseName(const std::string& path) {
    return FromQ(QFileInfo(ToQ(path)).fileName());
}

// The port as the connect dialog lists it: the stable path of a USB adapter or of a virtual port
// is too long to read in a status line.
std::string PortName(const ComSettings& settings) {
    const ModeTraits::Link link = TraitsOfMode(settings.Mode).link;
    const bool serial = link == ModeTraits::SERIAL_RTU || link == ModeTraits::SERIAL_ASCII;
    return serial && !settings.COMPortDisplayName.empty() ? settings.COMPortDisplayName
                                                          : PortText(settings);
}

// A device that does not answer is most often the wrong port, a loose cable, no power or another
// address: the user reads that first, the exchange that failed below it.
std::string WithAdvice(const std::string& error, const ComSettings& settings) {
    const std::string timeout = g_resources.GetMessageText("mbio.timeout");
    if (timeout.empty() || error.find(timeout) == std::string::npos) return error;
    return g_resources.Message("comerr.silent",
                               {PortName(settings), int32_t{settings.Address}, error});
}

// Every register word of the model in index order: what a download writes.
std::vector<uint16_t> WordsOf(const CDevInterface& model) {
    std::vector<uint16_t> words;
    for (int i = 0; i < model.Count(); ++i)
        for (uint16_t w : model.At(i).Value().Words()) words.push_back(w);
    return words;
}

int32_t ParameterCount(const CDevInterface& model) {
    int32_t n = 0;
    for (int i = 0; i < model.Count(); ++i) n += model.At(i).Type() == PAR_GROUP ? 0 : 1;
    return n;
}

}  // namespace

CNorveltDlg::CNorveltDlg(std::unique_ptr<CModbusInterface> master, QWidget* parent)
    : QDialog(parent),
      m_master(master ? std::move(master) : std::make_unique<CModbusInterface>()),
      m_readJob([this] { ReadFromDevice(); }, [this] { EndProgress(); }),
      m_writeJob([this] { WriteToDevice(); }, [this] { EndProgress(); }),
      m_menuBar(new QMenuBar(this)),
      m_commandBar(new QWidget(this)),
      m_modelLabel(new QLabel("Model", this)),
      m_modelButton(new QPushButton(this)),
      m_list(new CParameterListCtrl(this)),
      m_dialogUi(std::make_unique<DialogConnectionUi>(this)),
      m_statusLine(new CStatusLine(this)) {
    m_list->AddObserver(this);
    // Cancel also aborts a wait on a socket at once.
    for (CDeviceJob* job : {&m_readJob, &m_writeJob})
        job->SetCancelAction([this] { m_master->Cancel(); });
    m_connectionUi = m_dialogUi.get();
    m_monitorRunner = [this](CModbusInterface& master) {
        CMonitorDialog monitor;
        monitor.SetTrafficOpener([this] { ShowTraffic(); });
        monitor.Run(master);
    };

    // The program's main window: in the task bar, above no other window, sized by the user.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);
    setWindowTitle(ToQ(GetProductCaption()));
    m_appSettings.Load();
    SetControlId(m_modelLabel, 1013);
    SetControlId(m_modelButton, 1082);
    SetControlId(m_list, 1000);
    m_modelButton->setStyleSheet("text-align: left; padding-left: 4px;");
    m_modelButton->setAutoDefault(false);
    PlaceControls();
    connect(m_modelButton, &QPushButton::clicked, this, &CNorveltDlg::ShowModelMenu);
    // The keys live on the window, so that they survive every rebuild of the command bar.
    for (int k = 0; k < 5; ++k) {
        auto* key = new QShortcut(CommandKey(k), this);
        connect(key, &QShortcut::activated, this, [this, k] {
            // Ctrl+S saves into the open file, as File > Save does.
            if (CMD_UPLOAD + k == CMD_SAVE)
                SaveInPlace();
            else
                OnCommand(CMD_UPLOAD + k);
        });
    }
    connect(new QShortcut(ModelMenuKey(), this), &QShortcut::activated, this,
            &CNorveltDlg::ShowModelMenu);
    connect(new QShortcut(LanguageMenuKey(), this), &QShortcut::activated, this, [this] {
        QMenu menu(this);
        FillLanguageMenu(menu);
        AddMenuHomeEnd(&menu);
        menu.exec(m_commandBar->mapToGlobal(QPoint(0, kCommandBarHeight)));
    });

    m_languageTimer.setSingleShot(true);
    m_languageTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_languageTimer, &QTimer::timeout, this, [this] {
        const bool loaded = ApplyLanguage();
        if (loaded) m_appSettings.Save();
        emit LanguageSwitched(loaded);
    });
    m_commandBar->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_commandBar, &QWidget::customContextMenuRequested, this,
            &CNorveltDlg::ShowCommandBarMenu);
    auto* trafficKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_T), this);
    connect(trafficKey, &QShortcut::activated, this, &CNorveltDlg::ShowTraffic);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), this),
            &QShortcut::activated, this, [this] { OnCommand(CMD_SAVE); });
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this,
            &QWidget::close);
    connect(new QShortcut(QKeySequence(Qt::Key_F1), this), &QShortcut::activated, this,
            &CNorveltDlg::ShowManual);

    m_list->Initialize();
    g_resources.Init();
    ApplyLanguage();
    RestorePlacement();
    // The keyboard starts in the list, not on the first button of the window.
    m_list->setFocus(Qt::OtherFocusReason);
}

CNorveltDlg::~CNorveltDlg() {
    // A transfer never outlives the window: its owner waits here for the worker.
    m_readJob.Wait();
    m_writeJob.Wait();
}

bool CNorveltDlg::ApplyLanguage() {
    const bool loaded = LoadLanguageFile();
    LoadQtTranslations();
    ApplyDialogTexts(kDialogId, this);
    BuildMenuBar();
    UpdateMinimumSize();
    BuildCommandBar();
    if (m_trafficWindow) m_trafficWindow->ApplyLanguage();
    if (!m_device) {
        SetCurrentModel(CDevType().Create(0, 0, DEV_SETTINGS));
        SetOrigin(NewModelStatus(0));
    }
    RefreshModel();
    ShowStatus();
    return loaded;
}

// A file that fails to load may already have replaced the texts, or left none: the window goes
// on with the last language that loaded, or English, rather than without captions.
bool CNorveltDlg::LoadLanguageFile() {
    const std::string wanted = m_appSettings.GetLanguageFile();
    try {
        g_resources.LoadLanguage(wanted);
        m_loadedLanguage = wanted;
        return true;
    } catch (const CPrivateException& e) {
        ShowError(this, e.Message(), MessageIcon::Error);
    }
    const std::string fallback = m_loadedLanguage.empty() ? kDefaultLanguage : m_loadedLanguage;
    m_appSettings.SetLanguageFile(fallback);
    if (fallback == wanted) return false;
    try {
        g_resources.LoadLanguage(fallback);
        m_loadedLanguage = fallback;
    } catch (const CPrivateException& e) {
        ShowError(this, e.Message(), MessageIcon::Error);
    }
    return false;
}

void CNorveltDlg::SwitchLanguage(const std::string& file) {
    m_appSettings.SetLanguageFile(file);
    // A second switch within the delay restarts it: the language is applied once.
    m_languageTimer.start(kLanguageDelayMs);
}

// Positions in dialog units of the UI font, so the window follows the desktop's font.
void CNorveltDlg::PlaceControls() {
    ApplyUIFont(this);
    UpdateMinimumSize();
}

// As small as the list keeps a few rows; called again when the menu bar has its texts.
void CNorveltDlg::UpdateMinimumSize() {
    const int listHeight = DluY(font(), kListHeight);
    setMinimumSize(DluX(font(), kMinWidth), TemplateSize().height() - listHeight + kMinListHeight);
    LayoutControls();
}

// The template's size with the status line and the menu bar above the command bar.
QSize CNorveltDlg::TemplateSize() const {
    return {DluX(font(), 400),
            DluY(font(), kDialogHeight + kStatusHeight) + m_menuBar->sizeHint().height()};
}

// The template's places, moved down by the menu bar; what the window has more (or less) than the
// template goes to the list, the status line stays under it and the model button as wide.
void CNorveltDlg::LayoutControls() {
    const int top = m_menuBar->sizeHint().height();
    const QSize full = TemplateSize();
    const int dw = width() - full.width(), dh = height() - full.height();
    m_menuBar->setGeometry(0, 0, width(), top);
    auto place = [&](QWidget* w, int x, int y, int cx, int cy, int grow, int growH, int down) {
        PlaceInDialogUnits(w, x, y, cx, cy);
        const QRect r = w->geometry();
        w->setGeometry(r.x(), r.y() + top + down, std::max(1, r.width() + grow),
                       std::max(1, r.height() + growH));
    };
    place(m_modelLabel, 17, 41, 30, 10, 0, 0, 0);
    place(m_modelButton, 52, 38, 341, 14, dw, 0, 0);
    place(m_list, kListLeft, kListTop, 386, kListHeight, dw, dh, 0);
    place(m_statusLine, kListLeft, kStatusTop, 386, kStatusHeight, dw, 0, dh);
    LayoutCommandBar();
}

void CNorveltDlg::RestorePlacement() {
    ::RestorePlacement(this, kPlacementName, TemplateSize());
    LayoutControls();
}

bool CNorveltDlg::event(QEvent* event) {
    const bool handled = QDialog::event(event);
    switch (event->type()) {
        case QEvent::ApplicationFontChange:
        case QEvent::StyleChange:
        case QEvent::ThemeChange:
            m_relayoutPending = true;
            break;
        case QEvent::WindowStateChange:
            break;
        default:
            return handled;
    }
    // Queued: these events reach every widget in turn, and the rebuild deletes some of them.
    if (m_relayoutPending && !isMinimized() && !m_relayoutQueued) {
        m_relayoutQueued = true;
        QMetaObject::invokeMethod(this, &CNorveltDlg::Relayout, Qt::QueuedConnection);
    }
    return handled;
}

void CNorveltDlg::Relayout() {
    m_relayoutQueued = false;
    if (!m_relayoutPending || isMinimized()) return;
    m_relayoutPending = false;
    PlaceControls();
    BuildCommandBar();
    RefreshModel();
    ShowStatus();
}

// The buttons are made once; a language switch only rewrites their captions. The switch may
// arrive inside the modal loop that a button's own click started, and that button must outlive it.
void CNorveltDlg::BuildCommandBar() {
    for (int k = 0; k < 5; ++k) {
        QToolButton*& button = m_buttons[static_cast<size_t>(k)];
        if (!button) {
            button = new QToolButton(m_commandBar);
            button->setToolButtonStyle(Qt::ToolButtonTextOnly);
            button->setAutoRaise(true);
            const int id = CMD_UPLOAD + k;
            connect(button, &QToolButton::clicked, this, [this, id] { OnCommand(id); });
            button->show();
        }
        const QString caption = ToQ(g_resources.GetMessageText("tb" + std::to_string(k)));
        button->setText(caption);
        button->setToolTip(ToolTip(k));
    }
    LayoutCommandBar();
}

QKeySequence CNorveltDlg::CommandKey(int k) {
    static const QKeyCombination kKeys[] = {QKeyCombination(Qt::Key_F5),
                                            QKeyCombination(Qt::Key_F6), Qt::CTRL | Qt::Key_S,
                                            Qt::CTRL | Qt::Key_O, QKeyCombination(Qt::Key_F7)};
    return k >= 0 && k < 5 ? QKeySequence(kKeys[k]) : QKeySequence();
}

QKeySequence CNorveltDlg::ModelMenuKey() {
    return QKeySequence(Qt::CTRL | Qt::Key_M);
}

// "Read from device (F5)" and a line on what the command does.
QString CNorveltDlg::ToolTip(int k) const {
    const std::string caption = g_resources.Message(("tb" + std::to_string(k)).c_str());
    const std::string what = g_resources.Message(("tip" + std::to_string(k)).c_str());
    return ToQ(caption) + " (" + CommandKey(k).toString(QKeySequence::NativeText) + ")\n" +
           ToQ(what);
}

void CNorveltDlg::LayoutCommandBar() {
    // The five buttons share the window's width equally.
    const int width = contentsRect().width();
    m_commandBar->setGeometry(0, m_menuBar->sizeHint().height(), width, kCommandBarHeight);
    for (int k = 0; k < 5; ++k)
        if (QToolButton* b = m_buttons[static_cast<size_t>(k)])
            b->setGeometry(k * (width / 5), 2, width / 5, kButtonHeight);
}

void CNorveltDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    LayoutControls();
}

void CNorveltDlg::RefreshModel() {
    CDevType types;
    for (int i = 0; i < CDevType::EntryCount(); ++i) {
        const DevTypeEntry& e = CDevType::Entry(i);
        if (m_device && e.typeCode == m_device->TypeCode() && e.versionMin <= m_device->Version() &&
            m_device->Version() <= e.versionMax) {
            m_modelButton->setText(" " + ToQ(types.LongName(i)));
            m_currentEntry = i;
        }
    }
    m_modelButton->setToolTip(ToQ(g_resources.Message("tipmodel")) + " (" +
                              ModelMenuKey().toString(QKeySequence::NativeText) + ")");
    m_list->SetModel(m_device, true);
}

void CNorveltDlg::SetCurrentModel(std::shared_ptr<CDevInterface> model) {
    m_device = std::move(model);
    m_modified = false;
}

void CNorveltDlg::FillModelMenu(QMenu& menu) {
    CDevType types;
    for (int p = 0; p < CDevType::EntryCount(); ++p) {
        QAction* item = menu.addAction(ToQ(types.LongName(p)), this,
                                       [this, p] { OnCommand(CMD_MODEL_FIRST + p); });
        item->setCheckable(true);
        item->setChecked(p == m_currentEntry);
    }
}

void CNorveltDlg::ShowModelMenu() {
    QMenu menu(this);
    FillModelMenu(menu);
    AddMenuHomeEnd(&menu);
    menu.exec(m_modelButton->mapToGlobal(QPoint(0, m_modelButton->height() - 1)));
}

void CNorveltDlg::ShowCommandBarMenu(const QPoint& at) {
    QMenu menu(this);
    QMenu* languages = menu.addMenu(ToQ(g_resources.Message("lang.menu")) + "\t" +
                                    LanguageMenuKey().toString(QKeySequence::NativeText));
    FillLanguageMenu(*languages);
    menu.addSeparator();
    QAction* verify = menu.addAction(ToQ(g_resources.GetMessageText("verifyopt")));
    verify->setCheckable(true);
    verify->setChecked(m_appSettings.GetVerifyAfterDownload());
    connect(verify, &QAction::toggled, this, [this](bool on) {
        m_appSettings.SetVerifyAfterDownload(on);
        m_appSettings.Save();
    });
    menu.addAction(ToQ(g_resources.GetMessageText("report.save")), this, [this] {
        try {
            SaveReport();
        } catch (const CPrivateException& e) {
            ShowError(this, e.Message(), MessageIcon::Warning);
        }
    });
    menu.addSeparator();
    menu.addAction(ToQ(g_resources.Message("about.menu")), this,
                   [this] { ShowMessage(this, AboutText(), MessageIcon::Information); });
    menu.addAction(ToQ(g_resources.GetMessageText("traffic.open")), this,
                   &CNorveltDlg::ShowTraffic);
    menu.exec(m_commandBar->mapToGlobal(at));
}

void CNorveltDlg::FillLanguageMenu(QMenu& menu) {
    for (const LanguageFileInfo& language : ListLanguageFiles()) {
        QAction* item = menu.addAction(ToQ(language.name), this, [this, file = language.file] {
            // Applied after the menu's own click has ended: the command bar is rebuilt then.
            SwitchLanguage(file);
        });
        item->setCheckable(true);
        item->setChecked(language.file == m_appSettings.GetLanguageFile());
    }
}

std::string CNorveltDlg::AboutText() const {
    const std::string file = m_appSettings.GetLanguageFile();
    return g_resources.Message(
        "about.text", {GetProductCaption(), std::string(__DATE__), std::string(qVersion()),
                       CResourceDatabase::LanguagePath(file), g_resources.GetLanguageName()});
}

QKeySequence CNorveltDlg::LanguageMenuKey() {
    return QKeySequence(Qt::CTRL | Qt::Key_L);
}

// Qt's own dialogs (file dialog, standard buttons) speak the language the file names.
void CNorveltDlg::LoadQtTranslations() {
    if (m_qtTranslator) QCoreApplication::removeTranslator(m_qtTranslator.get());
    m_qtTranslator.reset();
    const std::string locale = g_resources.GetLocaleName();
    // Dates and numbers in Qt's dialogs too; the desktop's own locale where it is of the same
    // language (British dates for an English file on a British desktop).
    const QLocale wanted(ToQ(locale));
    const bool ownLanguage =
        wanted.language() == QLocale::C || wanted.language() == QLocale::system().language();
    QLocale::setDefault(locale.empty() || ownLanguage ? QLocale::system() : wanted);
    if (locale.empty()) return;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load("qtbase_" + ToQ(locale),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return;
    QCoreApplication::installTranslator(translator.get());
    m_qtTranslator = std::move(translator);
}

void CNorveltDlg::ShowTraffic() {
    // A window of its own, not a child: a modal window over the main window must not block it.
    if (!m_trafficWindow) m_trafficWindow = std::make_unique<CTrafficWindow>(*m_master);
    m_trafficWindow->show();
    m_trafficWindow->raise();
    m_trafficWindow->activateWindow();
}

void CNorveltDlg::OnCommand(int id) {
    try {
        if (id >= CMD_MODEL_FIRST && id < CMD_MODEL_FIRST + CDevType::EntryCount()) {
            if (!KeepOrDropChanges()) return;
            // A fresh model with its defaults, even when it is the current model's type.
            SetCurrentModel(CDevType().Create(id - CMD_MODEL_FIRST, 0, DEV_SETTINGS));
            m_fileName.clear();
            m_originSerial.clear();
            SetOrigin(NewModelStatus(id - CMD_MODEL_FIRST));
            SetOutcome({});
            RefreshModel();
            m_list->setFocus(Qt::OtherFocusReason);
            return;
        }
        switch (id) {
            case CMD_UPLOAD:
                if (KeepOrDropChanges() && ConnectDevice()) RunTransfer(0);
                break;
            case CMD_DOWNLOAD:
                m_device->PrepareStore();
                if (const auto problems = CheckValues(*m_device); !problems.empty()) {
                    ShowError(this, DescribeRefusal(problems), MessageIcon::Warning);
                    break;
                }
                if (ConnectDevice()) RunTransfer(1);
                break;
            case CMD_SAVE:
                m_device->PrepareStore();
                SaveConfiguration();
                break;
            case CMD_LOAD:
                if (KeepOrDropChanges()) LoadConfiguration();
                break;
            case CMD_MONITOR:
                if (ConnectDevice() && m_monitorRunner) RunMonitor();
                break;
            case CMD_JAPANESE:
                SwitchLanguage("Japanese.lng");
                break;
            default:
                break;
        }
        // Whatever the command showed on the way, the keyboard goes back to the list.
        m_list->setFocus(Qt::OtherFocusReason);
    } catch (const CPrivateException& e) {
        SetOutcome(ErrorStatus(e.Message()));
        ShowError(this, e.Message(), MessageIcon::Warning);
    } catch (const std::exception& e) {
        SetOutcome(ErrorStatus(e.what()));
        ShowError(this, e.what(), MessageIcon::Warning);
    }
}

// Shown again after the monitor, the window is placed anew by the window manager (it came back
// lower and to the right); it returns where the user left it.
void CNorveltDlg::RunMonitor() {
    const QPoint where = pos();
    hide();
    m_monitorRunner(*m_master);
    // The connection step's "Connecting to …" must not outlive the monitor.
    SetOutcome({"st.monitored", {PortName(m_master->Settings()), Now()}});
    move(where);
    show();
    move(where);
}

bool CNorveltDlg::ConnectDevice() {
    // The injected questions, with the window's own signs of what it waits for around them.
    class StatusUi : public ConnectionUi {
    public:
        explicit StatusUi(CNorveltDlg& dialog) : m_dialog(dialog) {}
        bool ChoosePort(ComSettings& settings) override {
            if (!m_dialog.m_connectionUi->ChoosePort(settings)) return false;
            m_probed = true;
            m_dialog.BeginBusy(settings);
            return true;
        }
        bool AskPassword(CModbusInterface& master) override {
            m_dialog.EndBusy();
            return m_dialog.m_connectionUi->AskPassword(master);
        }
        void ShowError(const std::string& text) override {
            m_dialog.EndBusy();
            const std::string shown = WithAdvice(text, m_dialog.m_master->Settings());
            m_dialog.SetOutcome(ErrorStatus(shown));
            m_failed = true;
            m_dialog.m_connectionUi->ShowError(shown);
        }
        bool m_probed = false;
        bool m_failed = false;

    private:
        CNorveltDlg& m_dialog;
    } ui(*this);
    const bool connected = ::ConnectDevice(*m_master, ui, ComSettings::Loaded(), true);
    EndBusy();
    // A refused password ends the command too; the status must not go on saying "Connecting".
    if (!connected && !ui.m_failed && ui.m_probed) SetOutcome({"st.noconnect", {}});
    return connected;
}

void CNorveltDlg::BeginBusy(const ComSettings& settings) {
    m_busy = true;
    SetOutcome({"st.connecting", {PortName(settings)}});
    setCursor(Qt::WaitCursor);
    // The probe blocks this thread for up to seconds. The window manager takes the port question
    // off the screen only while events flow, and the place it covered is painted only then: let
    // them flow briefly, or the question's picture stays on the window until the probe ends.
    if (m_connectionUi == m_dialogUi.get()) {
        QEventLoop settle;
        QTimer::singleShot(kSettleMs, &settle, &QEventLoop::quit);
        settle.exec(QEventLoop::ExcludeUserInputEvents);
    }
    repaint();
}

void CNorveltDlg::EndBusy() {
    if (!m_busy) return;
    m_busy = false;
    unsetCursor();
}

std::optional<CPrivateException> CNorveltDlg::RunJob(int mode) {
    m_progress = std::make_shared<CProgressDialog>(this);
    CDeviceJob& job = mode == 0 ? m_readJob : m_writeJob;
    job.CancelOn(*m_progress);
    // The master sees the request at every block and retry, not only when Cancel was pressed.
    m_master->SetCancelRequest(&job.CancelRequest());
    job.Start();
    m_progress->Run(mode);
    m_master->SetCancelRequest(nullptr);
    return job.TakeError();
}

void CNorveltDlg::RunTransfer(int mode) {
    const std::optional<CPrivateException> error = RunJob(mode);
    if (error) {
        SetOutcome(ErrorStatus(error->Message()));
    } else if (mode == 0 && m_readModel) {
        SetCurrentModel(std::shared_ptr<CDevInterface>(std::move(m_readModel)));
        m_fileName.clear();
        ShowReadOrigin();
        m_readOrigin = ReadOrigin{m_device, WordsOf(*m_device), PortName(m_master->Settings()),
                                  m_readLabel.firmware, m_readLabel.serial};
        SetOutcome({"st.read", {ParameterCount(*m_device), Now()}});
    } else if (mode == 1 && m_writeDone) {
        SetModified(false);
        SetOutcome({"st.written", {ParameterCount(*m_device), Now()}});
    } else if (mode == 1 && m_allBlocksWritten) {
        // Cancelled during the check: the device holds the whole list all the same.
        SetModified(false);
        const int32_t blocks = static_cast<int32_t>(m_progress->BlockCount());
        SetOutcome({"st.allwritten", {blocks, Now()}});
        ShowError(this, g_resources.Message("allwritten", {blocks}), MessageIcon::Information);
    } else {
        SetOutcome({"st.cancelled", {}});
    }
    // A download that stopped part-way says so, cancelled or not: the device holds both settings.
    ShowPendingError(error,
                     mode == 1 && m_progress->PartlyWritten() ? MixtureWarning(*m_progress) : "");
    if (mode == 0) RefreshModel();
}

void CNorveltDlg::EndProgress() {
    if (m_progress) m_progress->End();
}

void CNorveltDlg::ShowReadOrigin() {
    const std::string model = m_device->ModelCode();
    // Without the device's own text, the version that identification read.
    const uint32_t version = m_device->Version();
    const std::string firmware =
        !m_readLabel.firmware.empty() ? m_readLabel.firmware : VersionText(version);
    const std::string& serial = m_readLabel.serial;
    m_originSerial = serial;
    const std::string port = PortName(m_master->Settings());
    if (serial.empty())
        SetOrigin({"st.fromdevice", {model, firmware, port, Now()}});
    else
        SetOrigin({"st.fromdeviceserial", {model, firmware, serial, port, Now()}});
}

void CNorveltDlg::ReadFromDevice() {
    m_readModel.reset();
    m_readLabel = {};
    m_readModel = ::ReadFromDevice(*m_master, *m_progress);
    if (m_readModel && !m_progress->Cancelled())
        m_readLabel = ReadDeviceLabel(*m_master, *m_readModel);
}

namespace {

// A message box shows this many differing parameters; the report lists them all.
constexpr size_t kVerifyLinesShown = 10;

}  // namespace

void CNorveltDlg::WriteToDevice() {
    m_writeDone = false;
    m_allBlocksWritten = false;
    m_lastDownload.reset();
    const bool verify = m_appSettings.GetVerifyAfterDownload();
    std::optional<VerifyResult> verification;
    bool written = false;
    m_writeJob.Guard([&] {
        written = WriteAndVerify(*m_master, *m_device, *m_progress, verify, &verification,
                                 kVerifyLinesShown);
    });
    m_writeDone = written && !m_progress->Cancelled();
    m_allBlocksWritten =
        m_progress->BlockCount() > 0 && m_progress->BlocksWritten() == m_progress->BlockCount();
    if (!written && !verification) return;
    LastDownload last{m_device, WordsOf(*m_device), PortText(m_master->Settings()), verification,
                      std::nullopt};
    // The unit's serial number and MAC make the report a record of this very unit.
    if (verification && !m_progress->Cancelled()) {
        try {
            last.device = ReadDeviceInfo(*m_master);
        } catch (const CPrivateException& e) {
            // The report then lists the settings without the unit's identity.
            platform::Trace("download: no device identity for the report: " + e.Message());
        }
    }
    m_lastDownload = std::move(last);
}

void CNorveltDlg::ShowPendingError(const std::optional<CPrivateException>& error,
                                   const std::string& addition) {
    if (!error) {
        if (!addition.empty()) ShowError(this, addition, MessageIcon::Warning);
        return;
    }
    const std::string text = TruncateUtf8(error->Message(), 1023);
    const std::string advised = WithAdvice(text, m_master->Settings());
    const std::string templ = g_resources.GetMessageText("comerr");
    // Without the wrapper text the error's own text still reaches the user.
    std::string shown = advised != text ? advised
                        : templ.empty() ? text
                                        : platform::FormatMessageText(templ, {text, text});
    if (!addition.empty()) shown += "\n\n" + addition;
    ShowError(this, shown, MessageIcon::Error);
}

void CNorveltDlg::Update(CObservable*) {
    SetModified(true);
}

std::string CNorveltDlg::ChooseFile(bool save, const QString& title, const QString& filter,
                                    const QString& suffix, bool* includeKey) {
    if (m_fileChooser) {
        const std::string path = m_fileChooser(save, title, filter);
        RememberFileDialogFolder(path);
        return path;
    }
    QFileDialog dialog(this, title, FileDialogStart(save, suffix), filter);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(suffix);
    QCheckBox* keyBox = nullptr;
    if (includeKey) {
        // The desktop's own dialog takes no widgets of ours: Qt's takes the box below its rows.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
            keyBox = new QCheckBox(ToQ(g_resources.GetMessageText("report.includekey")), &dialog);
            keyBox->setChecked(*includeKey);
            grid->addWidget(keyBox, grid->rowCount(), 0, 1, grid->columnCount());
        }
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    if (keyBox) *includeKey = keyBox->isChecked();
    std::string path = FromQ(dialog.selectedFiles().first());
    RememberFileDialogFolder(path);
    // The chosen filter decides the kind of a report whose name has no extension of its own.
    if (save && suffix != "cfg" && dialog.selectedNameFilter().contains("*.pdf") &&
        !QString::fromStdString(path).endsWith(".pdf", Qt::CaseInsensitive) &&
        !QString::fromStdString(path).endsWith(".html", Qt::CaseInsensitive))
        path += ".pdf";
    return path;
}

QString CNorveltDlg::FileDialogStart(bool save, const QString& suffix) const {
    const bool config = suffix == "cfg";
    QString folder = FileDialogFolder();
    QString name;
    if (!m_fileName.empty()) {
        const QFileInfo open(ToQ(m_fileName));
        if (save && config && open.absoluteDir().exists()) folder = open.absolutePath();
        name = SuggestedFileName({FromQ(open.completeBaseName())}, FromQ(suffix));
    } else if (m_device) {
        name = SuggestedFileName({m_device->ModelCode(), m_originSerial}, FromQ(suffix));
    }
    if (name.isEmpty() || (!save && !QFileInfo(QDir(folder).filePath(name)).isFile()))
        return folder;
    return QDir(folder).filePath(name);
}

std::string CNorveltDlg::ChooseConfigurationFile(bool save) {
    return ChooseFile(save, ToQ(g_resources.GetMessageText(save ? "tb2" : "tb3")),
                      FileDialogFilter(g_resources.GetMessageText("fopenfilter")), "cfg");
}

void CNorveltDlg::SaveReport() {
    QString title = ToQ(g_resources.GetMessageText("report.save"));
    while (title.endsWith('.') || title.endsWith(QChar(0x2026))) title.chop(1);
    ReportData data;
    data.model = m_device.get();
    data.includeKey = true;
    // The check box only where there is a key to show.
    const bool hasKey = ReportHoldsKey(data);
    const std::string path =
        ChooseFile(true, title, FileDialogFilter(g_resources.GetMessageText("report.filter")),
                   "html", hasKey ? &m_reportIncludesKey : nullptr);
    if (path.empty()) return;

    data.includeKey = m_reportIncludesKey;
    data.made = std::time(nullptr);
    data.program = GetProductCaption();
    // The download's findings belong to the report only while the list still shows what was
    // written.
    const std::vector<uint16_t> words = WordsOf(*m_device);
    const bool downloaded =
        m_lastDownload && m_lastDownload->model == m_device && m_lastDownload->words == words;
    const bool asRead =
        m_readOrigin && m_readOrigin->model == m_device && m_readOrigin->words == words;
    if (downloaded) {
        data.port = m_lastDownload->port;
        data.source = g_resources.GetMessageText("report.fromdevice");
        data.verification = m_lastDownload->verification;
        data.device = m_lastDownload->device;
    } else if (m_readOrigin && m_readOrigin->model == m_device) {
        // The unit the list was read from, so that the report names it, edited or not.
        data.port = m_readOrigin->port;
        data.device = DeviceInfo{m_readOrigin->firmware, m_readOrigin->serial, ""};
        data.source = g_resources.GetMessageText("report.fromdevice");
    }
    // Values that never reached the device must not read as a record of what it holds.
    if (!downloaded && !asRead) data.source = g_resources.GetMessageText("report.notwritten");
    const std::string html = ReportHtml(data);
    // A report that shows the network key is for its owner alone.
    const FileAccess access = ReportHoldsKey(data) ? FileAccess::OwnerOnly : FileAccess::Shared;
    try {
        if (QString::fromStdString(path).endsWith(".pdf", Qt::CaseInsensitive))
            WriteReportPdf(html, path, access);
        else
            WriteFileReplacing(path, html, access);
    } catch (const CPrivateException& e) {
        throw CPrivateException(ERR_FILE, CPrivateException::Key{"report.cantwrite"},
                                {path, e.Message()});
    }
}

void CNorveltDlg::SaveConfiguration() {
    const std::string path = ChooseConfigurationFile(true);
    if (!path.empty()) SaveTo(path);
}

void CNorveltDlg::SaveTo(const std::string& path) {
    try {
        ::SaveConfiguration(*m_device, path);
    } catch (const CPrivateException& e) {
        // The system's reason alone does not say which file the user has to look at.
        throw CPrivateException(ERR_FILE, CPrivateException::Key{"saveerr"}, {path, e.Message()});
    }
    m_fileName = path;
    AddRecentFile(path);
    SetModified(false);
    SetOutcome({"st.saved", {BaseName(path)}});
}

bool CNorveltDlg::KeepOrDropChanges() {
    if (!m_modified) return true;
    const std::string question = m_fileName.empty()
                                     ? g_resources.Message("ask.savenew")
                                     : g_resources.Message("ask.savefile", {BaseName(m_fileName)});
    switch (Ask(this, question, Question::SaveDiscardCancel)) {
        case Answer::Discard:
            return true;
        case Answer::Save:
            break;
        default:
            return false;
    }
    try {
        if (m_fileName.empty())
            SaveConfiguration();
        else
            SaveTo(m_fileName);
    } catch (const CPrivateException& e) {
        SetOutcome(ErrorStatus(e.Message()));
        ShowError(this, e.Message(), MessageIcon::Warning);
        return false;
    }
    // A save the user cancelled in the file dialog keeps everything as it was.
    return !m_modified;
}

void CNorveltDlg::LoadConfiguration() {
    const std::string path = ChooseConfigurationFile(false);
    if (!path.empty()) OpenConfiguration(path);
}

void CNorveltDlg::OpenConfiguration(const std::string& path) {
    SetCurrentModel(::LoadConfiguration(path));
    m_fileName = path;
    AddRecentFile(path);
    SetOrigin({"st.opened", {BaseName(path)}});
    SetOutcome({});
    RefreshModel();
    // The file stays loaded for correction; the list marks the rows.
    std::string lines;
    for (const ValueProblem& problem : CheckValues(*m_device)) {
        if (!lines.empty()) lines += '\n';
        lines += DescribeProblem(problem);
    }
    if (!lines.empty())
        ShowError(this, g_resources.Message("val.loaded", {lines}), MessageIcon::Warning);
}

// ---- status line and title ----

CNorveltDlg::StatusText CNorveltDlg::ErrorStatus(const std::string& message) {
    std::string line = message.substr(0, message.find_first_of("\r\n"));
    if (line.empty()) line = message;
    StatusText text;
    text.literal = TruncateUtf8(line, 511);
    text.detail = TruncateUtf8(message, 1023);
    text.error = true;
    return text;
}

CNorveltDlg::StatusText CNorveltDlg::NewModelStatus(int entry) {
    StatusText text("st.new", {CDevType().LongName(entry)});
    text.modelEntry = entry;
    return text;
}

void CNorveltDlg::SetOrigin(StatusText text) {
    m_origin = std::move(text);
    ShowStatus();
}

void CNorveltDlg::SetOutcome(StatusText text) {
    m_outcome = std::move(text);
    ShowStatus();
}

void CNorveltDlg::SetModified(bool modified) {
    m_modified = modified;
    ShowStatus();
}

void CNorveltDlg::ShowStatus() {
    auto render = [](const StatusText& t) {
        if (t.key.empty()) return ToQ(t.literal);
        std::vector<platform::FormatArg> args = t.args;
        if (t.modelEntry >= 0 && !args.empty()) args[0] = CDevType().LongName(t.modelEntry);
        return ToQ(g_resources.Message(t.key, args));
    };
    m_statusLine->SetOrigin(render(m_origin));
    m_statusLine->SetOutcome(render(m_outcome), m_outcome.error, ToQ(m_outcome.detail));
    m_statusLine->SetModified(m_modified, ToQ(g_resources.GetMessageText("st.modified")));
    UpdateTitle();
}

// "site7.cfg* — caption", as desktop programs name the document they hold.
void CNorveltDlg::UpdateTitle() {
    std::string caption = g_resources.GetGuiText(kDialogId, 0);
    if (caption.empty()) caption = GetProductCaption();
    const std::string name =
        !m_fileName.empty() ? BaseName(m_fileName) : (m_device ? m_device->ModelCode() : "");
    std::string title = name + (m_modified ? "*" : "");
    if (!title.empty() && !caption.empty()) title += " \xE2\x80\x94 ";  // an em dash
    setWindowTitle(ToQ(title + caption));
}

void CNorveltDlg::reject() {
    if (m_list->IsEditing()) m_list->HideEditors();
}

void CNorveltDlg::closeEvent(QCloseEvent* event) {
    // A close request that arrives while the connection step waits ends nothing half-way.
    if (m_busy || !KeepOrDropChanges()) {
        event->ignore();
        return;
    }
    event->accept();
    SavePlacement(this, kPlacementName);
    done(QDialog::Accepted);
}
