// State registered once by the application and looked up by type by the commands that need it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace lib {

class ManagedState {
public:
    // Registers `state` for its type; a second registration of one type is refused (false).
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
    }
    // The registered state of that type, or null when none is registered.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace lib
