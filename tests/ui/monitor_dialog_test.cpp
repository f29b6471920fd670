// The monitor window against simulated devices: polling, status and lamp, the locked list on
// errors, a changed device type, operation writes, the password of a protected device, closing.
#include "ui/monitor_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "app/private_exception.h"
#include "modbus/framing.h"
#include "modbus/modbus_interface.h"
#include "model/dev_types.h"
#include "monitor_support.h"
#include "sim_line.h"
#include "test_support.h"
#include "tools/devsim/device_sim.h"
#include "ui/in_place_editors.h"
#include "ui/parameter_list.h"
#include "ui/pass_dialog.h"
#include "ui/window_placement.h"
#include "ui_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Function codes used to pick one kind of request out of the line's log through Requests(code);
// kRead and kWrite are the standard Modbus codes for reading and writing holding registers.
constexpr uint8_t kRead = 3;
constexpr uint8_t kWrite = 16;
constexpr uint8_t kAuthenticate = 68;
// The register the simulator reports its type code from: the unknown-type case below overwrites it
// so that the device names a type the catalogue lacks.
constexpr int kTypeRegister = 3003;

using monitor_support::Bench;
using monitor_support::Config;
using monitor_support::kFast;
using monitor_support::MonitorLine;
using monitor_support::RunMonitor;

// One list row per parameter: group entries become headings and take no row, so a model of 37
// entries of which 3 are groups gives 34 rows.
int ParameterRows(const CDevInterface& model) {
    int rows = 0;
    for (int i = 0; i < model.Count(); ++i) rows += model.At(i).Type() == PAR_GROUP ? 0 : 1;
    return rows;
}

// Runs Qt's event loop until the condition holds or the time in ms has passed, and returns false
// on time-out, so an ASSERT around it stops the test instead of letting it check a state that
// never came.
bool WaitFor(const std::function<bool()>& condition, int ms = 3000) {
    return QTest::qWaitFor(condition, ms);
}

// The dialog colours its status text through the label's WindowText palette entry, so this is the
// colour the user sees.
QColor TextColour(const CMonitorDialog& d) {
    return d.Status()->palette().color(QPalette::WindowText);
}
// Looks the key up in the language loaded now, so an expectation follows whichever language the
// test has loaded.
std::string Text(const char* key) {
    return g_resources.GetMessageText(key);
}

// Every test starts and ends in English, so a test that loads another language file leaves nothing
// behind for the next; messages collects the messages shown while the fixture lives, and tests
// count them and compare their text.
class MonitorDialog : public ::testing::Test {
protected:
    void SetUp() override { testing_support::LoadEnglish(); }
    void TearDown() override { testing_support::LoadEnglish(); }

    // Opens the value editor of a parameter's row as the user does.
    static void OpenRow(CMonitorDialog& d, const char* key) {
        // Parameter key to model index to list row: the list numbers only its rows, not the group
        // headings.
        CParameterListCtrl* list = d.List();
        list->SelectRow(list->RowOfParameter(d.Device()->IndexOf(key)));
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Return);
    }
    // Moves the drop-down of an open list editor by one entry and commits it.
    static void Choose(CMonitorDialog& d, Qt::Key key) {
        // The key goes to the drop-down's popup view, where Up or Down moves one entry and Return
        // commits it; in the monitor a committed choice becomes a write to the device.
        QTest::keyClick(d.List()->comboEditor()->view(), key);
        QTest::keyClick(d.List()->comboEditor()->view(), Qt::Key_Return);
    }

    ui_support::MessageRecorder messages;
};

}  // namespace

