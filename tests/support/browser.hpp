#pragma once
// A headless Chromium driven through chromedriver's W3C WebDriver HTTP API,
// for tests of the embedded web pages. Each Browser has its own chromedriver
// on a free loopback port and a fresh profile directory.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/json_fwd.hpp"
#include "tests/support/support.hpp"

namespace testsupport {

class Browser {
 public:
  // Available is false when Chromium or chromedriver is not installed; tests
  // then skip.
  static bool Available();

  Browser();
  ~Browser();  // ends the session (closing Chromium), then stops chromedriver
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Start launches chromedriver and opens a session.
  platform::Expected<void> Start();

  platform::Expected<void> Navigate(const std::string& url);
  // Execute runs a synchronous script (its body, using `arguments`) and
  // returns its value.
  platform::Expected<platform::json::Json> Execute(const std::string& script,
                                                   const platform::json::Json& args);
  platform::Expected<platform::json::Json> Execute(const std::string& script);
  // Find returns the WebDriver element reference of the first CSS match.
  platform::Expected<std::string> Find(const std::string& css);
  // Click clicks an element the way a user would (scrolls it into view,
  // checks that nothing covers it).
  platform::Expected<void> Click(const std::string& element);
  // ClickOn finds the first CSS match and clicks it; errors name the selector.
  platform::Expected<void> ClickOn(const std::string& css);
  // TypeInto types text into the first CSS match key by key, as a user
  // would (input events included); for a file input the text is the path of
  // the file to choose.
  platform::Expected<void> TypeInto(const std::string& css, const std::string& text);
  // SetValue sets the value of the element with this id, as a script would.
  platform::Expected<void> SetValue(const std::string& id, const std::string& value);
  // WaitUntil polls a script expression until it is truthy; returns false
  // after the limit. The last value seen is kept for failure messages.
  bool WaitUntil(const std::string& expression, std::chrono::milliseconds limit,
                 std::string* last = nullptr);

  // DriverLog is chromedriver's output, for failure messages.
  std::string DriverLog() const;

 private:
  platform::Expected<platform::json::Json> Command(const std::string& method,
                                                   const std::string& path,
                                                   const platform::json::Json* body);

  TempDir profile_;
  int port_ = 0;
  std::unique_ptr<Process> driver_;
  std::string session_;
  int browser_pid_ = 0;
};

}  // namespace testsupport
