/*
 * Checks how IPRange parses CIDR text, walks the host addresses and counts them. Small ranges are
 * walked to the end and compared with HostCount, while huge ones are only counted or walked for a
 * few steps.
 */
#include "platform/ip_range.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

// Collects addresses until Next returns an empty optional. The whole list is held in memory, so
// this suits small ranges only.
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
           {"127.1.1.0/30", {"127.1.1.1", "127.1.1.2"}},
           {"127.1.1.7/32", {"127.1.1.7"}},
           {"127.1.1.0/31", {"127.1.1.0", "127.1.1.1"}},
           {"127.1.2.3/29",
            {"127.1.2.1", "127.1.2.2", "127.1.2.3", "127.1.2.4", "127.1.2.5", "127.1.2.6"}},
           {"127.0.0.255/23", {}},  // checked by count below
           {"::ffff:127.0.0.5/126", {"::ffff:127.0.0.5", "::ffff:127.0.0.6"}},
           {"::ffff:127.0.0.0/126", {"::ffff:127.0.0.1", "::ffff:127.0.0.2"}},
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
  auto r = IPRange::Parse("127.0.0.255/23");
  auto got = all(*r);
  ASSERT_EQ(got.size(), 510u);
  EXPECT_EQ(got.front(), "127.0.0.1");
  EXPECT_EQ(got.back(), "127.0.1.254");
  EXPECT_EQ(r->Network(), "127.0.0.0/23");
}

TEST(IPRange, CountsHugeRangesWithoutWalkingThem) {
  EXPECT_EQ(*IPRange::Parse("0.0.0.0/0")->HostCount(), 4294967294u);
  EXPECT_EQ(*IPRange::Parse("127.0.0.0/16")->HostCount(), 65534u);
  // A /64 spans 2^64 addresses, one more than uint64_t can hold, and has no count; a /65 spans
  // 2^63 and has one.
  EXPECT_FALSE(IPRange::Parse("::/0")->HostCount().has_value());
  EXPECT_FALSE(IPRange::Parse("::ffff:0:0/64")->HostCount().has_value());
  EXPECT_EQ(*IPRange::Parse("::ffff:0:0/65")->HostCount(), (uint64_t(1) << 63) - 2);
  // The walker starts at once however large the range.
  auto r = IPRange::Parse("127.0.0.0/8");
  auto w = r->Walk();
  EXPECT_EQ(*w.Next(), "127.0.0.1");
  EXPECT_EQ(*w.Next(), "127.0.0.2");
}

TEST(IPRange, RefusesMalformedText) {
  // "/08" and "/8/8" are refused too, not read as 8.
  for (const char* bad : {"127.0.0.0", "127.0.0.0/33", "127.0.0.0/", "10.0.0/8", "x/8", "::/129",
                          "127.0.0.0/-1", "127.0.0.0/08", "127.0.0.0/8/8"})
    EXPECT_FALSE(IPRange::Parse(bad)) << bad;
}

}  // namespace
}  // namespace platform
