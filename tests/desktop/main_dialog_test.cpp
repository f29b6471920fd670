// The main window: commands, model menu, language switch, transfers and files.
#include "app/desktop/main_dialog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QTest>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidgetItem>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "app/private_exception.h"
#include "app/settings.h"
#include "app/window_settings.h"
#include "modbus/modbus_interface.h"
#include "model/dev_types.h"
#include "model/modbus_mapping.h"
#include "platform/message_format.h"
#include "session/config_file.h"
#include "sim_line.h"
#include "ui/monitor_dialog.h"
#include "ui/parameter_list.h"
#include "ui/progress_dialog.h"
#include "ui/status_line.h"
#include "ui/traffic_window.h"
#include "ui/trend_chart.h"
#include "ui/ui_support.h"
#include "ui/window_placement.h"

namespace {

// The connection step, scripted: the port is always chosen, the password typed is given.
class ScriptedUi : public ConnectionUi {
public:
    // The port is never really opened. The status texts in these tests name /dev/simulated while
    // displayName is empty, and name displayName once a test sets it.
    bool ChoosePort(ComSettings& s) override {
        s.COMPortName = "/dev/simulated";
        s.COMPortDisplayName = displayName;
        return true;
    }
    // If the device refuses the password, SendPassword throws CPrivateException. Returning false
    // hands the refusal back to the dialog instead of letting the exception escape.
    bool AskPassword(CModbusInterface& master) override {
        try {
            SendPassword(master, password);
            return true;
        } catch (const CPrivateException&) {
            return false;
        }
    }
    // Errors are collected here instead of shown, so tests can count them and compare their full
    // text.
    void ShowError(const std::string& text) override { errors.push_back(text); }
    std::string password;
    std::string displayName;  // as the port list names the chosen port
    std::vector<std::string> errors;
};

// A simulated line that lets the test look at the window while a request goes out.
struct WatchLine : testing_support::ScriptedLine {
    using ScriptedLine::ScriptedLine;
    // Both hooks run before the frame reaches the simulated device, so a test sees the window as
    // it is while the request is outstanding. Byte 1 of a Modbus frame is its function code: 3 is
    // a register read and 16 a multi-register write. The n > 1 check keeps a one-byte write from
    // being read past its end.
    size_t Write(const uint8_t* buffer, size_t n) override {
        if (onFirstWrite && !firstWritten.exchange(true)) onFirstWrite();
        if (onFrame && n > 1) onFrame(buffer[1]);
        return ScriptedLine::Write(buffer, n);
    }
    std::function<void()> onFirstWrite;             // the connection step's probe, on the UI thread
    std::function<void(uint8_t function)> onFrame;  // every request, on the thread sending it
    // The exchange on this flag lets onFirstWrite run once until a test lowers the flag again.
    std::atomic<bool> firstWritten{false};
};

// A main window whose master talks to a simulated device in-process.
struct Rig {
    // The simulation is built in the member initialiser from the named model. configure is applied
    // last, so a test can set a stuck register or a serial number before the simulated device
    // exists.
    explicit Rig(const char* model, const std::function<void(devsim::SimConfig&)>& configure = {})
        : sim([&] {
              devsim::SimConfig c;
              c.entry = CDevType::FindModel(model);
              if (configure) configure(c);
              return c;
          }()) {
        // The master owns the line and the dialog owns the master. line is only a view of it and
        // is valid only while dialog lives.
        auto owned = std::make_unique<WatchLine>(sim);
        line = owned.get();
        auto master = std::make_unique<CModbusInterface>(ComSettings{}, std::move(owned));
        // A sleep that does nothing means none of the master's pauses cost real time in the tests.
        master->SetSleepFunction([](uint32_t) {});
        dialog = std::make_unique<CNorveltDlg>(std::move(master));
        // dialog is declared after ui and sim, so it is destroyed first, before the ScriptedUi and
        // the simulation it uses.
        dialog->SetConnectionUi(&ui);
    }
    devsim::CDeviceSim sim;
    WatchLine* line;
    ScriptedUi ui;
    std::unique_ptr<CNorveltDlg> dialog;
};

// Types a value into a parameter's row as the user does, and commits it with Enter.
void EditRow(CNorveltDlg& d, const char* key, const QString& text) {
    // The row is found through the parameter's index, because group headings make row numbers and
    // parameter indexes differ.
    CParameterListCtrl* list = d.List();
    list->SelectRow(list->RowOfParameter(d.Device()->IndexOf(key)));
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Return);
    // If Return did not open the inline editor, the test stops here instead of typing into
    // nothing.
    ASSERT_TRUE(list->textEditor() && list->textEditor()->isVisible()) << key;
    // Selecting all first makes the typed text replace the old value instead of being inserted
    // into it.
    list->textEditor()->selectAll();
    QTest::keyClicks(list->textEditor(), text);
    QTest::keyClick(list->textEditor(), Qt::Key_Return);
}

std::string Message(const char* key, std::initializer_list<platform::FormatArg> args = {}) {
    // The expected text is built from the message key and the loaded language, the same way the
    // window builds it, so the checks hold whichever language file is loaded.
    return CPrivateException(CPrivateException::Key{key}, args).Message();
}

// A status text that carries the time of day matches the time just before or after the command.
bool MatchesAtSomeMinute(const QString& shown, const std::function<std::string(std::string)>& text,
                         const std::string& before) {
    // Callers take before as HH:mm just before the command, and this takes after when it ends. If
    // the minute turns over in between, the shown text matches one of the two, so the check does
    // not depend on when it runs.
    const std::string after = QTime::currentTime().toString("HH:mm").toStdString();
    return shown.toStdString() == text(before) || shown.toStdString() == text(after);
}

class MainDialog : public ::testing::Test {
protected:
    void SetUp() override { g_resources.Init(); }
    // unexpected is set when the window asked a question that had no scripted answer, and any test
    // that did so fails here.
    void TearDown() override { EXPECT_FALSE(questions.unexpected) << "a question nobody answered"; }
    ui_support::MessageRecorder messages;
    ui_support::QuestionScript questions;
    testing_support::TempDir dir;
};

}  // namespace

TEST_F(MainDialog, StartsWithTheFirstModelAndItsTexts) {
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    // The rig's device is an RB16KT5_2, yet the window starts on entry 0, whatever is connected.
    EXPECT_EQ(d.Device()->TypeCode(), CDevType::Entry(0).typeCode);
    // The model button shows the model's long name with one leading space.
    EXPECT_EQ(d.ModelButton()->text().toStdString(), " " + CDevType().LongName(0));
    EXPECT_EQ(d.windowTitle().toStdString(),
              std::string(d.Device()->ModelCode()) + " — " + g_resources.GetGuiText(102, 0));
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(d.CommandButton(k)->text().toStdString(),
                  g_resources.GetMessageText("tb" + std::to_string(k)));
    // RowCount counts parameter rows only.
    EXPECT_EQ(d.List()->RowCount(), 20);  // 22 rows, two of them group headings
    // The five buttons share the width equally.
    EXPECT_EQ(d.CommandButton(1)->x(), d.CommandButton(0)->width());
    EXPECT_TRUE(messages.messages.empty());
}

TEST_F(MainDialog, ModelMenuGivesAFreshModelAndEscapeNeverCloses) {
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    d.show();
    auto before = d.Device();
    // Choosing the current model again still replaces the device object, so its values return to
    // the model's defaults.
    d.OnCommand(CMD_MODEL_FIRST + 0);
    EXPECT_NE(d.Device(), before) << "the same model again is a fresh one";
    d.OnCommand(CMD_MODEL_FIRST + 6);
    EXPECT_EQ(d.Device()->TypeCode(), CDevType::Entry(6).typeCode);
    EXPECT_EQ(d.ModelButton()->text().toStdString(), " " + CDevType().LongName(6));
    // Escape, which closes a plain QDialog, must leave the main window open.
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_TRUE(d.isVisible());
    int finished = 0;
    QObject::connect(&d, &QDialog::finished, [&] { ++finished; });
    d.close();
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(finished, 1) << "closing the window ends the program's run";
}

// The keyboard works in the list from the start, after an abandoned edit and after an upload.
TEST_F(MainDialog, TheListKeepsTheKeyboard) {
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    d.show();
    d.activateWindow();
    // Focus checks need the window to be active, and qWaitForWindowActive waits until the window
    // manager makes it so.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    CParameterListCtrl* list = d.List();
    EXPECT_TRUE(list->hasFocus()) << "at start";

    list->SelectRow(list->RowOfParameter(d.Device()->IndexOf("panid")));
    ui_support::PressKey(&d, Qt::Key_Return);
    ASSERT_TRUE(list->textEditor()->isVisible());
    // Escape abandons the edit and leaves the window open.
    ui_support::PressKey(&d, Qt::Key_Escape);
    EXPECT_TRUE(d.isVisible());
    EXPECT_FALSE(list->IsEditing());
    EXPECT_TRUE(list->hasFocus()) << "after Escape";
    // A printable key pressed in the list starts a new edit with that character as its text.
    ui_support::PressKey(&d, '7');
    EXPECT_TRUE(list->textEditor()->isVisible()) << "typing starts the edit again";
    EXPECT_EQ(list->textEditor()->text(), "7");
    ui_support::PressKey(&d, Qt::Key_Escape);

    // Focus is moved off the list before the upload, so the final check shows the upload hands
    // focus back to the list.
    d.ModelButton()->setFocus();
    d.OnCommand(CMD_UPLOAD);
    // The streamed text is built only when the assertion fails, so messages[0] is read only when a
    // message exists.
    ASSERT_TRUE(messages.messages.empty()) << messages.messages[0].text;
    // The progress window leaves no window active on this platform; a desktop reactivates.
    QApplication::setActiveWindow(&d);
    EXPECT_TRUE(list->hasFocus()) << "after an upload";
}

