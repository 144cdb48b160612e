// base: the error value every package returns, the result aliases built on it,
// and the cancellation context. Nothing here knows about the domain.
#pragma once

#include <any>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace hivekit {

// A failure as a value: one message text, plus an optional typed payload that
// callers can test for (a server error, a git error, a type-resolution kind).
// Wrapping adds context in front of the text and keeps the payload, so the
// innermost kind stays testable through any number of layers.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  template <class Payload>
  Error(std::string message, Payload payload)
      : message_(std::move(message)), payload_(std::move(payload)) {}

  const std::string& message() const { return message_; }

  // "context: cause", the cause's payload kept.
  Error Wrap(std::string_view context) const {
    Error e = *this;
    e.message_ = std::string(context) + ": " + message_;
    return e;
  }

  // The typed payload, or null when the error carries another kind or none.
  template <class Payload>
  const Payload* As() const {
    return std::any_cast<Payload>(&payload_);
  }

  bool HasPayload() const { return payload_.has_value(); }

 private:
  std::string message_;
  std::any payload_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
// The "%w" form: context, a colon and a blank, then the cause's text.
inline std::unexpected<Error> Wrap(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(cause.Wrap(context));
}

// A failure as a person is to read it: the error (its payload kept, so its
// kind can still be tested) and, where there is advice, what to do about it.
// Built implicitly from an Error, so Fail(...) and HK_TRY serve functions
// that return an Outcome.
struct Problem {
  Problem(Error cause, std::string suggestion = {})
      : Cause(std::move(cause)), Suggestion(std::move(suggestion)) {}
  const std::string& message() const { return Cause.message(); }

  Error Cause;
  std::string Suggestion;
};

template <class T>
using Outcome = std::expected<T, Problem>;

}  // namespace hivekit

// Propagation over Result/Status (and Outcome), for a function that itself
// returns one: the caller's error goes back unchanged (wrap it by hand where
// context belongs in front of it). An Error passes into an Outcome; a Problem
// never silently loses its suggestion on the way into a Result.
//
//   HK_TRY(fsx::MkdirAll(dir));                  // Status or Result, value dropped
//   HK_TRY_ASSIGN(auto text, fsx::ReadFile(p));  // declares `text` from the value
//   HK_TRY_ASSIGN(entry.Name, ReadName(s));      // or assigns an existing target
//
// HK_TRY_ASSIGN expands to more than one statement: give it a line of its own,
// never the unbraced body of an if or a loop.
#define HK_TRY(expr)                                             \
  do {                                                           \
    if (auto hk_try_result_ = (expr); !hk_try_result_)           \
      return std::unexpected(std::move(hk_try_result_).error()); \
  } while (false)

#define HK_TRY_CONCAT_INNER_(a, b) a##b
#define HK_TRY_CONCAT_(a, b) HK_TRY_CONCAT_INNER_(a, b)
#define HK_TRY_ASSIGN(target, expr) \
  HK_TRY_ASSIGN_IMPL_(HK_TRY_CONCAT_(hk_try_value_, __LINE__), target, expr)
#define HK_TRY_ASSIGN_IMPL_(tmp, target, expr)              \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  target = std::move(*tmp)
