// Two slotd instances on one Redis and one controller: only the lease
// holder drives the bus; the other answers writes with 503 and the
// holder's address, serves reads, and takes over when the holder dies or
// freezes; a frozen holder that wakes up never writes again.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/slotsim_process.hpp"
#include "tests/support/support.hpp"

using platform::json::Json;
using testsupport::Process;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

namespace {

// Lifetime of the lease in milliseconds. It goes into both instances' configuration and into the
// limit for the hand-over, so the two stay in step.
constexpr int kTTLms = 1500;

// Gives each test one Redis and one simulated controller with four units, shared by the instances
// it starts. The instances are locals of the test body, so they are gone before the Redis and the
// simulator are.
class Standby : public ::testing::Test {
 protected:
  // The address is what the instance puts in its lease, and so what the other one must name in its
  // active-instance header.
  struct Instance {
    int port = 0;
    std::string address;
    std::unique_ptr<Process> proc;
  };

  // Starts an instance whose configuration and state files carry the given name, so two can share
  // the directory. It returns when the port is open, which says nothing about the role. Tests wait
  // for the first to be active before starting the second, and this decides who holds the lease.
  Instance Start(const std::string& name) {
    Instance i;
    i.port = testsupport::FreePort();
    i.address = fmt::format("127.0.0.1:{}", i.port);
    const std::string config = dir_.File(name + ".json");
    testsupport::WriteFile(
        config,
        fmt::format(R"({{"controllers":[{{"ip":"127.0.0.1","port":{},"start_id":1,"end_id":4}}],)"
                    R"("poll_interval_ms":100,"telemetry_enabled":false,)"
                    R"("instance_lease":{{"key":"slotd:lease","ttl_ms":{},"address":"{}"}}}})",
                    sim_.ModbusPort(), kTTLms, i.address));
    i.proc = std::make_unique<Process>(
        testsupport::BinaryPath("slotd"),
        std::vector<std::string>{"-host", "127.0.0.1", "-port", std::to_string(i.port)},
        std::map<std::string, std::string>{
            {"APP_CONFIG", config},
            {"REDIS_URL", redis_.URL()},
            {"TELEMETRY_STATE_FILE", dir_.File(name + "-telemetry.json")}});
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(testsupport::WaitForPort(i.port, 30s)) << i.proc->Output();
    return i;
  }

  // Opens a new connection for every request and gives nothing when no answer comes, so polling an
  // instance that is dead or frozen does not end the test.
  static std::optional<testsupport::RawResponse> Call(int port, const std::string& method,
                                                      const std::string& path,
                                                      const std::string& body = "") {
    return testsupport::Fetch(
        port,
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                    method, path, body.size(), body),
        5s);
  }
  // The role as /health reports it, or an empty string when there is no usable answer. That
  // matches neither role, so a WaitUntil around it simply tries again.
  static std::string Role(int port) {
    auto r = Call(port, "GET", "/health");
    if (!r || r->status != 200) return "";
    auto j = platform::json::Parse(r->body);
    return j && j->contains("instance") ? (*j)["instance"].get<std::string>() : "";
  }
  // The number shown equals the unit, so one argument describes the whole command.
  static std::optional<testsupport::RawResponse> TurnOn(int port, int unit) {
    return Call(port, "POST", "/turn_on",
                fmt::format(R"({{"controller_ip":"127.0.0.1","commands":[{{"unit":{},)"
                            R"("number":{},"color":"Green"}}]}})",
                            unit, unit));
  }
  // Asks the controller and not slotd, so it holds whichever instance is active.
  bool Lit(int unit) {
    auto j = platform::json::Parse(sim_.Get("/api/units/" + std::to_string(unit)));
    return j && (*j)["state"] == "Activated";
  }
  // The controller's write log, oldest first: the writer of each write.
  std::vector<std::string> Writers() {
    auto j = platform::json::Parse(sim_.Get("/api/log"));
    std::vector<std::string> out;
    if (!j) return out;
    // The simulator lists the newest write first, and inserting each entry at the front turns that
    // round: w3, w2, w1 becomes w1, w2, w3. So back() is the latest write, and an index stays
    // valid as the log grows.
    for (const auto& e : *j) out.insert(out.begin(), e.value("remote", ""));
    return out;
  }

  testsupport::TempDir dir_;
  testsupport::RedisServer redis_;
  testsupport::SlotsimProcess sim_{{.units = "1-4"}};
};

}  // namespace