// A normal top-level window with caption, system menu, minimise and close box, never a dialog
// that the window manager would keep above a leader window and out of the task bar.
TEST_F(MainDialog, IsANormalResizableTopLevelWindow) {
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    const Qt::WindowFlags flags = d.windowFlags();
    // WindowType_Mask keeps only the window-type bits. Comparing them with Qt::Window rules out
    // Qt::Dialog, whose type bits include Window's.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Window);
    for (Qt::WindowType hint :
         {Qt::WindowTitleHint, Qt::WindowSystemMenuHint, Qt::WindowMinimizeButtonHint,
          Qt::WindowMaximizeButtonHint, Qt::WindowCloseButtonHint})
        EXPECT_TRUE(flags.testFlag(hint)) << hint;
    // With no parent the window stays top-level, with its own task bar entry.
    EXPECT_EQ(d.parentWidget(), nullptr);
    d.show();
    // Equal minimum and maximum sizes would make the window fixed-size.
    EXPECT_NE(d.minimumSize(), d.maximumSize()) << "the user sizes it";
    d.showMinimized();
    EXPECT_TRUE(d.isMinimized());
}

TEST_F(MainDialog, MonitorRunsWhileTheMainWindowIsHidden) {
    Rig rig("RB16T5-PLX4M_2");
    CNorveltDlg& d = *rig.dialog;
    d.show();
    int finished = 0;
    QObject::connect(&d, &QDialog::finished, [&] { ++finished; });
    bool hiddenDuringMonitor = false;
    d.move(120, 90);
    const QPoint where = d.pos();
    // SetMonitorRunner sets what CMD_MONITOR runs. Here it only records whether the window is
    // hidden while it runs, then moves the window.
    d.SetMonitorRunner([&](CModbusInterface&) {
        hiddenDuringMonitor = !d.isVisible();
        // As a window manager may when it maps the window again.
        d.move(d.pos() + QPoint(10, 40));
    });
    // The minute is taken before the command so MatchesAtSomeMinute can allow for the clock
    // turning over.
    const std::string minute = QTime::currentTime().toString("HH:mm").toStdString();
    d.OnCommand(CMD_MONITOR);
    EXPECT_TRUE(hiddenDuringMonitor);
    EXPECT_TRUE(d.isVisible());
    // The runner moved the window, yet it must be back at the spot it held before the monitor.
    EXPECT_EQ(d.pos(), where) << "the window comes back where it was";
    EXPECT_EQ(finished, 0) << "hiding for the monitor does not end the main window";
    // The runner sends nothing, so the one read request on the line is the connection step's.
    EXPECT_EQ(rig.line->Requests(3).size(), 1u) << "the connection step's probe";
    const QString outcome = d.StatusLine()->Outcome();
    EXPECT_TRUE(MatchesAtSomeMinute(
        outcome,
        [](const std::string& at) {
            return Message("st.monitored", {"/dev/simulated", at});
        },
        minute))
        << "not still \"Connecting\": " << outcome.toStdString();
}

// The language switch's timer may fire inside the modal loop that a button's click started; the
// button must still be there when its click returns.
TEST_F(MainDialog, LanguageSwitchInsideACommandKeepsItsButton) {
    Rig rig("RB16T5-PLX4M_2");
    CNorveltDlg& d = *rig.dialog;
    d.show();
    // A QPointer turns null when its object is deleted, which is how a button destroyed inside its
    // own click would show.
    QPointer<QToolButton> monitor = d.CommandButton(4);
    // ApplyLanguage runs while the button's click handler is still on the stack.
    d.SetMonitorRunner([&](CModbusInterface&) { d.ApplyLanguage(); });
    QTest::mouseClick(monitor, Qt::LeftButton);
    ASSERT_NE(monitor, nullptr) << "the button was deleted inside its own click";
    // Slot 4 still holds the same button object, now with its text in the loaded language.
    EXPECT_EQ(d.CommandButton(4), monitor.data());
    EXPECT_EQ(monitor->text().toStdString(), g_resources.GetMessageText("tb4"));
}

// Two switches 50 ms apart apply the language once, no sooner than 100 ms after the second: the
// second restarts the delay. Only a lower bound on the time is checked, which no load can break.
TEST_F(MainDialog, LanguageSwitchAppliesOnceAfterTheDelayAndIsSaved) {
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    // The English text is kept to show that nothing changes before the delay has run.
    const QString english = d.CommandButton(0)->text();
    QSignalSpy switched(&d, &CNorveltDlg::LanguageSwitched);
    d.OnCommand(CMD_JAPANESE);
    // qSleep does not process events, so the first switch's timer cannot fire before the second
    // command restarts it.
    QTest::qSleep(50);  // blocks without running the first delay
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    d.OnCommand(CMD_JAPANESE);
    EXPECT_EQ(d.CommandButton(0)->text(), english) << "not before the delay";
    // wait runs the event loop until the signal arrives or 5 s pass.
    ASSERT_TRUE(switched.wait(5000));
    EXPECT_GE(sinceSecond.elapsed(), 100);
    // Queued events are processed once more, so a second emission would show in the count.
    QCoreApplication::processEvents();
    EXPECT_EQ(switched.count(), 1);
    // The signal's argument says whether the language file loaded.
    EXPECT_TRUE(switched.at(0).at(0).toBool());
    EXPECT_EQ(g_resources.GetLanguageName(), "日本語");
    EXPECT_EQ(d.CommandButton(0)->text().toStdString(), g_resources.GetMessageText("tb0"));
    // The status line speaks the new language, the model's name in it too.
    EXPECT_EQ(d.StatusLine()->Origin().toStdString(), Message("st.new", {CDevType().LongName(0)}));
    // The fragment is part of the first model's long name in the Japanese file, so finding it
    // shows the name was translated as well.
    EXPECT_NE(d.StatusLine()->Origin().toStdString().find("無線"), std::string::npos)
        << d.StatusLine()->Origin().toStdString();
    // A fresh CAppSettings reads from storage, so this checks that the choice was saved and not
    // only held in memory.
    CAppSettings saved;
    saved.Load();
    EXPECT_EQ(saved.GetLanguageFile(), "Japanese.lng");
    // Back to English for the other tests.
    d.AppSettings().SetLanguageFile("English.lng");
    d.AppSettings().Save();
    d.ApplyLanguage();
}

// A file that fails to load is reported, its name is not saved, and the texts of the language
// that loaded before stay; at start a saved file that fails gives English, with one message.
TEST_F(MainDialog, ALanguageFileThatFailsIsNotKept) {
    // The file is written into the temporary folder and returned as a path; it parses but is
    // rejected as a language file.
    const std::string broken =
        dir.Write("Broken.lng", "<root><application>NORVELCO</application></root>");
    {
        Rig rig("RB16KT5_2");
        CNorveltDlg& d = *rig.dialog;
        const QString english = d.CommandButton(0)->text();
        QSignalSpy switched(&d, &CNorveltDlg::LanguageSwitched);
        // SwitchLanguage goes through the same delay as the menu, so the test waits for
        // LanguageSwitched before checking.
        d.SwitchLanguage(broken);
        ASSERT_TRUE(switched.wait(5000));
        EXPECT_FALSE(switched.at(0).at(0).toBool());
        ASSERT_EQ(messages.messages.size(), 1u);
        EXPECT_EQ(messages.messages[0].icon, MessageIcon::Error);
        EXPECT_NE(messages.messages[0].text.find("Illegal format"), std::string::npos);
        EXPECT_EQ(d.CommandButton(0)->text(), english) << "the texts that loaded stay";
        // The broken file's name reaches neither the setting in memory nor the one saved.
        EXPECT_EQ(d.AppSettings().GetLanguageFile(), "English.lng");
        CAppSettings saved;
        saved.Load();
        EXPECT_EQ(saved.GetLanguageFile(), "English.lng");
    }
    messages.messages.clear();
    CAppSettings settings;
    // Saving the broken file as the setting makes the next window try it at start.
    settings.SetLanguageFile(broken);
    settings.Save();
    {
        Rig rig("RB16KT5_2");
        CNorveltDlg& d = *rig.dialog;
        // At start the failure gives exactly one message naming the file, and English is loaded in
        // its place.
        ASSERT_EQ(messages.messages.size(), 1u);
        EXPECT_NE(messages.messages[0].text.find("Broken.lng"), std::string::npos);
        EXPECT_EQ(g_resources.GetLanguageName(), "English");
        EXPECT_NE(d.windowTitle().toStdString().find(g_resources.GetGuiText(102, 0)),
                  std::string::npos);
        EXPECT_EQ(d.CommandButton(0)->text().toStdString(), g_resources.GetMessageText("tb0"));
        d.show();
        // A theme change rebuilds the texts; the unchanged message count shows the start error is
        // not reported again.
        QEvent change(QEvent::ThemeChange);
        QCoreApplication::sendEvent(&d, &change);
        QCoreApplication::processEvents();
        EXPECT_EQ(messages.messages.size(), 1u) << "the error is shown once";
    }
    settings.SetLanguageFile("English.lng");
    settings.Save();
}

