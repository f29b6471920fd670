// The one device-job type: its error is kept unless the user asked the work to stop, its end
// comes back on the thread that made it, and a Cancel reaches both the work and the master.
#include "concurrency/device_job.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "concurrency/background_executor.h"

using namespace std::chrono_literals;

namespace {

// One QCoreApplication for the whole process, made on the first call and returned on every later
// one. Tests that need the job's end delivered back to this thread call it before starting a job.
// argc and argv are static because QCoreApplication keeps using them after its constructor
// returns.
QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "test_concurrency";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the event loop in slices of at most 10 ms until done() holds, and returns whether it did.
// After 5 s it gives up and returns false, so an end that never arrives fails the test instead of
// hanging it.
bool ProcessEventsUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST(DeviceJob, KeepsTheErrorUnlessTheUserAskedToStop) {
    struct Case {
        const char* name;
        std::function<void(CDeviceJob&)> work;
        const char* error;  // nullptr: none kept
    };
    // In each case the work either throws or returns, and the third column is the message Error()
    // must hold after the run. A CPrivateException with no message counts as a cancelled exchange
    // and keeps nothing. A real error raised after Cancel() is dropped too.
    const Case cases[] = {
        {"device error", [](CDeviceJob&) { throw CPrivateException(std::string("no reply")); },
         "no reply"},
        {"other error", [](CDeviceJob&) { throw std::runtime_error("bad range"); }, "bad range"},
        {"cancelled exchange", [](CDeviceJob&) { throw CPrivateException(); }, nullptr},
        {"error after Cancel",
         [](CDeviceJob& job) {
             job.Cancel();
             throw CPrivateException(std::string("no reply"));
         },
         nullptr},
        {"no error", [](CDeviceJob&) {}, nullptr},
    };
    for (const Case& c : cases) {
        // The work needs the job it runs in, but the job exists only after the lambda is built.
        // The lambda therefore captures a pointer that is filled in before RunHere calls the work.
        CDeviceJob* self = nullptr;
        CDeviceJob job([&] { c.work(*self); });
        self = &job;
        // RunHere runs the work on this thread and returns when it ends, so Error() can be read
        // straight away with no waiting.
        job.RunHere();
        if (c.error) {
            ASSERT_TRUE(job.Error()) << c.name;
            EXPECT_EQ(job.Error()->Message(), c.error) << c.name;
        } else {
            EXPECT_FALSE(job.Error()) << c.name;
        }
        // Whatever the case left, TakeError must leave nothing behind, so a second read finds no
        // error.
        job.TakeError();
        EXPECT_FALSE(job.Error()) << c.name << ": taken once";
    }
}

TEST(DeviceJob, GuardKeepsAStepsErrorAndTheWorkGoesOn) {
    bool after = false;
    CDeviceJob* self = nullptr;
    CDeviceJob job([&] {
        // Guard runs one step and returns false if the step threw, keeping that step's error
        // without rethrowing it. The lines after it in the work therefore still run.
        EXPECT_FALSE(self->Guard([] { throw CPrivateException(std::string("step failed")); }));
        EXPECT_TRUE(self->Guard([] {}));
        after = true;
    });
    self = &job;
    job.RunHere();
    EXPECT_TRUE(after);
    // The later Guard that passes does not clear the earlier failure, so the first step's message
    // is still the one kept.
    ASSERT_TRUE(job.Error());
    EXPECT_EQ(job.Error()->Message(), "step failed");
}

TEST(DeviceJob, EndsOnTheThreadThatMadeItAfterTheWork) {
    App();
    const std::thread::id owner = std::this_thread::get_id();
    std::atomic<bool> worked{false};
    std::thread::id workThread, doneThread;
    int done = 0;
    CDeviceJob job(
        [&] {
            workThread = std::this_thread::get_id();
            // exchange reads and sets the flag in one step, so only the first run throws and the
            // second run of the same job ends cleanly.
            const bool first = !worked.exchange(true);
            if (first) throw CPrivateException(std::string("late"));
        },
        [&] {
            doneThread = std::this_thread::get_id();
            EXPECT_TRUE(worked);
            ++done;
        });
    job.Start();
    // The completion is queued to the owner's event loop, so done changes only while events are
    // processed here.
    ASSERT_TRUE(ProcessEventsUntil([&] { return done == 1; }));
    EXPECT_NE(workThread, owner);
    EXPECT_EQ(doneThread, owner);
    EXPECT_FALSE(job.Busy());
    ASSERT_TRUE(job.Error());
    EXPECT_EQ(job.Error()->Message(), "late");
    // A second run starts with no error of the first.
    job.Start();
    ASSERT_TRUE(ProcessEventsUntil([&] { return done == 2; }));
    EXPECT_FALSE(job.Error());
}

TEST(DeviceJob, CancelReachesTheWorkTheActionAndTheNextRunStartsAfresh) {
    App();
    std::atomic<bool> release{false};
    std::atomic<int> actions{0};
    std::atomic<bool> sawCancel{false};
    CDeviceJob* self = nullptr;
    CDeviceJob job([&] {
        while (!release) std::this_thread::sleep_for(1ms);
        sawCancel = self->CancelRequested();
    });
    self = &job;
    job.SetCancelAction([&] { ++actions; });
    CObservable cancelButton;
    // CancelOn ties the job's cancel to the observable, so the Notify below acts like the user
    // pressing a Cancel button.
    job.CancelOn(cancelButton);

    job.Start();
    EXPECT_TRUE(job.Busy());
    cancelButton.Notify();
    // Notify raises the request and runs the cancel action before the work ends, so both are
    // checked here without waiting.
    EXPECT_TRUE(job.CancelRequest());
    EXPECT_EQ(actions, 1);
    release = true;
    job.Wait();
    EXPECT_FALSE(job.Busy());
    EXPECT_TRUE(sawCancel);

    job.Start();
    job.Wait();
    // The second run's work overwrites sawCancel by reading CancelRequested after a fresh Start;
    // false shows that Start lowered the earlier request.
    EXPECT_FALSE(sawCancel) << "each run starts with the request lowered";
}

TEST(DeviceJob, OwnerWaitsForTheRunningWorkBeforeItGoes) {
    std::atomic<bool> finished{false};
    {
        // The job leaves scope while its work is still sleeping, so finished being true afterwards
        // shows that destruction waited for the work.
        CDeviceJob job([&] {
            std::this_thread::sleep_for(30ms);
            finished = true;
        });
        job.Start();
    }
    EXPECT_TRUE(finished);
}

}  // namespace