TEST_F(MonitorDialog, FirstPollShowsTheModelAndTheLampLightsOneTick) {
    devsim::CDeviceSim sim(Config("RB16T5-PLX4M_2"));
    Bench b(sim);
    CMonitorDialog d(nullptr,
                     {60000, 1000000});  // one poll only: the blink count stays as it set it
    // The lambda runs while the dialog is running against the bench's master; checks placed after
    // RunMonitor run once the dialog has ended.
    RunMonitor(d, *b.master, [&] {
        // ShownType reaches the simulator's type code only after the first poll's model has been
        // put into the list.
        ASSERT_TRUE(WaitFor([&] { return d.ShownType() == sim.TypeCode(); }));
        const CDevInterface& model = *d.Device();
        EXPECT_EQ(d.List()->Model(), d.Device());
        EXPECT_EQ(d.List()->RowCount(), ParameterRows(model));
        // The model's do1 word equals the simulator's register 1002, so the poll's values reached
        // the model.
        EXPECT_EQ(model.Find("do1").Value().Word(0), *sim.Register(1002));
        EXPECT_FALSE(d.List()->Locked());
        // Operations start switched off and the action button hidden.
        EXPECT_FALSE(d.OperationsBox()->isChecked());
        EXPECT_FALSE(d.ActionButton()->isVisible());

        // One status tick is called directly instead of waiting for the dialog's own timer, so the
        // lamp's blink states can be checked one by one.
        d.OnStatusTimer();
        EXPECT_EQ(FromQ(d.Status()->text()), Text("mon.ok"));
        EXPECT_EQ(TextColour(d), CMonitorDialog::kTextOk);
        EXPECT_FALSE(d.StatusInverted());
        EXPECT_EQ(d.Led()->Color(), CMonitorDialog::kLampOk);
        // The lamp is rendered into an image: its centre must show the OK colour and its corner
        // the window's colour.
        const QImage lamp = d.Led()->grab().toImage();
        EXPECT_EQ(lamp.pixelColor(lamp.width() / 2, lamp.height() / 2), CMonitorDialog::kLampOk);
        EXPECT_EQ(lamp.pixelColor(0, 0), d.palette().color(QPalette::Window))
            << "the lamp's corners are the window's own colour";
        // The two ticks after the lit one leave the lamp white while the status text stays OK.
        for (int tick = 0; tick < 2; ++tick) {
            d.OnStatusTimer();
            EXPECT_EQ(d.Led()->Color(), QColor(Qt::white)) << "dark after one tick";
            EXPECT_EQ(FromQ(d.Status()->text()), Text("mon.ok"));
        }
        d.SetTimings(kFast);  // so that closing does not wait a minute for the poll timer
    });
    // With a poll period of a minute only the first poll can have run, so the count of 1 also
    // shows that closing started none.
    EXPECT_EQ(b.line->Polls(), 1) << "no poll starts while closing";
}

TEST_F(MonitorDialog, SilentDeviceBlinksRedAndLocksTheLastModelUntilItAnswersAgain) {
    devsim::CDeviceSim sim(Config("RB16T5-PLX4M_2"));
    Bench b(sim);
    CMonitorDialog d(nullptr, kFast);
    RunMonitor(d, *b.master, [&] {
        ASSERT_TRUE(WaitFor([&] { return d.ShownType() == sim.TypeCode(); }));
        const int rows = d.List()->RowCount();

        // From here the line stops answering, as a silent device would.
        b.line->silent = true;
        ASSERT_TRUE(WaitFor([&] { return d.State() == MON_ERROR && d.List()->Locked(); }));
        // The pointer is kept to check by identity that the error state goes on showing this same
        // model.
        const std::shared_ptr<CDevInterface> kept = d.Device();
        ASSERT_TRUE(kept);
        const int polls = b.line->Polls();
        // At least two more polls must start while the device stays silent.
        ASSERT_TRUE(WaitFor([&] { return b.line->Polls() >= polls + 2; })) << "polling goes on";
        EXPECT_EQ(d.Device(), kept) << "the last good model stays";
        EXPECT_EQ(d.List()->RowCount(), rows);
        // A locked list dims every row, so do1ch is drawn dim.
        EXPECT_TRUE(d.List()->IsDim(kept->IndexOf("do1ch")));
        EXPECT_EQ(messages.messages.size(), 0u) << "poll errors are not shown as messages";

        // The expected blink on three successive ticks: lit, dark, lit; while lit the text is
        // white on red.
        struct Tick {
            bool lit;
        };
        for (const Tick t : {Tick{true}, Tick{false}, Tick{true}}) {
            d.OnStatusTimer();
            EXPECT_EQ(FromQ(d.Status()->text()), Text("mon.err"));
            EXPECT_EQ(d.Led()->Color(), t.lit ? CMonitorDialog::kLampError : QColor(Qt::white));
            EXPECT_EQ(d.StatusInverted(), t.lit) << "white on red while lit";
            EXPECT_EQ(TextColour(d), t.lit ? QColor(Qt::white) : CMonitorDialog::kTextError);
        }

        // Once the device answers again, a good poll replaces the kept model with a new one and
        // unlocks the list.
        b.line->silent = false;
        ASSERT_TRUE(WaitFor([&] { return d.State() == MON_OK && !d.List()->Locked(); }));
        EXPECT_NE(d.Device(), kept);
        // Answers again, but the time-outs of the last polls say the link is not sound yet.
        d.OnStatusTimer();
        EXPECT_EQ(FromQ(d.Status()->text()), Text("mon.unstable"));
        // The reason may be in the label's tooltip or in its text; only the part of
        // mon.unstablewhy before the %1 placeholder is compared, since counts fill the rest, and
        // without a %1 find gives npos and substr takes the whole text.
        const std::string why = Text("mon.unstablewhy");
        const QString reason =
            d.Reason()->toolTip().isEmpty() ? d.Reason()->text() : d.Reason()->toolTip();
        EXPECT_TRUE(FromQ(reason).starts_with(why.substr(0, why.find("%1"))))
            << "the counts under the list: " << FromQ(reason);
        // Waits until at least seven polls have started since the line answered again, with the
        // state still OK, so that enough clean polls have passed for the status to return to OK.
        const int clean = b.line->Polls();
        ASSERT_TRUE(WaitFor(
            [&] { return d.Polls() > 0 && b.line->Polls() >= clean + 7 && d.State() == MON_OK; }));
        d.OnStatusTimer();
        EXPECT_EQ(FromQ(d.Status()->text()), Text("mon.ok")) << "five clean polls later";
        EXPECT_EQ(TextColour(d), CMonitorDialog::kTextOk);
        EXPECT_FALSE(d.StatusInverted());
        EXPECT_EQ(d.Led()->Color(), CMonitorDialog::kLampOk);
    });
}