// A desktop font, style or theme change rebuilds the command bar and the list, but only once the
// window is no longer minimised.
TEST_F(MainDialog, SystemSettingsChangesRebuildTheLayoutWhenNotMinimised) {
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    d.show();
    // Each change event is sent while the window is minimised, then the window is restored.
    for (QEvent::Type type :
         {QEvent::ThemeChange, QEvent::ApplicationFontChange, QEvent::StyleChange}) {
        SCOPED_TRACE(type);
        QPointer<QToolButton> button = d.CommandButton(0);
        d.showMinimized();
        QEvent change(type);
        QCoreApplication::sendEvent(&d, &change);
        QCoreApplication::processEvents();
        // The QPointer is still set, so button 0 was not deleted while the window was minimised.
        EXPECT_TRUE(button) << "nothing is rebuilt while minimised";
        d.showNormal();
        QCoreApplication::processEvents();
        // The buttons are rebuilt in place: a click in progress may still hold one.
        EXPECT_EQ(d.CommandButton(0), button.data()) << "rebuilt in place once restored";
        ASSERT_NE(d.CommandButton(4), nullptr);
        // Positions use integer division of the contents width. For a width of 403, each fifth is
        // 80 and button 4 starts at 320.
        EXPECT_EQ(d.CommandButton(4)->x(), 4 * (d.contentsRect().width() / 5));
        EXPECT_EQ(d.List()->RowCount(), 20);
    }
    // A restore with no change event pending comes after all three rebuilds.
    QPointer<QToolButton> button = d.CommandButton(0);
    d.showNormal();
    QCoreApplication::processEvents();
    EXPECT_TRUE(button) << "restoring alone rebuilds nothing";
}

TEST_F(MainDialog, UploadReplacesTheModelAndDownloadWritesIt) {
    Rig rig("RB16KT5QD");
    CNorveltDlg& d = *rig.dialog;
    // The register set here holds the value that comes back as the panid text: 0x4321 reads as
    // "4321", and writing "0042" puts 0x42 back into it.
    rig.sim.SetRegister(1200, 0x4321);
    d.OnCommand(CMD_UPLOAD);
    ASSERT_TRUE(messages.messages.empty()) << messages.messages[0].text;
    // Upload replaces the shown model with the one the device reports, and the model button
    // follows it.
    EXPECT_EQ(d.Device()->TypeCode(), 19730);
    EXPECT_EQ(d.Device()->Find("panid").GetText(), "4321");
    EXPECT_EQ(d.ModelButton()->text().toStdString(), " " + CDevType().LongName(6));

    d.Device()->Find("panid").SetText("0042");
    d.OnCommand(CMD_DOWNLOAD);
    EXPECT_TRUE(messages.messages.empty());
    EXPECT_EQ(rig.sim.Register(1200), 0x42);
}

TEST_F(MainDialog, DownloadChecksWhatWasWrittenInTheSameProgressWindow) {
    Rig rig("RB16KT5QD");
    CNorveltDlg& d = *rig.dialog;
    // Picking the device's own model first means the download passes the model check.
    d.OnCommand(CMD_MODEL_FIRST + CDevType::FindModel("RB16KT5QD"));
    d.Device()->Find("panid").SetText("0042");
    // Every position the bar takes, watched from the moment the progress window shows.
    std::vector<int> sent;
    // A zero-interval timer runs on each pass of the event loop. Once the progress window shows,
    // it connects to the bar and stops, so every value sent from then on is recorded once.
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!d.Progress() || !d.Progress()->isVisible()) return;
        QObject::connect(d.Progress()->Bar(), &QProgressBar::valueChanged,
                         [&](int v) { sent.push_back(v); });
        watch.stop();
    });
    watch.start();
    d.OnCommand(CMD_DOWNLOAD);
    ASSERT_TRUE(messages.messages.empty()) << messages.messages[0].text;
    // pass builds a pass text through the passof key from the pass number, the pass count of 2 and
    // the pass's own text.
    const auto pass = [](int k, const char* what) {
        return QString::fromStdString(
            testing_support::KeyText("passof", {k, 2, g_resources.GetMessageText(what)}));
    };
    const CProgressDialog& progress = *d.Progress();
    EXPECT_EQ(progress.PassTexts(),
              (std::vector<QString>{pass(1, "downloading"), pass(2, "verifying")}));
    EXPECT_EQ(progress.Status()->text(), pass(2, "verifying"));
    // The bar runs to its end twice.
    const int full = CProgressDialog::kRange;
    // Each of the two passes sends full twice, which makes four.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), full), 4) << "1.0 sent as full, full-1, full";
    EXPECT_EQ(sent.back(), full);
    const auto writes = rig.line->Requests(16), reads = rig.line->Requests(3);
    // Every written block is read back, and the probe and identification reads come on top, so
    // reads are at least as many as writes.
    ASSERT_GE(reads.size(), writes.size());
    EXPECT_EQ(rig.sim.Register(1200), 0x42);

    // Turned off, the download is the write alone.
    d.AppSettings().SetVerifyAfterDownload(false);
    const size_t readsBefore = rig.line->Requests(3).size();
    d.OnCommand(CMD_DOWNLOAD);
    EXPECT_TRUE(d.Progress()->PassTexts().empty());
    EXPECT_EQ(d.Progress()->Status()->text().toStdString(),
              g_resources.GetMessageText("downloading"));
    EXPECT_EQ(rig.line->Requests(3).size(), readsBefore + 3) << "probe and identification only";
}

TEST_F(MainDialog, VerificationFailureNamesTheParameterInItsMessage) {
    // The stuck register never takes a write, so the check reads 0000 back where 0042 was written.
    Rig rig("RB16KT5_2", [](devsim::SimConfig& c) { c.stuck = {1211}; });
    CNorveltDlg& d = *rig.dialog;
    d.Device()->Find("sadrs").SetText("0042");
    d.OnCommand(CMD_DOWNLOAD);
    ASSERT_EQ(messages.messages.size(), 1u);
    const std::string& text = messages.messages[0].text;
    EXPECT_EQ(messages.messages[0].icon, MessageIcon::Error);
    EXPECT_NE(text.find(testing_support::KeyText(
                  "verifyline", {d.Device()->Find("sadrs").GetLabel(), "0042", "0000"})),
              std::string::npos)
        << text;
}

TEST_F(MainDialog, ReportIsSavedAsHtmlOrPdfWithTheDownloadsFindings) {
    // The serial number is set so the report can be searched for it.
    Rig rig("RB16T5-SQ7_2", [](devsim::SimConfig& c) { c.serialNumber = "UNIT-0042"; });
    CNorveltDlg& d = *rig.dialog;
    std::string next;
    // The chooser returns whatever next holds at each SaveReport, and it insists that the filter
    // offers PDF.
    d.SetFileChooser([&](bool save, const QString&, const QString& filter) {
        EXPECT_TRUE(save);
        EXPECT_TRUE(filter.contains("*.pdf")) << filter.toStdString();
        return next;
    });
    // Upload then download, so the report has a device that was read and a check that passed.
    d.OnCommand(CMD_UPLOAD);
    d.OnCommand(CMD_DOWNLOAD);
    ASSERT_TRUE(messages.messages.empty()) << messages.messages[0].text;
    int32_t compared = 0;
    // Every parameter but the group headings is compared, and that count appears in the
    // report.verifyok text.
    for (int i = 0; i < d.Device()->Count(); ++i) compared += d.Device()->At(i).Type() != PAR_GROUP;
    const std::string passed = testing_support::KeyText("report.verifyok", {compared});

    next = dir.File("unit.html");
    d.SaveReport();
    std::string html = testing_support::ReadFile(next);
    EXPECT_NE(html.find("UNIT-0042"), std::string::npos);
    EXPECT_NE(html.find(passed), std::string::npos);

    next = dir.File("unit.pdf");
    d.SaveReport();
    // A PDF file starts with %PDF-, and rfind at position 0 tests that prefix.
    EXPECT_EQ(testing_support::ReadFile(next).rfind("%PDF-", 0), 0u);

    // Once the list holds something else, the report no longer claims the device holds it, yet
    // still names the unit the list came from.
    d.Device()->Find("zscal").SetText("-1234");
    next = dir.File("edited.html");
    d.SaveReport();
    html = testing_support::ReadFile(next);
    EXPECT_EQ(html.find(passed), std::string::npos);
    EXPECT_NE(html.find("UNIT-0042"), std::string::npos);
    EXPECT_NE(html.find(testing_support::KeyText("report.notwritten", {})), std::string::npos);

    // A folder that does not exist makes SaveReport throw CPrivateException to its caller.
    next = dir.File("no/such/folder/r.html");
    EXPECT_THROW(d.SaveReport(), CPrivateException);
}

// The network key reaches a report only when the user ticks the report dialog's box, and a
// report that holds it is its owner's alone; no report is wider than the umask.
TEST_F(MainDialog, AReportShowsTheKeyOnlyWhenAskedAndIsThenTheOwnersAlone) {
    Rig rig("RB16T5-SQ7_2");
    CNorveltDlg& d = *rig.dialog;
    std::string next;
    d.SetFileChooser([&](bool, const QString&, const QString&) { return next; });
    const std::string key = "00112233445566778899AABBCCDDEEFF";
    d.Device()->Find("enckey").SetText(key);
    // Gives the permission bits, or 01000 when stat fails. No 0777 mask can produce 01000, so a
    // missing file never matches an expected mode.
    const auto mode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
    };
    for (const char* name : {"plain.html", "plain.pdf"}) {
        next = dir.File(name);
        // The umask is set to 022 around each save and then restored, so 0644 does not depend on
        // the runner's own umask.
        const mode_t saved = ::umask(022);
        d.SaveReport();
        ::umask(saved);
        EXPECT_EQ(mode(next), 0644u) << name << ": follows the umask";
    }
    EXPECT_EQ(testing_support::ReadFile(dir.File("plain.html")).find(key), std::string::npos);

    // With the key included, both files must be 0600 even under a 022 umask.
    d.SetReportIncludesKey(true);
    for (const char* name : {"keyed.html", "keyed.pdf"}) {
        next = dir.File(name);
        const mode_t saved = ::umask(022);
        d.SaveReport();
        ::umask(saved);
        EXPECT_EQ(mode(next), 0600u) << name;
    }
    EXPECT_NE(testing_support::ReadFile(dir.File("keyed.html")).find(key), std::string::npos);
}