TEST_F(Standby, OneInstanceDrivesTheBusTheOtherTakesOverWhenItDies) {
  Instance a = Start("a");
  ASSERT_TRUE(WaitUntil([&] { return Role(a.port) == "active"; }, 30s)) << a.proc->Output();
  Instance b = Start("b");
  ASSERT_TRUE(WaitUntil([&] { return Role(b.port) == "standby"; }, 30s)) << b.proc->Output();

  // The standby refuses writes and names the active one; it serves reads.
  auto refused = TurnOn(b.port, 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503) << refused->body;
  EXPECT_EQ(refused->Header("retry-after"), "2");
  EXPECT_EQ(refused->Header("active-instance"), a.address);
  EXPECT_NE(refused->body.find("the active instance is at " + a.address), std::string::npos);
  auto health = Call(b.port, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ((*platform::json::Parse(health->body))["active_instance"], a.address);
  auto read = Call(b.port, "GET", "/controllers");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);

  auto lit = TurnOn(a.port, 1);
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->status, 200) << lit->body;
  EXPECT_TRUE(Lit(1));
  const auto before = Writers();
  ASSERT_FALSE(before.empty());
  // All writes so far share one remote, so the standby has written nothing.
  EXPECT_EQ(std::set<std::string>(before.begin(), before.end()).size(), 1u);

  // The active one dies; the other takes over within one lifetime of the
  // lease and a second.
  a.proc->Signal(SIGKILL);
  // SIGKILL gives the holder no chance to release its lease, so the other has to wait until it
  // expires. That is the slowest hand-over, and the one being timed.
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return Role(b.port) == "active"; }, 30s)) << b.proc->Output();
  const auto took_over = std::chrono::steady_clock::now() - killed;
  auto on = TurnOn(b.port, 2);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->status, 200) << on->body;
  EXPECT_TRUE(Lit(2));
  const auto first_write = std::chrono::steady_clock::now() - killed;
  const auto ms = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::printf("hand-over after SIGKILL: active after %lld ms, first write after %lld ms\n",
              static_cast<long long>(ms(took_over)), static_cast<long long>(ms(first_write)));
  // Puts the measured time into the test report; the first write is only printed.
  RecordProperty("takeover_ms", static_cast<int>(ms(took_over)));
  // With a lifetime of 1500 ms the limit is 1500 + 1000 + 1000 = 3500 ms.
  EXPECT_LE(took_over, std::chrono::milliseconds(kTTLms) + 1s + 1s)
      << "(one TTL and a second, and a second for the /health polling)";
  const auto after = Writers();
  ASSERT_GT(after.size(), before.size());
  // The newest write comes from another remote than the last one before the kill, so it was the
  // second instance that lit unit 2.
  EXPECT_NE(after.back(), before.back());
}

TEST_F(Standby, AFrozenHolderThatWakesUpNeverWritesAgain) {
  Instance a = Start("a");
  ASSERT_TRUE(WaitUntil([&] { return Role(a.port) == "active"; }, 30s)) << a.proc->Output();
  Instance b = Start("b");
  ASSERT_TRUE(WaitUntil([&] { return Role(b.port) == "standby"; }, 30s)) << b.proc->Output();

  // The holder is frozen in the middle of a snapshot of four units, which
  // the slow controller takes 400 ms per unit to write.
  sim_.Post("/api/settings", R"({"delay_ms":400})");
  // Sent from another thread, because the call stays blocked while the holder is frozen and this
  // thread has to go on with the hand-over.
  auto snapshot = std::async(std::launch::async, [&] {
    return Call(a.port, "POST", "/apply",
                R"({"controllers":[{"controller_ip":"127.0.0.1","sequence":1,"units":[)"
                R"({"unit":1,"active":true,"number":1,"color":"Green"},)"
                R"({"unit":2,"active":true,"number":2,"color":"Green"},)"
                R"({"unit":3,"active":true,"number":3,"color":"Green"},)"
                R"({"unit":4,"active":true,"number":4,"color":"Green"}]}]})");
  });
  // Four units at 400 ms take about 1.6 s, so stopping right after the first logged write leaves
  // the rest of the snapshot still to do.
  ASSERT_TRUE(WaitUntil([&] { return !Writers().empty(); }, 30s));
  // A stopped process keeps its memory and open connections but cannot renew its lease. When woken
  // it carries on as if no time had passed, which is the danger this test covers.
  a.proc->Signal(SIGSTOP);
  const std::string a_writer = Writers().back();
  sim_.Post("/api/settings", R"({"delay_ms":0})");

  ASSERT_TRUE(WaitUntil([&] { return Role(b.port) == "active"; }, 30s)) << b.proc->Output();
  // Turning all four units off gives a known dark state, in which a late write of the old snapshot
  // would light a unit.
  auto off = Call(b.port, "POST", "/turn_off",
                  R"({"controller_ip":"127.0.0.1","commands":[)"
                  R"({"unit":1},{"unit":2},{"unit":3},{"unit":4}]})");
  ASSERT_TRUE(off);
  ASSERT_EQ(off->status, 200) << off->body;
  // Marks where the hand-over lies in the log: each entry after this one has to come from the new
  // holder.
  const auto taken = Writers();
  const std::string b_writer = taken.back();
  ASSERT_NE(b_writer, a_writer);

  // Woken, the old holder goes on with its snapshot: every unit it had not
  // written yet meets the fence, and it stands by.
  a.proc->Signal(SIGCONT);
  ASSERT_TRUE(WaitUntil([&] { return Role(a.port) == "standby"; }, 30s)) << a.proc->Output();
  // Only the fact of an answer matters here; how many units the interrupted snapshot reached
  // depends on timing, so its status is not checked.
  auto answered = snapshot.get();
  ASSERT_TRUE(answered);
  auto refused = TurnOn(a.port, 3);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("active-instance"), b.address);
  // Adds one write by the new holder after the old one woke, so the loop below has at least one
  // entry to look at.
  auto on = TurnOn(b.port, 3);
  ASSERT_TRUE(on && on->status == 200);
  const auto all = Writers();
  ASSERT_GT(all.size(), taken.size());
  // Starts at the first entry after the mark: if taken held 6 writes, indexes 6 and up are
  // checked.
  for (size_t i = taken.size(); i < all.size(); ++i)
    EXPECT_EQ(all[i], b_writer) << "write " << i << " after the hand-over came from " << all[i];
  // What the controller shows is what the active instance wrote last.
  for (int unit : {1, 2, 4}) EXPECT_FALSE(Lit(unit)) << unit;
  EXPECT_TRUE(Lit(3));
}

