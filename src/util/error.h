// Error values: one type for every fallible operation of the program.
//
// An Error has a closed kind, its own display text and an optional cause, so a
// failure keeps the chain of underlying errors as it travels up. Result<T>
// carries either a value or an Error; ignoring one is a compile warning, and
// with -Werror a build failure.
//
//   Result<Secret> r = read_secret(...);
//   if (!r) return r.error().context("secrets file");
//   use(*r);
//
// Errors are immutable values and safe to copy between threads.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace dravik {

enum class ErrorKind {
  Other,        ///< Generic failure; the text says what happened.
  InvalidData,  ///< Data read or produced does not have the required shape.
  InvalidInput, ///< A caller-supplied value is unusable (bad URL, bad key).
  NotFound,     ///< A named thing does not exist.
  Io,           ///< The operating system refused a file or socket operation.
  Timeout,      ///< An operation ran out of time.
  TooLarge,     ///< An answer exceeded a size limit (it may fit when asked for less).
  Internal,     ///< A broken invariant of the program itself.
};

/// Short lower-case name of a kind, for debug output only.
std::string_view error_kind_name(ErrorKind kind) noexcept;

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message, Error cause)
      : kind_(kind), message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  static Error other(std::string message) { return {ErrorKind::Other, std::move(message)}; }
  static Error invalid_data(std::string message) { return {ErrorKind::InvalidData, std::move(message)}; }
  static Error invalid_input(std::string message) { return {ErrorKind::InvalidInput, std::move(message)}; }
  static Error not_found(std::string message) { return {ErrorKind::NotFound, std::move(message)}; }
  static Error io(std::string message) { return {ErrorKind::Io, std::move(message)}; }
  static Error timeout(std::string message) { return {ErrorKind::Timeout, std::move(message)}; }
  static Error internal(std::string message) { return {ErrorKind::Internal, std::move(message)}; }
  /// An Io error from an errno value, with the system's text ("No such file or directory (os error 2)").
  static Error from_errno(int err);

  ErrorKind kind() const noexcept { return kind_; }
  /// The error's own display text, without its causes.
  const std::string& message() const noexcept { return message_; }
  /// The direct cause, or nullptr.
  const Error* cause() const noexcept { return cause_.get(); }

  /// A new error of the same kind whose text is `message` and whose cause is this error.
  Error context(std::string message) const { return Error(kind_, std::move(message), *this); }
  /// A copy of this error with `cause` as its direct cause (replacing any previous one).
  Error with_cause(Error cause) const {
    Error e(kind_, message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  /// The display texts of this error and of each cause, in order.
  std::vector<std::string> chain() const;
  /// The chain joined with `separator` (". " unless given).
  std::string chain_text(std::string_view separator = ". ") const;

 private:
  ErrorKind kind_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

/// Either a T or an Error. The shape of std::expected, which C++20 lacks.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& { assert(!ok()); return *e_; }
  Error&& error() && { assert(!ok()); return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace dravik
