// One piece of device work, the same for the main window, the monitor and the command-line tool:
// the work item on the background worker, the proxy that brings its end back to the thread that
// made the job, the error it ended with, the user's cancel request, and the wait that keeps the
// owner alive while the work runs.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <utility>

#include "app/private_exception.h"
#include "concurrency/observer.h"
#include "concurrency/observer_proxy_ui.h"
#include "concurrency/simple_functor.h"

class CDeviceJob : private CObserver {
public:
    // work runs on the worker (or on the caller's thread, see RunHere); what it throws is kept
    // as the job's error. done, if any, runs after it on the thread that made the job, which
    // must run an event loop for it.
    explicit CDeviceJob(std::function<void()> work, std::function<void()> done = {});
    // Waits until the work and its completion have run.
    ~CDeviceJob() override;
    CDeviceJob(const CDeviceJob&) = delete;
    CDeviceJob& operator=(const CDeviceJob&) = delete;

    // Lowers the cancel request and queues the work, as the worker's items are queued: a job
    // started again before its last run has left the worker runs once more after it.
    void Start();
    // The same, on the caller's thread, for a caller that has no event loop (done is not run).
    void RunHere();
    // Queued or running on the worker.
    bool Busy() const;
    // Until the work and its completion have run. Never from the work itself.
    void Wait();

    // Any thread: asks the work to stop; the action given below runs too (a master's Cancel,
    // which also aborts a wait on a socket).
    void Cancel();
    bool CancelRequested() const { return m_cancel; }
    // For whoever reads the request beside its own (the master, a transfer's progress).
    const std::atomic<bool>& CancelRequest() const { return m_cancel; }
    void SetCancelAction(std::function<void()> action) { m_cancelAction = std::move(action); }
    // Each notification of the subject (a Cancel button's window) cancels the job.
    void CancelOn(CObservable& subject) { subject.AddObserver(&m_canceller); }

    // Runs fn and keeps what it throws as the job's error, the same way as the work's own;
    // false when it threw. For work that goes on after a step that may fail.
    bool Guard(const std::function<void()>& fn);

    // The error the last run ended with, unless the user had asked it to stop; a cancelled
    // exchange (the empty message) is no error.
    const std::optional<CPrivateException>& Error() const { return m_error; }
    std::optional<CPrivateException> TakeError() { return std::exchange(m_error, std::nullopt); }

private:
    struct Canceller : CObserver {
        explicit Canceller(CDeviceJob& job) : m_job(job) {}
        void Update(CObservable*) override { m_job.Cancel(); }
        CDeviceJob& m_job;
    };

    void Run();
    // The proxy's re-fired completion, on the owner's thread.
    void Update(CObservable* source) override;

    std::function<void()> m_work;
    std::function<void()> m_done;
    std::function<void()> m_cancelAction;
    std::atomic<bool> m_cancel{false};
    std::optional<CPrivateException> m_error;  // written by the work before its completion
    Canceller m_canceller{*this};
    CObserverProxyUI m_proxy;
    CSimpleFunctor m_item{this, &CDeviceJob::Run};
};
