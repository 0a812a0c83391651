#pragma once
// Failures as values: Result<T> holds either a value or a Failure, with the
// surface of std::expected (has_value, operator bool, *, ->, error()).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvo {

// A failure's full text. wrap() prefixes it with the step that failed, as in
// "failed to open database: unable to open database file".
struct Failure {
    std::string text;

    [[nodiscard]] Failure wrap(std::string_view prefix) const {
        std::string wrapped;
        wrapped.reserve(prefix.size() + 2 + text.size());
        wrapped.append(prefix).append(": ").append(text);
        return Failure{std::move(wrapped)};
    }
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    [[nodiscard]] bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& operator*() & { return std::get<0>(state_); }
    const T& operator*() const& { return std::get<0>(state_); }
    T&& operator*() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }

    [[nodiscard]] const Failure& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failure_(std::move(failure)) {}

    [[nodiscard]] bool has_value() const { return !failure_; }
    explicit operator bool() const { return has_value(); }

    [[nodiscard]] const Failure& error() const { return *failure_; }

private:
    std::optional<Failure> failure_;
};

}  // namespace quorvo
