/*
 * Tests of the parameter list control on models the catalogue builds from model codes: rows and
 * group headings, refresh of value texts, and the in-place text, drop-down and channel editors
 * that keys and clicks open, commit or abandon. The fixture puts the list in a shown, active
 * window above a line edit that the focus can move to, and loads a model with Load before each
 * check. ChangeSpy counts the list's notices of committed edits, the recorder collects error
 * messages, and the notice hook collects user notices. Free tests check the Shade colour helper,
 * that labels in every script line up, and the screenshots in two languages.
 */
#include "ui/parameter_list.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <functional>
#include <map>

#include "model/dev_types.h"
#include "ui/popup_window.h"
#include "ui_support.h"

namespace {

// Looks the model up by code and creates it as a settings or a monitor model, with DEV_SETTINGS by
// default; the shared_ptr takes ownership of what Create returns.
std::shared_ptr<CDevInterface> MakeModel(const char* code, int factory = DEV_SETTINGS) {
    return std::shared_ptr<CDevInterface>(CDevType().Create(CDevType::FindModel(code), 0, factory));
}

int ParameterRows(const CDevInterface& model) {
    int rows = 0;
    for (int i = 0; i < model.Count(); ++i) rows += model.At(i).Type() == PAR_GROUP ? 0 : 1;
    return rows;
}

// Counts the list's notices of a committed edit, as the window that owns the list hears them.
class ChangeSpy : public CObserver {
public:
    explicit ChangeSpy(CParameterListCtrl* list) { list->AddObserver(this); }
    // Each notice of a committed edit counts once, so a test can tell a commit from an abandoned
    // edit.
    void Update(CObservable*) override { ++m_count; }
    int count() const { return m_count; }

private:
    int m_count = 0;
};

class ParameterListTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::LoadEnglish();
        // Collects user notices into the fixture's vector; TearDown resets the hook, since the
        // lambda holds this and would outlive the fixture otherwise.
        SetUserNoticeHook([this](const std::string& text) { notices.push_back(text); });
        auto* layout = new QVBoxLayout(&window);
        list = new CParameterListCtrl(&window);
        other = new QLineEdit(&window);
        layout->addWidget(list);
        layout->addWidget(other);
        ApplyUIFont(&window);
        window.resize(560, 720);
        window.show();
        window.activateWindow();
        // Keys and focus checks need an active window; the test stops if the window never becomes
        // active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    void TearDown() override { SetUserNoticeHook({}); }

    void Load(const char* code, int factory = DEV_SETTINGS) {
        model = MakeModel(code, factory);
        ASSERT_TRUE(model);
        list->SetModel(model, true);
    }
    // Parameter key to model index to row, the numbering the list uses.
    int Row(const char* key) const { return list->RowOfParameter(model->IndexOf(key)); }
    CParInterface& Par(const char* key) { return model->Find(key); }
    QString Cell(const char* key) const { return list->RowItem(Row(key))->text(1); }
    // The text the list should show in the value cell: the parameter's display text as the model
    // adjusts it.
    QString Shown(const char* key) {
        return ToQ(model->AdjustText(model->IndexOf(key), Par(key).GetDisplayText()));
    }
    void Select(const char* key) {
        list->SelectRow(Row(key));
        list->setFocus();
    }
    // Opens the editor of a row as the user does: select it and press Enter.
    void Open(const char* key) {
        Select(key);
        QTest::keyClick(list, Qt::Key_Return);
    }
    // The text editor counts as open on a row only when it is visible, that row is selected and
    // the editor covers exactly that row's value cell.
    bool TextEditorOn(const char* key) const {
        return list->textEditor()->isVisible() && list->SelectedRow() == Row(key) &&
               list->textEditor()->geometry() == list->ValueRect(Row(key));
    }
    // Selects everything first so the typed text replaces the old value instead of being added to
    // it.
    void Type(const QString& text) {
        list->textEditor()->selectAll();
        QTest::keyClicks(list->textEditor(), text);
    }

    QWidget window;
    CParameterListCtrl* list = nullptr;
    QLineEdit* other = nullptr;
    std::shared_ptr<CDevInterface> model;
    ui_support::MessageRecorder recorder;
    std::vector<std::string> notices;
};

