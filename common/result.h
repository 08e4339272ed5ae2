// Result<T>: a value or an error. Errors are message texts by default: the text
// the agent or the user finally reads, passed up unchanged across modules.
#ifndef COMMON_RESULT_H_
#define COMMON_RESULT_H_

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace common {

// Wraps an error so that Result<std::string> can tell it from a value.
template <class E>
struct Failure {
  E error;
};

inline Failure<std::string> fail(std::string message) { return {std::move(message)}; }

template <class E>
Failure<E> fail_with(E error) {
  return {std::move(error)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class F>
  Result(Failure<F> failure)  // NOLINT
      : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
  Result(Failure<F> failure) : error_(E(std::move(failure.error))) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace common

// Returns the error of `expr` from the enclosing function when it failed.
#define COMMON_TRY(expr)                                                 \
  do {                                                                   \
    auto common_try_result_ = (expr);                                    \
    if (!common_try_result_.ok())                                        \
      return ::common::fail_with(std::move(common_try_result_).error()); \
  } while (0)

// Declares or assigns `lhs` from the value of the Result `expr`, or returns
// its error from the enclosing function:
//   COMMON_ASSIGN_OR_RETURN(auto db, Database::open(path));
#define COMMON_ASSIGN_OR_RETURN(lhs, expr) \
  COMMON_ASSIGN_OR_RETURN_IMPL_(COMMON_RESULT_CONCAT_(common_result_, __LINE__), lhs, expr)

#define COMMON_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr)                   \
  auto result = (expr);                                                    \
  if (!result.ok()) return ::common::fail_with(std::move(result).error()); \
  lhs = std::move(result).value()

#define COMMON_RESULT_CONCAT_(a, b) COMMON_RESULT_CONCAT_INNER_(a, b)
#define COMMON_RESULT_CONCAT_INNER_(a, b) a##b

#endif  // COMMON_RESULT_H_
