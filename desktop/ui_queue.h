// One ordered queue of work for the user-interface thread. Any thread posts and never waits on
// the UI thread for it; the UI thread runs the tasks in the order they were posted, so an event
// emitted before a command's answer reaches the page before the answer.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/result.h"

namespace desktop {

class UiQueue {
public:
    UiQueue() = default;
    UiQueue(const UiQueue&) = delete;
    UiQueue& operator=(const UiQueue&) = delete;

    // Called on the UI thread once its event loop is about to run; tasks posted before run then.
    void open();
    // No task runs after this; later posts are dropped.
    void close();
    bool on_ui_thread() const;

    void post(std::function<void()> task);

    // Runs `task` on the UI thread and waits for its result (at once when called there). A
    // closed queue, or one that closes while the task waits, answers the failure text.
    template <class T>
    lib::Result<T> call(std::function<lib::Result<T>()> task);

private:
    struct Waiter {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    static int drain(void* self);
    bool wait_for(const std::shared_ptr<Waiter>& waiter);

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;
    bool open_ = false;
    bool closed_ = false;
    std::thread::id ui_thread_;
};

template <class T>
lib::Result<T> UiQueue::call(std::function<lib::Result<T>()> task) {
    if (on_ui_thread()) return task();
    auto waiter = std::make_shared<Waiter>();
    auto result = std::make_shared<std::optional<lib::Result<T>>>();
    post([waiter, result, task = std::move(task)] {
        std::optional<lib::Result<T>> r;
        try {
            r.emplace(task());
        } catch (const std::exception& e) {
            r.emplace(lib::fail(std::string(e.what())));
        }
        std::lock_guard<std::mutex> lock(waiter->mutex);
        *result = std::move(r);
        waiter->finished = true;
        waiter->done.notify_all();
    });
    if (!wait_for(waiter)) return lib::fail("the application is closing");
    std::lock_guard<std::mutex> lock(waiter->mutex);
    return std::move(**result);
}

}  // namespace desktop
