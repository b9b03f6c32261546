// The state of one part of a run (the server link, the relay, ...), owned by the run object.
//
// A part reaches its state through RunPart<State>::Current(). Core::Run holds one OwnedPart of
// each while it lives: the state is made when the run is built and destroyed with it, after the
// run's threads are joined, so the next run of the process starts from a fresh one. A part used
// without a run (its own tests, a benchmark) gets a state of its own on first use, kept for the
// process, which its reset call clears as before.
#pragma once

#include <atomic>
#include <utility>

namespace Core {

template <class State>
class RunPart {
public:
    static State& Current() {
        if (State* state = attached_.load(std::memory_order_acquire)) return *state;
        static State standalone;
        return standalone;
    }

private:
    template <class>
    friend class OwnedPart;
    inline static std::atomic<State*> attached_{nullptr};
};

// Made and destroyed by the run object: while it lives, its state is the part's current one.
template <class State>
class OwnedPart {
public:
    // The state is made from `args`: a part whose state holds what the run gives it (a
    // reference to another of the run's objects) takes it here.
    template <class... Args>
    explicit OwnedPart(Args&&... args) : state_(std::forward<Args>(args)...) {
        RunPart<State>::attached_.store(&state_, std::memory_order_release);
    }
    ~OwnedPart() { RunPart<State>::attached_.store(nullptr, std::memory_order_release); }
    OwnedPart(const OwnedPart&) = delete;
    OwnedPart& operator=(const OwnedPart&) = delete;

private:
    State state_;
};

}  // namespace Core
