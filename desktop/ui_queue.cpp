#include "ui_queue.h"

#include <chrono>

#include <glib.h>

#include "lib/interface_log.h"

namespace desktop {

void UiQueue::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    ui_thread_ = std::this_thread::get_id();
    open_ = true;
    if (!tasks_.empty() && !scheduled_) {
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain, this, nullptr);
    }
}

void UiQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
    }
    // The dropped tasks are destroyed here, outside the lock: their captures may take locks of
    // their own. A caller waiting in call() sees the queue closed and gives up.
}

bool UiQueue::on_ui_thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ && std::this_thread::get_id() == ui_thread_;
}

void UiQueue::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
    // g_idle_add is safe from any thread; one pending drain serves every task posted meanwhile.
    if (open_ && !scheduled_) {
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain, this, nullptr);
    }
}

int UiQueue::drain(void* self_pointer) {
    auto* self = static_cast<UiQueue*>(self_pointer);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        batch.swap(self->tasks_);
        self->scheduled_ = false;
    }
    // Tasks posted while this batch runs schedule the next drain, which runs after it.
    for (auto& task : batch) {
        try {
            task();
        } catch (const std::exception& e) {
            lib::append_interface_log(std::string("[desktop] a task of the user-interface thread failed: ") + e.what());
        } catch (...) {
            lib::append_interface_log("[desktop] a task of the user-interface thread failed");
        }
    }
    return G_SOURCE_REMOVE;
}

bool UiQueue::wait_for(const std::shared_ptr<Waiter>& waiter) {
    std::unique_lock<std::mutex> lock(waiter->mutex);
    // In slices, so that a queue that closes meanwhile ends the wait.
    while (!waiter->finished) {
        if (waiter->done.wait_for(lock, std::chrono::milliseconds(100), [&] { return waiter->finished; })) break;
        std::lock_guard<std::mutex> queue_lock(mutex_);
        if (closed_) return false;
    }
    return true;
}

}  // namespace desktop
