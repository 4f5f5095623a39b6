#include "platform/ip_range.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

std::vector<std::string> all(const IPRange& r) {
  std::vector<std::string> out;
  auto w = r.Walk();
  while (auto a = w.Next()) out.push_back(*a);
  return out;
}

TEST(IPRange, HostAddressesOfSmallRanges) {
  struct Case {
    std::string cidr;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"192.168.1.0/30", {"192.168.1.1", "192.168.1.2"}},
           {"192.168.1.7/32", {"192.168.1.7"}},
           {"192.168.1.0/31", {"192.168.1.0", "192.168.1.1"}},
           {"10.1.2.3/29",
            {"10.1.2.1", "10.1.2.2", "10.1.2.3", "10.1.2.4", "10.1.2.5", "10.1.2.6"}},
           {"10.0.0.255/23", {}},  // checked by count below
           {"fd00::5/126", {"fd00::5", "fd00::6"}},
           {"::ffff:10.0.0.0/126", {"::ffff:10.0.0.1", "::ffff:10.0.0.2"}},
           {"::1/128", {"::1"}},
       }) {
    auto r = IPRange::Parse(c.cidr);
    ASSERT_TRUE(r) << c.cidr << ": " << r.error().Message();
    auto got = all(*r);
    ASSERT_EQ(uint64_t(got.size()), *r->HostCount()) << c.cidr;
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.cidr;
    }
  }
  auto r = IPRange::Parse("10.0.0.255/23");
  auto got = all(*r);
  ASSERT_EQ(got.size(), 510u);
  EXPECT_EQ(got.front(), "10.0.0.1");
  EXPECT_EQ(got.back(), "10.0.1.254");
  EXPECT_EQ(r->Network(), "10.0.0.0/23");
}

TEST(IPRange, CountsHugeRangesWithoutWalkingThem) {
  EXPECT_EQ(*IPRange::Parse("0.0.0.0/0")->HostCount(), 4294967294u);
  EXPECT_EQ(*IPRange::Parse("10.0.0.0/16")->HostCount(), 65534u);
  EXPECT_FALSE(IPRange::Parse("::/0")->HostCount().has_value());
  EXPECT_FALSE(IPRange::Parse("fd00::/64")->HostCount().has_value());
  EXPECT_EQ(*IPRange::Parse("fd00::/65")->HostCount(), (uint64_t(1) << 63) - 2);
  // The walker starts at once however large the range.
  auto r = IPRange::Parse("0.0.0.0/0");
  auto w = r->Walk();
  EXPECT_EQ(*w.Next(), "0.0.0.1");
  EXPECT_EQ(*w.Next(), "0.0.0.2");
}

TEST(IPRange, RefusesMalformedText) {
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "x/8", "::/129",
                          "10.0.0.0/-1", "10.0.0.0/08", "10.0.0.0/8/8"})
    EXPECT_FALSE(IPRange::Parse(bad)) << bad;
}

}  // namespace
}  // namespace platform
