// The bounded queue between the datagram receiver and the relay: one consumer thread hands
// each packet on; when the consumer falls behind, the oldest packets give way to the newest,
// because a car's latest position is worth more than its old ones.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "link/packet.h"

namespace UdpLink {

class DeliveryQueue {
public:
    DeliveryQueue(std::function<void(Packet&&)> callback, std::size_t capacity);
    ~DeliveryQueue();
    DeliveryQueue(const DeliveryQueue&) = delete;
    DeliveryQueue& operator=(const DeliveryQueue&) = delete;

    void Push(Packet&& packet);
    std::uint64_t Dropped() const { return dropped_.load(); }

private:
    void Consume();

    std::function<void(Packet&&)> callback_;
    std::size_t capacity_;
    std::atomic<std::uint64_t> dropped_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Packet> packets_;
    bool stop_ = false;
    std::thread consumer_;
};

}  // namespace UdpLink
