#pragma once
// A test fixture that drives a real headless Chromium: it skips when the
// browser is not installed, starts one for each test, and offers the few
// steps page tests share (wait for a condition, click, fill a field).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/browser.hpp"

namespace testsupport {

template <typename Base = ::testing::Test>
class PageTestBase : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (::testing::Test::IsSkipped()) return;
    if (!Browser::Available()) GTEST_SKIP() << "chromium or chromedriver is not installed";
    auto started = browser_.Start();
    ASSERT_TRUE(started) << started.error().Message() << "\n" << browser_.DriverLog();
  }

  // Expect waits up to page_limit_ for a page condition; on failure it shows
  // the last value of the expression.
  void Expect(const std::string& expression) {
    std::string last;
    EXPECT_TRUE(browser_.WaitUntil(expression, page_limit_, &last))
        << expression << "\nlast value: " << last;
  }

  void Click(const std::string& css) {
    auto r = browser_.ClickOn(css);
    ASSERT_TRUE(r) << r.error().Message();
  }

  void SetField(const std::string& id, const std::string& value) {
    auto r = browser_.SetValue(id, value);
    ASSERT_TRUE(r) << r.error().Message();
  }

  Browser browser_;
  std::chrono::milliseconds page_limit_ = std::chrono::seconds(20);
};

}  // namespace testsupport