// The error of a transfer that ran (the connection step passed) reaches the user inside the
// "comerr" text with the error icon, and the model shown before stays current.
TEST_F(MainDialog, TransferErrorsAreShownInsideTheWrapperAndKeepTheModel) {
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    // comerr is formatted with the error twice. The assert below shows that the wrapper adds text
    // of its own, so the later equality shows the error was wrapped.
    auto wrapped = [](const std::string& error) {
        return platform::FormatMessageText(g_resources.GetMessageText("comerr"), {error, error});
    };
    ASSERT_NE(wrapped("x"), "x");
    // The list shows entry 3 while the device is an RB16KT5_2, so the download is refused on the
    // model check.
    d.OnCommand(CMD_MODEL_FIRST + 3);
    auto shown = d.Device();
    d.OnCommand(CMD_DOWNLOAD);  // a RB16KT5QA model to a RB16KT5_2 device
    ASSERT_EQ(messages.messages.size(), 1u);
    const std::string& refused = messages.messages[0].text;
    EXPECT_NE(refused.find(g_resources.GetMessageText("diffdev")), std::string::npos) << refused;
    EXPECT_NE(refused.find("RB16KT5QA"), std::string::npos) << "the list's model: " << refused;
    EXPECT_NE(refused.find("RB16KT5_2"), std::string::npos) << "the device's model: " << refused;
    EXPECT_EQ(messages.messages[0].icon, MessageIcon::Error);
    // No function 16 request went out, so nothing was written.
    EXPECT_TRUE(rig.line->Requests(16).empty());

    // The probe passes; the upload then finds a type code that no model has.
    messages.messages.clear();
    // The test stops here if the simulation does not take the register.
    ASSERT_TRUE(rig.sim.SetRegister(3003, 12));
    d.OnCommand(CMD_UPLOAD);
    // The connection step passed, so this failure reaches the user through the message list, not
    // through the connection's ShowError.
    EXPECT_TRUE(rig.ui.errors.empty()) << "the connection step passed";
    EXPECT_GE(rig.line->Requests(3).size(), 2u) << "the upload ran after the probe";
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_EQ(messages.messages[0].text,
              wrapped(testing_support::KeyText("unknowndev", {int32_t{12}})));
    EXPECT_EQ(messages.messages[0].icon, MessageIcon::Error);
    // The failed upload leaves the device object, the list's model and the button text as they
    // were.
    EXPECT_EQ(d.Device(), shown);
    EXPECT_EQ(d.List()->Model(), shown);
    EXPECT_EQ(d.ModelButton()->text().toStdString(), " " + CDevType().LongName(3));
}

// A value its parameter does not allow is marked on loading and stops a download before the
// connection step; a download that stops part-way says how far it got.
TEST_F(MainDialog, RefusedValuesAndPartWayDownloadsAreToldToTheUser) {
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    // A file is made from entry 0 with 99 in the rate word, and loading it must keep that value.
    auto bad = CDevType().Create(0, 0, DEV_SETTINGS);
    bad->Find("rate").Value().SetWord(0, 99);
    const std::string path = dir.File("bad.cfg");
    SaveConfiguration(*bad, path);
    d.SetFileChooser([&](bool, const QString&, const QString&) { return path; });
    d.OnCommand(CMD_LOAD);
    const int rate = d.Device()->IndexOf("rate");
    EXPECT_EQ(d.Device()->At(rate).Value().Word(0), 99) << "the file still loads";
    EXPECT_TRUE(d.List()->IsInvalid(rate));
    EXPECT_EQ(d.List()->RowItem(d.List()->RowOfParameter(rate))->text(1), "99")
        << "the raw value stands in for the missing list text";
    // Only the parameter with the refused value is marked.
    EXPECT_FALSE(d.List()->IsInvalid(d.Device()->IndexOf("parity")));
    ASSERT_EQ(messages.messages.size(), 1u);
    const std::string label = d.Device()->At(rate).GetLabel();
    // Loading reports the refused value once and names its parameter by label.
    EXPECT_NE(messages.messages[0].text.find(label), std::string::npos);

    // The download is refused with the label and raw value before any request is sent.
    d.OnCommand(CMD_DOWNLOAD);
    ASSERT_EQ(messages.messages.size(), 2u);
    EXPECT_NE(messages.messages[1].text.find(label + ": 99"), std::string::npos)
        << messages.messages[1].text;
    EXPECT_EQ(rig.line->RequestCount(), 0u) << "not even the connection step";

    // Corrected, it is written; the device stops answering after the first block.
    d.Device()->At(rate).SetNumber(1);
    d.List()->Refresh();
    EXPECT_FALSE(d.List()->IsInvalid(rate));
    // Only the first write is answered, so the download stops after one block.
    rig.line->answerWrites = 1;
    d.OnCommand(CMD_DOWNLOAD);
    ASSERT_EQ(messages.messages.size(), 3u);
    // The block count comes from a mapping of the current device, and mixwarn names 1 written out
    // of that many.
    CModbusMapping image;
    image.AddModel(*d.Device());
    EXPECT_NE(messages.messages[2].text.find(testing_support::KeyText(
                  "mixwarn", {1, static_cast<int32_t>(image.Blocks().size())})),
              std::string::npos)
        << messages.messages[2].text;
}

// The file dialogs suggest a name from what the list came from and start where the user
// last chose a file.
TEST_F(MainDialog, FileDialogsSuggestModelAndSerialAndStartInTheLastFolder) {
    Rig rig("RB16T5-SQ7_2", [](devsim::SimConfig& c) { c.serialNumber = "UNIT/0042"; });
    CNorveltDlg& d = *rig.dialog;
    // LastFolder is cleared so suggestions start from the home folder.
    SavePreferenceText("LastFolder", "");
    const QString home = QDir::homePath();
    auto start = [&](bool save, const char* suffix) {
        return d.FileDialogStart(save, suffix).toStdString();
    };
    const std::string model = d.Device()->ModelCode();
    EXPECT_EQ(start(true, "cfg"), FromQ(home) + "/" + model + ".cfg") << "defaults: the model";
    // With no file to name, an open dialog starts at the folder alone.
    EXPECT_EQ(start(false, "cfg"), FromQ(home)) << "an open dialog names no file that is not there";

    d.OnCommand(CMD_UPLOAD);
    ASSERT_TRUE(messages.messages.empty()) << messages.messages[0].text;
    // The serial's slash becomes an underscore, so "UNIT/0042" gives _UNIT_0042 and the name stays
    // a single path element.
    const std::string read = d.Device()->ModelCode() + std::string("_UNIT_0042");
    EXPECT_EQ(start(true, "cfg"), FromQ(home) + "/" + read + ".cfg");
    EXPECT_EQ(start(true, "html"), FromQ(home) + "/" + read + ".html") << "the report too";

    const std::string site = dir.File("site");
    std::filesystem::create_directory(site);
    // The save into site makes site the last folder, and the file now exists.
    std::string next = site + "/" + read + ".cfg";
    d.SetFileChooser([&](bool, const QString&, const QString&) { return next; });
    d.OnCommand(CMD_SAVE);
    EXPECT_EQ(LoadPreferenceText("LastFolder", ""), site) << "kept in the settings";
    EXPECT_EQ(start(false, "cfg"), next) << "the file is there now";

    next = dir.File("other.cfg");  // the open file's own name and folder for its next save
    d.OnCommand(CMD_SAVE);
    next = site + "/x.html";
    d.SaveReport();
    // After other.cfg is saved in the temporary folder, the next cfg save suggests that file
    // itself. The report takes the open file's base name in the folder last chosen, site.
    EXPECT_EQ(start(true, "cfg"), dir.File("other.cfg"));
    EXPECT_EQ(start(true, "html"), site + "/other.html");

    // Choosing a model drops the file name and the serial, so the name is the model code in the
    // last folder.
    d.OnCommand(CMD_MODEL_FIRST + 3);  // fresh defaults: no serial from the earlier read
    EXPECT_EQ(start(true, "cfg"), site + "/" + d.Device()->ModelCode() + ".cfg");
    SavePreferenceText("LastFolder", "");
}

TEST_F(MainDialog, FilesSaveAndLoadThroughTheChooser) {
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    std::string next;
    std::vector<QString> titles;
    // Titles are recorded to check that each file dialog is titled by its command's button text.
    d.SetFileChooser([&](bool, const QString& title, const QString& filter) {
        titles.push_back(title);
        EXPECT_TRUE(filter.contains("*.cfg")) << filter.toStdString();
        return next;
    });
    // Entry 2 is saved with an edit, then entry 0 is chosen, so the load must bring back entry 2's
    // type and value.
    d.OnCommand(CMD_MODEL_FIRST + 2);
    d.Device()->Find("zscal").SetText("-1234");
    next = dir.File("a.cfg");
    d.OnCommand(CMD_SAVE);
    d.OnCommand(CMD_MODEL_FIRST + 0);
    d.OnCommand(CMD_LOAD);
    EXPECT_EQ(d.Device()->TypeCode(), CDevType::Entry(2).typeCode);
    EXPECT_EQ(d.Device()->Find("zscal").GetText(), "-1234");
    EXPECT_EQ(titles[0].toStdString(), g_resources.GetMessageText("tb2"));
    EXPECT_EQ(titles[1].toStdString(), g_resources.GetMessageText("tb3"));

    // An empty path is what a cancelled dialog returns.
    next = "";  // cancelled: nothing happens
    auto kept = d.Device();
    d.OnCommand(CMD_LOAD);
    EXPECT_EQ(d.Device(), kept);
    // The file exists but is no configuration, so loading it warns with illfileerr and keeps the
    // current device.
    next = dir.Write("bad.cfg", "<root/>");
    d.OnCommand(CMD_LOAD);
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_EQ(messages.messages[0].text, g_resources.GetMessageText("illfileerr"));
    EXPECT_EQ(messages.messages[0].icon, MessageIcon::Warning);
    EXPECT_EQ(d.Device(), kept);
}

