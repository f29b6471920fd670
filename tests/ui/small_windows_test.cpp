// The password and progress windows.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "sim_line.h"
#include "ui/pass_dialog.h"
#include "ui/progress_dialog.h"
#include "ui_support.h"

namespace {

class SmallWindows : public ::testing::Test {
protected:
    // Loads English before each test, so the message texts compared below are the English ones and
    // the language change made in Screenshots does not carry into later tests.
    void SetUp() override { testing_support::LoadEnglish(); }
    // Collects each message shown during a test, with its text and icon; tests read and clear its
    // list to check what the code under test reported.
    ui_support::MessageRecorder messages;
};

// Types the password and presses OK once the dialog runs; stops when the dialog has closed or
// after the given number of tries.
void TypeThenOk(CPassDialog& d, const QString& text, std::function<void()> afterOk = {}) {
    // A zero-delay timer fires only once the event loop turns, which here means inside the modal
    // loop that Run starts. Binding it to the dialog drops the call if the dialog is gone first,
    // since the lambda holds the dialog by reference.
    QTimer::singleShot(0, &d, [&d, text, afterOk] {
        d.Field()->setText(text);
        d.accept();
        if (afterOk) afterOk();
    });
}

}  // namespace

// Each case builds a fresh dialog and calls accept without running it, so the result shows only
// whether validation let the window close.
TEST_F(SmallWindows, PasswordPackingAndRefusals) {
    struct Case {
        const char* text;
        bool closes;
        const char* message;  // key of the message shown, or ""
        PasswordWords words;
    } cases[] = {
        {"abc", true, "", {0x6162, 0x6300, 0, 0, 0, 0, 0, 0}},
        {"0123456789ABCDEF",
         true,
         "",
         {0x3031, 0x3233, 0x3435, 0x3637, 0x3839, 0x4142, 0x4344, 0x4546}},
        // The field takes no 17th character.
        {"0123456789ABCDEFG",
         true,
         "",
         {0x3031, 0x3233, 0x3435, 0x3637, 0x3839, 0x4142, 0x4344, 0x4546}},
        {"", false, "", {}},
        {"pass\xE3\x83\x91", false, "passchars", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Cleared per case so each case sees only its own messages.
        messages.messages.clear();
        CPassDialog d;
        d.Field()->setText(QString::fromUtf8(c.text));
        d.accept();
        // Empty text neither closes the window nor shows a message; text with the disallowed
        // characters stays open and shows the error.
        EXPECT_EQ(d.result() == QDialog::Accepted, c.closes);
        if (*c.message) {
            ASSERT_EQ(messages.messages.size(), 1u);
            EXPECT_EQ(messages.messages[0].text, g_resources.GetMessageText(c.message));
            EXPECT_EQ(messages.messages[0].icon, MessageIcon::Error);
        } else {
            EXPECT_TRUE(messages.messages.empty());
        }
        // Words are read only from a window that accepted its text.
        if (c.closes) {
            EXPECT_EQ(d.Words(), c.words);
        }
    }
}

TEST_F(SmallWindows, PasswordIsHiddenUnlessShown) {
    CPassDialog d;
    EXPECT_EQ(d.Field()->echoMode(), QLineEdit::Password);
    // The 16-character limit is why the 17-character case packs the same words as the 16-character
    // one.
    EXPECT_EQ(d.Field()->maxLength(), 16);
    d.ShowBox()->click();
    EXPECT_EQ(d.Field()->echoMode(), QLineEdit::Normal);
    d.ShowBox()->click();
    EXPECT_EQ(d.Field()->echoMode(), QLineEdit::Password);
}

TEST_F(SmallWindows, PasswordWindowReturnsTheTypedText) {
    {
        CPassDialog d;
        TypeThenOk(d, "s3cret");
        // Run yields the text on accept and nullopt on reject.
        EXPECT_EQ(d.Run(), "s3cret");
    }
    {
        CPassDialog d;
        QTimer::singleShot(0, &d, [&d] { d.reject(); });
        EXPECT_EQ(d.Run(), std::nullopt);
    }
    EXPECT_TRUE(messages.messages.empty()) << "the window itself sends and reports nothing";
}

namespace {

// Answers the password window that UnlockDevice opens under the parent: types the text and
// presses OK, or cancels when there is no text.
void AnswerPasswordWindow(QWidget& parent, const QString& text) {
    // The dialog is looked up as a child of the parent, so this relies on UnlockDevice creating it
    // under that parent and running it; the timer fires inside that modal loop.
    QTimer::singleShot(0, &parent, [&parent, text] {
        auto* d = parent.findChild<CPassDialog*>();
        ASSERT_NE(d, nullptr);
        // Rejecting with no text is what makes UnlockDevice report a decline.
        if (text.isEmpty()) return d->reject();
        d->Field()->setText(text);
        d->accept();
    });
}

}  // namespace

TEST_F(SmallWindows, PasswordIsSentAndItsOutcomeShown) {
    devsim::SimConfig config;
    config.password = devsim::PackPassword("s3cret");
    devsim::CDeviceSim sim(config);
    testing_support::SimMaster m(sim);
    m.master().Open();
    QWidget parent;
    {
        // A wrong password is refused with the autherr message and leaves the device locked.
        AnswerPasswordWindow(parent, "wrong");
        EXPECT_EQ(UnlockDevice(&parent, m.master()), PASSWORD_REFUSED);
        ASSERT_EQ(messages.messages.size(), 1u);
        EXPECT_EQ(messages.messages[0].text, g_resources.GetMessageText("autherr"));
        EXPECT_TRUE(sim.Locked());
    }
    messages.messages.clear();
    {
        AnswerPasswordWindow(parent, "s3cret");
        EXPECT_EQ(UnlockDevice(&parent, m.master()), PASSWORD_ACCEPTED);
        EXPECT_TRUE(messages.messages.empty());
        EXPECT_FALSE(sim.Locked());
    }
    {
        // Declining after a successful unlock still gives its own outcome, a stopcom warning
        // rather than an error.
        AnswerPasswordWindow(parent, "");
        EXPECT_EQ(UnlockDevice(&parent, m.master()), PASSWORD_DECLINED);
        ASSERT_EQ(messages.messages.size(), 1u);
        EXPECT_EQ(messages.messages[0].text, g_resources.GetMessageText("stopcom"));
        EXPECT_EQ(messages.messages[0].icon, MessageIcon::Warning);
    }
    // The three unlock attempts leave two requests of this kind on the simulated line.
    EXPECT_EQ(m.line().Requests(68).size(), 2u);
    m.master().Close();
}

namespace {

class CancelWatcher : public CObserver {
public:
    // Counts every notification, so the test can check that cancelling sends exactly one.
    void Update(CObservable*) override { ++notifications; }
    int notifications = 0;
};

}  // namespace

TEST_F(SmallWindows, ProgressMovesFromTheWorkerAndCancelDoesNotClose) {
    CProgressDialog d;
    CancelWatcher watcher;
    d.AddObserver(&watcher);
    std::vector<int> shown;  // every position the bar took, in order
    QObject::connect(d.Bar(), &QProgressBar::valueChanged, [&](int v) { shown.push_back(v); });
    bool visibleAfterCancel = false;
    // The body runs inside the modal loop of Run, so the dialog is already showing its uploading
    // status.
    QTimer::singleShot(0, &d, [&] {
        EXPECT_EQ(d.Status()->text().toStdString(), g_resources.GetMessageText("uploading"));
        // A worker reports progress while the window runs modally; each call returns only once
        // the bar has moved.
        std::atomic<bool> reported{false};
        std::thread worker([&] {
            d.SetProgress(0.0);
            d.SetProgress(1.0 / 3);
            d.SetProgress(1.0);
            reported = true;
        });
        while (!reported) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        worker.join();
        // Cancel marks the window cancelled and notifies observers, but the window stays open
        // until End closes it.
        d.reject();  // Cancel
        QCoreApplication::processEvents();
        visibleAfterCancel = d.isVisible();
        d.End();
    });
    // Each step shows its position, one below it, then the position again: 1.0/3 shows 333333333,
    // 333333332, 333333333.
    d.Run(0);
    // The bar never goes below its range, so the first step back does not show.
    EXPECT_EQ(shown, (std::vector<int>{0, 333333333, 333333332, 333333333, CProgressDialog::kRange,
                                       CProgressDialog::kRange - 1, CProgressDialog::kRange}));
    EXPECT_EQ(d.Bar()->value(), CProgressDialog::kRange);
    EXPECT_TRUE(d.Cancelled());
    EXPECT_EQ(watcher.notifications, 1);
    EXPECT_TRUE(visibleAfterCancel);
}

TEST_F(SmallWindows, Screenshots) {
    for (const char* language : {"English.lng", "Japanese.lng"}) {
        g_resources.LoadLanguage(language);
        // The tag is the file name before the dot, so "Japanese.lng" becomes "Japanese".
        const std::string tag = std::string(language).substr(0, std::string(language).find('.'));
        CPassDialog pass;
        QTimer::singleShot(0, &pass, [&] {
            pass.Field()->setText("abc");
            ui_support::SaveScreenshot(&pass, "password-" + tag,
                                       ui_support::DialogSize(&pass, 355, 46));
            // done ends the exec loop started below, once the screenshot is saved.
            pass.done(QDialog::Rejected);
        });
        pass.exec();
        CProgressDialog progress;
        QTimer::singleShot(0, &progress, [&] {
            progress.SetProgress(0.4);
            ui_support::SaveScreenshot(&progress, "progress-" + tag,
                                       ui_support::DialogSize(&progress, 216, 66));
            // End closes the progress window so that Run returns.
            progress.End();
        });
        progress.Run(1);
    }
}