TEST_F(MonitorDialog, AnotherDeviceTypeRebuildsTheRows) {
    devsim::CDeviceSim digital(Config("RB16T5-PLX4M_2"));
    devsim::CDeviceSim analogue(Config("RB16T5-SQ7_2"));
    // The two simulators must differ in type code, or the switch below could not be told from a
    // repeat of the same type.
    ASSERT_NE(digital.TypeCode(), analogue.TypeCode());
    Bench b(digital);
    CMonitorDialog d(nullptr, kFast);
    RunMonitor(d, *b.master, [&] {
        ASSERT_TRUE(WaitFor([&] { return d.ShownType() == digital.TypeCode(); }));
        // The second simulator now answers on the same line; the next poll sees a new type and
        // must rebuild the rows for it.
        b.line->SetSim(analogue);
        ASSERT_TRUE(WaitFor([&] { return d.ShownType() == analogue.TypeCode(); }));
        const CDevInterface& model = *d.Device();
        ASSERT_EQ(d.List()->RowCount(), ParameterRows(model));
        // Each row's label must come from the new model's parameter at that row.
        for (int row = 0; row < d.List()->RowCount(); ++row) {
            const int i = d.List()->ParameterOfRow(row);
            EXPECT_EQ(d.List()->RowItem(row)->text(0), ToQ(model.At(i).GetLabel()));
        }
        EXPECT_FALSE(d.List()->Locked());
    });
}