TEST_F(ParameterListTest, RowsFollowTheModelWithGroupsAsHeadings) {
    Load("RB16T5-SQ7_2");
    EXPECT_EQ(list->RowCount(), ParameterRows(*model));
    // Top-level items are the group headings, one per group entry in the model.
    EXPECT_EQ(list->topLevelItemCount(), model->Count() - ParameterRows(*model));
    // zinp stands under the heading of the model's first entry, which is a group.
    EXPECT_EQ(list->RowItem(Row("zinp"))->parent()->text(0), ToQ(model->At(0).GetLabel()));
    EXPECT_EQ(list->RowItem(Row("zinp"))->text(0), ToQ(Par("zinp").GetLabel()));
    EXPECT_EQ(Cell("nadrs"), Shown("nadrs"));
    const int width = list->viewport()->width();
    // Column 0 gets 49 % of the viewport width, truncated, and column 1 the rest: a 540-pixel
    // viewport gives 264 and 276.
    EXPECT_EQ(list->columnWidth(0), static_cast<int>(width * 0.49));
    EXPECT_EQ(list->columnWidth(0) + list->columnWidth(1), width);
}

TEST_F(ParameterListTest, RefreshWritesOnlyChangedTextsAndDropsSurplusRows) {
    Load("RB16T5-SQ7_2");
    // The marker shows whether Refresh writes a cell again.
    list->RowItem(Row("nadrs"))->setText(1, "marker");
    list->Refresh();
    EXPECT_EQ(Cell("nadrs"), "marker") << "an unchanged value is not written again";

    Par("nadrs").SetNumber(42);
    list->Refresh();
    EXPECT_EQ(Cell("nadrs"), Shown("nadrs"));

    list->RowItem(Row("nadrs"))->setText(1, "marker");
    // A forced refresh rewrites every text, even where the value is unchanged, so the marker is
    // overwritten.
    list->SetForceText();
    list->Refresh();
    EXPECT_EQ(Cell("nadrs"), Shown("nadrs")) << "a forced refresh rewrites every text";

    auto smaller = MakeModel("RB16KT5QC");
    // A model with fewer parameters: the surplus rows go, and every remaining cell shows the new
    // model's value.
    list->SetModel(smaller, false);
    model = smaller;
    EXPECT_EQ(list->RowCount(), ParameterRows(*smaller));
    EXPECT_EQ(list->topLevelItemCount(), smaller->Count() - ParameterRows(*smaller));
    for (int row = 0; row < list->RowCount(); ++row) {
        const int i = list->ParameterOfRow(row);
        EXPECT_EQ(list->RowItem(row)->text(1),
                  ToQ(smaller->AdjustText(i, smaller->At(i).GetDisplayText())));
    }
}