TEST_F(MainDialog, ASaveErrorNamesTheFileInTheUsersLanguageAndKeepsTheEdits) {
    // The whole check runs once per language.
    for (const char* language : {"English.lng", "Japanese.lng"}) {
        g_resources.LoadLanguage(language);
        Rig rig("RB16KT5_2");
        CNorveltDlg& d = *rig.dialog;
        d.show();
        const std::string path = dir.File("no-such-folder/site7.cfg");
        d.SetFileChooser([&](bool, const QString&, const QString&) { return path; });
        EditRow(d, "panid", "0042");
        messages.messages.clear();
        d.OnCommand(CMD_SAVE);
        ASSERT_EQ(messages.messages.size(), 1u) << language;
        const std::string& shown = messages.messages[0].text;
        const std::string named = Message("saveerr", {path, ""});
        // The saveerr text is built with an empty reason, so the shown text must begin with it and
        // then add the system's reason.
        EXPECT_EQ(shown.rfind(named, 0), 0u) << shown;
        EXPECT_GT(shown.size(), named.size()) << "and the system's reason";
        EXPECT_TRUE(d.StatusLine()->OutcomeIsError());
        // Nothing was written, so the list stays modified and has no file name.
        EXPECT_TRUE(d.Modified()) << "nothing was kept anywhere";
        EXPECT_TRUE(d.FileName().empty());
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // English is put back for the tests that follow.
    testing_support::LoadEnglish();
}

TEST_F(MainDialog, Screenshots) {
    for (const char* language : {"English.lng", "Japanese.lng"}) {
        CAppSettings settings;
        settings.SetLanguageFile(language);
        settings.Save();
        Rig rig("RB16T5-SQ7_2");
        // With the status line and the menu bar, shrunk to the screen where it is smaller.
        const QSize full = ui_support::DialogSize(rig.dialog.get(), 400, 424 + 22) +
                           QSize(0, rig.dialog->MenuBar()->sizeHint().height());
        const QSize fitted = full.boundedTo(ContentArea(rig.dialog.get()).size());
        rig.dialog->OnCommand(CMD_UPLOAD);
        rig.dialog->show();
        // qWait lets pending paint events run before the grab.
        QTest::qWait(20);
        ui_support::SaveScreenshot(rig.dialog.get(), std::string("main-") + language, fitted);
    }
    CAppSettings settings;
    settings.SetLanguageFile("English.lng");
    settings.Save();
}

TEST_F(MainDialog, StatusLineTellsWhereTheListCameFromAndHowEachCommandEnded) {
    Rig rig("RB16KT5QA");
    CNorveltDlg& d = *rig.dialog;
    d.show();
    CStatusLine& status = *d.StatusLine();
    const std::string caption = g_resources.GetGuiText(102, 0);
    EXPECT_EQ(status.Origin().toStdString(), Message("st.new", {CDevType().LongName(0)}));
    EXPECT_TRUE(status.Outcome().isEmpty());

    std::string minute = QTime::currentTime().toString("HH:mm").toStdString();
    d.OnCommand(CMD_UPLOAD);
    ASSERT_TRUE(messages.messages.empty()) << messages.messages[0].text;
    int32_t count = 0;
    // The count of non-group parameters is the number the st.read and st.written texts report.
    for (int i = 0; i < d.Device()->Count(); ++i) count += d.Device()->At(i).Type() != PAR_GROUP;
    EXPECT_TRUE(MatchesAtSomeMinute(
        status.Origin(),
        [](const std::string& at) {
            // The origin names the model, version, serial and port the simulation gives, and the
            // time of the read.
            return Message("st.fromdeviceserial",
                           {"RB16KT5QA", "1.0.0", "SIM00000001", "/dev/simulated", at});
        },
        minute))
        << status.Origin().toStdString();
    EXPECT_TRUE(MatchesAtSomeMinute(
        status.Outcome(),
        [&](const std::string& at) {
            return Message("st.read", {count, at});
        },
        minute))
        << status.Outcome().toStdString();
    EXPECT_FALSE(status.OutcomeIsError());
    EXPECT_EQ(d.windowTitle().toStdString(), "RB16KT5QA — " + caption);

    // An edit marks the list and the title until the values are kept somewhere.
    EditRow(d, "panid", "0042");
    EXPECT_TRUE(d.Modified());
    EXPECT_TRUE(status.Modified());
    EXPECT_EQ(d.windowTitle().toStdString(), "RB16KT5QA* — " + caption);
    minute = QTime::currentTime().toString("HH:mm").toStdString();
    d.OnCommand(CMD_DOWNLOAD);
    EXPECT_EQ(rig.sim.Register(1200), 0x42);
    EXPECT_TRUE(MatchesAtSomeMinute(
        status.Outcome(),
        [&](const std::string& at) {
            return Message("st.written", {count, at});
        },
        minute));
    // The edit is on the device now, so nothing would be lost.
    EXPECT_FALSE(d.Modified()) << "written to the device, nothing is lost";

    std::string next = dir.File("site7.cfg");
    d.SetFileChooser([&](bool, const QString&, const QString&) { return next; });
    EditRow(d, "panid", "0043");
    d.OnCommand(CMD_SAVE);
    // The outcome and the title use the file's base name, not its full path.
    EXPECT_EQ(status.Outcome().toStdString(), Message("st.saved", {"site7.cfg"}));
    EXPECT_FALSE(d.Modified());
    EXPECT_EQ(d.windowTitle().toStdString(), "site7.cfg — " + caption);
    EditRow(d, "panid", "0044");
    EXPECT_EQ(d.windowTitle().toStdString(), "site7.cfg* — " + caption);

    // Discard lets the load replace the 0044 edit with the saved value 0043.
    questions.answers = {Answer::Discard};
    d.OnCommand(CMD_LOAD);
    EXPECT_EQ(status.Origin().toStdString(), Message("st.opened", {"site7.cfg"}));
    EXPECT_EQ(d.Device()->Find("panid").GetText(), "0043");
    EXPECT_EQ(d.windowTitle().toStdString(), "site7.cfg — " + caption);

    // A failed read: the error's first line in red, the list and its origin as they were.
    rig.line->silent = true;
    const auto shown = d.Device();
    d.OnCommand(CMD_UPLOAD);
    ASSERT_EQ(rig.ui.errors.size(), 1u);
    const std::string& error = rig.ui.errors[0];
    // The outcome shows the error's first line, and the tooltip holds the whole text.
    EXPECT_EQ(status.Outcome().toStdString(), error.substr(0, error.find('\n')));
    EXPECT_EQ(status.OutcomeToolTip().toStdString(), error) << "the rest of it on demand";
    EXPECT_TRUE(status.OutcomeIsError());
    EXPECT_EQ(status.Origin().toStdString(), Message("st.opened", {"site7.cfg"}));
    EXPECT_EQ(d.Device(), shown);
}

TEST_F(MainDialog, ProbeShowsTheWaitCursorAndWhereItConnects) {
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    d.show();
    Qt::CursorShape during = Qt::ArrowCursor;
    QString status;
    bool closed = true;
    // The hook runs while the probe is outstanding. It records the cursor and the status and tries
    // to close the window.
    rig.line->onFirstWrite = [&] {
        during = d.cursor().shape();
        status = d.StatusLine()->Outcome();
        closed = d.close();
    };
    d.OnCommand(CMD_UPLOAD);
    EXPECT_EQ(during, Qt::WaitCursor);
    EXPECT_EQ(status.toStdString(), Message("st.connecting", {"/dev/simulated"}));
    EXPECT_FALSE(closed) << "a close request waits until the probe has answered";
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.cursor().shape(), Qt::ArrowCursor) << "back once the probe has answered";

    // The port as the port list names it, not the long stable path of a USB adapter.
    rig.ui.displayName = "FT232R USB UART (ttyUSB0)";
    // The flag is lowered so the hook runs again on the next probe and records the new status.
    rig.line->firstWritten = false;
    d.OnCommand(CMD_UPLOAD);
    EXPECT_EQ(status.toStdString(), Message("st.connecting", {rig.ui.displayName}));
    EXPECT_NE(d.StatusLine()->Origin().indexOf("FT232R USB UART (ttyUSB0)"), -1)
        << d.StatusLine()->Origin().toStdString();
}