TEST_F(MonitorDialog, OperationsNeedTheBoxAndEachChoiceIsWrittenAtOnce) {
    devsim::CDeviceSim sim(Config("RB16T5-PLX4M_2"));
    Bench b(sim);
    CMonitorDialog d(nullptr, kFast);
    RunMonitor(d, *b.master, [&] {
        ASSERT_TRUE(WaitFor([&] { return d.ShownType() == sim.TypeCode(); }));
        // The output register starts at 0, so the single Down below means Off to On.
        ASSERT_EQ(*b.line->Register(1002), 0);

        // With the Operations box off the list refuses to open an operation row and draws it dim.
        OpenRow(d, "do1ch");
        EXPECT_FALSE(d.List()->IsEditing()) << "operations are refused with the box off";
        EXPECT_TRUE(d.List()->IsDim(d.Device()->IndexOf("do1ch")));

        // Checking the box enables operations in the list.
        d.OperationsBox()->click();
        EXPECT_TRUE(d.List()->OperationsEnabled());
        OpenRow(d, "do1ch");
        ASSERT_TRUE(d.List()->comboEditor()->isVisible());
        Choose(d, Qt::Key_Down);  // Off -> On
        ASSERT_TRUE(WaitFor([&] { return b.line->Register(1002) == 1; }));
        // Each logged write is an address paired with a count of registers: the third write below
        // sets register 1002 back to 0 yet is logged as {1002, 1}.
        EXPECT_EQ(b.line->Requests(kWrite), (std::vector<std::pair<int, int>>{{1002, 1}}));
        ASSERT_TRUE(WaitFor([&] { return d.Device()->Find("do1").Value().Word(0) == 1; }))
            << "the next poll shows the output switched";

        // Two choices in quick succession: both written, in order.
        OpenRow(d, "do2ch");
        Choose(d, Qt::Key_Down);  // Off -> On
        OpenRow(d, "do1ch");
        Choose(d, Qt::Key_Up);  // On -> Off
        // writesAnswered counts the writes the line has answered: one from above and two here.
        ASSERT_TRUE(WaitFor([&] { return b.line->writesAnswered == 3; }));
        EXPECT_EQ(b.line->Requests(kWrite),
                  (std::vector<std::pair<int, int>>{{1002, 1}, {1003, 1}, {1002, 1}}));
        EXPECT_EQ(*b.line->Register(1002), 0);
        EXPECT_EQ(*b.line->Register(1003), 1);
        EXPECT_TRUE(messages.messages.empty());
    });
}

TEST_F(MonitorDialog, ProtectedDeviceAsksForThePasswordAfterEveryRefusedPoll) {
    devsim::SimConfig config = Config("RB16T5-PLX4M_2");
    config.password = devsim::PackPassword("s3cret");
    devsim::CDeviceSim sim(config);
    Bench b(sim);
    CMonitorDialog d(nullptr, kFast);
    // The password window runs in its own modal loop, so a timer answers it from inside.
    std::vector<QString> typed = {"wrong", "s3cret"};
    int asked = 0;
    QTimer typer;
    // Every 5 ms the timer looks for a visible password window among the dialog's children, types
    // the next answer and accepts it; while none is shown it does nothing.
    QObject::connect(&typer, &QTimer::timeout, [&] {
        auto* pass = d.findChild<CPassDialog*>();
        if (!pass || !pass->isVisible()) return;
        pass->Field()->setText(asked < static_cast<int>(typed.size()) ? typed[asked]
                                                                      : QString("x"));
        ++asked;
        pass->accept();
    });
    typer.start(5);
    RunMonitor(d, *b.master, [&] {
        ASSERT_TRUE(WaitFor([&] { return d.ShownType() == sim.TypeCode(); }));
        // The wrong password made the device refuse the poll, and the dialog asked again: two
        // questions, two authenticate requests.
        EXPECT_EQ(asked, 2) << "asked again after the wrong password";
        EXPECT_EQ(b.line->Requests(kAuthenticate).size(), 2u);
        // Only the wrong password produced a message, the authentication error.
        ASSERT_EQ(messages.messages.size(), 1u);
        EXPECT_EQ(messages.messages[0].text, Text("autherr"));
        // The right password has unlocked the simulator, and polling has returned to OK.
        EXPECT_FALSE(sim.Locked());
        EXPECT_EQ(d.State(), MON_OK);
    });
}

// A device that locked itself again refuses a poll; once it has taken the password the same poll
// runs at once instead of a whole period later (here a minute: only the repeat can show it).
TEST_F(MonitorDialog, ThePollTheLockRefusedRunsAgainOnceThePasswordIsTaken) {
    devsim::SimConfig config = Config("RB16T5-PLX4M_2");
    config.password = devsim::PackPassword("s3cret");
    devsim::CDeviceSim sim(config);
    Bench b(sim);
    // A poll period of a minute: the type can only be shown within WaitFor's three seconds if the
    // refused poll is repeated at once after the password.
    CMonitorDialog d(nullptr, {60000, 1000000});
    int asked = 0;
    QTimer typer;
    QObject::connect(&typer, &QTimer::timeout, [&] {
        auto* pass = d.findChild<CPassDialog*>();
        if (!pass || !pass->isVisible()) return;
        pass->Field()->setText("s3cret");
        ++asked;
        pass->accept();
    });
    typer.start(5);
    RunMonitor(d, *b.master, [&] {
        ASSERT_TRUE(WaitFor([&] { return d.ShownType() == sim.TypeCode(); }));
        // One question was enough: the right password was typed at the first.
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(d.State(), MON_OK);
        d.SetTimings(kFast);  // so that closing does not wait a minute for the poll timer
    });
}

