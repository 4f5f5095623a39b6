#pragma once
// Structured logging. Records carry a level, a message and key=value
// attributes in call order. The process-wide default handler is swapped once
// at start-up: the emulators keep the default form on stderr
// ("2026/01/02 15:04:05 INFO msg key=value"), the services install the
// text form ("time=... level=INFO msg=... key=value") on their writers.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.hpp"

namespace platform::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LevelName(Level l);

// FormatDuration writes a duration the way operators read them: "1.5s",
// "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Attr(std::string_view k, const platform::Error& e) : key(k), value(e.Message()) {}
  template <typename T>
    requires std::is_integral_v<T>
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  template <typename R, typename P>
  Attr(std::string_view k, std::chrono::duration<R, P> d)
      : key(k), value(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
};

// AppendValue appends s, quoted with backslash escapes when it is empty or
// holds a space, '=', '"' or a non-printable character.
void AppendValue(std::string& out, std::string_view s);

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Expected<size_t> Write(std::string_view data) = 0;
};

// FdWriter writes to a file descriptor (1 = stdout, 2 = stderr).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Expected<size_t> Write(std::string_view data) override;

 private:
  int fd_;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level l) const = 0;
  virtual void Handle(Level l, std::string_view msg, std::span<const Attr> attrs) = 0;
};

// TextHandler: "time=<RFC 3339 local, ms> level=INFO msg=... k=v" to every
// writer in order; one record is never interleaved with another. Write errors
// are dropped (the line has already reached the earlier writers).
class TextHandler : public Handler {
 public:
  TextHandler(Level min, std::vector<std::shared_ptr<Writer>> writers);
  bool Enabled(Level l) const override { return l >= min_; }
  void Handle(Level l, std::string_view msg, std::span<const Attr> attrs) override;

 private:
  Level min_;
  std::vector<std::shared_ptr<Writer>> writers_;
  std::mutex mu_;
};

// DefaultHandler: "2006/01/02 15:04:05 INFO msg k=v" on stderr, info and up.
class DefaultHandler : public Handler {
 public:
  explicit DefaultHandler(std::shared_ptr<Writer> w = nullptr, Level min = Level::kInfo);
  bool Enabled(Level l) const override { return l >= min_; }
  void Handle(Level l, std::string_view msg, std::span<const Attr> attrs) override;

 private:
  std::shared_ptr<Writer> w_;
  Level min_;
  std::mutex mu_;
};

void SetDefault(std::shared_ptr<Handler> h);
std::shared_ptr<Handler> Default();

void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kDebug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kWarn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kError, msg, attrs);
}

}  // namespace platform::log
