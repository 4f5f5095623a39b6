// The discovery jobs with injected probes, subnets and ARP tables: nothing
// here reaches beyond loopback.

#include "paneld/src/scanner/scanner.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "platform/json.hpp"
#include "tests/support/support.hpp"

namespace paneld::scanner {
namespace {

using platform::json::Json;

Options probing(std::function<bool(const std::string&, int64_t)> probe) {
  Options o;
  o.probe = std::move(probe);
  return o;
}

// The table argument is a file path, not its contents. The subnet list is captured by value, so
// the callback stays usable after this function has returned.
Options arpFrom(std::vector<std::string> subnets, std::string table) {
  Options o;
  o.subnets = [subnets] { return platform::Expected<std::vector<std::string>>(subnets); };
  o.arp_table = std::move(table);
  return o;
}

template <typename F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the limit, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// The job must still be kept by the scanner, since its lookup is dereferenced directly. A job that
// ends in another status uses up the whole wait before the expectation fails.
ScanJob waitDone(Scanner& s, const std::string& id) {
  EXPECT_TRUE(eventually([&] { return s.GetJob(id)->status == "completed"; }));
  return *s.GetJob(id);
}

std::vector<std::string> ips(const ScanJob& j) {
  std::vector<std::string> out;
  for (const auto& r : j.found) out.push_back(r.ip);
  // Sorted because parallel probes may finish in any order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Scanner, RefusesRangesItCannotOrMustNotWalk) {
  Scanner s(probing([](const std::string&, int64_t) { return false; }));
  struct Case {
    std::string cidr, error;
  };
  // The limit counts all addresses of the range: a /16 has 65536 and passes, a /15 has 131072 and
  // does not. The IPv6 ranges hold 2^64 and 2^128 addresses, which a 64-bit count cannot
  // represent.
  for (const auto& c : std::vector<Case>{
           {"0.0.0.0/0", "CIDR \"0.0.0.0/0\" contains more than 65536 host addresses"},
           {"127.0.0.0/8", "CIDR \"127.0.0.0/8\" contains more than 65536 host addresses"},
           {"127.0.0.0/15", "CIDR \"127.0.0.0/15\" contains more than 65536 host addresses"},
           {"::/0", "CIDR \"::/0\" contains more than 65536 host addresses"},
           {"fd00::/64", "CIDR \"fd00::/64\" contains more than 65536 host addresses"},
           {"127.0.0.1", "invalid CIDR \"127.0.0.1\": missing prefix length"},
           {"127.0.0.1/40", "invalid CIDR \"127.0.0.1/40\": invalid prefix length \"40\""},
       }) {
    auto r = s.StartScan(c.cidr, 502, {});
    ASSERT_FALSE(r) << c.cidr;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // The largest range allowed is walked completely.
  auto id = s.StartScan("127.0.0.0/16", 502, {"127.0.3.4"});
  ASSERT_TRUE(id) << id.error().Message();
  auto job = waitDone(s, *id);
  EXPECT_EQ(job.total, 65534);
  EXPECT_EQ(job.scanned, 65534);
  EXPECT_EQ(ips(job), std::vector<std::string>{"127.0.3.4"});
}

// A probe that holds every connection attempt until released, so a running
// scan can be looked at.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts probes that have entered and never goes down. It is atomic because the test reads it
  // without taking the mutex.
  std::atomic<int> waiting{0};
  bool probe(const std::string& ip) {
    ++waiting;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    return ip == "127.0.0.3";
  }
  void Open() {
    std::lock_guard lock(mu);
    // Stays true from here on, so probes that start later pass straight through.
    open = true;
    cv.notify_all();
  }
};

TEST(Scanner, OneScanAtATimeWithProgressReadableWhileItRuns) {
  Gate gate;
  Options o = probing([&](const std::string& ip, int64_t) { return gate.probe(ip); });
  o.probe_parallel = 4;
  // Declared after the gate and so destroyed before it, which keeps the gate alive for probes that
  // still use it.
  Scanner s(o);
  auto id = s.StartScan("127.0.0.0/28", 1502, {"127.0.0.9"});
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 16u);
  // Four probes in flight and no more; the job is polled meanwhile.
  ASSERT_TRUE(eventually([&] { return gate.waiting.load() == 4; }));
  auto running = *s.GetJob(*id);
  EXPECT_EQ(running.status, "running");
  // A /28 has 16 addresses, 14 without network and broadcast. None is scanned yet, as the four
  // started probes are held and the count moves only with finished ones.
  EXPECT_EQ(running.total, 14);
  EXPECT_EQ(running.scanned, 0);
  EXPECT_FALSE(ToJson(running).contains("found"));
  // A different range is refused as well: the limit is one running scan per scanner, not per
  // range.
  auto again = s.StartScan("127.0.1.0/30", 1502, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsScanRunning(again.error()));
  // An ARP scan is another kind of job and may run beside it.
  gate.Open();
  auto job = waitDone(s, *id);
  EXPECT_EQ(job.scanned, 14);
  EXPECT_EQ(ips(job), (std::vector<std::string>{"127.0.0.3", "127.0.0.9"}));
  Json j = ToJson(job);
  EXPECT_EQ(j["found"][0]["port"], 1502);
  EXPECT_EQ(j["found"][0]["is_display"], true);
  EXPECT_TRUE(s.StartScan("127.0.1.0/30", 1502, {}));
}

TEST(Scanner, KeepsOnlyTheNewestFinishedJobs) {
  Options o = probing([](const std::string&, int64_t) { return false; });
  o.keep_finished = 3;
  Scanner s(o);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto id = s.StartScan("127.0.0.1/32", 502, {});
    ASSERT_TRUE(id);
    // Each scan has to finish before the next starts, or StartScan would refuse it. This also
    // fixes the order in which jobs finish, so the first two of five are the ones dropped.
    waitDone(s, *id);
    ids.push_back(*id);
  }
  EXPECT_FALSE(s.GetJob(ids[0]));
  EXPECT_FALSE(s.GetJob(ids[1]));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(s.GetJob(ids[i]));
}