TEST_F(MonitorDialog, ClosingDuringAPollCancelsItAndEnds) {
    devsim::CDeviceSim sim(Config("RB16T5-PLX4M_2"));
    Bench b(sim);
    // A silent line with a 500 ms stall per wait keeps the first poll running.
    b.line->silent = true;
    b.line->stallMs = 500;  // a poll without cancelling would last three waits
    CMonitorDialog d(nullptr, kFast);
    Clock::time_point closed;
    RunMonitor(d, *b.master, [&] {
        // The first poll has started and is still waiting for an answer.
        ASSERT_TRUE(WaitFor([&] { return b.line->Polls() == 1; }));
        closed = Clock::now();
        // Escape asks the window to close while the poll runs: it marks itself closing, shows the
        // wait cursor and stays visible until the poll has ended.
        QTest::keyClick(&d, Qt::Key_Escape);
        EXPECT_TRUE(d.Closing());
        EXPECT_EQ(d.cursor().shape(), Qt::WaitCursor);
        EXPECT_TRUE(d.isVisible()) << "the window waits for the poll";
    });
    // Without the cancel the poll would take three waits of 500 ms, 1500 ms in all; ending within
    // 1000 ms shows that it was cancelled.
    EXPECT_LT(Clock::now() - closed, std::chrono::milliseconds(1000));
    // The cancelled read was not repeated.
    EXPECT_EQ(b.line->Requests(kRead).size(), 1u) << "no retry after the cancel";
    // A cancelled poll leaves the state MON_NONE rather than MON_ERROR.
    EXPECT_EQ(d.State(), MON_NONE) << "a cancelled poll is no communication error";
    EXPECT_FALSE(d.isVisible());
}

TEST_F(MonitorDialog, ClosingWaitsForAnOperationWriteStillRunning) {
    devsim::CDeviceSim sim(Config("RB16T5-PLX4M_2"));
    Bench b(sim);
    CMonitorDialog d(nullptr, kFast);
    RunMonitor(d, *b.master, [&] {
        ASSERT_TRUE(WaitFor([&] { return d.ShownType() == sim.TypeCode(); }));
        d.OperationsBox()->click();
        // Each write now stalls 300 ms, so the close below arrives while the write is still
        // running.
        b.line->writeStallMs = 300;
        OpenRow(d, "do1ch");
        Choose(d, Qt::Key_Down);
        d.close();  // the close box, right after the edit
    });
    // After RunMonitor the write has been answered once and the output switched: the dialog waited
    // for its write before it ended.
    EXPECT_EQ(b.line->writesAnswered, 1) << "the window ended before its write had run";
    EXPECT_EQ(*b.line->Register(1002), 1);
}

TEST_F(MonitorDialog, DestroyedWhileAPollRunsWaitsForIt) {
    devsim::CDeviceSim sim(Config("RB16T5-PLX4M_2"));
    Bench b(sim);
    b.line->silent = true;
    b.line->stallMs = 200;
    // Held by a unique_ptr so that the test chooses the moment of destruction, after the dialog
    // has ended but while its poll still runs.
    auto d = std::make_unique<CMonitorDialog>(nullptr, kFast);
    CMonitorDialog* raw = d.get();
    RunMonitor(*raw, *b.master, [&] {
        ASSERT_TRUE(WaitFor([&] { return b.line->Polls() == 1; }));
        raw->done(QDialog::Rejected);  // ended from outside, the poll still on the worker
    });
    d.reset();  // must wait: the poll and its completion still point at the window
    // A short wait after destruction shows that no second poll was started.
    QTest::qWait(50);
    EXPECT_EQ(b.line->Polls(), 1);
}

