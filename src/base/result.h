// Errors as values. A `Result<T>` holds either a value or the exact text that
// the failing operation reports; callers pass the text on unchanged.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace solvane {

struct Error {
    std::string message;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    // Anything a T can be made from ("text" for a JSON value, say).
    template <typename U>
    requires(!std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, Result> && std::is_constructible_v<T, U&&>) Result(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(state_).message; }
    Error takeError() { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.message)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }
    Error takeError() { return Error{std::move(error_)}; }

private:
    std::string error_;
    bool failed_ = false;
};

inline Error fail(std::string message) {
    return Error{std::move(message)};
}

namespace detail {
template <typename T>
T unwrapResult(Result<T>& result) {
    return std::move(*result);
}
inline void unwrapResult(Result<void>&) {}
}  // namespace detail

}  // namespace solvane

// TRY(expr): the value of a `Result`, or an early return of its error from
// the enclosing function (whose own result takes an `Error`).
//     auto rid = TRY(args.required<ResourceId>("rid"));
// A statement expression, marked as an extension so that the pedantic
// warnings of g++ and clang let it through.
#define TRY(expr)                                       \
    __extension__({                                     \
        auto&& tryResult_ = (expr);                     \
        if (!tryResult_) return tryResult_.takeError(); \
        ::solvane::detail::unwrapResult(tryResult_);    \
    })
