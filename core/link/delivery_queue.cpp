/*
 * Hands packets from the pushing thread to a callback on a thread of its own. Push stores and
 * wakes, Consume takes one packet at a time, and the mutex guards the deque and the stop flag.
 */
#include "link/delivery_queue.h"

#include <exception>
#include <string>

#include "base/log.h"

namespace UdpLink {

// A capacity of 0 becomes 1, since Push would otherwise pop from an empty deque.
DeliveryQueue::DeliveryQueue(std::function<void(Packet&&)> callback, std::size_t capacity)
    : callback_(std::move(callback)), capacity_(capacity == 0 ? 1 : capacity) {
    consumer_ = std::thread([this] { Consume(); });
}

DeliveryQueue::~DeliveryQueue() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Set under the mutex so that the consumer cannot miss it between testing the condition
        // and going to sleep.
        stop_ = true;
    }
    wake_.notify_all();
    if (consumer_.joinable()) consumer_.join();
}

void DeliveryQueue::Push(Packet&& packet) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (packets_.size() >= capacity_) {
            packets_.pop_front();
            dropped_.fetch_add(1);
        }
        packets_.push_back(std::move(packet));
    }
    wake_.notify_one();
}

void DeliveryQueue::Consume() {
    for (;;) {
        Packet packet;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !packets_.empty(); });
            // Stopping wins over packets still queued: they are discarded.
            if (stop_) return;
            packet = std::move(packets_.front());
            packets_.pop_front();
        }
        // Runs without the lock, so a slow callback does not hold up Push. An exception leaving
        // the thread would end the process.
        try {
            if (callback_) callback_(std::move(packet));
        } catch (const std::exception& e) {
            Log::Error(std::string("(UDP) delivering a datagram failed: ") + e.what());
        } catch (...) {
            Log::Error("(UDP) delivering a datagram failed with an unknown error");
        }
    }
}

}  // namespace UdpLink