TEST_F(MonitorDialog, Screenshots) {
    for (const char* language : {"English.lng", "Japanese.lng"}) {
        g_resources.LoadLanguage(language);
        // The tag is the file name up to its first dot, so "English.lng" gives "English".
        const std::string tag = std::string(language).substr(0, std::string(language).find('.'));
        devsim::CDeviceSim sim(Config("RB16T5-PLX4M_2"));
        Bench b(sim);
        CMonitorDialog d(nullptr, {60000, 1000000});
        // The template's size, shrunk to the screen where it is smaller.
        const QSize fitted = ui_support::DialogSize(&d, 366, 437).boundedTo(ContentArea(&d).size());
        RunMonitor(d, *b.master, [&] {
            ASSERT_TRUE(WaitFor([&] { return d.ShownType() == sim.TypeCode(); }));
            d.OnStatusTimer();
            // A widget narrower than its size hint would cut its text off in this language.
            for (QWidget* w : std::initializer_list<QWidget*>{d.Status(), d.OperationsBox()})
                EXPECT_LE(w->sizeHint().width(), w->width()) << tag << ": text cut off";
            EXPECT_EQ(d.windowTitle(), ToQ(g_resources.GetGuiText(134, 0)));
            ui_support::SaveScreenshot(&d, "monitor-" + tag, fitted);
            // Fast timings from here so that closing does not wait for the minute-long poll
            // period.
            d.SetTimings(kFast);
        });
    }
}

