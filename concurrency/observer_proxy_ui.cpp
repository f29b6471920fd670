#include "concurrency/observer_proxy_ui.h"

#include <QPointer>
#include <QThread>
#include <atomic>
#include <exception>

void CObserverProxyUI::Update(CObservable* source) {
    // Qt drops a queued call whose context object is gone; the guard also covers a proxy that
    // is being destroyed while the call runs.
    QPointer<CObserverProxyUI> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, source] {
            if (self) self->NotifyNoThrow(source);
        },
        Qt::QueuedConnection);
}

bool SendBlocking(QObject* receiver, const std::function<void()>& call) {
    if (!receiver || !call) return false;
    if (receiver->thread() == QThread::currentThread()) {
        call();
        return true;
    }
    bool ran = false;
    std::exception_ptr error;
    // Qt's hand-over of the call and its wait for it are hidden from ThreadSanitizer (Qt is not
    // built with it): these releases and acquires show it the order that Qt already gives.
    std::atomic<int> handoff{0};
    handoff.store(1, std::memory_order_release);
    // A call event discarded with its receiver still releases the waiting caller.
    QMetaObject::invokeMethod(
        receiver,
        [&] {
            (void)handoff.load(std::memory_order_acquire);
            ran = true;
            try {
                call();
            } catch (...) {
                error = std::current_exception();
            }
            handoff.store(2, std::memory_order_release);
        },
        Qt::BlockingQueuedConnection);
    (void)handoff.load(std::memory_order_acquire);
    if (error) std::rethrow_exception(error);
    return ran;
}
