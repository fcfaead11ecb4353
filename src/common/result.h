// Result values: how failures travel from a callee up to the first caller that
// can decide (an HTTP reply, a window command, a start-up log line).
// Header-only; any thread.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace vantrel {

// What went wrong, worded for a log line or an error reply. `code` keeps the
// originating library's number (an errno, an SQLite result code) so that a
// decider can tell kinds of failure apart without parsing text.
struct Error {
    std::string message;
    int code = 0;

    // A copy of this error with `context` put in front, for callers that add
    // where the failure happened.
    [[nodiscard]] Error with_context(std::string_view context) const {
        return Error{std::string(context) + ": " + message, code};
    }
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

    [[nodiscard]] bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    const Error& error() const { assert(!ok()); return std::get<1>(state_); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, Error> state_;
};

// Success without a value, or an error.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

    [[nodiscard]] bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { assert(failed_); return error_; }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace vantrel