TEST_F(MonitorDialog, ReasonLineSaysWhyThePollFails) {
    // A device of a type the catalogue does not know, put on the line in place of the first.
    devsim::CDeviceSim unknown(Config("RB16T5-PLX4M_2"));
    // The type register now holds 12345, which this simulator, once put on the line, reports as
    // its type.
    ASSERT_TRUE(unknown.SetRegister(kTypeRegister, 12345));
    struct Case {
        const char* name;
        std::function<void(MonitorLine&)> fail;
        std::string reason;
    };
    // Each case breaks the link its own way and names the reason line it expects: silence gives
    // mon.why.silent, the unknown type the message of an unknowndev exception with the code 12345.
    const Case cases[] = {
        {"silent", [](MonitorLine& line) { line.silent = true; }, Text("mon.why.silent")},
        {"unknown type", [&](MonitorLine& line) { line.SetSim(unknown); },
         CPrivateException(CPrivateException::Key{"unknowndev"}, {int32_t{12345}}).Message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::CDeviceSim sim(Config("RB16T5-PLX4M_2"));
        Bench b(sim);
        CMonitorDialog d(nullptr, kFast);
        RunMonitor(d, *b.master, [&] {
            ASSERT_TRUE(WaitFor([&] { return d.ShownType() == sim.TypeCode(); }));
            // While polls succeed the reason line is empty.
            EXPECT_TRUE(d.Reason()->text().isEmpty());
            c.fail(*b.line);
            ASSERT_TRUE(WaitFor([&] { return d.State() == MON_ERROR && d.List()->Locked(); }));
            // The tooltip is preferred when set, the label text otherwise.
            std::string shown =
                FromQ(d.Reason()->toolTip().isEmpty() ? d.Reason()->text() : d.Reason()->toolTip());
            EXPECT_EQ(shown, c.reason);
            d.OnStatusTimer();
            // Whatever the reason, the status text itself stays mon.err.
            EXPECT_EQ(FromQ(d.Status()->text()), Text("mon.err")) << "the status text stays";
        });
    }
}

// A language may put the reason of a failed exchange anywhere in its message: a silent device is
// known by the kind of its error, not by the words the message ends with.
TEST_F(MonitorDialog, SilentDeviceIsKnownWhateverTheLanguageSays) {
    testing_support::TempDir dir;
    // A language whose mbio.message puts the %4 part first and the other arguments after it, so
    // the wording no longer ends with the reason.
    const std::string file =
        dir.Write("Reason-first.lng",
                  "<?xml version='1.0' encoding='utf-8'?><root><application>NORVELT</application>"
                  "<filetype>language</filetype><language>Reason first</language><message>"
                  "<text name=\"mbio.message\">%4 (%1, %2!d!, %3!d!)</text></message></root>");
    g_resources.LoadLanguage(file);
    devsim::CDeviceSim sim(Config("RB16T5-PLX4M_2"));
    Bench b(sim);
    CMonitorDialog d(nullptr, kFast);
    RunMonitor(d, *b.master, [&] {
        ASSERT_TRUE(WaitFor([&] { return d.ShownType() == sim.TypeCode(); }));
        b.line->silent = true;
        ASSERT_TRUE(WaitFor([&] { return d.State() == MON_ERROR && d.List()->Locked(); }));
        // The silent reason is still recognised from the kind of error, whatever the message's
        // order.
        EXPECT_EQ(FromQ(d.Reason()->text()), Text("mon.why.silent"));
    });
}

TEST_F(MonitorDialog, DeclinedPasswordStopsTheQuestionsUntilUnlockIsClicked) {
    devsim::SimConfig config = Config("RB16T5-PLX4M_2");
    config.password = devsim::PackPassword("s3cret");
    devsim::CDeviceSim sim(config);
    Bench b(sim);
    CMonitorDialog d(nullptr, kFast);
    int asked = 0;
    // While empty the timer cancels the password window; once set it types and accepts it.
    QString answer;  // empty: cancel
    QTimer typer;
    QObject::connect(&typer, &QTimer::timeout, [&] {
        auto* pass = d.findChild<CPassDialog*>();
        if (!pass || !pass->isVisible()) return;
        ++asked;
        // Every time it appears, the password field masks what is typed.
        EXPECT_EQ(pass->Field()->echoMode(), QLineEdit::Password);
        if (answer.isEmpty()) {
            pass->reject();
        } else {
            pass->Field()->setText(answer);
            pass->accept();
        }
    });
    typer.start(5);
    RunMonitor(d, *b.master, [&] {
        ASSERT_TRUE(WaitFor([&] { return asked == 1; }));
        // Three more polls after the cancel pass with no further question.
        const int polls = b.line->Polls();
        ASSERT_TRUE(WaitFor([&] { return b.line->Polls() >= polls + 3; }));
        EXPECT_EQ(asked, 1) << "no question at every poll";
        // The cancel itself produced one message, not one per poll.
        EXPECT_EQ(messages.messages.size(), 1u) << "one cancellation notice, not one a second";
        EXPECT_EQ(FromQ(d.Reason()->text()), Text("mon.why.protect"));
        EXPECT_TRUE(d.UnlockButton()->isVisible());
        EXPECT_EQ(FromQ(d.UnlockButton()->text()), Text("mon.unlock"));

        // The next question gets the right password; the click opens the question in its own modal
        // loop and returns only after the timer has answered it, so asked is 2 at once.
        answer = "s3cret";
        d.UnlockButton()->click();
        EXPECT_EQ(asked, 2);
        ASSERT_TRUE(
            WaitFor([&] { return d.ShownType() == sim.TypeCode() && !d.List()->Locked(); }));
        // Once unlocked, the button hides and the reason line clears.
        EXPECT_FALSE(d.UnlockButton()->isVisible());
        EXPECT_TRUE(d.Reason()->text().isEmpty());
        EXPECT_FALSE(sim.Locked());
    });
}

TEST_F(MonitorDialog, RestartIsSentOnlyAfterTheUserConfirmsIt) {
    devsim::CDeviceSim sim(Config("RB16T5-PLX4M_2"));
    Bench b(sim);
    CMonitorDialog d(nullptr, kFast);
    // Answers the dialog's questions from answers in turn and records each question's text.
    ui_support::QuestionScript questions;
    RunMonitor(d, *b.master, [&] {
        ASSERT_TRUE(WaitFor([&] { return d.ShownType() == sim.TypeCode(); }));
        d.OperationsBox()->click();
        // The text the restart entry shows in the resetcmd list, which the confirmation question
        // must contain.
        const std::string restart =
            g_resources.GetListItemText(d.Device()->ModelCode(), "resetcmd", 42405);
        // First refused, then confirmed, each round from the same starting state.
        for (Answer answer : {Answer::No, Answer::Yes}) {
            questions.answers = {answer};
            questions.asked.clear();
            // The list shows the device's value again before the next choice.
            const int polls = b.line->Polls();
            // Two polls after the previous round, the list shows the device's own value again,
            // entry 0, so Down reaches the restart entry once more.
            ASSERT_TRUE(WaitFor([&] { return b.line->Polls() >= polls + 2; }));
            ASSERT_EQ(d.Device()->Find("resetcmd").GetText(),
                      g_resources.GetListItemText(d.Device()->ModelCode(), "resetcmd", 0));
            OpenRow(d, "resetcmd");
            ASSERT_TRUE(d.List()->comboEditor()->isVisible());
            Choose(d, Qt::Key_Down);  // No command -> Restart
            // Choosing the restart asks exactly one question before anything is sent.
            ASSERT_EQ(questions.asked.size(), 1u);
            EXPECT_NE(questions.asked[0].find(restart), std::string::npos) << questions.asked[0];
            if (answer == Answer::No) {
                // After No, a short wait shows that no write went out.
                QTest::qWait(50);
                EXPECT_TRUE(b.line->Requests(kWrite).empty()) << "refused: nothing sent";
            } else {
                // After Yes the one write goes to address 9000.
                ASSERT_TRUE(WaitFor([&] { return b.line->Requests(kWrite).size() == 1u; }));
                EXPECT_EQ(b.line->Requests(kWrite)[0].first, 9000);
            }
        }
        // Output switching stays immediate.
        questions.asked.clear();
        // An output choice goes out with no question at all, and no question arrived that the
        // script had no answer for.
        OpenRow(d, "do1ch");
        Choose(d, Qt::Key_Down);
        ASSERT_TRUE(WaitFor([&] { return b.line->Register(1002) == 1; }));
        EXPECT_TRUE(questions.asked.empty());
        EXPECT_FALSE(questions.unexpected);
    });
}

TEST_F(MonitorDialog, ErrorReasonScreenshots) {
    for (const char* language : {"English.lng", "Japanese.lng"}) {
        g_resources.LoadLanguage(language);
        const std::string tag = std::string(language).substr(0, std::string(language).find('.'));
        devsim::CDeviceSim sim(Config("RB16T5-PLX4M_2"));
        Bench b(sim);
        CMonitorDialog d(nullptr, kFast);
        RunMonitor(d, *b.master, [&] {
            ASSERT_TRUE(WaitFor([&] { return d.ShownType() == sim.TypeCode(); }));
            b.line->silent = true;
            ASSERT_TRUE(WaitFor([&] { return d.State() == MON_ERROR && d.List()->Locked(); }));
            // The reason text may arrive after the state has changed, so the shot waits for it.
            ASSERT_TRUE(WaitFor([&] { return !d.Reason()->text().isEmpty(); }));
            d.OnStatusTimer();
            ui_support::SaveScreenshot(&d, "monitor-error-" + tag);
        });
    }
}

// Escape (or the close box) while a recording runs asks first; No keeps the monitor and the
// recording going.
TEST_F(MonitorDialog, EscapeAsksBeforeEndingARecording) {
    testing_support::TempDir dir;
    ui_support::QuestionScript questions;
    // No device or line here: only the dialog's own handling of Escape and reject is tested.
    CMonitorDialog d;
    d.StartRecording(dir.File("poll.csv"));
    ASSERT_TRUE(d.Recording());
    // The first question is answered No: the window stays open, not closing, and the recording
    // goes on.
    questions.answers = {Answer::No};
    QTest::keyClick(&d, Qt::Key_Escape);
    ASSERT_EQ(questions.asked.size(), 1u);
    // The question names the file being recorded.
    EXPECT_NE(questions.asked[0].find("poll.csv"), std::string::npos) << questions.asked[0];
    EXPECT_NE(d.cursor().shape(), Qt::WaitCursor) << "not closing";
    EXPECT_TRUE(d.Recording());
    // Answered Yes, the reject goes ahead and the window begins closing, shown by the wait cursor.
    questions.answers = {Answer::Yes};
    d.reject();
    EXPECT_EQ(questions.asked.size(), 2u);
    EXPECT_EQ(d.cursor().shape(), Qt::WaitCursor) << "closing";
    EXPECT_FALSE(questions.unexpected);
}