TEST_F(MainDialog, UnsavedEditsAreAskedForBeforeTheyWouldBeLost) {
    // Each action that would drop the list is crossed with no edit and with each answer, 16 runs
    // in all, each on a fresh rig.
    enum Action { CLOSE, MODEL, OPEN, UPLOAD };
    struct Case {
        Action action;
        std::optional<Answer> answer;  // none: nothing was edited, nothing is asked
    };
    const std::string other = dir.File("other.cfg");
    {
        auto model = CDevType().Create(2, 0, DEV_SETTINGS);
        SaveConfiguration(*model, other);
    }
    int n = 0;
    for (Action action : {CLOSE, MODEL, OPEN, UPLOAD}) {
        for (std::optional<Answer> answer :
             {std::optional<Answer>(), std::optional(Answer::Save), std::optional(Answer::Discard),
              std::optional(Answer::Cancel)}) {
            SCOPED_TRACE(testing::Message() << "action " << action << ", answer "
                                            << (answer ? static_cast<int>(*answer) : -1));
            Rig rig("RB16KT5_2");
            CNorveltDlg& d = *rig.dialog;
            d.show();
            // Each run gets its own file name, so exists(saved) reflects only that run's save.
            const std::string saved = dir.File("saved" + std::to_string(++n) + ".cfg");
            int opened = 0;
            // Save dialogs return saved; open dialogs count themselves and return the prepared
            // file.
            d.SetFileChooser([&](bool save, const QString&, const QString&) {
                if (save) return saved;
                ++opened;
                return other;
            });
            if (answer) {
                EditRow(d, "panid", "0042");
                questions.answers = {*answer};
            }
            const auto before = d.Device();
            switch (action) {
                case CLOSE:
                    d.close();
                    break;
                case MODEL:
                    // The current model again still gives a fresh device, so this action too
                    // counts as going on.
                    d.OnCommand(CMD_MODEL_FIRST + 0);
                    break;  // the current one
                case OPEN:
                    d.OnCommand(CMD_LOAD);
                    break;
                case UPLOAD:
                    d.OnCommand(CMD_UPLOAD);
                    break;
            }
            // For CLOSE, going on means the window is hidden; for the others it means a new
            // device.
            const bool wentOn = action == CLOSE ? !d.isVisible() : d.Device() != before;
            if (!answer) {
                EXPECT_TRUE(questions.asked.empty());
                EXPECT_TRUE(wentOn);
            } else {
                ASSERT_EQ(questions.asked.size(), 1u);
                EXPECT_EQ(questions.asked[0], Message("ask.savenew"));
                EXPECT_EQ(wentOn, *answer != Answer::Cancel);
                EXPECT_EQ(std::filesystem::exists(saved), *answer == Answer::Save);
                if (*answer == Answer::Save) {
                    EXPECT_EQ(LoadConfiguration(saved)->Find("panid").GetText(), "0042");
                }
                // Cancel keeps the edit and opens no dialog, and no request goes out.
                if (*answer == Answer::Cancel) {
                    EXPECT_TRUE(d.Modified());
                    EXPECT_EQ(d.Device()->Find("panid").GetText(), "0042");
                    EXPECT_EQ(opened, 0);
                    EXPECT_TRUE(rig.line->Requests(3).empty()) << "nothing sent";
                }
            }
            // questions belongs to the fixture, so it is cleared for the next run.
            questions.asked.clear();
        }
    }
}

TEST_F(MainDialog, SavedFileIsNamedInTheQuestionAndSavedWithoutAskingItsName) {
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    d.show();
    const std::string path = dir.File("site7.cfg");
    int chosen = 0;
    d.SetFileChooser([&](bool, const QString&, const QString&) {
        ++chosen;
        return path;
    });
    // The first save gives the list a file, so the later question can name site7.cfg.
    d.OnCommand(CMD_SAVE);
    EditRow(d, "panid", "0099");
    questions.answers = {Answer::Save};
    d.OnCommand(CMD_MODEL_FIRST + 1);
    ASSERT_EQ(questions.asked.size(), 1u);
    EXPECT_EQ(questions.asked[0], Message("ask.savefile", {"site7.cfg"}));
    // The Save answer writes to the file the list came from, so the chooser is not asked again.
    EXPECT_EQ(chosen, 1) << "saved to the file it came from";
    EXPECT_EQ(LoadConfiguration(path)->Find("panid").GetText(), "0099");
    EXPECT_EQ(d.Device()->TypeCode(), CDevType::Entry(1).typeCode);

    // A file that cannot be written: the error names it, and the edits stay.
    EditRow(d, "panid", "0098");
    // locked exists but sub does not, so the save into it fails.
    std::filesystem::create_directory(dir.File("locked"));
    const std::string blocked = dir.File("locked") + "/sub/x.cfg";
    d.SetFileChooser([&](bool, const QString&, const QString&) { return blocked; });
    questions.answers = {Answer::Save};
    // The load asks first, and the Save answer fails on the blocked path.
    d.OnCommand(CMD_LOAD);
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_NE(messages.messages[0].text.find(blocked), std::string::npos)
        << messages.messages[0].text;
    EXPECT_TRUE(d.Modified());
    EXPECT_TRUE(d.StatusLine()->OutcomeIsError());
}

TEST_F(MainDialog, EachKeyRunsItsCommandAndTheToolTipsNameThem) {
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    d.show();
    std::vector<bool> chooser;
    // The chooser records each dialog's save flag and returns an empty path, so every file dialog
    // is cancelled and no file is touched.
    d.SetFileChooser([&](bool save, const QString&, const QString&) {
        chooser.push_back(save);
        return std::string();
    });
    int monitors = 0;
    d.SetMonitorRunner([&](CModbusInterface&) { ++monitors; });
    int menus = 0;

    struct Case {
        QKeyCombination key;
        std::function<bool()> ran;
    };
    // Each key is checked through its own effect. The effects build up: the Ctrl+O check expects
    // the save from Ctrl+S before it, so the order of cases matters.
    const Case cases[] = {
        {QKeyCombination(Qt::Key_F5), [&] { return !rig.line->Requests(3).empty(); }},
        {QKeyCombination(Qt::Key_F6), [&] { return !rig.line->Requests(16).empty(); }},
        {Qt::CTRL | Qt::Key_S, [&] { return chooser == std::vector<bool>{true}; }},
        {Qt::CTRL | Qt::Key_O,
         [&] {
             return chooser == std::vector<bool>{true, false};
         }},
        {QKeyCombination(Qt::Key_F7), [&] { return monitors == 1; }},
        {Qt::CTRL | Qt::Key_M, [&] { return menus == 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QKeySequence(c.key).toString().toStdString());
        // The model menu blocks in its own loop, so a single shot queued before the key runs
        // inside that loop to count and close it.
        if (c.key == (Qt::CTRL | Qt::Key_M)) {
            // The model menu runs its own loop: close it from inside.
            QTimer::singleShot(0, [&] {
                if (QWidget* popup = QApplication::activePopupWidget()) {
                    ++menus;
                    popup->close();
                }
            });
        }
        // The window's keys need the window active; a command's own windows take that away.
        d.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
        QTest::keyClick(&d, c.key.key(), c.key.keyboardModifiers());
        EXPECT_TRUE(c.ran());
    }
    EXPECT_TRUE(messages.messages.empty()) << messages.messages[0].text;

    for (int k = 0; k < 5; ++k) {
        const QString tip = d.CommandButton(k)->toolTip();
        // Each tooltip holds its key in the platform's native text and its tip text.
        EXPECT_TRUE(tip.contains(CNorveltDlg::CommandKey(k).toString(QKeySequence::NativeText)));
        EXPECT_TRUE(tip.contains(ToQ(Message(("tip" + std::to_string(k)).c_str()))));
    }
    EXPECT_TRUE(d.ModelButton()->toolTip().contains("Ctrl+M"));
}

TEST_F(MainDialog, ModelMenuChecksTheCurrentModel) {
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    d.OnCommand(CMD_MODEL_FIRST + 4);
    QMenu menu;
    d.FillModelMenu(menu);
    // The menu has one action per model entry, and only entry 4 is checked.
    ASSERT_EQ(menu.actions().size(), CDevType::EntryCount());
    for (int p = 0; p < CDevType::EntryCount(); ++p)
        EXPECT_EQ(menu.actions()[p]->isChecked(), p == 4) << p;
}

TEST_F(MainDialog, LanguageMenuListsTheFilesByTheirNamesAndQtSpeaksTheChosenOne) {
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    QMenu menu;
    d.FillLanguageMenu(menu);
    QStringList names;
    for (QAction* a : menu.actions()) names << a->text();
    // The languages are listed by the names the files give, in their own scripts.
    EXPECT_EQ(names, (QStringList{"English", "日本語"}));
    EXPECT_TRUE(menu.actions()[0]->isChecked());
    EXPECT_FALSE(menu.actions()[1]->isChecked());
    // Before the switch, Qt's own texts are English.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");

    menu.actions()[1]->trigger();
    // trigger goes through the switch delay, so the test waits up to 2 s for the name to change.
    ASSERT_TRUE(QTest::qWaitFor([] { return g_resources.GetLanguageName() == "日本語"; }, 2000));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "キャンセル")
        << "Qt's own buttons follow the language file's locale";
    EXPECT_EQ(QLocale().language(), QLocale::Japanese) << "and so do their dates";
    EXPECT_EQ(d.CommandButton(0)->text().toStdString(), g_resources.GetMessageText("tb0"));
    QMenu again;
    d.FillLanguageMenu(again);
    EXPECT_TRUE(again.actions()[1]->isChecked());
    EXPECT_NE(d.AboutText().find("Japanese.lng"), std::string::npos) << d.AboutText();

    // After English is set back, Qt's translations and the locale follow it.
    d.AppSettings().SetLanguageFile("English.lng");
    d.AppSettings().Save();
    d.ApplyLanguage();
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");
    EXPECT_NE(QLocale().language(), QLocale::Japanese);
}

TEST_F(MainDialog, TrafficWindowOpensFromTheShortcutAndTheCommandBarMenu) {
    // The menu entry is found by its English text, so English is loaded first.
    testing_support::LoadEnglish();
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    d.show();
    ASSERT_EQ(d.TrafficWindow(), nullptr) << "nothing recorded before it is asked for";
    d.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    // Ctrl+T opens the window, and it is not modal.
    QTest::keyClick(&d, Qt::Key_T, Qt::ControlModifier);
    CTrafficWindow* window = d.TrafficWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isModal());

    window->close();
    QWidget* bar = d.CommandButton(0)->parentWidget();
    // The command bar's context menu runs its own loop. The queued lambda finds the open popup,
    // triggers the traffic.open entry and closes the menu.
    QTimer::singleShot(0, [] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        for (QAction* action : menu->actions())
            if (action->text().toStdString() == g_resources.GetMessageText("traffic.open"))
                action->trigger();
        menu->close();
    });
    // The context menu event is sent straight to the bar, with a global position that matches the
    // local one.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), bar->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(bar, &event);
    // The shortcut and the menu open one and the same window.
    EXPECT_EQ(d.TrafficWindow(), window) << "one window for the master";
    EXPECT_TRUE(window->isVisible());

    // What the commands of the main window exchange shows in it.
    d.OnCommand(CMD_UPLOAD);
    ASSERT_TRUE(messages.messages.empty()) << messages.messages[0].text;
    window->Refresh();
    ASSERT_GT(window->Model()->rowCount(), 2);
    // The first recorded row is described in plain words, with its register count.
    EXPECT_EQ(window->Model()->At(0).meaning, "read 3004 (1 register)");
    testing_support::LoadEnglish();
}