TEST(Scanner, ARPScanKeepsTheDisplayChipPrefixAndMarksManagedHosts) {
  testsupport::TempDir dir;
  const std::string table = dir.File("arp");
  // The rows cover a prefix in upper and in lower case, a foreign prefix, an unresolved entry with
  // flags 0x0, and a line with too few columns. Only the first two may be reported; the others
  // must not make the job fail.
  testsupport::WriteFile(
      table,
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "127.0.0.2        0x1         0x2         00:08:DC:12:34:56     *        lo\n"
      "127.0.0.3        0x1         0x2         00:08:dc:ab:cd:ef     *        lo\n"
      "127.0.0.4        0x1         0x2         00:1b:21:00:00:01     *        lo\n"
      "127.0.0.5        0x1         0x0         00:00:00:00:00:00     *        lo\n"
      "short line\n");
  // The /8 is far wider than a /16: it is skipped, not swept (sweeping it
  // would take the test's whole time).
  Scanner s(arpFrom({"127.0.0.0/30", "127.0.0.0/8"}, table));
  auto started = s.StartARPScan({"127.0.0.3"});
  ASSERT_TRUE(started);
  const std::string id = *started;
  // The job may already be over by now, so either status is right.
  ASSERT_EQ(s.GetARPJob(id)->status == "running" || s.GetARPJob(id)->status == "completed", true);
  ASSERT_TRUE(eventually([&] { return s.GetARPJob(id)->status != "running"; }));
  Json j = ToJson(*s.GetARPJob(id));
  // Addresses keep the letter case of the table although the prefix matches in both cases. The
  // array comparison also fixes the order of the results, which is that of the table.
  EXPECT_EQ(j, Json::parse(R"({"job_id":")" + id + R"(","status":"completed","found":[
      {"mac":"00:08:DC:12:34:56","ip":"127.0.0.2","managed":false},
      {"mac":"00:08:dc:ab:cd:ef","ip":"127.0.0.3","managed":true}]})"));

  // No subnets and an unreadable table: the job fails with the reason.
  Scanner none(arpFrom({}, dir.File("missing")));
  auto failed_id = none.StartARPScan({});
  ASSERT_TRUE(failed_id);
  const std::string failed = *failed_id;
  ASSERT_TRUE(eventually([&] { return none.GetARPJob(failed)->status != "running"; }));
  auto fj = *none.GetARPJob(failed);
  EXPECT_EQ(fj.status, "failed");
  EXPECT_NE(fj.error.find("No such file or directory"), std::string::npos) << fj.error;
  // A failed job still carries an empty array, so a client can read the member without checking
  // for it.
  EXPECT_EQ(ToJson(fj)["found"], Json::array());
}

TEST(Scanner, OneARPScanRunsAtATime) {
  // The sweep of the first scan is held (its subnet listing waits).
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu and share one condition variable: listing tells the test that the
  // scan has reached the callback, release lets the callback go on. Each wait has its own
  // predicate, so a wake-up meant for the other side does no harm.
  bool release = false, listing = false;
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.File("arp"), "IP address HW type Flags HW address Mask Device\n");
  Options o;
  o.arp_table = dir.File("arp");
  o.subnets = [&]() -> platform::Expected<std::vector<std::string>> {
    std::unique_lock l(mu);
    listing = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the test see listing and later set release.
    cv.wait(l, [&] { return release; });
    return std::vector<std::string>{};
  };
  // Released on every way out, so that a failed check never leaves a scan
  // waiting for the scanner's destructor.
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      std::lock_guard l(mu);
      release = true;
      cv.notify_all();
    }
  };
  Scanner s(o);
  // Must come after the scanner: locals are destroyed in reverse order, so the callback is
  // released before the scanner's destructor runs.
  Release at_end{mu, cv, release};
  auto first = s.StartARPScan({});
  ASSERT_TRUE(first);
  {
    std::unique_lock l(mu);
    // Makes sure the first scan is really inside its sweep before the second is tried; otherwise
    // the refusal would depend on timing.
    cv.wait(l, [&] { return listing; });
  }
  auto second = s.StartARPScan({});
  ASSERT_FALSE(second) << "a second sweep would start its own threads";
  EXPECT_EQ(second.error().Message(), kARPScanRunning);
  EXPECT_TRUE(IsScanRunning(second.error()));
  {
    std::lock_guard l(mu);
    // Remains set, so the subnet callback of the last scan below returns at once.
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return s.GetARPJob(*first)->status != "running"; }));
  // Once it has finished, the next one starts.
  ASSERT_TRUE(eventually([&] { return bool(s.StartARPScan({})); }));
}

}  // namespace
}  // namespace paneld::scanner