TEST_F(ParameterListTest, TypingADigitStartsAnEditAndEnterCommitsIt) {
    Load("RB16T5-SQ7_2");
    ChangeSpy changed(list);
    Select("nadrs");
    // A digit typed on a selected row opens the text editor holding that digit.
    QTest::keyClick(list, '5');
    ASSERT_TRUE(TextEditorOn("nadrs"));
    EXPECT_EQ(list->textEditor()->text(), "5");
    EXPECT_EQ(list->textEditor()->Popup(), nullptr) << "numbers have no byte counter";

    QTest::keyClicks(list->textEditor(), "7");
    // Enter commits "57", gives the focus back to the list and sends one notice.
    QTest::keyClick(list->textEditor(), Qt::Key_Return);
    EXPECT_EQ(Par("nadrs").Value().Word(0), 57);
    EXPECT_EQ(Cell("nadrs"), Shown("nadrs"));
    EXPECT_FALSE(list->IsEditing());
    EXPECT_TRUE(list->hasFocus());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(ParameterListTest, RejectedTextIsReportedAndStaysSelectedInTheEditor) {
    Load("RB16T5-SQ7_2");
    ChangeSpy changed(list);
    Open("nadrs");
    Type("300");
    // 300 is refused for nadrs: one error message, the value stays 1, and the editor stays open
    // with the rejected text selected for correction.
    QTest::keyClick(list->textEditor(), Qt::Key_Return);
    ASSERT_EQ(recorder.messages.size(), 1u);
    EXPECT_EQ(recorder.messages[0].icon, MessageIcon::Error);
    EXPECT_FALSE(recorder.messages[0].text.empty());
    EXPECT_EQ(Par("nadrs").Value().Word(0), 1);
    EXPECT_TRUE(TextEditorOn("nadrs"));
    EXPECT_EQ(list->textEditor()->selectedText(), "300");
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(ParameterListTest, UpAndDownCommitAndMoveTheEditorClamped) {
    struct Case {
        const char* from;
        Qt::Key key;
        const char* to;
        const char* typed;
        uint16_t stored;
    };
    // Typing 15 in finp stores 15000; Up and Down commit first and then move to the row above or
    // below, and at nadrs the move is clamped, so Down reopens on nadrs itself.
    const Case cases[] = {{"finp", Qt::Key_Down, "zadj", "15", 15000},
                          {"finp", Qt::Key_Up, "zinp", "15", 15000},
                          {"nadrs", Qt::Key_Down, "nadrs", "9", 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        Load("RB16T5-SQ7_2");
        Open(c.from);
        Type(c.typed);
        QTest::keyClick(list->textEditor(), c.key);
        EXPECT_EQ(Par(c.from).Value().Word(0), c.stored) << "the value is committed before moving";
        EXPECT_TRUE(TextEditorOn(c.to));
        EXPECT_EQ(list->textEditor()->text(), ToQ(Par(c.to).GetText()));
        EXPECT_EQ(list->textEditor()->selectedText(), list->textEditor()->text());
    }
}

TEST_F(ParameterListTest, LeftAndRightCommitOnlyAtTheEdgesOfTheText) {
    Load("RB16T5-SQ7_2");
    ChangeSpy changed(list);
    Open("nadrs");
    Type("12");
    list->textEditor()->selectAll();
    // With the whole text selected, Left only collapses the selection to the caret at 0; a second
    // Left at the start commits and reopens the same row.
    QTest::keyClick(list->textEditor(), Qt::Key_Left);
    EXPECT_EQ(changed.count(), 0) << "with the text selected Left only moves the caret";
    EXPECT_EQ(list->textEditor()->cursorPosition(), 0);
    QTest::keyClick(list->textEditor(), Qt::Key_Left);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(Par("nadrs").Value().Word(0), 12);
    EXPECT_TRUE(TextEditorOn("nadrs")) << "the editor reopens on the same row";

    Type("34");
    // With the caret inside "34", Right only moves it; at the end a second Right commits.
    list->textEditor()->setCursorPosition(1);
    QTest::keyClick(list->textEditor(), Qt::Key_Right);
    EXPECT_EQ(changed.count(), 1) << "inside the text Right moves the caret";
    QTest::keyClick(list->textEditor(), Qt::Key_Right);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(Par("nadrs").Value().Word(0), 34);
    EXPECT_TRUE(TextEditorOn("nadrs"));
}

TEST_F(ParameterListTest, LockedReadOnlyAndDisabledOperationRowsDoNotOpen) {
    Load("RB16T5-SQ7_2");
    ASSERT_TRUE(model->IsLocked(model->IndexOf("detoadrs")));
    // Tries every way of opening a row — Enter, a digit and a click on its value — and reports
    // whether any of them started an edit.
    auto tryAll = [&](const char* key) {
        Select(key);
        QTest::keyClick(list, Qt::Key_Return);
        QTest::keyClick(list, '1');
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->ValueRect(Row(key)).center());
        return list->IsEditing();
    };
    EXPECT_TRUE(list->IsDim(model->IndexOf("detoadrs")));
    EXPECT_FALSE(tryAll("detoadrs"));

    // A locked list dims and refuses every row, not only the rows the model locks.
    list->SetLocked(true);
    EXPECT_TRUE(list->IsDim(model->IndexOf("nadrs")));
    EXPECT_FALSE(tryAll("nadrs"));
    list->SetLocked(false);

    // In a monitor model rssi never opens, and resetcmd stays dim and closed until operations are
    // enabled.
    Load("RB16T5-SQ7_2", DEV_MONITOR);
    EXPECT_FALSE(tryAll("rssi"));
    EXPECT_TRUE(list->IsDim(model->IndexOf("resetcmd")));
    EXPECT_FALSE(tryAll("resetcmd"));
}

// However an edit is abandoned, the keyboard goes on working in the list: Enter opens the row
// again. Hiding an editor that holds the focus would otherwise pass it on to the next control.
TEST_F(ParameterListTest, AbandonedEditsGiveTheFocusBackToTheList) {
    struct Case {
        const char* name;
        const char* key;
        std::function<void(CParameterListCtrl*)> abandon;
    };
    const Case cases[] = {
        {"Escape in the text editor", "nadrs",
         [](CParameterListCtrl* l) { QTest::keyClick(l->textEditor(), Qt::Key_Escape); }},
        {"the wheel over the list", "nadrs",
         [](CParameterListCtrl* l) {
             const QPointF at = l->viewport()->rect().center();
             // One notch of the wheel, a delta of -120, over the list's centre.
             QWheelEvent wheel(at, l->viewport()->mapToGlobal(at), {}, QPoint(0, -120),
                               Qt::NoButton, {}, Qt::NoScrollPhase, false);
             QCoreApplication::sendEvent(l->viewport(), &wheel);
         }},
        {"Escape in the drop-down list", "fixroute",
         [](CParameterListCtrl* l) { QTest::keyClick(l->comboEditor()->view(), Qt::Key_Escape); }},
        {"Escape in the channel editor", "ch",
         [](CParameterListCtrl* l) { ui_support::PressKey(l->window(), Qt::Key_Escape); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Load(c.key == std::string("ch") ? "RB16KT5_2" : "RB16T5-SQ7_2");
        ChangeSpy changed(list);
        Open(c.key);
        ASSERT_TRUE(list->IsEditing());
        c.abandon(list);
        // Lets the abandon's queued events run before the focus is checked.
        QCoreApplication::processEvents();
        // A closed drop-down leaves no window active on this platform; a desktop reactivates.
        QApplication::setActiveWindow(&window);
        EXPECT_FALSE(list->IsEditing());
        EXPECT_TRUE(list->hasFocus());
        EXPECT_EQ(changed.count(), 0);
        // Return sent to the window reaches the focused widget, which must be the list for the row
        // to reopen.
        ui_support::PressKey(&window, Qt::Key_Return);
        EXPECT_TRUE(list->IsEditing()) << "Enter opens the row again";
        list->HideEditors();
        EXPECT_TRUE(list->hasFocus());
    }
}

TEST_F(ParameterListTest, AControlTheUserMovesToKeepsTheFocus) {
    Load("RB16T5-SQ7_2");
    Open("nadrs");
    Type("12");
    // Clicking another control abandons the edit without committing: nadrs keeps 1, and the
    // control keeps the focus.
    QTest::mouseClick(other, Qt::LeftButton);
    EXPECT_FALSE(list->IsEditing());
    EXPECT_TRUE(other->hasFocus());
    EXPECT_EQ(Par("nadrs").Value().Word(0), 1) << "the edit is abandoned";
}

// A group heading takes no row: every key that moves the current row lands on a row.
TEST_F(ParameterListTest, MovingKeysSkipGroupHeadings) {
    struct Case {
        const char* from;
        Qt::Key key;
        const char* keyName;
        const char* to;  // null: the last row
    };
    // from and to name rows of the second model: rate is its first row, and stop and panid are
    // separated by a heading; Left moves nothing.
    const Case cases[] = {
        {"stop", Qt::Key_Down, "Down", "panid"},      {"panid", Qt::Key_Up, "Up", "stop"},
        {"rate", Qt::Key_Up, "Up", "rate"},           {"parity", Qt::Key_Home, "Home", "rate"},
        {"panid", Qt::Key_PageUp, "Page Up", "rate"}, {"stop", Qt::Key_End, "End", nullptr},
        {"panid", Qt::Key_Left, "Left", "panid"}};
    Load("RB16KT5_2");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.keyName);
        Select(c.from);
        QTest::keyClick(list, c.key);
        const int expected = c.to ? Row(c.to) : list->RowCount() - 1;
        EXPECT_EQ(list->SelectedRow(), expected);
        EXPECT_EQ(list->currentItem(), list->RowItem(expected));
    }
    Select("rate");
    // PageDown from the first row must land on a row further down, and the current item must be a
    // row item, not a heading.
    QTest::keyClick(list, Qt::Key_PageDown);
    EXPECT_GT(list->SelectedRow(), Row("rate"));
    EXPECT_EQ(list->currentItem(), list->RowItem(list->SelectedRow()));

    Select("stop");
    // Enter after moving edits the row the move reached.
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_TRUE(TextEditorOn("panid")) << "Enter after moving edits the row reached";
    list->HideEditors();

    Select("stop");
    const QTreeWidgetItem* heading = list->RowItem(Row("panid"))->parent();
    // A click on a heading leaves the current row where it was and the focus in the list.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(heading).center());
    EXPECT_EQ(list->currentItem(), list->RowItem(Row("stop"))) << "a click on a heading";
    EXPECT_TRUE(list->hasFocus());
}

TEST_F(ParameterListTest, ClickOnTheValueOpensAndScrollingAbandons) {
    Load("RB16T5-SQ7_2");
    // A click on the label column does not open an editor; a click on the value cell does.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->RowItem(Row("zinp"))).topLeft() + QPoint(4, 4));
    EXPECT_FALSE(list->IsEditing()) << "the label does not open an editor";
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->ValueRect(Row("zinp")).center());
    ASSERT_TRUE(TextEditorOn("zinp"));

    Type("5");
    // Scrolling abandons the edit: zinp keeps 4000 and no message is shown.
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    EXPECT_FALSE(list->IsEditing());
    EXPECT_EQ(Par("zinp").Value().Word(0), 4000) << "scrolling abandons the edit";
    EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(ParameterListTest, ChoosingAListEntryCommitsAtOnceAndEscapeAbandons) {
    Load("RB16T5-SQ7_2");
    ChangeSpy changed(list);
    Open("fixroute");
    CEditComboBox* combo = list->comboEditor();
    ASSERT_TRUE(combo->isVisible());
    ASSERT_TRUE(combo->view()->isVisible());
    // The drop-down opens on the parameter's current entry.
    EXPECT_EQ(combo->currentText(), ToQ(Par("fixroute").GetText()));

    // Escape in the popup closes the editor without a commit.
    QTest::keyClick(combo->view(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_FALSE(combo->isVisible());
    EXPECT_EQ(changed.count(), 0);

    Open("fixroute");
    QTest::keyClick(combo->view(), Qt::Key_Down);
    QTest::keyClick(combo->view(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_FALSE(combo->isVisible());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(Par("fixroute").Value().Word(0), 1);
    EXPECT_EQ(Cell("fixroute"), Shown("fixroute"));
    // detoadrs was locked before this choice; committing fixroute as 1 ran the model's rule, which
    // unlocked it.
    EXPECT_FALSE(list->IsDim(model->IndexOf("detoadrs"))) << "the model's rule has run";
}

TEST_F(ParameterListTest, ValuesChangedByTheModelsRulesAreShown) {
    Load("RB16T5-SQ7_2");
    const QString before = Cell("netscale");
    Open("slowmoving");
    QTest::keyClick(list->comboEditor()->view(), Qt::Key_Down);
    QTest::keyClick(list->comboEditor()->view(), Qt::Key_Return);
    // Choosing slowmoving 2 makes the model's rule set netscale to 3, dim it, and the list shows
    // its new text.
    EXPECT_EQ(Par("slowmoving").Value().Word(0), 2);
    EXPECT_EQ(Par("netscale").Value().Word(0), 3);
    EXPECT_NE(Cell("netscale"), before);
    EXPECT_EQ(Cell("netscale"), Shown("netscale"));
    EXPECT_TRUE(list->IsDim(model->IndexOf("netscale")));
}

TEST_F(ParameterListTest, ListWithoutTheCurrentValuePreselectsTheFirstEntry) {
    Load("RB16T5-SQ7_2");
    // 77 matches none of the list's two entries, so the editor preselects entry 0.
    Par("fixroute").Value().SetWord(0, 77);
    Open("fixroute");
    ASSERT_TRUE(list->comboEditor()->isVisible());
    EXPECT_EQ(list->comboEditor()->currentIndex(), 0);
    EXPECT_EQ(list->comboEditor()->count(), 2);
}

TEST_F(ParameterListTest, OperationsQueueOnlyWhenEnabled) {
    Load("RB16T5-SQ7_2", DEV_MONITOR);
    // In a monitor model with operations enabled, resetcmd opens, and each committed value goes
    // into a queue instead of being applied.
    list->SetOperationsEnabled(true);
    EXPECT_FALSE(list->IsDim(model->IndexOf("resetcmd")));
    for (int round = 0; round < 2; ++round) {
        Open("resetcmd");
        ASSERT_TRUE(list->comboEditor()->isVisible());
        QTest::keyClick(list->comboEditor()->view(), Qt::Key_Down);
        QTest::keyClick(list->comboEditor()->view(), Qt::Key_Return);
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(list->HasPendingOperations());
    // The popped value carries the address and register count of resetcmd.
    const CParValue first = list->PopOperation();
    EXPECT_EQ(first.Address(), Par("resetcmd").Value().Address());
    EXPECT_EQ(first.Count(), Par("resetcmd").Value().Count());
    ASSERT_TRUE(list->HasPendingOperations()) << "each committed value is queued";
    list->PopOperation();
    EXPECT_FALSE(list->HasPendingOperations());
    // Popping an empty queue gives a value of zero count instead of failing.
    EXPECT_EQ(list->PopOperation().Count(), 0) << "an empty queue gives an empty value";
}

TEST_F(ParameterListTest, ChannelEditorShowsTheRangeAndDeliversAscendingChannels) {
    Load("RB16KT5QC");
    CParValue& value = Par("ch").Value();
    // Clears every word, then puts 1, outside the range 2..7, and 5 into the value.
    for (size_t i = 0; i < value.Count(); ++i) value.SetWord(i, 0);
    value.SetWord(0, 1);  // outside the range 2..7
    value.SetWord(1, 5);
    Open("ch");
    CEditChannel* editor = list->channelEditor();
    ASSERT_TRUE(editor->isVisible());
    // Only the boxes of channels 2 to 7 are shown.
    for (int n = 1; n <= CEditChannel::kChannels; ++n)
        EXPECT_EQ(editor->Box(n)->isVisible(), n >= 2 && n <= 7) << n;
    EXPECT_TRUE(editor->Box(5)->isChecked());
    // Box 1 is unchecked even though the value holds 1, since it is out of range.
    EXPECT_FALSE(editor->Box(1)->isChecked());
    EXPECT_TRUE(list->viewport()->rect().contains(editor->geometry()))
        << "the editor is shown whole";

    QTest::mouseClick(editor->Box(7), Qt::LeftButton);
    QTest::mouseClick(editor->Box(2), Qt::LeftButton);
    QTest::mouseClick(editor->OkButton(), Qt::LeftButton);
    EXPECT_FALSE(editor->isVisible());
    // Ticks 7 then 2 join 5, the 1 is dropped, and the channels are delivered in ascending order
    // with the ten words padded with zeros: 2, 5, 7, then seven 0s.
    const std::vector<uint16_t> expected = {2, 5, 7, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint16_t>(value.Words().begin(), value.Words().end()), expected);
    EXPECT_EQ(Cell("ch"), Shown("ch"));
}

TEST_F(ParameterListTest, ChannelEditorLimitsTheChoiceToTen) {
    Load("RB16KT5_2");
    for (size_t i = 0; i < Par("ch").Value().Count(); ++i) Par("ch").Value().SetWord(i, 0);
    Open("ch");
    CEditChannel* editor = list->channelEditor();
    // Ticks boxes 4, 8, … 40, ten in all: the limit is reached, so unticked boxes are disabled
    // while ticked ones stay enabled.
    for (int n = 1; n <= 10; ++n) QTest::mouseClick(editor->Box(n * 4), Qt::LeftButton);
    EXPECT_TRUE(editor->Box(40)->isEnabled());
    EXPECT_FALSE(editor->Box(1)->isEnabled());
    EXPECT_FALSE(editor->Box(43)->isEnabled());
    // Unticking 8 leaves nine, and the unticked boxes are enabled again.
    QTest::mouseClick(editor->Box(8), Qt::LeftButton);
    EXPECT_TRUE(editor->Box(1)->isEnabled());
}

TEST_F(ParameterListTest, ChannelEditorAbandonsOnEscapeAndHidesWhenTheFocusLeaves) {
    Load("RB16KT5_2");
    const std::vector<uint16_t> before(Par("ch").Value().Words().begin(),
                                       Par("ch").Value().Words().end());
    ChangeSpy changed(list);
    Open("ch");
    QTest::mouseClick(list->channelEditor()->Box(20), Qt::LeftButton);
    // Escape on a box abandons the edit and hides the editor.
    QTest::keyClick(list->channelEditor()->Box(20), Qt::Key_Escape);
    EXPECT_FALSE(list->channelEditor()->isVisible());

    Open("ch");
    QTest::mouseClick(list->channelEditor()->Box(21), Qt::LeftButton);
    // Moving the focus to another control hides the editor without a commit: no notice, and the
    // words stay as they were.
    other->setFocus();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !list->channelEditor()->isVisible(); }, 1000));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(
        std::vector<uint16_t>(Par("ch").Value().Words().begin(), Par("ch").Value().Words().end()),
        before);
}

// The name takes plain characters only: the counter and its limit speak of characters, and a
// character the name refuses still counts as one.
TEST_F(ParameterListTest, NameCounterCountsCharacters) {
    Load("RB16T5-SQ7_2");
    Open("netname");
    CEditText* editor = list->textEditor();
    ASSERT_TRUE(editor->isVisible());
    Type("ab");
    ASSERT_NE(editor->Popup(), nullptr);
    const int limit = static_cast<int>(Par("netname").Definition().maximum);
    const auto shown = [&](int n) { return QString("%1 / %2 characters").arg(n).arg(limit); };
    EXPECT_EQ(editor->Popup()->Count(), 2);
    EXPECT_EQ(editor->Popup()->Text(), shown(2));
    // One kanji counts as one character, so the counter goes from 2 to 3, though in UTF-8 it would
    // make five bytes.
    editor->insert(QString::fromUtf8("日"));
    EXPECT_EQ(editor->Popup()->Count(), 3);
    // The pop-up is exactly the size of its text and starts at the editor's left edge.
    EXPECT_EQ(editor->Popup()->size(),
              editor->Popup()->fontMetrics().size(Qt::TextSingleLine, shown(3)));
    EXPECT_EQ(editor->Popup()->x(), editor->x());
    QTest::keyClick(list, Qt::Key_Escape);
    EXPECT_FALSE(list->IsEditing());
    // Escape closes the editor, and its pop-up goes with it.
    EXPECT_EQ(editor->Popup(), nullptr) << "the pop-up goes with the editor";
}

TEST_F(ParameterListTest, KeyCounterCountsTheBytesTheDigitsMake) {
    Load("RB16KT5_2");
    Open("enckey");
    ASSERT_TRUE(list->textEditor()->isVisible());
    list->textEditor()->selectAll();
    // 17 hex digits make 9 bytes: two digits per byte, with the odd digit counting as a byte of
    // its own.
    Type("0123456789ABCDEF0");
    ASSERT_NE(list->textEditor()->Popup(), nullptr);
    EXPECT_EQ(list->textEditor()->Popup()->Text(), "9 / 16 bytes");
    QTest::keyClick(list, Qt::Key_Escape);
}

// Hiding the list (or the window around it) makes Qt walk the viewport's children; the pop-up,
// one of them, must not be deleted under that walk.
TEST_F(ParameterListTest, ByteCounterPopupOutlivesAHideOfTheListAndGoesAfterIt) {
    Load("RB16T5-SQ7_2");
    Open("netname");
    Type("ab");
    // A QPointer becomes null once its object is deleted, which shows when the pop-up really goes.
    QPointer<CPopupWindow> popup = list->textEditor()->Popup();
    ASSERT_NE(popup, nullptr);
    // The hide leaves the pop-up alive but hidden, and the editor no longer refers to it.
    list->hide();
    ASSERT_NE(popup, nullptr) << "deleted inside the hide";
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(list->textEditor()->Popup(), nullptr);
    // Delivering the pending deferred deletions removes it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(popup, nullptr);
    list->show();
}

// The window losing the focus (minimised, another program chosen) leaves the edit as it was.
TEST_F(ParameterListTest, WindowLosingTheFocusKeepsTheEdit) {
    Load("RB16T5-SQ7_2");
    Open("netname");
    Type("Plant-7");
    // A focus loss whose reason is the window's activation leaves the editor open with the text
    // typed.
    QFocusEvent away(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QCoreApplication::sendEvent(list->textEditor(), &away);
    EXPECT_TRUE(TextEditorOn("netname"));
    EXPECT_EQ(list->textEditor()->text(), "Plant-7");
}

TEST(Shade, DarkensLightColoursAndLightensDarkOnes) {
    struct Case {
        QColor in;
        double fraction;
        QColor out;
    };
    // The expected values match scaling each channel by 1 − fraction to darken or 1 + fraction to
    // lighten, dropping the fraction and capping at 255: 255 × 0.95 = 242.25 gives 242, and 250 ×
    // 1.1 = 275 gives 255 while 10 × 1.1 gives 11.
    const Case cases[] = {{QColor(255, 255, 255), 0.05, QColor(242, 242, 242)},
                          {QColor(255, 255, 255), 0.1, QColor(229, 229, 229)},
                          {QColor(100, 100, 100), 0.1, QColor(110, 110, 110)},
                          {QColor(250, 10, 10), 0.1, QColor(255, 11, 11)}};
    for (const Case& c : cases)
        EXPECT_EQ(Shade(c.in, c.fraction), c.out) << c.in.name().toStdString();
}

// The first column, from the left, in which the area holds a dark pixel; -1 if none.
int FirstInk(const QImage& image, const QRect& area) {
    // Scans column by column from the left, so the first dark pixel found is in the leftmost inked
    // column; below a grey value of 160 counts as ink.
    for (int x = area.left(); x <= area.right(); ++x)
        for (int y = area.top(); y <= area.bottom(); ++y)
            if (qGray(image.pixel(x, y)) < 160) return x;
    return -1;
}

// Japanese labels start with kanji, katakana or Latin letters and are drawn partly in a fallback
// font; each must still begin the same distance from its cell's edge as it would drawn alone.
TEST(ParameterListLabels, LabelsOfEveryScriptLineUp) {
    g_resources.Init();
    g_resources.LoadLanguage("Japanese.lng");
    CParameterListCtrl list;
    ApplyUIFont(&list);
    list.resize(560, 1100);
    list.SetModel(MakeModel("RB16T5-SQ7_2"), true);
    list.show();
    const QImage shown = list.viewport()->grab().toImage();
    // Indent of a label in the list minus its indent drawn alone; every label must map to the same
    // indent.
    std::map<int, std::vector<std::string>> offsets;  // indent -> labels drawn with it
    for (int row = 0; row < list.RowCount(); ++row) {
        const int index = list.ParameterOfRow(row);
        if (list.IsDim(index)) continue;  // grey text; the black ones suffice
        const QString label = ToQ(list.Model()->At(index).GetLabel());
        QRect cell = list.visualItemRect(list.RowItem(row));
        // The cell is limited to column 0, the label column, from the viewport's left edge.
        cell.setLeft(0);
        cell.setWidth(list.columnWidth(0));
        // Rows scrolled out of the viewport are skipped, since their pixels are not in the grab.
        if (!list.viewport()->rect().contains(cell)) continue;
        QImage alone(cell.size(), QImage::Format_RGB32);
        alone.fill(Qt::white);
        QPainter painter(&alone);
        painter.setFont(list.font());
        painter.setPen(Qt::black);
        painter.drawText(QRect(QPoint(0, 0), cell.size()), Qt::AlignLeft | Qt::AlignVCenter, label);
        painter.end();
        const int at = FirstInk(shown, cell);
        // The label drawn alone at x = 0 gives its own side bearing, which is subtracted so that
        // only the list's indent is compared.
        const int bearing = FirstInk(alone, alone.rect());
        ASSERT_GE(at, 0) << label.toStdString();
        offsets[at - bearing].push_back(label.toStdString());
    }
    ASSERT_FALSE(offsets.empty());
    // The map is sorted, so the first and last keys are the smallest and largest indent; if they
    // are equal, every label shares one indent.
    EXPECT_EQ(offsets.rbegin()->first, offsets.begin()->first)
        << offsets.begin()->second.front() << " vs " << offsets.rbegin()->second.front();
    EXPECT_GE(offsets.begin()->first, 8) << "labels stand indented under their headings";
    // These tests have no fixture, so English is loaded again here for the tests that follow.
    testing_support::LoadEnglish();
}

TEST(ParameterListScreenshot, LargestModelInEnglishAndJapanese) {
    for (const char* language : {"English.lng", "Japanese.lng"}) {
        g_resources.Init();
        g_resources.LoadLanguage(language);
        CParameterListCtrl list;
        ApplyUIFont(&list);
        list.resize(560, 720);
        list.SetModel(MakeModel("RB16T5-SQ7_2"), true);
        list.show();
        list.SelectRow(3);
        // The first letter of the language file picks the suffix: "en" for English, "ja" for
        // Japanese.
        const std::string suffix = language[0] == 'E' ? "en" : "ja";
        ui_support::SaveScreenshot(&list, "parameter_list_" + suffix, QSize(560, 720));
        // The editors over the list, for review of their layout.
        list.OpenEditor(list.RowOfParameter(list.Model()->IndexOf("ch")), false);
        ui_support::SaveScreenshot(&list, "parameter_list_channels_" + suffix, QSize(560, 720));
        list.OpenEditor(list.RowOfParameter(list.Model()->IndexOf("netname")), false);
        list.textEditor()->insert("Plant-7");
        ui_support::SaveScreenshot(&list, "parameter_list_text_" + suffix, QSize(560, 720));
        // The largest model has 37 entries and 34 rows.
        EXPECT_EQ(list.Model()->Count(), 37);
        EXPECT_EQ(list.RowCount(), 34) << "three of the parameters are group headings";
    }
    testing_support::LoadEnglish();
}

}  // namespace

// A double-click on the channels' value opens the boxes with its first click; its second click
// lands on a box and must not tick it. A click after that is the user's own.
TEST_F(ParameterListTest, DoubleClickThatOpensTheChannelsTicksNoChannel) {
    Load("RB16KT5_2");
    for (size_t i = 0; i < Par("ch").Value().Count(); ++i) Par("ch").Value().SetWord(i, 0);
    list->Refresh();
    // The interval is set short for the test and restored at the end, so the clicks below can be
    // timed within and beyond it.
    const int interval = QApplication::doubleClickInterval();
    QApplication::setDoubleClickInterval(150);
    const QPoint value = list->ValueRect(Row("ch")).center();
    // The first click of the double-click opens the channel boxes.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, value);
    CEditChannel* editor = list->channelEditor();
    ASSERT_TRUE(editor->isVisible());
    QCheckBox* under = nullptr;
    // The first visible box is the one the rest of the double-click lands on.
    for (int n = 1; n <= CEditChannel::kChannels && !under; ++n)
        if (editor->Box(n)->isVisible()) under = editor->Box(n);
    ASSERT_NE(under, nullptr);
    // A double-click and a click within 150 ms are taken as the rest of the opening double-click,
    // so the box stays unticked.
    QTest::mouseDClick(under, Qt::LeftButton);
    QTest::mouseClick(under, Qt::LeftButton);
    EXPECT_FALSE(under->isChecked()) << "the rest of the double-click";
    // After 200 ms, longer than the 150 ms interval, a click is a new one of the user's and ticks
    // the box.
    QTest::qWait(200);
    QTest::mouseClick(under, Qt::LeftButton);
    EXPECT_TRUE(under->isChecked()) << "a later click ticks";
    QApplication::setDoubleClickInterval(interval);
}
