#pragma once
// Errors as values: an Error carries the wrapped message chain
// ("config load: open x: No such file or directory") and a kind that callers
// may test without parsing text (cancellation, time-out, Redis nil reply).

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

enum class ErrorKind {
  kOther,
  kCanceled,  // the context was cancelled
  kDeadline,  // a time limit passed
  kNil,       // Redis nil reply / key not found
  kNotFound,  // a file or resource that does not exist
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string msg, ErrorKind kind = ErrorKind::kOther)
      : msg_(std::move(msg)), kind_(kind) {}

  const std::string& Message() const { return msg_; }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind k) const { return kind_ == k; }
  bool IsCanceled() const { return kind_ == ErrorKind::kCanceled || kind_ == ErrorKind::kDeadline; }

  // Wrap returns "context: message" and keeps the kind.
  Error Wrap(std::string_view context) const {
    std::string m;
    m.reserve(context.size() + 2 + msg_.size());
    m.append(context).append(": ").append(msg_);
    return Error(std::move(m), kind_);
  }

 private:
  std::string msg_;
  ErrorKind kind_ = ErrorKind::kOther;
};

template <typename T = void>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string msg, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(msg), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Wrap builds "context: cause" as an unexpected value, ready to return.
inline std::unexpected<Error> Wrap(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(cause.Wrap(context));
}

// ErrnoError turns errno into an Error ("open x: No such file or directory").
Error ErrnoError(std::string_view context, int err);

}  // namespace platform