// A pick half done when the active instance dies goes on in the one that
// takes over: the units still awaited are lit again, the confirmations
// made count on, and pressing the rest completes it with all four.
TEST_F(Standby, APickHalfDoneGoesOnInTheInstanceThatTakesOver) {
  Instance a = Start("a");
  ASSERT_TRUE(WaitUntil([&] { return Role(a.port) == "active"; }, 30s)) << a.proc->Output();
  Instance b = Start("b");
  ASSERT_TRUE(WaitUntil([&] { return Role(b.port) == "standby"; }, 30s)) << b.proc->Output();
  // Gives an empty object when the task cannot be read, so value() falls back to its default and
  // the surrounding wait goes on.
  auto task = [](int port) {
    auto r = Call(port, "GET", "/scenarios/tasks/pick-1");
    return r && r->status == 200 ? platform::json::Parse(r->body).value_or(Json::object())
                                 : Json::object();
  };
  auto units_lit = [&] {
    int n = 0;
    for (int u = 1; u <= 4; ++u) n += Lit(u) ? 1 : 0;
    return n;
  };
  // Presses the button on the simulator, as a picker would; slotd has to notice it over the bus.
  auto press = [&](int unit) {
    sim_.Post("/api/units/" + std::to_string(unit) + "/click", R"({"button":"led"})");
  };
  Json body = {{"id", "pick-1"}, {"mode", "confirm"}, {"commands", Json::array()}};
  for (int u = 1; u <= 4; ++u)
    body["commands"].push_back(
        {{"controller_ip", "127.0.0.1"}, {"unit", u}, {"number", u}, {"color", "Green"}});
  auto created = Call(a.port, "POST", "/scenarios/tasks", body.dump());
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  // All four must be lit before the first press, so that both presses fall on units already
  // waiting for one.
  ASSERT_TRUE(WaitUntil([&] { return units_lit() == 4; }, 30s));
  press(1);
  press(2);
  // Waits until the holder has counted both presses. Killing it sooner could lose a press it had
  // not taken in, and the test is about confirmations already made.
  ASSERT_TRUE(WaitUntil([&] { return task(a.port).value("confirmed", 0) == 2; }, 30s));
  // The two confirmed units have gone dark and the two awaited ones are still lit.
  ASSERT_TRUE(WaitUntil([&] { return units_lit() == 2; }, 30s));

  a.proc->Signal(SIGKILL);
  // The controller loses power meanwhile: whatever is lit afterwards, the
  // new instance lit.
  sim_.Stop();
  sim_.Start();
  // Proves the restart cleared the display, so units 3 and 4 cannot be lit merely as a leftover of
  // the dead instance.
  ASSERT_EQ(units_lit(), 0);
  ASSERT_TRUE(WaitUntil([&] { return Role(b.port) == "active"; }, 30s)) << b.proc->Output();
  ASSERT_TRUE(WaitUntil([&] { return Lit(3) && Lit(4); }, 30s)) << b.proc->Output();
  // Units already confirmed must stay dark, or the picker would be sent to them twice.
  EXPECT_FALSE(Lit(1));
  EXPECT_FALSE(Lit(2));
  press(3);
  press(4);
  // Two presses are enough only if the new holder kept the two made before the kill.
  ASSERT_TRUE(WaitUntil([&] { return task(b.port).value("state", "") == "completed"; }, 30s))
      << task(b.port).dump();
  const Json done = task(b.port);
  EXPECT_EQ(done.value("confirmed", 0), 4);
  // A set drops repeats, so together with the count of 4 it shows one confirmation for each unit
  // and none counted twice.
  std::set<int64_t> confirmed;
  for (const auto& c : done.value("confirmations", Json::array()))
    confirmed.insert(c["unit"].get<int64_t>());
  EXPECT_EQ(confirmed, (std::set<int64_t>{1, 2, 3, 4}));
}
