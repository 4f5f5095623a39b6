#pragma once
// Capturing log records in tests: a writer that keeps what it is given, and
// a scope that sends every record to one while it lives.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace foundation_test {

struct StringWriter : platform::log::Writer {
  platform::Expected<size_t> Write(std::string_view d) override {
    std::lock_guard lock(mu);
    data.append(d);
    return d.size();
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return data;
  }
  void Clear() {
    std::lock_guard lock(mu);
    data.clear();
  }

  std::mutex mu;
  std::string data;
};

// LogCapture sends every record, in the services' text form and at every
// level, to its sink until it is destroyed.
struct LogCapture {
  std::shared_ptr<platform::log::Handler> saved = platform::log::Default();
  std::shared_ptr<StringWriter> sink = std::make_shared<StringWriter>();
  LogCapture() {
    platform::log::SetDefault(std::make_shared<platform::log::TextHandler>(
        platform::log::Level::kDebug, std::vector<std::shared_ptr<platform::log::Writer>>{sink}));
  }
  ~LogCapture() { platform::log::SetDefault(saved); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() { return sink->Text(); }
  size_t Count(const std::string& needle) {
    std::string t = sink->Text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }
};

}  // namespace foundation_test