TEST_F(MainDialog, StatusAndLanguageMenuScreenshots) {
    for (const char* language : {"English.lng", "Japanese.lng"}) {
        // The tag is the file name before the dot: "English.lng" gives "English".
        const std::string tag = std::string(language).substr(0, std::string(language).find('.'));
        CAppSettings settings;
        settings.SetLanguageFile(language);
        settings.Save();
        Rig rig("RB16KT5QA");
        CNorveltDlg& d = *rig.dialog;
        d.show();
        d.OnCommand(CMD_UPLOAD);
        QTest::qWait(20);
        ui_support::SaveScreenshot(&d, "main-read-" + tag);
        EditRow(d, "netname", "Site-7");
        QTest::qWait(20);
        ui_support::SaveScreenshot(&d, "main-modified-" + tag);
        QMenu menu;
        d.FillLanguageMenu(menu);
        menu.popup(d.mapToGlobal(QPoint(20, 20)));
        QTest::qWait(20);
        ui_support::SaveScreenshot(&menu, "language-menu-" + tag);
        menu.close();
    }
    CAppSettings settings;
    settings.SetLanguageFile("English.lng");
    settings.Save();
}

// The window opens at its template's size shrunk to the screen, the list takes what the user
// gives the window, and the place is remembered where it still fits a screen.
TEST_F(MainDialog, FitsTheScreenGrowsTheListAndRemembersItsPlace) {
    // The saved placement is cleared, so the first window opens at the template's size.
    SaveWindowPlacement("Main", "");
    QRect placed;
    QSize fitted;
    {
        Rig rig("RB16KT5_2");
        CNorveltDlg& d = *rig.dialog;
        const QSize full =
            ui_support::DialogSize(&d, 400, 446) + QSize(0, d.MenuBar()->sizeHint().height());
        // The size is computed before show, with the frame size guessed.
        fitted = full.boundedTo(ContentArea(&d).size());  // with a frame guessed, not yet shown
        d.show();
        EXPECT_EQ(d.size(), fitted);
        EXPECT_TRUE(d.screen()->availableGeometry().contains(d.frameGeometry()));
        EXPECT_LE(d.MenuBar()->geometry().bottom(), d.CommandButton(0)->parentWidget()->y())
            << "the menu bar above the command bar";

        const QSize list = d.List()->size();
        const QRect status = d.StatusLine()->geometry();
        // Adding 120 to the width and taking 60 from the height moves all the change into the
        // list. The status line widens by 120 and moves up by 60.
        d.resize(d.width() + 120, d.height() - 60);
        EXPECT_EQ(d.List()->size(), list + QSize(120, -60));
        EXPECT_EQ(d.StatusLine()->geometry(), status.adjusted(0, -60, 120, -60));
        for (int k = 0; k < 5; ++k) {
            // Each button is width/5 wide at k*(width/5): a width of 520 gives 104 each, starting
            // at 0, 104, 208, 312 and 416.
            EXPECT_EQ(d.CommandButton(k)->x(), k * (d.width() / 5)) << k;
            EXPECT_EQ(d.CommandButton(k)->width(), d.width() / 5) << k;
        }
        d.resize(100, 100);
        // Even when the window is resized to 100 by 100, the list keeps at least 80 pixels in
        // height.
        EXPECT_GE(d.List()->height(), 80) << "a few rows stay in view";

        const QRect free = d.screen()->availableGeometry();
        // Offset by 40,30 inside the free area and smaller than fitted, this geometry fits the
        // screen.
        d.setGeometry(QRect(free.topLeft() + QPoint(40, 30), fitted - QSize(30, 40)));
        placed = d.geometry();
        d.close();
        // Closing saves the placement, and PlacementRect reads it back; nullptr means the
        // maximised flag is not wanted.
        EXPECT_EQ(PlacementRect(QString::fromStdString(LoadWindowPlacement("Main")), nullptr),
                  placed);
    }
    {
        Rig rig("RB16KT5_2");
        EXPECT_EQ(rig.dialog->geometry(), placed) << "where the user left it";
    }
    // A screen that is no longer there: the template's size, where the window manager likes.
    SaveWindowPlacement("Main", "5000,5000,700,500");
    {
        Rig rig("RB16KT5_2");
        const QSize full = ui_support::DialogSize(rig.dialog.get(), 400, 446) +
                           QSize(0, rig.dialog->MenuBar()->sizeHint().height());
        const QSize expected = full.boundedTo(ContentArea(rig.dialog.get()).size());
        rig.dialog->show();
        EXPECT_EQ(rig.dialog->size(), expected);
        EXPECT_TRUE(rig.dialog->screen()->availableGeometry().contains(rig.dialog->geometry()));
    }
    SaveWindowPlacement("Main", "");
}

TEST(WindowPlacement, TextsThatAreNotAPlaceGiveNone) {
    struct Case {
        const char* text;
        QRect rect;
        bool maximised;
    };
    // A place is x,y,w,h with an optional ",max". Fewer fields, non-numbers, zero width or
    // negative height give an empty rect.
    for (const Case& c :
         {Case{"10,20,300,200", QRect(10, 20, 300, 200), false},
          Case{"-5,0,300,200,max", QRect(-5, 0, 300, 200), true}, Case{"", QRect(), false},
          Case{"1,2,3", QRect(), false}, Case{"a,b,c,d", QRect(), false},
          Case{"0,0,0,10", QRect(), false}, Case{"0,0,10,-1", QRect(), false}}) {
        // maximised starts opposite to the expected value, so a parse that never sets it fails.
        bool maximised = !c.maximised;
        EXPECT_EQ(PlacementRect(c.text, &maximised), c.rect) << c.text;
        // Texts that give no place have nothing to round-trip.
        if (c.rect.isEmpty()) continue;
        EXPECT_EQ(maximised, c.maximised) << c.text;
        // A valid place written back by PlacementText gives the same text.
        EXPECT_EQ(PlacementText(c.rect, c.maximised), c.text);
    }
}

namespace {

// A dark palette as a dark desktop theme gives it.
QPalette DarkPalette() {
    QPalette p;
    const QColor window(53, 53, 53), base(35, 35, 35), text(230, 230, 230);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::Mid, QColor(90, 90, 90));
    return p;
}

// The share of the picture's pixels that have the colour.
double Share(const QImage& image, const QColor& colour) {
    // Every third pixel in each direction is sampled, one in nine, with an exact RGB match.
    int64_t same = 0, all = 0;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3, ++all)
            same += image.pixelColor(x, y).rgb() == colour.rgb() ? 1 : 0;
    // An empty picture gives 0 instead of dividing by zero.
    return all ? static_cast<double>(same) / static_cast<double>(all) : 0;
}

}  // namespace

// No window paints a background of its own: a dark desktop gives dark windows with light text.
TEST_F(MainDialog, WindowsFollowTheDesktopsLightOrDarkPalette) {
    const QPalette light = QApplication::palette();
    const QString style = QApplication::style()->name();
    // Fusion paints from the palette. The palette and style from before are restored at the end.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    for (const bool dark : {false, true}) {
        const std::string tag = dark ? "dark" : "light";
        // The light run uses Fusion's standard palette.
        const QPalette colours = dark ? DarkPalette() : QApplication::style()->standardPalette();
        QApplication::setPalette(colours);
        Rig rig("RB16T5-SQ7_2");
        CNorveltDlg& d = *rig.dialog;
        d.OnCommand(CMD_UPLOAD);
        d.show();
        QTest::qWait(20);
        const QImage main = d.grab().toImage();
        // More than 2% of samples in the palette's window colour shows the background comes from
        // the palette.
        EXPECT_GT(Share(main, colours.color(QPalette::Window)), 0.02) << tag;
        // In the dark run under 1% may be pure white; in the light run the check fails only when
        // every sample is white.
        EXPECT_LT(Share(main, Qt::white), dark ? 0.01 : 1.0) << tag << ": no white window";
        for (QWidget* w : std::initializer_list<QWidget*>{&d, d.StatusLine(), d.ModelButton()})
            EXPECT_EQ(w->palette().color(QPalette::WindowText), colours.color(QPalette::WindowText))
                << tag;
        ui_support::SaveScreenshot(&d, "palette-main-" + tag);

        // The monitor dialog is checked the same way, with its chart shown.
        CMonitorDialog monitor;
        monitor.SetChartShown(true);
        monitor.show();
        QTest::qWait(20);
        const QImage watched = monitor.grab().toImage();
        EXPECT_GT(Share(watched, colours.color(QPalette::Window)), 0.02) << tag;
        EXPECT_LT(Share(watched, Qt::white), dark ? 0.01 : 1.0) << tag << ": chart and lamp";
        ui_support::SaveScreenshot(&monitor, "palette-monitor-" + tag);
        monitor.hide();

        d.ShowTraffic();
        QTest::qWait(20);
        // The traffic window is checked for white only.
        const QImage traffic = d.TrafficWindow()->grab().toImage();
        EXPECT_LT(Share(traffic, Qt::white), dark ? 0.01 : 1.0) << tag;
        ui_support::SaveScreenshot(d.TrafficWindow(), "palette-traffic-" + tag);
    }
    QApplication::setPalette(light);
    QApplication::setStyle(style);
}

