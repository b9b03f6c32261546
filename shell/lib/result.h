// A value or the reason there is none. The shell's operations answer this instead of throwing:
// their failures are ordinary answers (an error text, a directory problem) that callers pass on.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lib {

template <class E>
struct Failure {
    E error;
};
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}
inline Failure<std::string> fail(const char* error) { return {std::string(error)}; }

template <class T, class E = std::string>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class F, class = std::enable_if_t<std::is_convertible_v<F, E>>>
    Result(Failure<F> failure) : v_(std::in_place_index<1>, E(std::move(failure.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Success without a value.
struct Done {};

}  // namespace lib
