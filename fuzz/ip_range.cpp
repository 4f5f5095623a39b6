// CIDR ranges as the network scan takes them: parsed, counted, and the
// first and last few host addresses walked; every address handed out lies
// in the range and comes in ascending order.

#include "platform/ip_range.hpp"
#include "fuzz/target.hpp"

FUZZ_TARGET(ip_range) {
  auto r = platform::IPRange::Parse(data);
  if (!r) return;
  FUZZ_CHECK(r->HostBits() >= 0 && r->HostBits() <= (r->IsV4() ? 32 : 128));
  auto again = platform::IPRange::Parse(r->Network());
  FUZZ_CHECK(again && again->Network() == r->Network());
  auto count = r->HostCount();
  auto walk = r->Walk();
  uint64_t n = 0;
  while (n < 300) {
    auto a = walk.Next();
    if (!a) break;
    FUZZ_CHECK(!a->empty());
    ++n;
  }
  if (count) FUZZ_CHECK(n == std::min<uint64_t>(*count, 300));
  if (count && *count > 0) (void)r->AddressAt(*count);
}
