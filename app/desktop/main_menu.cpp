// The main window's menu bar and the commands that live only there: save in place, the recent
// files, the comparison with the device, unlocking and the manual.
#include <QAction>
#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "app/desktop/main_dialog.h"
#include "app/private_exception.h"
#include "concurrency/background_executor.h"
#include "model/dev_types.h"
#include "model/model_listing.h"
#include "session/config_file.h"
#include "session/report.h"
#include "ui/parameter_list.h"
#include "ui/progress_dialog.h"
#include "ui/window_placement.h"
#include "ui/window_utils.h"

namespace {

// Preference key for the recent files, stored as one text of absolute paths joined by newlines.
constexpr const char* kRecentSetting = "RecentFiles";
// The cap of five is applied both when the list is stored and when it is read back.
constexpr size_t kRecentCount = 5;
// How long the manual lookup may block the window before man is given up.
constexpr int kManualWaitMs = 5000;

// "&1 name": entries named by data (models, languages) get their number as the mnemonic.
void NumberEntries(QMenu* menu) {
    // Only non-separator actions are counted, and only the first nine get a number; later ones
    // keep their text. An ampersand in the data is doubled first so that Qt does not take it as a
    // mnemonic: "R&D" in third place becomes "&3 R&&D" and shows as "3 R&D".
    int n = 0;
    for (QAction* a : menu->actions())
        if (!a->isSeparator() && ++n <= 9)
            a->setText(QString("&%1 %2").arg(n).arg(a->text().replace('&', "&&")));
}

QString MenuText(const char* key) {
    // Looked up each time the bar is built, so a rebuild after a language switch shows the new
    // texts.
    return ToQ(g_resources.GetMessageText(key));
}

// The key shown beside a menu entry; the key itself is the window's, so it works without the menu.
QString WithKey(const QString& text, const QKeySequence& key) {
    // Qt shows what follows the tab as the shortcut column; NativeText spells the key the way the
    // platform does.
    return key.isEmpty() ? text : text + "\t" + key.toString(QKeySequence::NativeText);
}

std::vector<std::string> StoredRecentFiles() {
    std::vector<std::string> files;
    const QString stored = ToQ(LoadPreferenceText(kRecentSetting, ""));
    // Empty segments are skipped, so an empty or missing preference yields an empty list.
    for (const QString& f : stored.split('\n', Qt::SkipEmptyParts)) files.push_back(FromQ(f));
    return files;
}

// A window of text that stays beside the main window.
void ShowTextWindow(QWidget* owner, const QString& title, const QString& text, bool markdown) {
    // A top-level window owned by the main window: it closes with it, and WA_DeleteOnClose frees
    // it on its own close, so each call opens a new one.
    auto* window = new QDialog(owner, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(title);
    auto* layout = new QVBoxLayout(window);
    auto* view = new QTextBrowser(window);
    view->setOpenExternalLinks(true);
    if (markdown)
        view->setMarkdown(text);
    else
        view->setPlainText(text);
    // Plain text here is man output or the comparison, whose columns need a fixed-width font.
    if (!markdown) view->setFont(QFont("Monospace"));
    layout->addWidget(view);
    ApplyUIFont(window);
    // 400 by 300 dialog units of the window's font, shrunk where the screen is smaller.
    window->resize(
        FitToScreen(window, QSize(DluX(window->font(), 400), DluY(window->font(), 300))));
    window->show();
}

// The manual page as the terminal shows it, or empty when man or the page is missing.
QString ManualPage() {
    // Runs synchronously on the GUI thread for at most kManualWaitMs.
    QProcess man;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // cat as pager (here and through -P) keeps man from starting an interactive pager, which would
    // never finish without a terminal; MANWIDTH fixes the line width at 80.
    env.insert("MANPAGER", "cat");
    env.insert("MANWIDTH", "80");
    env.insert("MAN_KEEP_FORMATTING", "");
    man.setProcessEnvironment(env);
    man.start("man", {"-P", "cat", NORVELCO_PRODUCT_NAME});
    // On a timeout the process is still running, so it is killed and awaited before the QProcess
    // object goes out of scope.
    if (!man.waitForFinished(kManualWaitMs) || man.exitCode() != 0) {
        man.kill();
        man.waitForFinished();
        return {};
    }
    return QString::fromUtf8(man.readAllStandardOutput());
}

// The README as installed, or beside the program in a build tree.
QString ReadmePath() {
    const QString dir = QCoreApplication::applicationDirPath();
    // Checked in order: the installed documentation, then one and two folders above the executable
    // for a build tree; the first regular file wins, returned canonical.
    for (const QString& path : {QString("/usr/share/doc/norvelco/README.md"), dir + "/../README.md",
                                dir + "/../../README.md"})
        if (QFileInfo(path).isFile()) return QFileInfo(path).canonicalFilePath();
    return {};
}

}  // namespace

// Clears and rebuilds the whole bar, so it can run again after each language switch without
// duplicating menus.
void CNorveltDlg::BuildMenuBar() {
    m_menuBar->clear();
    QMenu* file = m_menuBar->addMenu(MenuText("menu.file"));
    QMenu* models = file->addMenu(MenuText("menu.new"));
    FillModelMenu(*models);
    NumberEntries(models);
    AddMenuHomeEnd(models);
    file->addAction(WithKey(MenuText("menu.open"), CommandKey(3)), this,
                    [this] { OnCommand(CMD_LOAD); });
    QMenu* recent = file->addMenu(MenuText("menu.recent"));
    // Filled when opened: a file may have gone since the menu was built.
    connect(recent, &QMenu::aboutToShow, this, [this, recent] {
        // The numbers start at 1 on each opening; RecentFiles gives at most five, so they stay
        // single digits.
        recent->clear();
        const std::vector<std::string> files = RecentFiles();
        int n = 0;
        for (const std::string& path : files) {
            const QString name = ToQ(path).replace('&', "&&");
            recent->addAction(QString("&%1 %2").arg(++n).arg(name), this,
                              [this, path] { OpenFile(path); });
        }
        if (files.empty()) recent->addAction(MenuText("menu.norecent"))->setEnabled(false);
    });
    // Save runs SaveInPlace under the save command's key, while Save As goes through the command
    // and so always asks for a name.
    file->addAction(WithKey(MenuText("menu.save"), CommandKey(2)), this, &CNorveltDlg::SaveInPlace);
    file->addAction(
        WithKey(MenuText("menu.saveas"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)), this,
        [this] { OnCommand(CMD_SAVE); });
    file->addSeparator();
    // A report failure is only shown as a warning; the status line keeps its text.
    file->addAction(MenuText("menu.report"), this, [this] {
        try {
            SaveReport();
        } catch (const CPrivateException& e) {
            ShowError(this, e.Message(), MessageIcon::Warning);
        }
    });
    file->addSeparator();
    // Quitting goes through close(), so closeEvent runs just as it does for the close box.
    file->addAction(WithKey(MenuText("menu.quit"), QKeySequence(Qt::CTRL | Qt::Key_Q)), this,
                    &QWidget::close);

    QMenu* device = m_menuBar->addMenu(MenuText("menu.device"));
    device->addAction(WithKey(MenuText("menu.read"), CommandKey(0)), this,
                      [this] { OnCommand(CMD_UPLOAD); });
    device->addAction(WithKey(MenuText("menu.write"), CommandKey(1)), this,
                      [this] { OnCommand(CMD_DOWNLOAD); });
    // A model mismatch arrives here as an exception and is put on the status line as well as
    // shown.
    device->addAction(MenuText("menu.compare"), this, [this] {
        try {
            CompareWithDevice();
        } catch (const CPrivateException& e) {
            SetOutcome(ErrorStatus(e.Message()));
            ShowError(this, e.Message(), MessageIcon::Warning);
        }
    });
    device->addAction(WithKey(MenuText("menu.monitor"), CommandKey(4)), this,
                      [this] { OnCommand(CMD_MONITOR); });
    device->addAction(MenuText("menu.unlock"), this, [this] {
        // The connection step asks for the password itself when the device is locked.
        if (ConnectDevice()) SetOutcome({"st.unlocked", {PortText(m_master->Settings())}});
    });

    QMenu* view = m_menuBar->addMenu(MenuText("menu.view"));
    view->addAction(WithKey(MenuText("menu.traffic"), QKeySequence(Qt::CTRL | Qt::Key_T)), this,
                    &CNorveltDlg::ShowTraffic);
    QMenu* languages = view->addMenu(MenuText("menu.language"));
    FillLanguageMenu(*languages);
    NumberEntries(languages);
    AddMenuHomeEnd(languages);
    QAction* verify = view->addAction(MenuText("menu.verify"));
    verify->setCheckable(true);
    // The check mark is set from the settings each time the menu is built.
    verify->setChecked(m_appSettings.GetVerifyAfterDownload());
    connect(verify, &QAction::toggled, this, [this](bool on) {
        m_appSettings.SetVerifyAfterDownload(on);
        m_appSettings.Save();
    });
    // The right-click menu may change it too.
    connect(view, &QMenu::aboutToShow, this,
            [this, verify] { verify->setChecked(m_appSettings.GetVerifyAfterDownload()); });

    QMenu* help = m_menuBar->addMenu(MenuText("menu.help"));
    help->addAction(WithKey(MenuText("menu.manual"), QKeySequence(Qt::Key_F1)), this,
                    &CNorveltDlg::ShowManual);
    help->addAction(MenuText("menu.about"), this,
                    [this] { ShowMessage(this, AboutText(), MessageIcon::Information); });
}

// Without an open file there is nowhere to save in place, so this falls back to Save As.
void CNorveltDlg::SaveInPlace() {
    if (m_fileName.empty()) {
        OnCommand(CMD_SAVE);
        return;
    }
    try {
        // PrepareStore runs before the file is written, as it does before the comparison lists the
        // model; a failure in either step lands on the status line and in a warning.
        m_device->PrepareStore();
        SaveTo(m_fileName);
    } catch (const CPrivateException& e) {
        SetOutcome(ErrorStatus(e.Message()));
        ShowError(this, e.Message(), MessageIcon::Warning);
    }
}

// Stored entries whose files are gone are skipped here but stay stored until AddRecentFile
// rewrites the list.
std::vector<std::string> CNorveltDlg::RecentFiles() {
    std::vector<std::string> files;
    for (const std::string& path : StoredRecentFiles())
        if (QFileInfo(ToQ(path)).isFile() && files.size() < kRecentCount) files.push_back(path);
    return files;
}

void CNorveltDlg::AddRecentFile(const std::string& path) {
    // Made absolute so one file reached by different relative paths is stored once. Stored
    // [a,b,c,d,e] plus c gives [c,a,b,d,e]; plus a new f gives [f,a,b,c,d].
    const std::string absolute = FromQ(QFileInfo(ToQ(path)).absoluteFilePath());
    std::vector<std::string> files{absolute};
    for (const std::string& f : RecentFiles())
        if (f != absolute && files.size() < kRecentCount) files.push_back(f);
    QStringList lines;
    for (const std::string& f : files) lines << ToQ(f);
    SavePreferenceText(kRecentSetting, FromQ(lines.join('\n')));
}

void CNorveltDlg::OpenFile(const std::string& path) {
    try {
        // When the user keeps the changes nothing is opened, but focus still returns to the list.
        if (KeepOrDropChanges()) OpenConfiguration(path);
        m_list->setFocus(Qt::OtherFocusReason);
    } catch (const CPrivateException& e) {
        SetOutcome(ErrorStatus(e.Message()));
        ShowError(this, e.Message(), MessageIcon::Warning);
    }
}

std::string CNorveltDlg::CompareWithDevice() {
    if (!ConnectDevice()) return {};
    // Mode 0 is the read job behind the progress window.
    const std::optional<CPrivateException> error = RunJob(0);
    if (error) {
        SetOutcome(ErrorStatus(error->Message()));
        ShowPendingError(error, "");
        return {};
    }
    // No error and no model means the read was cancelled.
    if (!m_readModel) {
        SetOutcome({"st.cancelled", {}});
        return {};
    }
    // Moved out so that the next read starts with no model.
    const std::unique_ptr<CDevInterface> read = std::move(m_readModel);
    m_device->PrepareStore();
    const CDevInterface& list = *m_device;
    const CDevType types;
    // Both the type code and the device-type table entry for the version must match, or the rows
    // would not line up by position.
    if (list.TypeCode() != read->TypeCode() ||
        types.FindEntry(list.TypeCode(), list.Version()) !=
            types.FindEntry(read->TypeCode(), read->Version()))
        throw CPrivateException(CPrivateException::Key{"cmp.othermodel"},
                                {std::string(list.ModelCode()), std::string(read->ModelCode()),
                                 m_readLabel.firmware, m_readLabel.serial});
    const std::vector<ModelRow> rowsA = ListModel(list), rowsB = ListModel(*read);
    std::string lines, group;
    bool groupShown = false;
    int differences = 0;
    // Rows are paired by position up to the shorter list. A group row only sets the heading, which
    // is printed once before that group's first difference: "[Network]" then "  Baud: 9600 →
    // 19200" (list value, then device value).
    for (size_t r = 0; r < rowsA.size() && r < rowsB.size(); ++r) {
        const ModelRow &a = rowsA[r], &b = rowsB[r];
        if (a.group) {
            group = a.label;
            groupShown = false;
            continue;
        }
        if (a.text == b.text) continue;
        ++differences;
        if (!groupShown && !group.empty()) lines += "[" + group + "]\n";
        groupShown = true;
        lines += "  " + a.label + ": " + a.text + " \u2192 " + b.text + "\n";
    }
    // The model code, with the serial number appended when the device reported one.
    const std::string device = std::string(read->ModelCode()) +
                               (m_readLabel.serial.empty() ? "" : " " + m_readLabel.serial);
    SetOutcome({"st.compared", {differences, device}});
    const std::string heading = differences
                                    ? g_resources.Message("cmp.differ", {differences, device})
                                    : g_resources.Message("cmp.same", {device});
    ShowTextWindow(this, MenuText("cmp.title"), ToQ(heading + "\n\n" + lines), false);
    // Only the difference lines are returned, without the heading, so the result is empty when
    // nothing differs.
    return lines;
}

// Tried in order: the man page as plain text, then the README rendered as Markdown, then an
// information message.
void CNorveltDlg::ShowManual() {
    const QString page = ManualPage();
    if (!page.isEmpty()) {
        ShowTextWindow(this, MenuText("manual.title"), page, false);
        return;
    }
    const QString readme = ReadmePath();
    QFile file(readme);
    if (readme.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        ShowError(this, g_resources.Message("manual.none"), MessageIcon::Information);
        return;
    }
    ShowTextWindow(this, MenuText("manual.title"), QString::fromUtf8(file.readAll()), true);
}
