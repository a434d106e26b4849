// Failures as values: a result holds either its value or the message that says why not.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace foundation {

// Why an operation failed, in words for a log or a person.
struct Failure {
  std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

// The value of an operation that worked, or its Failure. Reading value() of a failed result, or
// error() of a successful one, is a programming error.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.message)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(state_); }

  // The value, or absent for a failure (the message dropped).
  std::optional<T> optional() const& {
    if (!ok()) return std::nullopt;
    return value();
  }

 private:
  std::variant<T, std::string> state_;
};

// An operation with nothing to return but success or its Failure.
class Status {
 public:
  Status() = default;
  Status(Failure failure) : error_(std::move(failure.message)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

}  // namespace foundation