// Every command in a menu bar, with its key shown and a mnemonic, in each language.
TEST_F(MainDialog, MenuBarOffersEveryCommandWithItsKeysAndMnemonics) {
    for (const char* language : {"English.lng", "Japanese.lng"}) {
        CAppSettings settings;
        settings.SetLanguageFile(language);
        settings.Save();
        Rig rig("RB16KT5_2");
        CNorveltDlg& d = *rig.dialog;
        QMenuBar* bar = d.MenuBar();
        std::vector<std::string> titles;
        for (QAction* a : bar->actions()) titles.push_back(FromQ(a->text()));
        EXPECT_EQ(titles, (std::vector<std::string>{g_resources.GetMessageText("menu.file"),
                                                    g_resources.GetMessageText("menu.device"),
                                                    g_resources.GetMessageText("menu.view"),
                                                    g_resources.GetMessageText("menu.help")}))
            << language;
        if (std::string(language) == "Japanese.lng") {
            // The Japanese title carries its mnemonic in parentheses after the word.
            EXPECT_EQ(titles[0], "ファイル(&F)");
        }
        // The entries and their keys, found by their texts.
        std::map<std::string, QAction*> entries;
        // The walk goes into every submenu. Entries are keyed by the text before the tab, because
        // the key text follows a tab.
        std::function<void(QMenu*)> collect = [&](QMenu* menu) {
            for (QAction* a : menu->actions()) {
                if (a->isSeparator()) continue;
                const QString text = a->text();
                EXPECT_TRUE(text.contains('&')) << "a mnemonic: " << FromQ(text);
                entries[FromQ(text.section('\t', 0, 0))] = a;
                // A menu is entered only if it is not the one being walked, which stops the walk
                // from entering the same menu again.
                if (a->menu() && a->menu() != menu) collect(a->menu());
            }
        };
        for (QAction* a : bar->actions()) collect(a->menu());
        struct Entry {
            const char* key;
            QKeySequence keys;
        };
        for (const Entry& e :
             {Entry{"menu.open", QKeySequence(Qt::CTRL | Qt::Key_O)},
              Entry{"menu.save", QKeySequence(Qt::CTRL | Qt::Key_S)},
              Entry{"menu.saveas", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)},
              Entry{"menu.quit", QKeySequence(Qt::CTRL | Qt::Key_Q)},
              Entry{"menu.read", QKeySequence(Qt::Key_F5)},
              Entry{"menu.write", QKeySequence(Qt::Key_F6)},
              Entry{"menu.monitor", QKeySequence(Qt::Key_F7)},
              Entry{"menu.traffic", QKeySequence(Qt::CTRL | Qt::Key_T)},
              Entry{"menu.manual", QKeySequence(Qt::Key_F1)}, Entry{"menu.compare", {}},
              Entry{"menu.unlock", {}}, Entry{"menu.report", {}}, Entry{"menu.about", {}},
              Entry{"menu.verify", {}}, Entry{"menu.new", {}}, Entry{"menu.recent", {}},
              Entry{"menu.language", {}}}) {
            const auto found = entries.find(g_resources.GetMessageText(e.key));
            ASSERT_NE(found, entries.end()) << e.key << " in " << language;
            // Entries without keys are only checked to exist.
            if (e.keys.isEmpty()) continue;
            EXPECT_TRUE(
                found->second->text().endsWith("\t" + e.keys.toString(QKeySequence::NativeText)))
                << e.key;
        }
        // The model submenu has one entry per model, and triggering the third selects entry 2.
        QMenu* models = entries[g_resources.GetMessageText("menu.new")]->menu();
        ASSERT_EQ(models->actions().size(), CDevType::EntryCount());
        models->actions()[2]->trigger();
        EXPECT_EQ(d.Device()->TypeCode(), CDevType::Entry(2).typeCode);
        QAction* verify = entries[g_resources.GetMessageText("menu.verify")];
        EXPECT_TRUE(verify->isCheckable());
        // verify is triggered twice: once to check the setting and once to put it back.
        verify->trigger();
        EXPECT_EQ(d.AppSettings().GetVerifyAfterDownload(), verify->isChecked());
        verify->trigger();

        // Alt+F opens the File menu.
        d.show();
        QApplication::setActiveWindow(&d);
        // Alt+F opens the first menu of the bar.
        QTest::keyClick(&d, Qt::Key_F, Qt::AltModifier);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return QApplication::activePopupWidget() == bar->actions()[0]->menu(); }, 1000))
            << language;
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    }
    CAppSettings settings;
    settings.SetLanguageFile("English.lng");
    settings.Save();
}

TEST_F(MainDialog, RecentFilesAreTheLastFiveThatStillExist) {
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    d.show();
    SavePreferenceText("RecentFiles", "");
    std::string next;
    d.SetFileChooser([&](bool, const QString&, const QString&) { return next; });
    std::vector<std::string> saved;
    // Seven saves are made and then saved[5] is deleted. The last five are 6, 5, 4, 3 and 2, and
    // the missing 5 drops out, leaving four.
    for (int k = 0; k < 7; ++k) {
        next = dir.File("site" + std::to_string(k) + ".cfg");
        d.OnCommand(CMD_SAVE);
        saved.push_back(next);
    }
    std::filesystem::remove(saved[5]);
    EXPECT_EQ(CNorveltDlg::RecentFiles(),
              (std::vector<std::string>{saved[6], saved[4], saved[3], saved[2]}));
    // saved[1] had fallen off the list, yet opening it puts it first.
    next = saved[1];
    d.OnCommand(CMD_LOAD);
    EXPECT_EQ(CNorveltDlg::RecentFiles().front(), saved[1]) << "opened comes first";
    // File > Save writes into the open file without asking for a name.
    next.clear();
    EditRow(d, "netname", "Site-9");
    ASSERT_TRUE(d.Modified());
    d.SaveInPlace();
    EXPECT_FALSE(d.Modified());
    EXPECT_EQ(LoadConfiguration(saved[1])->Find("netname").GetText(), "Site-9");
    SavePreferenceText("RecentFiles", "");
}

TEST_F(MainDialog, CompareWithDeviceListsTheParametersThatDiffer) {
    Rig rig("RB16KT5QA");
    CNorveltDlg& d = *rig.dialog;
    d.show();
    d.OnCommand(CMD_UPLOAD);
    // Just after a read nothing differs, so the comparison text is empty.
    EXPECT_EQ(d.CompareWithDevice(), "") << "just read: nothing differs";
    EditRow(d, "netname", "Site-7");
    const std::string lines = d.CompareWithDevice();
    const std::string label = d.Device()->Find("netname").GetLabel();
    // A differing parameter is listed as label: list value, and the list itself is left unchanged.
    EXPECT_NE(lines.find(label + ": Site-7"), std::string::npos) << lines;
    EXPECT_TRUE(d.Modified()) << "the list stays as it was";
    EXPECT_EQ(d.Device()->Find("netname").GetText(), "Site-7");
    EXPECT_TRUE(messages.messages.empty());
    // The comparison window is closed by its title so it does not outlive the test.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowTitle() == ToQ(g_resources.GetMessageText("cmp.title"))) w->close();
}

// Cancel pressed while the written values are read back: every block is on the device, so the
// list counts as written and no later question claims otherwise.
TEST_F(MainDialog, CancelDuringTheCheckAfterWritingCountsEveryBlockAsWritten) {
    Rig rig("RB16KT5_2");
    CNorveltDlg& d = *rig.dialog;
    d.show();
    EditRow(d, "netname", "Site-3");
    ASSERT_TRUE(d.Modified());
    std::atomic<bool> wrote{false}, cancelled{false};
    // onFrame runs on the sending thread. At the first read after a write, it has the UI thread
    // reject the progress window and waits until that has run, so the cancel lands while the
    // check's read is in flight.
    rig.line->onFrame = [&](uint8_t function) {
        if (function == 16) wrote = true;
        if (function == 3 && wrote && !cancelled.exchange(true))
            QMetaObject::invokeMethod(
                d.Progress().get(), [&] { d.Progress()->reject(); }, Qt::BlockingQueuedConnection);
    };
    const std::string before = QTime::currentTime().toString("HH:mm").toStdString();
    d.OnCommand(CMD_DOWNLOAD);
    ASSERT_TRUE(cancelled);
    CModbusMapping image;
    image.AddModel(*d.Device());
    // The block count comes from a mapping of the device, and allwritten names it.
    const int32_t blocks = static_cast<int32_t>(image.Blocks().size());
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_EQ(messages.messages[0].text, testing_support::KeyText("allwritten", {blocks}));
    EXPECT_FALSE(d.Modified());
    EXPECT_TRUE(MatchesAtSomeMinute(
        d.StatusLine()->Outcome(),
        [&](const std::string& at) {
            return testing_support::KeyText("st.allwritten", {blocks, at});
        },
        before))
        << d.StatusLine()->Outcome().toStdString();
    // The list counts as written, so changing model asks nothing.
    d.OnCommand(CMD_MODEL_FIRST + 1);  // no question: nothing would be lost
    EXPECT_TRUE(questions.asked.empty());
}

// A device that does not answer: the message leads with what to check, on which port and for
// which address, and keeps the failed exchange below.
TEST_F(MainDialog, SilentDeviceMessageLeadsWithWhatToCheck) {
    Rig rig("RB16KT5_2");
    rig.ui.displayName = "ttyUSB0";
    rig.line->silent = true;
    rig.dialog->OnCommand(CMD_UPLOAD);
    ASSERT_EQ(rig.ui.errors.size(), 1u);
    const std::string& shown = rig.ui.errors[0];
    // The advice is formatted with the port, address 1 and "|" as its last argument. Only the part
    // before the marker must begin the shown text, whatever the last argument fills in.
    const std::string advice = testing_support::KeyText("comerr.silent", {"ttyUSB0", 1, "|"});
    EXPECT_EQ(shown.rfind(advice.substr(0, advice.find('|')), 0), 0u) << shown;
    // The timeout line must still be in the message below the advice.
    EXPECT_NE(shown.find(g_resources.GetMessageText("mbio.timeout")), std::string::npos)
        << "the technical line stays: " << shown;
}
