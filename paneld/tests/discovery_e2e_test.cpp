// Network discovery and demo programs of a running paneld, against panelsim
// displays at distinct loopback addresses.

#include <gtest/gtest.h>

#include "paneld/tests/service.hpp"

namespace paneld::testing {
namespace {

using testsupport::RedisTest;

class DiscoveryTest : public RedisTest {};

// Sorted so that a comparison does not depend on the order in which hosts answered; a job without
// a found list gives an empty result.
std::vector<std::string> foundIPs(const Json& job) {
  std::vector<std::string> out;
  if (job.contains("found"))
    for (const auto& r : job["found"]) out.push_back(r["ip"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DiscoveryTest, ScanFindsTheListeningDisplaysAndApplyAddsThem) {
  const int port = testsupport::FreePort();
  // Both displays listen on one port because a scan takes a single port for its whole range; only
  // the addresses differ.
  AddressedSim a("127.0.0.2", port), b("127.0.0.5", port);
  // 127.0.0.6 is configured but switched off: listed all the same.
  Service svc(URL(), {.displays = {{"127.0.0.6", port}}});

  struct Refused {
    std::string body;
    int status;
    std::string error;
  };
  // Ranges that are missing, malformed or too large get 422 with their own message, while a body
  // that is not JSON gets 400.
  for (const auto& c : std::vector<Refused>{
           {R"({"cidr":""})", 422, "cidr is required"},
           {R"({"cidr":"127.0.0.1"})", 422, "invalid CIDR format"},
           {R"({"cidr":"0.0.0.0/0"})", 422,
            "CIDR \"0.0.0.0/0\" contains more than 65536 host addresses"},
           {R"({"cidr":"::/0"})", 422, "CIDR \"::/0\" contains more than 65536 host addresses"},
           {"{", 400, "invalid json"},
       }) {
    auto r = svc.Do("POST", "/scan", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.Parsed()["error"], c.error) << c.body;
  }
  EXPECT_EQ(svc.Do("GET", "/scan/0123456789abcdef").status, 404);

  auto started =
      svc.Do("POST", "/scan", R"({"cidr":"127.0.0.0/29","port":)" + std::to_string(port) + "}");
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id = started.Parsed()["job_id"];
  // A /29 spans 8 addresses; without the network address .0 and the broadcast address .7, the
  // hosts .1 to .6 remain.
  EXPECT_EQ(started.Parsed()["total_ips"], 6);
  Json job;
  int64_t last_scanned = 0;
  ASSERT_TRUE(WaitFor([&] {
    job = svc.GetJson("/scan/" + id);
    // Progress may stand still between two polls but must not go backwards.
    EXPECT_GE(job["scanned"].get<int64_t>(), last_scanned);
    last_scanned = job["scanned"].get<int64_t>();
    return job["status"] == "completed";
  })) << job.dump();
  EXPECT_EQ(job["scanned"], 6);
  EXPECT_EQ(foundIPs(job), (std::vector<std::string>{"127.0.0.2", "127.0.0.5", "127.0.0.6"}));
  for (const auto& r : job["found"]) EXPECT_EQ(r["port"], port);

  // One chosen host, then all the others.
  auto one = svc.Do("POST", "/scan/" + id + "/apply", R"({"ips":["127.0.0.2"]})").Parsed();
  EXPECT_EQ(one, Json::parse(R"({"added":["127.0.0.2"],"skipped":[]})"));
  auto all = svc.Do("POST", "/scan/" + id + "/apply").Parsed();
  EXPECT_EQ(all["added"], Json::array({"127.0.0.5"}));
  EXPECT_EQ(all["skipped"].size(), 2u);
  Json list = svc.GetJson("/displays");
  ASSERT_EQ(list.size(), 3u);
  // The added display must also reach the config file, not just the running list.
  EXPECT_NE(testsupport::ReadFile(svc.ConfigPath()).find("127.0.0.5"), std::string::npos);

  // The added displays are driven like any other.
  auto r = svc.Do("PUT", "/displays/127.0.0.5/state", R"({"on":true,"text_top":"FOUND"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Read without waiting: a 200 means the display already shows the state.
  EXPECT_EQ(b.Display()["text_top"], "FOUND");
}

TEST_F(DiscoveryTest, DemoWritesThroughTheReconcilerAndStopsCleanly) {
  const int port = testsupport::FreePort();
  AddressedSim a("127.0.0.2", port), b("127.0.0.3", port);
  Service svc(URL(), {.displays = {{"127.0.0.2", port}, {"127.0.0.3", port}}});
  // Gives the first display a known text, so that a refused program can be shown to leave both the
  // stored state and the display alone.
  ASSERT_EQ(svc.Do("PUT", "/displays/127.0.0.2/state", R"({"on":true,"text_top":"KEEP"})").status,
            200);

  // An unknown program is refused and changes nothing.
  auto bad = svc.Do("POST", "/demo/run", R"({"program":"fireworks"})");
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(bad.Parsed()["error"], "unknown demo program: fireworks");
  EXPECT_EQ(svc.Do("POST", "/demo/run", R"({"program":""})").Parsed()["error"], "program required");
  EXPECT_EQ(svc.GetJson("/displays")[0]["desired"]["text_top"], "KEEP");
  EXPECT_EQ(a.Display()["text_top"], "KEEP");

  auto run = svc.Do("POST", "/demo/run", R"({"program":"show_info"})");
  ASSERT_EQ(run.status, 201) << run.body;
  const std::string id = run.Parsed()["run_id"];
  EXPECT_TRUE(id.starts_with("demo-show_info-"));
  // One run at a time: even a different program is refused, and the error names the run in
  // progress.
  EXPECT_EQ(svc.Do("POST", "/demo/run", R"({"program":"wave"})").Parsed()["error"],
            "demo " + id + " already running");
  // The program gives each display its own content, its position in the list and its address, so a
  // state sent to the wrong display would be noticed.
  EXPECT_TRUE(WaitFor([&] {
    return a.Display()["text_top"] == "#1" && a.Display()["text_middle"] == "127.0.0.2" &&
           b.Display()["text_top"] == "#2" && b.Display()["text_middle"] == "127.0.0.3";
  })) << a.Display().dump()
      << b.Display().dump();
  EXPECT_EQ(a.Display()["color_middle"]["value"], 6) << a.Display().dump();

  auto stop = svc.Do("DELETE", "/demo/" + id);
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.Parsed()["status"], "stopped");
  // The run may still be winding down when the stop is answered, so this polls. The DELETE is sent
  // only once both displays are blank, and its 404 shows that the run itself is gone.
  EXPECT_TRUE(WaitFor([&] {
    return a.Display()["text_top"] == "" && b.Display()["text_top"] == "" &&
           svc.Do("DELETE", "/demo/" + id).status == 404;
  }));
  EXPECT_EQ(svc.Do("DELETE", "/demo/" + id).Parsed()["error"], "demo " + id + " not found");

  // A display removed during a run is left alone from then on: the run
  // stores nothing more for it, its keys stay gone.
  run = svc.Do("POST", "/demo/run", R"({"program":"rainbow"})");
  ASSERT_EQ(run.status, 201) << run.body;
  const std::string id2 = run.Parsed()["run_id"];
  auto& redis = testsupport::SharedRedis();
  // Waits until the run has written to the second display, so the removal hits a display the demo
  // is already driving.
  ASSERT_TRUE(WaitFor([&] { return b.Display()["text_top"] != ""; }));
  ASSERT_EQ(svc.Do("DELETE", "/displays/127.0.0.3").status, 200);
  // INCRBY 0 reads the counter as ":N".
  auto gen = [&] { return std::stoll(redis.Command("INCRBY display:127.0.0.2:gen 0").substr(1)); };
  const int64_t gen_a = gen();
  // Two more steps of the run on the display that stayed.
  ASSERT_TRUE(WaitFor([&] { return gen() >= gen_a + 2; }));
  EXPECT_EQ(redis.Command("EXISTS display:127.0.0.3:desired"), ":0");
  ASSERT_EQ(svc.Do("DELETE", "/demo/" + id2).status, 200);
  EXPECT_TRUE(WaitFor([&] { return svc.Do("DELETE", "/demo/" + id2).status == 404; }));
  // Checked again after the run has ended, because stopping blanks the displays and that last
  // write must not bring the removed display's key back.
  EXPECT_EQ(redis.Command("EXISTS display:127.0.0.3:desired"), ":0");
  EXPECT_TRUE(WaitFor([&] { return a.Display()["text_top"] == ""; }));
  // With no display left a demo cannot start.
  ASSERT_EQ(svc.Do("DELETE", "/displays/127.0.0.2").status, 200);
  // The same program started earlier, so the refusal comes from the empty display list and not
  // from the name.
  auto none = svc.Do("POST", "/demo/run", R"({"program":"rainbow"})");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.Parsed()["error"], "no displays configured");
}

}  // namespace
}  // namespace paneld::testing
