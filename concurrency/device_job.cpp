/*
 * Runs a job's work either on the shared background executor or inline, and keeps what it throws
 * as the job's error. When a completion is given, the executor item's notification is relayed
 * through the UI proxy to this job's Update, which then calls the completion.
 */
#include "concurrency/device_job.h"

#include <exception>
#include <string>
#include <utility>

#include "concurrency/background_executor.h"

CDeviceJob::CDeviceJob(std::function<void()> work, std::function<void()> done)
    : m_work(std::move(work)), m_done(std::move(done)) {
    // Without a completion nothing is chained, so a job made without done gets no notification
    // when its work ends.
    if (m_done) {
        m_item.AddObserver(&m_proxy);
        m_proxy.AddObserver(this);
    }
}

CDeviceJob::~CDeviceJob() {
    Wait();
}

void CDeviceJob::Start() {
    m_cancel = false;
    g_executor.Execute(&m_item);
}

void CDeviceJob::RunHere() {
    m_cancel = false;
    Run();
}

bool CDeviceJob::Busy() const {
    return g_executor.Holds(&m_item);
}

void CDeviceJob::Wait() {
    g_executor.WaitUntilDone(&m_item);
}

void CDeviceJob::Cancel() {
    m_cancel = true;
    if (m_cancelAction) m_cancelAction();
}

void CDeviceJob::Run() {
    // Cleared before each run, so a restarted job reports only what this run ended with.
    m_error.reset();
    if (m_work) Guard(m_work);
}

bool CDeviceJob::Guard(const std::function<void()>& fn) {
    try {
        fn();
        return true;
    } catch (const CPrivateException& e) {
        // What the work ran into after the user asked it to stop is no news to the user.
        if (!m_cancel && !e.IsCancelled()) m_error = e;
    } catch (const std::exception& e) {
        if (!m_cancel) m_error = CPrivateException(std::string(e.what()));
    }
    return false;
}

void CDeviceJob::Update(CObservable*) {
    if (m_done) m_done();
}
